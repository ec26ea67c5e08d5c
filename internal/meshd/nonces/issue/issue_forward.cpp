/*
 * Decides whether a nonce purchase is issued on this relay or sent to the wallet-ledger primary,
 * and in the second case writes the whole answer. The checks run from finality to readiness to the
 * forwarded mark, and nothing is written until the purchase is known to belong elsewhere. A false
 * return therefore leaves the response untouched for the caller to issue locally, while true means
 * the caller must not write again.
 */
#include "meshd/nonces/issue/issue_forward.h"

#include <chrono>
#include <utility>

#include "meshd/chain/finality.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/request_context.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/transfer_forward.h"

namespace meshd::nonces {

using platform::json::Json;

namespace {

// The primary's own issue deadline and the way there and back.
constexpr std::chrono::milliseconds kForwardDeadline{5500};

}  // namespace

bool forwardWalletNonceIssueToPrimary(frame::App& app, platform::http::ResponseWriter& w,
                                      const platform::http::Request& req, const Json& payload,
                                      std::string_view path, frame::stageTimings& timings,
                                      frame::Instant start) {
  // One deadline covers the finality check, the readiness snapshot and the forward together.
  const platform::Context ctx = frame::requestContext(req, kForwardDeadline);
  if (!chain::productionFinancialFinalityRequired(app, ctx)) return false;
  Json readiness = ledger::walletTransferReadinessSnapshot(app, ctx);
  if (!ledger::walletLedgerPrimaryElsewhere(readiness)) return false;
  timings.mark("readiness");
  // Returns true because an error answer is still an answer; timings are closed and their header
  // written before the body.
  auto fail = [&](const ledger::walletLedgerErrorPayload& e) {
    timings.finish("response");
    timings.writeHeader(w);
    ledger::writeWalletLedgerError(w, e.Status, e.Code, e.Message, e.Details, start, &timings);
    return true;
  };
  // A purchase that already carries the forwarded mark is refused here, or two relays that each
  // take the other for the primary could pass it back and forth. This must come before the
  // forward, which moves readiness away.
  if (ledger::walletWriteAlreadyForwarded(app, req, kWalletNonceForwardedHeader))
    return fail(ledger::walletLedgerRefusal(409, "NOT_WALLET_LEDGER_PRIMARY",
                                            "this Relay is not the wallet ledger primary", readiness));
  auto forward = ledger::forwardWalletTransferOrRefuse(app, ctx, req, payload, std::move(readiness), path,
                                                       kWalletNonceForwardedHeader, "nonce_issue_forward");
  if (forward.forwardTried) timings.mark("forward");
  if (!forward.forwarded) return fail(forward.refusal);
  timings.finish("response");
  timings.writeHeader(w);
  frame::writeJSONWithTimings(w, forward.status, std::move(forward.answer), start, &timings);
  return true;
}

}  // namespace meshd::nonces
