/*
 * Turns loosely typed JSON values into texts, integers, floats and booleans by switching on their
 * kind, with a fixed fallback instead of an error. The lenient integer reader relayInt clamps or
 * gives 0, while intFromAny, int64FromAny and numericInt64 share integerInt64 and give the
 * caller's default or nothing. The URL lists are built on relayString, and the first-non-empty
 * pick uses a separate blank test.
 */
#include "meshd/frame/relay_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "meshd/frame/float_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "platform/json/writer.h"

namespace meshd::frame {

namespace {

using platform::json::Kind;

// 2^63 is exact as a double, but the largest int64_t, 2^63 - 1, is not and would round up to it.
// Hence the upper bound is tested with >= and the lower one, which fits, with <.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Truncation toward zero, held at the 64-bit bounds; NaN gives 0.
int64_t truncateToInt64(double d) {
  // These tests come before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined.
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> uintAsInt64(uint64_t u) {
  // Without this test 2^63 would turn into a negative number. relayInt replaces the missing result
  // with the maximum, the stricter readers with their own fallback.
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

// The integer kinds every integer reader takes alike: an integer in range, or
// an untrimmed number text that is a decimal integer. Nothing for the rest.
std::optional<int64_t> integerInt64(const Json& v) {
  switch (v.kind()) {
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      return uintAsInt64(v.as_uint());
    case Kind::NumberText:
      return parseDecimalInt64(v.as_number_text());
    default:
      return std::nullopt;
  }
}

int64_t relayIntText(std::string_view s) {
  IntText r = readDecimalInt64(trimSpace(s));
  // Only a syntax failure becomes 0; for a number out of range the value already holds the nearest
  // bound.
  return r.status == IntTextStatus::Syntax ? 0 : r.value;
}

double relayFloatText(std::string_view s) {
  // The sign goes before the trimming, so "12 %" becomes "12 " and then reads as 12.
  if (!s.empty() && s.back() == '%') s.remove_suffix(1);
  return parseFloatText(trimSpace(s)).value_or(0);
}

bool isEmptyLoose(const LooseValue& v) {
  if (const auto* list = std::get_if<TextList>(&v)) return list->empty();
  const Json& j = std::get<Json>(v);
  switch (j.kind()) {
    case Kind::Null:
      return true;
    case Kind::String:
      return trimSpace(j.as_string()).empty();
    case Kind::Array:
      return j.as_array().empty();
    // Zero, false and an empty object count as present, so they stop the search in
    // firstNonEmptyAny.
    default:
      return false;
  }
}

}  // namespace

std::string valueToLegacyString(const Json& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::String:
      return v.as_string();
    case Kind::NumberText:
      return v.as_number_text();
    case Kind::Double:
      return defaultFloatText(v.as_double());
    case Kind::Bool:
      return v.as_bool() ? "1" : "";
    default:
      return platform::json::default_text(v);
  }
}

std::string relayString(const Json& v) {
  switch (v.kind()) {
    case Kind::Null:
      return {};
    case Kind::String:
      return std::string(trimSpace(v.as_string()));
    case Kind::Double:
      return std::string(trimSpace(defaultFloatText(v.as_double())));
    default:
      return std::string(trimSpace(platform::json::default_text(v)));
  }
}

int64_t relayInt(const Json& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0;
    case Kind::String:
      return relayIntText(v.as_string());
    case Kind::Double:
      return truncateToInt64(v.as_double());
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      return uintAsInt64(v.as_uint()).value_or(std::numeric_limits<int64_t>::max());
    default:
      return relayIntText(platform::json::default_text(v));
  }
}

double relayFloat(const Json& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0;
    case Kind::String:
      return relayFloatText(v.as_string());
    case Kind::Double:
      return v.as_double();
    case Kind::Int:
      return static_cast<double>(v.as_int());
    case Kind::Uint:
      return static_cast<double>(v.as_uint());
    default:
      return relayFloatText(trimSpace(platform::json::default_text(v)));
  }
}

bool relayBoolFromAny(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  const std::string& s = v.as_string();
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  return false;
}

int64_t intFromAny(const Json& v, int64_t def) {
  // The text " 42 " gives 42 here but def in int64FromAny, which reads no JSON strings.
  if (v.is_string()) return parseDecimalInt64(trimSpace(v.as_string())).value_or(def);
  return integerInt64(v).value_or(def);
}

int64_t int64FromAny(const Json& v, int64_t def) {
  return integerInt64(v).value_or(def);
}

std::optional<int64_t> numericInt64(const Json& v) {
  switch (v.kind()) {
    case Kind::Double: {
      double d = v.as_double();
      // Range first, since the cast below is defined only for values that fit.
      if (!std::isfinite(d) || d >= kTwoTo63 || d < -kTwoTo63) return std::nullopt;
      auto i = static_cast<int64_t>(d);
      // Casting back exposes a lost fraction: 4.5 becomes 4, then 4.0, which differs, so there is
      // no result.
      if (static_cast<double>(i) != d) return std::nullopt;
      return i;
    }
    case Kind::String:
      return parseDecimalInt64(trimSpace(v.as_string()));
    default:
      return integerInt64(v);
  }
}

TextList relayStrings(const Json& v) {
  TextList out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    std::string url = normalizeRelayBaseURL(relayString(e));
    if (!url.empty()) out.push_back(std::move(url));
  }
  // After sorting, two lists with the same URLs in another order compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

TextList relayStrings(const TextList& v) {
  return v;
}

TextList relayStrings(const LooseValue& v) {
  if (const auto* list = std::get_if<TextList>(&v)) return relayStrings(*list);
  return relayStrings(std::get<Json>(v));
}

LooseValue firstNonEmptyAny(std::initializer_list<LooseValue> values) {
  // With a blank text, then 0, then "x", the pick is 0. An empty set of candidates gives null.
  for (const auto& v : values) {
    if (!isEmptyLoose(v)) return v;
  }
  return Json();
}

LooseValue firstNonEmptyAny(const std::vector<LooseValue>& values) {
  for (const auto& v : values) {
    if (!isEmptyLoose(v)) return v;
  }
  return Json();
}

}  // namespace meshd::frame
