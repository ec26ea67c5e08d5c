// The outbound queue and circuit tables. Both are optional: without the App's
// hot pool or the table the writes are skipped, and their own failures never
// change the call they record.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "meshd/frame/tables.h"
#include "meshd/traffic/outbound/outbound.h"
#include "platform/db/pool.h"

namespace meshd::traffic {

namespace db = platform::db;

namespace {

// One row per queue_key. On conflict only the progress columns change; target, path, payload hash
// and the other descriptive columns keep their first values. GREATEST stops the attempt number
// from falling: with 3 stored, a write of 2 leaves 3, though its status and error still replace
// the old ones. An empty text or a 0 status is stored as NULL where NULLIF stands. The
// placeholders follow the parameter order in upsertRelayOutboundQueue.
constexpr std::string_view kUpsertQueueSQL =
    "INSERT INTO relay_outbound_queue (queue_key, target_base_url, request_class, route_group, method, path,"
    " idempotency_key, payload_hash, status, attempt, next_attempt_at, last_http_status, last_error, "
    "updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, ''), $8, $9, $10::int, $11::timestamptz, NULLIF($12::int, "
    "0),"
    " NULLIF($13, ''), now())"
    " ON CONFLICT (queue_key) DO UPDATE SET status = EXCLUDED.status,"
    " attempt = GREATEST(relay_outbound_queue.attempt, EXCLUDED.attempt),"
    " next_attempt_at = EXCLUDED.next_attempt_at, last_http_status = EXCLUDED.last_http_status,"
    " last_error = EXCLUDED.last_error, updated_at = now()";

// One row per target and route group. The failure count is overwritten, not added up, so it can
// drop again, and a write without an error text clears the previous one.
constexpr std::string_view kUpsertCircuitSQL =
    "INSERT INTO relay_peer_circuit_state (target_base_url, route_group, consecutive_failures, opened_until,"
    " last_http_status, last_error, updated_at)"
    " VALUES ($1, $2, $3::int, $4::timestamptz, NULLIF($5::int, 0), NULLIF($6, ''), now())"
    " ON CONFLICT (target_base_url, route_group) DO UPDATE SET"
    " consecutive_failures = EXCLUDED.consecutive_failures, opened_until = EXCLUDED.opened_until,"
    " last_http_status = EXCLUDED.last_http_status, last_error = EXCLUDED.last_error, updated_at = now()";

// "2026-01-02T03:04:05.123456Z", the text PostgreSQL reads as a timestamptz.
std::string timestampText(SystemTime t) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, rounds towards the past, so the time of day stays within 0 to
  // 24 hours even before 1970.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

void execIfTable(frame::App* app, const platform::Context& ctx, std::string_view table, std::string_view sql,
                 const std::vector<db::Param>& params) {
  if (!app) return;
  db::Pool* pool = app->hotPool();
  // The table is looked up before a connection is acquired, so a node without it stops here.
  if (!pool || !frame::explorerTableExists(*app, ctx, table)) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  (void)conn->exec(ctx, sql, params);
}

}  // namespace

void upsertRelayOutboundQueue(frame::App* app, const platform::Context& ctx, std::string_view state,
                              int attempt, int httpStatus, std::string_view errorText,
                              const relayOutboundQueueRow& row) {
  std::optional<std::string> next;
  // Stays empty when no further attempt is planned; the update then overwrites any earlier retry
  // time.
  if (row.NextAttemptAt) next = timestampText(*row.NextAttemptAt);
  execIfTable(app, ctx, "relay_outbound_queue", kUpsertQueueSQL,
              {row.QueueKey, row.TargetBaseURL, row.RequestClass, row.RouteGroup, row.Method, row.Path,
               row.IdempotencyKey, row.PayloadHash, state, attempt, next, httpStatus, errorText});
}

void upsertRelayPeerCircuitState(frame::App* app, const platform::Context& ctx, const std::string& target,
                                 const std::string& group, int httpStatus, std::string_view errorText) {
  // execIfTable tests app too, but the scheduler lookup on the next line comes before it.
  if (!app) return;
  // Failures and open time come from the scheduler at this moment, not from the caller, so a
  // change must reach the scheduler first to be recorded.
  const relayOutboundCircuit c = outboundScheduler(app).circuitSnapshot(target, group);
  std::optional<std::string> openUntil;
  // A default SystemTime means no open period; formatted, it would be stored as a date in 1970.
  if (c.OpenUntil != SystemTime{}) openUntil = timestampText(c.OpenUntil);
  execIfTable(app, ctx, "relay_peer_circuit_state", kUpsertCircuitSQL,
              {target, group, c.Failures, openUntil, httpStatus, errorText});
}

}  // namespace meshd::traffic
