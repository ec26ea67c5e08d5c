/*
 * Answers relay sync status requests from two layers of cache before building the document anew. A
 * worker keeps one pre-encoded snapshot for requests without parameters, and the handler serves it
 * while it is fresh or only slightly stale. Otherwise the request goes to a cache of documents by
 * key, where concurrent misses of one key share a single build. Both layers live in the app's
 * observability State under separate mutexes, and without that State each request builds its own
 * document. A bypass parameter skips both layers.
 */
#include "meshd/observability/sync/status_cache.h"

#include <algorithm>
#include <shared_mutex>

#include "meshd/frame/answers.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/state.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::observability {

using platform::json::Json;
using CacheClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int64_t cacheMillis(CacheClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void setCacheMarker(Json& doc, std::string_view status, int64_t ttlMS) {
  if (doc.is_object()) doc.set("cache", Json::obj({{"status", status}, {"ttl_ms", ttlMS}}));
}

}  // namespace

// There is a cap but no floor. A TTL of zero stores entries that cachedCopy already sees as
// expired, which in effect turns hits off.
std::chrono::nanoseconds relaySyncStatusCacheTTL() {
  return std::min<std::chrono::nanoseconds>(frame::envDuration("RELAY_SYNC_STATUS_CACHE_TTL", 1s), 5s);
}

// The floor also protects the worker: its default pause is half this TTL, so it never falls below
// 125 ms. The default equals the cap, so the setting can only shorten the lifetime.
std::chrono::nanoseconds relaySyncStatusSnapshotTTL() {
  return std::clamp<std::chrono::nanoseconds>(frame::envDuration("RELAY_SYNC_STATUS_SNAPSHOT_TTL", 10s),
                                              250ms, 10s);
}

std::chrono::nanoseconds relaySyncStatusSnapshotBuildTimeout() {
  return frame::envDuration("RELAY_SYNC_STATUS_SNAPSHOT_BUILD_TIMEOUT", 2500ms);
}

std::chrono::nanoseconds relaySyncStatusSnapshotStaleTTL() {
  return std::min<std::chrono::nanoseconds>(frame::envDuration("RELAY_SYNC_STATUS_SNAPSHOT_STALE_TTL", 30s),
                                            60s);
}

bool relaySyncStatusSnapshotEnabled() {
  return frame::envBool("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", true);
}

bool relaySyncStatusCacheBypass(const Json& params) {
  // The first key present decides and later ones are not consulted: with fresh false and force
  // true the answer is false. A present value that is neither boolean nor text counts as false.
  for (std::string_view key : {"fresh", "force", "bypass_cache"}) {
    const Json* v = params.find(key);
    if (!v) continue;
    if (v->is_bool()) return v->as_bool();
    if (v->is_string()) {
      const std::string& s = v->as_string();
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    return false;
  }
  return false;
}

std::string relaySyncStatusCacheKey(const platform::http::Request* req, const Json& params) {
  std::string base = frame::configuredRelayBaseURL();
  if (base.empty() && req) base = frame::requestRelayBaseURL(*req);
  base = frame::normalizeRelayBaseURL(base);
  // The NUL separates base URL and query so that they cannot run into each other. It must stay a
  // char, since appending the string literal "\0" would add nothing. The query is used as sent, so
  // the same parameters in another order make another entry.
  if (req && !req->raw_query.empty()) return base + '\0' + req->raw_query;
  if (params.size() > 0) {
    auto text = platform::json::dump(params);
    if (text) return base + '\0' + std::string(frame::trimSpace(*text));
  }
  return base;
}

std::string relayCacheStatusFromPayload(const Json& doc) {
  return frame::relayString(frame::member(frame::member(doc, "cache"), "status"));
}

Json relaySyncStatusPayloadCached(frame::App& app, const platform::Context& ctx,
                                  const platform::http::Request* req, const Json& params,
                                  frame::stageTimings* timings) {
  State* st = app.observability.get();
  const auto ttl = std::chrono::duration_cast<CacheClock::duration>(relaySyncStatusCacheTTL());
  if (relaySyncStatusCacheBypass(params)) {
    // Concurrent fresh requests of one key share the build in flight.
    auto build = [&] {
      Json doc = relaySyncStatusPayload(app, ctx, req, params, timings);
      if (timings) timings->mark("sync_cache_bypass");
      return doc;
    };
    if (!st) return build();
    // Fresh builds have a group of their own. In syncStatusGroup they could join an ordinary
    // request whose answer comes from the cache.
    return st->syncStatusFreshGroup.run(relaySyncStatusCacheKey(req, params), build);
  }
  if (!st) {
    Json doc = relaySyncStatusPayload(app, ctx, req, params, timings);
    setCacheMarker(doc, "miss", cacheMillis(ttl));
    return doc;
  }
  const std::string key = relaySyncStatusCacheKey(req, params);
  // The marker is set on a copy, leaving the stored payload unchanged, and its ttl_ms is the time
  // left: 300 ms into a 1000 ms lifetime it reads 700.
  auto cachedCopy = [&](const char* mark) -> std::optional<Json> {
    std::lock_guard lock(st->syncStatusCacheMu);
    auto it = st->syncStatusCache.find(key);
    const auto now = CacheClock::now();
    if (it == st->syncStatusCache.end() || it->second.expiresAt <= now) return std::nullopt;
    Json copy = frame::cloneMap(it->second.payload);
    setCacheMarker(copy, "hit", cacheMillis(it->second.expiresAt - now));
    if (timings) timings->mark(mark);
    return copy;
  };
  if (auto hit = cachedCopy("sync_cache_hit")) return std::move(*hit);
  if (timings) timings->mark("sync_cache_lookup");
  return st->syncStatusGroup.run(key, [&]() -> Json {
    // Taken before the build, so the lifetime covers the age of the data: with a TTL of 1 s, a
    // build of 400 ms leaves about 600 ms of hits.
    const auto loadStart = CacheClock::now();
    // Another build of this key may have finished between the first lookup and this run, so the
    // cache is checked again before doing the work.
    if (auto hit = cachedCopy("sync_cache_join_hit")) return std::move(*hit);
    Json doc = relaySyncStatusPayload(app, ctx, req, params, timings);
    {
      std::lock_guard lock(st->syncStatusCacheMu);
      auto& cache = st->syncStatusCache;
      // Expired entries are swept only once the map holds more than 128, which spares ordinary
      // inserts the scan. Live entries are kept even then.
      if (cache.size() > 128)
        std::erase_if(cache, [&](const auto& kv) { return kv.second.expiresAt <= loadStart; });
      // Stored before the "miss" marker is set, so the cached copy does not carry it.
      cache[key] = {loadStart + ttl, frame::cloneMap(doc)};
    }
    setCacheMarker(doc, "miss", cacheMillis(ttl));
    return doc;
  });
}

void refreshRelaySyncStatusSnapshot(frame::App& app, const platform::Context& ctx) {
  State* st = app.observability.get();
  if (!st) return;
  const auto ttl = std::chrono::duration_cast<CacheClock::duration>(relaySyncStatusSnapshotTTL());
  const platform::Context build = ctx.with_timeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(relaySyncStatusSnapshotBuildTimeout()));
  // Built without a request or parameters, so the result suits only requests that bring none of
  // their own.
  Json doc = relaySyncStatusPayload(app, build, nullptr, Json::object());
  setCacheMarker(doc, "snapshot", cacheMillis(ttl));
  platform::json::WriteOptions opts;
  opts.escape.html = true;
  opts.trailing_newline = false;
  std::string body;
  if (auto w = platform::json::write(body, doc, opts); !w) {
    // Returning here leaves the previous snapshot in place, to be served until its stale window
    // ends.
    platform::log::warn("relay sync status snapshot serialize failed", {{"error", w.error().message()}});
    return;
  }
  auto encoded = std::make_shared<const std::string>(std::move(body));
  // Unlike the keyed cache, the lifetime starts when the build is done. The lock is taken only for
  // the swap, so readers never wait for a build.
  const auto builtAt = CacheClock::now();
  std::unique_lock lock(st->syncStatusSnapshotMu);
  st->syncStatusSnapshot = {builtAt, builtAt + ttl, std::move(encoded)};
}

relaySyncStatusSnapshotRead readRelaySyncStatusSnapshot(frame::App& app, CacheClock::time_point now) {
  relaySyncStatusSnapshotRead out;
  State* st = app.observability.get();
  if (!st || !relaySyncStatusSnapshotEnabled()) return out;
  relaySyncStatusSnapshot snap;
  {
    // Copying the struct shares ownership of the body, so the text stays valid after the worker
    // swaps in a new snapshot.
    std::shared_lock lock(st->syncStatusSnapshotMu);
    snap = st->syncStatusSnapshot;
  }
  if (!snap.body || snap.body->empty() || snap.builtAt == CacheClock::time_point{}) return out;
  if (snap.expiresAt > now) {
    out.state = "snapshot-hit";
  } else {
    const auto window = std::chrono::duration_cast<CacheClock::duration>(relaySyncStatusSnapshotStaleTTL());
    // With a TTL of 10 s and a stale window of 30 s, a snapshot is a hit until 10 s after its
    // build, stale from then through 40 s, and refused after that.
    if (snap.expiresAt + window < now) return out;
    out.state = "snapshot-stale";
  }
  out.body = std::move(snap.body);
  out.ageMS = cacheMillis(now - snap.builtAt);
  out.expiresAt = snap.expiresAt;
  out.ok = true;
  return out;
}

void startRelaySyncStatusSnapshotWorker(frame::App& app, std::chrono::nanoseconds interval) {
  if (!relaySyncStatusSnapshotEnabled() || !app.observability) return;
  // Half the TTL, 5 s by default, renews the snapshot before it expires as long as builds are
  // quicker than that.
  if (interval <= std::chrono::nanoseconds::zero()) interval = relaySyncStatusSnapshotTTL() / 2;
  app.startWorker("relay sync status snapshot", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    auto next = CacheClock::now();
    for (;;) {
      refreshRelaySyncStatusSnapshot(app, bg);
      // The deadline advances by the interval, so build time is not added to the pause: at 5 s and
      // a build of 2 s the worker sleeps 3 s. After an overrun the deadline moves up to now, so
      // missed rounds are not made up in a burst.
      next += std::chrono::duration_cast<CacheClock::duration>(interval);
      const auto now = CacheClock::now();
      if (next < now) next = now;
      if (!frame::sleepUnlessStopped(stop, std::chrono::duration_cast<frame::Duration>(next - now))) return;
    }
  });
}

bool reserveSyncStatusSnapshotAnswer(frame::App& app, const platform::http::Request& req, std::any& answer) {
  // The route's payload is then empty, so nothing asks to bypass the snapshot.
  if (req.method != "GET" || !req.raw_query.empty() || !req.body.empty() || req.body_too_large) return false;
  if (req.path != "/network/relay/sync/status" && req.path != "/sync/status") return false;
  relaySyncStatusSnapshotRead snap = readRelaySyncStatusSnapshot(app, CacheClock::now());
  if (!snap.ok) return false;
  answer = std::move(snap);
  return true;
}

void handleRelaySyncStatus(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const Json& query, frame::Instant start) {
  frame::stageTimings timings(start);
  const bool bypass = relaySyncStatusCacheBypass(query);
  if (!bypass) {
    // A request answered on the I/O thread serves the snapshot read that let it
    // be answered there, so it never falls back to a build.
    const auto* reserved = frame::inlineAnswer<relaySyncStatusSnapshotRead>(req);
    relaySyncStatusSnapshotRead snap =
        reserved ? *reserved : readRelaySyncStatusSnapshot(app, CacheClock::now());
    if (snap.ok) {
      timings.mark("snapshot_cache_hit");
      timings.setCacheStatus(snap.state);
      timings.finish("response");
      timings.writeHeader(w);
      // The body was encoded in advance and its own marker always says "snapshot", so these
      // headers alone tell a hit from a stale answer and give the age.
      w.headers().set("X-Relay-Cache", snap.state);
      w.headers().set("X-Relay-Snapshot-Age-Ms", std::to_string(snap.ageMS));
      frame::writePreencodedJSON(w, 200, *snap.body, start);
      return;
    }
  }
  const platform::Context ctx = platform::Context().with_timeout(1200ms);
  Json doc = relaySyncStatusPayloadCached(app, ctx, &req, query, &timings);
  std::string cache = relayCacheStatusFromPayload(doc);
  // The bypass path sets no cache marker, so the header gets its label here.
  if (cache.empty() && bypass) cache = "bypass";
  if (!cache.empty()) {
    w.headers().set("X-Relay-Cache", cache);
    timings.setCacheStatus(cache);
  }
  timings.finish("response");
  timings.writeHeader(w);
  frame::writeJSON(w, 200, doc, start);
}

void registerStatusHandlers(frame::HandlerTable& table) {
  // A path added here can be answered on the I/O thread only if reserveSyncStatusSnapshotAnswer
  // names it too.
  for (const char* path : {"/network/relay/sync/status", "/sync/status"}) {
    table.set(path, [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                       const Json& payload, frame::Instant start,
                       const frame::RouteSpec&) { handleRelaySyncStatus(app, w, req, payload, start); });
  }
}

}  // namespace meshd::observability
