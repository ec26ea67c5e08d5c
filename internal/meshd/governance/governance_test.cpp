/*
 * Checks the mutation mode, the readiness chain and the finalizer snapshot from the outside. The
 * readiness tests run on real, newly made databases, where the tests create and drop the hold
 * tables themselves, and they place the wallet-write record straight into the ledger's cache. The
 * snapshot tests need no database: they fill the State by hand and compare the whole JSON text, so
 * a new or renamed key must be added to the expected strings too.
 */
#include "meshd/governance/governance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/governance/governance_test_support.h"
#include "meshd/governance/state.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::governance {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

using frame::test_support::dbTestContext;

using test_support::text;

class GovernanceTest : public ::testing::Test {
 protected:
  // Clears the switches these tests depend on, so that values set in the shell running them cannot
  // change a result.
  void SetUp() override {
    for (auto k : {"RELAY_GOVERNANCE_MUTATIONS_ENABLED", "RELAY_GOVERNANCE_DEV_MODE",
                   "RELAY_WALLET_WRITE_READY_CACHE_TTL"}) {
      env_.unset(k);
    }
  }
  // A pool on a new empty database (the hold tables come from the test itself).
  static void connect(frame::App& app, const std::string& url) {
    // A failed ASSERT in this helper ends the helper only, not the calling test, though the test
    // is still marked as failed.
    auto pool = platform::db::Pool::create(url);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    app.pool = std::move(*pool);
  }
  static std::string newDatabase(const std::string& name) {
    // ASSERT cannot be used in a function that returns a value, so a failure gives an empty
    // string, which callers must check before connecting.
    auto url = platform::db::testing::emptyDatabase(name);
    EXPECT_TRUE(url.has_value()) << (url ? "" : url.error().message());
    return url ? *url : std::string();
  }
  // Needs connect first, since it takes its connection from the App's hot pool. One call may hold
  // several statements, as the readiness test does.
  static void exec(frame::App& app, const std::string& sql) {
    auto c = dbTestContext();
    auto conn = app.hotPool()->acquire(c);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(c, sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Puts a readiness record into the App's cache, fresh for a minute.
  static void seedReadiness(frame::App& app, Json ready) {
    // Creates the ledger state when the App has none; an existing one is kept and only its cached
    // record is replaced.
    if (!app.ledger) app.ledger = ledger::newState(app);
    std::lock_guard lock(app.ledger->walletWriteCacheMu);
    app.ledger->walletWriteCache.Payload = Json::obj({{"wallet_transfer_ready", std::move(ready)}});
    app.ledger->walletWriteCache.ExpiresAt = std::chrono::steady_clock::now() + 60s;
  }
  frame::test_support::EnvGuard env_;
};

TEST_F(GovernanceTest, MutationModeFromTheTwoSwitches) {
  // Values that are not a recognised yes, such as "maybe" or "garbage", act like an unset switch,
  // and letter case does not matter. The first four rows show that development mode alone enables
  // nothing.
  struct Case {
    const char* enabled;  // nullptr: unset
    const char* dev;
    const char* mode;
  } cases[] = {
      {nullptr, nullptr, "disabled"},
      {nullptr, "1", "disabled"},
      {"0", "1", "disabled"},
      {"maybe", "1", "disabled"},
      {"1", nullptr, "signature_guarded"},
      {"true", "0", "signature_guarded"},
      {"yes", "garbage", "signature_guarded"},
      {"ON", "yes", "enabled_dev"},
      {"1", "TRUE", "enabled_dev"},
  };
  for (auto c : cases) {
    // Both switches are set or cleared for each row, so no value is carried over from the row
    // before.
    if (c.enabled)
      env_.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", c.enabled);
    else
      env_.unset("RELAY_GOVERNANCE_MUTATIONS_ENABLED");
    if (c.dev)
      env_.set("RELAY_GOVERNANCE_DEV_MODE", c.dev);
    else
      env_.unset("RELAY_GOVERNANCE_DEV_MODE");
    EXPECT_EQ(governanceMutationMode(), c.mode)
        << (c.enabled ? c.enabled : "<unset>") << " / " << (c.dev ? c.dev : "<unset>");
  }
}

TEST_F(GovernanceTest, PrerequisitesNeedThePoolAndBothHoldTables) {
  frame::App none;
  // This App has neither a chain store, a pool nor an injected settlement service, so the check
  // ends before any table lookup.
  EXPECT_FALSE(governanceProductionMutationPrerequisitesReady(none, dbTestContext()));
  EXPECT_FALSE(governanceProductionMutationReady(none, dbTestContext()));

  std::string url = newDatabase("governance_prereq");
  ASSERT_FALSE(url.empty());
  {
    frame::App app;
    connect(app, url);
    EXPECT_FALSE(governanceProductionMutationPrerequisitesReady(app, dbTestContext()));
    // Run after the check, to prepare the database for the next step: none, one, then both tables
    // exist.
    exec(app, "CREATE TABLE wallet_balance_holds (id bigint)");
  }
  {
    // The table check is cached per App, so each step asks with a new one.
    frame::App app;
    connect(app, url);
    EXPECT_FALSE(governanceProductionMutationPrerequisitesReady(app, dbTestContext()));
    exec(app, "CREATE TABLE wallet_balance_hold_events (id bigint)");
  }
  {
    frame::App app;
    connect(app, url);
    EXPECT_TRUE(governanceProductionMutationPrerequisitesReady(app, dbTestContext()));
    exec(app, "DROP TABLE wallet_balance_holds");
  }
  {
    frame::App app;
    connect(app, url);
    // Now only the events table is left, the reverse of the second step, so each table is shown to
    // be required by itself.
    EXPECT_FALSE(governanceProductionMutationPrerequisitesReady(app, dbTestContext()));
  }
}

TEST_F(GovernanceTest, ReadinessFollowsTheWalletWriteRecord) {
  std::string url = newDatabase("governance_ready");
  ASSERT_FALSE(url.empty());
  {
    frame::App app;
    connect(app, url);
    // The tables stay in the database after this App is gone, so the Apps below find them through
    // the same address.
    exec(app,
         "CREATE TABLE wallet_balance_holds (id bigint); CREATE TABLE wallet_balance_hold_events (id "
         "bigint);");
  }
  // The flag is read more strictly than the environment switches: "yes" is false here, a leading
  // space is not trimmed, and the number 1 does not count although the text "1" does.
  struct Case {
    Json flag;
    bool ready;
  } cases[] = {
      {Json(true), true},     {Json("true"), true}, {Json("T"), true},
      {Json("1"), true},      {Json(false), false}, {Json("yes"), false},
      {Json(" true"), false}, {Json(1), false},     {Json(), false},
  };
  for (const auto& c : cases) {
    // A new App for each flag gives it a cache of its own, with no record left from the case
    // before.
    frame::App app;
    connect(app, url);
    seedReadiness(app, c.flag);
    EXPECT_EQ(governanceProductionMutationReady(app, dbTestContext()), c.ready) << text(c.flag);
  }

  // The record as this node builds it today is not ready (its ledger pieces are missing).
  frame::App app;
  connect(app, url);
  app.ledger = ledger::newState(app);
  // With the prerequisites met, the false below can only come from the wallet-write record.
  EXPECT_TRUE(governanceProductionMutationPrerequisitesReady(app, dbTestContext()));
  EXPECT_FALSE(governanceProductionMutationReady(app, dbTestContext()));

  // Missing prerequisites win over a ready record.
  frame::App noPool;
  // The record says ready, but without a pool the prerequisites fail first and it is not
  // consulted.
  seedReadiness(noPool, Json(true));
  EXPECT_FALSE(governanceProductionMutationReady(noPool, dbTestContext()));
}

TEST_F(GovernanceTest, FinalizerSnapshotBeforeStart) {
  // The expected text lists the keys in alphabetical order, so a new key belongs at its sorted
  // place, not at the end.
  const char* zero =
      R"({"enabled":false,"governance_application_lag_seconds":0,"governance_application_pending":0,)"
      R"("governance_deposit_settlement_pending":0,"governance_due_lag_seconds":0,"governance_due_proposals":0,)"
      R"("governance_finalization_conflicts_total":0,"governance_finalization_failures_all":0,)"
      R"("governance_finalization_failures_total":{},"governance_finalization_latency_seconds":{"count":0},)"
      R"("governance_finalization_total":{},"governance_finalization_total_all":0,)"
      R"("governance_open_proposals":0,"governance_outbox_lag_seconds":0,)"
      R"("governance_scheduler_next_due_timestamp":null,"last_error":null})";
  frame::App app;
  app.governance = newState(app);
  Json s = governanceFinalizerSnapshot(app);
  EXPECT_EQ(text(s), zero);
  // The lag is a floating-point number, as health reads it.
  ASSERT_NE(s.find("governance_due_lag_seconds"), nullptr);
  // The text shows 0 for an integer and a double alike, so the type needs its own check.
  EXPECT_TRUE(s.find("governance_due_lag_seconds")->is_double());
  // Without governance state the snapshot is the same.
  frame::App bare;
  // This App takes the path through the local empty State.
  EXPECT_EQ(text(governanceFinalizerSnapshot(bare)), zero);
  // The caller may add keys to its copy.
  s["network_config_epoch"] = 3;
  // The key added above must not show up here: each call builds a new object.
  EXPECT_EQ(text(governanceFinalizerSnapshot(app)), zero);
}

TEST_F(GovernanceTest, FinalizerSnapshotShowsTheRuntimeRecord) {
  frame::App app;
  app.governance = newState(app);
  {
    State& st = *app.governance;
    // The block ends before the snapshot is taken, because the snapshot locks the same mutex and
    // would otherwise wait for this thread forever.
    std::lock_guard lock(st.mu);
    st.started = true;
    st.openProposals = 4;
    st.dueProposals = 2;
    st.finalizedTotal = 3;
    st.failuresTotal = 1;
    st.conflictsTotal = 1;
    st.applicationPending = 1;
    st.depositPending = 2;
    st.oldestDueLag = 31.5;
    st.applicationLag = 2.25;
    st.outboxLag = 0.5;
    // Deliberately out of order: the report still gives 2 as the median and 3 for p95 and p99.
    st.latencySeconds = {3, 1, 2};
    st.finalizedByOutcome = {{"passed", 2}, {"rejected", 1}};
    st.failuresByReason = {{"governance", 1}};
    // The spaces and the line break around the text are gone in the expected output.
    st.lastError = "  governance vote not found \n";
    // The extra 750 ms are dropped, so the time is shown as 03:04:05Z and not rounded up to
    // 03:04:06Z.
    st.nextDue = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)) + 750ms;
  }
  EXPECT_EQ(
      text(governanceFinalizerSnapshot(app)),
      R"({"enabled":true,"governance_application_lag_seconds":2.25,"governance_application_pending":1,)"
      R"("governance_deposit_settlement_pending":2,"governance_due_lag_seconds":31.5,)"
      R"("governance_due_proposals":2,"governance_finalization_conflicts_total":1,)"
      R"("governance_finalization_failures_all":1,"governance_finalization_failures_total":{"governance":1},)"
      R"("governance_finalization_latency_seconds":{"count":3,"p50":2,"p95":3,"p99":3},)"
      R"("governance_finalization_total":{"passed":2,"rejected":1},"governance_finalization_total_all":3,)"
      R"("governance_open_proposals":4,"governance_outbox_lag_seconds":0.5,)"
      R"("governance_scheduler_next_due_timestamp":"2025-01-02T03:04:05Z",)"
      R"("last_error":"governance vote not found"})");
  {
    std::lock_guard lock(app.governance->mu);
    // Trimming leaves nothing of this text, so the snapshot must give null and not an empty
    // string.
    app.governance->lastError = " \t";
  }
  EXPECT_TRUE(governanceFinalizerSnapshot(app)["last_error"].is_null());
}

}  // namespace
}  // namespace meshd::governance
