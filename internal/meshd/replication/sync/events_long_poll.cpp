// The waiting pulls of the events route and the thread that finishes them.
#include "meshd/replication/sync/events_long_poll.h"

#include <algorithm>

#include "meshd/frame/tables.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/network_events.h"
#include "platform/log/log.h"

namespace meshd::replication {

using platform::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The highest event id visible in the log, the cheap sign that something
// arrived; nothing without a pool, a table or on a failed read.
std::optional<int64_t> highestEventID(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_log")) return std::nullopt;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::nullopt;
  // max() over an empty table is NULL; COALESCE makes it 0, so an empty log is told apart from a
  // failed read.
  auto rows = conn->query(ctx, "SELECT COALESCE(max(event_id), 0) FROM relay_event_log");
  if (!rows || rows->empty()) return std::nullopt;
  auto id = (*rows)[0].get<int64_t>(0);
  return id ? std::optional<int64_t>(*id) : std::nullopt;
}

std::vector<Json> readPoll(frame::App& app, const relayEventsLongPoll& p) {
  // Parked polls are read one after another on a single thread, so a slow read delays all the
  // others; the limit of 1 s bounds that.
  const platform::Context ctx = platform::Context(app.backgroundStop()).with_timeout(1s);
  return relayEventRowsForDomains(app, ctx, p.domains, p.cursors, p.limit, p.maxBytes);
}

void finish(relayEventsLongPoll& p, std::vector<Json> items) {
  platform::http::ResponseWriter& w = p.answer.writer();
  // Headers have to be set before the answer is written, because writing it sends them.
  markRelayLongPollWait(w, p.start, std::chrono::duration<double, std::milli>(Clock::now() - p.waitStart).count());
  writeRelayEventsPullAnswer(w, p.domains, p.cursors, p.limit, p.maxBytes, p.headHash, std::move(items),
                             p.start);
  p.answer.finish();
}

}  // namespace

void writeRelayEventsPullAnswer(platform::http::ResponseWriter& w, const std::vector<std::string>& domains,
                                const std::map<std::string, int64_t>& cursors, int64_t limit,
                                int64_t maxBytes, const std::string& headHash, std::vector<Json> items,
                                frame::Instant start) {
  // A 204 has no body and so no next_cursor; the peer asks again from the cursors it has.
  if (items.empty()) return w.write_header(204);
  Json domainList = Json::array();
  Json since = Json::object();
  Json next = Json::object();
  for (const auto& d : domains) domainList.push_back(d);
  for (const auto& [d, v] : cursors) since.set(d, v);
  for (const auto& [d, v] : relayEventNextCursor(items, cursors)) next.set(d, v);
  Json list = Json::array();
  for (auto& item : items) list.push_back(std::move(item));
  // With several domains the single-domain fields are null. With one, cursors must hold an entry
  // for it, as at() throws otherwise.
  const bool one = domains.size() == 1;
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.events.pull.v1"},
                              {"event_domains", std::move(domainList)},
                              {"event_domain", one ? Json(domains[0]) : Json()},
                              {"since_cursors", std::move(since)},
                              {"since_event_id", one ? Json(cursors.at(domains[0])) : Json()},
                              {"limit", limit},
                              {"max_bytes", maxBytes},
                              {"head_hash", headHash},
                              {"etag", "\"" + headHash + "\""},
                              {"next_cursor", std::move(next)},
                              {"items", std::move(list)}}),
                   start);
}

// Takes the poll over only when it returns true. Each refusal comes before the move, so on false
// the poll is intact and still the caller's to answer.
bool relayEventsLongPolls::park(frame::App& app, relayEventsLongPoll& poll) {
  if (!poll.answer || app.isDraining()) return false;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (polls_.size() >= kRelayEventsMaxLongPolls) return false;
    polls_.push_back(std::move(poll));
    start = !started_;
    started_ = true;
  }
  cv_.notify_all();
  if (start) app.startWorker("relay events long polls", [this, &app](std::stop_token stop) { loop(app, stop); });
  return true;
}

// Polls that the loop has taken out to read are not counted here, nor against the limit in park().
size_t relayEventsLongPolls::waiting() const {
  std::lock_guard lock(mu_);
  return polls_.size();
}

void relayEventsLongPolls::loop(frame::App& app, std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (polls_.empty()) {
      cv_.wait(lock, stop, [&] { return !polls_.empty(); });
      continue;
    }
    auto next = Clock::now() + kRelayEventsLongPollCheck;
    for (const auto& p : polls_) next = std::min(next, p.deadline);
    // The predicate is constantly false, so a notify from park() does not end this wait; a new
    // poll is first looked at after one check interval at the latest. A stop request does end it.
    cv_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;

    // Taken out of the list while they are read and answered, so that a new
    // poll can be parked meanwhile; the read runs without the lock.
    std::vector<relayEventsLongPoll> polls = std::move(polls_);
    // A moved-from vector has no guaranteed content, so it is emptied before park() can add to it.
    polls_.clear();
    lock.unlock();
    const bool draining = app.isDraining();
    const platform::Context ctx = platform::Context(app.backgroundStop()).with_timeout(1s);
    // A failed read counts as 0 and signals no arrival; the polls then rely on the timed re-read
    // and their deadlines.
    const int64_t highest = highestEventID(app, ctx).value_or(0);
    std::vector<relayEventsLongPoll> still;
    for (auto& p : polls) {
      const auto now = Clock::now();
      if (now < p.waitStart + kRelayEventsLongPollSettle) {
        still.push_back(std::move(p));
        continue;
      }
      const bool due = draining || now >= p.deadline;
      // The highest id alone can miss an event: if 10 is committed before 9, seen is already 10
      // when 9 becomes visible. The timed re-read finds it.
      const bool arrived = highest > p.seen || now - p.lastRead >= kRelayEventsLongPollReread;
      if (!due && !arrived) {
        still.push_back(std::move(p));
        continue;
      }
      // Noted from before the read, so an event that arrives in between still shows as higher at
      // the next check.
      p.seen = highest;
      p.lastRead = now;
      auto items = readPoll(app, p);
      // The new event may belong to a domain this poll did not ask for, so an empty read sends it
      // back to waiting unless it is due.
      if (items.empty() && !due) {
        still.push_back(std::move(p));
        continue;
      }
      finish(p, std::move(items));
    }
    lock.lock();
    // Appended, since park() may have added polls while the lock was released.
    for (auto& p : still) polls_.push_back(std::move(p));
  }
  // Stopped: the polls still waiting end at once, with nothing new.
  std::vector<relayEventsLongPoll> left = std::move(polls_);
  polls_.clear();
  lock.unlock();
  for (auto& p : left) finish(p, {});
}

}  // namespace meshd::replication
