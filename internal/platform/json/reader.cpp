#include "platform/json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform::json {
namespace {

using nj = nlohmann::json;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool all_space(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

template <class Int>
std::string decimal(Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag
// means nothing to a client reading the answer.
std::string clean_message(const char* what) {
  std::string_view m(what);
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Builds a Json tree from SAX events. The parser itself is iterative; the only
// nesting we hold is stack_, which the depth limit bounds.
class Builder {
 public:
  explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json()); }
  bool boolean(bool b) { return put(Json(b)); }
  // The lexer reports only numbers written with a minus sign here (the others
  // come as unsigned), so a zero was written "-0"; keep that text as it was.
  bool number_integer(nj::number_integer_t v) { return put(Json::number_text(v == 0 ? "-0" : decimal(v))); }
  bool number_unsigned(nj::number_unsigned_t v) { return put(Json::number_text(decimal(v))); }
  bool number_float(nj::number_float_t, const nj::string_t& text) {
    // The lexer writes the locale's decimal point into its buffer; the source
    // always had ".", the only character of a number besides these.
    std::string t = text;
    for (char& c : t) {
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
    }
    return put(Json::number_text(std::move(t)));
  }
  bool string(nj::string_t& s) { return put(Json(std::move(s))); }
  bool binary(nj::binary_t&) {
    // Text input never yields binary values; refuse rather than invent one.
    error_ = "binary values are not supported";
    return false;
  }
  bool start_object(std::size_t) { return open(Json(Object{})); }
  bool key(nj::string_t& k) {
    auto& o = stack_.back()->as_object();
    // A repeated key starts over: the last value wins.
    auto [it, inserted] = o.try_emplace(std::move(k));
    if (!inserted) it->second = Json();
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json(Array{})); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = clean_message(ex.what());
    return false;
  }

  Json take() { return std::move(root_); }
  std::string error() const {
    if (!error_.empty()) return error_;
    return fmt::format("JSON nesting deeper than {} levels", max_depth_);
  }

 private:
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& a = top->as_array();
      a.push_back(std::move(v));
      return &a.back();
    }
    // Inside an object the parser always reports the key first.
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  // A container's address stays valid while it is open: its parent gains no
  // element until the container is closed.
  bool open(Json&& v) {
    if (stack_.size() >= max_depth_) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  size_t max_depth_;
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

// End of a string token that starts with the quote at i (already validated).
size_t string_end(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
  return j + 1;
}

size_t digits_end(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Where the first value of s ends. Only called after the parser accepted that
// value, so the text is known to follow the grammar up to that point.
size_t value_end(std::string_view s) {
  size_t i = 0;
  if (s.starts_with("\xEF\xBB\xBF")) i = 3;  // the parser skips a leading BOM
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return i;
  switch (s[i]) {
    case '"':
      return string_end(s, i);
    case 't':
    case 'n':
      return i + 4;
    case 'f':
      return i + 5;
    case '{':
    case '[': {
      size_t depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          i = string_end(s, i);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    default: {
      if (s[i] == '-') ++i;
      // A leading zero ends the integer part: "0123" is the value 0.
      if (i < s.size() && s[i] == '0') {
        ++i;
      } else {
        i = digits_end(s, i);
      }
      if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') i = digits_end(s, i + 1);
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') i = digits_end(s, j);
      }
      return i;
    }
  }
}

Result<Json> run(std::string_view text, const ReadOptions& opts, bool strict) {
  if (all_space(text)) return fail(ErrorCode::Parse, "EOF");
  try {
    Builder b(opts.max_depth);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!nj::sax_parse(first, last, &b, nj::input_format_t::json, strict, false)) {
      return fail(ErrorCode::Parse, b.error());
    }
    return b.take();
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::Internal, "out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(ErrorCode::Parse, clean_message(e.what()));
  } catch (...) {
    return fail(ErrorCode::Internal, "unexpected failure while reading JSON");
  }
}

}  // namespace

Result<Json> parse(std::string_view text, const ReadOptions& opts) {
  return run(text, opts, !opts.allow_trailing);
}

Result<Prefix> parse_prefix(std::string_view text, const ReadOptions& opts) {
  auto v = run(text, opts, !opts.allow_trailing);
  if (!v) return fail(std::move(v.error()));
  return Prefix{std::move(*v), value_end(text)};
}

}  // namespace platform::json
