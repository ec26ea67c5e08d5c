// The DB_* settings of a meshd that a load benchmark starts.
#pragma once

#include <map>
#include <string>

namespace bench {

// DB_* of a postgres://user@host:port/name URL.
inline std::map<std::string, std::string> dbEnv(const std::string& url) {
  auto at = url.find('@'), colon = url.find(':', at), slash = url.find('/', at), q = url.find('?', slash);
  return {{"DB_USER", url.substr(11, at - 11)},
          {"DB_HOST", url.substr(at + 1, colon - at - 1)},
          {"DB_PORT", url.substr(colon + 1, slash - colon - 1)},
          {"DB_NAME", url.substr(slash + 1, q == std::string::npos ? q : q - slash - 1)},
          {"DB_SSLMODE", "disable"}};
}

}  // namespace bench
