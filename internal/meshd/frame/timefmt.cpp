/*
 * Converts between date or time text and times counted from the Unix epoch, in UTC throughout.
 * Parsing trims the text and moves one Cursor over it, through the date, then the clock, then the
 * offset; each step starts where the last one stopped, and text left over makes the parse fail.
 * Formatting goes through formatUTC, which splits seconds into days and time of day and turns the
 * days into a calendar date. Database times that cannot be read give no value, while an epoch day
 * gives an error with the reason.
 */
#include "meshd/frame/timefmt.h"

#include <fmt/format.h>

#include "meshd/frame/text.h"

namespace meshd::frame {

namespace chr = std::chrono;
using platform::ErrorCode;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back, on 64-bit
// day counts so that any Unix second has a date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 falls in era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0; (153 * k + 2) / 5 is the number of days before the k-th
  // month after March, such as 31 for April and 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leapYear(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table; readDate checks the month before calling this.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// "2025-01-02T03:04:05" + suffix (sep in place of "T"), from seconds since the epoch.
std::string formatUTC(std::int64_t secs, std::string_view suffix, char sep = 'T') {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", c.year, c.month, c.day, sep, rem / 3600,
                     rem / 60 % 60, rem % 60, suffix);
}

// Reads a text from left to right; every read either takes its element or
// leaves the position untouched.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool digits(std::size_t n, unsigned& out) {
    // i_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - i_ < n) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Position and result change only once all n digits have been seen, which is what lets
    // shortNumber try for a second digit and go on without it.
    i_ += n;
    out = v;
    return true;
  }
  // One or two digits.
  bool shortNumber(unsigned& out) {
    if (!digits(1, out)) return false;
    unsigned next;
    if (digits(1, next)) out = out * 10 + next;
    return true;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool digitAt(std::size_t offset) const {
    return i_ + offset < s_.size() && s_[i_ + offset] >= '0' && s_[i_ + offset] <= '9';
  }
  // Does not check the end; call it only after peek has matched a character.
  void skip() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

enum class DateStatus { Ok, Syntax, MonthRange, DayRange };

struct Date {
  std::int64_t days = 0;  // since 1970-01-01
};

DateStatus readDate(Cursor& c, Date& out) {
  unsigned y, m, d;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, m) || !c.take('-') || !c.digits(2, d)) {
    return DateStatus::Syntax;
  }
  // The month is checked first because the day limit is looked up by it. 2023-02-29 gives
  // DayRange.
  if (m < 1 || m > 12) return DateStatus::MonthRange;
  if (d < 1 || d > daysInMonth(y, m)) return DateStatus::DayRange;
  out.days = daysFromCivil(y, m, d);
  return DateStatus::Ok;
}

// hours (one or two digits), ":", minutes, ":", seconds, optional fraction.
bool readClock(Cursor& c, std::int64_t& secs, std::int64_t& nanos) {
  unsigned h, m, s;
  if (!c.shortNumber(h) || !c.take(':') || !c.digits(2, m) || !c.take(':') || !c.digits(2, s)) return false;
  if (h > 23 || m > 59 || s > 59) return false;
  secs = h * 3600 + m * 60 + s;
  nanos = 0;
  // A separator without a digit after it stays unread, and the caller then rejects the text
  // because neither an offset nor the end follows.
  if ((c.peek() == '.' || c.peek() == ',') && c.digitAt(1)) {
    c.skip();
    int taken = 0;
    unsigned digit = 0;
    while (c.digits(1, digit)) {
      // Digits beyond the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (taken < 9) {
        nanos = nanos * 10 + digit;
        ++taken;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; taken < 9; ++taken) nanos *= 10;
  }
  return true;
}

// ±hh:mm, or ±hh when hoursOnly is allowed; seconds east of UTC.
bool readOffset(Cursor& c, bool hoursOnly, std::int64_t& offset) {
  int sign;
  if (c.take('+')) {
    sign = 1;
  } else if (c.take('-')) {
    sign = -1;
  } else {
    return false;
  }
  unsigned hh, mm = 0;
  if (!c.digits(2, hh)) return false;
  if (c.take(':')) {
    if (!c.digits(2, mm)) return false;
  } else if (!hoursOnly) {
    return false;
  }
  if (hh > 23 || mm > 59) return false;
  offset = sign * static_cast<std::int64_t>(hh * 3600 + mm * 60);
  return true;
}

std::optional<UtcTime> makeTime(std::int64_t secs, std::int64_t nanos) {
  // The whole seconds that nanoseconds in 64 bits can carry, with room for the fraction.
  constexpr std::int64_t kLimit = 9'223'372'035;
  // Checked before the multiplication, which would overflow. Dates outside roughly 1677 to 2262,
  // such as 9999-12-31, are well formed but give no value.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return UtcTime(chr::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace

std::optional<UtcTime> explorerParseDBTime(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::nullopt;
  Cursor c(t);
  Date date;
  if (readDate(c, date) != DateStatus::Ok) return std::nullopt;
  std::int64_t secs = date.days * 86400;
  // A date alone means midnight UTC.
  if (c.done()) return makeTime(secs, 0);

  bool rfc3339;
  if (c.take('T')) {
    rfc3339 = true;
  } else if (c.take(' ')) {
    rfc3339 = false;
  } else {
    return std::nullopt;
  }
  std::int64_t clock, nanos;
  if (!readClock(c, clock, nanos)) return std::nullopt;
  std::int64_t offset = 0;
  // The "T" form must carry "Z" or a full ±hh:mm. The form with a space may use ±hh or leave the
  // offset out, which reads as UTC.
  if (rfc3339) {
    if (!c.take('Z') && !readOffset(c, false, offset)) return std::nullopt;
  } else if (!c.done() && !readOffset(c, true, offset)) {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  // The offset is seconds east of UTC, so it is subtracted: 03:04:05+02 becomes 01:04:05 UTC.
  return makeTime(secs + clock - offset, nanos);
}

std::optional<std::string> explorerFormatDBTimestamp(std::string_view text) {
  auto t = explorerParseDBTime(text);
  if (!t) return std::nullopt;
  // Drops the fraction by rounding down, so half a second before the epoch gives
  // 1969-12-31T23:59:59.
  auto secs = chr::floor<chr::seconds>(*t).time_since_epoch().count();
  return formatUTC(secs, "+00:00");
}

std::string unixRFC3339(std::int64_t seconds) {
  // Zero and negative values mean "no time" here and give an empty string; unixDateTimeUTC formats
  // them as dates.
  if (seconds <= 0) return {};
  return formatUTC(seconds, "Z");
}

std::string unixDateTimeUTC(std::int64_t seconds) {
  return formatUTC(seconds, "", ' ');
}

std::string rfc3339NanoUTC(UtcTime t) {
  // Rounding down keeps nanos within 0 to 999999999 for times before 1970 as well.
  const auto secs = chr::floor<chr::seconds>(t);
  auto nanos = (t - secs).count();
  if (nanos == 0) return formatUTC(secs.time_since_epoch().count(), "Z");
  // Padding to nine digits comes before the zeros are stripped, so 50000000 reads ".05" and not
  // ".5".
  std::string frac = fmt::format(".{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return formatUTC(secs.time_since_epoch().count(), frac + "Z");
}

platform::Result<chr::sys_days> parseEpochDay(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return platform::fail(ErrorCode::InvalidArgument, "epoch_day is required");
  Cursor c(t);
  Date date;
  DateStatus st = readDate(c, date);
  // A valid date followed by more text, as in "2025-01-02T", is a syntax error; a range error
  // found earlier keeps its own reason.
  if (st == DateStatus::Ok && !c.done()) st = DateStatus::Syntax;
  if (st == DateStatus::Ok) return chr::sys_days(chr::days(date.days));
  std::string_view reason = st == DateStatus::MonthRange ? "month out of range"
                            : st == DateStatus::DayRange ? "day out of range"
                                                         : "not a date of the form YYYY-MM-DD";
  platform::Error cause(ErrorCode::InvalidArgument, fmt::format("parsing time \"{}\": {}", t, reason));
  return platform::fail(std::move(cause).wrap("epoch_day must be YYYY-MM-DD"));
}

platform::Result<EpochDayRange> epochDayRange(std::string_view text) {
  auto day = parseEpochDay(text);
  if (!day) return platform::fail(std::move(day.error()));
  chr::sys_seconds start = *day;
  // A UTC day has no clock changes, so the end is the midnight that starts the next day.
  return EpochDayRange{start, start + chr::hours(24)};
}

std::int64_t unixNow() {
  return chr::duration_cast<chr::seconds>(chr::system_clock::now().time_since_epoch()).count();
}

std::int64_t unixNowMicro() {
  return chr::duration_cast<chr::microseconds>(chr::system_clock::now().time_since_epoch()).count();
}

}  // namespace meshd::frame
