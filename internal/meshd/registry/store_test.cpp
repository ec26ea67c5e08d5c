// The registry store over PostgreSQL: list limits, the hidden storage node,
// the status compare-and-set, upserts that keep the approval, and NULL reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/registry/nodes.h"

namespace meshd::registry {
namespace {

platform::Context ctx() {
  return frame::test_support::dbTestContext();
}

// Builds a record that UpsertNode accepts, with only id, type and status varying. The approval
// fields, SystemEntryHash and WSSURL stay unset, and the later checks on an overwritten node
// depend on that.
NetworkNodeRecord node(std::string id, std::string type = "relay", std::string status = "active") {
  NetworkNodeRecord n;
  n.NodeID = std::move(id);
  n.NodeType = std::move(type);
  n.OwnerWalletID = std::string(32, 'o');
  n.NodeWalletID = std::string(32, 'n');
  n.SignPubkey = "key";
  n.BaseURL = "https://" + n.NodeID + ".example/";
  n.ProtocolVersion = "3";
  n.CryptoProfile = "qor-pq-v1";
  n.Capabilities = {"relay"};
  n.Status = std::move(status);
  n.JoinFeeUnits = "0";
  n.JoinFeeStatus = "locked";
  n.ChallengeStatus = "pending";
  n.CreatedAt = 1000;
  n.UpdatedAt = 1000;
  return n;
}

class RegistryStore : public ::testing::Test {
 protected:
  // The store needs a pool, and the pool is there only once connect has run, so store_ is an
  // optional that is filled here and not in a constructor.
  void SetUp() override {
    frame::test_support::connect(app_, "registry_store");
    store_.emplace(*app_.hotPool());
  }
  // Members are destroyed in reverse order, so the store goes before the App whose pool it was
  // built on. Keep app_ declared ahead of store_.
  frame::App app_;
  std::optional<SQLNetworkRegistryStore> store_;
  frame::test_support::EnvGuard env_;
};

TEST_F(RegistryStore, NodesLimitsHiddenNodeAndStatusChanges) {
  for (int i = 0; i < 120; ++i) {
    auto n = node(fmt::format("node-{:03}", i));
    // Rising creation times give the list a known order: node-119 gets 1119 and is the newest, so
    // it must come first when the limit is 1.
    n.CreatedAt = 1000 + i;
    ASSERT_TRUE(store_->UpsertNode(ctx(), n));
  }
  // Zero and negative limits both fall back to 100 rows, 37 is taken as given, and 501 returns all
  // 120 rows, so a large limit does not drop back to the default.
  for (auto [limit, want] : {std::pair<int64_t, size_t>{0, 100}, {-3, 100}, {37, 37}, {501, 120}}) {
    auto list = store_->ListNodes(ctx(), {.Limit = limit});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), want) << limit;
  }
  EXPECT_EQ(store_->ListNodes(ctx(), {.Limit = 1})->front().NodeID, "node-119");

  auto hidden = node("seed-storage", "storage");
  // Upper case and doubled trailing slashes are deliberate: the address must still match the plain
  // host name seed.example set below.
  hidden.BaseURL = "HTTPS://Seed.Example//";
  hidden.ApprovedVoteID = "operator_bootstrap:initial_storage_bootstrap";
  ASSERT_TRUE(store_->UpsertNode(ctx(), hidden));
  // Same host but with a path. It has to stay visible, which shows that the exclusion covers only
  // a bare origin on that host.
  auto withPath = hidden;
  withPath.NodeID = "seed-with-path";
  withPath.BaseURL = "https://seed.example/x";
  ASSERT_TRUE(store_->UpsertNode(ctx(), withPath));
  // Set after the store was built and the rows were written, so the list call has to pick the
  // value up itself.
  env_.set("RELAY_REGISTRY_EXCLUDED_STORAGE_HOST", "seed.example");
  auto storage = store_->ListNodes(ctx(), {.NodeType = "storage"});
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->size(), 1u);
  EXPECT_EQ(storage->front().NodeID, "seed-with-path");
  // Exclusion applies to the list only; a direct lookup still finds the node. Its ApprovedVoteID
  // is split at the colon into Source and Reason.
  auto got = store_->GetNode(ctx(), "seed-storage");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "operator_bootstrap");
  EXPECT_EQ(got->Reason, "initial_storage_bootstrap");

  // Compare-and-set of the status.
  ASSERT_TRUE(store_->UpdateNodeStatus(ctx(), "node-001", "active", "paused", "h1", 2000));
  // The node is already paused, so repeating the same change succeeds without writing: hash h1 and
  // time 2000 survive, not h2 and 3000.
  ASSERT_TRUE(store_->UpdateNodeStatus(ctx(), "node-001", "active", "paused", "h2", 3000));
  got = store_->GetNode(ctx(), "node-001");
  EXPECT_EQ(got->SystemEntryHash, "h1");
  EXPECT_EQ(got->UpdatedAt, 2000);
  // Here the current status, paused, is neither the expected active nor the wanted draining, so
  // the call must report a conflict.
  auto conflict = store_->UpdateNodeStatus(ctx(), "node-001", "active", "draining", "h3", 4000);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(isRegistryError(conflict.error(), kErrNetworkNodeStatusConflict));
  auto missing = store_->UpdateNodeStatus(ctx(), "node-none", "active", "paused", "h", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isRegistryError(missing.error(), kErrNetworkNodeNotFound));
  EXPECT_TRUE(isRegistryError(store_->UpdateNodeApproved(ctx(), "node-none", "v", "h", 1).error(),
                              kErrNetworkNodeNotFound));

  // Approval, then an overwrite that keeps it and clears the hash.
  ASSERT_TRUE(store_->UpdateNodeApproved(ctx(), "node-002", "vote-7", "h-approve", 5000));
  // node-002 was first stored with CreatedAt 1000 + 2. The overwrite offers 9999, yet 1002 must
  // remain, together with vote-7 and its time 5000.
  auto again = node("node-002", "relay", "active");
  again.CreatedAt = 9999;
  again.UpdatedAt = 6000;
  ASSERT_TRUE(store_->UpsertNode(ctx(), again));
  got = store_->GetNode(ctx(), "node-002");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, 1002);
  EXPECT_EQ(got->ApprovedVoteID, "vote-7");
  EXPECT_EQ(got->ApprovedAt, std::optional<int64_t>(5000));
  EXPECT_EQ(got->SystemEntryHash, "");
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->WSSURL, "");
}

TEST_F(RegistryStore, ServicesChallengesTombstones) {
  NetworkServiceRecord s;
  s.ServiceID = "svc-1";
  s.OwnerWalletID = std::string(32, 'o');
  s.ServiceWalletID = std::string(32, 's');
  s.ServiceType = "dns";
  s.BaseURL = "https://svc.example";
  // This number is above the int64 maximum of 9223372036854775807 and has more digits than a
  // double holds, so it survives only if the metadata keeps numbers as text.
  s.PublicMetadata =
      platform::json::Json::obj({{"n", platform::json::Json::number_text("12345678901234567890")}});
  s.SignPubkey = "key";
  // The blank entry must be gone when the service is read back, leaving a and b in their order.
  s.Capabilities = {"a", " ", "b"};
  s.Status = "pending";
  s.JoinFeeUnits = "5";
  s.JoinFeeStatus = "locked";
  s.ChallengeStatus = "pending";
  s.CreatedAt = s.UpdatedAt = 100;
  ASSERT_TRUE(store_->UpsertService(ctx(), s));
  // Approval also moves the service from pending to active, which the two filtered lists below
  // rely on: one match for active, none for pending.
  ASSERT_TRUE(store_->UpdateServiceApproved(ctx(), "svc-1", "vote-s", "h", 200));
  auto got = store_->GetService(ctx(), "svc-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->PublicMetadata.find("n")->as_number_text(), "12345678901234567890");
  EXPECT_EQ(store_->ListServices(ctx(), {.ServiceType = "dns", .Status = "active"})->size(), 1u);
  EXPECT_EQ(store_->ListServices(ctx(), {.Status = "pending"})->size(), 0u);
  EXPECT_TRUE(isRegistryError(store_->GetService(ctx(), "svc-x").error(), kErrNetworkServiceNotFound));

  RegistryChallengeRecord c{
      "challenge-1", "service",    "svc-1", "tok", "https://svc.example/.well-known", "", "", "pending", 100,
      3700,          std::nullopt, "",      ""};
  ASSERT_TRUE(store_->CreateChallenge(ctx(), c));
  // A second, newer challenge for the same service. GetChallenge takes no challenge id, so it has
  // to choose this one, created at 200, over the one created at 100.
  c.ChallengeID = "challenge-2";
  c.CreatedAt = 200;
  ASSERT_TRUE(store_->CreateChallenge(ctx(), c));
  c.Status = "verified";
  c.VerifiedAt = 250;
  ASSERT_TRUE(store_->UpdateChallenge(ctx(), c));
  auto latest = store_->GetChallenge(ctx(), "service", "svc-1");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->ChallengeID, "challenge-2");
  EXPECT_EQ(latest->Status, "verified");
  EXPECT_EQ(latest->VerifiedAt, std::optional<int64_t>(250));
  EXPECT_EQ(latest->DNSName, "");
  // The subject kind is part of the lookup: svc-1 has challenges as a service but none as a node.
  EXPECT_TRUE(
      isRegistryError(store_->GetChallenge(ctx(), "node", "svc-1").error(), kErrRegistryChallengeNotFound));

  // AppliedAt is empty and must come back as nullopt, whereas the empty VoteID comes back as an
  // empty string.
  NetworkBlocklistTombstone t{"tomb-1", "node", "n1", "blocklist", "abuse", "active",
                              true,     false,  "",   "",          100,     std::nullopt};
  ASSERT_TRUE(store_->UpsertTombstone(ctx(), t));
  auto tomb = store_->GetTombstone(ctx(), "tomb-1");
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->DeletePayload);
  EXPECT_FALSE(tomb->AppliedAt.has_value());
  EXPECT_EQ(tomb->VoteID, "");
  // Tombstone lists have no status condition.
  EXPECT_EQ(store_->ListTombstones(ctx(), {.Status = "gone", .TargetType = "node"})->size(), 1u);
  EXPECT_EQ(store_->ListTombstones(ctx(), {.TargetID = "n2"})->size(), 0u);
}

}  // namespace
}  // namespace meshd::registry
