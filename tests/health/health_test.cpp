// Readiness, internal health and the local-only documents of a running meshd:
// one node per configuration, shared by the cases of that configuration.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs meshd processes under several configurations and checks their readiness, health, route
// list, migration document and root page over HTTP. Each fixture starts its process or processes
// in SetUpTestSuite, holds them in static members and drops them in TearDownTestSuite, so the
// cases of a suite talk to the same running node. SetUp stops a case early when that start failed.
// The cases leave the node's state alone; the one change of state, the drain, is posted by its
// fixture before the first case runs. Answers are parsed to JSON and compared by member, or as raw
// text where the exact bytes matter.
constexpr const char* kLocalOnly[] = {"/__meshd/health", "/__meshd/canary-health", "/__meshd/migration",
                                      "/__meshd/routes"};
// The suite that configures this value needs it to differ from the node's own settings hash. The
// same text is then searched for in the answers, to show that the node does not echo it.
constexpr const char* kExpectedHash = "00000000000000000000000000000000deadbeefdeadbeefdeadbeefdeadbeef";

// Keeps the order of the document, so a comparison with a vector checks order as well as content.
// When the member is not a list, the failed expectation marks the test as failed and the empty
// result merely lets it go on. EXPECT is used because ASSERT cannot return from a function that
// has a value.
std::vector<std::string> failuresOf(const Json& doc) {
  std::vector<std::string> out;
  const Json& f = member(doc, "failures");
  EXPECT_TRUE(f.is_array()) << "failures is not a list";
  if (!f.is_array()) return out;
  for (const auto& v : f.as_array()) out.push_back(v.as_string());
  return out;
}

// Compares whole strings, not parts of them: "db_pool" is not found in a list that holds
// "db_pool_missing".
bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A node started once for a whole suite.
class SharedNode {
 public:
  // The process object is kept even when its start fails, because SetUp then prints its log. The
  // result is stored rather than asserted here, so that each case can report it.
  void start(std::map<std::string, std::string> env) {
    node_ = std::make_unique<MeshdProcess>(std::move(env));
    started_ = node_->start();
  }
  // Destroys the process object but leaves started_ as it was, so started() tells how the start
  // went and not whether a node exists now.
  void stop() { node_.reset(); }
  // Both operators need a start() before them and no stop() since, as the pointer is null
  // otherwise.
  MeshdProcess& operator*() { return *node_; }
  MeshdProcess* operator->() { return node_.get(); }
  bool started() const { return started_; }

 private:
  // Sole owner of the process; null before start() and after stop().
  std::unique_ptr<MeshdProcess> node_;
  bool started_ = false;
};

// --- a bootstrap node without a database ------------------------------------------

class BootstrapNode : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first case of the suite, when no test object exists,
  // which is why the node is static. The empty map adds no settings.
  static void SetUpTestSuite() { node_.start({}); }
  static void TearDownTestSuite() { node_.stop(); }
  // A fatal failure in SetUp keeps the test body from running, so no case sends requests to a node
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(node_.started()) << node_->log(); }
  static SharedNode node_;
};
// Each fixture defines its own static node, so suites with different settings never share a
// process.
SharedNode BootstrapNode::node_;

TEST_F(BootstrapNode, BothScopesAreReadyWithoutDatabaseWork) {
  // Both paths must give the same document here; just the scope name differs.
  struct Case {
    const char* path;
    const char* scope;
  } cases[] = {{"/readyz", "cluster"}, {"/deploy/readyz", "deployment_local"}};
  for (const auto& c : cases) {
    // The status is asserted before parsing, so a failed request shows its raw body instead of a
    // chain of missing members.
    auto a = node_->request("GET", c.path);
    ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
    Json doc = parseBody(a);
    EXPECT_EQ(member(doc, "ok"), Json(true)) << c.path;
    EXPECT_EQ(member(doc, "status"), Json("ready")) << c.path;
    EXPECT_EQ(member(doc, "readiness_scope"), Json(c.scope)) << c.path;
    EXPECT_EQ(member(doc, "service"), Json("meshd"));
    EXPECT_EQ(member(doc, "runtime"), Json("meshd"));
    // Values that change with the time or the build are checked by type alone.
    EXPECT_TRUE(member(doc, "checked_at").is_number_text());
    EXPECT_TRUE(member(member(doc, "build"), "build_version").is_string());
    // Nothing about the database beyond the three flags: no pool, no ping.
    EXPECT_EQ(member(doc, "db"), Json::obj({{"configured", false}, {"required", false}, {"ok", true}}))
        << c.path;
    EXPECT_TRUE(member(doc, "failures").is_array());
    EXPECT_TRUE(failuresOf(doc).empty()) << a.body;

    const Json& routes = member(doc, "routes");
    EXPECT_EQ(member(routes, "ok"), Json(true));
    // Fatal on purpose: front() below needs a list that is not empty.
    ASSERT_EQ(member(routes, "checked").size(), 13u);
    const Json& first = member(routes, "checked").as_array().front();
    EXPECT_EQ(
        first,
        Json::obj({{"method", "GET"}, {"path", "/network/system/state"}, {"ok", true}, {"state", "active"}}));

    // Without a database the settings come from the bootstrap defaults, and a settings hash is
    // still reported for them.
    const Json& system = member(doc, "system");
    EXPECT_EQ(member(system, "ok"), Json(true));
    EXPECT_EQ(member(system, "source"), Json("bootstrap_defaults"));
    EXPECT_EQ(member(system, "status"), Json("bootstrap"));
    EXPECT_TRUE(member(system, "settings_hash").is_string());
    EXPECT_EQ(member(member(doc, "ledger"), "ok"), Json(true));
    EXPECT_EQ(member(member(doc, "governance"), "mutations_enabled"), Json(false));
    EXPECT_EQ(member(member(doc, "governance"), "ok"), Json(true));
    // Expected in both answers, so the deployment scope reports the state of the cluster too.
    EXPECT_EQ(member(doc, "cluster_ready"), Json(true));
    // These sections are checked for presence only, so their content may change without breaking
    // this case.
    for (const char* key : {"wallet_write", "network_config", "overload_shield", "read_nonce_fast_path",
                            "materializer", "rewards"}) {
      EXPECT_TRUE(doc.contains(key)) << c.path << " lacks " << key;
    }
    EXPECT_TRUE(member(member(doc, "materializer"), "read_settlement_lag_ms").is_number_text());
  }
}

TEST_F(BootstrapNode, HealthReportIsOkWithoutDatabase) {
  auto a = node_->request("GET", "/__meshd/health");
  ASSERT_EQ(a.status, 200) << a.body;
  Json doc = parseBody(a);
  EXPECT_EQ(member(doc, "ok"), Json(true));
  EXPECT_EQ(member(doc, "service"), Json("meshd"));
  // Without a pool the section holds only "configured".
  EXPECT_EQ(member(doc, "db"), Json::obj({{"configured", false}}));
  const Json& http = member(doc, "http");
  // The total and the two states must agree: 199 active and 7 disabled rows make 206. Adding,
  // removing or disabling a route changes these numbers and those in RoutesListEveryRow together.
  EXPECT_EQ(member(http, "hot_routes"), Json::number_text("206"));
  EXPECT_EQ(member(http, "route_states"),
            Json::obj({{"active", Json::number_text("199")}, {"disabled", Json::number_text("7")}}));
  EXPECT_TRUE(member(http, "elapsed_ms").is_number_text());
  EXPECT_EQ(member(member(doc, "drain"), "status"), Json("serving"));
  EXPECT_EQ(member(member(doc, "pq"), "exists"), Json(false));
  const Json& chain = member(doc, "system_chain");
  EXPECT_EQ(member(chain, "ok"), Json(true));
  EXPECT_EQ(member(chain, "active_source"), Json("bootstrap_defaults"));
  // Tells whether an expected hash is configured, not whether it matched. It is false here and
  // true in the suite that sets one.
  EXPECT_EQ(member(chain, "expect_settings_hash"), Json(false));
  EXPECT_EQ(member(member(doc, "governance"), "status"), Json("ok"));
  for (const char* key :
       {"build", "version", "overload_shield", "read_nonce_fast_path", "materializer", "wallet_write"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
}

TEST_F(BootstrapNode, CanaryHealthCarriesTheFinalizer) {
  auto a = node_->request("GET", "/__meshd/canary-health");
  ASSERT_EQ(a.status, 200) << a.body;
  Json doc = parseBody(a);
  EXPECT_EQ(member(doc, "ok"), Json(true));
  // An object in this document, whereas the route listing has an array under the same key.
  EXPECT_TRUE(member(doc, "routes").is_object());
  EXPECT_TRUE(member(doc, "governance").is_object()) << a.body;
  // Only the presence of the key is required, so the case holds with the setting on or off.
  EXPECT_TRUE(member(doc, "governance").contains("enabled")) << a.body;
}

TEST_F(BootstrapNode, RoutesListEveryRow) {
  auto a = node_->request("GET", "/__meshd/routes");
  ASSERT_EQ(a.status, 200) << a.body;
  Json doc = parseBody(a);
  EXPECT_EQ(member(doc, "ok"), Json(true));
  const Json& rows = member(doc, "routes");
  ASSERT_TRUE(rows.is_array());
  // Fatal, since the checks below take the first row and walk the whole list.
  ASSERT_EQ(rows.size(), 206u);
  int disabled = 0;
  for (const auto& row : rows.as_array()) {
    const bool off = member(row, "state") == Json("disabled");
    // The bool adds 1 for a disabled row and 0 for another one.
    disabled += off;
    // Comparing with the flag checks both directions: a disabled row must carry the code and the
    // status, and a row in another state must carry neither.
    EXPECT_EQ(row.contains("disabled_code"), off) << member(row, "path").as_string();
    EXPECT_EQ(row.contains("disabled_status"), off) << member(row, "path").as_string();
  }
  EXPECT_EQ(disabled, 7);
  // Listing order is by path, then method.
  EXPECT_EQ(member(rows.as_array().front(), "path"), Json("/batch"));
  // Points into doc's own array, so it is valid only while doc lives unchanged.
  const Json* verifyRead = nullptr;
  for (const auto& row : rows.as_array()) {
    if (member(row, "path") == Json("/wallet/verify-read")) verifyRead = &row;
  }
  ASSERT_NE(verifyRead, nullptr);
  // Compares the whole row, so an extra member fails as well as a wrong one.
  EXPECT_EQ(*verifyRead, Json::obj({{"method", "POST"},
                                    {"path", "/wallet/verify-read"},
                                    {"state", "disabled"},
                                    {"shadow_safe", false},
                                    {"disabled_code", "LEGACY_ENDPOINT_DISABLED"},
                                    {"disabled_status", Json::number_text("410")}}));
}

TEST_F(BootstrapNode, MigrationManifestInTheFormerForm) {
  auto a = node_->request("GET", "/__meshd/migration");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The raw body is compared because parsing would lose the order of the keys and the way slashes
  // are escaped.
  EXPECT_TRUE(a.body.starts_with(R"({"ok":true,"goal":"Relay runs as a single production runtime)"))
      << a.body;
  // In this raw string the backslash is a real character of the body, so the entry must go out
  // with an escaped slash.
  EXPECT_NE(a.body.find(R"("current_canary":["GET \/network\/defaults",)"), std::string::npos) << a.body;
  EXPECT_TRUE(a.body.ends_with("}")) << "trailing bytes after the document";
  // No slash goes out unescaped.
  for (size_t i = a.body.find('/'); i != std::string::npos; i = a.body.find('/', i + 1)) {
    // Guards the step back below: at index 0 the unsigned i - 1 would wrap round.
    ASSERT_GT(i, 0u);
    // A JSON parser accepts a bare slash too, so only the raw text can show the difference. The
    // message prints up to 40 characters from 20 before the slash: for i = 50 it starts at 30, for
    // i = 5 at 0.
    EXPECT_EQ(a.body[i - 1], '\\') << a.body.substr(i > 20 ? i - 20 : 0, 40);
  }
  Json doc = parseBody(a);
  EXPECT_EQ(member(doc, "execution_order").size(), 3u);
  EXPECT_EQ(member(doc, "route_migrations").size(), 5u);
}

TEST_F(BootstrapNode, LocalOnlyRoutesAreHiddenFromForwardedCallers) {
  // One address that is not loopback is enough to hide the route, even after a loopback one in the
  // same list. A list with just a comma names no address at all and hides it too.
  struct Case {
    const char* header;
    const char* value;
  } cases[] = {
      {"X-Forwarded-For", "10.0.0.5"},
      {"X-Forwarded-For", "127.0.0.1, 10.0.0.5"},
      {"X-Real-IP", "203.0.113.7"},
      {"X-Forwarded-For", ","},
  };
  // Four paths with four headers make 16 refused requests, and each path is then served twice,
  // which shows that the refusals come from the header and not from the path.
  for (const char* path : kLocalOnly) {
    for (const auto& c : cases) {
      auto a = node_->request("GET", path, "", Headers{{c.header, c.value}});
      EXPECT_EQ(a.status, 404) << path << " " << c.header << ": " << c.value;
      // The same text that an unclaimed path gets from the router, so the answer does not reveal
      // that the route exists.
      EXPECT_EQ(a.body, "404 page not found\n") << path;
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << path;
    }
    // The same route from this host without forwarding headers is served.
    EXPECT_EQ(node_->request("GET", path).status, 200) << path;
    // A forwarding header that names only loopback does not hide the route, so its mere presence
    // is not what counts.
    auto loopbackProxy = node_->request("GET", path, "", Headers{{"X-Forwarded-For", "127.0.0.1"}});
    EXPECT_EQ(loopbackProxy.status, 200) << path;
  }
}

TEST_F(BootstrapNode, RootIsTheConsoleEntryPage) {
  // Without an operator credential configured the console's page says so, 403.
  auto a = node_->request("GET", "/");
  ASSERT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(a.headers.get("Pragma"), "no-cache");
  EXPECT_EQ(a.headers.get("Expires"), "0");
  EXPECT_EQ(a.headers.get("X-Meshd"), "1");
  EXPECT_EQ(a.headers.get("X-Orvek-Runtime"), "meshd");
  // FullMatch covers the whole value and wants exactly two decimals: "0.42ms" passes, "0.4ms" does
  // not.
  EXPECT_TRUE(RE2::FullMatch(a.headers.get("X-Meshd-Execution-Time"), R"(\d+\.\d\dms)"))
      << a.headers.get("X-Meshd-Execution-Time");
  EXPECT_NE(a.body.find("<html"), std::string::npos);

  // Only the exact root: anything else unclaimed is the router's 404.
  auto other = node_->request("GET", "/anything-else");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

// --- a settings hash expected without a database ------------------------------------

class ExpectationNode : public ::testing::Test {
 protected:
  // The only setting that differs from the bootstrap suite, so the changed answers below follow
  // from it.
  static void SetUpTestSuite() { node_.start({{"RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH", kExpectedHash}}); }
  static void TearDownTestSuite() { node_.stop(); }
  void SetUp() override { ASSERT_TRUE(node_.started()) << node_->log(); }
  static SharedNode node_;
};
SharedNode ExpectationNode::node_;

TEST_F(ExpectationNode, ReadinessNamesTheMissingPoolAndTheFailedExpectation) {
  // Both scopes must fail in the same way, unlike the governance and wallet failures, which have a
  // name for each scope.
  for (const char* path : {"/readyz", "/deploy/readyz"}) {
    auto a = node_->request("GET", path);
    ASSERT_EQ(a.status, 503) << path << " " << a.body;
    Json doc = parseBody(a);
    EXPECT_EQ(member(doc, "ok"), Json(false));
    EXPECT_EQ(member(doc, "status"), Json("not_ready"));
    auto failures = failuresOf(doc);
    // Order counts in this comparison: the missing pool comes first, then the system state.
    EXPECT_EQ(failures, (std::vector<std::string>{"db_pool_missing", "system_state_unavailable"})) << a.body;
    // Expecting a hash makes the database required. The bootstrap suite has the same missing
    // database with required false and ok true.
    EXPECT_EQ(member(doc, "db"), Json::obj({{"configured", false}, {"required", true}, {"ok", false}}));
    // The section shrinks to these two members; a leftover source or status would fail the
    // comparison.
    EXPECT_EQ(
        member(doc, "system"),
        Json::obj({{"ok", false},
                   {"error",
                    "system chain settings_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH"}}));
    EXPECT_EQ(a.body.find(kExpectedHash), std::string::npos) << "the expected hash is shown";
  }
}

TEST_F(ExpectationNode, HealthTurnsUnavailableWithTheErrorCode) {
  auto a = node_->request("GET", "/__meshd/health");
  ASSERT_EQ(a.status, 503) << a.body;
  Json doc = parseBody(a);
  EXPECT_EQ(member(doc, "ok"), Json(false));
  const Json& chain = member(doc, "system_chain");
  EXPECT_EQ(member(chain, "ok"), Json(false));
  EXPECT_EQ(member(chain, "error_code"), Json("SYSTEM_CHAIN_EXPECT_SETTINGS_HASH_MISMATCH"));
  // These two flags say which expectations are set. The hash itself must not appear, which the
  // search below checks.
  EXPECT_EQ(member(chain, "expect_settings_hash"), Json(true));
  EXPECT_EQ(member(chain, "expect_genesis_hash"), Json(false));
  EXPECT_EQ(a.body.find(kExpectedHash), std::string::npos) << "the expected hash is shown";
  // Liveness does not care.
  EXPECT_EQ(node_->request("GET", "/healthz").status, 200);
}

// --- governance writes switched on in dev mode --------------------------------------

class GovernanceDevNode : public ::testing::Test {
 protected:
  // Both switches are set together, because the cases check dev mode while mutations are enabled.
  static void SetUpTestSuite() {
    node_.start({{"RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1"}, {"RELAY_GOVERNANCE_DEV_MODE", "1"}});
  }
  static void TearDownTestSuite() { node_.stop(); }
  void SetUp() override { ASSERT_TRUE(node_.started()) << node_->log(); }
  static SharedNode node_;
};
SharedNode GovernanceDevNode::node_;

TEST_F(GovernanceDevNode, DevModeFailsBothScopes) {
  // The same fault has a different name in each scope, so a reader of the failures can tell which
  // check refused.
  struct Case {
    const char* path;
    const char* failure;
  } cases[] = {{"/readyz", "governance_mutations_not_ready"},
               {"/deploy/readyz", "governance_mutations_local_not_ready"}};
  for (const auto& c : cases) {
    auto a = node_->request("GET", c.path);
    ASSERT_EQ(a.status, 503) << c.path << " " << a.body;
    Json doc = parseBody(a);
    // The list must hold this one entry, so the name from the other scope or any further failure
    // breaks the case.
    EXPECT_EQ(failuresOf(doc), std::vector<std::string>{c.failure}) << a.body;
    const Json& gov = member(doc, "governance");
    EXPECT_EQ(member(gov, "mutations_enabled"), Json(true));
    EXPECT_EQ(member(gov, "dev_mode"), Json(true));
    EXPECT_EQ(member(gov, "ok"), Json(false));
    EXPECT_EQ(member(gov, "local_prerequisites_ok"), Json(false));
    // False in the deployment scope as well, although the failure there is named as a local one.
    EXPECT_EQ(member(doc, "cluster_ready"), Json(false));
  }
}

// --- a node with a database ------------------------------------------------------------

// Two nodes on one fresh database: one as configured by default, one with
// all three certified-ledger flags on, which makes a deployment slot need the
// cluster's wallet-transfer readiness.
class DatabaseNode : public ::testing::Test {
 protected:
  // The second node starts only after the first succeeded, so setupError_ holds the message of the
  // first start that failed. It is kept for SetUp, which reports it in each case.
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    ::testing::AssertionResult started = db_->start("health_db");
    if (started) {
      started = db_->startAnother({{"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
                                   {"RELAY_LEDGER_CERTIFIED_WRITES", "1"},
                                   {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"}});
    }
    if (!started) setupError_ = started.message();
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }
  // Nodes are numbered in the order they were started: 0 has the default settings, 1 the three
  // ledger flags.
  static MeshdProcess& node() { return db_->node(0); }
  static MeshdProcess& strict() { return db_->node(1); }
  // Created in SetUpTestSuite rather than with the other statics, so no database is started while
  // the program loads.
  static std::unique_ptr<MeshdDbFixture> db_;
  static std::string setupError_;
};
std::unique_ptr<MeshdDbFixture> DatabaseNode::db_;
std::string DatabaseNode::setupError_;

TEST_F(DatabaseNode, WalletTransferRuleByScope) {
  // Only the default node's deployment path expects the local name. With the ledger flags on, the
  // same path must report the cluster's failure, and notWant proves that one name replaces the
  // other.
  struct Case {
    MeshdProcess* node;
    const char* name;
    const char* path;
    const char* want;
    const char* notWant;
  } cases[] = {
      {&node(), "default", "/readyz", "wallet_transfer_not_ready", "wallet_transfer_local_not_ready"},
      {&node(), "default", "/deploy/readyz", "wallet_transfer_local_not_ready", "wallet_transfer_not_ready"},
      {&strict(), "certified flags", "/readyz", "wallet_transfer_not_ready",
       "wallet_transfer_local_not_ready"},
      {&strict(), "certified flags", "/deploy/readyz", "wallet_transfer_not_ready",
       "wallet_transfer_local_not_ready"},
  };
  for (const auto& c : cases) {
    auto a = c.node->request("GET", c.path);
    ASSERT_EQ(a.status, 503) << c.name << " " << c.path << " " << a.body;
    Json doc = parseBody(a);
    // Nothing on this node can carry a transfer, not even locally.
    ASSERT_EQ(member(member(doc, "wallet_write"), "wallet_transfer_ready"), Json(false)) << a.body;
    ASSERT_EQ(member(member(doc, "wallet_write"), "signature_verifier_ready"), Json(false)) << a.body;
    auto failures = failuresOf(doc);
    // Looks for single entries instead of comparing the whole list, because other failures, such
    // as the network configuration, stand beside this one.
    EXPECT_TRUE(has(failures, c.want)) << c.name << " " << c.path << " " << a.body;
    EXPECT_FALSE(has(failures, c.notWant)) << c.name << " " << c.path << " " << a.body;
    // A database without an active network configuration is broken.
    EXPECT_TRUE(has(failures, "network_config_broken")) << c.path << " " << a.body;
    // The pool is there, so the failures come from what the database holds and not from a missing
    // connection.
    EXPECT_FALSE(has(failures, "db_pool_missing")) << a.body;
    EXPECT_EQ(member(doc, "cluster_ready"), Json(false));
  }
}

TEST_F(DatabaseNode, ReadinessReportsThePoolsWithoutPinging) {
  // The status is not checked, since this node is not ready for the reasons in
  // WalletTransferRuleByScope; the case is about the db section alone.
  auto a = node().request("GET", "/readyz");
  Json doc = parseBody(a);
  const Json& db = member(doc, "db");
  EXPECT_EQ(member(db, "configured"), Json(true));
  // The bootstrap chain source needs no database, so there is no ping.
  EXPECT_EQ(member(db, "required"), Json(false));
  EXPECT_EQ(member(db, "ok"), Json(true));
  // Pool separation is on by default: the four pools are reported.
  EXPECT_EQ(member(db, "pool_separation_enabled"), Json(true)) << a.body;
  EXPECT_TRUE(member(db, "pool_warn_ms").is_number_text()) << a.body;
  for (const char* pool : {"hot_api", "admin", "sync", "background"}) {
    EXPECT_TRUE(member(member(db, "pools"), pool).is_object()) << pool << " " << a.body;
  }
}

TEST_F(DatabaseNode, HealthPingsThePoolAndReportsTheWalletWrite) {
  auto a = node().request("GET", "/__meshd/health");
  Json doc = parseBody(a);
  const Json& db = member(doc, "db");
  EXPECT_EQ(member(db, "configured"), Json(true));
  EXPECT_EQ(member(db, "ok"), Json(true)) << a.body;
  EXPECT_TRUE(member(db, "ping_ms").is_number_text());
  // The key must be absent after a good ping, not present with an empty text.
  EXPECT_FALSE(db.contains("error"));
  EXPECT_TRUE(member(db, "pools").contains("hot_api"));
  // A database means production finality, and the transfer path is not ready here.
  ASSERT_EQ(member(member(doc, "wallet_write"), "wallet_transfer_ready"), Json(false)) << a.body;
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(member(doc, "ok"), Json(false));
  // The chain is fine while the whole report is not, so the 503 does not come from the chain.
  EXPECT_EQ(member(member(doc, "system_chain"), "ok"), Json(true)) << a.body;
}

// --- a node that drains ------------------------------------------------------------------

class DrainingNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_.start({});
    // Sent once for the suite, and only to a node that came up. The answer is kept, because it is
    // checked later in SetUp.
    if (node_.started()) drainStart_ = node_->request("POST", "/internal/drain/start");
  }
  static void TearDownTestSuite() { node_.stop(); }
  void SetUp() override {
    ASSERT_TRUE(node_.started()) << node_->log();
    // Without this check a refused drain would leave the cases looking at a node that still
    // serves, with misleading failures.
    ASSERT_EQ(drainStart_.status, 200) << drainStart_.body;
  }
  static SharedNode node_;
  // Static because the request is made before any test object exists.
  static Answer drainStart_;
};
SharedNode DrainingNode::node_;
Answer DrainingNode::drainStart_;

TEST_F(DrainingNode, ReadinessAnswersDrainingOnly) {
  for (const char* path : {"/readyz", "/deploy/readyz"}) {
    auto a = node_->request("GET", path);
    ASSERT_EQ(a.status, 503) << path << " " << a.body;
    EXPECT_EQ(a.headers.get("X-Relay-Drain"), "1") << path;
    Json doc = parseBody(a);
    EXPECT_EQ(member(doc, "ok"), Json(false));
    EXPECT_EQ(member(doc, "status"), Json("draining"));
    EXPECT_EQ(failuresOf(doc), std::vector<std::string>{"draining"});
    EXPECT_EQ(member(member(doc, "drain"), "status"), Json("draining"));
    // A draining node leaves these sections out altogether, rather than filling them with failed
    // checks.
    for (const char* key : {"db", "routes", "system", "wallet_write"}) {
      EXPECT_FALSE(doc.contains(key)) << path << " has " << key;
    }
  }
}

TEST_F(DrainingNode, LivenessAndHealthStayUp) {
  auto live = node_->request("GET", "/healthz");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(member(parseBody(live), "status"), Json("alive"));
  // The drain header belongs to the readiness answers; here its value must be empty.
  EXPECT_EQ(live.headers.get("X-Relay-Drain"), "");

  auto health = node_->request("GET", "/__meshd/health");
  // Draining alone must not make the node look unhealthy: readiness gives 503 at the same moment,
  // while health stays at 200 and shows the drain as a status.
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(member(member(parseBody(health), "drain"), "status"), Json("draining"));
}

}  // namespace
}  // namespace meshd_test
