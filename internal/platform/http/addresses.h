// Listen addresses and connection endpoints as text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/http/io_types.h"

namespace platform::http::server_internal {

// "host:port", "[v6]:port", ":port".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp);
// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const tcp::endpoint& ep);

}  // namespace platform::http::server_internal
