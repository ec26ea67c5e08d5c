#include "meshd/traffic/outbound/retry.h"

#include <array>
#include <cstdint>

#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"

namespace meshd::traffic {

using std::chrono::system_clock;

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text; every reader consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `width` digits, or (width 0) one or two.
  bool number(int width, int& out) {
    std::size_t n = 0;
    int v = 0;
    const std::size_t most = width > 0 ? static_cast<std::size_t>(width) : 2;
    while (n < most && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n == 0 || (width > 0 && n != static_cast<std::size_t>(width))) return false;
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // A zone abbreviation such as GMT or PST; read as UTC.
  bool zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Whole seconds: a four-digit year lies beyond what the nanosecond clock holds.
std::optional<std::chrono::sys_seconds> civil(int year, int month, int day, int hour, int minute,
                                              int second) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

bool clock(Cursor& c, int& h, int& m, int& s) {
  return c.number(0, h) && c.literal(":") && c.number(2, m) && c.literal(":") && c.number(2, s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view text) {
  Cursor c(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(c.oneOf(kShortDays) && c.literal(", ") && c.number(2, day) && c.literal(" ") &&
        c.oneOf(kMonths, &month) && c.literal(" ") && c.number(4, year) && c.literal(" ") &&
        clock(c, h, m, s) && c.literal(" GMT") && c.done())) {
    return std::nullopt;
  }
  return civil(year, month + 1, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx, the rest 20xx.
std::optional<std::chrono::sys_seconds> rfc850(std::string_view text) {
  Cursor c(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(c.oneOf(kLongDays) && c.literal(", ") && c.number(2, day) && c.literal("-") &&
        c.oneOf(kMonths, &month) && c.literal("-") && c.number(2, year) && c.literal(" ") &&
        clock(c, h, m, s) && c.literal(" ") && c.zone() && c.done())) {
    return std::nullopt;
  }
  return civil(year >= 69 ? 1900 + year : 2000 + year, month + 1, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> asctime(std::string_view text) {
  Cursor c(text);
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(c.oneOf(kShortDays) && c.literal(" ") && c.oneOf(kMonths, &month) && c.literal(" ")))
    return std::nullopt;
  (void)c.literal(" ");  // a one-digit day is padded with a space
  if (!(c.number(0, day) && c.literal(" ") && clock(c, h, m, s) && c.literal(" ") && c.number(4, year) &&
        c.done())) {
    return std::nullopt;
  }
  return civil(year, month + 1, day, h, m, s);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

Duration relayRetryAfter(std::string_view value, Duration fallback, system_clock::time_point now) {
  value = frame::trimSpace(value);
  if (value.empty()) return fallback;
  // Digits beyond 64 bits are still a number of seconds, only a very large one.
  if (const frame::IntText n = frame::readDecimalInt64(value); n.status != frame::IntTextStatus::Syntax) {
    if (n.value >= 0) return frame::saturatingDuration(n.value, 1'000'000'000);
    return fallback;
  }
  if (auto at = parseHTTPDate(value)) {
    // Whole seconds first: a date centuries ahead does not fit the nanosecond clock.
    const auto whole = std::chrono::floor<std::chrono::seconds>(now);
    if (const std::int64_t ahead = (*at - whole).count(); ahead > 0) {
      const Duration wait = frame::saturatingDuration(ahead, 1'000'000'000);
      return wait == Duration::max() ? wait : wait - (now - whole);
    }
  }
  return fallback;
}

relayRetryDecision relayOutboundRetryDecision(int status, const platform::http::Headers& headers, bool failed,
                                              const relayEffectiveTrafficPolicy& policy,
                                              system_clock::time_point now) {
  // The time is held at the latest the clock can show rather than wrap into
  // the past.
  auto after = [now](Duration d) {
    const auto wait = std::chrono::duration_cast<system_clock::duration>(d);
    if (wait > system_clock::time_point::max() - now) return system_clock::time_point::max();
    return now + wait;
  };
  if (failed || status == 0) return {std::string(kOutcomeRetryWait), after(policy.RetryBaseDelay)};
  if ((status >= 200 && status <= 299) || status == 304) return {std::string(kOutcomeSuccess), std::nullopt};
  if (policy.isTerminal(status)) return {std::string(kOutcomeTerminal), std::nullopt};
  if (status == 429) {
    // A peer may name any wait; it is honoured up to the policy's longest delay,
    // so one answer cannot park a call for years.
    Duration wait = relayRetryAfter(headers.get("Retry-After"), policy.RetryBaseDelay, now);
    if (policy.RetryMaxDelay > Duration::zero()) wait = std::min(wait, policy.RetryMaxDelay);
    return {std::string(kOutcomeRetryWait), after(wait)};
  }
  if (status >= 500) return {std::string(kOutcomeRetryWait), after(policy.RetryBaseDelay)};
  return {std::string(kOutcomeTerminal), std::nullopt};
}

}  // namespace meshd::traffic
