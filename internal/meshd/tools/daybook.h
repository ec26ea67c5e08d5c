// daybook: one UTC day's availability, storage-lease billing or reward epoch
// of the network, computed on meshd's own App (its background tasks run for
// the length of the command) and printed as one JSON report.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/availability/reward_store.h"
#include "meshd/frame/app.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"

namespace meshd::tools {

inline constexpr std::string_view kDaybookUsage =
    "usage: daybook availability|billing|rewards --day YYYY-MM-DD [--dry-run|--finalize|--settle]";

// The arguments after the program name; the exit status (0 done, 1 failed, 2 usage).
int RunDaybookCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int runAvailabilityEpochCLI(const platform::Context& ctx, std::ostream& out,
                            availability::AvailabilityRewardStore* store,
                            registry::NetworkRegistryStore* registry, bool finalize, const std::string& day);
int runBillingEpochCLI(const platform::Context& ctx, std::ostream& out, frame::App& app,
                       availability::AvailabilityRewardStore* store, const std::string& day, bool finalize);
// With settle, the day's stored intents are marked as waiting for the
// settlement backend; a failed listing or write is a failed command (status 1).
int runRewardsEpochCLI(const platform::Context& ctx, std::ostream& out, frame::App& app,
                       availability::AvailabilityRewardStore* store, const std::string& day, bool finalize,
                       bool settle);

}  // namespace meshd::tools
