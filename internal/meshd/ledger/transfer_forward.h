// Forwarding a wallet transfer, once, to the wallet-ledger primary when this
// node cannot apply it. A forwarded copy carries X-Orvek-Wallet-Transfer-Forwarded
// and the node's peer proof; the receiver believes the mark only from an
// authenticated relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/traffic/outbound/scheduler.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::ledger {

inline constexpr std::string_view kWalletTransferForwardedHeader = "X-Orvek-Wallet-Transfer-Forwarded";

// The mark as sent: a trimmed value that is not empty, "0" or "false" (any case).
bool walletTransferForwardedHeader(const platform::http::Request& req);
// The mark from a relay that proved who it is (the registry's relays; any
// caller while RELAY_PEER_SIGNATURE_ENFORCE is "0").
bool walletTransferAlreadyForwarded(frame::App& app, const platform::http::Request& req);

// One failed forward attempt: {"base_url", "ok": false, "reason", "status"
// (above 0 only), "details" (when not empty)}; an open circuit gives reason
// "outbound_circuit_open" with "target", "route_group", "opened_until" and
// "last_error".
platform::json::Json walletTransferForwardAttempt(
    std::string_view candidateURL, int status, std::string_view reason, const platform::Error* err,
    const std::optional<traffic::relayCircuitOpenError>& circuit, const platform::json::Json& details);

// The answer is 503, or its "error" dictionary's code is
// "LEDGER_BACKEND_UNAVAILABLE" or "blocked_by_policy".
bool walletTransferResponseIsBackendUnavailable(const platform::json::Json& answer, int status);

struct walletTransferForwardOutcome {
  // The primary's answer with "forwarded" and "forwarded_relay" when forwarded;
  // else {"forward_attempts", "primary_candidates"}, or null when nothing was tried.
  platform::json::Json answer;
  int status = 0;
  bool forwarded = false;
};

// Probes the primary (cached), then POSTs the payload to its /wallet/transfer
// once. A request that already carries the mark is never forwarded again.
walletTransferForwardOutcome forwardWalletTransfer(frame::App& app, const platform::Context& ctx,
                                                   const platform::http::Request& req,
                                                   const platform::json::Json& payload);

}  // namespace meshd::ledger
