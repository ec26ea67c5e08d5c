// The harness's watch on the sanitizers of the nodes a test starts.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace meshd_test
