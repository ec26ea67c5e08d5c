#include "meshd/frame/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json/writer.h"

namespace meshd::frame {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  char l = lowerAscii(c);
  return isDigit(c) || (l >= 'a' && l <= 'f');
}

// Length of the common prefix of s and word, ignoring ASCII case.
size_t commonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && lowerAscii(s[n]) == word[n]) ++n;
  return n;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = lowerAscii(s[1]);
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A float's mantissa at the front of s: digits (as digit tells them) with at
// most one point. end is where it stops; digits counts the digits in it.
struct Mantissa {
  size_t end = 0;
  size_t digits = 0;
};

Mantissa scanMantissa(std::string_view s, bool (*digit)(char)) {
  Mantissa m;
  bool point = false;
  for (; m.end < s.size(); ++m.end) {
    if (digit(s[m.end])) {
      ++m.digits;
    } else if (s[m.end] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return m;
}

// An exponent from s[from] to the end: an optional sign, then one decimal digit
// or more and nothing else.
bool exponentDigitsOK(std::string_view s, size_t from) {
  if (from < s.size() && (s[from] == '+' || s[from] == '-')) ++from;
  return from < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), isDigit);
}

std::optional<double> fromChars(std::string_view s, std::chars_format fmt) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string defaultFloatText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  auto text = platform::json::format_float(x, platform::json::FloatStyle::Default);
  return text ? *text : std::string();
}

std::optional<double> parseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  {
    std::string_view body = s;
    double sign = 1;
    bool signed_ = false;
    if (body[0] == '+' || body[0] == '-') {
      sign = body[0] == '-' ? -1 : 1;
      signed_ = true;
      body.remove_prefix(1);
    }
    size_t inf = commonPrefixFold(body, "infinity");
    if ((inf == 3 || inf == 8) && inf == body.size()) return sign * std::numeric_limits<double>::infinity();
    if (!signed_ && body.size() == 3 && commonPrefixFold(body, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  std::string cleaned;
  if (s.find('_') != std::string_view::npos) {
    if (!underscoresOK(s)) return std::nullopt;
    for (char c : s) {
      if (c != '_') cleaned.push_back(c);
    }
    s = cleaned;
  }
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.size() >= 2 && body[0] == '0' && lowerAscii(body[1]) == 'x') {
    std::string_view hex = body.substr(2);
    // mantissa: hex digits with at most one point; then a required p exponent
    const Mantissa m = scanMantissa(hex, isHexDigit);
    if (m.digits == 0 || m.end >= hex.size() || lowerAscii(hex[m.end]) != 'p' ||
        !exponentDigitsOK(hex, m.end + 1)) {
      return std::nullopt;
    }
    auto v = fromChars(hex, std::chars_format::hex);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
  }
  // decimal: digits, at most one point, at least one digit, optional exponent
  const Mantissa m = scanMantissa(body, isDigit);
  if (m.digits == 0) return std::nullopt;
  if (m.end < body.size() && (lowerAscii(body[m.end]) != 'e' || !exponentDigitsOK(body, m.end + 1))) {
    return std::nullopt;
  }
  auto v = fromChars(body, std::chars_format::general);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

double roundFloat(int n, double x) {
  if (n < 0) n = 0;
  double p = std::pow(10.0, n);
  return std::round(x * p) / p;
}

}  // namespace meshd::frame
