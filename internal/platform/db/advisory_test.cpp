/*
 * Checks session and transaction advisory locks on a real server, with two connections, a and b,
 * as rival sessions. One takes a lock and a try from the other shows whether it is held; the try
 * must come from another session, as the server grants a lock again to the session that has it.
 */
#include "platform/db/advisory.h"

#include <gtest/gtest.h>

#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

TEST_F(DbTest, AdvisoryLocksExcludeOtherSessions) {
  auto a = acquire();
  auto b = acquire();
  const AdvisoryKey keys[] = {int64_t{4242}, int64_t{-1}, std::string("meshd:test:lock")};
  for (const auto& key : keys) {
    ASSERT_TRUE(advisory_lock(test_ctx(), a, key).has_value());
    auto other = try_advisory_lock(test_ctx(), b, key);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_FALSE(*other);
    // The holder may take it again (the lock counts).
    EXPECT_TRUE(try_advisory_lock(test_ctx(), a, key).value());
    // Two grants need two unlocks: after the first one b is still refused, after the second it
    // gets the lock.
    EXPECT_TRUE(advisory_unlock(test_ctx(), a, key).value());
    EXPECT_FALSE(try_advisory_lock(test_ctx(), b, key).value());
    EXPECT_TRUE(advisory_unlock(test_ctx(), a, key).value());
    EXPECT_TRUE(try_advisory_lock(test_ctx(), b, key).value());
    EXPECT_FALSE(advisory_unlock(test_ctx(), a, key).value());  // a holds nothing now
    EXPECT_TRUE(advisory_unlock(test_ctx(), b, key).value());
  }
}

TEST_F(DbTest, TextKeysAreTheServersHashtext) {
  auto a = acquire();
  auto b = acquire();
  ASSERT_TRUE(advisory_lock(test_ctx(), a, std::string("orvek-relay:migrations")).has_value());
  // Here the SQL computes the hash itself, so b is refused only if advisory_lock locked that same
  // value.
  auto r = b.query(test_ctx(), "SELECT pg_try_advisory_lock(hashtext('orvek-relay:migrations'))");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[0].get<bool>(0).value());
  // Text that looks like SQL is only ever a key.
  EXPECT_TRUE(try_advisory_lock(test_ctx(), b, std::string("x')); SELECT pg_sleep(10); --")).value());
}

TEST_F(DbTest, WaitingForAHeldLockEndsAtTheDeadline) {
  auto a = acquire();
  auto b = acquire();
  ASSERT_TRUE(advisory_lock(test_ctx(), a, int64_t{77}).has_value());
  // Session a keeps the lock throughout, so only the 200 ms deadline can end this wait.
  auto st = advisory_lock(Context().with_timeout(200ms), b, int64_t{77});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrorCode::Timeout);
  // The waiting statement was cancelled; b neither holds nor waits for the lock.
  auto waiting =
      a.query(test_ctx(), "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = $1::int",
              {b.backend_pid()});
  ASSERT_TRUE(waiting.has_value());
  // pg_locks lists waiting requests as well as granted locks, so a count of 0 rules out both.
  EXPECT_EQ((*waiting)[0].get<int64_t>(0).value(), 0);
  ASSERT_TRUE(advisory_unlock(test_ctx(), a, int64_t{77}).value());
  // Also shows that b's connection still works after the cancelled wait.
  EXPECT_TRUE(advisory_lock(Context().with_timeout(5s), b, int64_t{77}).has_value());
}

TEST_F(DbTest, TransactionLocksEndWithTheTransaction) {
  auto a = acquire();
  auto b = acquire();
  {
    auto tx = a.begin(test_ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(advisory_xact_lock(test_ctx(), *tx, std::string("meshd:xact")).has_value());
    auto tb = b.begin(test_ctx());
    ASSERT_TRUE(tb.has_value());
    EXPECT_FALSE(try_advisory_xact_lock(test_ctx(), *tb, std::string("meshd:xact")).value());
    ASSERT_TRUE(tb->rollback(test_ctx()).has_value());
    ASSERT_TRUE(tx->commit(test_ctx()).has_value());
  }
  // Nothing has called an unlock function, so a grant to this new transaction shows that the
  // commit freed the lock.
  auto tb = b.begin(test_ctx());
  ASSERT_TRUE(tb.has_value());
  EXPECT_TRUE(try_advisory_xact_lock(test_ctx(), *tb, std::string("meshd:xact")).value());
  ASSERT_TRUE(tb->commit(test_ctx()).has_value());
}

}  // namespace
}  // namespace platform::db::test
