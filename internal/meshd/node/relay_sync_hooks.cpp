#include "meshd/node/relay_sync_hooks.h"

#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/ledger/peer_event_origin.h"
#include "meshd/node/peer_ping.h"
#include "meshd/node/relay_events_apply.h"
#include "meshd/replication/sync_log.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/zk/routes/block_list.h"

namespace meshd::node {

void installRelaySyncState(frame::App& app) {
  app.replication = replication::newState();
  // The one entry by which a received settlement event reaches its owner; the
  // origin is the sync peer this node pulled from or the relay that proved
  // itself on the push.
  app.replication->settlementApply = [](frame::App& a, const platform::Context& ctx,
                                        const platform::json::Json& event,
                                        const replication::relaySyncApplyOrigin& origin) {
    const ledger::peerEventOrigin from = origin.peerBaseURL.empty()
                                             ? ledger::peerEventOrigin::fromProvenPeerID(origin.peerID)
                                             : ledger::peerEventOrigin::fromPulledPeer(origin.peerBaseURL);
    return applySettlementEvent(a, ctx, event, from);
  };
  // A peer's certified transfers in a row share one transaction.
  app.replication->settlementRunType = [](std::string_view type) {
    return type == ledger::kCertifiedTransferAppliedEvent;
  };
  app.replication->settlementApplyRun = [](frame::App& a, const platform::Context& ctx,
                                           const std::vector<platform::json::Json>& events,
                                           const std::vector<std::optional<std::string>>& inPlaceDigests,
                                           const replication::relaySyncApplyOrigin&) {
    return applyCertifiedTransferRun(a, ctx, events, false, inPlaceDigests);
  };
  app.replication->settlementCanProject = [](const platform::json::Json& payload) {
    return settlement::readNonceFastSettlementEventCanProject(payload);
  };
  // Network events this node pulled from a sync peer, into its own log.
  app.replication->events.eventsApply = [](frame::App& a, const platform::Context& ctx,
                                           const platform::json::Json& items, std::string_view peerBaseURL) {
    return applyRelayEvents(a, ctx, items, ledger::peerEventOrigin::fromPulledPeer(peerBaseURL));
  };
  app.replication->zkBlockSignReconciliation = zk::runZKBlockSignSnapshotReconciliation;
  app.replication->selfWalletID = [](frame::App& a, const platform::Context& ctx) {
    return peerPingSettings(a, ctx).walletID;
  };
}

}  // namespace meshd::node
