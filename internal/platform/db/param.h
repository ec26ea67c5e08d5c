// A statement parameter: always sent to the server as a separate value, never spliced into SQL.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::db {

// Type oids the server uses to infer parameter types; 0 lets the server decide from the statement.
namespace oid {
inline constexpr unsigned kUnknown = 0;
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kOid = 26;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kNumeric = 1700;
}  // namespace oid

class Param {
 public:
  Param(std::nullopt_t) {}  // SQL NULL
  Param(std::string s) : text_(std::move(s)), null_(false) {}
  Param(std::string_view s) : text_(s), null_(false) {}
  // A null pointer is NULL, not an empty text.
  Param(const char* s) : null_(s == nullptr) {
    if (s) text_ = s;
  }
  Param(bool b) : text_(b ? "true" : "false"), type_(oid::kBool), null_(false) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T v)
      : text_(std::to_string(v)), type_(oid::kInt8), null_(false) {
    // Values past the int8 range still travel exactly, as numeric.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) type_ = oid::kNumeric;
    }
  }
  Param(double v);
  Param(float v) : Param(static_cast<double>(v)) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(std::nullopt) {
    if (v) *this = Param(*v);
  }

  bool is_null() const { return null_; }
  const std::string& text() const { return text_; }
  unsigned type() const { return type_; }

 private:
  std::string text_;
  unsigned type_ = oid::kUnknown;
  bool null_ = true;
};

// A PostgreSQL array literal with every element quoted ({"a","b\"c"}), for a
// parameter cast as $n::text[], $n::bigint[] and the like; an empty list gives {}.
// Any text (commas, braces, quotes, "NULL") arrives as itself.
std::string array_literal(std::span<const std::string> items);
inline std::string array_literal(const std::vector<std::string>& items) {
  return array_literal(std::span<const std::string>(items));
}
// The same as a parameter.
Param textArray(std::span<const std::string> items);

}  // namespace platform::db
