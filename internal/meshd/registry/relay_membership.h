// The registry's relays as the relay membership of the network configuration:
// the active set, whether the registry is authoritative over the configured
// relays, and the membership that results.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::registry {

struct RegistryRelayMembership {
  frame::TextList relays;  // active relay base URLs, normalised and sorted
  bool authoritative = false;
};

// Whether the registry holds every configured relay (any status) and at
// least one relay row was read.
bool registryRelayMembershipAuthoritative(const frame::TextList& configured,
                                          const std::set<std::string>& registered, bool anyRelayRow);

// The rule over the registry's relay rows (base URL, status).
RegistryRelayMembership registryRelayMembershipFromRows(
    const std::vector<std::pair<std::string, std::string>>& relayRows, const frame::TextList& configured);

// The relay rows of network_nodes on the hot pool; not authoritative when the
// table is missing or a row is unreadable, and a read that failed (the lookup,
// the connection or the statement) returned as the error.
platform::Result<RegistryRelayMembership> activeRegistryRelayMembershipChecked(
    frame::App& app, const platform::Context& ctx, const frame::TextList& configured);
// The same with a failed read not authoritative either.
RegistryRelayMembership activeRegistryRelayMembership(frame::App& app, const platform::Context& ctx,
                                                      const frame::TextList& configured);

// A copy of the membership whose active, sync and validator lists are the
// sorted relays, with two_relay_special_case for exactly two.
platform::json::Json applyRegistryRelayMembership(const platform::json::Json& membership,
                                                  const frame::TextList& relays);

// The configuration's relay URLs: its top-level active_relays, else those of
// its membership; normalised, blanks and repeats dropped, order kept.
frame::TextList activeRelayMembershipURLs(const platform::json::Json& config);

}  // namespace meshd::registry
