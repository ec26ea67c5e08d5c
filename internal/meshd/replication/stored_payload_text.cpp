#include "meshd/replication/stored_payload_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/json/writer.h"

namespace meshd::replication {

namespace {

// Below the reader's nesting limit (512), so whatever it would refuse is left to it.
constexpr size_t kMaxDepth = 500;
// An integer part this short never reaches a double's range, which the reader refuses beyond.
constexpr size_t kMaxIntegerDigits = 300;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes a string copies without a second look: printable ASCII but the
// quote, the backslash and what HTML escaping changes.
struct plainTable {
  bool byte[256];
};
constexpr plainTable makePlainTable() {
  plainTable t{};
  for (int b = 0x20; b < 0x80; ++b) t.byte[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t.byte[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr plainTable kPlain = makePlainTable();

bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}


class compactor {
 public:
  explicit compactor(std::string_view s) : s_(s) {}

  bool run(std::string& out) {
    skip();
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    if (!object(out, 1)) return false;
    skip();
    return i_ == s_.size();
  }

 private:
  struct member {
    std::string_view key;
    size_t begin = 0, end = 0;  // of `"key":value` in the output
  };

  void skip() {
    while (i_ < s_.size() && space(s_[i_])) ++i_;
  }

  bool value(std::string& out, size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        return string(out, true).has_value();
      case 't':
        return literal(out, "true");
      case 'f':
        return literal(out, "false");
      case 'n':
        return literal(out, "null");
      default:
        return number(out);
    }
  }

  bool literal(std::string& out, std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    out.append(word);
    i_ += word.size();
    return true;
  }

  // '-'? ('0' | [1-9][0-9]*) ('.' [0-9]+)?, copied as written: the reader keeps
  // a number's text and the writer writes it back verbatim.
  bool number(std::string& out) {
    const size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return false;
    const size_t intStart = i_;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ - intStart > kMaxIntegerDigits) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out.append(s_.substr(start, i_ - start));
    return true;
  }

  // Copies a string whose bytes the writer would give back unchanged; its
  // inside when that is so. Keys take no escapes: their byte order is then
  // the order of their text.
  std::optional<std::string_view> string(std::string& out, bool escapes) {
    size_t j = i_ + 1;
    while (true) {
      while (j < s_.size() && kPlain.byte[static_cast<unsigned char>(s_[j])]) ++j;
      if (j >= s_.size()) return std::nullopt;
      const auto b = static_cast<unsigned char>(s_[j]);
      if (b == '"') break;
      if (b == '\\') {
        if (!escapes || j + 1 >= s_.size()) return std::nullopt;
        const char n = s_[j + 1];
        if (n == '"' || n == '\\' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't') {
          j += 2;
          continue;
        }
        // \u00xx in lower-case hex for a control the writer has no short form of.
        if (n != 'u' || j + 5 >= s_.size() || s_[j + 2] != '0' || s_[j + 3] != '0' ||
            (s_[j + 4] != '0' && s_[j + 4] != '1') || !lowerHex(s_[j + 5]))
          return std::nullopt;
        const char low = s_[j + 5];
        if (s_[j + 4] == '0' && (low == '8' || low == '9' || low == 'a' || low == 'c' || low == 'd'))
          return std::nullopt;
        j += 6;
        continue;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') return std::nullopt;
      if (b < 0x80) {
        ++j;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = platform::json::utf8_length(s_, j, cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) return std::nullopt;
      j += n;
    }
    std::string_view whole = s_.substr(i_, j + 1 - i_);
    out.append(whole);
    i_ = j + 1;
    return whole.substr(1, whole.size() - 2);
  }

  bool array(std::string& out, size_t depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    out.push_back('[');
    skip();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out.push_back(']');
      return true;
    }
    while (true) {
      skip();
      if (!value(out, depth)) return false;
      skip();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') break;
      if (s_[i_] != ',') return false;
      ++i_;
      out.push_back(',');
    }
    ++i_;
    out.push_back(']');
    return true;
  }

  bool object(std::string& out, size_t depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    const size_t open = out.size();
    out.push_back('{');
    skip();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out.push_back('}');
      return true;
    }
    std::vector<member> members;
    bool sorted = true;
    while (true) {
      skip();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      member m;
      m.begin = out.size();
      auto key = string(out, false);
      if (!key) return false;
      m.key = *key;
      skip();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      out.push_back(':');
      skip();
      if (!value(out, depth)) return false;
      m.end = out.size();
      if (!members.empty() && !(members.back().key < m.key)) sorted = false;
      members.push_back(m);
      skip();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') break;
      if (s_[i_] != ',') return false;
      ++i_;
      out.push_back(',');
    }
    ++i_;
    if (!sorted) {
      std::sort(members.begin(), members.end(),
                [](const member& a, const member& b) { return a.key < b.key; });
      // A repeated key: the reader keeps the last, which is not this copy.
      for (size_t k = 1; k < members.size(); ++k) {
        if (members[k - 1].key == members[k].key) return false;
      }
      const std::string body = out.substr(open);
      out.resize(open + 1);
      for (size_t k = 0; k < members.size(); ++k) {
        if (k) out.push_back(',');
        out.append(body, members[k].begin - open, members[k].end - members[k].begin);
      }
    }
    out.push_back('}');
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::string> compactStoredPayloadText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  compactor c(text);
  if (!c.run(out)) return std::nullopt;
  return out;
}

}  // namespace meshd::replication
