/*
 * Passes a registry mutation on to the first of the ledger's forward candidates, so that the
 * change is made there and not locally. This applies in the signature-guarded mode alone and needs
 * at least one candidate. The candidate is probed, then the body is re-encoded and sent with a
 * forwarded mark, and the peer's JSON object is relayed to the client.
 */
#include "meshd/registry/forward.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/ledger/ledger.h"
#include "meshd/registry/mutation.h"
#include "meshd/traffic/outbound/outbound.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::registry {

using platform::json::Json;

namespace {

constexpr int64_t kForwardAnswerLimit = 1 << 20;

bool forwardedMark(const platform::http::Request& req) {
  std::string v = frame::asciiLower(frame::trimSpace(req.header(kRegistryForwardedHeader)));
  return !v.empty() && v != "0" && v != "false";
}

// Takes off every trailing slash, since a path is appended next: "base//" and "/x" give "base/x".
std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// False means nothing has been written to w and the caller goes on locally; true means an answer,
// good or bad, is already out and the caller must return.
bool forwardRegistryMutationIfRequired(frame::App& app, platform::http::ResponseWriter& w,
                                       const platform::http::Request& req, const Json& body,
                                       frame::Instant start) {
  if (registryMutationMode() != kRegistryModeSignatureGuarded) return false;
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(10));
  std::vector<std::string> candidates = ledger::walletTransferForwardCandidates(app, ctx);
  if (candidates.empty()) return false;
  const std::string& primary = candidates.front();
  // Checked before the probe and the send: a request that was forwarded once is not forwarded
  // again, so relays that name each other as primary cannot pass it round in a loop.
  if (forwardedMark(req)) {
    writeRegistryError(w, 409, "NOT_WALLET_LEDGER_PRIMARY", "this Relay is not the registry mutation primary",
                       start);
    return true;
  }
  auto [ready, probe] = ledger::probeWalletTransferPeer(app, ctx, primary);
  if (!ready) {
    std::string reason = frame::relayString(frame::member(probe, "reason"));
    if (reason.empty()) reason = "registry mutation primary is not ready";
    writeRegistryError(w, 503, "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE", reason, start);
    return true;
  }
  auto encoded = platform::json::dump(body);
  if (!encoded) {
    writeRegistryError(w, 400, "REGISTRY_INVALID_REQUEST", "request payload is invalid", start);
    return true;
  }
  traffic::relayOutboundRequest call;
  call.Method = req.method;
  call.URL = withoutTrailingSlash(primary) + req.path;
  call.Body = std::move(*encoded);
  call.ContentType = "application/json";
  call.RequestClass = "P1";
  call.RouteGroup = "registry";
  call.Headers = {{std::string(kRegistryForwardedHeader), "1"}};
  call.MaxResponseBytes = kForwardAnswerLimit;
  call.PeerBaseURL = primary;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, call);
  if (res.status <= 0) {
    writeRegistryError(w, 503, "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE",
                       "registry mutation primary request failed", start);
    return true;
  }
  Json answer;
  // An empty body, broken JSON or a non-object such as [1] all leave answer without an object and
  // end in the 503 below, whatever status the primary sent.
  if (!frame::trimSpace(res.body).empty()) {
    if (auto parsed = platform::json::parse(res.body); parsed && parsed->is_object())
      answer = std::move(*parsed);
  }
  if (!answer.is_object()) {
    frame::writeLegacyCompatibleJSON(
        w, 503,
        Json::obj({{"status", "error"},
                   {"error_code", "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE"},
                   {"error", "registry mutation primary returned an invalid response"}}),
        start);
    return true;
  }
  answer["forwarded"] = true;
  answer["forwarded_relay"] = primary;
  frame::writeLegacyCompatibleJSON(w, res.status, answer, start);
  return true;
}

}  // namespace meshd::registry
