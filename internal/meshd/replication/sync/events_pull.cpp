// The pull and head routes over this node's network event log.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "meshd/frame/answers.h"
#include "meshd/frame/background_wait.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync/events_long_poll.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync_log.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// A pull is answered in stages: the body and the query are folded into domains, one cursor per
// domain, page bounds and a wait; the log's head hash is compared with the client's tag; rows
// above the cursors are read, merged and trimmed. A page with rows goes out at once. An empty one
// with a wait is parked in the App's replication state, and the answer then belongs to the long
// poll thread. The helpers keep one rule together: a page may end early, but it must never lose a
// row below the next cursor.
constexpr int64_t kPullDefaultLimit = 100;
constexpr int64_t kPullMaxLimit = 500;
constexpr int64_t kPullMaxBytes = 524288;
constexpr int64_t kPullMaxWaitMS = 5000;

std::string queryText(const platform::http::Request& req, std::string_view key) {
  auto v = req.query_value(key);
  return v ? std::string(frame::trimSpace(*v)) : std::string();
}

// The first non-blank of the sources, as text.
std::string firstText(std::initializer_list<std::string> sources) {
  for (const auto& s : sources)
    if (!frame::trimSpace(s).empty()) return std::string(frame::trimSpace(s));
  return "";
}

// Blank or unreadable text gives 0, which the callers take as not given: a limit of 0 becomes the
// default, a wait of 0 means no wait, and a cursor of 0 reads from the start of the log.
int64_t integerOf(std::string_view text) {
  return frame::parseDecimalInt64(frame::trimSpace(text)).value_or(0);
}

std::string bodyText(const Json& body, std::string_view key) {
  return frame::firstPayloadString(body, {key});
}

// Appends the names in lower case, without blanks or repeats and in the order they came: "A, a,,b"
// adds a and b. It can be called again on the same list, since it also looks at what is already
// there.
void addDomains(std::vector<std::string>& out, std::string_view csv) {
  size_t i = 0;
  // The bound includes the end of the text, so a trailing comma gives one last empty name, which
  // is skipped. After the last name i is size + 1 and the loop ends.
  while (i <= csv.size()) {
    size_t comma = csv.find(',', i);
    if (comma == std::string_view::npos) comma = csv.size();
    std::string d = frame::asciiLower(frame::trimSpace(csv.substr(i, comma - i)));
    if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    i = comma + 1;
  }
}

}  // namespace

// A body array is taken in full, and then exactly one further source is added to it, the first
// that is not blank. The order of the result matters, because relayEventRowsForDomains fills its
// page in that order. The list is never empty.
std::vector<std::string> relayEventPullDomains(const Json& body, std::string_view queryDomains,
                                               std::string_view queryDomain) {
  std::vector<std::string> out;
  const Json& list = member(body, "domains");
  if (list.is_array())
    for (const Json& v : list.as_array()) addDomains(out, frame::valueToLegacyString(v));
  std::string qd(frame::trimSpace(queryDomains));
  // A body "domains" that is a plain string counts only when the query names no domains.
  if (qd.empty() && list.is_string()) qd = list.as_string();
  addDomains(out, firstText({qd, bodyText(body, "domains_csv"), std::string(queryDomain),
                             bodyText(body, "event_domain"), bodyText(body, "domain")}));
  if (out.empty()) out.emplace_back(kRelayEventDomainOperation);
  return out;
}

// The result has exactly the requested domains as keys, each at 0 until a source sets it. Cursors
// for other domains are dropped, so a client may send all it holds.
std::map<std::string, int64_t> relayEventPullCursors(const Json& body, std::string_view querySinceCursor,
                                                     std::string_view querySinceEventID,
                                                     const std::vector<std::string>& domains) {
  std::map<std::string, int64_t> out;
  for (const auto& d : domains) out[d] = 0;
  const Json* object = body.find("since_cursors");
  // "cursors" is read only when "since_cursors" is absent, not when it is there but is no object.
  if (!object) object = body.find("cursors");
  if (object && object->is_object()) {
    for (const auto& [k, v] : object->as_object())
      if (out.contains(k)) out[k] = integerOf(frame::valueToLegacyString(v));
  }
  // A single cursor is applied after the map and overrides it. With domains a and b, "42" sets
  // both to 42, while "a:42" sets a and leaves b as the map had it.
  const std::string cursor = firstText({bodyText(body, "since_cursor"), bodyText(body, "cursor_event_id"),
                                        std::string(querySinceCursor), bodyText(body, "since_event_id"),
                                        std::string(querySinceEventID)});
  if (cursor.empty()) return out;
  const size_t colon = cursor.rfind(':');
  if (colon == std::string::npos) {
    for (auto& [d, v] : out) v = integerOf(cursor);
    return out;
  }
  // The domain ends at the first colon and the id starts after the last one, so "a:x:42" is id 42
  // of domain a. An unknown domain changes nothing.
  const std::string_view head(cursor.data(), cursor.find(':'));
  const std::string domain = frame::asciiLower(frame::trimSpace(head));
  if (auto it = out.find(domain); it != out.end()) it->second = integerOf(cursor.substr(colon + 1));
  return out;
}

// Keeps the longest run of items from the front that fits, as each later item also costs a comma.
// With a budget of 100 and three items of 40 bytes the total goes 52, 93, 134, so two are kept. A
// budget of 0 or less means no bound.
std::vector<Json> trimRelayEventItemsByMaxBytes(std::vector<Json> items, int64_t maxBytes) {
  if (maxBytes <= 0 || items.empty()) return items;
  int64_t total = 12;
  size_t keep = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    auto text = platform::json::dump(items[i], {.escape = {.html = false}});
    // An item that cannot be written ends the page instead of being left out, since the cursor
    // would otherwise move past it with the items behind it.
    if (!text) break;
    total += static_cast<int64_t>(text->size()) + (i > 0 ? 1 : 0);
    // The first item goes out even alone over the budget, on a page of its own.
    if (total > maxBytes && i > 0) break;
    keep = i + 1;
    if (total > maxBytes) break;
  }
  items.resize(keep);
  return items;
}

// Each domain is asked only for what is left of the limit: with a limit of 100 and 70 rows from
// the first, the second is asked for 30. Early domains can thus fill the page, and the later ones
// keep their cursors for the next pull.
std::vector<Json> relayEventRowsForDomains(frame::App& app, const platform::Context& ctx,
                                           const std::vector<std::string>& domains,
                                           const std::map<std::string, int64_t>& cursors, int64_t limit,
                                           int64_t maxBytes) {
  std::vector<Json> items;
  std::vector<std::string> hashes;
  for (const auto& d : domains) {
    if (static_cast<int64_t>(items.size()) >= limit) break;
    auto it = cursors.find(d);
    const int64_t after = it == cursors.end() ? 0 : it->second;
    for (auto& item :
         relayEventRows(app, ctx, d, after, limit - static_cast<int64_t>(items.size()), maxBytes)) {
      std::string hash = frame::relayString(member(item, "event_hash"));
      // The same event can come up under two domains and is sent once. Rows without a hash cannot
      // be compared and are all kept.
      if (!hash.empty()) {
        if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) continue;
        hashes.push_back(std::move(hash));
      }
      items.push_back(std::move(item));
    }
  }
  // The sort comes before the byte trim so that the cut takes the highest ids. Cutting lower ones
  // would let relayEventNextCursor move past rows that were not sent.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return frame::relayInt(member(a, "event_id")) < frame::relayInt(member(b, "event_id"));
  });
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  return trimRelayEventItemsByMaxBytes(std::move(items), maxBytes);
}

// A cursor only moves up, to the highest id sent for its domain. From a:10 and b:5, items 12 and
// 15 of a give a:15 and b:5; an empty page returns the cursors unchanged.
std::map<std::string, int64_t> relayEventNextCursor(const std::vector<Json>& items,
                                                    const std::map<std::string, int64_t>& cursors) {
  std::map<std::string, int64_t> out = cursors;
  for (const Json& item : items) {
    const std::string d = frame::relayString(member(item, "event_domain"));
    if (d.empty()) continue;
    auto it = out.find(d);
    if (it == out.end()) continue;
    it->second = std::max(it->second, frame::relayInt(member(item, "event_id")));
  }
  return out;
}

// Splits the elapsed time so that a deliberate wait is not counted as handler work: 520 ms elapsed
// with 500 waited leaves 20.00 active. It sets headers, so it has to run before the answer's
// status is written.
void markRelayLongPollWait(platform::http::ResponseWriter& w, frame::Instant start, double waitedMS) {
  if (waitedMS <= 0) return;
  const double handler = std::max(0.0, frame::elapsedMS(start) - waitedMS);
  auto& h = w.headers();
  h.set("X-Meshd-Intentional-Wait-Ms", fmt::format("{:.2f}", waitedMS));
  h.set("X-Meshd-Route-State", "long-poll");
  h.set("X-Meshd-Handler-Ms", fmt::format("{:.2f}", handler));
  h.set("X-Meshd-Stages", fmt::format("long_poll_wait={:.2f},handler_active={:.2f}", waitedMS, handler));
}

void handleRelayEventsPull(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const Json& body, frame::Instant start) {
  const auto domains = relayEventPullDomains(body, queryText(req, "domains"), queryText(req, "domain"));
  const auto cursors =
      relayEventPullCursors(body, queryText(req, "since_cursor"), queryText(req, "since_event_id"), domains);
  int64_t limit = integerOf(firstText({bodyText(body, "limit"), queryText(req, "limit")}));
  // A limit out of range falls back to the default and is not clamped: 500 stays 500, but 600
  // becomes 100. The byte budget falls back to its maximum, and the wait alone is clamped, so 7000
  // becomes 5000.
  if (limit < 1 || limit > kPullMaxLimit) limit = kPullDefaultLimit;
  int64_t maxBytes = integerOf(firstText({bodyText(body, "max_bytes"), queryText(req, "max_bytes")}));
  if (maxBytes < 1 || maxBytes > kPullMaxBytes) maxBytes = kPullMaxBytes;
  const int64_t waitMS = std::clamp<int64_t>(
      integerOf(firstText({bodyText(body, "wait_ms"), queryText(req, "wait_ms")})), 0, kPullMaxWaitMS);
  const std::string clientTag =
      firstText({req.header("If-None-Match"), bodyText(body, "etag"), bodyText(body, "head_hash")});
  // The extra second leaves time for the reads even when the pull asks for no wait.
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::milliseconds(waitMS) + 1s);

  // The hash is read before the rows. An event arriving in between is then sent under the older
  // hash, and the client's next pull reads again; the other way round, a page without the event
  // could carry a hash that covers it.
  const std::string headHash = relayEventHeadHash(app, ctx, domains);
  const std::string etag = "\"" + headHash + "\"";
  w.headers().set("ETag", etag);
  w.headers().set("X-Orvek-Head-Hash", headHash);
  // A matching tag ends the pull before any row is read and whatever wait was asked for.
  if (frame::relayETagMatches(clientTag, headHash)) return w.write_header(304);

  auto items = relayEventRowsForDomains(app, ctx, domains, cursors, limit, maxBytes);
  State* state = app.replication.get();
  if (items.empty() && waitMS > 0 && state) {
    // The wait holds no handler thread: the answer stays open and the long
    // poll thread finishes it when events arrive, the wait ends or the node
    // drains. When no room is left, or the answer cannot be kept open, the
    // pull answers at once.
    relayEventsLongPoll poll;
    // Once the answer is deferred it is written through poll.answer, no longer through w. Only
    // when deferring fails does the code go on to the plain answer at the end.
    poll.answer = w.defer();
    if (poll.answer) {
      poll.domains = domains;
      poll.cursors = cursors;
      poll.limit = limit;
      poll.maxBytes = maxBytes;
      poll.headHash = headHash;
      poll.start = start;
      poll.waitStart = std::chrono::steady_clock::now();
      poll.deadline = poll.waitStart + std::chrono::milliseconds(waitMS);
      // The rows were read just now, so the handler's own read counts as the poll's first.
      poll.lastRead = poll.waitStart;
      // After a successful park the long poll thread finishes the answer, and this handler must
      // not touch it again. If park refuses, the answer is still open here and has to be written
      // and finished, or the client would be left waiting.
      if (state->events.longPolls.park(app, poll)) return;
      writeRelayEventsPullAnswer(poll.answer.writer(), domains, cursors, limit, maxBytes, headHash, {}, start);
      poll.answer.finish();
      return;
    }
  }
  writeRelayEventsPullAnswer(w, domains, cursors, limit, maxBytes, headHash, std::move(items), start);
}

// One second covers the heads and both counts together. A probing peer uses local_peer to tell
// which rows of heads belong to this node's own log.
void handleRelayEventsHead(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(1s);
  frame::writeJSON(
      w, 200,
      Json::obj({{"ok", true},
                 {"schema", "orvek.relay.events.head.v1"},
                 {"local_peer", frame::configuredRelayBaseURL()},
                 {"heads", relayEventHeadsJSON(app, ctx)},
                 {"event_counts",
                  Json::obj({{"relay_event_log", frame::safeTableCount(app, ctx, "relay_event_log")},
                             {"relay_operations", frame::safeTableCount(app, ctx, "relay_operations")}})}}),
      start);
}

// The lambdas bring handlers with different parameters to the table's one signature; each handler
// gets only what it reads, so head and status see neither request nor payload.
void registerRelayEventsHandlers(frame::HandlerTable& table) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  table.set("/network/relay/events/pull",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayEventsPull(app, w, req, payload, start); });
  table.set("/network/relay/events/head",
            [](frame::App& app, ResponseWriter& w, Request&, const Json&, frame::Instant start,
               const frame::RouteSpec&) { handleRelayEventsHead(app, w, start); });
  table.set("/network/relay/events/wakeup",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayEventsWakeup(app, w, req, payload, start); });
  table.set("/network/relay/anti-entropy/status",
            [](frame::App& app, ResponseWriter& w, Request&, const Json&, frame::Instant start,
               const frame::RouteSpec&) { handleRelayAntiEntropyStatus(app, w, start); });
  table.set("/network/relay/anti-entropy/run",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayAntiEntropyRun(app, w, req, payload, start); });
  table.set("/network/relay/operation/ingest",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayOperationIngest(app, w, req, payload, start); });
}

}  // namespace meshd::replication
