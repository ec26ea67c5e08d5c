// The updater's peer steps: discovery of the peer relays, agreement on the
// manifest, and the wait for the relays before this one in the rollout order.
#pragma once

#include <string>
#include <vector>

#include "meshd/release/update_settings.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

struct peerCheck {
  std::vector<platform::json::Json> Statuses;  // objects, keys sorted
  std::optional<platform::Error> Failure;
};

platform::Result<updatePeers> discoverUpdatePeers(const EnvMap& relay, Duration limit);
std::vector<std::string> uniqueUpdateURLs(const std::vector<std::string>& urls);
// Agreement: equal digests whenever both sides know one; the version only
// when the peer reports no digest.
peerCheck checkUpdatePeers(const std::string& manifestSHA256, const std::string& version, Duration limit,
                           const updatePeers& peers);
std::vector<std::string> updateRolloutPredecessors(const std::string& self, const updatePeers& peers);
peerCheck waitForUpdatePredecessors(const std::string& self, const std::string& version, Duration wait,
                                    Duration poll, Duration limit, const updatePeers& peers);
platform::json::Json probeUpdatePredecessor(const std::string& url, const std::string& version, Duration limit);

}  // namespace meshd::release
