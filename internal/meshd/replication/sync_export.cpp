// The export page of the sync log, its cursors, and the per-peer checkpoints
// of the pull.
#include <algorithm>
#include <cmath>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/log_horizon.h"
#include "meshd/replication/stored_payload_text.h"
#include "meshd/replication/sync_log.h"
#include "platform/json/writer.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

// 4 MiB, used when neither the request nor the setting gives a positive byte budget.
constexpr int64_t kDefaultExportMaxBytes = 4194304;
// What the reply envelope around the events costs at most.
constexpr int64_t kExportEnvelopeBytes = 512;
// The rows of a page's first chunk.
constexpr int64_t kExportFirstChunk = 16;

// Presence decides, not usefulness: for {"limit":null,"max_events":50} the null is returned and
// max_events is not looked at. The pointer refers into payload and lives only as long as it does.
const Json* firstPresent(const Json& payload, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (const Json* v = payload.find(k)) return v;
  }
  return nullptr;
}

// An absent key gives 0, which the callers below treat like any value under 1: they use their
// default.
int64_t firstNumeric(const Json& payload, std::initializer_list<std::string_view> keys) {
  const Json* v = firstPresent(payload, keys);
  return v ? relaySyncNumericLimit(*v) : 0;
}

// Turns a missing pool into an Unavailable error, so that callers have one result to check before
// they acquire a connection.
platform::Result<db::Pool*> poolOf(db::Pool* pool) {
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  return pool;
}

}  // namespace

// Reads a loosely typed number without failing: whatever cannot be read as one becomes 0, and so
// the caller's default. An unsigned value above the signed range is the exception; it is held at
// INT64_MAX and then meets the caller's cap.
int64_t relaySyncNumericLimit(const Json& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_uint())
    return v.as_uint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.as_uint());
  if (v.is_double()) {
    // Fractions are cut toward zero, so 7.9 gives 7. The bound of 9.2e18 lies just under the int64
    // range, as casting a double outside that range is undefined; infinities and NaN end here too.
    double d = std::trunc(v.as_double());
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_number_text()) return frame::parseDecimalInt64(v.as_number_text()).value_or(0);
  if (v.is_string()) return frame::parseDecimalInt64(frame::trimSpace(v.as_string())).value_or(0);
  return 0;
}

// 0 or -3 gives 100, and 800 gives 500.
int64_t relaySyncLimit(const Json& payload) {
  int64_t n = firstNumeric(payload, {"limit", "max_events"});
  if (n < 1) return 100;
  return n > kRelaySyncMaxEventsPerRequest ? kRelaySyncMaxEventsPerRequest : n;
}

int64_t relaySyncPageLimit(const Json& payload) {
  int64_t n = firstNumeric(payload, {"max_pages", "pages"});
  if (n < 1) return 5;
  return n > 20 ? 20 : n;
}

// A request value has no upper cap here. A tiny one is harmless to progress, because the export
// puts the first event on the page whatever its size.
int64_t relaySyncExportMaxBytes(const Json& payload) {
  int64_t n = firstNumeric(payload, {"max_response_bytes", "max_bytes"});
  if (n >= 1) return n;
  int64_t setting = frame::envPositiveInt("RELAY_SYNC_EXPORT_MAX_RESPONSE_BYTES", kDefaultExportMaxBytes);
  return setting > 0 ? setting : kDefaultExportMaxBytes;
}

// An empty cursor_event_id still hides a filled cursor key, since the first present key wins; the
// result is then empty and the export starts at the oldest event.
std::string relaySyncRequestCursor(const Json& payload) {
  const Json* v = firstPresent(payload, {"cursor_event_id", "cursor", "after_event_id"});
  return v ? std::string(frame::trimSpace(frame::valueToLegacyString(*v))) : std::string();
}

// Measures an event by writing it, for the export's byte budget. With a ready payload text only
// the rest is written, around a "{}" whose 2 bytes are taken off again: 300 bytes written with a
// 5000-byte payload count as 300 - 2 + 5000 + 2 = 5300.
int64_t relaySyncEventWireBytes(const relaySyncEvent& e) {
  std::string text;
  if (!e.PayloadText.empty() && e.Payload.is_null()) {
    // The payload's text goes in as it is: its length is enough.
    relaySyncEvent rest;
    rest.EventID = e.EventID;
    rest.EventType = e.EventType;
    rest.EntityType = e.EntityType;
    rest.EntityID = e.EntityID;
    rest.OccurredAt = e.OccurredAt;
    rest.PayloadText = "{}";
    rest.PayloadHash = e.PayloadHash;
    rest.OriginNodeID = e.OriginNodeID;
    rest.OriginSignature = e.OriginSignature;
    rest.SchemaVersion = e.SchemaVersion;
    rest.AppliedAt = e.AppliedAt;
    if (appendRelaySyncEventText(text, rest))
      return static_cast<int64_t>(text.size() - 2 + e.PayloadText.size()) + 2;
  }
  // An event that cannot be written still gets a rough weight, so it does not count as free in the
  // budget.
  if (!appendRelaySyncEventText(text, e)) {
    return static_cast<int64_t>(e.PayloadHash.size() + e.OriginSignature.size() + e.EventID.size()) + 1024;
  }
  return static_cast<int64_t>(text.size()) + 2;
}

// Builds the request for a next page from the caller's own. The two keys set here are the first
// ones the readers look for, so an older cursor or max_events left in the copy cannot win. The
// byte budget is filled in only when missing, and then honours max_bytes.
Json relaySyncPayloadWithCursor(const Json& payload, std::string_view cursor, int64_t limit) {
  Json out = Json::object();
  if (payload.is_object()) out = payload;
  out["cursor_event_id"] = std::string(cursor);
  out["limit"] = limit;
  if (!out.contains("max_response_bytes")) out["max_response_bytes"] = relaySyncExportMaxBytes(payload);
  return out;
}

// Reads rows in log order until the limit, the byte budget, the horizon or the log's end stops it.
// If the horizon stopped it, the whole read is repeated for a short while, so that a page does not
// pass over rows still being committed.
platform::Result<relaySyncExportPage> exportRelaySyncEvents(frame::App& app, const platform::Context& ctx,
                                                            const Json& payload,
                                                            frame::stageTimings* timings) {
  auto pool = poolOf(app.syncPoolOrHot());
  if (!pool) return platform::fail(std::move(pool.error()));
  relaySyncExportPage page;
  const int64_t limit = relaySyncLimit(payload);
  // Set before any early return, so an empty page for an unknown cursor still reports its budget.
  page.maxBytes = relaySyncExportMaxBytes(payload);
  const std::string cursor = relaySyncRequestCursor(payload);

  auto conn = (*pool)->acquire(ctx);
  if (!conn) return platform::fail(conn.error().wrap("export sync events"));
  // Each row says whether it lies before the horizon; rows from there on may
  // still be joined by earlier ones and wait for a later page. The order names
  // the table's column: bare, it would be the text column of the same name,
  // which no index serves, and every page would sort the whole log after it.
  static constexpr std::string_view kColumns =
      "SELECT event_id, event_type, entity_type, entity_id, occurred_at::text, payload_canonical_json::text,"
      " payload_hash, origin_node_id, origin_signature, schema_version, COALESCE(applied_at::text, ''),"
      " occurred_at < $1::timestamptz FROM relay_sync_events";
  if (!cursor.empty()) {
    // The cursor's own place in the log; an event this node does not hold is an empty page.
    auto at = conn->query(ctx, "SELECT 1 FROM relay_sync_events WHERE event_id = $1", {cursor});
    if (!at) return platform::fail(at.error().wrap("export sync events cursor"));
    if (timings) timings->mark("db_export_cursor");
    if (at->empty()) return page;
  }
  // Rows visible at the first read but held back are waited for a moment
  // (their writers are about to commit); rows that come later are not.
  // Each read takes the page's rows in chunks, in one snapshot: a row is
  // turned into text only when the page may still hold it, so a page cut by
  // size costs its own rows and not the limit's.
  logSettleWait settle;
  // Fixed by the first read only. Were it moved on with each read, a log under steady writing
  // could keep the loop waiting until its time ran out.
  std::string waitFor;
  for (bool first = true;; first = false) {
    // Taken before the snapshot below, so a row under the horizon that commits in between is still
    // seen. In the opposite order the page could move the cursor past such a row, and the reader
    // would never get it.
    auto horizon = replicatedLogHorizon(ctx, *conn, kSyncLogHorizonMargin);
    if (!horizon) return platform::fail(horizon.error().wrap("export sync events"));
    auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
    if (!tx) return platform::fail(tx.error().wrap("export sync events"));
    // Continues strictly after the given event by comparing (occurred_at, event_id) pairs, which
    // keeps events of equal time in a fixed order with none repeated or lost between chunks. An
    // empty id starts at the oldest event.
    auto after = [&](const std::string& id, int64_t n) {
      if (id.empty())
        return tx->query(ctx,
                         std::string(kColumns) + " ORDER BY relay_sync_events.occurred_at, event_id LIMIT $2",
                         {*horizon, n});
      return tx->query(
          ctx,
          std::string(kColumns) +
              " WHERE (occurred_at, event_id) > (SELECT occurred_at, event_id FROM relay_sync_events"
              " WHERE event_id = $3) ORDER BY relay_sync_events.occurred_at, event_id LIMIT $2",
          {*horizon, n, id});
    };

    // A repeated read starts over from the request's cursor and drops what the read before it
    // gathered.
    page.events.clear();
    page.hasMore = false;
    bool heldBack = false;
    std::string heldAt;  // the first held row's occurred_at
    bool done = false;
    int64_t size = kExportEnvelopeBytes;
    // One row more than the limit is read, which tells whether more follows without counting the
    // log.
    int64_t read = 0;  // of limit + 1
    std::string last = cursor;
    while (!done) {
      // The first chunk is small; later ones hold what the bytes left would
      // take at the mean size so far, and one more.
      int64_t n = kExportFirstChunk;
      if (!page.events.empty()) {
        // With a budget of 4194304, a limit of 100 and 16 events that brought size to 32512, the
        // mean is 32000 / 16 = 2000. The bytes left would hold 2081 rows, and the row cap below
        // cuts that to 101 - 16 = 85.
        const int64_t mean =
            std::max<int64_t>((size - kExportEnvelopeBytes) / static_cast<int64_t>(page.events.size()), 1);
        n = std::max<int64_t>((page.maxBytes - size) / mean + 1, kExportFirstChunk);
      }
      // Stays at 1 or more, because the loop ends once limit + 1 rows have been read.
      n = std::min(n, limit + 1 - read);
      auto rows = after(last, n);
      if (!rows) return platform::fail(rows.error().wrap("export sync events"));
      if (timings) timings->mark("db_export_query");
      read += static_cast<int64_t>(rows->size());
      for (auto row : *rows) {
        // Tested before the horizon: a full page is finished even if the extra row is held back,
        // so nothing is waited for.
        if (static_cast<int64_t>(page.events.size()) >= limit) {
          page.hasMore = true;
          done = true;
          break;
        }
        // Rows come in time order, so those after the first held one are not before the horizon
        // either and the read can stop.
        if (row.text(11) != "t") {
          heldBack = true;
          heldAt = row.text(4);
          done = true;
          break;
        }
        relaySyncEvent e;
        e.EventID = row.text(0);
        e.EventType = row.text(1);
        e.EntityType = row.text(2);
        e.EntityID = row.text(3);
        e.OccurredAt = row.text(4);
        // Most stored texts are copied into the page's form as they are; the
        // rest are read and written again.
        const std::string_view stored = row.text(5);
        // Just one of PayloadText and Payload is filled; the size count and the event writer go by
        // which one it is.
        if (auto text = compactStoredPayloadText(stored)) {
          e.PayloadText = std::move(*text);
        } else {
          auto parsed = decodeRelaySyncPayloadObject(stored);
          if (!parsed) return platform::fail(parsed.error().wrap("export sync event " + e.EventID));
          e.Payload = std::move(*parsed);
        }
        e.PayloadHash = row.text(6);
        e.OriginNodeID = row.text(7);
        e.OriginSignature = row.text(8);
        auto version = row.get<int64_t>(9);
        if (!version) return platform::fail(version.error().wrap("export sync event " + e.EventID));
        e.SchemaVersion = *version;
        e.AppliedAt = row.text(10);
        size += relaySyncEventWireBytes(e);
        // The first event is exempt from the budget. Otherwise an event larger than maxBytes would
        // give an empty page each time and the reader's cursor could never get past it.
        if (!page.events.empty() && size > page.maxBytes) {
          page.hasMore = true;
          done = true;
          break;
        }
        // Has to be taken before the move on the next line empties the event.
        last = e.EventID;
        page.events.push_back(std::move(e));
      }
      // The log's end, or the limit's row read.
      if (static_cast<int64_t>(rows->size()) < n || read >= limit + 1) done = true;
    }
    // Runs in the same snapshot as the read and ignores the horizon. With A and B settled and C
    // held, the page is A, B and waitFor is C; a later read that includes C ends the wait, even if
    // a newer D is held by then.
    if (heldBack && first) {
      // The row the first read would have ended on: the limit's, or the last.
      auto ends = tx->query(
          ctx,
          cursor.empty()
              ? std::string("SELECT event_id FROM relay_sync_events ORDER BY relay_sync_events.occurred_at,"
                            " event_id LIMIT $1")
              : std::string("SELECT event_id FROM relay_sync_events WHERE (occurred_at, event_id) > (SELECT"
                            " occurred_at, event_id FROM relay_sync_events WHERE event_id = $2)"
                            " ORDER BY relay_sync_events.occurred_at, event_id LIMIT $1"),
          cursor.empty() ? std::vector<db::Param>{limit} : std::vector<db::Param>{limit, cursor});
      if (!ends) return platform::fail(ends.error().wrap("export sync events"));
      if (!ends->empty()) waitFor = (*ends)[ends->size() - 1].text(0);
    }
    // Ends the snapshot before any waiting, as the next read needs a new one to see rows committed
    // meanwhile.
    if (auto st = tx->commit(ctx); !st) return platform::fail(st.error().wrap("export sync events"));
    // Pages ended by the limit, the byte budget or the log's end leave here with nothing to wait
    // for.
    if (!heldBack) break;
    const bool reached = std::any_of(page.events.begin(), page.events.end(),
                                     [&](const relaySyncEvent& e) { return e.EventID == waitFor; });
    // A row that only the margin holds is read again when the margin has
    // passed it, not at the next of the growing steps. Without the answer
    // (a failed read) the steps go on as before.
    std::optional<std::chrono::milliseconds> marginLeft;
    if (!reached && !heldAt.empty())
      if (auto left = syncLogMarginLeft(ctx, *conn, heldAt, kSyncLogHorizonMargin)) marginLeft = *left;
    // An empty page keeps hasMore false even when a row is held: there is no new cursor to go on
    // from, so the reader should not ask again at once.
    if (reached || !settle.again(ctx, marginLeft)) {
      // What is held back comes with the next page.
      page.hasMore = page.hasMore || !page.events.empty();
      break;
    }
  }
  if (timings) timings->mark("db_export_rows");
  // Stays empty on an empty page, so a caller must not store it over its own cursor unchecked.
  if (!page.events.empty()) page.nextCursor = page.events.back().EventID;
  return page;
}

// Writes one row per peer, inserting or replacing it in a single statement. The cursor is replaced
// even by an empty one, whereas an empty lastEventID keeps the stored value.
platform::Status updateRelaySyncCheckpoint(frame::App& app, const platform::Context& ctx,
                                           std::string_view peerID, std::string_view cursor,
                                           std::string_view lastEventID, std::string_view status,
                                           std::string_view errorCode, int64_t lagEvents,
                                           int64_t lagSeconds) {
  auto pool = poolOf(app.hotPool());
  if (!pool) return platform::fail(std::move(pool.error()));
  auto conn = (*pool)->acquire(ctx);
  if (!conn) return platform::fail(conn.error().wrap("sync checkpoint"));
  // Empty text becomes NULL. For last_event_id the COALESCE then keeps the old value; for
  // error_code the NULL clears the error of an earlier pull.
  auto optional = [](std::string_view s) { return s.empty() ? db::Param(std::nullopt) : db::Param(s); };
  auto done = conn->exec(
      ctx,
      "INSERT INTO relay_sync_checkpoints (peer_id, cursor_event_id, last_event_id, last_sync_at, lag_events,"
      " lag_seconds, status, error_code, updated_at) VALUES ($1, $2, $3, now(), $4, $5, $6, $7, now())"
      " ON CONFLICT (peer_id) DO UPDATE SET cursor_event_id = EXCLUDED.cursor_event_id,"
      " last_event_id = COALESCE(EXCLUDED.last_event_id, relay_sync_checkpoints.last_event_id),"
      " last_sync_at = now(), lag_events = EXCLUDED.lag_events, lag_seconds = EXCLUDED.lag_seconds,"
      // A pull that was running when the checkpoint was disabled does not
      // enable it again by saving its cursor: only the enable route does.
      " status = CASE WHEN relay_sync_checkpoints.status = 'disabled' THEN 'disabled' ELSE EXCLUDED.status "
      "END,"
      " error_code = EXCLUDED.error_code, updated_at = now()",
      {peerID, cursor, optional(lastEventID), lagEvents, lagSeconds, status, optional(errorCode)});
  if (!done) return platform::fail(done.error().wrap("sync checkpoint"));
  return {};
}

// A peer without a row gets the defaults: empty cursor, empty last event and not disabled, just
// like a peer never pulled from.
platform::Result<relaySyncStoredCheckpoint> relaySyncPeerCheckpoint(frame::App& app,
                                                                    const platform::Context& ctx,
                                                                    std::string_view peerID) {
  auto pool = poolOf(app.hotPool());
  if (!pool) return platform::fail(std::move(pool.error()));
  auto conn = (*pool)->acquire(ctx);
  if (!conn) return platform::fail(conn.error().wrap("read sync checkpoint"));
  auto rows =
      conn->query(ctx,
                  "SELECT COALESCE(cursor_event_id, ''), COALESCE(last_event_id, ''),"
                  " COALESCE(NULLIF(status, ''), 'idle') FROM relay_sync_checkpoints WHERE peer_id = $1",
                  {peerID});
  if (!rows) return platform::fail(rows.error().wrap("read sync checkpoint"));
  relaySyncStoredCheckpoint out;
  if (rows->empty()) return out;
  auto row = (*rows)[0];
  out.cursor = row.text(0);
  out.lastEventID = row.text(1);
  out.disabled = row.text(2) == "disabled";
  return out;
}

// True when the cursor to resume from is not the last recorded event. Cursor ev:9 with last ev:7
// or with none gives true; ev:9 with ev:9 gives false.
bool relaySyncShouldUsePullLookback(std::string_view candidate, std::string_view lastEventID) {
  candidate = frame::trimSpace(candidate);
  lastEventID = frame::trimSpace(lastEventID);
  return !candidate.empty() && (lastEventID.empty() || lastEventID != candidate);
}

// Picks the event to resume a pull from, using only events this node holds. The cursor is
// preferred, then the last event; an empty result means starting at the beginning of the log. The
// answer may lie before the stored cursor, so events already imported can arrive again.
platform::Result<std::string> relaySyncPullCursor(frame::App& app, const platform::Context& ctx,
                                                  std::string_view cursorIn, std::string_view lastIn,
                                                  int64_t lookback) {
  const std::string cursor(frame::trimSpace(cursorIn));
  const std::string last(frame::trimSpace(lastIn));
  std::string candidate = cursor.empty() ? last : cursor;
  if (candidate.empty()) return std::string();
  auto pool = poolOf(app.syncPoolOrHot());
  if (!pool) return platform::fail(std::move(pool.error()));
  auto conn = (*pool)->acquire(ctx);
  if (!conn) return platform::fail(conn.error().wrap("sync pull cursor"));
  auto known = [&](const std::string& id) -> platform::Result<bool> {
    auto rows = conn->query(ctx, "SELECT 1 FROM relay_sync_events WHERE event_id = $1", {id});
    if (!rows) return platform::fail(rows.error().wrap("sync pull cursor"));
    return !rows->empty();
  };
  auto have = known(candidate);
  if (!have) return platform::fail(std::move(have.error()));
  // When the cursor is unknown here and the last event is known, the last event becomes the
  // candidate. It then equals last, so the look-back below is skipped.
  if (!*have) {
    if (last.empty() || last == candidate) return std::string();
    auto haveLast = known(last);
    if (!haveLast) return platform::fail(std::move(haveLast.error()));
    if (!*haveLast) return std::string();
    candidate = last;
  }
  // For a log a, b, c, d, e with candidate e and a look-back of 3, the inner query takes d, c, b
  // and the outer one returns b. With a look-back of 10 it returns a.
  if (lookback > 0 && relaySyncShouldUsePullLookback(candidate, last)) {
    // The event `lookback` places before the candidate, else the oldest before it.
    auto rows =
        conn->query(ctx,
                    "SELECT event_id FROM (SELECT e.occurred_at, e.event_id FROM relay_sync_events e"
                    " WHERE (e.occurred_at, e.event_id) < (SELECT occurred_at, event_id FROM"
                    " relay_sync_events WHERE event_id = $1) ORDER BY e.occurred_at DESC, e.event_id DESC"
                    " LIMIT $2) t ORDER BY occurred_at, event_id LIMIT 1",
                    {candidate, lookback});
    if (!rows) return platform::fail(rows.error().wrap("sync pull look-back"));
    if (!rows->empty()) return std::string((*rows)[0].text(0));
    // Reached when nothing lies before the candidate, which is then normally the oldest event
    // itself.
    auto oldest =
        conn->query(ctx, "SELECT event_id FROM relay_sync_events ORDER BY occurred_at, event_id LIMIT 1");
    if (!oldest) return platform::fail(oldest.error().wrap("sync pull look-back"));
    if (!oldest->empty()) return std::string((*oldest)[0].text(0));
  }
  return candidate;
}

// After invalid events or errors the requested cursor is returned, so the same batch is fetched
// again rather than passed over. Conflicts alone do not hold the cursor back.
std::string relaySyncAppliedCursor(std::string_view requested, const relaySyncApplySummary& s) {
  if (s.Invalid > 0 || s.Errors.size() > 0) return std::string(requested);
  // Last received comes before last event, and the requested cursor is the final fallback; blank
  // texts are skipped, but the chosen one is returned untrimmed.
  for (std::string_view c :
       {std::string_view(s.LastReceivedEvent), std::string_view(s.LastEventID), requested}) {
    if (!frame::trimSpace(c).empty()) return std::string(c);
  }
  return std::string();
}

// Pages must be added in the order they were applied: counts sum up in any order, but the later
// page's ids replace the earlier ones. A page without ids leaves them alone.
void relaySyncApplySummary::add(const relaySyncApplySummary& page) {
  Received += page.Received;
  Imported += page.Imported;
  Existing += page.Existing;
  Projected += page.Projected;
  ProjectionSkipped += page.ProjectionSkipped;
  Conflicts += page.Conflicts;
  Invalid += page.Invalid;
  if (!page.LastEventID.empty()) LastEventID = page.LastEventID;
  if (!page.LastReceivedEvent.empty()) LastReceivedEvent = page.LastReceivedEvent;
  if (page.Errors.is_array()) {
    for (const Json& e : page.Errors.as_array()) Errors.push_back(e);
  }
}

// Empty ids and an empty error list are left out, so a reader must treat those keys as optional.
Json relaySyncApplySummaryJSON(const relaySyncApplySummary& s) {
  Json out = Json::rec({{"received", s.Received},
                        {"imported", s.Imported},
                        {"existing", s.Existing},
                        {"projected", s.Projected},
                        {"projection_skipped", s.ProjectionSkipped},
                        {"conflicts", s.Conflicts},
                        {"invalid", s.Invalid}});
  if (!s.LastEventID.empty()) out.set("last_event_id", s.LastEventID);
  if (!s.LastReceivedEvent.empty()) out.set("last_received_event_id", s.LastReceivedEvent);
  if (s.Errors.size() > 0) out.set("errors", s.Errors);
  return out;
}

// Reads back what relaySyncApplySummaryJSON writes. Errors that are missing or not an array leave
// the default empty array, which clean() and add() rely on.
relaySyncApplySummary relaySyncApplySummaryFromJSON(const Json& v) {
  relaySyncApplySummary s;
  s.Received = frame::relayInt(member(v, "received"));
  s.Imported = frame::relayInt(member(v, "imported"));
  s.Existing = frame::relayInt(member(v, "existing"));
  s.Projected = frame::relayInt(member(v, "projected"));
  s.ProjectionSkipped = frame::relayInt(member(v, "projection_skipped"));
  s.Conflicts = frame::relayInt(member(v, "conflicts"));
  s.Invalid = frame::relayInt(member(v, "invalid"));
  s.LastEventID = frame::relayString(member(v, "last_event_id"));
  s.LastReceivedEvent = frame::relayString(member(v, "last_received_event_id"));
  if (member(v, "errors").is_array()) s.Errors = member(v, "errors");
  return s;
}

}  // namespace meshd::replication
