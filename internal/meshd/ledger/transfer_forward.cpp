/*
 * Passes a wallet write that this node cannot apply to the primary relay and decides whether the
 * client gets the primary's answer or a refusal. forwardWalletTransferOrRefuse hands the request
 * to forwardWalletWriteToPrimary, which stops marked copies, serialises the payload and sets the
 * rule for acceptable answers. forwardWalletWriteOnce then probes and posts to the candidates in
 * turn, and turns each failure into an attempt record. If no answer is accepted, those records
 * travel inside the readiness details of a 503. The forwarding mark is read in two ways: as sent,
 * to stop loops, and with peer proof, where the sender must be known.
 */
#include "meshd/ledger/transfer_forward.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/wallet_primary.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

// 256 KiB, the most that is read of a candidate's answer.
constexpr int64_t kForwardAnswerLimit = 262144;

std::string withoutTrailingSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

bool forwardMarkHeaderSet(const platform::http::Request& req, std::string_view header) {
  std::string v = frame::asciiLower(frame::trimSpace(req.header(header)));
  return !v.empty() && v != "0" && v != "false";
}

bool walletTransferForwardedHeader(const platform::http::Request& req) {
  return forwardMarkHeaderSet(req, kWalletTransferForwardedHeader);
}

bool walletTransferAlreadyForwarded(frame::App& app, const platform::http::Request& req) {
  return walletWriteAlreadyForwarded(app, req, kWalletTransferForwardedHeader);
}

bool walletWriteAlreadyForwarded(frame::App& app, const platform::http::Request& req,
                                 std::string_view header) {
  if (!forwardMarkHeaderSet(req, header)) return false;
  // The proof is looked at only when the mark is set, so ordinary client requests skip that work.
  return traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Registered).found;
}

// All three conditions are needed: a node that can write, one configured as the primary, and one
// that knows no primary URL each give false.
bool walletLedgerPrimaryElsewhere(const Json& readiness) {
  return !frame::relayBoolFromAny(frame::member(readiness, "ledger_write_ready")) &&
         !frame::relayBoolFromAny(frame::member(readiness, "wallet_ledger_primary_configured")) &&
         !frame::relayString(frame::member(readiness, "wallet_ledger_primary_url")).empty();
}

Json walletTransferForwardAttempt(std::string_view candidateURL, int status, std::string_view reason,
                                  const platform::Error* err,
                                  const std::optional<traffic::relayCircuitOpenError>& circuit,
                                  const Json& details) {
  Json a = Json::object();
  a["base_url"] = frame::normalizeRelayBaseURL(candidateURL);
  a["ok"] = false;
  // A reason of blanks counts as none and gets the general code, so every record has a usable
  // reason.
  std::string why(frame::trimSpace(reason));
  a["reason"] = why.empty() ? std::string("wallet_transfer_forward_failed") : why;
  if (status > 0) a["status"] = status;
  if (details.is_object() && details.size() > 0) a["details"] = details;
  // Comes last on purpose: an open circuit replaces the reason set above, while base_url, status
  // and details stay as they are.
  if (circuit) {
    a["reason"] = "outbound_circuit_open";
    a["target"] = circuit->TargetBaseURL;
    a["route_group"] = circuit->RouteGroup;
    a["opened_until"] = frame::unixRFC3339(
        std::chrono::duration_cast<std::chrono::seconds>(circuit->OpenUntil.time_since_epoch()).count());
    // The caller's error text is preferred; without an error the circuit's own text fills the
    // field.
    a["last_error"] = err ? err->message() : circuit->Error();
  }
  return a;
}

bool walletTransferResponseIsBackendUnavailable(const Json& answer, int status) {
  // The status alone is enough, so a 503 with an empty or non-JSON body counts too.
  if (status == 503) return true;
  // Only a code inside the "error" object is looked at. A 409 with {"code":"blocked_by_policy"} at
  // the top level is not taken as unavailable.
  const Json& e = frame::member(answer, "error");
  if (!e.is_object()) return false;
  std::string code = frame::relayString(frame::member(e, "code"));
  return code == "LEDGER_BACKEND_UNAVAILABLE" || code == "blocked_by_policy";
}

walletTransferForwardOutcome forwardWalletWriteOnce(frame::App& app, const platform::Context& ctx,
                                                    const std::vector<std::string>& candidates,
                                                    const std::string& body,
                                                    const walletWriteForwardCall& spec) {
  walletTransferForwardOutcome out;
  // Leaves the answer null, which tells callers that nothing was tried, unlike an object that
  // lists failed attempts.
  if (candidates.empty()) return out;
  Json attempts = Json::array();
  for (const auto& candidate : candidates) {
    auto [ready, probe] = probeWalletTransferPeer(app, ctx, candidate);
    int64_t probeStatus = frame::relayInt(frame::member(probe, "http_status"));
    // A 404 or 405 says only that the peer does not serve the status route, not that it cannot
    // write, so the POST is still made. Any other probe that is not ready skips this candidate.
    if (!ready && probeStatus != 404 && probeStatus != 405) {
      // Status 0 keeps "status" out of the record because the write was never sent; the probe's
      // own code remains in the details.
      attempts.push_back(walletTransferForwardAttempt(candidate, 0, walletTransferResponseReason(probe),
                                                      nullptr, {}, probe));
      continue;
    }
    traffic::relayOutboundRequest call;
    call.Method = "POST";
    call.URL = withoutTrailingSlash(candidate) + std::string(spec.Path);
    call.Body = body;
    call.ContentType = "application/json";
    call.RequestClass = "P1";
    call.RouteGroup = std::string(spec.RouteGroup);
    call.IdempotencyKey = spec.IdempotencyKey;
    // The mark is what makes the receiving relay keep the write instead of forwarding it again.
    call.Headers = {{std::string(spec.MarkHeader), "1"}};
    call.MaxResponseBytes = kForwardAnswerLimit;
    call.PeerBaseURL = candidate;
    traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, call);

    Json answer = Json::object();
    // An empty, unreadable or non-object body leaves {}, so the fields below can be added and the
    // caller still gets an object.
    if (!res.body.empty()) {
      if (auto parsed = platform::json::parse(res.body); parsed && parsed->is_object())
        answer = std::move(*parsed);
    }
    // No HTTP status means that no answer arrived, so Accept is not asked and the next candidate
    // is tried.
    if (res.status <= 0) {
      std::string reason(spec.NoAnswerReason);
      // A NoAnswerReason set by the caller hides the transport error here; otherwise the error's
      // text becomes the reason.
      if (reason.empty() && res.error) reason = res.error->message();
      attempts.push_back(walletTransferForwardAttempt(candidate, 0, reason, res.error ? &*res.error : nullptr,
                                                      res.circuitOpen,
                                                      spec.NoAnswerReason.empty() ? probe : answer));
      continue;
    }
    // Without an Accept function the first answer with a status ends the loop, even a 4xx or 5xx.
    if (!spec.Accept || spec.Accept(answer, res.status)) {
      answer["forwarded"] = true;
      answer["forwarded_relay"] = candidate;
      out.answer = std::move(answer);
      out.status = res.status;
      out.forwarded = true;
      return out;
    }
    // A refused answer is kept whole, with its status, so the client can see why this candidate
    // was passed over.
    attempts.push_back(
        walletTransferForwardAttempt(candidate, res.status, walletTransferResponseReason(answer),
                                     res.error ? &*res.error : nullptr, res.circuitOpen, answer));
  }
  // Reached only when every candidate failed. Status stays 0 and forwarded stays false; the
  // candidates are listed in the order they were tried.
  Json list = Json::array();
  for (const auto& c : candidates) list.push_back(c);
  out.answer =
      Json::obj({{"forward_attempts", std::move(attempts)}, {"primary_candidates", std::move(list)}});
  return out;
}

walletTransferForwardOutcome forwardWalletTransfer(frame::App& app, const platform::Context& ctx,
                                                   const platform::http::Request& req, const Json& payload) {
  return forwardWalletWriteToPrimary(app, ctx, req, payload, "/wallet/transfer",
                                     kWalletTransferForwardedHeader, "transfer_forward");
}

walletTransferForwardOutcome forwardWalletWriteToPrimary(frame::App& app, const platform::Context& ctx,
                                                         const platform::http::Request& req,
                                                         const Json& payload, std::string_view path,
                                                         std::string_view header,
                                                         std::string_view routeGroup) {
  // Any copy that says it was forwarded stays where it is: a loop of relays
  // that disagree about the primary ends at the first hop.
  if (forwardMarkHeaderSet(req, header)) return {};
  // The payload is written out once, so every candidate gets the same bytes. Turning off HTML
  // escaping keeps characters such as < and & as they are in the body.
  auto body = platform::json::dump(payload, {.escape = {.html = false}});
  // A payload that cannot be written out gives the same empty outcome as having no candidates.
  if (!body) return {};
  walletWriteForwardCall spec;
  // Path, group and header are views of the caller's text. They stay valid because the spec is
  // used only during the call below.
  spec.Path = path;
  spec.RouteGroup = routeGroup;
  spec.MarkHeader = header;
  // A primary that cannot apply either is tried no further as an answer.
  spec.Accept = [](const Json& answer, int status) {
    // Any 2xx is accepted before the body is considered. A 400 with WALLET_NOT_FOUND is the
    // primary's verdict and goes back to the client, while a 503 or a 409 with blocked_by_policy
    // does not.
    return (status >= 200 && status <= 299) || !walletTransferResponseIsBackendUnavailable(answer, status);
  };
  return forwardWalletWriteOnce(app, ctx, walletTransferForwardCandidates(app, ctx), *body, spec);
}

// Takes the readiness record by value, so adding the attempts to it does not change a copy the
// caller keeps.
walletTransferNotReadyOutcome forwardWalletTransferOrRefuse(frame::App& app, const platform::Context& ctx,
                                                            const platform::http::Request& req,
                                                            const Json& payload, Json readiness,
                                                            std::string_view path, std::string_view header,
                                                            std::string_view routeGroup) {
  walletTransferNotReadyOutcome out;
  walletTransferForwardOutcome forward =
      forwardWalletWriteToPrimary(app, ctx, req, payload, path, header, routeGroup);
  if (forward.forwarded) {
    out.forwardTried = out.forwarded = true;
    out.status = forward.status;
    out.answer = std::move(forward.answer);
    return out;
  }
  // A null answer means nothing was tried: forwardTried stays false and the refusal has no
  // "forwarding" entry.
  if (forward.answer.is_object() && forward.answer.size() > 0) {
    out.forwardTried = true;
    readiness["forwarding"] = std::move(forward.answer);
  }
  // The record is moved away here, so the attempts must have been added before this point.
  out.refusal = walletLedgerRefusal(503, "LEDGER_BACKEND_UNAVAILABLE", "wallet transfer backend is not ready",
                                    std::move(readiness));
  return out;
}

}  // namespace meshd::ledger
