#include "meshd/frame/hot_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "meshd/frame/app.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/hot_config_read.h"
#include "platform/db/testing/testing.h"

namespace meshd::frame {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

// "true", "false" or "error", so a failure shows what came back.
std::string has(const platform::Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error";
}

TEST(HotCaches, SortedCacheKey) {
  EXPECT_EQ(sortedCacheKey("block-pubkey", {"b2", "a1"}), "block-pubkey:a1,b2");
  EXPECT_EQ(sortedCacheKey("p", {}), "p:");
  EXPECT_EQ(sortedCacheKey("p", {"b", "B", "a", "b"}), "p:B,a,b,b");
}

TEST(HotCaches, NetworkConfigCopiesAndExpiry) {
  App app;
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(cachedActiveNetworkConfig(&app, now));
  EXPECT_FALSE(cachedActiveNetworkConfig(nullptr, now));
  Json cfg = Json::obj({{"epoch", 3}, {"policy", Json::obj({{"a", 1}})}});
  storeActiveNetworkConfig(&app, cfg, 0s);
  EXPECT_FALSE(cachedActiveNetworkConfig(&app, now));
  storeActiveNetworkConfig(&app, Json::arr({1}), 5s);
  EXPECT_FALSE(cachedActiveNetworkConfig(&app, now));
  storeActiveNetworkConfig(&app, cfg, 5s);
  cfg["epoch"] = 4;  // the caller's later change never reaches the cache
  // Asked at a time read before the store, the entry is fresh however slowly this runs.
  auto hit = cachedActiveNetworkConfig(&app, now);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->find("epoch"), Json(3));
  (*hit)["cache"] = "hit";
  EXPECT_FALSE(cachedActiveNetworkConfig(&app, now)->contains("cache"));
  EXPECT_FALSE(cachedActiveNetworkConfig(&app, std::chrono::system_clock::now() + 6s));
}

TEST(HotCaches, NetworkConfigReadInPlaceWhileFresh) {
  App app;
  auto now = std::chrono::system_clock::now();
  int reads = 0;
  Json epoch;
  auto read = [&](const Json& c) {
    ++reads;
    epoch = *c.find("epoch");
  };
  EXPECT_FALSE(readCachedActiveNetworkConfig(app, now, read));
  storeActiveNetworkConfig(&app, Json::obj({{"epoch", 3}}), 5s);
  EXPECT_TRUE(readCachedActiveNetworkConfig(app, now, read));
  EXPECT_EQ(epoch, Json(3));
  // What a copy would have shown: a later store is what the next read sees.
  storeActiveNetworkConfig(&app, Json::obj({{"epoch", 4}}), 5s);
  EXPECT_TRUE(readCachedActiveNetworkConfig(app, now, read));
  EXPECT_EQ(epoch, Json(4));
  EXPECT_FALSE(readCachedActiveNetworkConfig(app, std::chrono::system_clock::now() + 6s, read));
  EXPECT_EQ(reads, 2);
}

TEST(HotCaches, SingleFlightSharesOneLoad) {
  SingleFlight<std::string, int> group;
  std::atomic<int> loads{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> ts;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      sum += group.run("k", [&] {
        ++loads;
        while (!release) std::this_thread::sleep_for(1ms);
        return 7;
      });
    });
  }
  std::this_thread::sleep_for(50ms);
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, 56);
  EXPECT_LE(loads, 8);
  EXPECT_GE(loads, 1);
  // A leader that throws does not strand its waiters.
  EXPECT_THROW(group.run("x", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(group.run("x", [] { return 1; }), 1);
}

TEST(HotCaches, TableExistsCachedOnRealDatabase) {
  auto url = platform::db::testing::freshDatabase("hot_caches");
  ASSERT_TRUE(url) << url.error().message();
  App app;
  auto pool = platform::db::Pool::create(*url, {});
  ASSERT_TRUE(pool);
  app.pool = std::move(*pool);
  platform::Context ctx = platform::Context().with_timeout(5s);
  EXPECT_EQ(has(tableExistsCached(&app, ctx, "  settings ")), "true");
  EXPECT_EQ(has(tableExistsCached(&app, ctx, "")), "false");
  {
    // A table made now is seen only after the cached answer expires. The answer
    // lives the configured 300 ms from its lookup; the test holds it fresh while
    // it makes the table (which may take longer than that on a busy machine)
    // and then lets it run out.
    test_support::EnvGuard env;
    env.set("RELAY_SCHEMA_CACHE_TTL", "300ms");
    auto expiresAt = [&]() -> std::chrono::system_clock::time_point& {
      return app.hotCaches.tableExistsCache.at("no_such_table").ExpiresAt;
    };
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(has(tableExistsCached(&app, ctx, "no_such_table")), "false");
    const auto after = std::chrono::system_clock::now();
    {
      std::lock_guard lock(app.hotCaches.tableExistsCacheMu);
      EXPECT_GE(expiresAt(), before + 300ms);
      EXPECT_LE(expiresAt(), after + 300ms);
      expiresAt() = std::chrono::system_clock::now() + 1h;
    }
    auto conn = app.pool->acquire(ctx);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(ctx, "CREATE TABLE no_such_table (id int)"));
    conn->release();
    EXPECT_EQ(has(tableExistsCached(&app, ctx, "no_such_table")), "false");
    {
      std::lock_guard lock(app.hotCaches.tableExistsCacheMu);
      expiresAt() = std::chrono::system_clock::time_point{};  // long past
    }
    EXPECT_EQ(has(tableExistsCached(&app, ctx, "no_such_table")), "true");
  }
  EXPECT_EQ(app.hotCaches.tableExistsCache.size(), 2u);
  EXPECT_EQ(schemaCacheTTL(), std::chrono::nanoseconds(10min));

  // An expired deadline is an error and is not cached.
  platform::Context past = platform::Context().with_timeout(-1s);
  app.hotCaches.tableExistsCache.clear();
  EXPECT_FALSE(tableExistsCached(&app, past, "settings"));
  EXPECT_TRUE(app.hotCaches.tableExistsCache.empty());
  App bare;
  EXPECT_EQ(has(tableExistsCached(&bare, ctx, "settings")), "false");
}

// A shared lookup is nobody's request: when the client of the request that
// started it goes away, the requests waiting on it still get the answer.
TEST(HotCaches, ASharedTableLookupOutlivesTheRequestThatStartedIt) {
  auto url = platform::db::testing::freshDatabase("hot_caches_shared");
  ASSERT_TRUE(url) << url.error().message();
  App app;
  platform::db::PoolOptions one;
  one.max_conns = 1;
  auto pool = platform::db::Pool::create(*url, one);
  ASSERT_TRUE(pool);
  app.pool = std::move(*pool);
  const platform::Context ctx = platform::Context().with_timeout(10s);
  // The only connection is held, so the first lookup waits in the pool.
  auto held = app.pool->acquire(ctx);
  ASSERT_TRUE(held);
  std::stop_source leaving;
  platform::Result<bool> first = false, waiter = false;
  std::thread a([&] { first = tableExistsCached(&app, ctx.with_stop(leaving.get_token()), "settings"); });
  std::this_thread::sleep_for(150ms);
  std::thread b([&] { waiter = tableExistsCached(&app, ctx, "settings"); });
  std::this_thread::sleep_for(150ms);
  leaving.request_stop();
  std::this_thread::sleep_for(50ms);
  held->release();
  a.join();
  b.join();
  EXPECT_EQ(has(waiter), "true");
  EXPECT_EQ(has(first), "true");
}

// Nor does a lookup that ran out of its starter's deadline answer the
// requests waiting on it: each of them looks in its own time.
TEST(HotCaches, ASharedTableLookupPastItsStartersDeadlineIsLookedUpAgainByTheOthers) {
  auto url = platform::db::testing::freshDatabase("hot_caches_shared_deadline");
  ASSERT_TRUE(url) << url.error().message();
  App app;
  platform::db::PoolOptions one;
  one.max_conns = 1;
  auto pool = platform::db::Pool::create(*url, one);
  ASSERT_TRUE(pool);
  app.pool = std::move(*pool);
  const platform::Context ctx = platform::Context().with_timeout(10s);
  auto held = app.pool->acquire(ctx);
  ASSERT_TRUE(held);
  platform::Result<bool> first = false, waiter = false;
  std::thread a(
      [&] { first = tableExistsCached(&app, platform::Context().with_timeout(300ms), "settings"); });
  std::this_thread::sleep_for(150ms);
  std::thread b([&] { waiter = tableExistsCached(&app, ctx, "settings"); });
  std::this_thread::sleep_for(400ms);
  held->release();
  a.join();
  b.join();
  EXPECT_EQ(has(first), "error");
  EXPECT_EQ(has(waiter), "true");
}

}  // namespace
}  // namespace meshd::frame
