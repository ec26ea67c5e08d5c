// HTTP header fields: a case-insensitive multimap that keeps insertion order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// "x-meshd-db-pool-wait-ms" -> "X-Meshd-Db-Pool-Wait-Ms": the first letter of each
// dash-separated word upper-case, the rest lower-case. A name holding a byte that
// is not valid in a header name comes back unchanged.
std::string canonical_header_name(std::string_view name);

// Whether name is a non-empty HTTP token (the only names the server sends).
bool valid_header_name(std::string_view name);

// Fields taken out (clear, set, del) keep their strings for the next ones, so
// that a server exchange reused for request after request fills its headers
// without allocating once their room is there.
class Headers {
 public:
  struct Field {
    std::string name;  // canonical form
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // First value of the name, empty when absent.
  std::string get(std::string_view name) const;
  // The first value of the name in place, or null when absent; valid until
  // the headers change.
  const std::string* find(std::string_view name) const;
  // Every value of the name in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces all values of the name with one; keeps the place of the first.
  void set(std::string_view name, std::string_view value);
  // Appends one more value.
  void add(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void del(std::string_view name);
  void clear();
  // Room for n fields without reallocating.
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  using iterator = std::vector<Field>::iterator;
  iterator live_end() { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

  std::vector<Field> fields_;  // the first size_ are the fields; the rest are kept for their room
  std::size_t size_ = 0;
};

// ASCII case-insensitive comparison of header names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace platform::http
