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
  const platform::Context ctx = frame::requestContext(req, kForwardDeadline);
  if (!chain::productionFinancialFinalityRequired(app, ctx)) return false;
  Json readiness = ledger::walletTransferReadinessSnapshot(app, ctx);
  if (!ledger::walletLedgerPrimaryElsewhere(readiness)) return false;
  timings.mark("readiness");
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    timings.finish("response");
    timings.writeHeader(w);
    ledger::writeWalletLedgerError(w, status, code, message, readiness, start, &timings);
    return true;
  };
  if (ledger::walletWriteAlreadyForwarded(app, req, kWalletNonceForwardedHeader))
    return fail(409, "NOT_WALLET_LEDGER_PRIMARY", "this Relay is not the wallet ledger primary");
  auto forward = ledger::forwardWalletWriteToPrimary(app, ctx, req, payload, path,
                                                     kWalletNonceForwardedHeader, "nonce_issue_forward");
  if (forward.forwarded) {
    timings.mark("forward");
    timings.finish("response");
    timings.writeHeader(w);
    frame::writeJSONWithTimings(w, forward.status, std::move(forward.answer), start, &timings);
    return true;
  }
  if (forward.answer.is_object() && forward.answer.size() > 0) {
    timings.mark("forward");
    readiness["forwarding"] = std::move(forward.answer);
  }
  return fail(503, "LEDGER_BACKEND_UNAVAILABLE", "wallet transfer backend is not ready");
}

}  // namespace meshd::nonces
