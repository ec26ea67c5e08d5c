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

}  // namespace

platform::Result<std::string> replicatedLogHorizon(const platform::Context& ctx, platform::db::Conn& conn,
                                                   std::chrono::milliseconds margin) {
  auto rows = conn.query(ctx, kHorizonSQL, {static_cast<int64_t>(margin.count())});
  if (!rows) return platform::fail(rows.error().wrap("replicated log horizon"));
  if (rows->empty() || (*rows)[0].text(0).empty())
    return platform::fail(platform::ErrorCode::Internal, "replicated log horizon: no row");
  return std::string((*rows)[0].text(0));
}

bool logSettleWait::again(const platform::Context& ctx) {
  const auto now = std::chrono::steady_clock::now();
  if (ctx.done() || now - start_ + step_ > kLogSettleWait) return false;
  std::this_thread::sleep_for(step_);
  step_ = std::min(step_ * 2, std::chrono::milliseconds(32));
  return !ctx.done();
}

}  // namespace meshd::replication
