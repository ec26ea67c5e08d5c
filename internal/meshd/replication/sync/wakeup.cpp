// The wakeup of peers: a writing relay sends every sync peer its own heads
// shortly after a settlement event, and a woken relay soon pulls the sender.
#include <algorithm>
#include <semaphore>
#include <thread>

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// Tells peers about new events and turns what they tell this relay into pulls. On the sending side
// a burst of requests collapses into one timer, whose callback reads the current heads and posts
// them to the peers in parallel under one deadline. On the receiving side the handler compares
// advertised heads with recorded ones and, when behind a listed peer, schedules a delayed run
// against it. Waiting work is kept in the replication State, as a flag for the broadcast and a set
// of URLs for the pulls, each under its own mutex and cleared before its work begins.
constexpr int64_t kMaxWakeupConcurrency = 32;

frame::Duration boundedDuration(const char* key, frame::Duration def, frame::Duration lo,
                                frame::Duration hi) {
  // Values outside the range are pulled to its nearer end, not rejected: a coalesce time of 5s
  // becomes 2s, and one of 10ms becomes 50ms.
  return std::clamp(frame::envDuration(key, def), lo, hi);
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The caller appends a path that starts with a slash, so each trailing slash goes, however many
  // there are.
  return url;
}

void sendWakeup(frame::App& app, const platform::Context& ctx, const std::string& target,
                const std::string& body, const Json& heads) {
  traffic::relayOutboundRequest req;
  req.Method = "POST";
  req.URL = withoutTrailingSlash(target) + "/network/relay/events/wakeup";
  req.Body = body;
  req.ContentType = "application/json";
  req.RequestClass = "P2";
  req.RouteGroup = "events_wakeup";
  // The key is derived from the target and the heads alone, so repeating the same news to the same
  // peer reuses the key, while a moved head gives a new payload to derive it from. If no ID can be
  // made, the key is left empty and the wakeup still goes out.
  req.IdempotencyKey =
      frame::stablePayloadID("events_wakeup", Json::obj({{"target", target}, {"heads", heads}})).value_or("");
  req.MaxResponseBytes = 65536;
  req.PeerBaseURL = target;
  (void)traffic::doRelayOutbound(&app, ctx, req);  // a lost wakeup is made good by anti-entropy
}

}  // namespace

bool relaySyncWakeupEnabled() {
  // On unless the setting is exactly "0"; an unset variable leaves wakeups enabled.
  return frame::getenvClean("RELAY_SYNC_WAKEUP_ENABLED") != "0";
}
frame::Duration relaySyncWakeupCoalesce() {
  return boundedDuration("RELAY_SYNC_WAKEUP_COALESCE", 250ms, 50ms, 2s);
}
frame::Duration relaySyncWakeupTimeout() {
  return boundedDuration("RELAY_SYNC_WAKEUP_TIMEOUT", 3s, 1s, 15s);
}
int64_t relaySyncWakeupConcurrency() {
  // The upper bound must not exceed the semaphore's compile-time maximum in
  // broadcastRelaySyncWakeup, so both use the same constant. A setting of 100 gives 32.
  return std::clamp<int64_t>(frame::envPositiveInt("RELAY_SYNC_WAKEUP_CONCURRENCY", 8), 1,
                             kMaxWakeupConcurrency);
}
bool relaySyncWakeupPullEnabled() {
  return frame::getenvClean("RELAY_SYNC_WAKEUP_PULL_ENABLED") != "0";
}
frame::Duration relaySyncWakeupPullDelay() {
  return boundedDuration("RELAY_SYNC_WAKEUP_PULL_DELAY", 100ms, 25ms, 1s);
}

std::vector<std::string> relaySortedMapKeys(const std::map<std::string, int64_t>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m)
    if (!k.empty()) out.push_back(k);
  return out;  // a std::map is already in key order
}

void requestRelaySyncWakeup(frame::App& app) {
  State* state = app.replication.get();
  // Without a State there is nowhere to keep the flag, and without a pool no broadcast is
  // scheduled; either way the request is dropped silently.
  if (!state || !app.hotPool() || !relaySyncWakeupEnabled()) return;
  {
    std::lock_guard lock(state->events.syncWakeupMu);
    if (state->events.syncWakeupScheduled) return;  // the pending broadcast carries this change too
    state->events.syncWakeupScheduled = true;
  }
  state->events.timers.after(app, relaySyncWakeupCoalesce(), [&app, state](std::stop_token stop) {
    {
      std::lock_guard lock(state->events.syncWakeupMu);
      // Cleared before the heads are read. An event that settles during the broadcast can then
      // schedule another one; clearing afterwards would lose that request.
      state->events.syncWakeupScheduled = false;
    }
    // Its own deadline, not the requester's; the node's close ends it.
    const platform::Context ctx = platform::Context(stop).with_timeout(relaySyncWakeupTimeout());
    if (auto st = broadcastRelaySyncWakeup(app, ctx); !st)
      platform::log::warn("relay sync wakeup broadcast failed", {{"error", st.error()}});
  });
}

platform::Status broadcastRelaySyncWakeup(frame::App& app, const platform::Context& ctx) {
  const std::string own = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
  // A relay with no configured address has no source to name in the wakeup, so there is nothing to
  // send, and that counts as success.
  if (own.empty()) return {};
  const std::string ownID = frame::stableRelayPeerID(own);
  // Own events are looked up under both the derived peer ID and the base URL.
  const auto heads = relayEventHeadsByDomain(app, ctx, {ownID, own});
  if (heads.empty()) return {};
  Json headsJSON = Json::object();
  Json domains = Json::array();
  for (const auto& [d, v] : heads) headsJSON.set(d, v);
  for (auto& d : relaySortedMapKeys(heads)) domains.push_back(std::move(d));
  auto body = platform::json::dump(Json::obj({{"schema", "orvek.relay.events.wakeup.v1"},
                                              {"source_peer_id", ownID},
                                              {"source_relay_url", own},
                                              {"domains", std::move(domains)},
                                              {"heads", headsJSON}}),
                                   {.escape = {.html = false}});
  if (!body) return platform::fail(std::move(body.error()).wrap("wakeup document"));

  std::vector<std::string> targets;
  for (const auto& p : relaySyncPeersOf(app, ctx, nullptr)) {
    const std::string url = frame::normalizeRelayBaseURL(p.BaseURL);
    // Comparing normalized URLs drops this relay even when its entry is not marked as self, and
    // sends one wakeup to a peer listed twice.
    if (url.empty() || url == own || p.IsSelf ||
        std::find(targets.begin(), targets.end(), url) != targets.end())
      continue;
    targets.push_back(url);
  }
  if (targets.empty()) return {};
  // No more slots than targets: with a limit of 8, three targets get 3 slots and forty get 8. The
  // list is not empty here, so there is at least one slot.
  std::counting_semaphore<kMaxWakeupConcurrency> slots(
      std::min<int64_t>(static_cast<int64_t>(targets.size()), relaySyncWakeupConcurrency()));
  std::vector<std::jthread> sends;
  for (const auto& target : targets) {
    if (ctx.done()) break;
    // Waits in short steps so that a deadline or shutdown is noticed while all slots are taken.
    // The inner break leaves only this wait; the check after it ends the outer loop, so no send
    // starts without a slot.
    while (!slots.try_acquire_for(20ms))
      if (ctx.done()) break;
    if (ctx.done()) break;
    // The target is copied because the loop moves on, while the rest is borrowed from this frame.
    // That holds only because the threads are joined before the frame ends; keep the vector
    // declared after the slots, so that it is destroyed first.
    sends.emplace_back([&app, &ctx, &slots, &body, &headsJSON, target] {
      sendWakeup(app, ctx, target, *body, headsJSON);
      slots.release();
    });
  }
  sends.clear();  // waits for every started send
  // The deadline is tested first, so a broadcast that has both expired and been stopped reports a
  // timeout. Failures of single sends do not show in this status.
  if (ctx.expired())
    return platform::fail(platform::ErrorCode::Timeout, "wakeup broadcast deadline exceeded");
  if (ctx.stop_requested()) return platform::fail(platform::ErrorCode::Canceled, "wakeup broadcast canceled");
  return {};
}

void scheduleRelaySyncPull(frame::App& app, std::string_view peerURL) {
  scheduleRelaySyncPullAfter(app, peerURL, relaySyncWakeupPullDelay());
}

void scheduleRelaySyncPullAfter(frame::App& app, std::string_view peerURL, frame::Duration delay) {
  // The normalized URL is the key of the pending set, so different spellings that normalize alike
  // share one timer.
  const std::string url = frame::normalizeRelayBaseURL(peerURL);
  State* state = app.replication.get();
  if (!state || !app.hotPool() || url.empty() || !relaySyncWakeupPullEnabled()) return;
  {
    std::lock_guard lock(state->syncPullMu);
    // A pull already waiting for this peer covers the new request, which keeps the first timer and
    // its delay.
    if (!state->events.syncPullScheduled.insert(url).second) return;
  }
  state->events.timers.after(app, delay, [&app, state, url, delay](std::stop_token stop) {
    {
      std::lock_guard lock(state->syncPullMu);
      // Erased before the run, so a wakeup that arrives during it can queue a further pull. The
      // rescheduling below needs this too: with the URL still in the set, its insert would fail
      // and no retry would follow.
      state->events.syncPullScheduled.erase(url);
    }
    // Behind a run of the same peer, not beside it: it may have passed the
    // events that woke this one.
    if (!runAntiEntropyPeerAlone(app, platform::Context(stop).with_timeout(relaySyncWakeupTimeout()), url) &&
        !stop.stop_requested())
      scheduleRelaySyncPullAfter(app, url, delay);
  });
}

void handleRelayEventsWakeup(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, const Json& body, frame::Instant start) {
  // The reads and the cursor write share this one second. The pull itself runs later from a timer
  // with its own deadline.
  const platform::Context ctx = platform::Context().with_timeout(1s);
  std::string sender;
  // The sender's ID is taken from the request's claim first, then from the body, and last derived
  // from the URL the body gives.
  if (auto claimed = frame::relayPeerID(req); claimed.found)
    sender = std::string(frame::trimSpace(claimed.id));
  if (sender.empty())
    sender = frame::firstPayloadString(body, {"source_peer_id", "origin_peer_id", "peer_id"});
  const std::string senderURLText = frame::firstPayloadString(body, {"source_relay_url", "origin_relay_url"});
  if (sender.empty() && !senderURLText.empty()) sender = frame::stableRelayPeerID(senderURLText);
  const std::string senderURL = frame::normalizeRelayBaseURL(
      frame::firstPayloadString(body, {"source_relay_url", "origin_relay_url", "relay_url"}));

  const auto domains =
      relayEventPullDomains(body, "", frame::firstPayloadString(body, {"event_domain", "domain"}));
  int64_t pending = 0;
  const Json& heads = member(body, "heads");
  for (const auto& d : domains) {
    const Json* advertised = heads.find(d);
    // A domain without an entry of its own in the heads falls back to the single head of the body,
    // so one number can stand for several domains.
    if (!advertised) advertised = body.find("last_event_id");
    if (!advertised) advertised = body.find("head_event_id");
    const int64_t head = advertised ? frame::relayInt(*advertised) : 0;
    if (head <= 0) continue;
    const int64_t recorded = relayPeerEventHeadAny(app, ctx, d, {sender, senderURL});
    // Only domains that are behind add to the sum. Advertised 120 against recorded 100 adds 20;
    // advertised 50 against recorded 60 adds nothing and does not reduce the 20.
    if (recorded < head) pending += head - recorded;
  }

  if (pending > 0 && !senderURL.empty()) {
    bool peer = false;
    // The URL comes from the body, so it must match a listed peer other than this relay before it
    // is pulled.
    for (const auto& p : relaySyncPeersOf(app, ctx, &req))
      if (!p.IsSelf && frame::normalizeRelayBaseURL(p.BaseURL) == senderURL) peer = true;
    if (peer) {
      if (app.hotPool() && frame::explorerTableExists(app, ctx, "relay_sync_cursors")) {
        // The cursor row is a best-effort note of the lag. A missing table, no connection or a
        // failed insert does not hold back the pull below. A repeated wakeup replaces the counts
        // instead of adding to them.
        if (auto conn = app.hotPool()->acquire(ctx)) {
          (void)conn->exec(ctx,
                           "INSERT INTO relay_sync_cursors (source_peer_id, target_peer_id, lag_events,"
                           " lag_seconds, pending_events, failed_events, last_error, updated_at)"
                           " VALUES ($1, $2, $3, 0, $3, 0, NULL, now())"
                           " ON CONFLICT (source_peer_id, target_peer_id) DO UPDATE SET"
                           " lag_events = EXCLUDED.lag_events, lag_seconds = 0,"
                           " pending_events = EXCLUDED.pending_events, failed_events = 0, last_error = NULL,"
                           " updated_at = now()",
                           {sender, frame::stableRelayPeerID(frame::configuredRelayBaseURL()), pending});
        }
      }
      scheduleRelaySyncPull(app, senderURL);
      requestRelaySyncEventPull(app);
    }
  }

  Json domainList = Json::array();
  for (const auto& d : domains) domainList.push_back(d);
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
      traffic::relayTrafficPolicy(&app, ctx).IdlePullInterval);
  // The answer is 202 even when nothing is pending or the sender is not a listed peer;
  // pull_recommended follows the pending count alone and does not say that a pull was scheduled.
  frame::writeJSON(w, 202,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.events.wakeup.v1"},
                              {"status", "accepted"},
                              {"source_peer_id", sender.empty() ? Json() : Json(sender)},
                              {"event_domains", std::move(domainList)},
                              {"pending_hint_events", pending},
                              {"pull_recommended", pending > 0},
                              {"coalesce_ms", 500},
                              {"idle_pull_after_ms", static_cast<int64_t>(idle.count())},
                              {"local_heads", relayEventHeadsJSON(app, ctx)}}),
                   start);
}

}  // namespace meshd::replication
