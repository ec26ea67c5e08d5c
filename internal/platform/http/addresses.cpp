/*
 * Converts between address text and its parts: a listen address is cut into host and port strings,
 * and an endpoint is printed with IPv6 in square brackets, which keep its own colons apart from
 * the one before the port.
 */
#include "platform/http/addresses.h"

#include <fmt/format.h>

namespace platform::http::server_internal {

Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') {
      return fail(ErrorCode::InvalidArgument, "missing port in address");
    }
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1, "::1", and the port
    // is what follows index 5, "80".
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "missing port in address");
  // An unbracketed "::1" is refused here, as its first and last colon differ.
  if (hp.find(':') != colon) return fail(ErrorCode::InvalidArgument, "too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace platform::http::server_internal
