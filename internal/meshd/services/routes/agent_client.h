// The outbound JSON calls of agent checks, through the registry's one shared
// client. An agent's address comes from its operator, so the host name is
// resolved here and the call pinned to the address checked: loopback,
// private, link-local, shared (CGNAT), multicast and unspecified addresses
// (IPv4-mapped ones included) are refused, no redirect is followed, and at
// most 256 KiB of the body is read.
//
// Test settings: SERVICE_REGISTRY_TEST_PIN_HOSTS (comma-separated host names
// that resolve to 127.0.0.1 and may be called there) and
// SERVICE_REGISTRY_TEST_CA_FILE (state.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::services {

inline constexpr std::size_t kServiceRegistryBodyLimit = 262144;

struct serviceRegistryHTTPJSONResult {
  int status = 0;
  platform::json::Json decoded = platform::json::Json::object();
  std::string raw;
  std::optional<std::string> err;
};

serviceRegistryHTTPJSONResult serviceRegistryGetJSON(frame::App& app, const platform::Context& ctx,
                                                     const std::string& url,
                                                     std::chrono::nanoseconds timeout);
serviceRegistryHTTPJSONResult serviceRegistryPostJSON(frame::App& app, const platform::Context& ctx,
                                                      const std::string& url,
                                                      const platform::json::Json& body,
                                                      std::chrono::nanoseconds timeout);

// Whether a resolved address may be called (the loopback only when asked).
bool serviceRegistryAgentAddressAllowed(std::string_view ip, bool allowLoopback);

}  // namespace meshd::services
