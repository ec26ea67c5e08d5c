// The pull of one peer's sync log into this node and the push of this node's
// log to one peer, over the peer's sync routes.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

constexpr int64_t kDefaultWorkerMaxResponseBytes = 16777216;

int64_t sinceMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string peerURL(const relaySyncPeer& peer, std::string_view route) {
  std::string base = peer.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(route);
}

// The peer's refusal as one text: its error code, else its message, else the fallback.
std::string remoteRefusal(const Json& answer, std::string_view fallback) {
  const Json& err = member(answer, "error");
  for (auto key : {"code", "message"}) {
    std::string t(frame::trimSpace(frame::relayString(member(err, key))));
    if (!t.empty()) return t;
  }
  return std::string(fallback);
}

// A checkpoint is written even after the pull's own deadline has passed.
platform::Status persistRelaySyncCheckpoint(frame::App& app, std::string_view peerID, std::string_view cursor,
                                            std::string_view lastEventID, std::string_view status,
                                            std::string_view errorCode, int64_t lagEvents) {
  const platform::Context own = platform::Context().with_timeout(std::chrono::seconds(2));
  return updateRelaySyncCheckpoint(app, own, peerID, cursor, lastEventID, status, errorCode, lagEvents, 0);
}

std::string summaryStatus(const relaySyncApplySummary& s, bool hasMore) {
  if (!s.clean()) return "error";
  return hasMore ? "lagging" : "ok";
}

}  // namespace

Json relaySyncRemoteResultJSON(const relaySyncRemoteResult& r) {
  Json out = Json::rec({{"peer_id", r.PeerID}, {"base_url", r.BaseURL}, {"ok", r.OK}});
  if (!r.Error.empty()) out.set("error", r.Error);
  if (r.Pulled != 0) out.set("pulled", r.Pulled);
  if (r.Pushed != 0) out.set("pushed", r.Pushed);
  out.set("applied", relaySyncApplySummaryJSON(r.Applied));
  if (!r.NextCursor.empty()) out.set("next_cursor", r.NextCursor);
  if (r.HasMore) out.set("has_more", true);
  if (r.HTTPStatus != 0) out.set("http_status", r.HTTPStatus);
  if (r.ElapsedMS != 0) out.set("elapsed_ms", r.ElapsedMS);
  if (!r.Checkpoint.empty()) out.set("checkpoint", r.Checkpoint);
  out.set("raw_sql_public", false);
  out.set("event_sync", true);
  if (!r.RemoteSchema.empty()) out.set("remote_schema", r.RemoteSchema);
  return out;
}

std::pair<int, std::optional<platform::Error>> postRelaySyncJSON(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const std::string& url,
                                                                 const std::string& peerBaseURL,
                                                                 const Json& body, Json& answer) {
  auto encoded = platform::json::dump(body, {.escape = {.html = false}});
  if (!encoded) return {0, encoded.error().wrap("encode sync request")};
  traffic::relayOutboundRequest req;
  req.Method = "POST";
  req.URL = url;
  req.Body = std::move(*encoded);
  req.ContentType = "application/json";
  req.RequestClass = "P2";
  req.RouteGroup = traffic::relayOutboundRouteGroup(traffic::relayOutboundTarget(url).path);
  req.MaxResponseBytes =
      frame::envPositiveInt("RELAY_SYNC_EVENT_WORKER_MAX_RESPONSE_BYTES", kDefaultWorkerMaxResponseBytes);
  req.PeerBaseURL = peerBaseURL;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, req);
  if (res.error) return {res.status, res.error};
  if (res.body.empty()) {
    return {res.status,
            platform::Error(platform::ErrorCode::Unavailable, fmt::format("empty response from {}", url))};
  }
  auto parsed = platform::json::parse(res.body);
  if (!parsed) return {res.status, parsed.error().wrap("decode sync answer")};
  answer = std::move(*parsed);
  if (res.status < 200 || res.status > 299) {
    return {res.status,
            platform::Error(platform::ErrorCode::Unavailable, fmt::format("remote HTTP {}", res.status))};
  }
  return {res.status, std::nullopt};
}

void noteRelaySyncBehind(frame::App& app) {
  if (app.replication)
    app.replication->events.syncLastBehind = std::chrono::steady_clock::now().time_since_epoch().count();
}

bool relaySyncBehindWithin(frame::App& app, frame::Duration within) {
  if (!app.replication) return false;
  using Clock = std::chrono::steady_clock;
  const int64_t at = app.replication->events.syncLastBehind;
  return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) < within;
}

void noteRelaySyncCaughtUp(frame::App& app, std::string_view peerID,
                           std::chrono::steady_clock::time_point askedAt) {
  if (!app.replication || peerID.empty()) return;
  auto& events = app.replication->events;
  std::lock_guard lock(events.syncCaughtUpMu);
  auto [it, added] = events.syncCaughtUpAt.try_emplace(std::string(peerID), askedAt);
  if (!added) it->second = std::max(it->second, askedAt);
}

std::optional<frame::Duration> relaySyncCaughtUpAgo(frame::App& app, std::string_view peerID) {
  if (!app.replication) return std::nullopt;
  auto& events = app.replication->events;
  std::lock_guard lock(events.syncCaughtUpMu);
  auto it = events.syncCaughtUpAt.find(std::string(peerID));
  if (it == events.syncCaughtUpAt.end()) return std::nullopt;
  return std::chrono::duration_cast<frame::Duration>(std::chrono::steady_clock::now() - it->second);
}

std::function<void()> beginRelaySyncPeerPull(frame::App& app, std::string_view rawKey) {
  State* state = app.replication.get();
  if (!state) return [] {};
  std::string key(frame::trimSpace(rawKey));
  if (key.empty()) key = "unknown";
  {
    std::lock_guard lock(state->syncPullMu);
    if (!state->syncPeerPullActive.insert(key).second) return {};
  }
  return [state, key] {
    std::lock_guard lock(state->syncPullMu);
    state->syncPeerPullActive.erase(key);
  };
}

relaySyncRemoteResult pullRelaySyncPeer(frame::App& app, const platform::Context& ctx, int64_t limit,
                                        int64_t pages, const relaySyncPeer& peer) {
  const auto start = std::chrono::steady_clock::now();
  relaySyncRemoteResult r;
  r.PeerID = peer.PeerID;
  r.BaseURL = peer.BaseURL;
  std::string key(frame::trimSpace(peer.PeerID));
  if (key.empty()) key = std::string(frame::trimSpace(peer.BaseURL));
  auto release = beginRelaySyncPeerPull(app, key);
  if (!release) {
    r.OK = true;
    r.Checkpoint = "already_running";
    r.ElapsedMS = sinceMS(start);
    return r;
  }
  struct releaseOnExit {
    std::function<void()> fn;
    ~releaseOnExit() { fn(); }
  } guard{std::move(release)};

  auto stored = relaySyncPeerCheckpoint(app, ctx, peer.PeerID);
  if (!stored) {
    r.Error = stored.error().message();
    return r;
  }
  if (stored->disabled) {
    r.Error = "checkpoint_disabled";
    r.Checkpoint = "disabled";
    return r;
  }
  int64_t lookback = frame::envPositiveInt("RELAY_SYNC_EVENT_WORKER_LOOKBACK", 100);
  if (lookback > 500) lookback = 500;
  auto startCursor = relaySyncPullCursor(app, ctx, stored->cursor, stored->lastEventID, lookback);
  if (!startCursor) {
    r.Error = startCursor.error().message();
    return r;
  }
  r.OK = true;

  const relaySyncApplyOrigin origin{peer.PeerID, peer.BaseURL};
  const std::string url = peerURL(peer, "/network/relay/sync/export");
  std::string cursor = *startCursor;
  for (int64_t page = 0; page < pages; ++page) {
    const auto pageStart = std::chrono::steady_clock::now();
    Json answer;
    auto [status, err] =
        postRelaySyncJSON(app, ctx, url, peer.BaseURL,
                          Json::obj({{"cursor_event_id", cursor},
                                     {"limit", limit},
                                     {"max_response_bytes", relaySyncExportMaxBytes(Json())}}),
                          answer);
    r.HTTPStatus = status;
    r.ElapsedMS = sinceMS(start);
    r.RemoteSchema = frame::relayString(member(answer, "schema"));
    if (err) {
      r.OK = false;
      r.Error = err->message();
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "pull_failed", 0);
      return r;
    }
    if (!frame::relayBoolFromAny(member(answer, "ok"))) {
      r.OK = false;
      r.Error = remoteRefusal(answer, "remote_export_failed");
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", r.Error, 0);
      return r;
    }
    std::vector<relaySyncEvent> events;
    const Json& list = member(answer, "events");
    if (list.is_array()) {
      for (const Json& item : list.as_array()) {
        auto e = decodeRelaySyncEvent(item);
        if (!e) {
          r.OK = false;
          r.Error = e.error().message();
          (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "apply_failed", 0);
          return r;
        }
        events.push_back(std::move(*e));
      }
    }
    relaySyncApplySummary summary;
    if (auto st = applyRelaySyncEvents(app, ctx, events, origin, summary); !st) {
      r.OK = false;
      r.Error = st.error().message();
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "apply_failed", 0);
      return r;
    }
    const bool hasMore = frame::relayBoolFromAny(member(answer, "has_more"));
    r.Pulled += static_cast<int64_t>(events.size());
    r.Applied.add(summary);
    std::string next = relaySyncAppliedCursor(cursor, summary);
    r.NextCursor = next;
    r.HasMore = hasMore;
    if (hasMore) noteRelaySyncBehind(app);
    if (auto st = persistRelaySyncCheckpoint(app, peer.PeerID, next, summary.LastEventID,
                                             summaryStatus(summary, hasMore), "", hasMore ? 1 : 0);
        !st) {
      r.OK = false;
      r.Error = "checkpoint update: " + st.error().message();
      return r;
    }
    if (!hasMore && summary.clean())
      noteRelaySyncCaughtUp(app, frame::stableRelayPeerID(peer.BaseURL), pageStart);
    if (!hasMore || next == cursor) break;
    cursor = next;
    // A page cut off by the deadline loses all its work: the next one waits
    // for the caller's next pull when the time left would not hold it twice.
    const auto left = ctx.remaining();
    if (left && *left < 2 * (std::chrono::steady_clock::now() - pageStart)) break;
  }
  const std::string overall = summaryStatus(r.Applied, r.HasMore);
  (void)persistRelaySyncCheckpoint(app, peer.PeerID, r.NextCursor.empty() ? cursor : r.NextCursor,
                                   r.Applied.LastEventID, overall, "", r.HasMore ? 1 : 0);
  r.Checkpoint = overall == "lagging" ? "lagging" : "ok";
  return r;
}

relaySyncRemoteResult pushRelaySyncPeer(frame::App& app, const platform::Context& ctx, const Json& payload,
                                        int64_t pages, const relaySyncPeer& peer) {
  const auto start = std::chrono::steady_clock::now();
  relaySyncRemoteResult r;
  r.PeerID = peer.PeerID;
  r.BaseURL = peer.BaseURL;
  r.OK = true;
  std::string cursor = relaySyncRequestCursor(payload);
  const int64_t limit = relaySyncLimit(payload);
  const std::string url = peerURL(peer, "/network/relay/sync/apply");
  for (int64_t page = 0; page < pages; ++page) {
    auto exported = exportRelaySyncEvents(app, ctx, relaySyncPayloadWithCursor(payload, cursor, limit));
    if (!exported) {
      r.OK = false;
      r.Error = exported.error().message();
      return r;
    }
    if (exported->events.empty()) {
      r.NextCursor = exported->nextCursor;
      r.HasMore = false;
      return r;
    }
    Json events = Json::array();
    for (const auto& e : exported->events) events.push_back(relaySyncEventJSON(e));
    Json answer;
    auto [status, err] =
        postRelaySyncJSON(app, ctx, url, peer.BaseURL, Json::obj({{"events", std::move(events)}}), answer);
    r.HTTPStatus = status;
    r.ElapsedMS = sinceMS(start);
    r.RemoteSchema = frame::relayString(member(answer, "schema"));
    if (err) {
      r.OK = false;
      r.Error = err->message();
      return r;
    }
    if (!frame::relayBoolFromAny(member(answer, "ok"))) {
      r.OK = false;
      r.Error = remoteRefusal(answer, "remote_apply_failed");
      return r;
    }
    r.Pushed += static_cast<int64_t>(exported->events.size());
    relaySyncApplySummary remote = relaySyncApplySummaryFromJSON(member(answer, "summary"));
    remote.LastReceivedEvent.clear();
    r.Applied.add(remote);
    std::string next = exported->nextCursor;
    if (next.empty()) next = remote.LastEventID;
    if (next.empty()) next = cursor;
    r.NextCursor = next;
    r.HasMore = exported->hasMore;
    if (!r.HasMore || next == cursor) break;
    cursor = next;
  }
  return r;
}

}  // namespace meshd::replication
