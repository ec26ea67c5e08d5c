#include "meshd/frame/local_request.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace meshd::frame {
namespace {

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits "host:port" or "[host]:port"; false when the text has no such form.
bool splitHostPort(std::string_view addr, std::string_view* host) {
  if (addr.empty()) return false;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (addr.find('[', 1) != std::string_view::npos || addr.find(']', close + 1) != std::string_view::npos)
      return false;
    *host = addr.substr(1, close - 1);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  *host = h;
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  host = trimASCII(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return equalFoldASCII(host, "localhost");
}

bool allowLocalRequestFrom(std::string_view forwardedFor, std::string_view realIP, std::string_view remoteAddr) {
  for (std::string_view header : {forwardedFor, realIP}) {
    header = trimASCII(header);
    if (header.empty()) continue;
    size_t start = 0;
    while (true) {
      size_t comma = header.find(',', start);
      std::string_view part = header.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start);
      if (!isLoopbackHost(part)) return false;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  remoteAddr = trimASCII(remoteAddr);
  std::string_view host;
  if (splitHostPort(remoteAddr, &host)) return isLoopbackHost(host);
  return isLoopbackHost(remoteAddr);
}

}  // namespace meshd::frame
