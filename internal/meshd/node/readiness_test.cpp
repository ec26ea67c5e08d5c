/*
 * Table-driven checks of the decisions behind the readiness probes: how loose JSON values read as
 * booleans, when a failure list names a missing route, when the chain settings call for a
 * database, and when a deployment slot may count wallet transfers as ready. The tests call these
 * functions directly, with hand-built records, settings or environment variables, and send no HTTP
 * request. The last test ties the required route list to the route registry, so a route renamed or
 * retired on one side only shows up here.
 */
#include "meshd/node/readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/relay_values.h"

namespace meshd::node {
namespace {

using platform::json::Json;

// The accepted spellings are an exact list: "TRUE" and "True" pass but "tRUE" does not, and
// surrounding spaces are not trimmed. Numbers are false even when they equal 1, while the text "1"
// is true; null, arrays and objects are false too.
TEST(RelayBoolFromAny, OnlyBooleansAndTheStandardSpellingsAreTrue) {
  struct Case {
    Json value;
    bool want;
  } cases[] = {
      {Json(true), true},
      {Json(false), false},
      {Json("1"), true},
      {Json("t"), true},
      {Json("T"), true},
      {Json("true"), true},
      {Json("TRUE"), true},
      {Json("True"), true},
      {Json("0"), false},
      {Json("f"), false},
      {Json("false"), false},
      {Json("tRUE"), false},
      {Json("yes"), false},
      {Json("on"), false},
      {Json(" true"), false},
      {Json("true "), false},
      {Json(""), false},
      {Json(), false},
      {Json(1), false},
      {Json(1.0), false},
      {Json::number_text("1"), false},
      {Json::arr({true}), false},
      {Json::obj({{"ok", true}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::relayBoolFromAny(c.value), c.want) << static_cast<int>(c.value.kind());
  }
}

// The whole list is searched, so a match in second place counts. The colon is part of the prefix:
// "route_missing:" with nothing after it matches, "route_missing" alone does not. Case matters,
// and the prefix found later in an entry is no match.
TEST(HasRouteFailure, NeedsTheWholePrefixAtTheStart) {
  struct Case {
    std::vector<std::string> failures;
    bool want;
  } cases[] = {
      {{}, false},
      {{"db_pool_missing", "system_state_unavailable"}, false},
      {{"route_missing:GET /network/votes"}, true},
      {{"db_ping_failed", "route_missing:"}, true},
      {{"route_missing"}, false},
      {{"x route_missing:GET /a"}, false},
      {{"Route_missing:GET /a"}, false},
  };
  for (const auto& c : cases) {
    // Calling back() on an empty vector is undefined, and the first row has no failures, so the
    // message falls back to an empty text.
    EXPECT_EQ(hasRouteFailure(c.failures), c.want) << (c.failures.empty() ? "" : c.failures.back());
  }
}

// Each true row turns on a single condition, which shows that one is enough. The source is
// compared exactly, so "DB" needs no database, and expecting "bootstrap_defaults" needs none
// either. For the hashes it is enough that one is set: "ab" is no full hash and still counts.
TEST(ReadinessNeedsDB, AnyDatabaseSourceOrExpectationNeedsIt) {
  struct Case {
    const char* name;
    const char* source;
    bool requireDB;
    const char* expectSource;
    const char* genesisHash;
    const char* settingsHash;
    bool want;
  } cases[] = {
      {"bootstrap", "bootstrap", false, "", "", "", false},
      {"empty", "", false, "", "", "", false},
      {"db source", "db", false, "", "", "", true},
      {"DB source is not db", "DB", false, "", "", "", false},
      {"require db", "bootstrap", true, "", "", "", true},
      {"genesis hash", "bootstrap", false, "", "ab", "", true},
      {"settings hash", "bootstrap", false, "", "", "cd", true},
      {"expect chain entries", "bootstrap", false, "system_chain_entries", "", "", true},
      {"expect bootstrap defaults", "bootstrap", false, "bootstrap_defaults", "", "", false},
  };
  for (const auto& c : cases) {
    // A fresh App for each row keeps one row's settings from deciding the next.
    frame::App app;
    auto& sc = app.cfg.SystemChain;
    sc.Source = c.source;
    sc.RequireDB = c.requireDB;
    sc.ExpectSource = c.expectSource;
    sc.ExpectGenesisHash = c.genesisHash;
    sc.ExpectSettingsHash = c.settingsHash;
    EXPECT_EQ(readinessNeedsDB(app), c.want) << c.name;
  }
}

// The order of the rules shows in what the records leave out or contradict. A true
// wallet_transfer_ready settles the answer with no other field present. A verifier that is not
// ready refuses a record whose other fields match the passing "not the primary" row. A blocked
// ledger with quorum_unavailable passes without local_backend_ready or reason, so it is decided
// before those are required; blocked for another reason fails.
TEST(WalletTransferDeploymentReady, RuleTableFirstMatchWins) {
  struct Case {
    const char* name;
    Json record;
    bool want;
  } cases[] = {
      {"transfer ready", Json::obj({{"wallet_transfer_ready", true}}), true},
      {"transfer ready as text", Json::obj({{"wallet_transfer_ready", "true"}}), true},
      {"empty record", Json::object(), false},
      {"verifier not ready",
       Json::obj({{"signature_verifier_ready", false},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", true},
                  {"reason", "not_wallet_ledger_primary"}}),
       false},
      {"quorum unavailable",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", "blocked"},
                  {"ledger_reason", "quorum_unavailable"}}),
       true},
      {"quorum unavailable padded",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", " blocked "},
                  {"ledger_reason", " quorum_unavailable"}}),
       true},
      {"blocked otherwise",
       Json::obj(
           {{"signature_verifier_ready", true}, {"ledger_status", "blocked"}, {"ledger_reason", "other"}}),
       false},
      {"ledger not production",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", "degraded"},
                  {"local_backend_ready", true},
                  {"reason", "not_wallet_ledger_primary"}}),
       false},
      {"local backend not ready",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", false},
                  {"reason", "not_wallet_ledger_primary"}}),
       false},
      {"not the primary",
       Json::obj({{"signature_verifier_ready", "1"},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", "T"},
                  {"reason", "not_wallet_ledger_primary"}}),
       true},
      {"primary not ready",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", true},
                  {"reason", "wallet_ledger_primary_not_ready"}}),
       true},
      {"other reason",
       Json::obj({{"signature_verifier_ready", true},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", true},
                  {"reason", "signature_verifier_not_ready"}}),
       false},
      {"record form",
       Json::rec({{"signature_verifier_ready", true},
                  {"ledger_status", "production_ok"},
                  {"local_backend_ready", true},
                  {"reason", "not_wallet_ledger_primary"}}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(walletTransferDeploymentReady(c.record), c.want) << c.name;
}

// These flags read more loosely than record fields: "on" and "yes" count as on here, though
// relayBoolFromAny takes both for false. An empty or unknown value such as "maybe" counts as off.
TEST(WalletTransferDeploymentNeedsCluster, AllThreeFlagsMustBeOn) {
  struct Case {
    const char* finality;
    const char* writes;
    const char* engine;
    bool want;
  } cases[] = {
      {"1", "1", "1", true}, {"true", "on", "yes", true}, {"1", "1", "0", false},
      {"1", "", "1", false}, {"", "1", "1", false},       {"maybe", "1", "1", false},
  };
  frame::test_support::EnvGuard env;
  for (const auto& c : cases) {
    // All three variables are set for every row, so no value carries over from the row before.
    env.set("RELAY_LEDGER_PRODUCTION_FINALITY", c.finality);
    env.set("RELAY_LEDGER_CERTIFIED_WRITES", c.writes);
    env.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", c.engine);
    EXPECT_EQ(walletTransferDeploymentNeedsCluster(), c.want)
        << c.finality << "/" << c.writes << "/" << c.engine;
  }
}

TEST(ReadinessRequiredRoutes, EveryRowIsInTheRegistry) {
  auto registry = frame::NewRouteRegistry();
  // The array's size is fixed by its type, so dropping a row would still give 13, with an empty
  // last entry; the check of the last path catches that. The first and last paths also pin the
  // ends of the reporting order.
  ASSERT_EQ(readinessRequiredRoutes.size(), 13u);
  EXPECT_EQ(readinessRequiredRoutes.front().Path, "/network/system/state");
  EXPECT_EQ(readinessRequiredRoutes.back().Path, "/network/storage-lease/billing/epochs");
  for (const auto& r : readinessRequiredRoutes) {
    auto row = registry.Find(r.Method, r.Path);
    // This must be an ASSERT: it ends the test before the next line dereferences an empty result.
    ASSERT_TRUE(row.has_value()) << r.Path;
    EXPECT_EQ(row->State, "active") << r.Path;
  }
}

}  // namespace
}  // namespace meshd::node
