// The live host statistics of this node, read from /proc, the root file
// system and the running process. Per-core CPU use needs two readings of
// /proc/stat, so a collector keeps the previous one; a core is "sample_ready"
// once a second reading has seen time pass on it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "meshd/frame/config.h"
#include "platform/json/value.h"

namespace meshd::metrics {

struct hostStatsInput {
  std::string procRoot = "/proc";  // tests point it at a copy
  std::string diskPath = "/";
};

class HostStatsCollector {
 public:
  explicit HostStatsCollector(hostStatsInput input = {}) : input_(std::move(input)) {}

  // {"ok", "section": "stats", "runtime", "cpu", "ram", "disk", "traffic",
  // "request"}. Never fails: a source that cannot be read leaves its section
  // with what it has.
  platform::json::Json adminStats(const frame::BuildInfo& build, std::string_view requestHost);

 private:
  struct cpuTimes {
    uint64_t busy = 0, total = 0;
  };
  hostStatsInput input_;
  std::mutex mu_;  // guards previous_
  std::vector<cpuTimes> previous_;
};

}  // namespace meshd::metrics
