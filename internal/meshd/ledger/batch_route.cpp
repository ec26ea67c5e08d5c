#include "meshd/ledger/batch_route.h"

#include <chrono>
#include <vector>

#include "meshd/frame/request_context.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/transfer_forward.h"
#include "meshd/ledger/transfer_request.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/traffic.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

// The wall clock at the steady instant `at`, given the wall clock now.
int64_t unixMicroAt(frame::Instant at, int64_t nowMicro) {
  return nowMicro -
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at).count();
}

// Some item's signing time is outside the window (and positive), and no item
// is refused for anything else before the window.
bool signedOutsideWindow(const std::vector<walletTransferRequest>& requests, int64_t nowMicro) {
  bool outside = false;
  for (const auto& r : requests) {
    auto preflight = walletTransferClientPreflight(r, nowMicro);
    if (!preflight) continue;
    if (preflight->Code != "WALLET_TRANSFER_TIMESTAMP_INVALID" || r.Microtimestamp <= 0) return false;
    outside = true;
  }
  return outside;
}

}  // namespace

void handleWalletTransferMultiple(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& payload, frame::Instant start) {
  frame::stageTimings timings(start);
  auto fail = [&](const walletLedgerErrorPayload& e) {
    timings.finish("response");
    timings.writeHeader(w);
    writeWalletLedgerError(w, e.Status, e.Code, e.Message, e.Details, start, &timings);
  };
  auto answer = [&](int status, Json body) {
    timings.finish("response");
    timings.writeHeader(w);
    frame::writeJSONWithTimings(w, status, std::move(body), start, &timings);
  };

  const int64_t now = certifiedWalletNowMicro();
  // Early reject left a signing time past the window to this route, which
  // answers it as early reject would have unless the batch was applied.
  auto refuseBeforeReplay = [&](const walletLedgerErrorPayload& e) {
    if (traffic::rejectEarlyWindowLeftToRoute(app, w, "/wallet/transfer/multiple", payload, start,
                                              unixMicroAt(start, now)))
      return;
    fail(e);
  };
  auto invalid = [&](std::string_view message, Json details = {}) {
    refuseBeforeReplay(walletLedgerRefusal(400, "WALLET_TRANSFER_AMOUNT_INVALID", message, std::move(details)));
  };

  const Json* list = payload.is_object() ? payload.find("transfers") : nullptr;
  timings.mark("parse");
  if (!list || !list->is_array() || list->as_array().empty()) return invalid("transfers array is required");
  const auto& elements = list->as_array();
  if (elements.size() > kWalletTransferMultipleMaxItems)
    return invalid("transfers array is too large",
                   Json::obj({{"max_items", static_cast<int64_t>(kWalletTransferMultipleMaxItems)}}));
  std::vector<walletTransferRequest> requests;
  requests.reserve(elements.size());
  for (const Json& element : elements) {
    if (!element.is_object()) return invalid("each transfer must be an object");
    auto parsed = parseWalletTransferPayload(element);
    if (!parsed) return refuseBeforeReplay(parsed.error());
    requests.push_back(std::move(*parsed));
  }
  timings.mark("parse_items");

  const platform::Context ctx =
      frame::requestContext(req, kWalletTransferItemDeadline * static_cast<int64_t>(requests.size()));
  if (signedOutsideWindow(requests, now)) {
    // The window keeps old signatures from moving money, not their first
    // answer from a resend.
    if (auto replay = appliedSignedTransferBatchReplay(app, ctx, requests)) {
      timings.mark("signed_replay");
      return answer(200, std::move(*replay));
    }
  }
  if (traffic::rejectEarlyWindowLeftToRoute(app, w, "/wallet/transfer/multiple", payload, start,
                                            unixMicroAt(start, now)))
    return;
  for (const auto& r : requests) {
    if (auto limit = walletTransferLimitViolation(app, ctx, r)) {
      timings.mark("limit_check");
      return fail(*limit);
    }
  }
  timings.mark("limit_check");

  // Only the primary certifies heights: a relay that is not goes to it as the
  // single transfer route does, and never answers from its own copy of the books.
  Json readiness = walletTransferReadinessSnapshot(app, ctx);
  timings.mark("readiness");
  if (walletLedgerPrimaryElsewhere(readiness)) {
    if (walletTransferAlreadyForwarded(app, req))
      return fail(walletLedgerRefusal(409, "NOT_WALLET_LEDGER_PRIMARY",
                                      "this Relay is not the wallet ledger primary", readiness));
    auto forward = forwardWalletTransferOrRefuse(app, ctx, req, payload, std::move(readiness),
                                                 "/wallet/transfer/multiple");
    if (forward.forwardTried) timings.mark("forward");
    if (forward.forwarded) return answer(forward.status, std::move(forward.answer));
    return fail(forward.refusal);
  }

  auto applied = executePublicWalletTransferBatch(app, ctx, requests, certifiedWalletNowMicro());
  timings.mark("apply");
  if (!applied) return fail(applied.error());
  answer(200, std::move(*applied));
}

void registerWalletTransferMultipleHandler(frame::HandlerTable& table) {
  table.set("/wallet/transfer/multiple",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletTransferMultiple(app, w, req, payload, start); });
}

}  // namespace meshd::ledger
