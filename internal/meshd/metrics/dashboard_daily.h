// The console dashboard's daily series: per UTC day the explorer's transaction
// count and amount and the network traffic the hour metric rows recorded (or,
// without any, the byte counts of the wallet nonces). Kept a minute in the
// console's response cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/metrics/load_periods.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::metrics {

// The explorer's daily transaction series for {"days": n}: a list of
// {"date", "count", "amount"}.
using explorerDailySeriesRead = std::function<platform::Result<platform::json::Json>(
    frame::App&, const platform::Context&, const platform::json::Json& payload)>;

inline constexpr int64_t kDashboardDailyMaxDays = 90;

// RELAY_ADMIN_DAILY_CACHE_TTL: a positive duration, else 60 s.
std::chrono::nanoseconds adminDashboardDailyCacheTTL();

// The cached series under "dashboard-daily:<days as requested>"; a hit is a
// deep copy of the stored list.
platform::json::Json adminDashboardDailyCached(frame::App& app, const platform::Context& ctx, int64_t days,
                                               const explorerDailySeriesRead& explorerDaily, SysTime now);
platform::json::Json adminDashboardDailyCached(frame::App& app, const platform::Context& ctx, int64_t days,
                                               const explorerDailySeriesRead& explorerDaily);

// One day object per UTC day of the last days (1..90), oldest first, each
// complete: {"date", "tx_count", "tx_amount", "traffic_bytes", "traffic"}.
platform::json::Json adminDashboardDaily(frame::App& app, const platform::Context& ctx, int64_t days,
                                         const explorerDailySeriesRead& explorerDaily, SysTime now);

// Date text (YYYY-MM-DD) -> bytes from the hour rows, else from wallet_nonce.
std::map<std::string, int64_t> adminTrafficDaily(frame::App& app, const platform::Context& ctx, int64_t days,
                                                 std::chrono::sys_days first);
// Per node the increase of received plus sent bytes over each hour row (a
// counter that went down adds 0), summed per UTC day from first on.
std::map<std::string, int64_t> adminRelayMetricTrafficDaily(frame::App& app, const platform::Context& ctx,
                                                            std::chrono::sys_days first);

// "2026-03-05".
std::string dashboardDayText(std::chrono::sys_days day);

}  // namespace meshd::metrics
