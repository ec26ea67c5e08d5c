/*
 * Checks with real threads and short timeouts that one shared key is enough to block, that a
 * release lets the waiter through, and that a deadline or a stop request ends a wait.
 */
#include "meshd/nonces/purchase_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace meshd::nonces {
namespace {

using namespace std::chrono_literals;

TEST(PurchaseLocks, ACopyWaitsForTheHolderAndAnyKeyInCommonIsEnough) {
  purchaseLocks locks;
  auto first = locks.acquire(platform::Context().with_timeout(1s), {"b", "a"});
  ASSERT_TRUE(first);
  // Keys apart from the held ones are free at once.
  EXPECT_TRUE(locks.acquire(platform::Context().with_timeout(1s), {"c"}));
  std::atomic<bool> got{false};
  std::jthread copy([&] {
    auto held = locks.acquire(platform::Context().with_timeout(10s), {"a", "z"});
    got = held.has_value();
  });
  // Gives the second thread time to reach its wait; it shares only "a" with the holder.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  first.reset();
  copy.join();
  EXPECT_TRUE(got);
  // The copy's Held died with its thread's lambda, so no key may remain.
  EXPECT_EQ(locks.held(), 0u);
}

TEST(PurchaseLocks, AWaitEndsWithItsContext) {
  purchaseLocks locks;
  auto held = locks.acquire(platform::Context(), {"k"});
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.acquire(platform::Context().with_timeout(50ms), {"k"}));
  std::stop_source stop;
  std::jthread cancel([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // This context has no deadline, so only the stop request can end the wait.
  EXPECT_FALSE(locks.acquire(platform::Context(stop.get_token()), {"k"}));
  EXPECT_EQ(locks.held(), 1u);
}

}  // namespace
}  // namespace meshd::nonces
