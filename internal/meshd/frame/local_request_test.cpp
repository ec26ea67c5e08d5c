/*
 * Runs the local-request rule over a table of header and remote-address combinations, then checks
 * the loopback host predicate on its own for brackets, padding and near misses.
 */
#include "meshd/frame/local_request.h"

#include <gtest/gtest.h>

namespace meshd::frame {
namespace {

// One non-loopback entry in a list is enough to refuse, whatever stands beside it. A lone comma
// also makes the request non-local, while a header of blanks alone does not.
TEST(LocalRequest, Table) {
  struct Case {
    std::string_view xff, realIP, remote;
    bool local;
  } cases[] = {
      {"", "", "127.0.0.1:50000", true},
      {"127.0.0.1, 10.0.0.5", "", "127.0.0.1:50000", false},
      {"10.0.0.5", "", "127.0.0.1:50000", false},
      {"", "::1", "[::1]:41000", true},
      {",", "", "[::1]:41000", false},
      {"", "", "localhost:8080", true},
      {"", "", "LOCALHOST", true},
      {"", "", "", false},
      {"", "", "[::ffff:127.0.0.1]:5000", true},
      {"", "", "127.8.9.10:1", true},
      {"", "", "10.0.0.1:80", false},
      {"", "", "[2001:db8::1]:80", false},
      {"  ", "127.0.0.1", "127.0.0.1:1", true},
      {"", "192.168.1.1", "127.0.0.1:1", false},
      {"::1, 127.0.0.1", "", "127.0.0.1:1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowLocalRequestFrom(c.xff, c.realIP, c.remote), c.local)
        << "xff=" << c.xff << " real=" << c.realIP << " remote=" << c.remote;
  }
}

TEST(LocalRequest, LoopbackHost) {
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_TRUE(isLoopbackHost(" 127.0.0.1 "));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("localhost.example"));
  EXPECT_FALSE(isLoopbackHost(""));
}

}  // namespace
}  // namespace meshd::frame
