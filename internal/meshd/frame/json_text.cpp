/*
 * Reads JSON text into loose values, and strips white space from JSON without building values at
 * all. The readers rely on the platform parser and turn unusable input into an empty object,
 * whereas the round trip reports its errors; only jsonObject goes on to rebuild the tree with
 * doubles. compactRawJSON runs a Compactor, one forward pass that copies tokens while checking
 * them, so number spellings, key order and repeated keys come out as written. Its output counts
 * only once the whole pass has succeeded.
 */
#include "meshd/frame/json_text.h"

#include <vector>

#include "meshd/frame/float_text.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {

namespace {

using platform::json::Array;
using platform::json::Kind;
using platform::json::Object;

bool isJsonDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isJsonHexDigit(char c) {
  return isJsonDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Numbers of a document decoded as floats; an unrepresentable number is null.
Json numbersToFloats(const Json& v) {
  // Containers are rebuilt recursively and the source is left alone. Integers beyond 2^53 may lose
  // their last digits: 9007199254740993 becomes 9007199254740992.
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

  // Alternates between expecting a value and expecting a comma, a closer or the end; the stack
  // holds the open brackets, so nesting uses no recursion. For { "a" : [1 , 2] } the brace is
  // pushed and key() copies "a": before the bracket is pushed; 1, the comma and 2 are copied, then
  // the two closers pop the stack, leaving {"a":[1,2]}.
  bool run() {
    std::vector<char> stack;
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        if (pos_ >= in_.size()) return false;
        char c = in_[pos_];
        if (c == '{' || c == '[') {
          // Tested before the push, so 10000 open containers are accepted and one more fails, even
          // an empty one.
          if (stack.size() >= kMaxDepth) return false;
          out_.push_back(c);
          ++pos_;
          skipSpace();
          char close = c == '{' ? '}' : ']';
          // An empty container is closed here without touching the stack. This is the one place a
          // closer may stand where a value is expected, so [] passes while [1,] fails in scalar().
          if (pos_ < in_.size() && in_[pos_] == close) {
            out_.push_back(close);
            ++pos_;
            wantValue = false;
            continue;
          }
          stack.push_back(c);
          // key() also consumes the colon, and wantValue is still true, so the next turn reads the
          // member's value.
          if (c == '{' && !key()) return false;
          continue;
        }
        if (!scalar()) return false;
        wantValue = false;
        continue;
      }
      // The outermost value is complete and trailing space already skipped, so anything left, as
      // in "1 2", makes the text invalid.
      if (stack.empty()) return pos_ == in_.size();
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_];
      char top = stack.back();
      if (c == ',') {
        out_.push_back(',');
        ++pos_;
        wantValue = true;
        // A comma in an object must be followed by another key, which rejects {"a":1,}.
        if (top == '{' && !key()) return false;
        continue;
      }
      // The closer must match the innermost open bracket; [1} falls through to failure.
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

  // Needs pos_ inside the text, which run() has checked. Nothing here looks past the token:
  // "truex" copies true, and run() then refuses the x.
  bool scalar() {
    char c = in_[pos_];
    if (c == '"') return string();
    if (c == '-' || isJsonDigit(c)) return number();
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
      // As a plain signed char, a non-ASCII byte would be negative and fail the control-character
      // test below.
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
          // pos_ is at the backslash, so the four hex digits sit at pos_ + 2 to pos_ + 5.
          // Surrogates are not checked for pairing.
          if (pos_ + 5 >= in_.size()) return false;
          for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            if (!isJsonHexDigit(in_[k])) return false;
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
    // A leading zero stands alone: for "01" only the 0 is taken, and run() then fails on the 1.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (isJsonDigit(in_[pos_])) {
      while (pos_ < in_.size() && isJsonDigit(in_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      // A point needs a digit after it, as the exponent does below: "1." and "1e+" fail, while
      // "1.5e+3" is copied as it stands.
      if (pos_ >= in_.size() || !isJsonDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isJsonDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !isJsonDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isJsonDigit(in_[pos_])) ++pos_;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  std::string& out_;
  size_t pos_ = 0;
};

}  // namespace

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
  // A blank text sends the fallback through the same compaction, so a valid fallback loses its
  // white space too.
  if (s.empty()) s = fallback;
  std::string out;
  // Compaction never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  // On failure out may already hold part of the text, so it is dropped.
  if (!Compactor(s, out).run()) return std::string(fallback);
  return out;
}

}  // namespace meshd::frame
