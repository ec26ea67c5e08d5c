// A client that goes away while its request waits for the database: the test
// holds a lock the request's work needs, sends the request over a raw
// connection, closes the connection once a statement of the node waits for
// the lock, and sees whether that statement stops before a limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"
#include "platform/http/test_util.h"

namespace meshd_test {

// Success when the node's waiting statement was gone within limit of the
// client leaving; the lock is let go either way.
inline ::testing::AssertionResult stopsWhenItsClientLeaves(platform::db::Pool& pool, std::uint16_t port,
                                                          const std::string& path, const std::string& body,
                                                          const std::string& lockSQL,
                                                          std::chrono::milliseconds limit) {
  auto ctx = meshd::frame::test_support::dbTestContext();
  auto waiting = [&] {
    return meshd::frame::test_support::rowsText(
        pool, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
  };
  auto waitFor = [&](const std::string& count, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (waiting() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return waiting() == count;
  };
  auto lock = pool.acquire(ctx);
  if (!lock) return ::testing::AssertionFailure() << lock.error().message();
  if (auto st = lock->exec_script(ctx, "BEGIN; " + lockSQL); !st)
    return ::testing::AssertionFailure() << st.error().message();
  ::testing::AssertionResult out = ::testing::AssertionSuccess();
  {
    auto client = platform::http::testing::RawConn::tcp(port);
    if (!client.send("POST " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
      out = ::testing::AssertionFailure() << "the request could not be sent";
    } else if (!waitFor("1", std::chrono::seconds(10))) {
      out = ::testing::AssertionFailure() << "the request never waited for the lock";
    } else {
      client.close();
      if (!waitFor("0", limit)) out = ::testing::AssertionFailure() << "its statement still waits after the client left";
    }
  }
  if (auto st = lock->exec_script(ctx, "ROLLBACK"); !st) return ::testing::AssertionFailure() << st.error().message();
  return out;
}

}  // namespace meshd_test
