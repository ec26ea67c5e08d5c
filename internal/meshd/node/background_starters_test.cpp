/*
 * Checks when the background workers would start and how their settings are read, without starting
 * one. A table sets one variable per row and asks a predicate about an App with no pool, a hot
 * pool or only a background pool. A second test adds the conditions step by step for the two
 * predicates that need more than a pool and a variable. The last one runs through defaults, limits
 * and unreadable values, including a default that is derived from another setting.
 */
#include "meshd/node/background_starters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "meshd/chain/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/node/peer_capability_prewarm.h"
#include "meshd/settlement/outbox_worker.h"
#include "platform/db/pool.h"

namespace meshd::node {
namespace {

using namespace std::chrono_literals;

// A pool never connects before it is used, so an unreachable address serves.
platform::db::Pool idlePool() {
  auto p = platform::db::Pool::create("postgres://nobody@127.0.0.1:1/none?connect_timeout=1");
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Two kinds of switch are told apart. A flag accepts "false", "NO", "off" and "0" as off and falls
// back to its default on words such as "maybe"; a plain switch stays on for "false" and "off" and
// yields only to "0", also when written as " 0". Neither kind makes up for a missing pool.
TEST(BackgroundStarters, SwitchesAndPools) {
  frame::test_support::EnvGuard env;
  frame::App bare;
  frame::App hot;
  hot.pool = idlePool();
  // With only a background pool the wallet cache and the materializer are wanted, while the outbox
  // and the metrics worker are not, because they need the hot pool.
  frame::App bgOnly;
  bgOnly.bgPool = idlePool();

  // The failure message prints this as a number: 0 for no pool, 1 for the hot pool, 2 for the
  // background pool alone.
  enum class On { Bare, Hot, BgOnly };
  struct Case {
    const char* what;
    // A plain function pointer, so a row can name a predicate directly or use a lambda that
    // captures nothing.
    bool (*wanted)(frame::App&);
    const char* key;
    std::optional<std::string> value;
    On app;
    bool want;
  };
  // The prewarm predicate takes no App; this wrapper gives it the signature the table needs.
  auto prewarm = [](frame::App&) { return peerCapabilityPrewarmWanted(); };
  // The last two rows set a variable that the anti-entropy predicate does not read: "0" leaves it
  // wanted, and only the missing pool turns it off.
  const Case cases[] = {
      // Flags: the usual true and false words, anything else the default.
      {"settlement events", settlementEventWorkerWanted, "RELAY_SETTLEMENT_EVENT_ASYNC", std::nullopt,
       On::Hot, true},
      {"settlement events", settlementEventWorkerWanted, "RELAY_SETTLEMENT_EVENT_ASYNC", "false", On::Hot,
       false},
      {"settlement events", settlementEventWorkerWanted, "RELAY_SETTLEMENT_EVENT_ASYNC", "NO", On::Hot,
       false},
      {"settlement events", settlementEventWorkerWanted, "RELAY_SETTLEMENT_EVENT_ASYNC", "maybe", On::Hot,
       true},
      {"settlement events", settlementEventWorkerWanted, "RELAY_SETTLEMENT_EVENT_ASYNC", "1", On::Bare,
       false},
      {"status snapshot", relaySyncStatusSnapshotWanted, "RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", std::nullopt,
       On::Bare, true},
      {"status snapshot", relaySyncStatusSnapshotWanted, "RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", "off",
       On::Bare, false},
      {"status snapshot", relaySyncStatusSnapshotWanted, "RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", "0", On::Bare,
       false},
      {"wallet cache", walletBalanceCacheReconcilerWanted, "RELAY_WALLET_CACHE_RECONCILE_ENABLED",
       std::nullopt, On::BgOnly, true},
      {"wallet cache", walletBalanceCacheReconcilerWanted, "RELAY_WALLET_CACHE_RECONCILE_ENABLED", "False",
       On::Hot, false},
      {"wallet cache", walletBalanceCacheReconcilerWanted, "RELAY_WALLET_CACHE_RECONCILE_ENABLED", "yes",
       On::Bare, false},
      {"prewarm", prewarm, "RELAY_PEER_CAPABILITY_PREWARM_ENABLED", std::nullopt, On::Bare, true},
      {"prewarm", prewarm, "RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "off", On::Bare, false},
      {"prewarm", prewarm, "RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "0", On::Bare, false},
      {"prewarm", prewarm, "RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "sometimes", On::Bare, true},
      // Plain switches: only "0" turns the work off.
      {"outbox", settlement::relayOutboxWorkerWanted, "RELAY_OUTBOX_WORKER_ENABLED", "false", On::Hot, true},
      {"outbox", settlement::relayOutboxWorkerWanted, "RELAY_OUTBOX_WORKER_ENABLED", "off", On::Hot, true},
      {"outbox", settlement::relayOutboxWorkerWanted, "RELAY_OUTBOX_WORKER_ENABLED", "0", On::Hot, false},
      {"outbox", settlement::relayOutboxWorkerWanted, "RELAY_OUTBOX_WORKER_ENABLED", std::nullopt, On::Bare,
       false},
      {"outbox", settlement::relayOutboxWorkerWanted, "RELAY_OUTBOX_WORKER_ENABLED", std::nullopt, On::BgOnly,
       false},
      {"observability", relaySyncObservabilityWanted, "RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "false",
       On::Hot, true},
      {"observability", relaySyncObservabilityWanted, "RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", " 0",
       On::Hot, false},
      {"sync events", relaySyncEventWorkerWanted, "RELAY_SYNC_EVENT_WORKER_ENABLED", "off", On::Hot, true},
      {"sync events", relaySyncEventWorkerWanted, "RELAY_SYNC_EVENT_WORKER_ENABLED", "0", On::Hot, false},
      {"sync events", relaySyncEventWorkerWanted, "RELAY_SYNC_EVENT_WORKER_ENABLED", std::nullopt, On::Bare,
       false},
      {"materializer", readSettlementMaterializerWanted, "RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED", "no",
       On::BgOnly, true},
      {"materializer", readSettlementMaterializerWanted, "RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED", "0",
       On::Hot, false},
      {"materializer", readSettlementMaterializerWanted, "RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED",
       std::nullopt, On::Bare, false},
      {"retention", relayOperationalRetentionWanted, "RELAY_OPERATIONAL_RETENTION_ENABLED", "false", On::Hot,
       true},
      {"retention", relayOperationalRetentionWanted, "RELAY_OPERATIONAL_RETENTION_ENABLED", "0", On::Hot,
       false},
      {"verifier", serviceRegistryVerifierWanted, "RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "false", On::Hot,
       true},
      {"verifier", serviceRegistryVerifierWanted, "RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0", On::Hot,
       false},
      {"metrics", adminMetricsWorkerWanted, "RELAY_ADMIN_METRICS_WORKER_ENABLED", "false", On::Hot, true},
      {"metrics", adminMetricsWorkerWanted, "RELAY_ADMIN_METRICS_WORKER_ENABLED", "0", On::Hot, false},
      {"metrics", adminMetricsWorkerWanted, "RELAY_ADMIN_METRICS_WORKER_ENABLED", std::nullopt, On::BgOnly,
       false},
      // No switch at all.
      {"anti-entropy", relayAntiEntropyWanted, "RELAY_ANTI_ENTROPY_ENABLED", "0", On::Hot, true},
      {"anti-entropy", relayAntiEntropyWanted, "RELAY_ANTI_ENTROPY_ENABLED", std::nullopt, On::Bare, false},
  };
  for (const auto& c : cases) {
    // An empty optional means the variable is removed, which is a different case from setting it
    // to some text.
    c.value ? env.set(c.key, *c.value) : env.unset(c.key);
    frame::App& app = c.app == On::Hot ? hot : c.app == On::BgOnly ? bgOnly : bare;
    EXPECT_EQ(c.wanted(app), c.want) << c.what << " " << c.key << "=" << c.value.value_or("<unset>")
                                     << " app " << static_cast<int>(c.app);
    // Leaves no value behind for rows that use another key.
    env.unset(c.key);
  }
}

// The conditions are added one at a time, so each change of the answer can be traced to the step
// just before it.
TEST(BackgroundStarters, GovernanceNeedsTheChainStoreAndZKBillingItsFlag) {
  frame::test_support::EnvGuard env;
  env.unset("GOVERNANCE_AUTO_FINALIZE_ENABLED");
  frame::App app;
  // No pool and no chain state yet.
  EXPECT_FALSE(governanceFinalizerWanted(app));
  app.pool = idlePool();
  EXPECT_FALSE(governanceFinalizerWanted(app));  // no chain state
  // Both this source and the pool set above have to be in place before the chain state is made
  // from the App.
  app.cfg.SystemChain.Source = "db";
  app.chain = chain::newState(app);
  // Stops the test here if there is no store, since the answers below would then be "no" for the
  // wrong reason.
  ASSERT_TRUE(app.chain && app.chain->systemChainStore);
  EXPECT_TRUE(governanceFinalizerWanted(app));
  env.set("GOVERNANCE_AUTO_FINALIZE_ENABLED", "off");
  EXPECT_FALSE(governanceFinalizerWanted(app));
  // An unreadable word counts as the default, which is on.
  env.set("GOVERNANCE_AUTO_FINALIZE_ENABLED", "later");
  EXPECT_TRUE(governanceFinalizerWanted(app));

  // The pool is already there, so only the configuration flag is lacking.
  EXPECT_FALSE(zkDailyBillingWanted(app));
  app.cfg.ZKBilling.Enabled = true;
  EXPECT_TRUE(zkDailyBillingWanted(app));
  // The reverse case: the flag is set but no pool exists, which shows that neither is enough
  // alone.
  frame::App bare;
  bare.cfg.ZKBilling.Enabled = true;
  EXPECT_FALSE(zkDailyBillingWanted(bare));
}

TEST(BackgroundStarters, SizesAndIntervals) {
  frame::test_support::EnvGuard env;
  // Numbers outside the range are pulled to its nearest end: 1000000 becomes 262144, and -5 and 0
  // become 1. Text that is not a number gives the default of 8192 instead of a limit.
  struct Size {
    std::optional<std::string> value;
    int64_t want;
  } sizes[] = {{std::nullopt, 8192}, {"1000000", 262144}, {"262144", 262144}, {"-5", 1}, {"0", 1},
               {"100", 100},         {"lots", 8192}};
  for (const auto& c : sizes) {
    c.value ? env.set("RELAY_SETTLEMENT_EVENT_QUEUE_SIZE", *c.value)
            : env.unset("RELAY_SETTLEMENT_EVENT_QUEUE_SIZE");
    EXPECT_EQ(settlementEventQueueSize(), c.want) << c.value.value_or("<unset>");
  }

  // Out-of-range values are not all treated alike. The metrics and wallet intervals are raised to
  // 60 s, and the snapshot time to live is held between 250 ms and 10 s. The prewarm interval
  // answers "0s" with its 2 s default, yet accepts 500 ms as it stands.
  const frame::test_support::DurationSetting durations[] = {
      {"RELAY_ADMIN_METRICS_INTERVAL", std::nullopt, 60s, adminMetricsInterval},
      {"RELAY_ADMIN_METRICS_INTERVAL", "10s", 60s, adminMetricsInterval},
      {"RELAY_ADMIN_METRICS_INTERVAL", "5m", 5min, adminMetricsInterval},
      {"RELAY_WALLET_CACHE_RECONCILE_INTERVAL", std::nullopt, 300s, walletCacheReconcileInterval},
      {"RELAY_WALLET_CACHE_RECONCILE_INTERVAL", "30s", 60s, walletCacheReconcileInterval},
      {"RELAY_WALLET_CACHE_RECONCILE_INTERVAL", "90s", 90s, walletCacheReconcileInterval},
      {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", std::nullopt, 10s, relaySyncStatusSnapshotTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "100ms", 250ms, relaySyncStatusSnapshotTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "1m", 10s, relaySyncStatusSnapshotTTL},
      {"RELAY_SYNC_STATUS_SNAPSHOT_INTERVAL", std::nullopt, 5s, relaySyncStatusSnapshotInterval},
      {"RELAY_SYNC_STATUS_SNAPSHOT_INTERVAL", "3s", 3s, relaySyncStatusSnapshotInterval},
      {"RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", std::nullopt, 2s, peerCapabilityPrewarmInterval},
      {"RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", "0s", 2s, peerCapabilityPrewarmInterval},
      {"RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", "soon", 2s, peerCapabilityPrewarmInterval},
      {"RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", "500ms", 500ms, peerCapabilityPrewarmInterval},
  };
  // The row that expects a 5 s snapshot interval takes half of the default 10 s, so a value
  // inherited from the environment would spoil it.
  env.unset("RELAY_SYNC_STATUS_SNAPSHOT_TTL");
  frame::test_support::expectDurationSettings(env, durations);
  // The snapshot interval follows a configured time to live.
  env.set("RELAY_SYNC_STATUS_SNAPSHOT_TTL", "2s");
  // Half of 2 s. The interval's own variable must be unset by now, because a leftover "3s" from
  // the table would take precedence.
  EXPECT_EQ(relaySyncStatusSnapshotInterval(), frame::Duration(1s));
}

}  // namespace
}  // namespace meshd::node
