#include "meshd/metrics/host_stats.h"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "meshd/frame/coercion.h"

namespace meshd::metrics {

using platform::json::Json;

namespace {

double hostStatsPercent(double part, double whole) {
  return whole > 0 ? frame::roundFloat(3, part * 100.0 / whole) : 0.0;
}

std::string hostStatsFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json hostStatsRAM(const std::string& procRoot) {
  std::istringstream in(hostStatsFile(procRoot + "/meminfo"));
  uint64_t total = 0, available = 0;
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  Json ram = Json::object();
  if (total == 0) return ram;
  const uint64_t used = total > available ? total - available : 0;
  ram.set("total_bytes", static_cast<int64_t>(total));
  ram.set("available_bytes", static_cast<int64_t>(available));
  ram.set("used_bytes", static_cast<int64_t>(used));
  ram.set("used_percent", hostStatsPercent(static_cast<double>(used), static_cast<double>(total)));
  return ram;
}

Json hostStatsDisk(const std::string& path) {
  Json disk = Json::obj({{"path", path}});
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0 || st.f_blocks == 0) return disk;
  const double unit = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  const double total = static_cast<double>(st.f_blocks) * unit;
  const double used = static_cast<double>(st.f_blocks - st.f_bfree) * unit;
  const double avail = static_cast<double>(st.f_bavail) * unit;
  disk.set("total_bytes", static_cast<int64_t>(total));
  disk.set("used_bytes", static_cast<int64_t>(used));
  disk.set("free_bytes", static_cast<int64_t>(avail));
  // As df counts it: the space reserved for root is neither used nor available.
  disk.set("used_percent", hostStatsPercent(used, used + avail));
  return disk;
}

Json hostStatsTraffic(const std::string& procRoot) {
  std::istringstream in(hostStatsFile(procRoot + "/net/dev"));
  std::string line;
  Json interfaces = Json::array();
  uint64_t rx = 0, tx = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(frame::trimSpace(std::string_view(line).substr(0, colon)));
    std::istringstream fields(line.substr(colon + 1));
    uint64_t f[16] = {};
    int n = 0;
    while (n < 16 && fields >> f[n]) ++n;
    if (n < 9 || name.empty() || name == "lo") continue;  // loopback traffic is the node talking to itself
    interfaces.push_back(Json::obj({{"name", name},
                                    {"rx_bytes", static_cast<int64_t>(f[0])},
                                    {"tx_bytes", static_cast<int64_t>(f[8])}}));
    rx += f[0];
    tx += f[8];
  }
  return Json::obj({{"interfaces", std::move(interfaces)},
                    {"rx_bytes", static_cast<int64_t>(rx)},
                    {"tx_bytes", static_cast<int64_t>(tx)}});
}

}  // namespace

Json HostStatsCollector::adminStats(const frame::BuildInfo& build, std::string_view requestHost) {
  // Per-core lines of /proc/stat: user nice system idle iowait irq softirq steal.
  std::istringstream stat(hostStatsFile(input_.procRoot + "/stat"));
  std::vector<cpuTimes> now;
  int64_t running = -1;
  std::string line;
  while (std::getline(stat, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    if (key == "procs_running") {
      f >> running;
      continue;
    }
    if (!key.starts_with("cpu") || key == "cpu") continue;
    uint64_t v[8] = {};
    for (auto& x : v) f >> x;
    cpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    now.push_back(t);
  }
  Json cores = Json::array();
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < now.size(); ++i) {
      Json core = Json::obj({{"core", static_cast<int64_t>(i)}});
      const bool ready =
          i < previous_.size() && now[i].total > previous_[i].total && now[i].busy >= previous_[i].busy;
      core.set("sample_ready", ready);
      core.set("usage_percent", ready
                                    ? hostStatsPercent(static_cast<double>(now[i].busy - previous_[i].busy),
                                                       static_cast<double>(now[i].total - previous_[i].total))
                                    : 0.0);
      cores.push_back(std::move(core));
    }
    previous_ = now;
  }
  Json cpu = Json::obj({{"core_count", static_cast<int64_t>(now.size())}, {"cores", std::move(cores)}});
  // Run-queue pressure: the one-minute load over the cores, in percent.
  std::istringstream load(hostStatsFile(input_.procRoot + "/loadavg"));
  double load1 = -1;
  if (load >> load1 && load1 >= 0 && !now.empty()) {
    cpu.set("load_1m", load1);
    cpu.set("cpu_queue_percent", hostStatsPercent(load1, static_cast<double>(now.size())));
  }
  if (running >= 0) cpu.set("procs_running", running);
  return Json::obj(
      {{"ok", true},
       {"section", "stats"},
       {"runtime",
        Json::obj({{"service", "meshd"}, {"version", build.Version}, {"build", build.BuildVersion}})},
       {"cpu", std::move(cpu)},
       {"ram", hostStatsRAM(input_.procRoot)},
       {"disk", hostStatsDisk(input_.diskPath)},
       {"traffic", hostStatsTraffic(input_.procRoot)},
       {"request", Json::obj({{"host", std::string(requestHost)}})}});
}

}  // namespace meshd::metrics
