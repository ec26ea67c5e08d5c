/*
 * Turns a Json tree into text in three layouts: compact JSON through Writer, indented JSON through
 * write_indented, and a plain display text through append_default. Both JSON layouts quote strings
 * and keys with append_quoted, and the indented one hands its scalars back to write, so the two
 * agree on escapes and numbers. They fail on a number text outside the JSON grammar and on a NaN
 * or infinite double, whereas the display text has a form for every value. Finite doubles share
 * one digit layout, steered by FloatStyle.
 */
#include "platform/json/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes append_quoted copies as they are, for each pair of escape options
// (index: html * 2 + slash): printable ASCII but the quote, the backslash and
// what the options escape.
struct plainByteTable {
  // Indexed by the unsigned value of a byte.
  bool byte[256];
};
// t{} starts with every entry false, so control bytes and all bytes from 0x80 up stay marked for a
// closer look. 0x7F counts as plain.
constexpr plainByteTable plainBytes(bool html, bool slash) {
  plainByteTable t{};
  for (int b = 0x20; b < 0x80; ++b) t.byte[b] = true;
  t.byte[static_cast<unsigned char>('"')] = false;
  t.byte[static_cast<unsigned char>('\\')] = false;
  if (html) {
    t.byte[static_cast<unsigned char>('<')] = false;
    t.byte[static_cast<unsigned char>('>')] = false;
    t.byte[static_cast<unsigned char>('&')] = false;
  }
  if (slash) t.byte[static_cast<unsigned char>('/')] = false;
  return t;
}
// The order must match the index worked out in append_quoted: 0 for neither option, 1 for slash, 2
// for html, 3 for both.
constexpr plainByteTable kPlainBytes[4] = {plainBytes(false, false), plainBytes(false, true),
                                           plainBytes(true, false), plainBytes(true, true)};

// A JSON number per the grammar; anything else written verbatim would corrupt the document.
bool valid_number(std::string_view s) {
  size_t i = 0, n = s.size();
  // Includes the bounds check, so asking about a position past the end is simply false.
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part. For "01" the scan stops at index 1, finds neither a
  // point nor an exponent, and the final comparison with n refuses the text.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    // At least one digit must follow the point, so "1." is refused; the exponent below has the
    // same rule.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Expects a NaN or an infinity. A finite x would be given the name of an infinity.
const char* non_finite_name(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Lays out a finite double from its shortest round-trip digits.
void append_finite(std::string& out, double x, FloatStyle style) {
  char buf[48];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // double. 1500 gives "1.5e+03", which is taken apart below into the digits "15" and the exponent
  // 3.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd[d]

  // The sign is taken from the text and not from a comparison with 0, so negative zero keeps its
  // minus and comes out as "-0".
  bool neg = sv.front() == '-';
  if (neg) sv.remove_prefix(1);
  size_t epos = sv.find('e');
  std::string_view mant = sv.substr(0, epos);
  std::string_view etext = sv.substr(epos + 1);
  bool eneg = etext.front() == '-';
  int exp = 0;
  // Starts behind the sign because from_chars does not accept a leading "+".
  std::from_chars(etext.data() + 1, etext.data() + etext.size(), exp);
  if (eneg) exp = -exp;

  // The shortest form of a double needs at most 17 digits.
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }

  bool exp_form;
  if (style == FloatStyle::Json) {
    // Zero is tested apart, as it lies below 1e-6 and would otherwise be written with an exponent.
    double a = std::fabs(x);
    exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  } else {
    // Decided by the decimal exponent alone: 100000 has exponent 5 and is written out, while
    // 1000000 has 6 and becomes "1e+06".
    exp_form = exp < -4 || exp >= 6;
  }

  if (neg) out.push_back('-');
  if (exp_form) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(eneg ? '-' : '+');
    int e = eneg ? -exp : exp;
    // The default style pads the exponent to two digits and the JSON style does not: 1e-7 is
    // "1e-07" in the one and "1e-7" in the other.
    if (style == FloatStyle::Default && e < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e);
    out.append(eb, er.ptr);
    return;
  }
  // Values below 1 need -exp - 1 zeros after the point: 0.00015 has the digits "15" and exponent
  // -4, which gives "0." and "000" and "15".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // The exponent counts the digits after the first one, so the integer part has exp + 1 of them.
  // 1500 has 4 but only two digits to give, and is filled up with two zeros; 12.5 has 2, and the
  // point goes after "12".
  auto int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  // Enough for either 64-bit type, whose longest values take 20 characters. to_chars writes no
  // terminator, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class Writer {
 public:
  // Both arguments are kept as references and must outlive the Writer.
  Writer(std::string& out, const EscapeOptions& esc) : out_(out), esc_(esc) {}

  // Appends v; on failure sets error_ and returns false (out_ may hold a partial text).
  bool value(const Json& v) {
    switch (v.kind()) {
      case Kind::Null:
        out_.append("null");
        return true;
      case Kind::Bool:
        out_.append(v.as_bool() ? "true" : "false");
        return true;
      case Kind::NumberText: {
        const auto& t = v.as_number_text();
        // An empty number text is the zero value of a number.
        if (t.empty()) {
          out_.push_back('0');
          return true;
        }
        // The text is copied as it stands, so this check is what keeps a NumberText built in code
        // from breaking the document.
        if (!valid_number(t)) {
          error_ = Error(ErrorCode::InvalidArgument, fmt::format("invalid number literal \"{}\"", t));
          return false;
        }
        out_.append(t);
        return true;
      }
      case Kind::Int:
        append_int(out_, v.as_int());
        return true;
      case Kind::Uint:
        append_int(out_, v.as_uint());
        return true;
      case Kind::Double: {
        double d = v.as_double();
        // JSON has no spelling for NaN or the infinities, so they are an error here, unlike in
        // append_default.
        if (!std::isfinite(d)) {
          error_ =
              Error(ErrorCode::InvalidArgument, fmt::format("unsupported value: {}", non_finite_name(d)));
          return false;
        }
        append_finite(out_, d, FloatStyle::Json);
        return true;
      }
      case Kind::String:
        append_quoted(out_, v.as_string(), esc_);
        return true;
      case Kind::Array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v.as_array()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!value(e)) return false;
        }
        out_.push_back(']');
        return true;
      }
      // An Object comes out in the key order of its map and a Record in the order its fields are
      // stored; members sorts neither.
      case Kind::Object:
        return members(v.as_object());
      case Kind::Record:
        return members(v.as_record().fields);
    }
    return true;
  }

  // Meant for use once, after value has returned false, since it moves the error out.
  Error take_error() { return std::move(error_); }

 private:
  // A template because Object is a map and RecordFields a vector of pairs; the loop needs only
  // that each element splits into a key and a value. It calls value again for nested elements.
  template <class Members>
  bool members(const Members& m) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out_.push_back(',');
      first = false;
      append_quoted(out_, k, esc_);
      out_.push_back(':');
      if (!value(e)) return false;
    }
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  const EscapeOptions& esc_;
  Error error_;
};

// Strings go in without quotes or escapes, so the text cannot be read back: an array of "a b" and
// an array of "a" and "b" both give [a b].
void append_default(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("<nil>");
      return;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::NumberText:
      // Not checked against the grammar, and an empty number text adds nothing, where Writer puts
      // a 0.
      out.append(v.as_number_text());
      return;
    case Kind::Int:
      append_int(out, v.as_int());
      return;
    case Kind::Uint:
      append_int(out, v.as_uint());
      return;
    case Kind::Double: {
      double d = v.as_double();
      if (std::isfinite(d)) {
        append_finite(out, d, FloatStyle::Default);
      } else {
        out.append(non_finite_name(d));
      }
      return;
    }
    case Kind::String:
      out.append(v.as_string());
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        append_default(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object:
    case Kind::Record: {
      // The brackets tell the two kinds apart: an object reads map[a:1 b:2] and a record {a:1
      // b:2}.
      bool obj = v.is_object();
      out.append(obj ? "map[" : "{");
      bool first = true;
      auto one = [&](const std::string& k, const Json& e) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        append_default(out, e);
      };
      if (obj) {
        for (const auto& [k, e] : v.as_object()) one(k, e);
      } else {
        for (const auto& [k, e] : v.as_record().fields) one(k, e);
      }
      out.push_back(obj ? ']' : '}');
      return;
    }
  }
}

}  // namespace

// Returns the length of the well-formed sequence of 2 to 4 bytes at i, or 0 if there is none; an
// ASCII byte gives 0 as well. i must be inside s, and cp is meaningful only when the result is not
// 0. E2 80 A8 gives 3: cp goes from 2 to 0x80 to 0x2028.
size_t utf8_length(std::string_view s, size_t i, uint32_t& cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (s.size() - i < need) return 0;
  unsigned char b1 = at(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    unsigned char b = at(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need;
}

void append_quoted(std::string& out, std::string_view s, const EscapeOptions& opts) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending run but leaves start alone, so whoever calls it moves start past the bytes
  // that were replaced.
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  const bool* plain = kPlainBytes[(opts.html ? 2 : 0) | (opts.slash ? 1 : 0)].byte;
  // Read as unsigned so that bytes from 0x80 up do not become negative table indexes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    // Most text is plain: skip over it before looking at a byte closely.
    while (i + 4 <= n && plain[bytes[i]] && plain[bytes[i + 1]] && plain[bytes[i + 2]] && plain[bytes[i + 3]])
      i += 4;
    while (i < n && plain[bytes[i]]) ++i;
    if (i == n) break;
    auto b = bytes[i];
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '<':
          esc = opts.html ? "\\u003c" : nullptr;
          break;
        case '>':
          esc = opts.html ? "\\u003e" : nullptr;
          break;
        case '&':
          esc = opts.html ? "\\u0026" : nullptr;
          break;
        case '/':
          esc = opts.slash ? "\\/" : nullptr;
          break;
        default:
          break;
      }
      if (esc) {
        flush(i);
        out.append(esc);
        start = ++i;
      } else if (b < 0x20) {
        flush(i);
        char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(u, sizeof u);
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8_length(s, i, cp);
    if (len == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      // Escaped whatever the options say. JSON allows both characters raw, but JavaScript before
      // ES2019 took them as line ends inside a string literal.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
    } else {
      // A valid character stays in the pending run and is copied later with its neighbours.
      i += len;
    }
  }
  flush(i);
  out.push_back('"');
}

// Checks before it appends, so out is unchanged on failure.
Status append_float(std::string& out, double x, FloatStyle style) {
  if (!std::isfinite(x))
    return fail(ErrorCode::InvalidArgument, fmt::format("unsupported value: {}", non_finite_name(x)));
  append_finite(out, x, style);
  return {};
}

Result<std::string> format_float(double x, FloatStyle style) {
  std::string out;
  if (auto st = append_float(out, x, style); !st) return fail(std::move(st.error()));
  return out;
}

Status write(std::string& out, const Json& value, const WriteOptions& opts) {
  // Remembers where the caller's text ends. On failure everything after this point is cut off
  // again, so out keeps what it held before the call.
  size_t mark = out.size();
  Writer w(out, opts.escape);
  if (!w.value(value)) {
    out.resize(mark);
    return fail(w.take_error());
  }
  if (opts.trailing_newline) out.push_back('\n');
  return {};
}

Result<std::string> dump(const Json& value, const WriteOptions& opts) {
  std::string out;
  if (auto st = write(out, value, opts); !st) return fail(std::move(st.error()));
  return out;
}

namespace {

void indent_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// depth is the level of the line on which v starts. Members and elements go one level deeper, and
// the closing bracket returns to depth. The caller has already written the indent and key in front
// of v.
Status write_indented(std::string& out, const Json& v, int depth, const EscapeOptions& esc) {
  auto members = [&](const auto& items) -> Status {
    // An empty container stays closed on one line, with no line break between its brackets.
    if (items.empty()) {
      out += "{}";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ',';
      first = false;
      indent_line(out, depth + 1);
      append_quoted(out, k, esc);
      out += ": ";
      if (auto st = write_indented(out, val, depth + 1, esc); !st) return st;
    }
    indent_line(out, depth);
    out += '}';
    return {};
  };
  switch (v.kind()) {
    case Kind::Object: return members(v.as_object());
    case Kind::Record: return members(v.as_record().fields);
    case Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        indent_line(out, depth + 1);
        if (auto st = write_indented(out, a[i], depth + 1, esc); !st) return st;
      }
      indent_line(out, depth);
      out += ']';
      return {};
    }
    // The newline option is off here, or each scalar would end its own line before the comma. A
    // failing write takes back just its own scalar, so out still holds the text written before it.
    default: return write(out, v, WriteOptions{esc, false});
  }
}

}  // namespace

Result<std::string> dump_indented(const Json& value, const WriteOptions& opts) {
  std::string out;
  // A failure drops the partial text together with the local string.
  if (auto st = write_indented(out, value, 0, opts.escape); !st) return fail(std::move(st.error()));
  if (opts.trailing_newline) out.push_back('\n');
  return out;
}

// Needs no Result, as append_default has no failing case.
std::string default_text(const Json& value) {
  std::string out;
  append_default(out, value);
  return out;
}

}  // namespace platform::json
