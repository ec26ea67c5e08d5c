/*
 * Sends JSON requests to agents over https and returns status, body and error in one result. The
 * URL is split into host and port, the name is resolved and its addresses checked, and the request
 * goes out with the name pinned to the first of them. The pin ties the check to the connection:
 * without it the client would resolve the name again and could reach another address. Failures are
 * reported in err, while an HTTP error status alone does not set it.
 */
#include "meshd/services/routes/agent_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <memory>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/registry/lifecycle/target_fetch.h"
#include "meshd/services/signing.h"
#include "meshd/services/state.h"
#include "platform/json/reader.h"

namespace meshd::services {

namespace {

struct agentTarget {
  std::string host;  // without brackets
  std::string port;
};

std::optional<agentTarget> agentTargetOf(std::string_view url) {
  if (frame::asciiLower(url.substr(0, std::min<size_t>(url.size(), 8))) != "https://") return std::nullopt;
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  agentTarget t;
  std::string hostPort = frame::asciiLower(authority);
  if (hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = hostPort.substr(1, close - 1);
    std::string after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    t.port = after.empty() ? "443" : after.substr(1);
  } else {
    // With no colon, npos makes substr take the whole text as the host.
    auto colon = hostPort.rfind(':');
    t.host = hostPort.substr(0, colon);
    t.port = colon == std::string::npos ? "443" : hostPort.substr(colon + 1);
  }
  // An empty port, as in "host:", is refused rather than read as 443.
  if (t.host.empty() || t.port.empty() || t.port.size() > 5) return std::nullopt;
  for (char c : t.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return t;
}

// Expects the host in lower case, as agentTargetOf leaves it.
bool agentHostPinnedForTests(const std::string& host) {
  for (const auto& h : frame::envCSV("SERVICE_REGISTRY_TEST_PIN_HOSTS")) {
    if (frame::asciiLower(frame::trimSpace(h)) == host) return true;
  }
  return false;
}

// The address to call, or why none may be.
platform::Result<std::string> agentCheckedAddress(const agentTarget& t) {
  // A pinned test name skips both the DNS lookup and the address rule.
  if (agentHostPinnedForTests(t.host)) return std::string("127.0.0.1");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0 || !found)
    return platform::fail(platform::ErrorCode::Unavailable,
                          fmt::format("resolve {}: {}", t.host, ::gai_strerror(rc)));
  // Frees the list on the early returns inside the loop as well.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  // Every address the name gives must be public: a name that answers with a
  // private address among public ones is refused whole.
  std::string first;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!::inet_ntop(a->ai_family, raw, text, sizeof(text)))
      return platform::fail(platform::ErrorCode::Unavailable, "unreadable resolved address");
    // Loopback is refused here, so a pinned test name is the one way to reach it.
    if (!serviceRegistryAgentAddressAllowed(text, false))
      return platform::fail(platform::ErrorCode::Unavailable, fmt::format("address {} is not allowed", text));
    if (first.empty()) first = text;
  }
  return first;
}

// When it fails before an answer arrives, status stays 0 and decoded stays an empty object, with
// the reason in err.
serviceRegistryHTTPJSONResult serviceRegistryDoJSON(frame::App& app, const platform::Context& ctx,
                                                    std::string method, const std::string& url,
                                                    const platform::json::Json* body,
                                                    std::chrono::nanoseconds timeout) {
  serviceRegistryHTTPJSONResult out;
  platform::http::ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  if (body) {
    auto text = serviceRegistryMarshalSorted(*body);
    if (!text) {
      out.err = text.error().message();
      return out;
    }
    req.body = std::move(*text);
    req.headers.set("Content-Type", "application/json");
  }
  auto target = agentTargetOf(url);
  if (!target) {
    out.err = "not an https URL: " + url;
    return out;
  }
  auto address = agentCheckedAddress(*target);
  if (!address) {
    out.err = address.error().message();
    return out;
  }
  // The entry has the form host:port:address. An IPv6 address goes in brackets because its own
  // colons would otherwise look like separators.
  const bool v6 = address->find(':') != std::string::npos;
  req.resolve = {fmt::format("{}:{}:{}", target->host, target->port, v6 ? "[" + *address + "]" : *address)};
  // Raised to at least 1 ns before the context's remaining time is applied, so a result of zero or
  // less below means that the context has run out, not that the caller passed a zero timeout.
  timeout = std::max<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(1));
  if (auto left = ctx.remaining()) timeout = std::min<std::chrono::nanoseconds>(timeout, *left);
  if (timeout <= std::chrono::nanoseconds::zero()) {
    out.err = "context deadline exceeded";
    return out;
  }
  req.timeout = timeout;
  req.stop = ctx.stop_token();
  // A redirect could lead to a host whose address was not checked.
  req.follow_redirects = false;
  req.max_response_bytes = kServiceRegistryBodyLimit;
  req.keep_partial_answer = true;
  auto res = serviceRegistryState(app).agentClient.do_request(req);
  if (!res) {
    out.err = res.error().message();
    return out;
  }
  out.status = res->status;
  out.raw = std::move(res->body);
  // A body over the limit is not an error: the part that was read is used. Another body error is
  // reported with decoded set to null, while status and raw keep what arrived.
  if (res->body_error && !res->body_error->is(platform::ErrorCode::TooLarge)) {
    out.err = res->body_error->message();
    out.decoded = platform::json::Json();
    return out;
  }
  if (out.raw.size() > kServiceRegistryBodyLimit) out.raw.resize(kServiceRegistryBodyLimit);
  if (!out.raw.empty()) {
    // Text that does not parse, or parses to something other than an object, leaves decoded as the
    // empty object and sets no error.
    auto parsed = platform::json::parse(out.raw);
    if (parsed && parsed->is_object()) out.decoded = std::move(*parsed);
  }
  return out;
}

}  // namespace

bool serviceRegistryAgentAddressAllowed(std::string_view ip, bool allowLoopback) {
  return registry::registryChallengeAddressAllowed(ip, allowLoopback);
}

serviceRegistryHTTPJSONResult serviceRegistryGetJSON(frame::App& app, const platform::Context& ctx,
                                                     const std::string& url,
                                                     std::chrono::nanoseconds timeout) {
  return serviceRegistryDoJSON(app, ctx, "GET", url, nullptr, timeout);
}

serviceRegistryHTTPJSONResult serviceRegistryPostJSON(frame::App& app, const platform::Context& ctx,
                                                      const std::string& url,
                                                      const platform::json::Json& body,
                                                      std::chrono::nanoseconds timeout) {
  return serviceRegistryDoJSON(app, ctx, "POST", url, &body, timeout);
}

}  // namespace meshd::services
