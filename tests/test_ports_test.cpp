// The loopback ports the test harness hands out for nodes whose address must
// be known before they start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/meshd_process.h"

namespace meshd_test {
namespace {

// A port drawn for one relay stays its own until it starts, however long that
// takes: no later draw, in this test process or another one, hands it out.
TEST(TestPorts, DrawnPortIsNotHandedOutAgain) {
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(freeLoopbackPort(port, port), 0) << "the same process drew port " << port << " twice";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Another test process drawing from a range that holds only that port.
  if (child == 0) ::_exit(freeLoopbackPort(port, port) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process drew port " << port << " too";
}

}  // namespace
}  // namespace meshd_test
