// An operator's console session, as its signed cookie carries it: kept by the
// console's state among the verdicts on cookies, issued and checked by login.
#pragma once

#include <cstdint>
#include <string>

namespace meshd::console {

struct adminSession {
  std::string CSRF;
  int64_t ExpiresAt = 0;
};

}  // namespace meshd::console
