// The one success answer of a certified transfer and the fast replay that
// answers a resent transfer before any other work: from a small in-process
// cache of recent answers, then from the certified ledger. Off unless
// RELAY_TRANSFER_FAST_PATH is on. The cache is bounded by entries and by bytes:
// a store drops expired entries, then those closest to expiry.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The fourteen keys of a certified transfer answer. The certificate is taken,
// not copied: it is the largest part of the answer.
Json certifiedWalletTransferResponse(Json certificate, const walletTransferRequest& request,
                                     const SettlementResult& result);
// Lower-case hex of the 16-byte legacy transfer hash of the request.
std::string walletTransferPublicTxHashHex(const walletTransferRequest& request);

// RELAY_TRANSFER_FAST_PATH (default off) and RELAY_TRANSFER_FAST_PATH_TTL
// (default 30 s, clamped to 1 s .. 300 s), read at every call.
bool walletTransferFastPathEnabled();
std::chrono::nanoseconds walletTransferReplayTTL();

// The answer of a resent transfer: the cache, else the certified ledger (then cached).
std::optional<Json> walletTransferFastReplay(frame::App& app, const platform::Context& ctx,
                                             const walletTransferRequest& request);
// The answer of a resent transfer whose signed message was applied already,
// whatever its age and the form of its signature: the first use's answer.
// Nothing when the message was never applied (or the lookup failed).
std::optional<Json> appliedSignedTransferReplay(frame::App& app, const platform::Context& ctx,
                                                const walletTransferRequest& request);
// A deep copy of the fresh entry for the key whose tx hash matches.
std::optional<Json> cachedWalletTransferReplay(frame::App& app, std::string_view key,
                                               std::string_view txHash);
void storeWalletTransferReplay(frame::App& app, std::string_view key, std::string_view txHash,
                               const Json& answer);

}  // namespace meshd::ledger
