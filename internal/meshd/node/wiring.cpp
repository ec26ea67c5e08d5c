/*
 * Ties the separate areas of the node together at start-up. One function passes a single handler
 * table by reference from area to area, so that each can add its own routes; the other passes the
 * App to the background starters one after another. Neither function uses a result from its calls,
 * so nothing reported by an area or a starter is acted on here. An area that gets new routes or a
 * new worker has to be called from here as well as include its header above.
 */
#include "meshd/node/wiring.h"

#include "meshd/availability/routes/routes.h"
#include "meshd/blocks/blocks.h"
#include "meshd/chain/routes.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/batch_dispatch.h"
#include "meshd/governance/governance.h"
#include "meshd/ledger/certificate_reconciler.h"
#include "meshd/ledger/ledger.h"
#include "meshd/node/background_starters.h"
#include "meshd/node/peer_capability_prewarm.h"
#include "meshd/node/peer_discovery.h"
#include "meshd/node/peer_ping.h"
#include "meshd/node/relay_events_apply.h"
#include "meshd/nonces/issue/issue_path.h"
#include "meshd/nonces/issue/verify_route.h"
#include "meshd/observability/sync/admin_sync_views.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/observability/sync/sync_operator_endpoints.h"
#include "meshd/observability/sync/sync_progress.h"
#include "meshd/observability/sync/sync_matrix.h"
#include "meshd/registry/lifecycle/lifecycle.h"
#include "meshd/registry/lifecycle/overview.h"
#include "meshd/registry/directory/read_routes.h"
#include "meshd/replication/sync/block_availability.h"
#include "meshd/replication/sync_log.h"
#include "meshd/rounds/rounds.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/outbox_worker.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/finance/budget_routes.h"
#include "meshd/wallets/finance/signup_route.h"
#include "meshd/wallets/wallets.h"
#include "meshd/markets/routes/routes.h"
#include "meshd/services/routes/routes.h"
#include "meshd/zk/routes/routes.h"

namespace meshd::node {

// Areas add their registerHandlers here as they land; a row without a handler
// answers 501 from the dispatcher.
void registerHandlers(frame::HandlerTable& table) {
  // The one route bound here by its path. The lines below hand over the whole table, so the paths
  // they claim are found in the area's own code.
  table.set("/peer/ping", handlePeerPingRoute);
  frame::registerBatchDispatch(table);
  chain::registerHandlers(table);
  wallets::registerHandlers(table);
  // An area may register in several steps, each with its own function. Wallets has three, and
  // dropping one would leave the routes of that step without a handler while the rest still
  // answer.
  wallets::registerFinanceHandlers(table);
  wallets::registerSignupHandlers(table);
  ledger::registerHandlers(table);
  observability::registerHandlers(table);
  governance::registerHandlers(table);
  nonces::registerIssueHandlers(table);
  // Unqualified names such as this one resolve inside meshd::node; the others come from the
  // namespace of their area.
  registerRelayEventsApplyHandler(table);
  rounds::registerHandlers(table);
  replication::registerSyncHandlers(table);
  // Observability adds its routes through seven calls: the general one above and the six that
  // start here.
  observability::registerChecksumHandlers(table);
  observability::registerMatrixHandler(table);
  observability::registerStatusHandlers(table);
  observability::registerPeerStateHandler(table);
  observability::registerReconcileHandlers(table);
  observability::registerAdminSyncViewHandlers(table);
  settlement::registerHandlers(table);
  nonces::registerVerifyHandlers(table);
  blocks::registerHandlers(table);
  registerPeerDiscoveryHandlers(table);
  replication::registerBlockAvailabilityHandler(table);
  registry::registerHandlers(table);
  registry::registerOverviewHandler(table);
  registry::registerDirectoryHandlers(table);
  zk::registerHandlers(table);
  availability::registerHandlers(table);
  services::registerHandlers(table);
  explorer::registerHandlers(table);
  markets::registerHandlers(table);
}

// The fifteen starters in their fixed order. Each decides by itself whether to
// start, from the pools and its switches read here at start-up.
void startBackgroundWorkers(frame::App& app) {
  // The starters run one by one on the calling thread, so a starter that blocks holds up all those
  // after it.
  startGovernanceFinalizer(app);
  traffic::startMLDSAVerifierPrewarm(app);
  startSettlementEventWorker(app);
  startRelaySyncObservabilityWorker(app);
  startRelaySyncStatusSnapshotWorker(app);
  startRelaySyncEventWorker(app);
  settlement::startRelayOutboxWorker(app);
  startReadSettlementMaterializer(app);
  startRelayAntiEntropyWorker(app);
  startRelayOperationalRetentionWorker(app);
  startServiceRegistryVerifierWorker(app);
  startAdminMetricsWorker(app);
  startWalletBalanceCacheReconciler(app);
  ledger::startLedgerCertificateReconciler(app);
  startPeerCapabilityPrewarmWorker(app);
  startZKDailyBillingWorker(app);
}

}  // namespace meshd::node
