/*
 * Fetches a URL by GET after checking where its host leads. The URL is split into host and port,
 * the host is resolved once, the address is judged by its range, and every request carries that
 * address as a pin for the name. Redirects loop with the same target, pin and deadline.
 * fetchRegistryTarget is the same path with two options taken from the environment.
 */
#include "meshd/registry/lifecycle/target_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;

namespace {

// Hops count from 0, so ten redirects are followed in at most eleven requests; a further 3xx is
// returned as the answer.
constexpr int kMaxRedirects = 10;

// For "[::1]:8443" host is "::1", port is "8443" and authority keeps the whole text, from which a
// relative redirect is made absolute again.
struct httpsTarget {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, lower-cased
};

// The host and port of an https URL; nothing for any other URL.
std::optional<httpsTarget> parseHTTPSTarget(std::string_view url, bool allowHTTP = false) {
  std::string lowered = frame::asciiLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  const bool plain = allowHTTP && lowered.starts_with("http://");
  if (lowered != "https://" && !plain) return std::nullopt;
  std::string_view rest = url.substr(plain ? 7 : 8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An '@' would put user information before the host, so such a URL is refused rather than split
  // further.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  httpsTarget t;
  t.authority = frame::asciiLower(authority);
  std::string_view hostPort = t.authority;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. "[::1]" takes the default port, while "[::1]:" leaves an empty one and is refused
  // below.
  if (hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    t.port = after.empty() ? (plain ? "80" : "443") : std::string(after.substr(1));
  } else {
    auto colon = hostPort.rfind(':');
    t.host = std::string(hostPort.substr(0, colon));
    t.port = colon == std::string_view::npos ? (plain ? "80" : "443") : std::string(hostPort.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty() || t.port.size() > 5) return std::nullopt;
  for (char c : t.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return t;
}

// Expects the octets in network order, first octet in a[0]. The masks cover whole ranges: for
// 172.31, 31 & 0xF0 is 16 and is refused, while 172.32 gives 32 and passes; 100.64 to 100.127 give
// 64 under 0xC0.
bool v4Allowed(const std::array<uint8_t, 4>& a, bool allowLoopback) {
  if (a[0] == 127) return allowLoopback;
  if (a[0] == 0 || a[0] == 10) return false;             // unspecified, private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;  // private
  if (a[0] == 192 && a[1] == 168) return false;          // private
  if (a[0] == 169 && a[1] == 254) return false;          // link-local
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  if (a[0] >= 224) return false;                         // multicast, reserved, broadcast
  return true;
}

std::unexpected<platform::Error> refused(std::string detail) {
  return platform::fail(ErrorCode::Unavailable, std::move(detail));
}

// The first address the name resolves to, as text, when it may be fetched.
Result<std::string> checkedAddress(const httpsTarget& t, bool loopback) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first result is used: if it is not allowed the fetch is refused, even when later ones
  // would pass.
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0 || !found) {
    return refused(fmt::format("resolve {}: {}", t.host, ::gai_strerror(rc)));
  }
  // Frees the list on every return; raw points into it, so it has to live until inet_ntop is done.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw =
      found->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  if (!::inet_ntop(found->ai_family, raw, text, sizeof(text))) return refused("unreadable resolved address");
  // The text judged here is the text returned and pinned, so the check and the connection concern
  // the same address.
  if (!registryChallengeAddressAllowed(text, loopback))
    return refused(fmt::format("address {} is not allowed", text));
  return std::string(text);
}

// Gives "host:port:address", for example "a.example:443:[::2]"; the brackets keep the colons of an
// IPv6 address apart from the separators.
std::string pin(const httpsTarget& t, const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}", t.host, t.port, v6 ? "[" + address + "]" : address);
}

}  // namespace

bool registryChallengeAddressAllowed(std::string_view ip, bool allowLoopback) {
  // inet_pton needs a terminated string, which a string_view does not promise. Text that parses as
  // neither family is refused.
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &v4, 4);
    return v4Allowed(a, allowLoopback);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return v4Allowed({b[12], b[13], b[14], b[15]}, allowLoopback);
  static constexpr uint8_t kZero[15] = {};
  // With fifteen zero bytes, a last byte of 1 follows allowLoopback and any other value is
  // refused, ::2 included.
  if (std::memcmp(b, kZero, 15) == 0) return b[15] == 1 ? allowLoopback : false;  // ::1, ::
  if ((b[0] & 0xFE) == 0xFC) return false;                                        // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                        // link-local
  if (b[0] == 0xFF) return false;                                                 // multicast
  return true;
}

Result<platform::http::ClientResponse> fetchRegistryTarget(const platform::Context& ctx, std::string url,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::uint64_t bodyLimit) {
  checkedTargetOptions options;
  options.allowLoopback = frame::envBool("RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", false);
  options.caFile = frame::envString("RELAY_REGISTRY_CHALLENGE_CA_FILE", "");
  return fetchCheckedTarget(ctx, std::move(url), deadline, bodyLimit, options);
}

Result<platform::http::ClientResponse> fetchCheckedTarget(const platform::Context& ctx, std::string url,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          std::uint64_t bodyLimit,
                                                          const checkedTargetOptions& checked) {
  auto target = parseHTTPSTarget(url, checked.allowHTTP);
  if (!target) return refused(checked.allowHTTP ? "not an http or https URL" : "not an https URL");
  auto address = checkedAddress(*target, checked.allowLoopback);
  if (!address) return platform::fail(std::move(address.error()));

  platform::http::ClientOptions options;
  options.ca_file = checked.caFile;
  options.max_idle_handles = 0;
  platform::http::Client client(std::move(options));
  for (int hop = 0;; ++hop) {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = checked.headers;
    req.keep_partial_answer = checked.keepPartialAnswer;
    // Worked out anew for each hop, so redirects share one deadline: with 10 seconds in all and 4
    // spent on the first hop, the second gets 6, or less if the context ends sooner.
    std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
    if (auto r = ctx.remaining()) left = std::min<std::chrono::nanoseconds>(left, *r);
    req.timeout = left;
    if (req.timeout <= std::chrono::nanoseconds::zero())
      return platform::fail(ErrorCode::Timeout, "timed out");
    req.max_response_bytes = bodyLimit;
    // Target and address stay those of the first URL, which holds because a redirect must keep
    // host and port.
    req.resolve = {pin(*target, *address)};
    req.stop = ctx.stop_token();
    auto res = client.do_request(req);
    if (!res) return platform::fail(std::move(res.error()));
    if (checked.followSameHostRedirects && res->status >= 300 && res->status < 400 && hop < kMaxRedirects) {
      std::string location(frame::trimSpace(res->headers.get("Location")));
      // "//other/path" names a host of its own, so it gets no prefix and fails the parse below.
      if (location.starts_with("/") && !location.starts_with("//")) {
        location = "https://" + target->authority + location;
      }
      auto next = parseHTTPSTarget(location);
      if (!next || next->host != target->host || next->port != target->port) {
        return refused("redirect to another host refused");
      }
      url = std::move(location);
      continue;
    }
    return res;
  }
}

}  // namespace meshd::registry
