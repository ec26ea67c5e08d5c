/*
 * Trims, lower-cases, splits and reads numbers from text by comparing bytes, so the results do not
 * depend on the locale. Trimming only narrows the view it was given, so its result is valid no
 * longer than the caller's text; lower-casing and splitting return copies. The integer reader
 * separates malformed text from values that are too large, and parseDecimalInt64 folds both into
 * "no value".
 */
#include "meshd/frame/text.h"

#include <limits>

namespace meshd::frame {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the multi-byte white space sequence s starts with, or 0.
size_t leadingWideSpace(std::string_view s) {
  // The cast matters where char is signed: a raw 0xC2 byte would be negative and never equal the
  // constant.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80) {
      unsigned char c = b(2);
      // The third byte maps directly to the code point: 0x80 to 0x8A is U+2000 to U+200A, so
      // U+200B (0x8B) is not trimmed.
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
    // The match must fill all three bytes: for C2 A0 78 the helper returns 2, yet the text ends in
    // "x".
    if (leadingWideSpace(s.substr(s.size() - 3)) == 3) return 3;
  }
  if (s.size() >= 2) {
    if (leadingWideSpace(s.substr(s.size() - 2)) == 2) return 2;
  }
  return 0;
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
    // Scanning goes on after an overflow so that a later bad character still makes the text
    // Syntax, not Range.
    if (range) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests mag * 10 + d > limit without overflowing. With the positive limit 9223372036854775807
    // and mag 922337203685477580, a next digit 7 passes, while 8 lowers the bound to
    // 922337203685477579 and sets range.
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
    // The magnitude of the smallest value does not fit int64_t, so it cannot be made by negation.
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

std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    // An empty item has comma == start and is dropped: "a,,b," gives "a" and "b".
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace meshd::frame
