// The harness's watch on the sanitizers of the nodes a test starts, and its
// signals, which reach only its own child.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/meshd_process.h"

namespace meshd_test {
namespace {

// A stand-in node: a script that writes the given lines to its standard
// error, then the line a started node writes, then waits to be stopped.
std::string standInNode(const std::string& name, const std::string& lines) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("meshd-process-" + name + "-" + std::to_string(::getpid()) + ".sh");
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << lines << "echo 'level=info msg=\"meshd started\" addr=127.0.0.1:9' >&2\nexec sleep 60\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(MeshdProcessSanitizers, AReportOfTheChildFailsTheTest) {
  static std::string reporting, clean;
  reporting = standInNode("ubsan", "echo 'x/y.cpp:12:7: runtime error: signed integer overflow' >&2\n");
  clean = standInNode("clean", "echo 'level=warn msg=\"runtime error: not a report\" at=1:2' >&2\n");
  EXPECT_NONFATAL_FAILURE(
      {
        MeshdProcess node({}, MeshdProcess::Binary{reporting});
        ASSERT_TRUE(node.start());
        ASSERT_TRUE(node.wait_log("runtime error"));
      },
      "x/y.cpp:12:7: runtime error: signed integer overflow");
  {
    MeshdProcess node({}, MeshdProcess::Binary{clean});
    ASSERT_TRUE(node.start());
    EXPECT_EQ(node.sanitizerReports(), "");
  }
  std::filesystem::remove(reporting);
  std::filesystem::remove(clean);
}

// A process of this test's own under the given pid, made by setting the
// kernel's last handed-out pid just below it (root only); -1 when other
// processes of the machine keep taking it first.
pid_t sleeperUnder(pid_t want) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return -1;
      last << want - 1;
      if (!last.flush()) return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child == want) return child;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  return -1;
}

// The fault test stops a relay for a minute, and a relay was once found
// killed while stopped: a pid that the harness had already reaped is free,
// and on a busy machine soon another process's.
TEST(MeshdProcessSignals, ASignalAfterTheChildWasReapedReachesNoOtherProcess) {
  static std::string script;
  script = standInNode("signals", "");
  MeshdProcess node({}, MeshdProcess::Binary{script});
  ASSERT_TRUE(node.start());
  const pid_t gone = node.pid();
  node.signal(SIGTERM);
  ASSERT_NE(node.wait_exit(), -1);
  ASSERT_FALSE(node.running());
  const pid_t stranger = sleeperUnder(gone);
  if (stranger < 0) {
    std::filesystem::remove(script);
    GTEST_SKIP() << "no process could be placed under pid " << gone << " (not root, or the machine took it)";
  }
  node.signal(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  const pid_t r = ::waitpid(stranger, &status, WNOHANG);
  EXPECT_EQ(r, 0) << "the process now under the reaped child's pid was signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace meshd_test
