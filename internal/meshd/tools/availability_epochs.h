// The availability epoch: one UTC day of verified heartbeats turned into one
// result per active node of the registry (relays, storage nodes, services),
// with seconds up, degraded and down and a score in parts per million.
//
// Time covered is credited, not heartbeats counted: the day is 288 slots of
// 300 s and each slot is credited once, by the best status of the heartbeats
// observed in it (ok before degraded; down credits nothing). A burst of
// heartbeats, or a sender on a shorter interval, covers no more of the day
// than it was seen in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/availability/reward_store.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::tools {

inline constexpr int64_t kAvailabilitySlotSeconds = 300;
inline constexpr int64_t kAvailabilityDaySeconds = 86400;
inline constexpr int64_t kAvailabilityMaxGapSeconds = 900;
inline constexpr int64_t kAvailabilityHeartbeatLimit = 500;
inline constexpr int64_t kAvailabilityNodeLimit = 500;
inline constexpr std::string_view kAvailabilityEpochSource = "availability_sql";

// YYYY-MM-DD of the UTC day the time falls in.
std::string utcEpochDay(std::chrono::system_clock::time_point t);
std::string utcEpochDay(int64_t unixSeconds);

// One node's result from its heartbeats of the day starting at dayStart (Unix
// seconds). Heartbeats observed outside the day are passed over.
availability::AvailabilityEpoch buildNodeAvailabilityEpoch(
    int64_t dayStart, const std::vector<availability::NodeHeartbeat>& heartbeats, int64_t now, bool finalize,
    const registry::NetworkNodeRecord& node);

class AvailabilityEpochService {
 public:
  // registry may be null: then there are no nodes.
  AvailabilityEpochService(availability::AvailabilityRewardStore* store,
                           registry::NetworkRegistryStore* registry)
      : store_(store), registry_(registry) {}

  // Every active node's result, in node id order; each stored as it is made
  // when finalizing (rows of earlier nodes stay when a later one fails).
  platform::Result<std::vector<availability::AvailabilityEpoch>> BuildEpoch(const platform::Context& ctx,
                                                                            std::string_view day,
                                                                            bool finalize);
  // Active relays, storage nodes and services (as node records of type
  // "service"), sorted by node id.
  platform::Result<std::vector<registry::NetworkNodeRecord>> activeAvailabilityNodes(
      const platform::Context& ctx);

 private:
  availability::AvailabilityRewardStore* store_;
  registry::NetworkRegistryStore* registry_;
};

}  // namespace meshd::tools
