// The active network configuration: the one record every subsystem reads its
// network policy from, built from the protocol tables, a local default for a
// node without a database, or a broken record that blocks financial writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/registry/relay_membership.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::chain {

using Json = platform::json::Json;
using frame::TextList;

inline constexpr std::string_view kNetworkConfigSchema = "orvek.relay.network.config.v1";

// Broken reasons. The last one is ours: a stored policy or membership that is
// not a JSON object is a broken configuration, not a silent default.
inline constexpr std::string_view kReasonTablesMissing = "network_config_tables_missing";
inline constexpr std::string_view kReasonActiveMissing = "active_network_config_missing";
inline constexpr std::string_view kReasonRegistryEmpty = "network_registry_has_no_active_relays";
inline constexpr std::string_view kReasonActiveInvalid = "active_network_config_invalid";

// True for the boolean true or a text that parses as a true flag
// ("1", "t", "T", "TRUE", "true", "True").
bool relayRecordOK(const Json& v);
// A boolean as it is; a flag text by the standard parse; anything else true.
bool flagDefaultTrue(const Json& v);
// RELAY_HOT_CONFIG_CACHE_TTL; 5 s when missing, unparsable or not positive.
std::chrono::nanoseconds hotConfigCacheTTL();

Json textListJSON(const TextList& list);

Json defaultFaucetPolicy();
// The built-in outbound traffic policy document ("orvek.relay.traffic_policy.v1").
Json defaultTrafficPolicyMap();

Json protocolConfigBroken(std::string_view reason);

// The default policy for n relays at a configuration epoch.
Json defaultFastFinancePolicy(const frame::App& app, int64_t relayCount, int64_t configEpoch);

// The base URLs of replication's sync peer list (this node, the registry's
// active relays or else the peers rows and the known peers), sorted.
TextList ledgerFallbackActiveRelays(frame::App& app, const platform::Context& ctx);
// The newest active membership epoch, or the fallback form without one.
Json ledgerMembershipSnapshot(frame::App& app, const platform::Context& ctx);

// The registry owns the relay membership rule; the configuration reads it.
using registry::activeRegistryRelayMembership;
using registry::applyRegistryRelayMembership;
using registry::RegistryRelayMembership;
using registry::registryRelayMembershipFromRows;

// The local default record from the default relay list and the membership epoch.
Json defaultNetworkConfigFrom(const frame::App& app, const TextList& defaultRelays, int64_t membershipEpoch);
Json defaultNetworkConfig(frame::App& app, const platform::Context& ctx);

// The active row as read from the tables.
struct activeConfigRow {
  int64_t ConfigEpoch = 0;
  std::string ConfigHash;
  std::string PolicyText;
  std::string MembershipText;
  std::string ActivatedAt;
};
// The protocol record of a row over the local default, with the registry's
// answer for the membership's relays given by registry. A broken record when
// the stored documents are not objects or the registry has no active relay.
Json protocolConfigRecord(const activeConfigRow& row, const Json& localDefault,
                          const std::function<RegistryRelayMembership(const TextList&)>& registry);

// A freshly built record, without the cache and without a "cache" key.
Json buildActiveNetworkConfig(frame::App& app, const platform::Context& ctx);
// The record through the 5 s cache, with its "cache" marker. Never fails.
Json activeNetworkConfig(frame::App& app, const platform::Context& ctx);
// The same for a caller that must not read a failed read as the stored state:
// a record broken by a lookup, connection or statement that failed (or left
// without its registry membership by one) is the error; a broken record the
// database did answer is returned as it stands.
platform::Result<Json> activeNetworkConfigChecked(frame::App& app, const platform::Context& ctx);
// The record of the configuration in force at that Unix second: of the
// configurations this node activated, the last one activated by then (the
// first one activated when none was yet), its membership as the registry has
// it now. The active record when that is the one, or when no other is known.
Json networkConfigInForceAt(frame::App& app, const platform::Context& ctx, int64_t unixSeconds);
// The active record's policy with its config_epoch, config_hash and source.
Json policyFromActiveConfig(frame::App& app, const platform::Context& ctx);
// The same over activeNetworkConfigChecked: a failed read is the error.
platform::Result<Json> policyFromActiveConfigChecked(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::chain
