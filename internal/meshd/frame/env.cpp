#include "meshd/frame/env.h"

#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace meshd::frame {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the multi-byte white space sequence s starts with, or 0.
size_t leadingWideSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80) {
      unsigned char c = b(2);
      if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the multi-byte white space sequence s ends with, or 0. Every
// sequence starts with a lead byte, so matching the tail is the same as
// decoding the last character.
size_t trailingWideSpace(std::string_view s) {
  if (s.size() >= 3) {
    if (leadingWideSpace(s.substr(s.size() - 3)) == 3) return 3;
  }
  if (s.size() >= 2) {
    if (leadingWideSpace(s.substr(s.size() - 2)) == 2) return 2;
  }
  return 0;
}

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// Leading digits as an integer; nothing on overflow beyond 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    if (isAsciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (size_t n = leadingWideSpace(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    if (isAsciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (size_t n = trailingWideSpace(s); n > 0) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

IntText readDecimalInt64(std::string_view s) {
  IntText r;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return r;
  // Accumulate the magnitude as unsigned so the smallest value fits.
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = neg ? kMaxPos + 1 : kMaxPos;
  uint64_t mag = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return r;
    if (range) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (limit - d) / 10) {
      range = true;
      continue;
    }
    mag = mag * 10 + d;
  }
  if (range) {
    r.status = IntTextStatus::Range;
    r.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
  }
  r.status = IntTextStatus::Ok;
  if (neg) {
    r.value = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    r.value = static_cast<int64_t>(mag);
  }
  return r;
}

std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  IntText r = readDecimalInt64(s);
  if (r.status != IntTextStatus::Ok) return std::nullopt;
  return r.value;
}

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
    auto unit = durationUnit(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;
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
    if (total == kDurationLimit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  if (total > kDurationLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

Duration saturatingDuration(int64_t n, int64_t unitNanos) {
  int64_t out = 0;
  if (__builtin_mul_overflow(n, unitNanos, &out)) {
    bool negative = (n < 0) != (unitNanos < 0);
    return Duration(negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
  }
  return Duration(out);
}

std::optional<std::string> lookupEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {
std::string trimmedEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return {};
  return std::string(trimSpace(v));
}
}  // namespace

std::string envString(const std::string& key, std::string_view def) {
  std::string v = trimmedEnv(key);
  if (v.empty()) return std::string(def);
  return v;
}

int64_t envInt(const std::string& key, int64_t def) {
  std::string v = trimmedEnv(key);
  if (v.empty()) return def;
  return parseDecimalInt64(v).value_or(def);
}

bool envBool(const std::string& key, bool def) {
  std::string v = asciiLower(trimmedEnv(key));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

std::vector<std::string> envCSV(const std::string& key) {
  std::vector<std::string> out;
  std::string raw = trimmedEnv(key);
  if (raw.empty()) return out;
  std::unordered_set<std::string> seen;
  std::string_view rest = raw;
  auto isSep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n'; };
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string part(trimSpace(rest.substr(0, i)));
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    if (part.empty()) continue;
    if (seen.insert(part).second) out.push_back(std::move(part));
  }
  return out;
}

Duration envDurationSeconds(const std::string& key, Duration def) {
  auto n = parseDecimalInt64(trimmedEnv(key));
  if (!n || *n <= 0) return def;
  return saturatingDuration(*n, 1000000000);
}

std::string getenvClean(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return {};
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimSpace(s));
}

int64_t envPositiveInt(const std::string& key, int64_t def) {
  auto n = parseDecimalInt64(trimmedEnv(key));
  if (!n || *n <= 0) return def;
  return *n;
}

Duration envDuration(const std::string& key, Duration def) {
  auto d = parseDuration(trimmedEnv(key));
  if (!d || *d <= Duration::zero()) return def;
  return *d;
}

}  // namespace meshd::frame
