#include "platform/db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/db/conninfo.h"
#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

TEST(PoolCreate, ServerDownIsFineUntilAcquire) {
  // Nothing listens on port 1.
  const char* url = "postgres://meshd:topsecret@127.0.0.1:1/relay?sslmode=disable";
  PoolOptions o;
  o.min_conns = 2;
  auto pool = Pool::create(url, o);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto c = pool->acquire(Context().with_timeout(10s));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), ErrorCode::Unavailable);
  const std::string msg = c.error().message();
  EXPECT_NE(msg.find("connect to database"), std::string::npos) << msg;
  EXPECT_NE(msg.find("127.0.0.1"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("topsecret"), std::string::npos) << msg;
  auto st = pool->stats();
  EXPECT_EQ(st.acquired_conns, 0);
  EXPECT_EQ(st.acquire_count, 0);
  pool->close();
  pool->close();
  EXPECT_TRUE(pool->closed());
}

TEST(PoolCreate, BadStringsAndOptionsFailAtCreation) {
  for (const char* bad : {"host=x 'oops", "postgres://[::1", "host=x password='never closed"}) {
    auto pool = Pool::create(bad);
    ASSERT_FALSE(pool.has_value()) << bad;
    EXPECT_EQ(pool.error().code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(pool.error().message().find("never closed"), std::string::npos);
  }
  struct Case {
    int max, min;
  };
  for (auto [max, min] : {Case{0, 0}, Case{2, 3}, Case{2, -1}}) {
    PoolOptions o;
    o.max_conns = max;
    o.min_conns = min;
    auto pool = Pool::create("host=127.0.0.1 port=1", o);
    EXPECT_FALSE(pool.has_value()) << max << " " << min;
  }
}

class PoolTest : public DbTest {
 protected:
  PoolOptions pool_options() const override {
    PoolOptions o;
    o.max_conns = 2;
    return o;
  }
  // A second pool on the same database with other options.
  Pool make(PoolOptions o, std::string conn_string = {}) {
    auto p = Pool::create(conn_string.empty() ? url_ : conn_string, std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : Pool();
  }
  std::string show(Pool& p, std::string_view setting) {
    auto c = p.acquire(test_ctx());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return {};
    auto r = c->query(test_ctx(), "SELECT current_setting($1)", {setting});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? (*r)[0].get<std::string>(0).value_or("") : "";
  }
};

TEST_F(PoolTest, AcquireWaitsUpToTheDeadlineAndCounts) {
  auto a = acquire();
  auto b = acquire();
  auto c = pool_.acquire(Context().with_timeout(100ms));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), ErrorCode::Timeout);
  EXPECT_NE(c.error().message().find("acquire connection"), std::string::npos) << c.error().message();

  std::stop_source stop;
  stop.request_stop();
  auto d = pool_.acquire(Context(stop.get_token()));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), ErrorCode::Canceled);

  PoolStats s = pool_.stats();
  EXPECT_EQ(s.acquired_conns, 2);
  EXPECT_EQ(s.total_conns, 2);
  EXPECT_EQ(s.idle_conns, 0);
  EXPECT_EQ(s.max_conns, 2);
  EXPECT_EQ(s.acquire_count, 2);
  EXPECT_EQ(s.empty_acquire_count, 2);
  EXPECT_EQ(s.canceled_acquire_count, 2);

  // A waiter gets the connection that comes back.
  int pid = a.backend_pid();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    a.release();
  });
  auto e = pool_.acquire(test_ctx());
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->backend_pid(), pid);
  releaser.join();
  e->release();
  b.release();
  s = pool_.stats();
  EXPECT_EQ(s.acquire_count, 3);
  EXPECT_EQ(s.idle_conns, 2);
  EXPECT_EQ(s.acquired_conns, 0);
  EXPECT_GT(s.acquire_duration.count(), 0);
  auto f = acquire();  // an idle one is there now
  EXPECT_EQ(pool_.stats().empty_acquire_count, s.empty_acquire_count);
}

TEST_F(PoolTest, MinimumIsFilledInTheBackground) {
  PoolOptions o;
  o.max_conns = 4;
  o.min_conns = 3;
  Pool p = make(o);
  EXPECT_TRUE(eventually([&] { return p.stats().idle_conns == 3; })) << p.stats().idle_conns;
  EXPECT_EQ(p.stats().acquire_count, 0);
}

TEST_F(PoolTest, DeadConnectionsAreDropped) {
  auto c = acquire();
  const int pid = c.backend_pid();
  c.release();
  terminate_backend(pid);
  // The idle connection is found dead at acquire and replaced.
  auto d = acquire();
  ASSERT_TRUE(d.valid());
  EXPECT_NE(d.backend_pid(), pid);
  EXPECT_TRUE(d.query(test_ctx(), "SELECT 1").has_value());

  // Killed while leased: the query fails, the lease is not returned to the pool.
  const int pid2 = d.backend_pid();
  terminate_backend(pid2);
  auto r = d.query(test_ctx(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(d.broken());
  d.release();
  EXPECT_EQ(pool_.stats().total_conns, 0);
}

TEST_F(PoolTest, HealthCheckDropsBrokenIdleConnections) {
  PoolOptions o;
  o.max_conns = 2;
  o.health_check_period = 200ms;
  Pool p = make(o);
  int pid = 0;
  {
    auto c = p.acquire(test_ctx());
    ASSERT_TRUE(c.has_value());
    pid = c->backend_pid();
  }
  ASSERT_EQ(p.stats().idle_conns, 1);
  terminate_backend(pid);
  EXPECT_TRUE(eventually([&] { return p.stats().total_conns == 0; }));
}

// try_acquire hands out only what is idle now: it never waits and never connects.
TEST_F(PoolTest, TryAcquireTakesOnlyAnIdleConnection) {
  EXPECT_FALSE(pool_.try_acquire().has_value());
  EXPECT_EQ(pool_.stats().total_conns, 0);
  EXPECT_EQ(pool_.stats().constructing_conns, 0);

  int pid = 0;
  {
    auto c = acquire();
    pid = c.backend_pid();
  }
  const PoolStats before = pool_.stats();
  {
    auto c = pool_.try_acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->backend_pid(), pid);
    EXPECT_TRUE(c->query(test_ctx(), "SELECT 1").has_value());
    const PoolStats st = pool_.stats();
    EXPECT_EQ(st.acquire_count, before.acquire_count + 1);
    EXPECT_EQ(st.empty_acquire_count, before.empty_acquire_count);
    EXPECT_EQ(st.acquire_duration, before.acquire_duration);
    EXPECT_EQ(st.acquired_conns, 1);
    EXPECT_EQ(st.idle_conns, 0);
  }

  // All leased (one of them being the only one made so far): none, and nothing made.
  {
    auto a = acquire();
    auto b = acquire();
    EXPECT_FALSE(pool_.try_acquire().has_value());
    EXPECT_EQ(pool_.stats().total_conns, 2);
  }
  {
    auto a = acquire();
    EXPECT_TRUE(pool_.try_acquire().has_value());
  }

  // An idle connection whose server went away is dropped, not handed out.
  {
    auto a = acquire();
    auto b = acquire();
    pid = a.backend_pid();
    b.release();
    a.release();
  }
  terminate_backend(pid);
  {
    auto c = pool_.try_acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->backend_pid(), pid);
    EXPECT_EQ(pool_.stats().total_conns, 1);
    EXPECT_FALSE(pool_.try_acquire().has_value());
  }

  pool_.close();
  EXPECT_FALSE(pool_.try_acquire().has_value());
  EXPECT_FALSE(Pool().try_acquire().has_value());
}

TEST_F(PoolTest, ApplicationNameAndSearchPath) {
  auto c = acquire();
  must(c, "CREATE SCHEMA \"odd schema\"; CREATE TABLE \"odd schema\".where_am_i (x int)");
  c.release();

  PoolOptions o;
  o.application_name = "meshd-hot-api";
  o.search_path = "\"odd schema\", public";
  Pool p = make(o);
  EXPECT_EQ(show(p, "application_name"), "meshd-hot-api");
  EXPECT_EQ(show(p, "search_path"), "\"odd schema\", public");
  auto lease = p.acquire(test_ctx());
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->query(test_ctx(), "SELECT x FROM where_am_i").has_value());
  lease->release();

  // Both forms of the connection string may carry them too.
  auto cfg = parse_conn_string(url_);
  ASSERT_TRUE(cfg.has_value());
  std::string kv = "host='" + cfg->param("host") + "' port='" + cfg->param("port") + "' dbname='" +
                   cfg->param("dbname") + "' user='" + cfg->param("user") +
                   "' sslmode='disable' application_name='meshd-kv' search_path='\"odd schema\"'";
  Pool from_kv = make(PoolOptions{}, kv);
  EXPECT_EQ(show(from_kv, "application_name"), "meshd-kv");
  EXPECT_EQ(show(from_kv, "search_path"), "\"odd schema\"");

  Pool from_url =
      make(PoolOptions{}, url_ + "&application_name=meshd+url&search_path=%22odd+schema%22%2Cpublic");
  EXPECT_EQ(show(from_url, "application_name"), "meshd url");
  EXPECT_EQ(show(from_url, "search_path"), "\"odd schema\",public");
}

TEST_F(PoolTest, AfterConnectHookRunsOncePerConnection) {
  std::atomic<int> calls{0};
  PoolOptions o;
  o.max_conns = 2;
  o.after_connect = [&](Conn& c) -> Status {
    ++calls;
    return c.exec_script(Context().with_timeout(5s), "PREPARE warm_stmt AS SELECT 41 + 1");
  };
  Pool p = make(o);
  for (int i = 0; i < 3; ++i) {
    auto c = p.acquire(test_ctx());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto r = c->query(test_ctx(), "EXECUTE warm_stmt");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)[0].get<int32_t>(0).value(), 42);
  }
  EXPECT_EQ(calls.load(), 1);

  PoolOptions bad;
  bad.after_connect = [](Conn&) -> Status { return fail(ErrorCode::Internal, "hook says no"); };
  Pool q = make(bad);
  auto c = q.acquire(test_ctx());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("after connect: hook says no"), std::string::npos)
      << c.error().message();
  EXPECT_EQ(q.stats().total_conns, 0);
}

TEST_F(PoolTest, CloseWaitsForLeasesAndRefusesNewOnes) {
  PoolOptions o;
  o.max_conns = 2;
  Pool p = make(o);
  auto lease = p.acquire(test_ctx());
  ASSERT_TRUE(lease.has_value());
  std::atomic<bool> returned{false};
  std::jthread holder([&] {
    std::this_thread::sleep_for(100ms);
    returned = true;
    lease->release();
  });
  p.close();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(p.stats().total_conns, 0);
  auto again = p.acquire(test_ctx());
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("pool is closed"), std::string::npos);
  p.close();
}

TEST_F(PoolTest, TransactionLeftOpenIsNotReused) {
  auto c = acquire();
  const int pid = c.backend_pid();
  must(c, "BEGIN");
  c.release();
  EXPECT_EQ(pool_.stats().total_conns, 0);
  auto d = acquire();
  EXPECT_NE(d.backend_pid(), pid);
  EXPECT_FALSE(d.in_transaction());
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto c = pool_.acquire(test_ctx());
          if (!c) continue;
          auto r = c->query(test_ctx(), "SELECT $1::int * 2", {t * 100 + i});
          if (r && (*r)[0].get<int32_t>(0).value_or(-1) == (t * 100 + i) * 2) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
  PoolStats s = pool_.stats();
  EXPECT_LE(s.total_conns, 2);
  EXPECT_EQ(s.acquire_count, 160);
  EXPECT_EQ(s.acquired_conns, 0);
}

}  // namespace
}  // namespace platform::db::test
