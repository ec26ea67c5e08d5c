#include "meshd/traffic/outbound/retry.h"

#include <gtest/gtest.h>

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// 2026-01-02T03:04:05Z
const system_clock::time_point kNow = sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s;
// The latest next attempt the clock can show, seen from kNow.

TEST(RetryAfter, Forms) {
  const Duration fb = 500ms;
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"7", 7s},
      {" 7 ", 7s},
      {"0", 0s},
      {"", fb},
      {"   ", fb},
      {"-3", fb},
      {"-0", 0s},
      {"soon", fb},
      {"7.5", fb},
      // Numbers beyond a duration, even beyond 64 bits, are held at the largest
      // one; so negative ones stay refused.
      {"9223372036854775807", Duration::max()},
      {"99999999999999999999", Duration::max()},
      {"-99999999999999999999", fb},
      {"7 s", fb},
      // Two minutes ahead in the three date forms.
      {"Fri, 02 Jan 2026 03:06:05 GMT", 120s},
      {"Friday, 02-Jan-26 03:06:05 GMT", 120s},
      {"Fri Jan  2 03:06:05 2026", 120s},
      {"Fri Jan 2 03:06:05 2026", 120s},
      // Dates past the nanosecond clock's range.
      {"Fri, 31 Dec 9999 23:59:59 GMT", Duration::max()},
      {"Fri Dec 31 23:59:59 9999", Duration::max()},
      {"Mon, 01 Jan 0001 00:00:00 GMT", fb},
      // In the past, or now: the fallback.
      {"Fri, 02 Jan 2026 03:04:05 GMT", fb},
      {"Thu, 01 Jan 2026 00:00:00 GMT", fb},
      {"Sunday, 06-Nov-94 08:49:37 GMT", fb},
      // Malformed dates.
      {"Fri, 2 Jan 2026 03:06:05 GMT", fb},
      {"Fri, 02 Jan 2026 03:06:05 UTC", fb},
      {"Fri, 31 Feb 2026 03:06:05 GMT", fb},
      {"Fri, 02 Jan 2026 24:06:05 GMT", fb},
      {"Fri, 02 Jan 2026 03:06:05 GMT trailing", fb},
      {"Fri, 02 Foo 2026 03:06:05 GMT", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(relayRetryAfter(c.value, fb, kNow), c.want) << '"' << c.value << '"';

  // The RFC 850 form's two-digit years: 69..99 are the 1900s, the rest the 2000s.
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"),
            sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s);
  EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-68 00:00:00 PST"), sys_days(std::chrono::year(2068) / 1 / 1));
  EXPECT_EQ(parseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"),
            sys_days(std::chrono::year(9999) / 12 / 31) + 23h + 59min + 59s);

  // A clock between two seconds: the date is that much nearer, and the second
  // that has begun is already past.
  const auto later = kNow + 250ms;
  EXPECT_EQ(relayRetryAfter("Fri, 02 Jan 2026 03:06:05 GMT", fb, later), 119750ms);
  EXPECT_EQ(relayRetryAfter("Fri, 02 Jan 2026 03:04:05 GMT", fb, later), fb);
  EXPECT_EQ(relayRetryAfter("Fri, 02 Jan 2026 03:04:06 GMT", fb, later), 750ms);
}

TEST(RetryDecision, ByStatus) {
  relayEffectiveTrafficPolicy p;
  p.RetryBaseDelay = 800ms;
  const platform::http::Headers none;
  struct Case {
    int status;
    bool failed;
    platform::http::Headers headers;
    std::string_view outcome;
    std::optional<Duration> delay;
  } cases[] = {
      {0, false, {}, kOutcomeRetryWait, 800ms},
      {200, true, {}, kOutcomeRetryWait, 800ms},  // a read error after a 200
      {200, false, {}, kOutcomeSuccess, std::nullopt},
      {204, false, {}, kOutcomeSuccess, std::nullopt},
      {299, false, {}, kOutcomeSuccess, std::nullopt},
      {304, false, {}, kOutcomeSuccess, std::nullopt},
      {400, false, {}, kOutcomeTerminal, std::nullopt},
      {401, false, {}, kOutcomeTerminal, std::nullopt},
      {402, false, {}, kOutcomeTerminal, std::nullopt},
      {403, false, {}, kOutcomeTerminal, std::nullopt},
      {409, false, {}, kOutcomeTerminal, std::nullopt},
      {404, false, {}, kOutcomeTerminal, std::nullopt},
      {302, false, {}, kOutcomeTerminal, std::nullopt},
      {101, false, {}, kOutcomeTerminal, std::nullopt},
      {429, false, {}, kOutcomeRetryWait, 800ms},
      {429, false, {{"Retry-After", "7"}}, kOutcomeRetryWait, 7s},
      // A peer's wait is honoured up to the policy's longest delay (60 s).
      {429, false, {{"Retry-After", "Fri, 02 Jan 2026 03:06:05 GMT"}}, kOutcomeRetryWait, 60s},
      {429, false, {{"Retry-After", "60"}}, kOutcomeRetryWait, 60s},
      {429, false, {{"Retry-After", "61"}}, kOutcomeRetryWait, 60s},
      {429, false, {{"Retry-After", "yesterday"}}, kOutcomeRetryWait, 800ms},
      // Waits too large for the clock are held at the longest delay too.
      {429, false, {{"Retry-After", "99999999999999999999"}}, kOutcomeRetryWait, 60s},
      {429, false, {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}, kOutcomeRetryWait, 60s},
      {429, false, {{"Retry-After", "Mon, 01 Jan 2263 00:00:00 GMT"}}, kOutcomeRetryWait, 60s},
      {500, false, {}, kOutcomeRetryWait, 800ms},
      {503, false, {{"Retry-After", "30"}}, kOutcomeRetryWait, 800ms},  // only 429 reads Retry-After
      {599, false, {}, kOutcomeRetryWait, 800ms},
  };
  for (const auto& c : cases) {
    auto d = relayOutboundRetryDecision(c.status, c.headers, c.failed, p, kNow);
    EXPECT_EQ(d.outcome, c.outcome) << c.status;
    if (c.delay) {
      ASSERT_TRUE(d.nextAttemptAt.has_value()) << c.status;
      EXPECT_EQ(*d.nextAttemptAt - kNow, *c.delay) << c.status;
    } else {
      EXPECT_FALSE(d.nextAttemptAt.has_value()) << c.status;
    }
  }

  // The terminal set is the policy's: with {404} a 409 is an ordinary 4xx and
  // a 503 listed as terminal is terminal, not a retry.
  // So does a base delay set that large.
  p.RetryBaseDelay = Duration::max();
  EXPECT_EQ(*relayOutboundRetryDecision(500, none, false, p, kNow).nextAttemptAt,
            system_clock::time_point::max());

  p.TerminalStatuses = {404, 503};
  EXPECT_EQ(relayOutboundRetryDecision(503, none, false, p, kNow).outcome, kOutcomeTerminal);
  EXPECT_EQ(relayOutboundRetryDecision(409, none, false, p, kNow).outcome, kOutcomeTerminal);
  EXPECT_EQ(relayOutboundRetryDecision(500, none, false, p, kNow).outcome, kOutcomeRetryWait);
}

}  // namespace
}  // namespace meshd::traffic
