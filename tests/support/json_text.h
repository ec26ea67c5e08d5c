// A value as compact JSON text, for comparisons and failure messages.
#pragma once

#include <string>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace meshd_test::json_text {

inline std::string text(const platform::json::Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

}  // namespace meshd_test::json_text
