/*
 * Passes a nonce verify on to the peer relays, one after another, until one gives an answer that
 * is not a miss. The peer list excludes this node, and the header set on each call keeps the
 * receiver from forwarding again, so a verify travels one hop at most. Peers that cannot be
 * reached or do not know the nonce are passed over.
 */
#include "meshd/nonces/issue/verify_forward.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/nonces/issue/verify_caller.h"
#include "meshd/replication/replication.h"
#include "meshd/traffic/outbound/outbound.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::nonces {

using platform::json::Json;

bool walletNonceVerifyAlreadyForwarded(const platform::http::Request& req) {
  std::string v = frame::asciiLower(frame::trimSpace(req.header(kNonceVerifyForwardedHeader)));
  return !v.empty() && v != "0" && v != "false";
}

std::vector<std::string> walletNonceVerifyPeerURLs(frame::App& app, const platform::Context& ctx,
                                                   const platform::http::Request& req) {
  std::string own = frame::configuredRelayBaseURL();
  // Without a configured URL, the one the request came in on stands for this node.
  if (own.empty()) own = frame::requestRelayBaseURL(req);
  own = frame::normalizeRelayBaseURL(own);
  std::vector<std::string> out;
  for (const auto& peer : replication::relaySyncPeers(app, ctx, &req)) {
    std::string url = frame::normalizeRelayBaseURL(peer.BaseURL);
    // Both sides are normalized first, so another spelling of this node's own URL is still
    // recognized.
    if (url.empty() || url == own || std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(std::move(url));
  }
  return out;
}

// The status alone settles a 404; otherwise the error code decides, whatever the status.
bool walletNonceVerifyPeerMiss(const Json& answer, int status) {
  if (status == 404) return true;
  const Json& e = frame::member(answer, "error");
  if (!e.is_object()) return false;
  std::string code =
      frame::asciiLower(frame::trimSpace(frame::valueToLegacyString(frame::member(e, "code"))));
  return code == "nonce_invalid" || code == "nonce_expired";
}

walletNonceVerifyForwardResult forwardWalletNonceVerify(frame::App& app, const platform::Context& ctx,
                                                        const platform::http::Request& req,
                                                        const Json& payload,
                                                        const walletNonceServers& servers) {
  walletNonceVerifyForwardResult out;
  if (walletNonceVerifyAlreadyForwarded(req)) return out;
  auto peers = walletNonceVerifyPeerURLs(app, ctx, req);
  if (peers.empty()) return out;
  auto body = platform::json::dump(payload.is_object() ? payload : Json::object());
  if (!body) return out;
  std::string serverList;
  // For w1 and w2 the header value is "w1,w2". A missing list sends no header, while an empty list
  // sends an empty one, so the peer can tell unchecked from none.
  if (servers) {
    for (const auto& s : *servers) serverList += (serverList.empty() ? "" : ",") + s;
  }
  for (const auto& base : peers) {
    if (ctx.done()) break;
    traffic::relayOutboundRequest call;
    call.Method = "POST";
    std::string_view trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    call.URL = std::string(trimmed) + "/wallet/nonce/verify";
    call.Body = *body;
    call.ContentType = "application/json";
    call.RequestClass = "P1";
    call.RouteGroup = "nonce_verify";
    call.Headers.emplace_back(std::string(kNonceVerifyForwardedHeader), "1");
    if (servers) call.Headers.emplace_back(std::string(kNonceVerifyServersHeader), serverList);
    call.MaxResponseBytes = kNonceVerifyForwardAnswerLimit;
    call.PeerBaseURL = base;
    auto res = traffic::doRelayOutbound(&app, ctx, call);
    // No HTTP status means that the peer gave no answer, so the next one is asked.
    if (res.status <= 0) continue;
    Json answer = Json::object();
    if (auto parsed = platform::json::parse(res.body); parsed && parsed->is_object())
      answer = std::move(*parsed);
    // A success whose body is empty or not a JSON object still counts, and is answered as status
    // "ok" with the two forwarding fields added.
    if (res.status >= 200 && res.status <= 299) {
      if (answer.size() == 0) answer["status"] = "ok";
      answer["forwarded"] = true;
      answer["forwarded_relay"] = base;
      return {std::move(answer), res.status, true};
    }
    if (walletNonceVerifyPeerMiss(answer, res.status)) continue;
    // Another refusal, such as a 409 or 500, also ends the search and keeps its own status. OK
    // therefore says that a peer decided, not that the verify succeeded.
    return {std::move(answer), res.status, true};
  }
  return out;
}

}  // namespace meshd::nonces
