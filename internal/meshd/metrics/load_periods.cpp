/*
 * Picks one of four fixed chart periods by id, floors a time to the start of its column and prints
 * that column's label. A caller first fetches the record, then floors with its bucketWidth and
 * labels the floored time with the same record. Days and hours are those of UTC, and the records
 * are constants, so a returned reference stays valid.
 */
#include "meshd/metrics/load_periods.h"

#include <cstdio>

#include "meshd/frame/text.h"

namespace meshd::metrics {

namespace {

using namespace std::chrono_literals;

// The first row is the fallback for unknown ids. In each row buckets times bucketWidth equals
// duration: 7 columns of 24h make 7 days.
constexpr adminLoadPeriod kLoadPeriods[] = {
    {"30m", "30 минут", "Последние 30 минут, один столбец в минуту.", "1m", "минута", 30, 30min, 1min},
    {"24h", "24 часа", "Последние 24 часа, один столбец в час.", "1h", "час", 24, 24h, 1h},
    {"7d", "7 дней", "Последние 7 дней, один столбец в день.", "1d", "день", 7, 7 * 24h, 24h},
    {"30d", "30 дней", "Последние 30 дней, один столбец в день.", "1d", "день", 30, 30 * 24h, 24h},
};

}  // namespace

const adminLoadPeriod& adminLoadPeriodSpec(std::string_view id) {
  const std::string wanted = frame::asciiLower(frame::trimSpace(id));
  for (const auto& p : kLoadPeriods)
    if (wanted == p.id) return p;
  return kLoadPeriods[0];
}

SysTime adminLoadBucketEnd(SysTime t, std::chrono::seconds width) {
  if (width >= 24h) return std::chrono::floor<std::chrono::days>(t);
  if (width <= 0s) return t;
  const int64_t w = width.count();
  const int64_t s = t.time_since_epoch().count();
  int64_t q = s / w;
  // Division truncates toward zero, so times before 1970 need a step down: -30 s at width 60 gives
  // 0, then -1, a start of -60.
  if (s % w != 0 && s < 0) --q;
  return SysTime(std::chrono::seconds(q * w));
}

std::string adminLoadBucketLabel(SysTime t, const adminLoadPeriod& period) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char buf[32];
  if (period.step == "1m")
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
  else if (period.step == "1h")
    std::snprintf(buf, sizeof buf, "%02u.%02u %02d:00", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()), static_cast<int>(hms.hours().count()));
  else
    std::snprintf(buf, sizeof buf, "%02u.%02u", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()));
  return buf;
}

}  // namespace meshd::metrics
