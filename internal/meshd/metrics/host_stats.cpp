/*
 * Builds one JSON document on the CPU, memory, disk and network of the host and on the running
 * process. hostStatsDocument calls one snapshot function per part; these look up their source
 * path, read the source and parse it through the small helpers at the top, which report bad input
 * as an empty optional. A source that fails costs its own keys or leaves zeros, and the other
 * parts go on. The state kept between calls is the table of CPU counters in cpuCoreUsageReader, so
 * callers must pass the same reader again to get per-core percentages.
 */
#include "meshd/metrics/host_stats.h"

#include <malloc.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/text.h"

namespace meshd::metrics {

using platform::json::Json;

namespace {

// A setting that is unset, empty or only white space gives the default, so a blank value can't
// turn into an empty path.
std::string hostStatsPathSetting(const char* key, const char* def) {
  std::string v(frame::trimSpace(frame::lookupEnv(key).value_or("")));
  return v.empty() ? std::string(def) : v;
}

// Splits on runs of white space and yields no empty fields. The results are views into the given
// line, so its buffer must outlive them and stay unchanged.
std::vector<std::string_view> hostStatsFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // i and j are equal here only when trailing white space ended the line.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be a number that fits: "12kB", "-1", an empty text and an overflow all give
// nothing, and none of them passes as a partial value.
std::optional<uint64_t> hostStatsUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<int64_t> hostStatsInt(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Follows the whole-text rule of the integer parsers. from_chars ignores the locale, so the point
// in "1.50" is read the same everywhere.
std::optional<double> hostStatsFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Copies the stream to its end without asking for a size, because files under /proc commonly
// report a size of 0. An empty file gives an empty text, not a failure.
std::optional<std::string> hostStatsReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

double hostStatsUsedPercent(double used, double total) {
  // A total of 0 or less is replaced by 1 to avoid dividing by zero, so an empty file system with
  // 0 used shows 0 percent.
  return hostRoundTenth(used / (total <= 0 ? 1 : total) * 100.0);
}

// A byte count and its text form under the same key without "_bytes".
void hostStatsSetBytes(Json& obj, const std::string& key, int64_t bytes) {
  obj.set(key + "_bytes", bytes);
  obj.set(key, formatByteCount(bytes));
}

// Falls back to 1 when the line is missing or holds no positive number, since the calling thread
// itself exists.
int64_t hostStatsTaskCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      auto n = hostStatsInt(frame::trimSpace(std::string_view(line).substr(8)));
      if (n && *n > 0) return *n;
    }
  }
  return 1;
}

}  // namespace

std::string procStatPath() {
  return hostStatsPathSetting("RELAY_PROC_STAT_PATH", "/proc/stat");
}
std::string procLoadAvgPath() {
  return hostStatsPathSetting("RELAY_PROC_LOADAVG_PATH", "/proc/loadavg");
}
std::string procMemInfoPath() {
  return hostStatsPathSetting("RELAY_PROC_MEMINFO_PATH", "/proc/meminfo");
}
std::string procNetDevPath() {
  return hostStatsPathSetting("RELAY_PROC_NET_DEV_PATH", "/proc/net/dev");
}
std::string diskStatsPath() {
  // Unlike the other settings this one names a path on the file system to measure, not a file to
  // parse.
  return hostStatsPathSetting("RELAY_DISK_STATS_PATH", "/");
}

std::optional<std::vector<procCPUTime>> readProcStatCPUTimes(const std::string& path) {
  auto text = hostStatsReadFile(path);
  if (!text) return std::nullopt;
  std::vector<procCPUTime> out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // For a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line the kernel would never write: the reading is not trusted.
    if (line.size() > 64 * 1024) return std::nullopt;
    const auto f = hostStatsFields(line);
    // A core line needs its label and at least four counters, because the fourth is the idle time.
    // The plain "cpu" line is the sum of the cores and would count them twice.
    if (f.size() < 5 || !f[0].starts_with("cpu") || f[0] == "cpu") continue;
    const std::string_view num = f[0].substr(3);
    if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    procCPUTime t;
    t.ID = std::string(f[0]);
    for (size_t i = 1; i < f.size(); ++i) {
      auto v = hostStatsUint(f[i]);
      // A field that does not parse is skipped but keeps its place, so idle and iowait are still
      // found at positions 4 and 5. "cpu0 5 x 5 10 -1 5" gives a total of 25 with 10 idle.
      if (!v) continue;
      t.Total += *v;
      // Idle ticks are part of Total as well; the usage calculation relies on this when it takes
      // idle from total.
      if (i == 4 || i == 5) t.Idle += *v;  // idle and iowait
    }
    if (t.Total == 0) continue;
    out.push_back(std::move(t));
  }
  // No core line counts as a failed reading, which makes the usage reader keep its earlier table.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<loadAverages> readLoadAvg(const std::string& path) {
  auto text = hostStatsReadFile(path);
  if (!text) return std::nullopt;
  const auto f = hostStatsFields(*text);
  if (f.size() < 3) return std::nullopt;
  auto a = hostStatsFloat(f[0]), b = hostStatsFloat(f[1]), c = hostStatsFloat(f[2]);
  // All three averages or none; the fields after them are not looked at.
  if (!a || !b || !c) return std::nullopt;
  return loadAverages{*a, *b, *c};
}

std::map<std::string, int64_t> readMemInfo(const std::string& path) {
  std::map<std::string, int64_t> out;
  auto text = hostStatsReadFile(path);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto f = hostStatsFields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    auto v = hostStatsInt(f[0]);
    if (!v) continue;
    // The file counts in units of 1024 bytes, so "MemTotal: 1000 kB" is stored as 1024000. The
    // unit text itself is not examined.
    out[line.substr(0, colon)] = *v * 1024;
  }
  return out;
}

networkInterfaces readNetworkInterfaces(const std::string& path) {
  networkInterfaces out;
  auto text = hostStatsReadFile(path);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < 2) continue;  // the two header lines
    const std::string_view t = frame::trimSpace(line);
    // Splits at the colon and not at white space, because the first counter may follow the colon
    // directly, as in "eth0:100".
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(frame::trimSpace(t.substr(0, colon)));
    const auto f = hostStatsFields(t.substr(colon + 1));
    // Eight receive columns are followed by eight transmit columns, and the byte count leads each
    // group: fields 0 and 8. A shorter line is skipped whole.
    if (f.size() < 16) continue;
    auto rx = hostStatsInt(f[0]), tx = hostStatsInt(f[8]);
    if (!rx || !tx) continue;
    Json iface = Json::obj({{"interface", name}});
    hostStatsSetBytes(iface, "rx", *rx);
    hostStatsSetBytes(iface, "tx", *tx);
    out.list.push_back(std::move(iface));
    // Loopback traffic is the node talking to itself.
    if (name != "lo") {
      out.rx += *rx;
      out.tx += *tx;
    }
  }
  return out;
}

double hostRoundTenth(double x) {
  // Adding a half before cutting rounds halves up: 1.25 becomes 13.0, then 13, then 1.3.
  return std::trunc(x * 10 + 0.5) / 10;
}

std::string formatByteCount(int64_t count) {
  if (count < 0) count = 0;
  if (count < 1024) return std::to_string(count) + " B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(count);
  size_t unit = 0;
  // Stops at the last unit, so 2^60 bytes read "1024.0 PB" and the index stays inside the table.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  // The value is rounded before printing because printf alone would turn an exact 1.25 into "1.2",
  // where this gives "1.3".
  std::snprintf(buf, sizeof buf, "%.1f %s", hostRoundTenth(v), kUnits[unit]);
  return buf;
}

// May exceed 100: a load of 9.99 on one processor is 999 percent.
double cpuQueuePercent(double load1, int64_t numCPU) {
  return hostRoundTenth(load1 / static_cast<double>(std::max<int64_t>(numCPU, 1)) * 100.0);
}

Json cpuCoreUsageReader::readCPUCoreUsage(const std::string& path) {
  Json cores = Json::array();
  // The file is read before the lock is taken, so slow reads don't hold up other callers. Two
  // calls may then store their readings out of order, which the counter check below treats as a
  // step backwards.
  auto now = readProcStatCPUTimes(path);
  if (!now) return cores;
  std::lock_guard lock(mu_);
  // Counts the cores listed, not the number in the id: if cpu1 is absent, cpu2 gets index 1.
  int64_t index = 0;
  std::map<std::string, procCPUTime> next;
  for (const procCPUTime& t : *now) {
    double usage = 0;
    bool ready = false;
    if (auto it = previous_.find(t.ID); it != previous_.end()) {
      const procCPUTime& p = it->second;
      // The counters are unsigned, so a step backwards would wrap to a huge difference. Time must
      // have passed, idle must not have dropped, and idle can't have grown by more than the total.
      // From 200 total and 100 idle to 300 and 150, half of 100 ticks were busy: 50 percent.
      if (p.Total < t.Total && p.Idle <= t.Idle && t.Idle - p.Idle <= t.Total - p.Total) {
        ready = true;
        const double total = static_cast<double>(t.Total - p.Total);
        const double idle = static_cast<double>(t.Idle - p.Idle);
        usage = frame::roundFloat(3, std::clamp((total - idle) / total * 100.0, 0.0, 100.0));
      }
    }
    cores.push_back(Json::obj(
        {{"id", t.ID}, {"index", index++}, {"usage_percent", usage}, {"sample_ready", ready}}));
    next[t.ID] = t;
  }
  // Replaces the table as a whole. A core missing from this reading is forgotten and starts as not
  // ready when it returns, and a core whose counters went back is measured from its new values.
  previous_ = std::move(next);
  return cores;
}

processMemory readProcessMemory() {
  const struct mallinfo2 mi = ::mallinfo2();
  processMemory m;
  // Large blocks that malloc maps on their own lie outside the arena figures, so hblkhd is added
  // to the used and to the obtained bytes alike.
  m.alloc = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  m.sys = static_cast<int64_t>(mi.arena + mi.hblkhd);
  // Free chunks caught between live ones are fragmentation and stay "in use";
  // only the releasable top of the heap does not.
  m.heapInuse = static_cast<int64_t>(mi.arena + mi.hblkhd - std::min(mi.keepcost, mi.arena));
  return m;
}

int64_t usableCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask reflects a restriction of this process to some processors. If the call fails
  // the hardware count is used, which may be 0 when unknown, hence the lower bound of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

Json serverCPUSnapshot(cpuCoreUsageReader& reader) {
  const int64_t numCPU = usableCPUCount();
  Json cpu = Json::obj({{"num_cpu", numCPU}, {"threads", hostStatsTaskCount()}});
  Json cores = reader.readCPUCoreUsage(procStatPath());
  // Without a reading both keys are left out. The core count comes from the counter file and may
  // differ from num_cpu, which covers what this process may use.
  if (cores.size() > 0) {
    cpu.set("core_count", static_cast<int64_t>(cores.size()));
    cpu.set("cores", std::move(cores));
  }
  if (auto load = readLoadAvg(procLoadAvgPath())) {
    cpu.set("load_1m", load->load1);
    cpu.set("load_5m", load->load5);
    cpu.set("load_15m", load->load15);
    const double queue = cpuQueuePercent(load->load1, numCPU);
    // One value under three names; the 5 and 15 minute loads get no percentage.
    for (const char* key : {"load_1m_percent", "load_1m_queue_percent", "cpu_queue_percent"}) cpu.set(key, queue);
  }
  return cpu;
}

Json serverMemorySnapshot(const processMemory& mem) {
  Json ram = Json::object();
  hostStatsSetBytes(ram, "meshd_alloc", mem.alloc);
  hostStatsSetBytes(ram, "meshd_sys", mem.sys);
  hostStatsSetBytes(ram, "meshd_heap_inuse", mem.heapInuse);
  const auto info = readMemInfo(procMemInfoPath());
  auto field = [&](const char* name) {
    auto it = info.find(name);
    return it == info.end() ? int64_t{0} : it->second;
  };
  const int64_t total = field("MemTotal");
  // Without a usable total no host figures can be derived, so the process figures go out alone.
  if (total <= 0) return ram;
  const int64_t available = field("MemAvailable");
  // Based on available and not on free memory, so cache the kernel can reclaim does not count as
  // used.
  const int64_t used = total - available;
  hostStatsSetBytes(ram, "total", total);
  hostStatsSetBytes(ram, "available", available);
  hostStatsSetBytes(ram, "free", field("MemFree"));
  hostStatsSetBytes(ram, "used", used);
  ram.set("used_percent", hostStatsUsedPercent(static_cast<double>(used), static_cast<double>(total)));
  return ram;
}

Json serverDiskSnapshot(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    // Saved at once, because later library calls may change errno.
    const int err = errno;
    return Json::obj({{"ok", false}, {"error", std::string(std::strerror(err))}});
  }
  // The block counts are in units of f_frsize; f_bsize steps in when that is 0.
  const auto block = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  const int64_t total = block * static_cast<int64_t>(st.f_blocks);
  // Used comes from f_bfree, which includes blocks reserved for the superuser, while available
  // leaves them out. With 100 blocks, 20 free and 15 available, 80 are used, and used plus
  // available stays below the total.
  const int64_t used = block * (static_cast<int64_t>(st.f_blocks) - static_cast<int64_t>(st.f_bfree));
  Json disk = Json::obj({{"ok", true}, {"path", path}});
  hostStatsSetBytes(disk, "total", total);
  hostStatsSetBytes(disk, "free", block * static_cast<int64_t>(st.f_bfree));
  hostStatsSetBytes(disk, "available", block * static_cast<int64_t>(st.f_bavail));
  hostStatsSetBytes(disk, "used", used);
  disk.set("used_percent", hostStatsUsedPercent(static_cast<double>(used), static_cast<double>(total)));
  return disk;
}

Json serverNetworkTrafficSnapshot() {
  networkInterfaces n = readNetworkInterfaces(procNetDevPath());
  // Moves the list alone; the sums in n are still read below.
  Json traffic = Json::obj({{"interfaces", std::move(n.list)}});
  hostStatsSetBytes(traffic, "rx", n.rx);
  hostStatsSetBytes(traffic, "tx", n.tx);
  return traffic;
}

Json hostStatsDocument(cpuCoreUsageReader& cores, std::string_view version, const frame::BuildInfo& build,
                       std::string_view requestHost) {
  // Taken before the document is put together, so the memory for its JSON is not in the figures.
  const processMemory mem = readProcessMemory();
  Json runtime = Json::obj({{"service", "relay"}, {"version", std::string(version)},
                            {"build", Json::obj({{"version", build.Version},
                                                 {"build_version", build.BuildVersion},
                                                 {"timestamp", build.Timestamp},
                                                 {"timezone", build.Timezone},
                                                 {"utc_offset", build.UTCOffset},
                                                 {"time_source", build.TimeSource}})}});
  Json cpu = serverCPUSnapshot(cores);
  Json ram = serverMemorySnapshot(mem);
  // The disk object always describes the root file system (or its stand-in).
  Json disk = serverDiskSnapshot(diskStatsPath());
  Json traffic = serverNetworkTrafficSnapshot();
  // This "ok" stays true even when a part failed; the disk part carries its own.
  return Json::obj({{"ok", true},
                    {"section", "stats"},
                    {"runtime", std::move(runtime)},
                    {"cpu", std::move(cpu)},
                    {"ram", std::move(ram)},
                    {"disk", std::move(disk)},
                    {"traffic", std::move(traffic)},
                    {"request", Json::obj({{"host", std::string(requestHost)}})}});
}

}  // namespace meshd::metrics
