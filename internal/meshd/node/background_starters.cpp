/*
 * Decides which background workers start on an App and hands those that do to the area that
 * implements them. Every starter asks its own predicate, which combines the needed pool with an
 * environment switch or a configuration flag, and returns quietly when the answer is no. The
 * predicates can also be called alone to learn the answer without starting anything. The size and
 * interval functions mostly forward to the owning area, so its defaults and limits are not
 * repeated here.
 */
#include "meshd/node/background_starters.h"

#include <algorithm>

#include "meshd/chain/state.h"
#include "meshd/governance/finalizer_worker.h"
#include "meshd/metrics/worker/metrics_worker.h"
#include "meshd/observability/sync/operational_retention.h"
#include "meshd/observability/sync/relay_observation.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/settlement/event_queue.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/wallets/finance/balance_cache_reconciler.h"
#include "meshd/services/routes/verifier_worker.h"
#include "meshd/zk/routes/routes.h"

namespace meshd::node {

using namespace std::chrono_literals;
using frame::App;
using frame::envBool;
using frame::envDuration;

bool envSwitchNotZero(const std::string& key) {
  return frame::getenvClean(key) != "0";
}

// The chain state is tested before its store is read, since an App may have no chain state yet.
bool governanceFinalizerWanted(App& app) {
  return app.hotPool() && app.chain && app.chain->systemChainStore &&
         envBool("GOVERNANCE_AUTO_FINALIZE_ENABLED", true);
}
bool settlementEventWorkerWanted(App& app) {
  return app.hotPool() && envBool("RELAY_SETTLEMENT_EVENT_ASYNC", true);
}
bool relaySyncObservabilityWanted(App& app) {
  return app.hotPool() && envSwitchNotZero("RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED");
}
// The App is ignored on purpose: this worker is wanted even without a database.
bool relaySyncStatusSnapshotWanted(App&) {
  return envBool("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", true);
}
bool relaySyncEventWorkerWanted(App& app) {
  return app.hotPool() && envSwitchNotZero("RELAY_SYNC_EVENT_WORKER_ENABLED");
}
// A background pool alone is enough here, unlike the predicates that ask for the hot pool.
bool readSettlementMaterializerWanted(App& app) {
  return app.bgPoolOrHot() && envSwitchNotZero("RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED");
}
// No variable is consulted, so having the hot pool is the whole condition.
bool relayAntiEntropyWanted(App& app) {
  return app.hotPool() != nullptr;
}
bool relayOperationalRetentionWanted(App& app) {
  return app.hotPool() && envSwitchNotZero("RELAY_OPERATIONAL_RETENTION_ENABLED");
}
bool serviceRegistryVerifierWanted(App& app) {
  return app.hotPool() && envSwitchNotZero("RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED");
}
bool adminMetricsWorkerWanted(App& app) {
  return app.hotPool() && envSwitchNotZero("RELAY_ADMIN_METRICS_WORKER_ENABLED");
}
bool walletBalanceCacheReconcilerWanted(App& app) {
  return app.bgPoolOrHot() && envBool("RELAY_WALLET_CACHE_RECONCILE_ENABLED", true);
}
// The switch comes from the App's configuration and not from the environment.
bool zkDailyBillingWanted(App& app) {
  return app.cfg.ZKBilling.Enabled && app.bgPoolOrHot();
}

int64_t settlementEventQueueSize() {
  return settlement::settlementEventQueueCapacity();
}

frame::Duration relaySyncStatusSnapshotTTL() {
  return observability::relaySyncStatusSnapshotTTL();
}

// The default follows the configured time to live, so shortening that also shortens the interval:
// 10 s gives 5 s and 2 s gives 1 s.
frame::Duration relaySyncStatusSnapshotInterval() {
  return envDuration("RELAY_SYNC_STATUS_SNAPSHOT_INTERVAL", relaySyncStatusSnapshotTTL() / 2);
}

frame::Duration adminMetricsInterval() {
  return metrics::adminMetricsInterval();
}

frame::Duration walletCacheReconcileInterval() {
  return wallets::walletBalanceCacheReconcileInterval();
}

void startGovernanceFinalizer(App& app) {
  if (!governanceFinalizerWanted(app)) return;
  governance::startGovernanceFinalizer(app);
}

void startSettlementEventWorker(App& app) {
  // Comes before the check, so the signature mode is logged even when the worker itself is
  // switched off.
  settlement::logPeerSignatureModeAtStart(app);
  if (!settlementEventWorkerWanted(app)) return;
  settlement::startSettlementEventWorker(app);
}

void startRelaySyncObservabilityWorker(App& app) {
  if (!relaySyncObservabilityWanted(app)) return;
  observability::startRelaySyncObservabilityWorker(app);
}

void startRelaySyncStatusSnapshotWorker(App& app) {
  if (!relaySyncStatusSnapshotWanted(app)) return;
  // The interval is worked out once, here, and handed over; later changes to the environment do
  // not alter the value passed.
  observability::startRelaySyncStatusSnapshotWorker(app, relaySyncStatusSnapshotInterval());
}

// One switch governs two workers: turning off sync events also keeps the read nonce backfill from
// starting.
void startRelaySyncEventWorker(App& app) {
  if (!relaySyncEventWorkerWanted(app)) return;
  settlement::startReadNonceProjectionBackfillWorker(app);
  replication::startRelaySyncEventWorker(app);
}

void startReadSettlementMaterializer(App& app) {
  if (!readSettlementMaterializerWanted(app)) return;
  settlement::startReadSettlementMaterializer(app);
}

void startRelayAntiEntropyWorker(App& app) {
  if (!relayAntiEntropyWanted(app)) return;
  replication::startRelayAntiEntropyWorker(app);
}

void startRelayOperationalRetentionWorker(App& app) {
  if (!relayOperationalRetentionWanted(app)) return;
  observability::startRelayOperationalRetentionWorker(app);
}

void startServiceRegistryVerifierWorker(App& app) {
  if (!serviceRegistryVerifierWanted(app)) return;
  services::startServiceRegistryVerifierWorker(app);
}

// The metrics area tests the same pool and the same variable again in its own starter, so a change
// to the condition has to be made in both places.
void startAdminMetricsWorker(App& app) {
  if (!adminMetricsWorkerWanted(app)) return;
  metrics::startAdminMetricsWorker(app);
}

void startWalletBalanceCacheReconciler(App& app) {
  if (!walletBalanceCacheReconcilerWanted(app)) return;
  wallets::startWalletBalanceCacheReconciler(app);
}

void startZKDailyBillingWorker(App& app) {
  if (!zkDailyBillingWanted(app)) return;
  zk::startZKDailyBillingWorker(app);
}

}  // namespace meshd::node
