// The live host statistics of this node, read on every call from /proc, the
// file-system statistics and the running process. Per-core CPU use needs two
// readings of the CPU counters, so a reader keeps the previous one; a core is
// "sample_ready" once a second reading has seen time pass on it.
//
// The source paths come from settings (RELAY_PROC_STAT_PATH, RELAY_PROC_LOADAVG_PATH,
// RELAY_PROC_MEMINFO_PATH, RELAY_PROC_NET_DEV_PATH, RELAY_DISK_STATS_PATH), read
// at each call, so fixtures can stand in for the host.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/build_info.h"
#include "platform/json/value.h"

namespace meshd::metrics {

// One core's cumulative counters, in clock ticks.
struct procCPUTime {
  std::string ID;  // cpu0, cpu1, ...
  uint64_t Idle = 0;
  uint64_t Total = 0;
};

std::string procStatPath();
std::string procLoadAvgPath();
std::string procMemInfoPath();
std::string procNetDevPath();
std::string diskStatsPath();

// The per-core lines in file order; nothing when the file cannot be read to its
// end or has no core line.
std::optional<std::vector<procCPUTime>> readProcStatCPUTimes(const std::string& path);

struct loadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
};
std::optional<loadAverages> readLoadAvg(const std::string& path);

// Field name -> bytes (the file writes kB).
std::map<std::string, int64_t> readMemInfo(const std::string& path);

struct networkInterfaces {
  platform::json::Json list = platform::json::Json::array();  // every interface, "lo" included
  int64_t rx = 0, tx = 0;                                     // without "lo"
};
networkInterfaces readNetworkInterfaces(const std::string& path);

// "0 B", "1023 B", "1.0 KB", "1.5 MB"; a negative count counts as 0.
std::string formatByteCount(int64_t count);
// x*10 + 0.5 cut to a whole number, over 10 (for non-negative values).
double hostRoundTenth(double x);
// load_1m / max(numCPU, 1) * 100, to one decimal.
double cpuQueuePercent(double load1, int64_t numCPU);

// The previous-reading table of the per-core counters, under its own lock.
class cpuCoreUsageReader {
 public:
  // Core objects in file order: "id", "index", "usage_percent", "sample_ready".
  // Empty, and the table untouched, when the counters cannot be read.
  platform::json::Json readCPUCoreUsage(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, procCPUTime> previous_;
};

// The process's own memory manager figures.
struct processMemory {
  int64_t alloc = 0, sys = 0, heapInuse = 0;
};
processMemory readProcessMemory();

// Logical processors usable by this process.
int64_t usableCPUCount();

platform::json::Json serverCPUSnapshot(cpuCoreUsageReader& cores);
platform::json::Json serverMemorySnapshot(const processMemory& mem);
platform::json::Json serverDiskSnapshot(const std::string& path);
platform::json::Json serverNetworkTrafficSnapshot();

// {"ok", "section": "stats", "runtime", "cpu", "ram", "disk", "traffic",
// "request"}. Never fails: a source that cannot be read degrades its part.
platform::json::Json hostStatsDocument(cpuCoreUsageReader& cores, std::string_view version,
                                       const frame::BuildInfo& build, std::string_view requestHost);

}  // namespace meshd::metrics
