// The small text readers every area shares: white space trimming, ASCII
// lower-casing and decimal integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshd::frame {

// Removes leading and trailing white space in the Unicode sense (ASCII space,
// tab, CR, LF, VT, FF, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 in UTF-8). Bytes that are not valid UTF-8 stop
// the trimming.
std::string_view trimSpace(std::string_view s);

// ASCII lower-casing; other bytes are kept.
std::string asciiLower(std::string_view s);

// The non-empty items of a comma-separated list, as they stand.
std::vector<std::string> splitCommaList(std::string_view text);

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

}  // namespace meshd::frame
