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
  std::size_t size = 2;
  for (const auto& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    // Runs between quotes and backslashes go in whole, not byte by byte.
    const char* run = items[i].data();
    const char* const end = run + items[i].size();
    for (const char* p = run; p != end; ++p) {
      if (*p != '"' && *p != '\\') continue;
      out.append(run, p);
      out += '\\';
      run = p;
    }
    out.append(run, end);
    out += '"';
  }
  out += '}';
  return out;
}

Param textArray(std::span<const std::string> items) { return Param(array_literal(items)); }

}  // namespace platform::db
