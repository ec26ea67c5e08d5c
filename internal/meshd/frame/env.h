// Environment readers and the small text readers they share with the coercion
// helpers. Every reader looks at the process environment at the moment it is
// called; none of them caches.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshd::frame {

using Duration = std::chrono::nanoseconds;

// --- text readers -----------------------------------------------------------

// Removes leading and trailing white space in the Unicode sense (ASCII space,
// tab, CR, LF, VT, FF, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 in UTF-8). Bytes that are not valid UTF-8 stop
// the trimming.
std::string_view trimSpace(std::string_view s);

// ASCII lower-casing; other bytes are kept.
std::string asciiLower(std::string_view s);

// A decimal integer: optional "+" or "-", then one or more ASCII digits, nothing
// else. Range says how a well-formed value beyond 64 bits is reported.
enum class IntTextStatus { Ok, Syntax, Range };
struct IntText {
  int64_t value = 0;  // on Range: the largest or smallest value of the sign
  IntTextStatus status = IntTextStatus::Syntax;
};
IntText readDecimalInt64(std::string_view s);
// The value only when the text is a decimal integer within 64 bits.
std::optional<int64_t> parseDecimalInt64(std::string_view s);

// A duration text: an optional sign, then one or more decimal numbers (a
// fraction allowed), each followed by a unit "ns", "us", "µs", "ms", "s", "m"
// or "h": "250ms", "1.5s", "2h45m", "-1s". "0" alone is zero; any other bare
// number is not a duration. Nothing when the text is not a duration or does
// not fit in 64-bit nanoseconds.
std::optional<Duration> parseDuration(std::string_view s);

// n times unit, held at the largest or smallest duration instead of wrapping.
Duration saturatingDuration(int64_t n, int64_t unitNanos);

// --- environment readers ------------------------------------------------------

// The raw value; nothing when the key is unset (an empty value is set).
std::optional<std::string> lookupEnv(const std::string& key);

// The trimmed value, or def when that is empty.
std::string envString(const std::string& key, std::string_view def);
// The trimmed value as a decimal integer, or def when empty or unreadable.
int64_t envInt(const std::string& key, int64_t def);
// 1/true/yes/on and 0/false/no/off in any case; anything else gives def.
bool envBool(const std::string& key, bool def);
// The value split at ",", ";", space, tab and line feed; parts trimmed, empty
// parts dropped, a repeated part kept only where it first appears.
std::vector<std::string> envCSV(const std::string& key);
// A whole number of seconds above 0, else def.
Duration envDurationSeconds(const std::string& key, Duration def);

// The value with every CR and LF turned into a space, then trimmed; empty when
// unset. This is the plain switch reader ("getenv") of the node's _ENABLED keys.
std::string getenvClean(const std::string& key);
// The trimmed value as a decimal integer when above 0, else def.
int64_t envPositiveInt(const std::string& key, int64_t def);
// The trimmed value as a duration text when above 0, else def ("250" is not a
// duration and gives def).
Duration envDuration(const std::string& key, Duration def);

}  // namespace meshd::frame
