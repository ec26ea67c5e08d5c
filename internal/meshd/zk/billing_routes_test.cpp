// Day selection of the operator dry run on a fixed clock.
#include "meshd/zk/routes/billing_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/coercion.h"
#include "platform/json/reader.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;

// 2025-03-10 12:00 UTC.
const frame::UtcTime kClock = frame::UtcTime(chr::sys_days(chr::year(2025) / 3 / 10)) + chr::hours(12);

// The query goes through parse_target, the same parsing a real target needs, instead of being
// filled in by hand. An empty query leaves out the "?" too. EXPECT is used because ASSERT needs a
// function returning void, so a parse failure is reported but the request is still returned.
platform::http::Request requestWith(std::string query) {
  platform::http::Request req;
  req.method = "POST";
  req.target = "/network/storage-lease/zk-billing/dry-run" + (query.empty() ? "" : "?" + query);
  EXPECT_TRUE(platform::http::parse_target(req));
  return req;
}

TEST(ZKBillingDaySelection, DaysWarningsAndRefusals) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    int64_t maxDays;
    std::string days;  // joined by ","; or the error text
    std::string warning;
  } cases[] = {
      {"nothing given is yesterday", "", "{}", 30, "2025-03-09", ""},
      {"today without allow_incomplete", "day=2025-03-10", "{}", 30,
       "error: current incomplete UTC billing day requires allow_incomplete=true", ""},
      {"today with allow_incomplete=1 in the query", "day=2025-03-10&allow_incomplete=1", "{}", 30,
       "2025-03-10", "incomplete_utc_day"},
      {"tomorrow is refused whatever allow_incomplete says", "day=2025-03-11&allow_incomplete=true", "{}", 30,
       "error: future UTC billing day is not allowed", ""},
      {"a range is walked up to the maximum", "", R"({"from":"2025-01-29","to":"2025-03-09"})", 30, "", ""},
      {"from after to", "from=2025-03-05&to=2025-03-04", "{}", 30,
       "error: to must be greater than or equal to from", ""},
      {"the query's day wins over the body's", "day=2025-03-01", R"({"day":"2025-03-02"})", 30, "2025-03-01",
       ""},
      {"body allow_incomplete false, query allow-incomplete true", "allow-incomplete=true",
       R"({"day":"2025-03-10","allow_incomplete":false})", 30, "2025-03-10", "incomplete_utc_day"},
      {"a body day as a number is not a date", "", R"({"day":20250301})", 30, "error", ""},
      {"a range ending today carries the warning", "allow_incomplete=T",
       R"({"from":"2025-03-09","to":"2025-03-10"})", 30, "2025-03-09,2025-03-10", "incomplete_utc_day"},
      {"no maximum counts as 30", "", R"({"from":"2025-01-01","to":"2025-03-01"})", 0, "", ""},
  };
  for (const auto& c : cases) {
    // Parsed before use because *body is read below; a malformed row stops the test under its own
    // name.
    auto body = platform::json::parse(c.body);
    ASSERT_TRUE(body) << c.name;
    // The fixed clock makes "yesterday" 2025-03-09 and "today" 2025-03-10 whatever day the test
    // runs.
    auto got = zkBillingDaysFromRequest(requestWith(c.query), *body, c.maxDays, kClock);
    // A bare "error" accepts any refusal, while a longer text must equal the message after its
    // "error: " prefix.
    if (c.days.starts_with("error")) {
      ASSERT_FALSE(got) << c.name;
      if (c.days != "error") {
        EXPECT_EQ("error: " + got.error().message(), c.days) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // An empty days column marks a range longer than the cap. 2025-01-29 to 2025-03-09 is 3 + 28 +
    // 9 = 40 days inclusive, and 2025-01-01 to 2025-03-01 is 31 + 28 + 1 = 60; both are cut to 30.
    if (c.days.empty()) {
      // Walks of the maximum: 30 days from "from" on.
      ASSERT_EQ(got->Days.size(), 30u) << c.name;
      // The cut takes days off the end: starting from 2025-01-29, the thirtieth day is 2025-02-27.
      EXPECT_EQ(got->Days.front(), frame::member(*body, "from").as_string()) << c.name;
    } else {
      std::string joined;
      for (const auto& d : got->Days) joined += (joined.empty() ? "" : ",") + d;
      EXPECT_EQ(joined, c.days) << c.name;
    }
    // Both kinds of success row reach this check, so a cut range also has to come back without a
    // warning.
    EXPECT_EQ(got->Warning, c.warning) << c.name;
  }
}

}  // namespace
}  // namespace meshd::zk
