/*
 * Decides whether a request is local from two forwarding header values and the peer address. Each
 * entry of a non-blank header must be a loopback host, and so must the peer; one other host
 * refuses the request. Hosts are judged by their text alone, without a name lookup.
 */
#include "meshd/frame/local_request.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "meshd/frame/config.h"
#include "meshd/frame/text.h"
#include "platform/http/headers.h"

namespace meshd::frame {

bool isLoopbackHost(std::string_view host) {
  host = trimSpace(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    // In host order the first octet is on top, so the whole 127 block counts.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 has its first octet in byte 12.
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return platform::http::iequals(host, "localhost");
}

bool allowLocalRequestFrom(std::string_view forwardedFor, std::string_view realIP, std::string_view remoteAddr) {
  for (std::string_view header : {forwardedFor, realIP}) {
    header = trimSpace(header);
    if (header.empty()) continue;
    size_t start = 0;
    while (true) {
      size_t comma = header.find(',', start);
      std::string_view part = header.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start);
      // An empty entry, as after a trailing comma, is not loopback and refuses too.
      if (!isLoopbackHost(part)) return false;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  remoteAddr = trimSpace(remoteAddr);
  if (auto split = splitHostPort(remoteAddr)) return isLoopbackHost(split->first);
  return isLoopbackHost(remoteAddr);
}

}  // namespace meshd::frame
