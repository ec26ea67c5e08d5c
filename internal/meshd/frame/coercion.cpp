#include "meshd/frame/coercion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {

namespace {

using platform::json::Array;
using platform::json::Kind;
using platform::json::Object;

constexpr double kTwoTo63 = 9223372036854775808.0;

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

std::optional<double> fromChars(std::string_view s, std::chars_format fmt) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A float text as the usual decimal reader takes it: an optional sign, digits
// with at most one point, an optional exponent; "inf", "infinity" and "nan" in
// any case; hexadecimal with a required "p" exponent; "_" between digits.
// Nothing on a syntax error or a value beyond the float range.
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
    size_t i = 0, digits = 0;
    bool point = false;
    for (; i < hex.size(); ++i) {
      if (isHexDigit(hex[i])) {
        ++digits;
      } else if (hex[i] == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (digits == 0 || i >= hex.size() || lowerAscii(hex[i]) != 'p') return std::nullopt;
    size_t e = i + 1;
    if (e < hex.size() && (hex[e] == '+' || hex[e] == '-')) ++e;
    if (e >= hex.size() || !std::all_of(hex.begin() + static_cast<std::ptrdiff_t>(e), hex.end(), isDigit)) {
      return std::nullopt;
    }
    auto v = fromChars(hex, std::chars_format::hex);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
  }
  // decimal: digits, at most one point, at least one digit, optional exponent
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    if (isDigit(body[i])) {
      ++digits;
    } else if (body[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size()) {
    if (lowerAscii(body[i]) != 'e') return std::nullopt;
    size_t e = i + 1;
    if (e < body.size() && (body[e] == '+' || body[e] == '-')) ++e;
    if (e >= body.size() ||
        !std::all_of(body.begin() + static_cast<std::ptrdiff_t>(e), body.end(), isDigit)) {
      return std::nullopt;
    }
  }
  auto v = fromChars(body, std::chars_format::general);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

// Truncation toward zero, held at the 64-bit bounds; NaN gives 0.
int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> uintAsInt64(uint64_t u) {
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

int64_t relayIntText(std::string_view s) {
  IntText r = readDecimalInt64(trimSpace(s));
  return r.status == IntTextStatus::Syntax ? 0 : r.value;
}

double relayFloatText(std::string_view s) {
  if (!s.empty() && s.back() == '%') s.remove_suffix(1);
  return parseFloatText(trimSpace(s)).value_or(0);
}

std::string trimmedLegacy(const Json& v) {
  return std::string(trimSpace(valueToLegacyString(v)));
}

// Numbers of a document decoded as floats; an unrepresentable number is null.
Json numbersToFloats(const Json& v) {
  switch (v.kind()) {
    case Kind::NumberText: {
      auto d = parseFloatText(v.as_number_text());
      return d ? Json(*d) : Json();
    }
    case Kind::Int:
      return Json(static_cast<double>(v.as_int()));
    case Kind::Uint:
      return Json(static_cast<double>(v.as_uint()));
    case Kind::Array: {
      Array out;
      out.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) out.push_back(numbersToFloats(e));
      return Json(std::move(out));
    }
    case Kind::Object: {
      Object out;
      for (const auto& [k, e] : v.as_object()) out.emplace(k, numbersToFloats(e));
      return Json(std::move(out));
    }
    default:
      return v;
  }
}

// Compaction that validates as it copies. Strings are copied byte for byte
// (escapes and non-ASCII untouched); only white space between tokens goes.
class Compactor {
 public:
  static constexpr size_t kMaxDepth = 10000;

  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool run() {
    std::vector<char> stack;
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        if (pos_ >= in_.size()) return false;
        char c = in_[pos_];
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return false;
          out_.push_back(c);
          ++pos_;
          skipSpace();
          char close = c == '{' ? '}' : ']';
          if (pos_ < in_.size() && in_[pos_] == close) {
            out_.push_back(close);
            ++pos_;
            wantValue = false;
            continue;
          }
          stack.push_back(c);
          if (c == '{' && !key()) return false;
          continue;
        }
        if (!scalar()) return false;
        wantValue = false;
        continue;
      }
      if (stack.empty()) return pos_ == in_.size();
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_];
      char top = stack.back();
      if (c == ',') {
        out_.push_back(',');
        ++pos_;
        wantValue = true;
        if (top == '{' && !key()) return false;
        continue;
      }
      if ((top == '[' && c == ']') || (top == '{' && c == '}')) {
        out_.push_back(c);
        ++pos_;
        stack.pop_back();
        continue;
      }
      return false;
    }
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // An object key and its colon; the value follows.
  bool key() {
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '"' || !string()) return false;
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') return false;
    out_.push_back(':');
    ++pos_;
    return true;
  }

  bool scalar() {
    char c = in_[pos_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (in_.substr(pos_, lit.size()) == lit) {
        out_.append(lit);
        pos_ += lit.size();
        return true;
      }
    }
    return false;
  }

  bool string() {
    size_t start = pos_++;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(in_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return false;
        char e = in_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 5 >= in_.size()) return false;
          for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            if (!isHexDigit(in_[k])) return false;
          }
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  bool number() {
    size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(in_[pos_])) {
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
};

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
    default:
      return false;
  }
}

}  // namespace

const Json& member(const Json& dict, std::string_view key) {
  static const Json kNull;
  if (dict.is_record()) {
    for (const auto& [k, v] : dict.as_record().fields) {
      if (k == key) return v;
    }
    return kNull;
  }
  const Json* v = dict.find(key);
  return v != nullptr ? *v : kNull;
}

Json objectOrEmpty(const Json& dict, std::string_view key) {
  const Json& v = member(dict, key);
  return v.is_object() ? v : Json::object();
}

Json optionalText(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json();
}

Json textListJSON(const TextList& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string defaultFloatText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  auto text = platform::json::format_float(x, platform::json::FloatStyle::Default);
  return text ? *text : std::string();
}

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

double roundFloat(int n, double x) {
  if (n < 0) n = 0;
  double p = std::pow(10.0, n);
  return std::round(x * p) / p;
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
  switch (v.kind()) {
    case Kind::String:
      return parseDecimalInt64(trimSpace(v.as_string())).value_or(def);
    case Kind::NumberText:
      return parseDecimalInt64(v.as_number_text()).value_or(def);
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      return uintAsInt64(v.as_uint()).value_or(def);
    default:
      return def;
  }
}

int64_t int64FromAny(const Json& v, int64_t def) {
  switch (v.kind()) {
    case Kind::NumberText:
      return parseDecimalInt64(v.as_number_text()).value_or(def);
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      return uintAsInt64(v.as_uint()).value_or(def);
    default:
      return def;
  }
}

std::optional<int64_t> numericInt64(const Json& v) {
  switch (v.kind()) {
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      return uintAsInt64(v.as_uint());
    case Kind::Double: {
      double d = v.as_double();
      if (!std::isfinite(d) || d >= kTwoTo63 || d < -kTwoTo63) return std::nullopt;
      auto i = static_cast<int64_t>(d);
      if (static_cast<double>(i) != d) return std::nullopt;
      return i;
    }
    case Kind::String:
      return parseDecimalInt64(trimSpace(v.as_string()));
    case Kind::NumberText:
      return parseDecimalInt64(v.as_number_text());
    default:
      return std::nullopt;
  }
}

std::string payloadString(const Json& dict, std::string_view key) {
  const Json* v = dict.find(key);
  if (v == nullptr || v->is_null()) return {};
  return relayString(*v);
}

std::string firstPayloadString(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    std::string text = trimmedLegacy(member(dict, key));
    if (!text.empty()) return text;
  }
  return {};
}

std::string firstPayloadString(const Json& dict, std::initializer_list<std::string_view> keys) {
  return firstPayloadString(dict, KeyList(keys.begin(), keys.size()));
}

std::optional<int64_t> firstPayloadInt64(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    if (auto n = parseDecimalInt64(trimmedLegacy(member(dict, key)))) return n;
  }
  return std::nullopt;
}

std::optional<int64_t> firstPayloadInt64(const Json& dict, std::initializer_list<std::string_view> keys) {
  return firstPayloadInt64(dict, KeyList(keys.begin(), keys.size()));
}

std::string explorerPayloadString(const Json& dict, KeyList keys) {
  for (std::string_view key : keys) {
    if (const Json* v = dict.find(key)) return trimmedLegacy(*v);
  }
  return {};
}

std::string explorerPayloadString(const Json& dict, std::initializer_list<std::string_view> keys) {
  return explorerPayloadString(dict, KeyList(keys.begin(), keys.size()));
}

int64_t explorerPayloadInt(const Json& dict, int64_t def, KeyList keys) {
  return parseDecimalInt64(explorerPayloadString(dict, keys)).value_or(def);
}

int64_t explorerPayloadInt(const Json& dict, int64_t def, std::initializer_list<std::string_view> keys) {
  return explorerPayloadInt(dict, def, KeyList(keys.begin(), keys.size()));
}

int64_t parseQueryInt(const QueryParams& query, std::string_view name, int64_t def) {
  for (const auto& [key, value] : query) {
    if (key == name) return parseDecimalInt64(trimSpace(value)).value_or(def);
  }
  return def;
}

Json jsonObject(std::string_view text) {
  auto parsed = platform::json::parse(trimSpace(text));
  if (!parsed || !parsed->is_object()) return Json::object();
  return numbersToFloats(*parsed);
}

Json decodeStringMap(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return Json::object();
  platform::json::ReadOptions opts;
  opts.allow_trailing = true;
  auto parsed = platform::json::parse_prefix(s, opts);
  if (!parsed || !parsed->value.is_object()) return Json::object();
  return std::move(parsed->value);
}

platform::Result<Json> jsonRoundTrip(const Json& v) {
  platform::json::WriteOptions opts;
  opts.escape.html = false;
  auto text = platform::json::dump(v, opts);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::json::parse(*text);
}

std::string compactRawJSON(std::string_view text, std::string_view fallback) {
  std::string_view s = trimSpace(text);
  if (s.empty()) s = fallback;
  std::string out;
  out.reserve(s.size());
  if (!Compactor(s, out).run()) return std::string(fallback);
  return out;
}

TextList relayStrings(const Json& v) {
  TextList out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    std::string url = normalizeRelayBaseURL(relayString(e));
    if (!url.empty()) out.push_back(std::move(url));
  }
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

Json cloneMap(const Json& dict) {
  if (!dict.is_object()) return Json::object();
  return dict;  // values own their members, so a copy is deep
}

Json cloneValue(const Json& v) {
  return v;
}

}  // namespace meshd::frame
