#include "platform/db/param.h"

#include <cmath>

#include <fmt/format.h>

namespace platform::db {

Param::Param(double v) : type_(oid::kFloat8), null_(false) {
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    text_ = fmt::format("{}", v);  // shortest text that reads back as the same double
  }
}

std::string array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param textArray(std::span<const std::string> items) { return Param(array_literal(items)); }

}  // namespace platform::db
