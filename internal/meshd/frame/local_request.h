// The local-request rule of the node's local-only routes.
#pragma once

#include <string_view>

namespace meshd::frame {

// 127.0.0.0/8, ::1 (also IPv4-mapped), or "localhost" in any case; brackets are ignored.
bool isLoopbackHost(std::string_view host);

// A request is local when every address named by X-Forwarded-For and X-Real-IP is
// loopback and the connection's remote address is loopback. A forwarding header can
// make a request non-local, never local.
bool allowLocalRequestFrom(std::string_view forwardedFor, std::string_view realIP, std::string_view remoteAddr);

}  // namespace meshd::frame
