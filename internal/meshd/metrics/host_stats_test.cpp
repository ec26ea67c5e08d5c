#include "meshd/metrics/host_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace meshd::metrics {
namespace {

using platform::json::Json;

class FakeProc {
 public:
  FakeProc() : dir_(std::filesystem::temp_directory_path() / ("host_stats_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_ / "net");
    write("meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
    write("loadavg", "1.50 1.00 0.50 2/300 4242\n");
    write("net/dev",
          "Inter-|   Receive                            |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
          "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
          "  eth0: 100 1 0 0 0 0 0 0 40 1 0 0 0 0 0 0\n"
          "  eth1: 20 1 0 0 0 0 0 0 2 1 0 0 0 0 0 0\n");
  }
  ~FakeProc() { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string root() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

TEST(HostStats, CoresBecomeReadyOnTheSecondReadingAndTheSectionsCarryTheirKeys) {
  FakeProc proc;
  proc.write("stat",
             "cpu  0 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0\nprocs_running 3\n");
  HostStatsCollector collector({proc.root(), "/"});
  frame::BuildInfo build;
  build.Version = "abc";
  build.BuildVersion = "0.6.12.170000";
  Json first = collector.adminStats(build, "");
  for (const Json& core : first.find("cpu")->find("cores")->as_array())
    EXPECT_FALSE(core.find("sample_ready")->as_bool());
  // cpu0: 50 busy of 100; cpu1: 10 busy of 100 (20 in iowait counts as idle).
  proc.write("stat",
             "cpu  0 0 0 0 0 0 0 0\ncpu0 150 0 0 150 0 0 0 0\ncpu1 105 0 5 170 20 0 0 0\nprocs_running 3\n");
  Json s = collector.adminStats(build, "relay.example");
  const auto& cores = s.find("cpu")->find("cores")->as_array();
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_TRUE(cores[0].find("sample_ready")->as_bool());
  EXPECT_DOUBLE_EQ(cores[0].find("usage_percent")->as_double(), 50.0);
  EXPECT_DOUBLE_EQ(cores[1].find("usage_percent")->as_double(), 10.0);
  EXPECT_DOUBLE_EQ(s.find("cpu")->find("cpu_queue_percent")->as_double(), 75.0);
  EXPECT_DOUBLE_EQ(s.find("ram")->find("used_percent")->as_double(), 75.0);
  const Json* disk = s.find("disk")->find("used_percent");
  ASSERT_TRUE(disk);
  EXPECT_GE(disk->as_double(), 0.0);
  EXPECT_LE(disk->as_double(), 100.0);
  const Json& traffic = *s.find("traffic");
  EXPECT_EQ(traffic.find("interfaces")->as_array().size(), 2u);
  EXPECT_EQ(traffic.find("rx_bytes")->as_int(), 120);
  EXPECT_EQ(traffic.find("tx_bytes")->as_int(), 42);
  EXPECT_EQ(s.find("section")->as_string(), "stats");
  EXPECT_EQ(s.find("runtime")->find("version")->as_string(), "abc");
  EXPECT_EQ(s.find("request")->find("host")->as_string(), "relay.example");
}

TEST(HostStats, UnreadableSourcesLeaveTheirSectionsEmpty) {
  HostStatsCollector collector({"/nonexistent-proc", "/nonexistent-disk"});
  Json s = collector.adminStats({}, "");
  EXPECT_TRUE(s.find("ok")->as_bool());
  EXPECT_TRUE(s.find("cpu")->find("cores")->as_array().empty());
  EXPECT_FALSE(s.find("cpu")->contains("cpu_queue_percent"));
  EXPECT_FALSE(s.find("ram")->contains("used_percent"));
  EXPECT_FALSE(s.find("disk")->contains("used_percent"));
  EXPECT_TRUE(s.find("traffic")->find("interfaces")->as_array().empty());
}

}  // namespace
}  // namespace meshd::metrics
