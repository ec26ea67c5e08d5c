/*
 * Carries a posted transfer from payload to answer: parse, client checks, replay lookups and
 * limits, then either a local apply or a hand-off to another node. A readiness record picks
 * between the two, and a local apply that fails with a backend or policy error still tries
 * forwarding. Local apply prepares the transfer while its signature is being verified, and the
 * signature's verdict overrides whatever else came out. One clock reading and one deadline context
 * serve all the steps that need them.
 */
#include "meshd/ledger/transfer_route.h"

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/request_context.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/transfer_forward.h"
#include "meshd/ledger/transfer_replay.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

// Selects the local apply errors after which forwarding is still tried. Code and status must both
// match: a 503 LEDGER_BACKEND_UNAVAILABLE qualifies, while a 503 for a failed signature verifier
// carries another code and is answered as it stands.
bool isBackendOrPolicy(const walletLedgerErrorPayload& e) {
  return (e.Code == "LEDGER_BACKEND_UNAVAILABLE" || e.Code == "blocked_by_policy") && e.Status > 408;
}

int64_t unixMicroNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wall clock at the steady instant `at`, given the wall clock now.
int64_t unixMicroAt(frame::Instant at, int64_t nowMicro) {
  // With nowMicro 10'000'000 and `at` 2 ms ago, the result is 9'998'000.
  return nowMicro -
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at).count();
}

}  // namespace

std::expected<Json, walletLedgerErrorPayload> executePublicWalletTransfer(frame::App& app,
                                                                          const platform::Context& ctx,
                                                                          const walletTransferRequest& req,
                                                                          int64_t nowMicro) {
  auto started = startPublicWalletTransferSignatureCheck(app, ctx, req, nowMicro);
  if (!started) return std::unexpected(std::move(started.error()));
  // lattix verifies while the transfer is prepared; its verdict still comes
  // first: nothing is queued, applied or cached before it holds, and a refusal
  // is the answer whatever came after it.
  walletTransferSignatureCheck* pending = started->Pending.get();
  // Pending is null for a delegate-signed transfer, whose signature is fully checked by now, so
  // this holds at once. Otherwise the first call blocks until lattix has answered.
  auto verdictHolds = [pending] { return !pending || !pending->verdict(); };
  std::expected<Json, walletLedgerErrorPayload> out = std::unexpected(walletLedgerErrorPayload{});
  if (auto refusal = publicMoneyPathRefusal(app, ctx))
    out = std::unexpected(std::move(*refusal));
  else
    out = executeCertifiedWalletTransfer(app, ctx, req, started->Metadata, verdictHolds);
  // Asked whichever branch ran above, so a bad signature is reported in place of a policy refusal
  // or an apply error. Once decided, the verdict is cached and costs no further wait.
  if (!verdictHolds()) return std::unexpected(*pending->verdict());
  return out;
}

Json walletTransferErrorDetails(frame::App& app, const platform::Context& ctx, const Json& details,
                                std::string_view reason) {
  Json out = frame::cloneMap(details);
  Json fresh = buildWalletTransferReadinessSnapshot(app, ctx);
  if (fresh.is_object()) {
    // Only missing keys are filled in, so what the caller recorded about the failure is not
    // overwritten by the newer snapshot.
    for (auto& [k, v] : fresh.as_object()) {
      if (!out.contains(k)) out[k] = v;
    }
  }
  // Read after the merge, so a reason brought in by the snapshot also wins over the argument,
  // which is used only when the merged value is empty.
  std::string given = frame::relayString(frame::member(out, "reason"));
  out["reason"] = given.empty() ? std::string(reason) : given;
  std::string backend = frame::relayString(frame::member(out, "backend"));
  out["backend"] = backend.empty() ? std::string("certified_ledger") : backend;
  return out;
}

void handleWalletTransfer(frame::App& app, platform::http::ResponseWriter& w,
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

  // The preflight and the later signature checks get this same reading. A transfer signed 4.9
  // seconds ago that passes here is not refused as expired because the lookups in between took
  // another 0.2 seconds.
  const int64_t now = unixMicroNow();
  // Early reject left a signing time past the window to this route, which
  // answers it as early reject would have unless the transfer was applied.
  auto refuseBeforeReplay = [&](const walletLedgerErrorPayload& e) {
    if (traffic::rejectEarlyWindowLeftToRoute(app, w, "/wallet/transfer", payload, start,
                                              unixMicroAt(start, now)))
      return;
    fail(e);
  };

  auto parsed = parseWalletTransferPayload(payload);
  timings.mark("parse");
  if (!parsed) return refuseBeforeReplay(parsed.error());
  const walletTransferRequest& transfer = *parsed;
  const platform::Context ctx = frame::requestContext(req, kWalletTransferDeadline);

  auto preflight = walletTransferClientPreflight(transfer, now);
  timings.mark("client_preflight");
  // A zero or negative timestamp shares this error code, so the sign test keeps it out of the
  // replay lookup. When no replay is found, control falls through to the refusal below.
  if (preflight && preflight->Code == "WALLET_TRANSFER_TIMESTAMP_INVALID" && transfer.Microtimestamp > 0) {
    // The window keeps old signatures from moving money, not their first
    // answer from a resend.
    if (auto replay = appliedSignedTransferReplay(app, ctx, transfer)) {
      timings.mark("signed_replay");
      return answer(200, std::move(*replay));
    }
  }
  if (preflight) return refuseBeforeReplay(*preflight);

  // Comes before limits and readiness, so a transfer that has a replay answer gets it whatever
  // those would say now.
  if (auto replay = walletTransferFastReplay(app, ctx, transfer)) {
    timings.mark("fast_replay");
    return answer(200, std::move(*replay));
  }

  auto limit = walletTransferLimitViolation(app, ctx, transfer);
  timings.mark("limit_check");
  if (limit) return fail(*limit);

  Json readiness = walletTransferReadinessSnapshot(app, ctx);
  timings.mark("readiness");
  if (frame::relayBoolFromAny(frame::member(readiness, "ledger_write_ready"))) {
    auto applied = executePublicWalletTransfer(app, ctx, transfer, now);
    timings.mark("apply");
    if (applied) {
      // The status is read before the body is moved into the answer.
      int status = frame::relayString(frame::member(*applied, "status")) == "accepted_pending" ? 202 : 200;
      return answer(status, std::move(*applied));
    }
    walletLedgerErrorPayload e = std::move(applied.error());
    if (!isBackendOrPolicy(e)) return fail(e);
    walletTransferForwardOutcome forward = forwardWalletTransfer(app, ctx, req, payload);
    if (forward.forwarded) {
      timings.mark("forward");
      return answer(forward.status, std::move(forward.answer));
    }
    // Details that are not an object are replaced by an empty one, so that the forwarding answer
    // and the readiness keys can be added.
    Json details = e.Details.is_object() ? e.Details : Json::object();
    if (forward.answer.is_object() && forward.answer.size() > 0) {
      timings.mark("forward");
      details["forwarding"] = std::move(forward.answer);
    }
    e.Details = walletTransferErrorDetails(app, ctx, details, "wallet_transfer_apply_failed");
    return fail(e);
  }

  // Keeps a request from hopping from node to node: one that was already forwarded here and finds
  // no primary gets 409 instead of another forward. It must stay above the call that moves
  // readiness away.
  if (walletTransferAlreadyForwarded(app, req) &&
      !frame::relayBoolFromAny(frame::member(readiness, "wallet_ledger_primary"))) {
    return fail(walletLedgerRefusal(409, "NOT_WALLET_LEDGER_PRIMARY",
                                    "this Relay is not the wallet ledger primary", readiness));
  }
  auto forward =
      forwardWalletTransferOrRefuse(app, ctx, req, payload, std::move(readiness), "/wallet/transfer");
  if (forward.forwardTried) timings.mark("forward");
  if (forward.forwarded) return answer(forward.status, std::move(forward.answer));
  fail(forward.refusal);
}

void registerWalletTransferHandlers(frame::HandlerTable& table) {
  table.set("/wallet/transfer",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletTransfer(app, w, req, payload, start); });
}

}  // namespace meshd::ledger
