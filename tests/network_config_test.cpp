// The network config protocol over a running meshd: a relay proposes, votes
// and activates a configuration that every reader then sees, activation needs
// enough approvals of the registry's active relays and is all or nothing,
// mutations need a peer identity, and a node without the protocol tables
// reports the broken configuration.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "meshd/frame/peer_urls.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

std::string jsonText(const Json& v) {
  return platform::json::dump(v).value_or("");
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers of a call from the relay with that base URL; peer signatures are off
// in these nodes, so the registry alone decides whether the relay counts.
Headers fromRelay(const std::string& baseURL) {
  return {{"X-Orvek-Peer-Id", meshd::frame::stableRelayPeerID(baseURL)},
          {"Content-Type", "application/json"}};
}

// The node's database, with the registry rows and the activation's writes.
class Database : public AppDatabase {
 public:
  using AppDatabase::AppDatabase;
  void registerRelay(const std::string& id, const std::string& baseURL, const std::string& status) {
    ASSERT_TRUE(app().pool);
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = app().pool->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto done = conn->exec(ctx,
                           "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id,"
                           " sign_pubkey, base_url, status, challenge_status)"
                           " VALUES ($1, 'relay', 'w', 'w', 'k', $2, $3, 'verified')",
                           {id, baseURL, status});
    ASSERT_TRUE(done) << done.error().message();
  }
  // Everything an activation writes: the pointer, the records and the membership epochs.
  std::string activationState() {
    return q(
        "SELECT 'active', config_epoch::text, config_hash, activated_by_peer, activation_certificate::text,"
        " activated_at::text FROM network_config_active"
        " UNION ALL SELECT 'record', config_epoch::text, config_hash, status,"
        " COALESCE(activation_certificate::text, ''), COALESCE(activated_at::text, '')"
        " FROM network_config_records"
        " UNION ALL SELECT 'membership', epoch_id::text, membership_hash, status,"
        " COALESCE(config_epoch::text, ''), COALESCE(activated_at::text, '') FROM network_membership_epochs"
        " ORDER BY 1, 2");
  }
};

const std::string kRelayA = "https://relay-a.example/";
const Headers kPeer = fromRelay(kRelayA);

TEST(NetworkConfigRoutes, ProposedVotedActivatedConfigIsServedWithinTheCacheTime) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("netconfig_flow", {{"RELAY_PEER_SIGNATURE_ENFORCE", "0"}}));
  MeshdProcess& node = db.node();
  // The one active relay of the registry; its vote is enough for the first activation.
  Database rows(db.url());
  rows.registerRelay("node-a", kRelayA, "active");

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
  EXPECT_EQ(member(p, "proposed_by_peer"), Json(meshd::frame::stableRelayPeerID(kRelayA)));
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
  EXPECT_EQ(member(parseBody(vote), "peer_id"), Json(meshd::frame::stableRelayPeerID(kRelayA)));

  auto missing = node.request("POST", "/network/config/activate", R"({"config_epoch": 99})", kPeer);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(member(parseBody(missing), "error"), Json("config record not found"));

  auto activated = node.request("POST", "/network/config/activate", R"({"config_epoch": 1})", kPeer);
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(member(parseBody(activated), "config_hash"), Json(hash));

  // Visible once the node's cached record expires (5 s by default). The wait
  // ends as soon as it is; its bound only stops a node that never serves it.
  Json active;
  auto deadline = std::chrono::steady_clock::now() + 60s;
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

// A node with peer signatures off over its own database, and the calls of the
// activation tests.
class Activation : public ::testing::Test {
 protected:
  void start(const std::string& name) {
    ASSERT_TRUE(db_.start(name, {{"RELAY_PEER_SIGNATURE_ENFORCE", "0"}}));
    rows_.emplace(db_.url());
  }
  Database& rows() { return *rows_; }
  // Proposes the policy for the epoch as the relay; the configuration hash.
  std::string propose(const std::string& relay, int64_t epoch, const Json& policy) {
    Json membership = Json::obj({{"active_relays", Json::arr({kRelayA})}});
    auto a = db_.node().request(
        "POST", "/network/config/propose",
        jsonText(Json::obj({{"config_epoch", epoch}, {"policy", policy}, {"membership", membership}})),
        fromRelay(relay));
    EXPECT_EQ(a.status, 202) << a.body;
    const Json body = parseBody(a);
    const Json& hash = member(body, "config_hash");
    return hash.is_string() ? hash.as_string() : std::string();
  }
  void vote(const std::string& relay, int64_t epoch, Json extra = Json::object()) {
    extra["config_epoch"] = epoch;
    auto a = db_.node().request("POST", "/network/config/vote", jsonText(extra), fromRelay(relay));
    EXPECT_EQ(a.status, 202) << a.body;
  }
  Answer activate(const std::string& relay, int64_t epoch) {
    // A certificate of the caller's own making is never what gets stored.
    Json forged = Json::obj({{"approvals", Json::arr({"everyone"})}, {"required_approvals", 0}});
    return db_.node().request(
        "POST", "/network/config/activate",
        jsonText(Json::obj({{"config_epoch", epoch}, {"activation_certificate", forged}})), fromRelay(relay));
  }
  // The active configuration's stored certificate: approving peers, threshold,
  // its source, the previous epoch, and whether the record holds the same one.
  std::string activeCertificate() {
    return rows().q(
        "SELECT (SELECT string_agg(x->>'peer_id', ',' ORDER BY x->>'peer_id')"
        " FROM jsonb_array_elements(a.activation_certificate->'approvals') x),"
        " a.activation_certificate->>'required_approvals', a.activation_certificate->>'threshold_source',"
        " COALESCE(a.activation_certificate->>'previous_config_epoch', 'none'),"
        " a.activation_certificate = r.activation_certificate"
        " FROM network_config_active a JOIN network_config_records r USING (config_epoch)");
  }
  // Expects a refusal for too few approvals that changed nothing.
  void expectRefused(const std::string& relay, int64_t epoch, int64_t approvals, int64_t required,
                     const std::string& what) {
    const std::string before = rows().activationState();
    auto a = activate(relay, epoch);
    ASSERT_EQ(a.status, 409) << what << ": " << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "ok"), Json(false)) << what;
    EXPECT_EQ(member(b, "error"), Json("not enough approving votes from active relays")) << what;
    EXPECT_EQ(member(b, "approvals"), Json::number_text(std::to_string(approvals))) << what;
    EXPECT_EQ(member(b, "required_approvals"), Json::number_text(std::to_string(required))) << what;
    EXPECT_EQ(rows().activationState(), before) << what;
  }

  MeshdDbFixture db_;
  std::optional<Database> rows_;
};

const std::string kRelayB = "https://relay-b.example/";
const std::string kRelayC = "https://relay-c.example/";
const std::string kRelayD = "https://relay-d.example/";

// On a fresh network the registry's active relays approve the first
// configuration: here two of them, so both; pending, removed and unknown
// relays, other vote texts, votes for other content and votes cast before the
// proposal do not count.
TEST_F(Activation, FirstActivationNeedsEveryActiveRelayOfASmallRegistry) {
  ASSERT_NO_FATAL_FAILURE(start("netconfig_first"));
  rows().registerRelay("node-a", kRelayA, "active");
  rows().registerRelay("node-b", kRelayB, "active");
  rows().registerRelay("node-c", kRelayC, "pending");
  rows().registerRelay("node-d", kRelayD, "removed");
  vote(kRelayB, 1);  // before the proposal: it approves nothing
  const std::string hash = propose(kRelayC, 1, Json::obj({{"committee_threshold", 1}}));
  ASSERT_FALSE(hash.empty());

  struct Step {
    const char* what;
    std::vector<std::pair<std::string, Json>> votes;
    int64_t approvals;  // that count after the step, of the two needed
  } steps[] = {
      {"no vote since the proposal", {}, 0},
      {"one active relay", {{kRelayA, Json::object()}}, 1},
      {"pending, removed and unknown relays and a rejection",
       {{kRelayC, Json::object()},
        {kRelayD, Json::object()},
        {"https://relay-x.example/", Json::object()},
        {kRelayB, Json::obj({{"vote", "reject"}})}},
       1},
      {"an approval of other content", {{kRelayB, Json::obj({{"config_hash", "network_config_other"}})}}, 1},
  };
  for (const auto& step : steps) {
    for (const auto& [relay, extra] : step.votes) vote(relay, 1, extra);
    expectRefused(kRelayA, 1, step.approvals, 2, step.what);
  }
  EXPECT_EQ(rows().q("SELECT COUNT(*) FROM network_config_active"), "0");
  EXPECT_EQ(rows().q("SELECT status, activated_at IS NULL, activation_certificate IS NULL"
                     " FROM network_config_records"),
            "proposed|t|t");
  EXPECT_EQ(rows().q("SELECT COUNT(*) FROM network_membership_epochs"), "0");

  vote(kRelayB, 1, Json::obj({{"config_hash", hash}}));
  auto a = activate(kRelayC, 1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(parseBody(a), "status"), Json("active"));
  std::vector<std::string> approvers = {meshd::frame::stableRelayPeerID(kRelayA),
                                        meshd::frame::stableRelayPeerID(kRelayB)};
  std::sort(approvers.begin(), approvers.end());
  EXPECT_EQ(activeCertificate(), approvers[0] + "," + approvers[1] + "|2|registry_default|none|t");
  EXPECT_EQ(
      rows().q("SELECT config_epoch, config_hash, quorum_required, status FROM network_membership_epochs"),
      "1|" + hash + "|1|active");
}

// After the first activation the active configuration's threshold applies, and
// an approval is spent by the activation after it: a later activation, a
// rollback to an earlier epoch included, needs approvals cast since.
TEST_F(Activation, LaterActivationsAndRollbacksNeedFreshApprovalsUnderTheActiveThreshold) {
  ASSERT_NO_FATAL_FAILURE(start("netconfig_rollback"));
  for (const auto& [id, url] : {std::pair{"node-a", kRelayA}, {"node-b", kRelayB}, {"node-c", kRelayC}}) {
    rows().registerRelay(id, url, "active");
  }
  propose(kRelayA, 1, Json::obj({{"committee_threshold", 1}}));
  for (const auto& relay : {kRelayA, kRelayB}) vote(relay, 1);
  expectRefused(kRelayA, 1, 2, 3, "three active relays, two approvals");
  vote(kRelayC, 1);
  ASSERT_EQ(activate(kRelayA, 1).status, 200);

  // Under epoch 1 one approval is enough, but not one cast before epoch 2 existed.
  vote(kRelayB, 2);
  propose(kRelayA, 2, Json::obj({{"committee_threshold", 2}}));
  expectRefused(kRelayA, 2, 0, 1, "an approval older than the proposal");
  vote(kRelayB, 2);
  auto a = activate(kRelayB, 2);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(activeCertificate(), meshd::frame::stableRelayPeerID(kRelayB) + "|1|active_config|1|t");

  // Back to epoch 1: its three approvals were spent; epoch 2 asks for two new ones.
  expectRefused(kRelayA, 1, 0, 2, "a rollback on spent approvals");
  vote(kRelayC, 1);
  expectRefused(kRelayA, 1, 1, 2, "a rollback with one fresh approval");
  vote(kRelayA, 1);
  ASSERT_EQ(activate(kRelayA, 1).status, 200);
  EXPECT_EQ(rows().q("SELECT config_epoch FROM network_config_active"), "1");
  EXPECT_EQ(rows().q("SELECT a.activation_certificate->>'previous_config_epoch',"
                     " a.activation_certificate->>'threshold_source' FROM network_config_active a"),
            "2|active_config");
  // One membership epoch per configuration, the rolled-back one written again.
  EXPECT_EQ(rows().q("SELECT config_epoch, status FROM network_membership_epochs ORDER BY config_epoch"),
            "1|active;2|active");
  // The ledger's membership follows the rollback, not the newer row.
  auto m = db_.node().request("GET", "/network/membership");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(member(member(parseBody(m), "ledger_membership"), "epoch_id"), Json::number_text("1")) << m.body;
}

// A failure of any of the three writes, or a missing table, answers 503 and
// leaves the previous active pointer, every record and every membership epoch
// as they were.
TEST_F(Activation, AFailedWriteChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start("netconfig_fault"));
  rows().registerRelay("node-a", kRelayA, "active");
  propose(kRelayA, 1, Json::obj({{"committee_threshold", 1}}));
  vote(kRelayA, 1);
  ASSERT_EQ(activate(kRelayA, 1).status, 200);
  propose(kRelayA, 2, Json::obj({{"committee_threshold", 1}, {"shard_count", 8}}));
  vote(kRelayA, 2);
  rows().exec(
      "CREATE FUNCTION refuse_activation_write() RETURNS trigger LANGUAGE plpgsql AS $$"
      " BEGIN RAISE EXCEPTION 'write to % refused', TG_TABLE_NAME; END $$");

  for (const std::string table :
       {"network_config_active", "network_config_records", "network_membership_epochs"}) {
    rows().exec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION refuse_activation_write()");
    const std::string before = rows().activationState();
    auto a = activate(kRelayA, 2);
    EXPECT_EQ(a.status, 503) << table << ": " << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "ok"), Json(false)) << table;
    EXPECT_TRUE(RE2::PartialMatch(member(b, "error").is_string() ? member(b, "error").as_string() : "",
                                  "write to " + table + " refused"))
        << table << ": " << a.body;
    EXPECT_EQ(rows().activationState(), before) << table;
    rows().exec("DROP TRIGGER refuse ON " + table);
  }
  // Without the votes or the membership table the activation cannot happen whole.
  for (const std::string table : {"network_config_votes", "network_membership_epochs"}) {
    const std::string before = rows().activationState();
    rows().exec("ALTER TABLE " + table + " RENAME TO away");
    auto a = activate(kRelayA, 2);
    rows().exec("ALTER TABLE away RENAME TO " + table);
    EXPECT_EQ(a.status, 503) << table << ": " << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "status"), Json("blocked")) << table;
    EXPECT_EQ(member(b, "reason"), Json(table + " table is unavailable")) << table;
    EXPECT_EQ(rows().activationState(), before) << table;
  }
  EXPECT_EQ(rows().q("SELECT config_epoch FROM network_config_active"), "1");
  EXPECT_EQ(rows().q("SELECT config_epoch, status FROM network_config_records ORDER BY 1"),
            "1|active;2|proposed");

  auto a = activate(kRelayA, 2);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(rows().q("SELECT config_epoch FROM network_config_active"), "2");
  EXPECT_EQ(rows().q("SELECT config_epoch, status FROM network_membership_epochs ORDER BY config_epoch"),
            "1|active;2|active");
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
