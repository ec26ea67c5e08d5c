#include "lattix/request_scan.h"

#include <cstdint>
#include <cstring>

namespace lattix {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word is zero (exact as a yes/no answer).
constexpr uint64_t has_zero_byte(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// Bytes a JSON string may hold as they are and that mean the same to any reader: printable ASCII
// (0x20..0x7E) except the backslash. The quote never reaches here: the span ends before it.
bool plain_ascii(const char* from, const char* to) {
  // Eight bytes at a time: the signatures and keys run to thousands of characters.
  uint64_t bad = 0;
  for (; to - from >= 8; from += 8) {
    uint64_t w;
    std::memcpy(&w, from, sizeof w);
    bad |= w & kHighs;                         // 0x80 and above
    bad |= (w - kOnes * 0x20) & ~w & kHighs;   // below 0x20 (the bytes at hand are below 0x80)
    bad |= has_zero_byte(w ^ (kOnes * 0x7F));  // DEL
    bad |= has_zero_byte(w ^ (kOnes * '\\'));  // an escape
  }
  for (; from < to; ++from) {
    const auto c = static_cast<unsigned char>(*from);
    bad |= static_cast<uint64_t>(c < 0x20 || c >= 0x7F || c == '\\');
  }
  return bad == 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // The next token is `c`: consumed and true; else nothing consumed.
  bool take(char c) {
    skip_space();
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool at_end() {
    skip_space();
    return at_ == end_;
  }

  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const void* quote = std::memchr(at_, '"', static_cast<size_t>(end_ - at_));
    if (quote == nullptr) return false;
    const char* close = static_cast<const char*>(quote);
    if (!plain_ascii(at_, close)) return false;
    out = std::string_view(at_, static_cast<size_t>(close - at_));
    at_ = close + 1;
    return true;
  }

  // "key": — the key as text.
  bool member_key(std::string_view& key) { return plain_string(key) && take(':'); }

  bool item(ItemText& out) {
    if (!take('{')) return false;
    unsigned seen = 0;
    do {
      std::string_view key, value;
      if (!member_key(key) || key.size() != 1 || !plain_string(value)) return false;
      unsigned bit = 0;
      switch (key[0]) {
        case 'm':
          bit = 1;
          out.m = value;
          break;
        case 's':
          bit = 2;
          out.s = value;
          break;
        case 'p':
          bit = 4;
          out.p = value;
          break;
        default:
          return false;
      }
      if (seen & bit) return false;  // a repeated member: left to the general reader
      seen |= bit;
    } while (take(','));
    return seen == 7 && take('}');
  }

  bool item_array(std::vector<ItemText>& items) {
    items.clear();
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      ItemText it;
      if (!item(it)) return false;
      items.push_back(it);
    } while (take(','));
    return take(']');
  }

  bool batch_request(std::vector<ItemText>& items) {
    if (!take('{')) return false;
    bool have_op = false, have_items = false;
    do {
      std::string_view key;
      if (!member_key(key)) return false;
      if (key == "op" && !have_op) {
        std::string_view op;
        if (!plain_string(op) || op != "mldsa-verify-batch") return false;
        have_op = true;
      } else if (key == "items" && !have_items) {
        if (!item_array(items)) return false;
        have_items = true;
      } else {
        return false;
      }
    } while (take(','));
    return have_op && have_items && take('}');
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

bool scan_batch_request(std::string_view line, std::vector<ItemText>& items) {
  Scanner scan(line);
  return scan.batch_request(items) && scan.at_end();
}

bool scan_item_array(std::string_view text, std::vector<ItemText>& items) {
  Scanner scan(text);
  return scan.item_array(items) && scan.at_end();
}

}  // namespace lattix
