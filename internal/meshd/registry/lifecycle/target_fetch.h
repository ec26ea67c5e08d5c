// GET of an https address that a registry record names (a challenge document,
// a node's readiness answer). The address comes from the record's owner, so
// the name is resolved once and the exchange pinned to that address, which
// must not be loopback (unless RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK is on),
// private, link-local, shared, multicast or unspecified; redirects are
// followed only on the same host and port; the body is capped.
// RELAY_REGISTRY_CHALLENGE_CA_FILE names a PEM bundle to trust instead of the
// system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"

namespace meshd::registry {

// How a checked fetch treats the address it is given.
struct checkedTargetOptions {
  bool allowHTTP = false;      // plain http besides https
  bool allowLoopback = false;  // for tests on one host
  bool followSameHostRedirects = true;
  std::string caFile;  // PEM bundle instead of the system's
  platform::http::Headers headers;
  bool keepPartialAnswer = false;  // a body past the limit is cut, not refused
};

// Whether an address may be the target of a registry fetch.
bool registryChallengeAddressAllowed(std::string_view ip, bool allowLoopback);

// The final answer (any status) before the deadline or the context's, which
// ever is first. An error means no answer came: its text says why (refused
// address, resolution, connection, TLS, size, time), for the log.
platform::Result<platform::http::ClientResponse> fetchRegistryTarget(
    const platform::Context& ctx, std::string url, std::chrono::steady_clock::time_point deadline,
    std::uint64_t bodyLimit);

// The same rule for any caller: the name resolved once and the exchange pinned
// to that checked address; with followSameHostRedirects off an answer 3xx is
// the answer.
platform::Result<platform::http::ClientResponse> fetchCheckedTarget(
    const platform::Context& ctx, std::string url, std::chrono::steady_clock::time_point deadline,
    std::uint64_t bodyLimit, const checkedTargetOptions& options);

}  // namespace meshd::registry
