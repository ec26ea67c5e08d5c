// Whether a text holds a byte the JSON writer's HTML escape rewrites.
#pragma once

#include <cstring>
#include <string_view>

namespace platform::json {

// Whether s holds "<", ">" or "&": text written without the HTML escape is
// then the same as with it. One vector scan per byte sought (a find_first_of
// over the three tests each byte of s against the set in turn).
inline bool has_html_special(std::string_view s) {
  for (char c : {'<', '>', '&'})
    if (std::memchr(s.data(), c, s.size()) != nullptr) return true;
  return false;
}

}  // namespace platform::json
