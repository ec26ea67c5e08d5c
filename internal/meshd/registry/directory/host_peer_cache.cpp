// The host directory's peer side: one GET of a peer's own rows, and the cache
// that serves them without making a listing wait for the peer.
#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/registry/directory/state.h"
#include "platform/json/reader.h"

namespace meshd::registry {

using Json = platform::json::Json;

namespace {

constexpr std::chrono::nanoseconds kDefaultPeerCacheTTL = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kDefaultPeerRefreshTimeout = std::chrono::milliseconds(750);

// The shared client of a fetch made without the App's registry state.
platform::http::Client& fallbackHostListClient() {
  // A local static is built on first use, once even when several threads arrive together, and then
  // shared by them.
  static platform::http::Client client;
  return client;
}

}  // namespace

std::chrono::nanoseconds hostListPeerCacheTTL() {
  const std::string raw = frame::getenvClean("RELAY_HOST_LIST_PEER_CACHE_TTL");
  // Off is settled before the parse, because below a duration of zero or less falls back to the
  // default. "0s" is therefore not a way to switch the cache off: it gives 5 s.
  if (raw == "0" || frame::asciiLower(raw) == "off") return std::chrono::nanoseconds(0);
  auto d = frame::parseDuration(raw);
  if (!d || *d <= std::chrono::nanoseconds(0)) return kDefaultPeerCacheTTL;
  return *d;
}

std::chrono::nanoseconds hostListPeerRefreshTimeout() {
  return frame::envDuration("RELAY_HOST_LIST_PEER_REFRESH_TIMEOUT", kDefaultPeerRefreshTimeout);
}

HostRows peerHostRowsFromBody(std::string_view body) {
  auto v = platform::json::parse(body);
  if (!v) return {};
  // A bare array is passed on unfiltered, unlike a keyed list, so callers must cope with elements
  // that are not objects.
  if (v->is_array()) return v->as_array();
  if (!v->is_object()) return {};
  for (std::string_view key : {"hosts", "items", "rows"}) {
    const Json* list = v->find(key);
    if (!list) continue;
    HostRows out;
    if (!list->is_array()) return out;
    for (const auto& item : list->as_array())
      if (item.is_object()) out.push_back(item);
    return out;
  }
  return {};
}

HostRows fetchPeerHostList(const platform::Context& ctx, platform::http::Client& client,
                           std::string_view peerBaseURL, int64_t limit) {
  std::string base = frame::normalizeRelayBaseURL(peerBaseURL);
  if (base.empty()) return {};
  // Relies on the normalised URL ending in a slash, which would otherwise double with the one that
  // starts the path.
  base.pop_back();
  platform::http::ClientRequest req;
  // peer_merge=0 asks for the peer's own rows only; otherwise two relays that list each other
  // could keep asking in a circle.
  req.url = base + "/host/list?limit=" + std::to_string(limit) + "&peer_merge=0";
  req.max_response_bytes = kPeerHostListMaxBytes;
  req.stop = ctx.stop_token();
  if (auto left = ctx.remaining()) {
    if (*left <= std::chrono::nanoseconds(0)) return {};
    req.timeout = *left;
  }
  auto resp = client.do_request(req);
  // A failed request and a status outside 200 to 299 look to the caller just like a peer without
  // hosts.
  if (!resp || resp->status < 200 || resp->status > 299) return {};
  return peerHostRowsFromBody(resp->body);
}

// Fetches without the lock, so listings can read the cache meanwhile, and then replaces the entry
// under it. A failed fetch stores no rows, and since an empty entry never counts as fresh, the
// next listing starts another refresh.
void refreshPeerHostList(State& st, std::stop_token stop, const std::string& peerBaseURL, int64_t limit,
                         std::chrono::nanoseconds lifetime) {
  const auto ctx = platform::Context(std::move(stop)).with_timeout(hostListPeerRefreshTimeout());
  HostRows rows = fetchPeerHostList(ctx, st.hostListClient, peerBaseURL, limit);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(st.hostListCacheMu);
  // peerBaseURL must be the normalised key that cachedPeerHostList marked, or that entry would
  // stay marked as refreshing.
  hostListPeerCacheEntry& entry = st.hostListPeerCache[peerBaseURL];
  entry.ExpiresAt = now + lifetime;
  entry.Items = std::move(rows);
  entry.LastRefresh = now;
  entry.Refreshing = false;
}

HostRows cachedPeerHostList(frame::App& app, const platform::Context& ctx, std::string_view peerBaseURL,
                            int64_t limit) {
  const auto lifetime = hostListPeerCacheTTL();
  if (!app.registry || lifetime <= std::chrono::nanoseconds(0)) {
    return fetchPeerHostList(ctx, app.registry ? app.registry->hostListClient : fallbackHostListClient(),
                             peerBaseURL, limit);
  }
  const std::string peer = frame::normalizeRelayBaseURL(peerBaseURL);
  if (peer.empty()) return {};
  State& st = *app.registry;
  std::lock_guard lock(st.hostListCacheMu);
  hostListPeerCacheEntry& entry = st.hostListPeerCache[peer];
  // The rows are returned as a copy made under the lock, as a refresh may replace them right
  // after.
  if (!entry.Items.empty() && entry.ExpiresAt > std::chrono::steady_clock::now()) return entry.Items;
  HostRows stale = entry.Items;
  if (!entry.Refreshing && !st.closing) {
    // Marked under the lock before the thread starts, so concurrent listings start one refresh per
    // peer. The join below cannot deadlock: a cleared mark means the old task has already given up
    // this lock.
    entry.Refreshing = true;
    // The previous task of this peer has finished (it cleared Refreshing).
    if (entry.refresher.joinable()) entry.refresher.join();
    // The task holds the state, not the App: the state outlives every task it starts.
    entry.refresher = std::jthread([&st, peer, limit, lifetime](std::stop_token stop) {
      refreshPeerHostList(st, std::move(stop), peer, limit, lifetime);
    });
  }
  return stale;
}

}  // namespace meshd::registry
