#include "meshd/registry/lifecycle/relay_node_list.h"

#include <algorithm>
#include <set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/registry/relay_membership.h"

namespace meshd::registry {

using platform::json::Json;

NetworkNodeRecord configuredRelayRecord(const Json& config, const std::string& baseURL) {
  NetworkNodeRecord n;
  n.NodeID = "relay:" + frame::stableRelayPeerID(baseURL);
  n.NodeType = "relay";
  n.BaseURL = baseURL;
  int64_t version = frame::relayInt(frame::member(config, "protocol_version"));
  n.ProtocolVersion = version == 0 ? "3" : std::to_string(version);
  n.CryptoProfile = frame::relayString(frame::member(config, "crypto_profile"));
  if (n.CryptoProfile.empty()) n.CryptoProfile = "qor-pq-v1";
  n.Capabilities = {"relay", "network-registry", "system-chain"};
  n.Status = "active";
  n.JoinFeeUnits = "0";
  n.JoinFeeStatus = "operator_bootstrap_waived";
  n.ChallengeStatus = "verified";
  n.SystemEntryHash = frame::relayString(frame::member(config, "config_hash"));
  n.Source = "network_config_membership_projection";
  n.Reason = "legacy_genesis_membership";
  const int64_t epoch = std::max<int64_t>(1, frame::relayInt(frame::member(config, "config_epoch")));
  n.CreatedAt = n.UpdatedAt = epoch;
  n.ApprovedAt = epoch;
  return n;
}

std::vector<NetworkNodeRecord> projectActiveRelayMembershipWithConfig(const Json& config,
                                                                      std::vector<NetworkNodeRecord> records,
                                                                      const RegistryListFilter& filter) {
  if (!filter.NodeType.empty() && filter.NodeType != "relay") return records;
  if (!filter.Status.empty() && filter.Status != "active") return records;
  if (!frame::relayBoolFromAny(frame::member(config, "ok"))) return records;
  frame::TextList configured = activeRelayMembershipURLs(config);
  if (configured.empty()) return records;
  std::set<std::string> known;
  for (const auto& r : records) {
    if (r.NodeType == "relay") known.insert(frame::normalizeRelayBaseURL(r.BaseURL));
  }
  for (const auto& url : configured) {
    if (!known.insert(url).second) continue;
    records.push_back(configuredRelayRecord(config, url));
  }
  std::sort(records.begin(), records.end(), [](const NetworkNodeRecord& a, const NetworkNodeRecord& b) {
    return a.NodeType != b.NodeType ? a.NodeType < b.NodeType : a.NodeID < b.NodeID;
  });
  const size_t limit = filter.Limit <= 0 ? 100 : static_cast<size_t>(std::min<int64_t>(filter.Limit, 500));
  if (records.size() > limit) records.resize(limit);
  return records;
}

std::vector<NetworkNodeRecord> projectActiveRelayMembership(frame::App& app, const platform::Context& ctx,
                                                            std::vector<NetworkNodeRecord> records,
                                                            const RegistryListFilter& filter) {
  if (!filter.NodeType.empty() && filter.NodeType != "relay") return records;
  if (!filter.Status.empty() && filter.Status != "active") return records;
  return projectActiveRelayMembershipWithConfig(chain::activeNetworkConfig(app, ctx), std::move(records),
                                                filter);
}

}  // namespace meshd::registry
