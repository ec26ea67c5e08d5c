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

// Whether an address may be the target of a registry fetch.
bool registryChallengeAddressAllowed(std::string_view ip, bool allowLoopback);

// The final answer (any status) before the deadline or the context's, which
// ever is first. An error means no answer came: its text says why (refused
// address, resolution, connection, TLS, size, time), for the log.
platform::Result<platform::http::ClientResponse> fetchRegistryTarget(
    const platform::Context& ctx, std::string url, std::chrono::steady_clock::time_point deadline,
    std::uint64_t bodyLimit);

}  // namespace meshd::registry
