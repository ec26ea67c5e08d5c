/*
 * Turns duration texts into signed 64-bit nanoseconds, and multiplies a count by a unit with
 * clamping. parseDuration strips the sign, then eats the text from the front one number and unit
 * at a time: the digit readers shorten the view they are given, and the unit table supplies the
 * nanoseconds. The sum is kept as an unsigned magnitude and the sign is applied last, because the
 * negative range reaches one further than the positive one.
 */
#include "meshd/frame/durations.h"

#include <limits>

namespace meshd::frame {

namespace {

// The magnitude of the smallest int64_t and one more than the largest, so a magnitude equal to it
// is usable only with a minus sign.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// Leading digits as an integer; nothing on overflow beyond 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps the next step from wrapping: at most 922337203685477580 goes on, and ten times that
    // plus 9 still fits in uint64_t.
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kDurationLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits past what 63 bits can hold are skipped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that entered x, so x / scale stays right when later digits are
    // skipped; ".5" leaves x = 5 and scale = 10.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign or Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return std::nullopt;
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return std::nullopt;
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::nullopt;  // a lone "."
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // a number without its unit
    // The unit is everything up to the next digit or point, so "1 s" looks up " s" and is refused.
    auto unit = durationUnit(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;
    // Dividing the limit avoids a wrapping product: 2562047h passes, 2562048h does not.
    if (v > kDurationLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // The fraction times an hour stays below 2^53, so a double keeps it exact
      // to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kDurationLimit) return std::nullopt;
    }
    total += v;
    if (total > kDurationLimit) return std::nullopt;
  }
  if (neg) {
    // 2^63 has no positive int64_t that could be negated, so the minimum is returned directly.
    if (total == kDurationLimit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  if (total > kDurationLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

Duration saturatingDuration(int64_t n, int64_t unitNanos) {
  int64_t out = 0;
  if (__builtin_mul_overflow(n, unitNanos, &out)) {
    // An overflowing product has no zero factor, so the two signs alone tell which bound to hold.
    bool negative = (n < 0) != (unitNanos < 0);
    return Duration(negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
  }
  return Duration(out);
}

}  // namespace meshd::frame
