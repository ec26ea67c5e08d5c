// Keeps the wallet-write peer cache warm: shortly after start and then every
// interval, every known peer relay is probed for wallet-write readiness, a few
// at a time; the probe itself stores each answer in the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"

namespace meshd::node {

// One probe to run.
struct probeJob {
  int index = 0;
  std::string base;  // the peer's normal base URL
};

// The probe of one peer; its answer is not looked at here.
using peerCapabilityProbe = std::function<void(frame::App&, const platform::Context&, std::string_view base)>;

// RELAY_PEER_CAPABILITY_PREWARM_ENABLED, a flag, default on.
bool peerCapabilityPrewarmWanted();
// RELAY_PEER_CAPABILITY_PREWARM_INTERVAL, a positive duration, default 2 s.
frame::Duration peerCapabilityPrewarmInterval();
// RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY (positive, default 8), at most 32
// and at most the number of jobs, at least 1.
int64_t peerCapabilityPrewarmConcurrency(size_t jobs);

// Starts the task when the switch is on (no database needed): a first pass
// after 250 ms, then one pass per interval counted from the end of the last.
void startPeerCapabilityPrewarmWorker(frame::App& app);

// One pass: the sync peers' distinct base URLs (listed within 500 ms), less
// this node's own, probed within 1.5 s. Without a probe given, the wallet-write
// probe of the ledger area is used.
void prewarmPeerCapabilities(frame::App& app, const platform::Context& ctx,
                             const peerCapabilityProbe& probe = {});

// Runs the jobs in order with bounded parallelism; starts no more once the
// context has ended. Returns when every started probe has returned: each runs
// under the same context, so that is soon after the context ends.
void fillPeerCapabilityPrewarmProbes(frame::App& app, const platform::Context& ctx,
                                     const std::vector<probeJob>& jobs,
                                     const peerCapabilityProbe& probe = {});

}  // namespace meshd::node
