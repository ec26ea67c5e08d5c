// The network config protocol over a running meshd: a relay proposes, votes
// and activates a configuration that every reader then sees, mutations need a
// peer identity, and a node without the protocol tables reports the broken
// configuration.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

std::string jsonText(const Json& v) {
  return platform::json::dump(v).value_or("");
}

const std::vector<std::pair<std::string, std::string>> kPeer = {{"X-Orvek-Peer-Id", "relay-a-peer"},
                                                                {"Content-Type", "application/json"}};

TEST(NetworkConfigRoutes, ProposedVotedActivatedConfigIsServedWithinTheCacheTime) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("netconfig_flow", {{"RELAY_PEER_SIGNATURE_ENFORCE", "0"}}));
  MeshdProcess& node = db.node();

  // Tables but no active row: the broken record, rebuilt each time.
  auto before = node.request("GET", "/network/config");
  ASSERT_EQ(before.status, 503) << before.body;
  Json b = parseBody(before);
  EXPECT_EQ(member(b, "reason"), Json("active_network_config_missing"));
  EXPECT_EQ(member(member(b, "cache"), "status"), Json("miss"));

  Json policy = Json::obj({{"network_id", " orvek-testnet "},
                           {"protocol_version", 3},
                           {"shard_count", 4},
                           {"max_instant_budget_qor", "10"},
                           {"committee_threshold", 2},
                           {"sync_policy", Json::obj({{"accept_user_writes", "0"}})}});
  Json membership =
      Json::obj({{"active_relays", Json::arr({"relay-b.example:8443", "https://relay-a.example/peer/ping"})},
                 {"sync_participants", Json::arr({"relay-a.example"})}});
  auto proposed = node.request("POST", "/network/config/propose",
                               jsonText(Json::obj({{"policy", policy}, {"membership", membership}})), kPeer);
  ASSERT_EQ(proposed.status, 202) << proposed.body;
  Json p = parseBody(proposed);
  EXPECT_EQ(member(p, "config_epoch"), Json::number_text("1"));
  EXPECT_EQ(member(p, "proposed_by_peer"), Json("relay-a-peer"));
  std::string hash = member(p, "config_hash").as_string();
  EXPECT_TRUE(RE2::FullMatch(hash, "network_config_[0-9a-f]{24}")) << hash;

  // The same proposal again is the same configuration; other content for the
  // epoch is refused and leaves the stored one as it was.
  auto repeat = node.request(
      "POST", "/network/config/propose",
      jsonText(Json::obj({{"config_epoch", 1}, {"policy", policy}, {"membership", membership}})), kPeer);
  EXPECT_EQ(repeat.status, 202) << repeat.body;
  auto rewrite = node.request(
      "POST", "/network/config/propose",
      jsonText(Json::obj(
          {{"config_epoch", 1}, {"policy", Json::obj({{"shard_count", 9}})}, {"membership", membership}})),
      kPeer);
  EXPECT_EQ(rewrite.status, 409) << rewrite.body;
  auto forged = node.request("POST", "/network/config/propose",
                             jsonText(Json::obj({{"config_epoch", 7},
                                                 {"config_hash", "network_config_000000000000000000000000"},
                                                 {"policy", policy},
                                                 {"membership", membership}})),
                             kPeer);
  EXPECT_EQ(forged.status, 400) << forged.body;

  auto vote = node.request("POST", "/network/config/vote", R"({"config_epoch": 1})", kPeer);
  ASSERT_EQ(vote.status, 202) << vote.body;
  EXPECT_EQ(member(parseBody(vote), "peer_id"), Json("relay-a-peer"));

  auto missing = node.request("POST", "/network/config/activate", R"({"config_epoch": 99})", kPeer);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(member(parseBody(missing), "error"), Json("config record not found"));

  auto activated = node.request("POST", "/network/config/activate", R"({"config_epoch": 1})", kPeer);
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(member(parseBody(activated), "config_hash"), Json(hash));

  // Visible once the node's cached record expires (5 s by default).
  Json active;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = node.request("GET", "/network/config");
    if (got.status == 200) {
      active = parseBody(got);
      EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=10");
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(active.is_object()) << "configuration not served in time\n" << node.log();
  EXPECT_EQ(member(active, "status"), Json("active"));
  EXPECT_EQ(member(active, "source"), Json("protocol_record"));
  EXPECT_EQ(member(active, "config_epoch"), Json::number_text("1"));
  EXPECT_EQ(member(active, "config_hash"), Json(hash));
  EXPECT_EQ(member(active, "network_id"), Json("orvek-testnet"));
  EXPECT_EQ(member(active, "shard_count"), Json::number_text("4"));
  EXPECT_EQ(member(active, "membership_source"), Json("network_config"));
  EXPECT_EQ(jsonText(member(active, "active_relays")),
            R"(["https://relay-a.example/","https://relay-b.example:8443/"])");
  EXPECT_EQ(jsonText(member(active, "sync_relays")), R"(["https://relay-a.example/"])");
  EXPECT_EQ(member(active, "accept_user_writes"), Json(false));
  EXPECT_EQ(member(active, "financial_writes"), Json("blocked_until_certified_apply"));
  EXPECT_TRUE(RE2::FullMatch(member(active, "activated_at").as_string(), R"(\d{4}-.*\+00:00)"));

  auto history = parseBody(node.request("GET", "/network/config/history"));
  ASSERT_EQ(member(history, "items").size(), 1u);
  EXPECT_EQ(member(member(history, "items").as_array()[0], "status"), Json("active"));

  auto diff = parseBody(node.request("GET", "/network/config/diff/1"));
  EXPECT_EQ(member(member(diff, "diff"), "same_epoch"), Json(true));
  EXPECT_EQ(member(member(diff, "diff"), "same_hash"), Json(true));

  auto membershipAnswer = node.request("GET", "/network/membership");
  ASSERT_EQ(membershipAnswer.status, 200) << membershipAnswer.body;
  Json m = parseBody(membershipAnswer);
  ASSERT_EQ(member(m, "membership_history").size(), 1u);
  const Json& epochRow = member(m, "membership_history").as_array()[0];
  EXPECT_EQ(member(epochRow, "config_hash"), Json(hash));
  EXPECT_EQ(member(epochRow, "quorum_required"), Json::number_text("2"));
  EXPECT_EQ(member(member(m, "ledger_membership"), "epoch_id"), Json::number_text("1"));

  auto finality = parseBody(node.request("GET", "/network/finality-policy?amount=10.000000001&wallet_id=w1"));
  EXPECT_EQ(member(member(finality, "policy"), "commit_level"), Json("majority"));
  EXPECT_EQ(member(member(finality, "policy"), "config_epoch"), Json::number_text("1"));
}

TEST(NetworkConfigRoutes, MutationsWithoutPeerIdentityAnswer401) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("netconfig_nopeer"));
  MeshdProcess& node = db.node();
  for (auto path : {"/network/config/propose", "/network/config/vote", "/network/config/activate"}) {
    auto a = node.request("POST", path, R"({"config_epoch": 1, "policy": {"mode": "shadow"}})",
                          {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 401) << path << " " << a.body;
    EXPECT_EQ(a.body, "{\"error\":\"peer identity header is required\",\"ok\":false}\n") << path;
    // A named peer without its signature is no identity either.
    auto claimed = node.request("POST", path, R"({"config_epoch": 1})",
                                {{"Content-Type", "application/json"}, {"X-Orvek-Peer-Id", "relay-a-peer"}});
    EXPECT_EQ(claimed.status, 401) << path << " " << claimed.body;
  }
  platform::db::Pool* pool = db.pool();
  ASSERT_TRUE(pool);
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = pool->acquire(ctx);
  ASSERT_TRUE(conn);
  auto rows = conn->query(
      ctx,
      "SELECT (SELECT COUNT(*) FROM network_config_records) + "
      "(SELECT COUNT(*) FROM network_config_votes) + (SELECT COUNT(*) FROM network_config_active)");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].text(0), "0");
}

TEST(NetworkConfigRoutes, MissingTablesAnswerTheBrokenRecord) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("netconfig_empty", {}, MeshdDbFixture::Schema::Empty));
  MeshdProcess& node = db.node();
  auto a = node.request("GET", "/network/config");
  ASSERT_EQ(a.status, 503) << a.body;
  Json b = parseBody(a);
  EXPECT_EQ(member(b, "ok"), Json(false));
  EXPECT_EQ(member(b, "status"), Json("broken"));
  EXPECT_EQ(member(b, "reason"), Json("network_config_tables_missing"));
  EXPECT_EQ(member(b, "financial_writes"), Json("blocked"));

  auto diff = parseBody(node.request("GET", "/network/config/diff/abc"));
  EXPECT_EQ(member(diff, "target_epoch"), Json::number_text("0"));
  EXPECT_EQ(jsonText(member(diff, "target")), "{}");
  EXPECT_EQ(member(member(diff, "diff"), "same_epoch"), Json(true));
  EXPECT_EQ(member(member(diff, "diff"), "same_hash"), Json(true));

  auto legacy = node.request("GET", "/network/system/legacy-snapshot");
  EXPECT_EQ(legacy.status, 503) << legacy.body;
  Json l = parseBody(legacy);
  EXPECT_EQ(member(l, "status"), Json("source_unavailable"));
  EXPECT_EQ(member(l, "error_code"), Json("LEGACY_SNAPSHOT_FAILED"));
}

TEST(NetworkConfigRoutes, NodeWithoutDatabaseServesTheLocalDefault) {
  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  auto a = node.request("GET", "/network/config");
  ASSERT_EQ(a.status, 200) << a.body;
  Json b = parseBody(a);
  EXPECT_EQ(member(b, "status"), Json("bootstrap_fallback"));
  EXPECT_EQ(member(b, "config_epoch"), Json::number_text("0"));
  auto again = parseBody(node.request("GET", "/network/config"));
  EXPECT_EQ(member(member(again, "cache"), "status"), Json("hit"));

  auto legacy = node.request("GET", "/network/system/legacy-snapshot");
  EXPECT_EQ(legacy.status, 503);
  Json l = parseBody(legacy);
  EXPECT_EQ(member(l, "error_code"), Json("DB_CONFIG_MISSING"));
  EXPECT_EQ(member(l, "wallet_count"), Json::number_text("0"));
  EXPECT_EQ(member(l, "balances_hash"), Json(""));
}

}  // namespace
}  // namespace meshd_test
