// Network events a peer relay hands over (POST /network/relay/events/apply):
// each is stored once in relay_event_log and its effect carried out, a
// settlement event by the owner of its event type, a wallet identity
// operation by the wallets area. It lives with the wiring because it reaches
// into several areas; only a relay that proves it is an active peer may call it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/peer_event_origin.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

// A received settlement event, by its "event_type"; false without a pool, for
// a type this node does not apply, or when the apply fails. The origin is the
// authenticated relay that handed it over. leaveBusy: a certified transfer
// that the other pull path applies now is left to it (false at once).
bool applySettlementEvent(frame::App& app, const platform::Context& ctx, const platform::json::Json& event,
                          const ledger::peerEventOrigin& origin, bool leaveBusy = false);

// A run of received "certified_wallet_transfer_applied" events in one
// transaction (ledger/certified_peer_run.h): one outcome per event, each the
// one applySettlementEvent gives it alone.
// inPlaceDigests: the events' in-place digests when worked out already.
std::vector<bool> applyCertifiedTransferRun(
    frame::App& app, const platform::Context& ctx, const std::vector<platform::json::Json>& events,
    bool leaveBusy = false, const std::vector<std::optional<std::string>>& inPlaceDigests = {});

// {"received", "applied", "duplicates", "conflicts", "status"[, "reason",
// "refused", "waiting_from"]} of a list of network events; never fails as a
// whole. The route's answer leaves "waiting_from" out.
platform::json::Json applyRelayEvents(frame::App& app, const platform::Context& ctx,
                                      const platform::json::Json& items, const ledger::peerEventOrigin& origin);

void handleRelayEventsApply(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, const platform::json::Json& payload,
                            frame::Instant start);

void registerRelayEventsApplyHandler(frame::HandlerTable& table);

}  // namespace meshd::node
