/*
 * Pins the time readers and writers of the frame to fixed input and output pairs, most of them
 * built around one instant, 2025-01-02 03:04:05 UTC. Each table runs in a loop that prints the
 * failing input or expected text, so a new case needs only a new row. The parsing tests also cover
 * texts that must be refused, and the epoch day tests check the wording of the errors as well as
 * the values. No test reads the clock, so the results do not depend on when they run.
 */
#include "meshd/frame/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace meshd::frame {
namespace {

namespace chr = std::chrono;

// Unix nanoseconds of a parsed time, for compact expectations.
std::optional<std::int64_t> unixNanos(std::string_view text) {
  auto t = explorerParseDBTime(text);
  if (!t) return std::nullopt;
  // UtcTime counts nanoseconds, so this one integer shows the instant, the offset arithmetic and
  // the kept fraction together.
  return t->time_since_epoch().count();
}

// Products with kBase stay in range: about 1.7e18 against the 64-bit limit of about 9.2e18.
constexpr std::int64_t kSec = 1'000'000'000;
// 2025-01-02T03:04:05Z
constexpr std::int64_t kBase = 1'735'787'045;

// Every readable row must come out as one UTC instant whatever its offset: 23:34:05 on January 1
// at -03:30 is 03:04:05 on January 2, which is kBase. The bare date takes 3 h 4 min 5 s off kBase
// to reach midnight. The refused rows hold the borders between the forms, so loosening one form
// shows up here as a text that suddenly reads.
TEST(ExplorerParseDBTime, Forms) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;  // Unix nanoseconds
  } cases[] = {
      // RFC 3339
      {"2025-01-02T03:04:05Z", kBase * kSec},
      {"2025-01-02T03:04:05.5Z", kBase * kSec + 500'000'000},
      {"2025-01-02T06:04:05+03:00", kBase * kSec},
      {"2025-01-01T23:34:05-03:30", kBase * kSec},
      {"2025-01-02T03:04:05,25Z", kBase * kSec + 250'000'000},
      {"2025-01-02T3:04:05Z", kBase * kSec},
      // the PostgreSQL forms
      {"2025-01-02 06:04:05+03:00", kBase * kSec},
      {"2025-01-02 06:04:05.123456+03", kBase * kSec + 123'456'000},
      {"2025-01-02 01:04:05-02", kBase * kSec},
      {"2025-01-02 03:04:05", kBase * kSec},
      {"2025-01-02 03:04:05.000001", kBase * kSec + 1'000},
      {"2025-01-02", (kBase - 3 * 3600 - 4 * 60 - 5) * kSec},
      {"  2025-01-02 03:04:05+00  ", kBase * kSec},
      // fractions of any length keep nanoseconds, the rest is dropped
      {"2025-01-02 03:04:05.123456789987", kBase * kSec + 123'456'789},
      {"2025-01-02 03:04:05.1", kBase * kSec + 100'000'000},
      // before 1970
      {"1969-12-31 23:59:59.5", -kSec / 2},
      {"2024-02-29", 1'709'164'800 * kSec},
      // not read
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},     // RFC 3339 needs a zone
      {"2025-01-02T03:04:05+03", std::nullopt},  // hours-only offsets are for the space form
      {"2025-01-02 03:04:05Z", std::nullopt},    // "Z" is for the RFC 3339 form
      {"2025-01-02 03:04:05 +03:00", std::nullopt},
      {"2025-01-02 03:04", std::nullopt},
      {"2025-01-02 03:04:05.", std::nullopt},
      {"2025-01-02 03:04:05+3", std::nullopt},
      {"2025-01-02 03:04:05+03:0", std::nullopt},
      {"2025-01-02 03:04:05+0300", std::nullopt},
      {"2025-1-02", std::nullopt},
      {"25-01-02", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025-01-32", std::nullopt},
      {"2025-01-02 24:00:00", std::nullopt},
      {"2025-01-02 23:60:00", std::nullopt},
      {"2025-01-02 23:59:60", std::nullopt},
      {"2025-01-02 103:04:05", std::nullopt},
      {"2025-01-02x", std::nullopt},
      {"infinity", std::nullopt},
      {"not a time", std::nullopt},
      // beyond what nanoseconds in 64 bits hold
      {"0001-01-01 00:00:00", std::nullopt},
      {"9999-12-31", std::nullopt},
  };
  // The optionals are compared whole: a refused text has to give nothing, and a zero time would
  // not pass for it.
  for (const auto& c : cases) EXPECT_EQ(unixNanos(c.in), c.want) << "[" << c.in << "]";
}

// The offset is applied before the text is written, so the date may change: 23:30 at -01:00 on
// December 31 becomes 00:30 on January 1. Fractions are cut towards the past. Half a second before
// 1970 stays 23:59:59, where rounding towards zero would give midnight of 1970.
TEST(ExplorerFormatDBTimestamp, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"2025-01-02 06:04:05.987654+03", "2025-01-02T03:04:05+00:00"},
      {"2025-01-02", "2025-01-02T00:00:00+00:00"},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00"},
      {"1969-12-31 23:59:59.5", "1969-12-31T23:59:59+00:00"},
      {"unreadable", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(explorerFormatDBTimestamp(c.in), c.want) << "[" << c.in << "]";
}

// Zero and negative seconds mean no time and give an empty text, down to the smallest 64-bit
// value; 1 is the first that is written. At the other end the year simply grows to five digits,
// one second after 9999-12-31T23:59:59Z.
TEST(UnixRFC3339, Table) {
  struct Case {
    std::int64_t in;
    std::string want;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {1, "1970-01-01T00:00:01Z"},
      {kBase, "2025-01-02T03:04:05Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(unixRFC3339(c.in), c.want) << c.in;
}

// Unlike in unixRFC3339, zero and negative seconds are real times here: -1 is the last second of
// 1969, not an empty text.
TEST(UnixDateTimeUTC, Table) {
  struct Case {
    std::int64_t in;
    std::string want;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {kBase, "2025-01-02 03:04:05"},
      {951'782'400, "2000-02-29 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(unixDateTimeUTC(c.in), c.want) << c.in;
}

// Trailing zeros go but leading ones stay: 500 ms is written as .5 and 1 ns as .000000001. One
// nanosecond before 1970 needs the second rounded down, which leaves a positive fraction of
// 999999999.
TEST(RFC3339NanoUTC, Table) {
  const UtcTime base{chr::seconds(kBase)};
  struct Case {
    UtcTime in;
    std::string want;
  } cases[] = {
      {base, "2025-01-02T03:04:05Z"},
      {base + chr::milliseconds(500), "2025-01-02T03:04:05.5Z"},
      {base + chr::nanoseconds(1), "2025-01-02T03:04:05.000000001Z"},
      {base + chr::microseconds(123456), "2025-01-02T03:04:05.123456Z"},
      {UtcTime{chr::nanoseconds(-1)}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339NanoUTC(c.in), c.want) << c.want;
}

// Blank input has its own message without a reader's reason; all other bad input shares one
// prefix. A well-formed date that does not exist is told apart from a text of the wrong form.
TEST(EpochDay, Parse) {
  auto day = parseEpochDay("  2024-02-29 ");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(*day, chr::sys_days(chr::year(2024) / 2 / 29));

  auto blank = parseEpochDay(" ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "epoch_day is required");

  struct Case {
    std::string in, reason;
  } cases[] = {
      {"2024-2-3", "parsing time \"2024-2-3\": not a date of the form YYYY-MM-DD"},
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {"2024-02-29T00:00:00Z", "parsing time \"2024-02-29T00:00:00Z\": not a date of the form YYYY-MM-DD"},
      {"yesterday", "parsing time \"yesterday\": not a date of the form YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto r = parseEpochDay(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), "epoch_day must be YYYY-MM-DD: " + c.reason);
    EXPECT_EQ(r.error().own_message(), "epoch_day must be YYYY-MM-DD");
    // The cause must be present before the next check dereferences it. The full message is the own
    // message, a colon and the cause's message.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.reason);
  }
}

// The end is the next day's midnight and so carries over the year: 1735603200 plus 86400 seconds
// is the start of 2025.
TEST(EpochDay, Range) {
  auto r = epochDayRange("2024-12-31");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start.time_since_epoch().count(), 1'735'603'200);
  EXPECT_EQ(r->end - r->start, chr::hours(24));
  EXPECT_EQ(unixRFC3339(r->end.time_since_epoch().count()), "2025-01-01T00:00:00Z");

  // The largest date still has its next day.
  auto last = epochDayRange("9999-12-31");
  // Whole seconds reach this far, while explorerParseDBTime refuses the same date because its
  // nanoseconds do not fit in 64 bits.
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(unixRFC3339(last->end.time_since_epoch().count()), "10000-01-01T00:00:00Z");

  auto bad = epochDayRange("2023-02-29");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "epoch_day must be YYYY-MM-DD: parsing time \"2023-02-29\": day out of range");
  auto blank = epochDayRange("");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "epoch_day is required");
}

}  // namespace
}  // namespace meshd::frame
