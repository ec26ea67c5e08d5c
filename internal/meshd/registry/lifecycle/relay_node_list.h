// The node list while the registry still lacks configured relays: each
// missing relay of the active network configuration is listed as an active
// relay record of its own.
#pragma once

#include <vector>

#include "meshd/frame/app.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::registry {

// The record listed for a configured relay the registry does not hold. Its
// key and wallet fields stay empty: the registry knows nothing of them.
NetworkNodeRecord configuredRelayRecord(const platform::json::Json& config, const std::string& baseURL);

// The store's records with the missing configured relays added, sorted by
// type then id and cut to the filter's limit; unchanged when the filter asks
// for other types or statuses, or the configuration is not ok or names none.
std::vector<NetworkNodeRecord> projectActiveRelayMembership(frame::App& app, const platform::Context& ctx,
                                                            std::vector<NetworkNodeRecord> records,
                                                            const RegistryListFilter& filter);
std::vector<NetworkNodeRecord> projectActiveRelayMembershipWithConfig(const platform::json::Json& config,
                                                                      std::vector<NetworkNodeRecord> records,
                                                                      const RegistryListFilter& filter);

}  // namespace meshd::registry
