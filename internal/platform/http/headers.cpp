#include "platform/http/headers.h"

#include <algorithm>
#include <array>

namespace platform::http {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// tchar of RFC 9110.
constexpr bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = is_token_char(static_cast<unsigned char>(c));
  return t;
}();

bool token_char(char c) {
  return kTokenChars[static_cast<unsigned char>(c)];
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly written alike on both sides.
  if (a == b) return true;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), token_char);
}

namespace {

// canonical_header_name into out, reusing its room.
void assign_canonical(std::string& out, std::string_view name) {
  // One pass: copy in canonical form while checking the name; an invalid one
  // is copied again unchanged.
  out.resize(name.size());
  bool start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!token_char(c)) {
      out.assign(name);
      return;
    }
    out[i] = start ? upper(c) : lower(c);
    start = c == '-';
  }
}

// iequals with the length test where the loops can see it: most names differ in length.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals(a, b);
}

// A kept field holding more than this gives its room back when taken out.
constexpr std::size_t kKeepFieldBytes = 4096;

}  // namespace

std::string canonical_header_name(std::string_view name) {
  std::string out;
  assign_canonical(out, name);
  return out;
}

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [n, v] : fields) add(n, v);
}

std::string Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

const std::string* Headers::find(std::string_view name) const {
  for (const Field& f : *this) {
    if (same_name(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : *this) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Field& f) { return iequals(f.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // One pass: the first field of the name takes the value, later ones close up.
  std::size_t first = size_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    Field& f = fields_[i];
    if (same_name(f.name, name)) {
      if (first != size_) continue;
      first = kept;
    }
    if (kept != i) std::swap(fields_[kept], f);
    ++kept;
  }
  if (first == size_) {
    add(name, value);
    return;
  }
  fields_[first].value.assign(value);
  size_ = kept;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    Field& f = fields_[size_];
    // A reused exchange mostly gets the same names in the same places; a kept
    // name equal to the new one is its canonical form already.
    if (f.name != name) assign_canonical(f.name, name);
    f.value.assign(value);
  } else {
    Field f;
    assign_canonical(f.name, name);
    f.value.assign(value);
    fields_.push_back(std::move(f));
  }
  ++size_;
}

void Headers::del(std::string_view name) {
  auto rest =
      std::remove_if(fields_.begin(), live_end(), [&](const Field& f) { return iequals(f.name, name); });
  size_ = static_cast<std::size_t>(rest - fields_.begin());
}

void Headers::clear() {
  for (Field& f : fields_) {
    if (f.name.capacity() > kKeepFieldBytes) std::string().swap(f.name);
    if (f.value.capacity() > kKeepFieldBytes) std::string().swap(f.value);
  }
  size_ = 0;
}

}  // namespace platform::http
