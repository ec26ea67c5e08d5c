// What other areas may call of the wallet ledger. Built so far: the wallet-write
// readiness record and the probe of a peer's wallet-write status with the
// wallet-write peer cache.
#pragma once

#include <string_view>
#include <utility>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

struct State;

// The area's App state (readiness cache, wallet-write peer cache).
frame::AreaState<State> newState(frame::App& app);

// The wallet-write readiness record, cached per process for
// RELAY_WALLET_WRITE_READY_CACHE_TTL (default 1 s), with "cache" {"status", "ttl_ms"}.
// Every problem is reported inside the record.
platform::json::Json walletTransferReadinessSnapshot(frame::App& app, const platform::Context& ctx);

// GET <peer>/network/relay/wallet-write/status through the outbound scheduler
// (class "P3", group "peer", 64 KiB, 700 ms); stores the record in the
// wallet-write peer cache. Returns (ready, record).
std::pair<bool, platform::json::Json> probeWalletTransferPeerFresh(frame::App& app, const platform::Context& ctx,
                                                                   std::string_view peerBaseURL);

}  // namespace meshd::ledger
