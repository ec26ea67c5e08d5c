// The background task starters and the switches each reads at start-up. Every
// starter returns at once; one whose work is off or whose pool is missing starts
// nothing and says nothing.
#pragma once

#include <cstdint>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"

namespace meshd::node {

// A plain switch: on unless its trimmed value is exactly "0" ("false" and "off"
// leave it on).
bool envSwitchNotZero(const std::string& key);

// Whether each starter would start on this App now.
bool governanceFinalizerWanted(frame::App& app);    // hot pool, chain store, GOVERNANCE_AUTO_FINALIZE_ENABLED
bool settlementEventWorkerWanted(frame::App& app);  // hot pool, RELAY_SETTLEMENT_EVENT_ASYNC
bool relaySyncObservabilityWanted(frame::App& app);      // hot pool, RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED
bool relaySyncStatusSnapshotWanted(frame::App& app);     // RELAY_SYNC_STATUS_SNAPSHOT_ENABLED, no pool needed
bool relaySyncEventWorkerWanted(frame::App& app);        // hot pool, RELAY_SYNC_EVENT_WORKER_ENABLED
bool readSettlementMaterializerWanted(frame::App& app);  // a pool, RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED
bool relayAntiEntropyWanted(frame::App& app);            // hot pool
bool relayOperationalRetentionWanted(frame::App& app);   // hot pool, RELAY_OPERATIONAL_RETENTION_ENABLED
bool serviceRegistryVerifierWanted(frame::App& app);     // hot pool, RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED
bool adminMetricsWorkerWanted(frame::App& app);          // hot pool, RELAY_ADMIN_METRICS_WORKER_ENABLED
bool walletBalanceCacheReconcilerWanted(frame::App& app);  // a pool, RELAY_WALLET_CACHE_RECONCILE_ENABLED
bool zkDailyBillingWanted(frame::App& app);                // ZK billing on and a pool

// RELAY_SETTLEMENT_EVENT_QUEUE_SIZE, default 8192, within 1 .. 262144.
int64_t settlementEventQueueSize();
// RELAY_SYNC_STATUS_SNAPSHOT_TTL, default 10 s, within 250 ms .. 10 s.
frame::Duration relaySyncStatusSnapshotTTL();
// RELAY_SYNC_STATUS_SNAPSHOT_INTERVAL, default half the TTL.
frame::Duration relaySyncStatusSnapshotInterval();
// RELAY_ADMIN_METRICS_INTERVAL, default 60 s, at least 60 s.
frame::Duration adminMetricsInterval();
// RELAY_WALLET_CACHE_RECONCILE_INTERVAL, default 300 s, at least 60 s.
frame::Duration walletCacheReconcileInterval();

// The starters whose areas are not built yet: each checks its switches and
// starts nothing until its area fills it.
void startGovernanceFinalizer(frame::App& app);
void startSettlementEventWorker(frame::App& app);
void startRelaySyncObservabilityWorker(frame::App& app);
void startRelaySyncStatusSnapshotWorker(frame::App& app);
void startRelaySyncEventWorker(frame::App& app);
void startReadSettlementMaterializer(frame::App& app);
void startRelayAntiEntropyWorker(frame::App& app);
void startRelayOperationalRetentionWorker(frame::App& app);
void startServiceRegistryVerifierWorker(frame::App& app);
void startAdminMetricsWorker(frame::App& app);
void startWalletBalanceCacheReconciler(frame::App& app);
void startZKDailyBillingWorker(frame::App& app);

}  // namespace meshd::node
