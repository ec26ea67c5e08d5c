// Forwarding a wallet transfer, once, to the wallet-ledger primary when this
// node cannot apply it. A forwarded copy carries X-Orvek-Wallet-Transfer-Forwarded
// and the node's peer proof; the receiver believes the mark only from an
// authenticated relay.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/traffic/outbound/scheduler.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::ledger {

inline constexpr std::string_view kWalletTransferForwardedHeader = "X-Orvek-Wallet-Transfer-Forwarded";

// A forwarding mark header as sent: a trimmed value that is not empty, "0" or
// "false" (any case).
bool forwardMarkHeaderSet(const platform::http::Request& req, std::string_view header);
// The wallet transfer's mark as sent.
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

// How one wallet write is forwarded.
struct walletWriteForwardCall {
  std::string_view Path;        // "/wallet/transfer"
  std::string_view RouteGroup;  // the outbound route group
  std::string_view MarkHeader;  // sent as "1"
  std::string IdempotencyKey;   // empty: the scheduler derives one
  // Whether an answer with an HTTP status goes back to the client; none: every one.
  std::function<bool(const platform::json::Json& answer, int status)> Accept;
  // The reason of an attempt without an answer (details: the decoded answer);
  // empty: the call's error text (details: the probe record).
  std::string_view NoAnswerReason;
};

// The body POSTed to each candidate in order, each probed first (cached; one
// answering the probe 404 or 405 is still tried), until one gives an answer
// that is accepted. Not forwarded and a null answer without candidates.
walletTransferForwardOutcome forwardWalletWriteOnce(frame::App& app, const platform::Context& ctx,
                                                    const std::vector<std::string>& candidates,
                                                    const std::string& body,
                                                    const walletWriteForwardCall& spec);

// Probes the primary (cached), then POSTs the payload to its /wallet/transfer
// once. A request that already carries the mark is never forwarded again.
walletTransferForwardOutcome forwardWalletTransfer(frame::App& app, const platform::Context& ctx,
                                                   const platform::http::Request& req,
                                                   const platform::json::Json& payload);

// The same for another wallet write: the payload to path on the primary,
// marked with header, unless the request carries that mark already. An
// answer is taken back to the client unless it says the primary cannot write
// either (503, LEDGER_BACKEND_UNAVAILABLE or blocked_by_policy).
walletTransferForwardOutcome forwardWalletWriteToPrimary(frame::App& app, const platform::Context& ctx,
                                                         const platform::http::Request& req,
                                                         const platform::json::Json& payload,
                                                         std::string_view path, std::string_view header,
                                                         std::string_view routeGroup);

// A wallet transfer route's answer when this relay cannot apply: forwarded
// once to the primary (the payload to path, as forwardWalletWriteToPrimary),
// or refused.
struct walletTransferNotReadyOutcome {
  bool forwardTried = false;  // forwarded, or attempts were made: the "forward" stage
  bool forwarded = false;
  int status = 0;                    // forwarded: the primary's status
  platform::json::Json answer;       // forwarded: the primary's answer
  walletLedgerErrorPayload refusal;  // not forwarded
};

// Not forwarded: 503 "LEDGER_BACKEND_UNAVAILABLE" "wallet transfer backend is
// not ready" with the readiness record as details, the attempts under
// "forwarding" when any were made. Another wallet write names its own mark
// header and route group.
walletTransferNotReadyOutcome forwardWalletTransferOrRefuse(
    frame::App& app, const platform::Context& ctx, const platform::http::Request& req,
    const platform::json::Json& payload, platform::json::Json readiness, std::string_view path,
    std::string_view header = kWalletTransferForwardedHeader,
    std::string_view routeGroup = "transfer_forward");

// A wallet write's mark (header) from a relay that proved who it is.
bool walletWriteAlreadyForwarded(frame::App& app, const platform::http::Request& req,
                                 std::string_view header);

// A readiness record of a relay that is not the wallet-ledger primary and
// knows which relay is: wallet writes here go there.
bool walletLedgerPrimaryElsewhere(const platform::json::Json& readiness);

}  // namespace meshd::ledger
