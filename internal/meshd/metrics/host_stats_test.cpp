// Host statistics over fixture files that stand in for /proc, named by the
// path settings.
#include "meshd/metrics/host_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "meshd/frame/env_test_support.h"
#include "meshd/metrics/cpu_core_usage.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::metrics {
namespace {

using frame::test_support::EnvGuard;
using platform::json::Json;

// Writes small source files into a temporary directory and points the path settings at them. No
// "stat" file is written here, so a test that wants cores must write one first. The directory name
// holds the process id, which keeps test processes apart; two objects alive in one process would
// share a directory.
class FakeProc {
 public:
  explicit FakeProc(EnvGuard& env)
      : dir_(std::filesystem::temp_directory_path() / ("host_stats_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "net");
    // "Junk" has no colon and must be passed over without spoiling the other fields.
    write("meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\nJunk\n");
    write("loadavg", "1.50 1.00 0.50 2/300 4242\n");
    write("net/dev",
          "Inter-|   Receive                            |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
          "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
          "  eth0: 100 1 0 0 0 0 0 0 40 1 0 0 0 0 0 0\n"
          "  eth1: 20 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n"
          "  short: 20 1 0 0\n");
    env.set("RELAY_PROC_STAT_PATH", path("stat"));
    env.set("RELAY_PROC_LOADAVG_PATH", path("loadavg"));
    env.set("RELAY_PROC_MEMINFO_PATH", path("meminfo"));
    env.set("RELAY_PROC_NET_DEV_PATH", path("net/dev"));
    // The directory itself serves as the disk path, so the disk figures come from a real file
    // system.
    env.set("RELAY_DISK_STATS_PATH", dir_.string());
  }
  ~FakeProc() { std::filesystem::remove_all(dir_); }
  // The temporary stream truncates the old file and closes at the end of the statement, so the new
  // text is on hand for the next reading.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// A missing key gives a shared null, so nested lookups need no check in between. Otherwise the
// reference points into the given document, which must therefore be kept in a variable while it is
// used.
const Json& at(const Json& v, std::string_view key) {
  static const Json kNull;
  const Json* f = v.find(key);
  return f ? *f : kNull;
}

// Fixture A, then fixture B with cpu0 100 ticks further of which 50 idle.
TEST(HostStats, CoresBecomeReadyOnTheSecondReading) {
  EnvGuard env;
  FakeProc proc(env);
  proc.write("stat", "cpu  0 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0\nintr 5\n");
  // One reader serves all three documents of this test; a new one per call would leave every core
  // not ready.
  cpuCoreUsageReader reader;
  frame::BuildInfo build;
  build.BuildVersion = "0.6.12.170000";
  Json first = hostStatsDocument(reader, "abc", build, "");
  const auto& cores1 = at(at(first, "cpu"), "cores").as_array();
  ASSERT_EQ(cores1.size(), 2u);
  // The first reading has nothing to compare with, so the percentages are 0 although the counters
  // already stand at 200 ticks.
  for (const Json& core : cores1) {
    EXPECT_FALSE(at(core, "sample_ready").as_bool());
    EXPECT_EQ(at(core, "usage_percent").as_double(), 0.0);
  }
  // cpu0: +100 total, +50 idle; cpu1: iowait counts as idle, 10 busy of 100.
  proc.write("stat", "cpu  0 0 0 0 0 0 0 0\ncpu0 150 0 0 150 0 0 0 0\ncpu1 105 0 5 170 20 0 0 0\n");
  Json s = hostStatsDocument(reader, "abc", build, "relay.example");
  const Json& cpu = at(s, "cpu");
  const auto& cores = at(cpu, "cores").as_array();
  ASSERT_EQ(cores.size(), 2u);
  // The writer puts keys in ascending order, not in the order they were set, and prints the whole
  // number 50 without a fraction.
  EXPECT_EQ(platform::json::dump(cores[0]).value(),
            R"({"id":"cpu0","index":0,"sample_ready":true,"usage_percent":50})");
  // The total goes from 200 to 300, and idle plus iowait from 100 to 170 + 20 = 190, which leaves
  // 10 busy ticks.
  EXPECT_EQ(at(cores[1], "usage_percent").as_double(), 10.0);
  EXPECT_EQ(at(cpu, "core_count").as_int(), 2);
  EXPECT_EQ(at(cpu, "load_5m").as_double(), 1.0);
  // The processor count depends on the machine, so the expected value is computed. This checks
  // that the three keys carry it; the formula has its own test below.
  const double queue = cpuQueuePercent(1.5, usableCPUCount());
  for (const char* key : {"load_1m_percent", "load_1m_queue_percent", "cpu_queue_percent"})
    EXPECT_EQ(at(cpu, key).as_double(), queue) << key;
  EXPECT_GE(at(cpu, "threads").as_int(), 1);

  // A counter that went backwards is not ready and becomes the reference.
  proc.write("stat", "cpu0 10 0 0 10 0 0 0 0\ncpu1 205 0 5 170 20 0 0 0\n");
  Json back = hostStatsDocument(reader, "abc", build, "");
  const auto& cores3 = at(at(back, "cpu"), "cores").as_array();
  // cpu0 falls from 300 ticks to 20, so no percentage can be given for it.
  EXPECT_FALSE(at(cores3[0], "sample_ready").as_bool());
  // cpu1 gains 100 ticks, all of them user time, while idle stays at 190. A core that steps back
  // does not disturb its neighbour.
  EXPECT_EQ(at(cores3[1], "usage_percent").as_double(), 100.0);

  const Json& ram = at(s, "ram");
  EXPECT_EQ(at(ram, "total_bytes").as_int(), 1024000);
  // 1000 kB less the 250 kB available is 750 * 1024 = 768000. Taking the 100 kB of free memory
  // instead would give 921600.
  EXPECT_EQ(at(ram, "used_bytes").as_int(), 768000);
  EXPECT_EQ(at(ram, "used").as_string(), "750.0 KB");
  EXPECT_EQ(at(ram, "used_percent").as_double(), 75.0);
  EXPECT_TRUE(ram.contains("meshd_alloc_bytes") && ram.contains("meshd_heap_inuse"));
  const Json& disk = at(s, "disk");
  EXPECT_TRUE(at(disk, "ok").as_bool());
  // A real file system is measured here, so the test can ask for no more than the bounds.
  EXPECT_GE(at(disk, "used_percent").as_double(), 0.0);
  EXPECT_LE(at(disk, "used_percent").as_double(), 100.0);
  const Json& traffic = at(s, "traffic");
  // Loopback is listed but left out of the sums; the short line is skipped.
  EXPECT_EQ(at(traffic, "interfaces").as_array().size(), 3u);
  EXPECT_EQ(at(at(traffic, "interfaces").as_array()[0], "interface").as_string(), "lo");
  // 100 + 20 from eth0 and eth1; with the 999 of loopback it would be 1119.
  EXPECT_EQ(at(traffic, "rx_bytes").as_int(), 120);
  EXPECT_EQ(at(traffic, "tx_bytes").as_int(), 42);
  EXPECT_EQ(at(traffic, "rx").as_string(), "120 B");
  EXPECT_EQ(at(s, "section").as_string(), "stats");
  EXPECT_EQ(at(at(s, "runtime"), "service").as_string(), "relay");
  EXPECT_EQ(at(at(s, "runtime"), "version").as_string(), "abc");
  EXPECT_EQ(at(at(at(s, "runtime"), "build"), "build_version").as_string(), "0.6.12.170000");
  EXPECT_EQ(at(at(s, "request"), "host").as_string(), "relay.example");
}

TEST(HostStats, MissingSourcesDegradeTheirPartsOnly) {
  EnvGuard env;
  FakeProc proc(env);
  // Replaces the path set by the fixture with a name that is not written, while the other sources
  // stay readable.
  env.set("RELAY_PROC_STAT_PATH", proc.path("no-such-stat"));
  cpuCoreUsageReader reader;
  Json s = hostStatsDocument(reader, "", {}, "");
  const Json& cpu = at(s, "cpu");
  EXPECT_FALSE(cpu.contains("cores"));
  EXPECT_FALSE(cpu.contains("core_count"));
  // The load keys come from another file and must survive the missing CPU counters.
  EXPECT_TRUE(cpu.contains("load_1m") && cpu.contains("cpu_queue_percent"));

  env.set("RELAY_PROC_LOADAVG_PATH", proc.path("nope"));
  env.set("RELAY_PROC_MEMINFO_PATH", proc.path("nope"));
  env.set("RELAY_PROC_NET_DEV_PATH", proc.path("nope"));
  env.set("RELAY_DISK_STATS_PATH", proc.path("nope"));
  // The same reader is used again, and with no counters to read there is still no core to report.
  Json bare = hostStatsDocument(reader, "", {}, "");
  for (const char* key : {"load_1m", "load_5m", "load_15m", "load_1m_percent", "load_1m_queue_percent",
                          "cpu_queue_percent"})
    EXPECT_FALSE(at(bare, "cpu").contains(key)) << key;
  // The processor count does not come from a fixture file, so it stays when they are all missing.
  EXPECT_TRUE(at(bare, "cpu").contains("num_cpu"));
  // Three figures, each as a byte count and as text.
  EXPECT_EQ(at(bare, "ram").size(), 6u);  // the process figures only
  // A failed disk reading has neither a path nor sizes, so a consumer must look at "ok" first.
  EXPECT_EQ(platform::json::dump(at(bare, "disk")).value(),
            R"({"error":"No such file or directory","ok":false})");
  // The network part keeps its full shape with zeros, unlike the CPU part, which drops its keys.
  EXPECT_EQ(platform::json::dump(at(bare, "traffic")).value(),
            R"({"interfaces":[],"rx":"0 B","rx_bytes":0,"tx":"0 B","tx_bytes":0})");
}

TEST(HostStats, CPUCounterLines) {
  EnvGuard env;
  FakeProc proc(env);
  // In the first case six counters of 1 give a total of 6, of which the fourth and fifth are idle:
  // "cpu1:2/6". In the second, "cpux" and "cpu2a" are dropped for their labels, and cpu3 was idle
  // for all 7 of its ticks.
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // "id:idle/total ..." or "none"
  } cases[] = {
      {"aggregate and short lines skipped", "cpu 1 2 3 4 5\ncpu0 1 2 3\ncpu1 1 1 1 1 1 1\n", "cpu1:2/6"},
      {"a label that is not cpu and digits", "cpux 1 1 1 1\ncpu2a 1 1 1 1\ncpu3 0 0 0 7\n", "cpu3:7/7"},
      {"unparsable fields skipped", "cpu0 5 x 5 10 -1 5\n", "cpu0:10/25"},
      {"a line that adds to 0 dropped", "cpu0 0 0 0 0\n", "none"},
      {"no core line", "intr 1 2 3\n", "none"},
  };
  for (const auto& c : cases) {
    proc.write("stat", c.text);
    auto got = readProcStatCPUTimes(proc.path("stat"));
    std::string text;
    // No result at all is written as "none", which sets it apart from an empty list.
    if (!got) text = "none";
    else
      for (const auto& t : *got)
        text += (text.empty() ? "" : " ") + t.ID + ":" + std::to_string(t.Idle) + "/" + std::to_string(t.Total);
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(HostStats, ByteCountsAndQueuePercents) {
  // 1048575 is one byte short of 1 MB. It is divided once to 1023.999, which is still below 1024,
  // and then rounds up to "1024.0 KB" without changing the unit.
  struct Bytes {
    int64_t n;
    const char* want;
  } bytes[] = {{-5, "0 B"},          {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1572864, "1.5 MB"},   {1LL << 50, "1.0 PB"},
               {1LL << 60, "1024.0 PB"}};
  for (const auto& c : bytes) EXPECT_EQ(formatByteCount(c.n), c.want) << c.n;
  // A count of 0 processors is taken as 1, so a load of 1.0 gives 100.
  struct Queue {
    double load;
    int64_t cpus;
    double want;
  } queues[] = {{2.0, 4, 50}, {9.99, 1, 999}, {1.0, 0, 100}, {0.333, 3, 11.1}, {0.0, 8, 0}};
  // Comparing doubles exactly works because the result is a whole number divided by 10, which is
  // the same double as the literal: 111 / 10 is 11.1.
  for (const auto& c : queues) EXPECT_EQ(cpuQueuePercent(c.load, c.cpus), c.want) << c.load << "/" << c.cpus;
}

TEST(HostStats, PerCoreValuesOfADocument) {
  // The result is one object from core id to percentage. In the second case the id is trimmed,
  // "150" is read from text and clamped to 100, and 33.33333 is cut to three decimals. A core that
  // is not ready is still entered.
  struct Case {
    const char* name;
    const char* doc;
    const char* json;
  } cases[] = {
      {"shortest numbers, keys ascending",
       R"({"cpu":{"cores":[{"id":"cpu1","usage_percent":0},{"id":"cpu0","usage_percent":12.5}]}})",
       R"({"cpu0":12.5,"cpu1":0})"},
      {"not ready enters with 0, clamped and rounded",
       R"({"cpu":{"cores":[{"id":" cpu0 ","usage_percent":"150","sample_ready":false},{"id":"cpu2","usage_percent":33.33333}]}})",
       R"({"cpu0":100,"cpu2":33.333})"},
      {"no cores", R"({"cpu":{}})", "{}"},
      {"empty cores", R"({"cpu":{"cores":[]}})", "{}"},
      {"blank ids and non-objects", R"({"cpu":{"cores":[{"id":"  "},7,"x"]}})", "{}"},
      {"cores of another type", R"({"cpu":{"cores":{"id":"cpu0"}}})", "{}"},
  };
  // Input without a usable core gives the text "{}", not an empty string.
  for (const auto& c : cases)
    EXPECT_EQ(adminCPUCoreUsageJSONFromStats(*platform::json::parse(c.doc)), c.json) << c.name;
  // After "cpu" the rest is set off by a space and kept as written, so "cpux" becomes "CPU x". A
  // bare "cpu" gets no trailing space, and other ids are put in capitals.
  struct Label {
    const char* id;
    const char* want;
  } labels[] = {{"cpu0", "CPU 0"}, {"cpu12", "CPU 12"}, {"cpu", "CPU"}, {"core7", "CORE7"}, {"cpux", "CPU x"}};
  for (const auto& c : labels) EXPECT_EQ(adminCPUCoreLabel(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace meshd::metrics
