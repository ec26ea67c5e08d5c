// What the availability route tests read from answers, and the UTC day text.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "support/meshd_db_fixture.h"

namespace meshd_test {

inline std::string errorCode(const Answer& a) {
  const platform::json::Json body = parseBody(a);
  const platform::json::Json& c = member(member(body, "error"), "code");
  return c.is_string() ? c.as_string() : std::string("<none> ") + a.body;
}

inline std::string utcDay(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace meshd_test
