// Network event anti-entropy: one peer's "operation" and "settlement" events
// after the heads this node recorded for it, pulled, applied and the heads
// moved on; the background task over every sync peer; the sampled history.
#include <algorithm>
#include <limits>

#include "meshd/frame/answers.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/frame/worker_leases.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// A run that only plans keeps this status. "converged" says that no outbound call failed in either
// domain, not that the heads match: a run that stopped on its page cap also ends with it.
constexpr std::string_view kStatusPlanned = "planned";
constexpr std::string_view kStatusConverged = "converged";
constexpr std::string_view kStatusFailed = "failed";

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The result as it stands before any peer is called. A dry run returns it with a null run_id; a
// real run overwrites the status and the counts, and next_step only when it converged, so a failed
// run still says to compare heads.
Json runResult() {
  return Json::obj({{"status", std::string(kStatusPlanned)},
                    {"domains", Json::arr({std::string(kRelayEventDomainOperation),
                                           std::string(kRelayEventDomainSettlement)})},
                    {"missing_events", 0},
                    {"pulled_events", 0},
                    {"applied_events", 0},
                    {"next_step", "compare event heads"}});
}

// Stores the run as sampled and puts its id (or null) into the result. The row is written
// under a deadline of its own: a peer call that used up the run's deadline must not also
// lose the record of that failed run.
void storeRun(frame::App& app, const std::string& url, bool dryRun, Json& result, int64_t conflicts) {
  const platform::Context ctx = platform::Context().with_timeout(2s);
  // The row's columns are read back from the result, so the caller must have set the status and
  // the counts before this call.
  const std::string status = frame::relayString(member(result, "status"));
  auto id =
      persistAntiEntropyRun(app, ctx, url, dryRun, status, frame::relayInt(member(result, "pulled_events")),
                            frame::relayInt(member(result, "applied_events")), conflicts, result);
  // Null covers both a run that sampling left out and an insert that failed; neither changes the
  // status of the run.
  result.set("run_id", id ? Json(*id) : Json());
}

// One pull of a domain; the error text of a failed call.
struct domainPull {
  // Set only when the outbound call itself reports an error. The counts beside it still hold what
  // the pages before the failure brought.
  std::optional<std::string> error;
  int64_t pulled = 0;
  int64_t applied = 0;
  int64_t conflicts = 0;
  // The run ended on its page cap or its deadline while the head still moved.
  bool more = false;
  // It ended on a page with items that may apply later.
  bool waiting = false;
};

// One page of the domain after this node's head for the peer; `advanced`
// tells whether the head moved on.
domainPull pullDomainPage(frame::App& app, const platform::Context& ctx, const std::string& url,
                          const std::string& peerID, std::string_view domain, bool& advanced) {
  domainPull out;
  advanced = false;
  // The head is looked up under both the peer's id and its URL, but it is moved on under the id
  // alone.
  const int64_t since = relayPeerEventHeadAny(app, ctx, domain, {peerID, url});
  Json body = Json::obj({{"domains", Json::arr({std::string(domain)})},
                         {"since_cursor", std::to_string(since)},
                         {"limit", kRelayAntiEntropyPageLimit},
                         {"max_bytes", kRelayAntiEntropyPageBytes},
                         {"wait_ms", 0}});
  traffic::relayOutboundRequest req;
  req.Method = "POST";
  req.URL = withoutTrailingSlash(url) + "/network/relay/events/pull";
  req.Body = platform::json::dump(body, {.escape = {.html = false}}).value_or("{}");
  req.ContentType = "application/json";
  req.RequestClass = "P2";
  req.RouteGroup = "events_pull";
  // The key is derived from the peer, the domain and the cursor, so asking again for the same page
  // sends the same key, and a head that moved on gives a new one.
  req.IdempotencyKey =
      frame::stablePayloadID("events_pull",
                             Json::obj({{"peer", peerID}, {"domain", std::string(domain)}, {"since", since}}))
          .value_or("");
  req.PeerBaseURL = url;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, req);
  if (res.error) {
    out.error = res.error->message();
    return out;
  }
  // A blank answer is neither an error nor progress: `advanced` stays false and the caller's loop
  // ends for this domain.
  if (res.status == 204 || res.status == 304 || frame::trimSpace(res.body).empty()) return out;
  auto parsed = platform::json::parse(res.body);
  // A body that does not parse, or is not an object, is read as an empty reply, that is as a page
  // without items.
  Json reply = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  std::vector<Json> items;
  const Json& list = member(reply, "items");
  if (list.is_array()) items = list.as_array();
  Json summary = Json::obj({{"applied", 0}, {"conflicts", 0}});
  if (!items.empty()) {
    State* state = app.replication.get();
    // With no apply function installed every item counts as a conflict and none as refused, so the
    // check further down keeps the head where it is and these events are asked for again later.
    if (state && state->events.eventsApply) {
      Json all = Json::array();
      for (const Json& i : items) all.push_back(i);
      summary = state->events.eventsApply(app, ctx, all, url);
    } else {
      summary = Json::obj({{"applied", 0}, {"conflicts", static_cast<int64_t>(items.size())}});
    }
  }
  out.pulled = static_cast<int64_t>(items.size());
  out.applied = frame::relayInt(member(summary, "applied"));
  out.conflicts = frame::relayInt(member(summary, "conflicts"));
  // Items refused for their content are refused again on every pull: the head
  // moves past them (they are kept as conflicts), and a page is asked for
  // again only for items whose apply may still succeed.
  if (out.conflicts <= frame::relayInt(member(summary, "refused"))) {
    const int64_t next = relayAntiEntropyDomainCursor(reply, items, domain, since);
    // The hash belongs to the highest event id in the items, also where the cursor named by the
    // reply lies beyond that id.
    advanceRelayPeerEventHead(app, ctx, peerID, domain, next, relayLastEventHash(items));
    // Must stay false when the cursor did not move, or the caller would ask for the same page
    // until its cap.
    advanced = next > since;
  } else if (const Json* waiting = summary.find(kRelayEventsWaitingFrom)) {
    out.waiting = true;
    // Up to the first item that waits, so that it and what follows are asked
    // for again and nothing before it is; the run stops at it.
    const auto [before, hash] =
        relayHeadBeforeWaiting(items, static_cast<size_t>(std::max<int64_t>(0, frame::relayInt(*waiting))));
    // The head may move here while `advanced` stays false. That is what makes the caller stop at
    // the waiting item instead of fetching it again at once.
    if (before > since) advanceRelayPeerEventHead(app, ctx, peerID, domain, before, hash);
  }
  return out;
}

// A node that fell behind (stopped, cut off, restarted) takes page after page
// in one run, not one page per run, while its head moves on.
constexpr int kAntiEntropyPagesPerRun = 50;
// How long runAntiEntropyPeer leaves a peer alone after a page with waiting items, before that
// peer is pulled again.
constexpr frame::Duration kAntiEntropyWaitingRetry = 2s;

// Pulls pages one after another and sums their counts. Each page reads the stored head afresh, so
// the pages are linked through the head that pullDomainPage moved, not through a cursor kept here.
domainPull pullDomain(frame::App& app, const platform::Context& ctx, const std::string& url,
                      const std::string& peerID, std::string_view domain) {
  domainPull total;
  for (int page = 0;; ++page) {
    if (page == kAntiEntropyPagesPerRun || ctx.done()) {
      // A later page is reached only after one that had items and moved the head, so there may be
      // more to take. If the context was already done before the first page, nothing is known of a
      // backlog and the flag stays false.
      total.more = page > 0;
      break;
    }
    bool advanced = false;
    domainPull p = pullDomainPage(app, ctx, url, peerID, domain, advanced);
    total.pulled += p.pulled;
    total.applied += p.applied;
    total.conflicts += p.conflicts;
    // Overwriting is enough: a page with waiting items never reports an advance, so it is the last
    // one of the loop.
    total.waiting = p.waiting;
    if (p.error) {
      total.error = std::move(p.error);
      break;
    }
    // Both conditions are needed: a reply can name a further cursor without carrying items, and
    // items can arrive without the head moving.
    if (!advanced || p.pulled == 0) break;
  }
  return total;
}

}  // namespace

// Picks the next head for a domain and never goes below `since`. The peer's own next_cursor wins
// if it lies beyond `since`; otherwise the highest event id of that domain among the items is
// taken. With since 10, a next_cursor of 15 gives 15; a next_cursor of 8 and items 11 and 12 give
// 12; no cursor and no items give 10.
int64_t relayAntiEntropyDomainCursor(const Json& reply, const std::vector<Json>& items,
                                     std::string_view domain, int64_t since) {
  const std::string key = frame::asciiLower(frame::trimSpace(domain));
  const Json& next = member(reply, "next_cursor");
  if (next.is_object()) {
    const int64_t v = frame::relayInt(member(next, key));
    if (v > since) return v;
  }
  int64_t best = since;
  // Items of another domain are passed over, since their ids must not push this domain's head.
  for (const Json& item : items)
    if (frame::relayString(member(item, "event_domain")) == key)
      best = std::max(best, frame::relayInt(member(item, "event_id")));
  return best;
}

// Finds the highest event id not above the limit, with its hash, whatever the order of the items.
// Ids 4, 9 and 7 with limit 8 give 7. If nothing fits, the answer is 0 with an empty hash, and
// negative ids never count.
std::pair<int64_t, std::string> highestEventAtOrBelow(const std::vector<Json>& items, int64_t limit) {
  int64_t best = 0;
  std::string hash;
  for (const Json& item : items) {
    const int64_t id = frame::relayInt(member(item, "event_id"));
    // Equality lets an event with id 0 supply its hash; among items with the same id the last one
    // wins.
    if (id <= limit && id >= best) {
      best = id;
      hash = frame::relayString(member(item, "event_hash"));
    }
  }
  return {best, hash};
}

// Gives the highest event that lies below all items from position `waitingFrom` on. For ids 5, 8,
// 6, 9 and position 2 the waiting part is 6 and 9, the limit becomes 5 and the head may go to 5.
// Event 8 stands before the waiting part but has a higher id than 6, so it is offered once more.
std::pair<int64_t, std::string> relayHeadBeforeWaiting(const std::vector<Json>& items, size_t waitingFrom) {
  // No waiting item at that position means no head to offer; the caller takes the result only if
  // it is above its present head.
  if (waitingFrom >= items.size()) return {0, ""};
  // Below every item from the first waiting one on, whatever the page's order.
  int64_t before = std::numeric_limits<int64_t>::max();
  for (size_t i = waitingFrom; i < items.size(); ++i) {
    // A peer's id at the lowest value has nothing below it (no wrap to the top).
    const int64_t id = frame::relayInt(member(items[i], "event_id"));
    before = std::min(before, id == std::numeric_limits<int64_t>::min() ? id : id - 1);
  }
  return highestEventAtOrBelow(items, before);
}

// The hash of the item with the highest event id, which need not be the last in the list; empty
// for an empty page.
std::string relayLastEventHash(const std::vector<Json>& items) {
  return highestEventAtOrBelow(items, std::numeric_limits<int64_t>::max()).second;
}

// Runs both domains against one peer, one after the other, and records the outcome. A failed call
// ends the run, so a failure in the operation domain leaves the settlement domain for a later run.
// It takes no claim on the peer; runAntiEntropyPeerAlone adds that.
Json runAntiEntropyPeer(frame::App& app, const platform::Context& ctx, std::string_view peerURL,
                        bool dryRun) {
  const std::string url = frame::normalizeRelayBaseURL(peerURL);
  const std::string peerID = frame::stableRelayPeerID(url);
  Json result = runResult();
  if (dryRun) {
    // A plan only: no peer is called and nothing is recorded.
    result.set("run_id", Json());
    return result;
  }
  int64_t pulled = 0, applied = 0, conflicts = 0;
  for (std::string_view domain : {kRelayEventDomainOperation, kRelayEventDomainSettlement}) {
    domainPull p = pullDomain(app, ctx, url, peerID, domain);
    // A backlog is taken run after run, not one run per idle interval once
    // the peer's wakeups stop; an item that waits (for a chain entry or a
    // transfer still on its way) is offered again soon.
    if (p.more) {
      scheduleRelaySyncPull(app, url);
      requestRelaySyncEventPull(app);
    } else if (p.waiting) {
      scheduleRelaySyncPullAfter(app, url, kAntiEntropyWaitingRetry);
    }
    // Added before the error check, so that events pulled and applied ahead of a failure still
    // show in the failed run.
    pulled += p.pulled;
    applied += p.applied;
    if (p.error) {
      result.set("status", std::string(kStatusFailed));
      result.set("error", *p.error);
      // The missing count is not measured separately: it is the number of events the peer handed
      // over.
      result.set("missing_events", pulled);
      result.set("pulled_events", pulled);
      result.set("applied_events", applied);
      // The failed call is recorded as one conflict on top of those from domains already finished:
      // 2 conflicts in the operation domain and a failed settlement pull are stored as 3.
      storeRun(app, url, false, result, conflicts + 1);
      return result;
    }
    conflicts += p.conflicts;
  }
  result.set("status", std::string(kStatusConverged));
  result.set("next_step", "repeat until heads match");
  result.set("missing_events", pulled);
  result.set("pulled_events", pulled);
  result.set("applied_events", applied);
  storeRun(app, url, false, result, conflicts);
  return result;
}

// Allows one run per peer URL at a time among its callers. It returns false, with `pulled`
// untouched, when replication has no state or a run for that URL is under way; true means that a
// run took place, not that it succeeded.
bool runAntiEntropyPeerAlone(frame::App& app, const platform::Context& ctx, std::string_view peerURL,
                             int64_t* pulled) {
  State* state = app.replication.get();
  if (!state) return false;
  const std::string url = frame::normalizeRelayBaseURL(peerURL);
  {
    std::lock_guard lock(state->syncPullMu);
    // The insert is both test and claim under one lock, so two threads cannot both find the URL
    // free. The URL is normalized first, so that spellings which normalize alike share one claim.
    if (!state->events.antiEntropyRunning.insert(url).second) return false;
  }
  // The lock is not held during the run: it waits on network calls, and holding the mutex would
  // keep claims for other peers waiting too.
  Json result = runAntiEntropyPeer(app, ctx, url, false);
  if (pulled) *pulled = frame::relayInt(member(result, "pulled_events"));
  std::lock_guard lock(state->syncPullMu);
  // Gives the claim back; if it stayed in the set, every later run for this URL would be turned
  // away.
  state->events.antiEntropyRunning.erase(url);
  return true;
}

// Visits the sync peers in turn and returns how many events they delivered together, which the
// worker uses to choose its next wait. A peer whose run fails does not keep the following ones
// from their turn.
int64_t runRelayAntiEntropyCycle(frame::App& app, const platform::Context& parent) {
  // The deadline is shorter than the 30s asked for the lease below, so the pulls run out of time
  // before the lease does.
  const platform::Context ctx = parent.with_timeout(20s);
  int64_t pulled = 0;
  // Without the lease the cycle does nothing and reports 0, just like a cycle that found no
  // events.
  if (!frame::tryRelayBackgroundWorkerLease(app, ctx, "relay_anti_entropy", 30s)) return pulled;
  const std::string own = withoutTrailingSlash(frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL()));
  for (const auto& peer : relaySyncPeersOf(app, ctx, nullptr)) {
    // The 20s are shared by all peers, so a slow one can use up the time of those after it; they
    // are left to a later cycle.
    if (ctx.done()) return pulled;
    const std::string url = frame::normalizeRelayBaseURL(peer.BaseURL);
    // This node's own URL is left out even if the peer is not marked as self. With no URL
    // configured, only the mark decides.
    if (url.empty() || peer.IsSelf || (!own.empty() && withoutTrailingSlash(url) == own)) continue;
    // A run already under way schedules its own next one.
    int64_t n = 0;
    if (runAntiEntropyPeerAlone(app, ctx, url, &n)) pulled += std::max<int64_t>(n, 0);
  }
  return pulled;
}

void startRelayAntiEntropyWorker(frame::App& app) {
  // The lease, the heads and the run history are kept in the database, so without a pool no worker
  // is started.
  if (!app.hotPool()) return;
  // Between cycles, the peers' heads are asked every head interval.
  startRelayHeadProbeWorker(app);
  // The thread keeps a reference to the app, which must therefore outlive the worker.
  app.startWorker("relay anti-entropy", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    // A cycle that pulled events is followed by another one a second later,
    // and the waits double back up to the idle interval while cycles find
    // nothing: events that peers write just after a burst (a finalization,
    // a peer's circuit to this node still open) are not left for a whole
    // idle interval, and an idle network costs what it did.
    frame::Duration wait = std::max<frame::Duration>(
        traffic::relayTrafficPolicy(&app, bg.with_timeout(2s)).IdlePullInterval, 1s);
    for (;;) {
      // The sleep comes first, so the first cycle runs one idle interval after the start; a stop
      // request ends the worker here.
      if (!frame::sleepUnlessStopped(stop, wait)) return;
      const int64_t pulled = runRelayAntiEntropyCycle(app, bg);
      // The policy is read anew after each cycle, so a changed interval takes effect without a
      // restart. The floor of 1s keeps an interval of zero from making the loop spin.
      const frame::Duration idle = std::max<frame::Duration>(
          traffic::relayTrafficPolicy(&app, bg.with_timeout(2s)).IdlePullInterval, 1s);
      // With an idle interval of 30s, a cycle that pulled events is followed by a wait of 1s, and
      // empty cycles after it by 2, 4, 8, 16 and then 30s.
      wait = pulled > 0 ? std::min<frame::Duration>(1s, idle) : std::min<frame::Duration>(wait * 2, idle);
    }
  });
}

frame::Duration relayAntiEntropyHistorySampleInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_ANTI_ENTROPY_HISTORY_SAMPLE_INTERVAL", 300s),
                                   1s);
}

// Applies to every status other than converged. By default such runs are stored up to once a
// minute, quiet converged ones once in five minutes.
frame::Duration relayAntiEntropyFailureSampleInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_ANTI_ENTROPY_FAILURE_SAMPLE_INTERVAL", 60s), 1s);
}

// Decides whether a run gets a row. Dry runs and converged runs that pulled, applied or refused
// something are always kept; quiet converged runs and failures are thinned out per peer and
// status. With an interval of 300s, a quiet run stored at second 0 suppresses one at second 100,
// and one at second 300 is stored again.
bool shouldPersistAntiEntropyRun(frame::App& app, std::string_view peerURL, bool dryRun,
                                 std::string_view status, int64_t pulled, int64_t applied, int64_t conflicts,
                                 std::chrono::steady_clock::time_point now) {
  if (dryRun) return true;
  const bool quiet = pulled == 0 && applied == 0 && conflicts == 0;
  if (status == kStatusConverged && !quiet) return true;
  State* state = app.replication.get();
  if (!state) return true;
  const frame::Duration interval = status == kStatusConverged ? relayAntiEntropyHistorySampleInterval()
                                                              : relayAntiEntropyFailureSampleInterval();
  // The status is part of the key, so a quiet converged run stored just before does not hide a
  // first failure. The last part is fixed because dry runs have already returned.
  const std::string key = frame::normalizeRelayBaseURL(peerURL) + "|" + std::string(status) + "|false";
  std::lock_guard lock(state->events.antiEntropyHistoryMu);
  auto& last = state->events.antiEntropyLastPersist;
  if (auto it = last.find(key); it != last.end() && now - it->second < interval) return false;
  // The time is noted only for runs that are let through. Noting skipped ones as well would push
  // the next row back each time, and frequent runs would never be stored again.
  last[key] = now;
  return true;
}

// Writes one row and returns its id. No value means that sampling left the run out or that a step
// failed; no error is passed on, so history cannot make a run fail.
std::optional<int64_t> persistAntiEntropyRun(frame::App& app, const platform::Context& ctx,
                                             std::string_view peerURL, bool dryRun, std::string_view status,
                                             int64_t pulled, int64_t applied, int64_t conflicts,
                                             const Json& details) {
  // Checked before the sampling decision, which would otherwise use up the interval for a row that
  // has no table to go to.
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_anti_entropy_runs")) return std::nullopt;
  if (!shouldPersistAntiEntropyRun(app, peerURL, dryRun, status, pulled, applied, conflicts,
                                   std::chrono::steady_clock::now()))
    return std::nullopt;
  Json stored = details;
  // The id is assigned by the insert itself, so a run_id in the details could only be an older or
  // empty one.
  if (stored.is_object()) stored.as_object().erase("run_id");
  auto text = platform::json::dump(stored, {.escape = {.html = false}});
  if (!text) return std::nullopt;
  auto conn = app.syncPoolOrHot()->acquire(ctx);
  if (!conn) return std::nullopt;
  auto rows = conn->query(ctx,
                          "INSERT INTO relay_anti_entropy_runs (peer_url, dry_run, status, pulled_events,"
                          " applied_events, conflicts, finished_at, details)"
                          " VALUES ($1, $2, $3, $4, $5, $6, now(), $7::jsonb) RETURNING run_id",
                          {frame::normalizeRelayBaseURL(peerURL), dryRun, std::string(status), pulled,
                           applied, conflicts, *text});
  if (!rows || rows->empty()) return std::nullopt;
  auto id = (*rows)[0].get<int64_t>(0);
  if (!id) return std::nullopt;
  return *id;
}

// The newest runs first, with the higher run id first where start times are equal. An empty array
// stands both for no history and for a failed read.
Json relayAntiEntropyRuns(frame::App& app, const platform::Context& ctx, int64_t limit) {
  Json out = Json::array();
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_anti_entropy_runs")) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  auto rows = conn->query(ctx,
                          "SELECT run_id, COALESCE(peer_id, ''), COALESCE(peer_url, ''), dry_run, status,"
                          " pulled_events, applied_events, conflicts, started_at::text,"
                          " COALESCE(finished_at::text, '') FROM relay_anti_entropy_runs"
                          " ORDER BY relay_anti_entropy_runs.started_at DESC, run_id DESC LIMIT $1",
                          {limit});
  if (!rows) return out;
  // The query turns NULL into an empty string to read it as text, and this turns it back into a
  // JSON null.
  auto textOrNull = [](std::string_view s) { return s.empty() ? Json() : Json(std::string(s)); };
  auto timeOrNull = [](std::string_view s) {
    auto t = frame::explorerFormatDBTimestamp(s);
    return t ? Json(*t) : Json();
  };
  for (auto row : *rows) {
    auto id = row.get<int64_t>(0);
    auto dry = row.get<bool>(3);
    auto pulled = row.get<int64_t>(5);
    auto applied = row.get<int64_t>(6);
    auto conflicts = row.get<int64_t>(7);
    // A row with a number or flag that cannot be read is left out whole instead of being shown
    // with an invented value.
    if (!id || !dry || !pulled || !applied || !conflicts) continue;
    out.push_back(Json::obj({{"run_id", *id},
                             {"peer_id", textOrNull(row.text(1))},
                             {"peer_url", textOrNull(row.text(2))},
                             {"dry_run", *dry},
                             {"status", std::string(row.text(4))},
                             {"pulled_events", *pulled},
                             {"applied_events", *applied},
                             {"conflicts", *conflicts},
                             {"started_at", timeOrNull(row.text(8))},
                             {"finished_at", timeOrNull(row.text(9))}}));
  }
  return out;
}

// Answers 200 whatever the reads bring. The counts, the heads and the runs share one deadline of a
// second, so a slow database can leave the later parts empty.
void handleRelayAntiEntropyStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(1s);
  Json counts = Json::object();
  for (std::string_view t :
       {"relay_event_log", "relay_event_heads", "relay_event_ranges", "relay_anti_entropy_runs"})
    counts.set(std::string(t), frame::safeTableCount(app, ctx, t));
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.anti_entropy.status.v1"},
                              {"status", "ready"},
                              {"heads", relayEventHeadsJSON(app, ctx)},
                              {"runs", relayAntiEntropyRuns(app, ctx, 20)},
                              {"counts", std::move(counts)},
                              {"contract", Json::obj({{"pull_endpoint", "/network/relay/events/pull"},
                                                      {"head_endpoint", "/network/relay/events/head"}})}}),
                   start);
}

// Runs one peer on request and answers with the outcome once the run is over. The peer comes from
// the payload, or else from the query.
void handleRelayAntiEntropyRun(frame::App& app, platform::http::ResponseWriter& w,
                               const platform::http::Request& req, const Json& payload,
                               frame::Instant start) {
  std::string peer = frame::firstPayloadString(payload, {"peer_url", "peer"});
  if (peer.empty()) {
    if (auto q = req.query_value("peer")) peer = std::string(frame::trimSpace(*q));
  }
  peer = frame::normalizeRelayBaseURL(peer);
  // A run is dry unless asked otherwise, and in the query only the exact word "false" does that:
  // "dry_run=0" stays a plan. A flag in the payload overrides the query either way.
  bool dryRun = req.query_value("dry_run").value_or("") != "false";
  const Json& flag = member(payload, "dry_run");
  if (flag.is_bool()) {
    dryRun = flag.as_bool();
  } else if (flag.is_string()) {
    const std::string& t = flag.as_string();
    // A string outside these two lists leaves the choice made from the query as it was.
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") dryRun = true;
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") dryRun = false;
  }
  if (peer.empty())
    return frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "peer is required"}}), start);

  // Only a URL among the sync peers is accepted, for dry runs too, so that a request cannot make
  // this node call an arbitrary address. Both sides are normalized before they are compared.
  bool known = false;
  const platform::Context peersCtx = platform::Context().with_timeout(2s);
  for (const auto& p : relaySyncPeersOf(app, peersCtx, &req))
    if (!p.IsSelf && frame::normalizeRelayBaseURL(p.BaseURL) == peer) known = true;
  if (!known) {
    return frame::writeJSON(w, 400,
                            Json::obj({{"ok", false},
                                       {"code", "RELAY_PEER_UNKNOWN"},
                                       {"error", "peer is not a sync peer of this node"},
                                       {"message", "peer is not a sync peer of this node"},
                                       {"reason", "peer_not_sync_peer"}}),
                            start);
  }
  // The run gets a second of its own, apart from the peer lookup. If a backlog outlasts it between
  // pages, the rest is scheduled as a further pull.
  const platform::Context ctx = platform::Context().with_timeout(1s);
  Json run = runAntiEntropyPeer(app, ctx, peer, dryRun);
  // A failed run is answered 202 as well; its outcome is in "status". The run_id is null for a dry
  // run and for a run that was not stored.
  frame::writeJSON(w, 202,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.anti_entropy.run.v1"},
                              {"run_id", member(run, "run_id")},
                              {"peer_url", peer},
                              {"dry_run", dryRun},
                              {"status", member(run, "status")},
                              {"pulled_events", member(run, "pulled_events")},
                              {"applied_events", member(run, "applied_events")},
                              {"missing_events", member(run, "missing_events")},
                              {"next_step", member(run, "next_step")},
                              {"destructive_sync", false}}),
                   start);
}

}  // namespace meshd::replication
