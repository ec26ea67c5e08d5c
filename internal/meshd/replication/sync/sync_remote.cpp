// The pull of one peer's sync log into this node and the push of this node's
// log to one peer, over the peer's sync routes.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "meshd/chain/entry_writer.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_peer_apply.h"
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

// 16 MiB (16 * 1024 * 1024 bytes). It bounds the answers to export and apply requests alike, since
// both go through postRelaySyncJSON.
constexpr int64_t kDefaultWorkerMaxResponseBytes = 16777216;

// The steady clock does not follow changes to the wall time, so setting the host's clock in the
// middle of a pull cannot make the elapsed time negative.
int64_t sinceMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string peerURL(const relaySyncPeer& peer, std::string_view route) {
  // The routes passed in begin with a slash, so trailing ones are stripped from the base: one
  // ending in "//" still gives a single slash before the route.
  std::string base = peer.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(route);
}

// The peer's refusal as one text: its error code, else its message, else the fallback.
std::string remoteRefusal(const Json& answer, std::string_view fallback) {
  const Json& err = member(answer, "error");
  // A code of blanks counts as absent: code "  " with message "busy" gives "busy".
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
  // Not derived from the caller's context, so each checkpoint write can take up to two seconds
  // beyond the pull's own deadline.
  const platform::Context own = platform::Context().with_timeout(std::chrono::seconds(2));
  return updateRelaySyncCheckpoint(app, own, peerID, cursor, lastEventID, status, errorCode, lagEvents, 0);
}

std::string summaryStatus(const relaySyncApplySummary& s, bool hasMore) {
  // Errors win over lag: an unclean summary with more events waiting is "error", not "lagging".
  if (!s.clean()) return "error";
  return hasMore ? "lagging" : "ok";
}

}  // namespace

// One page of a peer's export as the pull reads it: the transport's error,
// else the peer's refusal, else the first event that does not decode, else
// the events.
struct relaySyncPulledPage {
  // Stays 0 when the request could not even be encoded.
  int status = 0;
  // At most one of err, refused and undecodable is set, because the fetch returns at the first of
  // them.
  std::optional<platform::Error> err;
  std::string schema;
  std::optional<std::string> refused;
  std::optional<std::string> undecodable;
  // Kept in the peer's order, which matters: the last event's id is the cursor that the next page
  // is asked from.
  std::vector<relaySyncEvent> events;
  // Each event's checks, when the page was fetched ahead; else empty.
  std::vector<relaySyncCheckedEvent> checked;
  bool hasMore = false;
};

namespace {

// Runs on the pulling thread and on the thread of a relaySyncExportFetch, so it puts its whole
// result in the returned page and touches no state of the pull.
relaySyncPulledPage fetchRelaySyncExportPage(frame::App& app, const platform::Context& ctx, const std::string& url,
                                             const std::string& peerBaseURL, const std::string& cursor,
                                             int64_t limit) {
  relaySyncPulledPage page;
  Json answer;
  std::tie(page.status, page.err) =
      postRelaySyncJSON(app, ctx, url, peerBaseURL,
                        Json::obj({{"cursor_event_id", cursor},
                                   {"limit", limit},
                                   {"max_response_bytes", relaySyncExportMaxBytes(Json())}}),
                        answer);
  // Read before the error is looked at: postRelaySyncJSON fills the answer for a status such as
  // 503 too, if the body parses, so a failed request can still report the peer's schema.
  page.schema = frame::relayString(member(answer, "schema"));
  if (page.err) return page;
  // An answer without a true "ok" is a refusal, even with status 200.
  if (!frame::relayBoolFromAny(member(answer, "ok"))) {
    page.refused = remoteRefusal(answer, "remote_export_failed");
    return page;
  }
  page.hasMore = frame::relayBoolFromAny(member(answer, "has_more"));
  // An "events" member that is missing or not an array gives a page without events, not an error.
  if (answer.is_object()) {
    auto it = answer.as_object().find("events");
    if (it != answer.as_object().end() && it->second.is_array()) {
      // The answer was read from text, so its items are taken apart as they are.
      for (Json& item : it->second.as_array()) {
        // Each item is moved out of the answer, so its events must not be read again after this
        // loop.
        auto e = decodeParsedRelaySyncEvent(std::move(item));
        if (!e) {
          page.undecodable = e.error().message();
          // One bad event voids the page: if the third of fifty fails, the two already decoded go
          // too, so nothing of the page is applied and the cursor stays in front of it.
          page.events.clear();
          return page;
        }
        page.events.push_back(std::move(*e));
      }
    }
  }
  return page;
}

// The signatures of a fetched page's certified transfers and chain entries'
// writers, verified on the fetching thread into the verifier's cache, so that
// the apply's own checks of the page do not wait for the verifier.
void verifyPulledPageAhead(frame::App& app, const platform::Context& ctx, const relaySyncPulledPage& page) {
  // The settlement payloads are held by value, but entries points into page.events, so the page
  // must not be changed or moved before both calls below have returned.
  std::vector<Json> payloads;
  std::vector<const Json*> entries;
  for (const relaySyncEvent& e : page.events) {
    const std::string source = frame::relayString(member(e.Payload, "source"));
    if (source == "system_chain") entries.push_back(&e.Payload);
    if (source != "settlement") continue;
    Json payload = relaySyncSettlementPayload(e);
    if (frame::relayString(member(payload, "event_type")) == ledger::kCertifiedTransferAppliedEvent)
      payloads.push_back(std::move(payload));
  }
  if (!payloads.empty()) ledger::verifyCertifiedTransferSignaturesAhead(app, ctx, payloads);
  if (!entries.empty()) chain::verifySystemChainEntryWritersAhead(app, ctx, entries);
}

}  // namespace

// A page fetched on its own thread; destroying it waits for the fetch.
class relaySyncExportFetch {
 public:
  // The thread starts in the initializer list and writes through this. It is declared after page_,
  // so page_ already exists when the fetch stores its result.
  template <class Fetch>
  relaySyncExportFetch(std::string from, Fetch fetch)
      : from(std::move(from)), thread_([this, fetch = std::move(fetch)] { page_ = fetch(); }) {}
  // Deleting the copies also rules out moves: the running thread holds this object's address, so
  // the object is handed from pull to pull by pointer.
  relaySyncExportFetch(const relaySyncExportFetch&) = delete;
  relaySyncExportFetch& operator=(const relaySyncExportFetch&) = delete;

  // May be called once: a second call would join a thread that is no longer joinable, which throws
  // std::system_error.
  relaySyncPulledPage take() {
    thread_.join();
    return std::move(page_);
  }

  // The cursor the page was asked from. It never changes, so the pull can compare it with its own
  // cursor while the fetch is still running.
  const std::string from;

 private:
  // Written by the fetching thread and read after the join; the join orders the two, so no lock is
  // needed.
  relaySyncPulledPage page_;
  std::jthread thread_;  // last: joined before page_ goes
};

// Defined here because relaySyncExportFetch is a complete type only in this file, and destroying
// the pointer to it needs the complete type.
relaySyncPullAhead::relaySyncPullAhead() = default;
// Blocks while a carried page is still being fetched, as the fetch joins its thread when
// destroyed.
relaySyncPullAhead::~relaySyncPullAhead() = default;

// Counts of zero, empty texts and a false has_more are left out, so a reader must take a missing
// "pulled" as 0 and a missing "error" as none.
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

// Returns the HTTP status with the error, if there is one. The answer is assigned once the body
// has parsed, whatever the status: a 503 with a JSON body gives "remote HTTP 503" and a filled
// answer, while a 503 with an HTML body gives the decode error and leaves the answer untouched.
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
  // An empty body is an error even with status 200, since callers need the "ok" member.
  if (res.body.empty()) {
    return {res.status,
            platform::Error(platform::ErrorCode::Unavailable, fmt::format("empty response from {}", url))};
  }
  auto parsed = platform::json::parse(res.body);
  if (!parsed) return {res.status, parsed.error().wrap("decode sync answer")};
  // Must stay ahead of the status check, or callers would lose the body of a failed answer.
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
  // A raw steady-clock count as noteRelaySyncBehind stored it; both sides must use the same clock
  // and tick. 0 means that no lag was noted, and gives false for any span.
  const int64_t at = app.replication->events.syncLastBehind;
  return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) < within;
}

void noteRelaySyncCaughtUp(frame::App& app, std::string_view peerID,
                           std::chrono::steady_clock::time_point askedAt) {
  if (!app.replication || peerID.empty()) return;
  auto& events = app.replication->events;
  std::lock_guard lock(events.syncCaughtUpMu);
  auto [it, added] = events.syncCaughtUpAt.try_emplace(std::string(peerID), askedAt);
  // Pulls may report out of order, so the later time stays: with 12 s stored, a report for 10 s
  // changes nothing.
  if (!added) it->second = std::max(it->second, askedAt);
}

// Nothing means that no catch-up with this peer is recorded, which callers must keep apart from a
// duration of zero.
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
  // Without replication state there is nothing to mark, yet the caller still gets a callable,
  // because an empty function is the sign for "already running".
  if (!state) return [] {};
  std::string key(frame::trimSpace(rawKey));
  // Peers without any key share this one slot, so they are pulled one at a time.
  if (key.empty()) key = "unknown";
  {
    std::lock_guard lock(state->syncPullMu);
    // Test and mark are one step under the lock; of two pulls started together for a key, one gets
    // the release and the other the empty function.
    if (!state->syncPeerPullActive.insert(key).second) return {};
  }
  // Holds a plain pointer to the state, so it must be called before the app's replication state is
  // destroyed. If it is never called, the key stays blocked.
  return [state, key] {
    std::lock_guard lock(state->syncPullMu);
    state->syncPeerPullActive.erase(key);
  };
}

// Takes the peer's slot, finds the start cursor from the stored checkpoint, then fetches, applies
// and records page by page. Each page's checkpoint is written before the next page is applied, so
// a pull that stops halfway is resumed from the last recorded page.
relaySyncRemoteResult pullRelaySyncPeer(frame::App& app, const platform::Context& ctx, int64_t limit,
                                        int64_t pages, const relaySyncPeer& peer, relaySyncPullAhead* carry) {
  const auto start = std::chrono::steady_clock::now();
  relaySyncRemoteResult r;
  r.PeerID = peer.PeerID;
  r.BaseURL = peer.BaseURL;
  std::string key(frame::trimSpace(peer.PeerID));
  if (key.empty()) key = std::string(frame::trimSpace(peer.BaseURL));
  auto release = beginRelaySyncPeerPull(app, key);
  // Not a failure: another pull of this peer holds the slot, so this one reports OK without having
  // asked the peer anything.
  if (!release) {
    r.OK = true;
    r.Checkpoint = "already_running";
    r.ElapsedMS = sinceMS(start);
    return r;
  }
  // Frees the slot on each of the returns below; a return that missed it would leave the peer
  // "already_running" for good.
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
  // A configured 800 becomes 500.
  if (lookback > 500) lookback = 500;
  auto startCursor = relaySyncPullCursor(app, ctx, stored->cursor, stored->lastEventID, lookback);
  if (!startCursor) {
    r.Error = startCursor.error().message();
    return r;
  }
  r.OK = true;

  const relaySyncApplyOrigin origin{peer.PeerID, peer.BaseURL};
  // By value: a page fetched ahead for the next pull may outlive this one.
  const auto fetch = [&app, &ctx, url = peerURL(peer, "/network/relay/sync/export"), base = peer.BaseURL,
                      limit](const std::string& from) {
    return fetchRelaySyncExportPage(app, ctx, url, base, from, limit);
  };
  std::string cursor = *startCursor;
  // The page after the one being applied is fetched and decoded meanwhile,
  // from where that page ends; it is used only when the apply moves the
  // cursor there, so the pages are applied in the same order as one by one.
  // The pull before this one may have fetched this pull's first page so.
  std::unique_ptr<relaySyncExportFetch> ahead;
  // Leaves carry->page empty. If this pull fails, the fetch is waited for and dropped with it, and
  // the next pull starts without a carried page.
  if (carry) ahead = std::move(carry->page);
  for (int64_t page = 0; page < pages; ++page) {
    const auto pageStart = std::chrono::steady_clock::now();
    std::optional<relaySyncPulledPage> fetched;
    if (ahead && ahead->from == cursor) fetched = ahead->take();
    ahead.reset();  // one not taken is waited for and dropped
    // A fetch ahead that failed on the way is tried again now, as the pull
    // one by one would have fetched the page now.
    if (!fetched || fetched->err) fetched = fetch(cursor);
    relaySyncPulledPage& got = *fetched;
    // Copied before the failures are looked at, so a failed pull still reports the HTTP status,
    // time and schema.
    r.HTTPStatus = got.status;
    r.ElapsedMS = sinceMS(start);
    r.RemoteSchema = std::move(got.schema);
    // This failure and the two after it store the unmoved cursor with status "error", so the next
    // pull asks for the same page again.
    if (got.err) {
      r.OK = false;
      r.Error = got.err->message();
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "pull_failed", 0);
      return r;
    }
    if (got.refused) {
      r.OK = false;
      r.Error = std::move(*got.refused);
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", r.Error, 0);
      return r;
    }
    if (got.undecodable) {
      r.OK = false;
      r.Error = std::move(*got.undecodable);
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "apply_failed", 0);
      return r;
    }
    std::vector<relaySyncEvent>& events = got.events;
    const bool hasMore = got.hasMore;
    // A fetch ahead needs someone to use it: a later page of this pull or the caller's carry. With
    // pages = 3 and no carry, pages 0 and 1 fetch ahead and page 2 does not.
    if (hasMore && (page + 1 < pages || carry) && !events.empty()) {
      std::string next(frame::trimSpace(events.back().EventID));
      // An empty id or the current cursor would only fetch this same page again.
      if (!next.empty() && next != cursor)
        ahead = std::make_unique<relaySyncExportFetch>(next, [&app, &ctx, fetch, next] {
          relaySyncPulledPage fetched = fetch(next);
          verifyPulledPageAhead(app, ctx, fetched);
          if (!fetched.err && !fetched.refused && !fetched.undecodable) {
            fetched.checked.reserve(fetched.events.size());
            for (const relaySyncEvent& e : fetched.events) fetched.checked.push_back(checkRelaySyncEvent(e));
          }
          return fetched;
        });
    }
    relaySyncApplySummary summary;
    // The checks made by the fetch ahead are handed over with the events; for a page fetched just
    // now the list is empty.
    if (auto st = applyRelaySyncEvents(app, ctx, events, std::move(got.checked), origin, summary); !st) {
      r.OK = false;
      r.Error = st.error().message();
      (void)persistRelaySyncCheckpoint(app, peer.PeerID, cursor, "", "error", "apply_failed", 0);
      return r;
    }
    r.Pulled += static_cast<int64_t>(events.size());
    r.Applied.add(summary);
    // Comes from what the apply reached, not from the page's last event. When the two differ, the
    // page fetched ahead does not match the cursor and is dropped at the next turn.
    std::string next = relaySyncAppliedCursor(cursor, summary);
    r.NextCursor = next;
    r.HasMore = hasMore;
    if (hasMore) noteRelaySyncBehind(app);
    // The page is applied by now, but without a stored cursor the pull stops here instead of
    // running further ahead of its checkpoint.
    if (auto st = persistRelaySyncCheckpoint(app, peer.PeerID, next, summary.LastEventID,
                                             summaryStatus(summary, hasMore), "", hasMore ? 1 : 0);
        !st) {
      r.OK = false;
      r.Error = "checkpoint update: " + st.error().message();
      return r;
    }
    // Recorded under the id derived from the peer's base URL, not under peer.PeerID, so
    // relaySyncCaughtUpAgo must be asked with that derived id.
    if (!hasMore && summary.clean())
      noteRelaySyncCaughtUp(app, frame::stableRelayPeerID(peer.BaseURL), pageStart);
    // An unmoved cursor would fetch the same page until the page limit, so it ends the pull.
    if (!hasMore || next == cursor) break;
    cursor = next;
    // A page cut off by the deadline loses all its work: the next one waits
    // for the caller's next pull when the time left would not hold it twice.
    const auto left = ctx.remaining();
    // If this page took 1.5 s, another one needs 3 s left; with 2.5 s the pull ends here. Without
    // a deadline there is no such limit.
    if (left && *left < 2 * (std::chrono::steady_clock::now() - pageStart)) break;
  }
  // The page fetched ahead when the pull ends with its peer still ahead goes
  // to the next pull.
  if (carry) carry->page = std::move(ahead);
  // Judged on the totals of all pages, so it can replace the status that the last page alone has
  // just stored.
  const std::string overall = summaryStatus(r.Applied, r.HasMore);
  (void)persistRelaySyncCheckpoint(app, peer.PeerID, r.NextCursor.empty() ? cursor : r.NextCursor,
                                   r.Applied.LastEventID, overall, "", r.HasMore ? 1 : 0);
  r.Checkpoint = overall == "lagging" ? "lagging" : "ok";
  return r;
}

// Exports a page of this node's log, posts it and moves on from where it ended. It stores no
// checkpoint itself: the start comes from the payload, and the caller has to keep NextCursor to go
// on later. After a failure, Pushed and NextCursor still describe the pages that got through.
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
    // Nothing left to send is a success, and the peer is not contacted for it.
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
    // Counts the events of the pages the peer answered with "ok", whatever it did with each; the
    // peer's own counts go into Applied.
    r.Pushed += static_cast<int64_t>(exported->events.size());
    relaySyncApplySummary remote = relaySyncApplySummaryFromJSON(member(answer, "summary"));
    remote.LastReceivedEvent.clear();
    r.Applied.add(remote);
    std::string next = exported->nextCursor;
    // Falls back from the export's cursor to the peer's last event id, then to the old cursor. In
    // the last case next equals cursor and the loop ends below instead of sending the page again.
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
