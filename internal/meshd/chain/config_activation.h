// Activation of a proposed network configuration: who may approve it, how many
// approvals it needs, the certificate made of them, and the one transaction
// that moves the active pointer, marks the record and records the membership.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::chain {

using Json = platform::json::Json;

inline constexpr std::string_view kActivationCertificateSchema =
    "orvek.relay.network.config.activation_certificate.v1";

// One stored vote on the epoch being activated.
struct ConfigVote {
  std::string PeerID;
  std::string Vote;
  std::string NamedHash;  // the config_hash the vote's payload names; "" when none
  std::optional<std::string> Signature;
  std::string VotedAt;  // RFC 3339, UTC
  // Cast after the configuration was proposed and after the configuration now
  // active was activated: an approval never covers content its voter could not
  // have seen, nor carries over to a later activation (a rollback included).
  bool Current = false;
};

// The approvals that count, one per relay, ordered by peer id: current
// "approve" votes of relays active in the registry that name no other hash.
std::vector<ConfigVote> countedApprovals(const std::vector<ConfigVote>& votes,
                                         const std::set<std::string>& activeRelayPeerIDs,
                                         std::string_view configHash);

// Where the number of approvals comes from.
inline constexpr std::string_view kThresholdActiveConfig = "active_config";
inline constexpr std::string_view kThresholdRegistryDefault = "registry_default";

struct ActivationThreshold {
  int64_t Required = 1;
  std::string_view Source;
};

// The active configuration's committee_threshold when it has one of at least 1;
// otherwise (no configuration active yet, or its policy names none) the default
// policy's threshold for the registry's active relays: every one of them while
// there are at most two, else the smaller of their number and the configured
// committee threshold.
ActivationThreshold activationThreshold(const frame::App& app, const std::optional<Json>& activePolicy,
                                        int64_t activeRelayCount);

// The peer ids of the registry's relays whose status is active.
platform::Result<std::set<std::string>> activeRelayPeerIDs(const platform::Context& ctx,
                                                           platform::db::Tx& tx);

struct ActivationOutcome {
  bool Activated = false;  // false: too few approvals, nothing written
  ActivationThreshold Threshold;
  std::vector<ConfigVote> Approvals;
};

// Activates the record of the epoch for the calling peer when enough approvals
// count, all in one transaction; activations run one at a time, each against
// the configuration active when it runs. An error leaves every table as it was.
platform::Result<ActivationOutcome> activateNetworkConfig(frame::App& app, const platform::Context& ctx,
                                                          platform::db::Pool& pool, int64_t epoch,
                                                          const Json& record, std::string_view peerID);

}  // namespace meshd::chain
