// Shared pieces of the database tests: this process's own database and a few helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace platform::db::test {

using namespace std::chrono_literals;

// Made once per test process; a missing MESHD_TEST_DATABASE_URL fails the test.
inline const Result<std::string>& database_url() {
  static const Result<std::string> url = testing::freshDatabase("platform_db_test");
  return url;
}

inline Context test_ctx() {
  return Context().with_timeout(60s);
}

// Polls until the condition holds, at most the limit; for effects that land asynchronously.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& url = database_url();
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    auto p = Pool::create(url_, pool_options());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
  }
  virtual PoolOptions pool_options() const {
    PoolOptions o;
    o.max_conns = 8;
    return o;
  }
  Conn acquire() {
    auto c = pool_.acquire(test_ctx());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : Conn();
  }
  // Runs SQL that must succeed.
  void must(Conn& c, std::string_view sql) {
    auto st = c.exec_script(test_ctx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }
  // Waits until the backend is gone, after pg_terminate_backend.
  void terminate_backend(int pid) {
    // Its own connection, so the one to be terminated is never picked for the job.
    PoolOptions o;
    o.max_conns = 1;
    auto side = Pool::create(url_, o);
    ASSERT_TRUE(side.has_value());
    auto lease = side->acquire(test_ctx());
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    Conn& c = *lease;
    auto r = c.query(test_ctx(), "SELECT pg_terminate_backend($1::int)", {pid});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(eventually([&] {
      auto n = c.query(test_ctx(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {pid});
      return n && (*n)[0].get<int64_t>(0).value_or(1) == 0;
    }));
  }

  std::string url_;
  Pool pool_;
};

}  // namespace platform::db::test
