#include "meshd/node/wiring.h"

#include "meshd/chain/routes.h"
#include "meshd/frame/batch_dispatch.h"
#include "meshd/node/peer_ping.h"
#include "meshd/traffic/mldsa_verify.h"

namespace meshd::node {

// Areas add their registerHandlers here as they land; a row without a handler
// answers 501 from the dispatcher.
void registerHandlers(frame::HandlerTable& table) {
  table.set("/peer/ping", handlePeerPingRoute);
  frame::registerBatchDispatch(table);
  chain::registerHandlers(table);
}

// The fifteen starters, in order: governance finalizer, verifier prewarm,
// settlement event writer, sync observability, sync status snapshot, sync event
// puller, outbox publisher, read-settlement materializer, anti-entropy, operational
// retention, service registry verifier, console metrics, wallet balance cache
// reconciler, peer capability prewarm, daily ZK billing. Each arrives with its
// area; the verifier prewarm is here.
void startBackgroundWorkers(frame::App& app) {
  traffic::startMLDSAVerifierPrewarm(app);
}

}  // namespace meshd::node
