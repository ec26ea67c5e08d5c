// The horizon of the replicated logs.
#include "meshd/replication/log_horizon.h"

#include <algorithm>
#include <thread>

namespace meshd::replication {

namespace {

// Client sessions of this database other than the reader. A session whose
// statement runs but whose transaction start is not published yet starts at
// its statement's start. The margin keeps the horizon a little behind the
// clock also when nothing runs.
constexpr std::string_view kHorizonSQL =
    "SELECT LEAST(clock_timestamp() - make_interval(secs => $1::float8 / 1000),"
    " (SELECT min(COALESCE(a.xact_start, CASE WHEN a.state = 'active' THEN a.query_start END))"
    " FROM pg_stat_activity a WHERE a.datname = current_database() AND a.pid <> pg_backend_pid()"
    " AND a.backend_type = 'client backend'))::text";

// The same sessions as the horizon's: none that started at or before the row
// may still run, else the row waits for it and not for the clock.
constexpr std::string_view kMarginLeftSQL =
    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.datname = current_database()"
    " AND a.pid <> pg_backend_pid() AND a.backend_type = 'client backend'"
    " AND COALESCE(a.xact_start, CASE WHEN a.state = 'active' THEN a.query_start END) <= $1::timestamptz)"
    " THEN GREATEST(0, ceil(EXTRACT(epoch FROM $1::timestamptz + make_interval(secs => $2::float8 / 1000)"
    " - clock_timestamp()) * 1000))::bigint END";

}  // namespace

platform::Result<std::optional<std::chrono::milliseconds>> syncLogMarginLeft(
    const platform::Context& ctx, platform::db::Conn& conn, std::string_view occurredAt,
    std::chrono::milliseconds margin) {
  auto rows =
      conn.query(ctx, kMarginLeftSQL, {std::string(occurredAt), static_cast<int64_t>(margin.count())});
  if (!rows) return platform::fail(rows.error().wrap("replicated log margin left"));
  if (rows->empty() || (*rows)[0].text(0).empty()) return std::optional<std::chrono::milliseconds>();
  auto ms = (*rows)[0].get<int64_t>(0);
  if (!ms) return platform::fail(ms.error().wrap("replicated log margin left"));
  return std::optional<std::chrono::milliseconds>(*ms);
}

platform::Result<std::string> replicatedLogHorizon(const platform::Context& ctx, platform::db::Conn& conn,
                                                   std::chrono::milliseconds margin) {
  auto rows = conn.query(ctx, kHorizonSQL, {static_cast<int64_t>(margin.count())});
  if (!rows) return platform::fail(rows.error().wrap("replicated log horizon"));
  if (rows->empty() || (*rows)[0].text(0).empty())
    return platform::fail(platform::ErrorCode::Internal, "replicated log horizon: no row");
  return std::string((*rows)[0].text(0));
}

bool logSettleWait::again(const platform::Context& ctx, std::optional<std::chrono::milliseconds> marginLeft) {
  const auto now = std::chrono::steady_clock::now();
  if (ctx.done()) return false;
  if (marginLeft) {
    // A row far ahead of the clock is not waited for (and its time in
    // nanoseconds would not fit).
    if (*marginLeft >= kLogSettleWait) return false;
    // A millisecond more, so that the read after it finds the row settled.
    const auto sleep = *marginLeft + std::chrono::milliseconds(1);
    if (now - start_ + sleep > kLogSettleWait) return false;
    std::this_thread::sleep_for(sleep);
    return !ctx.done();
  }
  if (now - start_ + step_ > kLogSettleWait) return false;
  std::this_thread::sleep_for(step_);
  step_ = std::min(step_ * 2, std::chrono::milliseconds(32));
  return !ctx.done();
}

}  // namespace meshd::replication
