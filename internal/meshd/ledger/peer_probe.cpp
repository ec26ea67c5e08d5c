/*
 * Asks a peer relay over HTTP whether it can take wallet transfers, and keeps the answer for a
 * short time in the ledger state. The cached probe normalizes the URL, looks for a live entry and
 * otherwise runs the fresh probe, which stores what it learns, failures included. Entries are
 * keyed by normalized URL and guarded by one mutex, so code that calls the lookup or store
 * directly must pass a URL that is already normalized.
 */
#include <chrono>
#include <string>
#include <utility>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/outbound/outbound.h"
#include "platform/json/reader.h"

namespace meshd::ledger {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWalletWriteStatusPath = "/network/relay/wallet-write/status";

Json peerURLMissing() {
  return Json::obj({{"ok", false}, {"reason", "peer_url_missing"}});
}

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A record without the flag counts as not ready, which covers bodies that were empty or not a JSON
// object.
bool readyFlag(const Json& record) {
  const Json* v = record.find("wallet_transfer_ready");
  return v && frame::relayBoolFromAny(*v);
}

}  // namespace

std::chrono::nanoseconds walletTransferPeerCacheTTL() {
  return frame::envDuration("RELAY_WALLET_WRITE_PEER_CACHE_TTL", 5s);
}

// The first source that applies wins: "reason", then the code or message of a non-empty "error"
// object, then the first non-blank entry of "reasons", then a fixed text.
std::string walletTransferResponseReason(const Json& answer) {
  if (const Json* r = answer.find("reason")) {
    std::string reason = frame::relayString(*r);
    if (!reason.empty()) return reason;
  }
  if (const Json* e = answer.find("error"); e && e->is_object() && e->size() > 0) {
    for (auto key : {"code", "message"}) {
      if (const Json* v = e->find(key)) {
        std::string text = frame::relayString(*v);
        if (!text.empty()) return text;
      }
    }
    // An error object with members but no usable text ends the search with a blank reason;
    // "reasons" is not consulted then.
    return "";
  }
  // Reason codes are read as plain texts in their order (they are not URLs).
  if (const Json* list = answer.find("reasons"); list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      std::string text = frame::relayString(item);
      if (!text.empty()) return text;
    }
  }
  return "wallet_transfer_not_ready";
}

std::optional<Json> cachedWalletTransferPeerProbe(const frame::App& app, std::string_view normalizedPeerURL) {
  if (!app.ledger) return std::nullopt;
  const State& s = *app.ledger;
  auto now = std::chrono::steady_clock::now();
  Json copy;
  std::chrono::steady_clock::duration left{};
  {
    std::lock_guard lock(s.walletWritePeerCacheMu);
    auto it = s.walletWritePeerCache.find(std::string(normalizedPeerURL));
    // An entry whose expiry equals the current time is already expired.
    if (it == s.walletWritePeerCache.end() || !it->second.Payload || it->second.ExpiresAt <= now) {
      return std::nullopt;
    }
    // The copy is taken under the lock because another thread may replace or evict the entry. The
    // caller then owns it and can change it freely.
    copy = *it->second.Payload;
    left = it->second.ExpiresAt - now;
  }
  // Replaces the "miss" marker written at store time with the time left, in whole milliseconds
  // rounded down.
  copy["cache"] = Json::obj({{"status", "hit"}, {"ttl_ms", wholeMillis(left)}});
  return copy;
}

void storeWalletTransferPeerProbe(frame::App& app, std::string_view normalizedPeerURL, const Json& record) {
  if (!app.ledger || !record.is_object()) return;
  auto ttl = walletTransferPeerCacheTTL();
  Json copy = record;
  copy["cache"] = Json::obj({{"status", "miss"}, {"ttl_ms", wholeMillis(ttl)}});
  State& s = *app.ledger;
  auto now = std::chrono::steady_clock::now();
  std::string key(normalizedPeerURL);
  std::lock_guard lock(s.walletWritePeerCacheMu);
  auto& cache = s.walletWritePeerCache;
  // Replacing a known key does not grow the map, so eviction runs only for a new key at the limit.
  if (!cache.contains(key) && cache.size() >= State::kPeerCacheMaxEntries) {
    std::erase_if(cache, [&](const auto& kv) { return kv.second.ExpiresAt <= now; });
    // If dropping expired entries freed nothing, the entry closest to expiry goes, which makes
    // room for exactly one.
    if (cache.size() >= State::kPeerCacheMaxEntries) {
      auto oldest = cache.begin();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->second.ExpiresAt < oldest->second.ExpiresAt) oldest = it;
      }
      cache.erase(oldest);
    }
  }
  auto& entry = cache[key];
  entry.ExpiresAt = now + ttl;
  entry.Payload = std::move(copy);
}

std::pair<bool, Json> probeWalletTransferPeerFresh(frame::App& app, const platform::Context& ctx,
                                                   std::string_view peerBaseURL) {
  std::string base = frame::normalizeRelayBaseURL(peerBaseURL);
  if (base.empty()) return {false, peerURLMissing()};

  traffic::relayOutboundRequest req;
  req.Method = "GET";
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  req.URL = std::string(trimmed) + std::string(kWalletWriteStatusPath);
  req.RequestClass = "P3";
  req.RouteGroup = "peer";
  req.MaxResponseBytes = 64 * 1024;
  req.PeerBaseURL = base;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx.with_timeout(700ms), req);

  Json record = Json::object();
  record["base_url"] = base;
  if (!res.body.empty()) {
    if (auto parsed = platform::json::parse(res.body); parsed && parsed->is_object()) {
      for (auto& [k, v] : parsed->as_object()) record[k] = std::move(v);
    }
  }
  // The peer cannot rename itself, and "cache" always describes this node's cache.
  record["base_url"] = base;
  record.as_object().erase("cache");

  bool ready = false;
  // A positive status means the peer answered over HTTP. Otherwise the record gets the transport
  // error as its reason and no http_status.
  if (res.status > 0) {
    ready = res.status >= 200 && res.status <= 299 && readyFlag(record);
    if (!ready) {
      const Json* reason = record.find("reason");
      // A reason the peer gave is kept as it wrote it; one is derived only when the field is
      // absent or null.
      if (!reason || reason->is_null()) record["reason"] = walletTransferResponseReason(record);
    }
    record["http_status"] = res.status;
  } else {
    record["ok"] = false;
    record["reason"] = res.error ? res.error->message() : std::string("wallet-write status request failed");
  }
  // Stored before returning, so the caller's record has no "cache" member while the stored copy
  // does.
  storeWalletTransferPeerProbe(app, base, record);
  return {ready, std::move(record)};
}

std::pair<bool, Json> probeWalletTransferPeer(frame::App& app, const platform::Context& ctx,
                                              std::string_view peerBaseURL) {
  std::string base = frame::normalizeRelayBaseURL(peerBaseURL);
  if (base.empty()) return {false, peerURLMissing()};
  if (auto cached = cachedWalletTransferPeerProbe(app, base)) {
    bool ready = readyFlag(*cached);
    return {ready, std::move(*cached)};
  }
  return probeWalletTransferPeerFresh(app, ctx, base);
}

}  // namespace meshd::ledger
