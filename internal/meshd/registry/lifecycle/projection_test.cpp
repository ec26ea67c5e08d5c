// Received registry entries against network_nodes: a join inserts and, for the
// same identity, refreshes without touching status or approval; a join under a
// known id with another identity is a conflict that leaves the row; approvals
// and status changes follow their guards; and a new ownership proof moves only
// a node that still waits for it.
#include <gtest/gtest.h>

#include "meshd/chain/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/registry/lifecycle/challenge_verify.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/lifecycle/projection.h"
#include "meshd/registry/records.h"

namespace meshd::registry {
namespace {

using frame::test_support::dbTestContext;

// Builds a pending relay that passes the projector's checks. Both of its times are 1000, the
// baseline against which the tests read updated_at.
NetworkNodeRecord joined(std::string id) {
  NetworkNodeRecord n;
  n.NodeID = std::move(id);
  n.NodeType = "relay";
  n.OwnerWalletID = std::string(32, 'o');
  n.NodeWalletID = std::string(32, 'n');
  n.SignPubkey = "key-1";
  n.BaseURL = "https://" + n.NodeID + ".example";
  n.ProtocolVersion = "3";
  n.CryptoProfile = "qor-pq-v1";
  n.Status = "pending";
  n.JoinFeeUnits = "10";
  n.JoinFeeStatus = "dev_bypassed";
  n.ChallengeStatus = "pending";
  n.CreatedAt = 1000;
  n.UpdatedAt = 1000;
  return n;
}

// Fills only the four entry fields that the projectors read.
chain::SystemChainEntry entry(std::string type, Json payload, std::string hash, int64_t at) {
  chain::SystemChainEntry e;
  e.EntryType = std::move(type);
  e.Payload = std::move(payload);
  e.EntryHash = std::move(hash);
  e.CreatedAt = at;
  return e;
}

// The record goes under "node", the key where the join projector looks for it.
chain::SystemChainEntry joinEntry(const NetworkNodeRecord& n, std::string hash, int64_t at) {
  return entry("NODE_JOIN_REQUEST", Json::obj({{"node", nodeRecordJSON(n)}}), std::move(hash), at);
}

class RegistryProjection : public ::testing::Test {
 protected:
  void SetUp() override { frame::test_support::connect(app_, "registry_projection"); }

  // Projects in its own transaction, committed only on success.
  platform::Status project(const chain::SystemChainEntry& e) {
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    if (!conn) return platform::fail(conn.error());
    auto tx = conn->begin(ctx);
    if (!tx) return platform::fail(tx.error());
    // Going through the dispatcher, not a single projector, makes each projected entry also
    // exercise the choice by entry type.
    auto st = projectNetworkRegistrySystemEntryTx(ctx, *tx, e);
    if (!st) return st;
    return tx->commit(ctx);
  }
  // Returns the nine selected columns joined by '|' in SELECT order. A NULL vote id reads "-". The
  // last field is the fingerprint followed by wss_url, where a NULL would read "NULL", so an empty
  // last field shows that empty strings were stored.
  std::string row(const std::string& id) {
    return frame::test_support::rowsText(
        *app_.hotPool(),
        "SELECT status, challenge_status, sign_pubkey, join_fee_units, COALESCE(approved_vote_id, '-'),"
        " system_entry_hash, extract(epoch FROM updated_at)::bigint, capabilities_json::text,"
        " COALESCE(tls_cert_fingerprint, 'NULL') || COALESCE(wss_url, 'NULL') FROM network_nodes WHERE node_id = '" +
            id + "'");
  }
  frame::App app_;
};

TEST_F(RegistryProjection, JoinInsertsAndRefreshesOnlyTheSameIdentity) {
  NetworkNodeRecord n = joined("node-a");
  n.UpdatedAt = 5000;  // newer than the entry: the record's time stands
  ASSERT_TRUE(project(joinEntry(n, "h1", 2000)));
  EXPECT_EQ(row("node-a"), "pending|pending|key-1|10|-|h1|5000|[]|");

  // The payload names no source, so the approval stops at syncing. The vote id, the hash h2 and
  // the time 6000 all come from this entry.
  ASSERT_TRUE(
      project(entry("NODE_APPROVED", Json::obj({{"node_id", "node-a"}, {"vote_id", "v1"}}), "h2", 6000)));
  EXPECT_EQ(row("node-a"), "syncing|verified|key-1|10|v1|h2|6000|[]|");

  // The same identity with new fee fields: the fees change, the approval stays.
  NetworkNodeRecord again = joined("node-a");
  again.JoinFeeUnits = "99";
  ASSERT_TRUE(project(joinEntry(again, "h3", 7000)));
  // h2 and 6000 remain although the join came as h3 at 7000, because a refresh changes neither the
  // entry hash nor updated_at.
  EXPECT_EQ(row("node-a"), "syncing|verified|key-1|99|v1|h2|6000|[]|");

  // Another signing key under the known id is recorded as a conflict.
  NetworkNodeRecord hijack = joined("node-a");
  hijack.SignPubkey = "attacker-key";
  auto refused = project(joinEntry(hijack, "h4", 8000));
  ASSERT_FALSE(refused);
  // The conflict is reported on two levels: the outer message is the general marker and its cause
  // names the node.
  EXPECT_EQ(refused.error().own_message(), chain::kRegistryProjectionConflict);
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(), "network_registry_join_identity_conflict:node-a");
  EXPECT_EQ(row("node-a"), "syncing|verified|key-1|99|v1|h2|6000|[]|");

  // An older entry stores its own time when the record's is older still.
  NetworkNodeRecord b = joined("node-b");
  b.Capabilities = {"relay"};
  b.TLSCertFingerprint = "fp";
  ASSERT_TRUE(project(joinEntry(b, "hb", 3000)));
  // The record's 1000 loses to the entry's 3000, and the last field is "fp" followed by an empty
  // wss_url.
  EXPECT_EQ(row("node-b"), "pending|pending|key-1|10|-|hb|3000|[\"relay\"]|fp");
}

TEST_F(RegistryProjection, RefusalsAndGuards) {
  NetworkNodeRecord service = joined("node-s");
  service.NodeType = "service";
  NetworkNodeRecord capital = joined("node-c");
  capital.Status = "Active";
  // One record has a node type the projector does not take, the other a known status in the wrong
  // letter case. Both get the same message.
  for (const auto& bad : {service, capital}) {
    auto st = project(joinEntry(bad, "x", 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "NODE_JOIN_REQUEST node is incomplete");
  }
  // A number where node_id must be text already fails in the decoder, before the completeness
  // check, hence the decode prefix in the message.
  auto undecodable =
      project(entry("NODE_JOIN_REQUEST", Json::obj({{"node", Json::obj({{"node_id", 5}})}}), "x", 1));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("decode NODE_JOIN_REQUEST node: "))
      << undecodable.error().message();

  // Operator bootstrap goes straight to active; approving an active node changes nothing.
  ASSERT_TRUE(project(joinEntry(joined("node-o"), "ho", 100)));
  ASSERT_TRUE(project(entry(
      "NODE_APPROVED", Json::obj({{"node_id", "node-o"}, {"source", "operator_bootstrap"}}), "ho2", 200)));
  EXPECT_EQ(row("node-o"), "active|verified|key-1|10|-|ho2|200|[]|");
  // The UPDATE matches no row because active is not a waiting state, and settleUnmatched then
  // accepts the known status. The row keeps ho2 and 200.
  ASSERT_TRUE(project(entry("NODE_APPROVED", Json::obj({{"node_id", "node-o"}}), "ho3", 300)));
  EXPECT_EQ(row("node-o"), "active|verified|key-1|10|-|ho2|200|[]|");

  auto missing = project(entry("NODE_APPROVED", Json::obj({{"node_id", "nobody"}}), "m", 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kErrNetworkNodeNotFound);
  // The blank id is trimmed to nothing and refused before the UPDATE runs, so it does not turn
  // into a not-found error.
  EXPECT_EQ(project(entry("NODE_APPROVED", Json::obj({{"node_id", " "}}), "m", 1)).error().message(),
            "NODE_APPROVED node_id is required");

  // Every entry made here has the time 400, so the hash in the row tells which step wrote last.
  auto status = [&](std::string from, std::string to, std::string hash) {
    return project(entry("NODE_STATUS_CHANGED",
                         Json::obj({{"node_id", "node-o"}, {"from_status", from}, {"to_status", to}}), hash,
                         400));
  };
  // The node is active, so only the missing pair in the transition table can refuse this step;
  // draining has to come between.
  EXPECT_EQ(status("active", "offline", "s0").error().message(), "NODE_STATUS_CHANGED transition is invalid");
  ASSERT_TRUE(status("syncing", "active", "s1"));  // node is active already: no change
  EXPECT_EQ(row("node-o"), "active|verified|key-1|10|-|ho2|200|[]|");
  ASSERT_TRUE(status("active", "draining", "s2"));
  ASSERT_TRUE(status("draining", "offline", "s3"));
  ASSERT_TRUE(status("offline", "removed", "s4"));
  EXPECT_EQ(row("node-o"), "removed|verified|key-1|10|-|s4|400|[]|");

  // Plants a status outside the known words. The next entry then matches no row, and
  // settleUnmatched answers with a conflict where a known status would have meant success.
  frame::test_support::execSQL(app_, "UPDATE network_nodes SET status = 'weird' WHERE node_id = 'node-o'");
  EXPECT_EQ(status("syncing", "active", "s5").error().message(), kErrNetworkNodeStatusConflict);

  // Other entry types are accepted and write nothing.
  ASSERT_TRUE(project(entry("SERVICE_APPROVED", Json::obj({{"service_id", "x"}}), "z", 1)));
}

TEST_F(RegistryProjection, NewProofMovesOnlyAWaitingNode) {
  SQLNetworkRegistryStore store(*app_.hotPool());
  auto ctx = dbTestContext();
  // The nodes start with updated_at 1000 and get their proof at 4242, so the time column shows
  // which rows were written.
  for (auto [id, status] : {std::pair{"w-pending", "pending"},
                            {"w-failed", "challenge_failed"},
                            {"w-active", "active"},
                            {"w-removed", "removed"}}) {
    NetworkNodeRecord n = joined(id);
    n.Status = status;
    ASSERT_TRUE(store.UpsertNode(ctx, n));
    // The call must succeed for the active and removed nodes as well; their rows simply stay as
    // they are.
    ASSERT_TRUE(markRegistryChallengeVerified(ctx, store, "node", id, 4242));
  }
  auto rows = frame::test_support::rowsText(
      *app_.hotPool(),
      "SELECT node_id, status, challenge_status, extract(epoch FROM updated_at)::bigint FROM network_nodes"
      " WHERE node_id LIKE 'w-%' ORDER BY node_id");
  EXPECT_EQ(rows,
            "w-active|active|pending|1000;w-failed|approval_pending|verified|4242;"
            "w-pending|approval_pending|verified|4242;w-removed|removed|pending|1000");
  // An unsupported target type and an unknown node are errors, unlike a known node that no longer
  // waits for a proof.
  EXPECT_EQ(markRegistryChallengeVerified(ctx, store, "market", "x", 1).error().message(),
            "unsupported challenge target_type");
  EXPECT_EQ(markRegistryChallengeVerified(ctx, store, "node", "nobody", 1).error().message(),
            kErrNetworkNodeNotFound);
}

TEST_F(RegistryProjection, RepeatedJoinReusesALiveChallengeAndRenewsAnExpiredOne) {
  SQLNetworkRegistryStore store(*app_.hotPool());
  auto ctx = dbTestContext();
  NetworkNodeRecord n = joined("r-pending");
  ASSERT_TRUE(store.UpsertNode(ctx, n));
  // Issued at 1000, this challenge expires at 4600. The join at 2000 therefore finds it live, and
  // the one at 4601 finds it expired.
  auto first = newRegistryChallenge("node", n.NodeID, n.BaseURL, 1000);
  ASSERT_TRUE(first && store.CreateChallenge(ctx, *first));

  auto live = resumeExistingNodeJoin(ctx, store, 2000, n, n);
  ASSERT_TRUE(live) << live.error().message();
  // The second value is false for the reused challenge and true for the renewed one below.
  EXPECT_FALSE(live->second);
  EXPECT_EQ(live->first.Challenge->ChallengeID, first->ChallengeID);

  auto renewed = resumeExistingNodeJoin(ctx, store, 1000 + 3601, n, n);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_TRUE(renewed->second);
  EXPECT_NE(renewed->first.Challenge->ChallengeID, first->ChallengeID);
  // The renewed challenge must also be in the store, not only in the answer, and the node's
  // updated_at moves to 1000 + 3601 = 4601.
  auto latest = store.GetChallenge(ctx, "node", n.NodeID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ChallengeID, renewed->first.Challenge->ChallengeID);
  EXPECT_EQ(store.GetNode(ctx, n.NodeID)->UpdatedAt, 4601);

  NetworkNodeRecord verified = n;
  verified.Status = "active";
  verified.ChallengeStatus = "verified";
  // A node that is already verified gets an answer without a challenge, since nothing is left to
  // prove.
  auto done = resumeExistingNodeJoin(ctx, store, 9000, verified, n);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->second);
  EXPECT_FALSE(done->first.Challenge);

  NetworkNodeRecord paused = n;
  paused.Status = "paused";
  NetworkNodeRecord otherKey = n;
  otherKey.SignPubkey = "key-2";
  // A stored status of paused and a candidate with another signing key are refused alike, with the
  // already-exists error.
  for (auto [stored, candidate] : {std::pair{paused, n}, {n, otherKey}}) {
    auto refused = resumeExistingNodeJoin(ctx, store, 9000, stored, candidate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kErrNetworkNodeAlreadyExists);
  }
}

}  // namespace
}  // namespace meshd::registry
