/*
 * Checks transactions and the retry helper against a real PostgreSQL server. The tests share one
 * table with a single counter row, which the fixture sets back to zero before each test, and they
 * judge an outcome by the value that ends up committed. Increments are chosen so that the final
 * number tells which transactions took effect. Errors are provoked on the server by a division by
 * zero, a deferred trigger, conflicting serializable transactions and a statement timeout, or
 * built by hand where only the classification or the attempt limit matters.
 */
#include "platform/db/tx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

class TxTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this has to stop
    // before using a connection that may not be there.
    if (HasFatalFailure()) return;
    auto c = acquire();
    must(c, "CREATE TABLE IF NOT EXISTS tx_counter (id int PRIMARY KEY, v int NOT NULL)");
    must(c, "DELETE FROM tx_counter; INSERT INTO tx_counter VALUES (1, 0)");
  }
  // Reads through a lease of its own, so a test that still holds a connection sees here only what
  // was committed. A failed read gives -1, which no test expects.
  int64_t counter() {
    auto c = acquire();
    auto r = c.query(test_ctx(), "SELECT v FROM tx_counter WHERE id = 1");
    EXPECT_TRUE(r.has_value());
    return r ? (*r)[0].get<int64_t>(0).value_or(-1) : -1;
  }
};

TEST_F(TxTest, CommitRollbackAndRollbackOnDestruction) {
  auto c = acquire();
  {
    auto tx = c.begin(test_ctx());
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->exec(test_ctx(), "UPDATE tx_counter SET v = v + 1").has_value());
    ASSERT_TRUE(tx->commit(test_ctx()).has_value());
    EXPECT_FALSE(tx->active());
    // The Tx refuses this itself because done_ is set; no second COMMIT reaches the server.
    EXPECT_FALSE(tx->commit(test_ctx()).has_value());  // only once
  }
  {
    auto tx = c.begin(test_ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec(test_ctx(), "UPDATE tx_counter SET v = v + 10").has_value());
    ASSERT_TRUE(tx->rollback(test_ctx()).has_value());
  }
  {
    auto tx = c.begin(test_ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->exec(test_ctx(), "UPDATE tx_counter SET v = v + 100").has_value());
    // The refusal comes from the connection's state before any SQL is sent, so the outer
    // transaction stays usable and its destructor still has something to roll back.
    auto nested = c.begin(test_ctx());
    EXPECT_FALSE(nested.has_value());
  }  // neither commit nor rollback
  EXPECT_FALSE(c.in_transaction());
  // Only the first block's +1 may survive. A leaked rollback would show as 11, a leaked destructor
  // case as 101.
  EXPECT_EQ(counter(), 1);
}

TEST_F(TxTest, IsolationAndReadOnly) {
  struct Case {
    TxOptions opts;
    const char* level;
  };
  const Case cases[] = {
      {TxOptions{IsolationLevel::ReadCommitted, false}, "read committed"},
      {TxOptions{IsolationLevel::RepeatableRead, false}, "repeatable read"},
      {TxOptions{IsolationLevel::Serializable, true}, "serializable"},
  };
  auto c = acquire();
  for (const auto& k : cases) {
    auto tx = c.begin(test_ctx(), k.opts);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // Asks the server for its own view of the transaction, so a wrong word in the BEGIN statement
    // would show up here.
    auto r = tx->query(
        test_ctx(),
        "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only')");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].get<std::string>(0).value(), k.level);
    EXPECT_EQ((*r)[0].get<std::string>(1).value(), k.opts.read_only ? "on" : "off");
    auto w = tx->exec(test_ctx(), "UPDATE tx_counter SET v = v + 1");
    if (k.opts.read_only) {
      ASSERT_FALSE(w.has_value());
      // 25006 is PostgreSQL's state for a write in a read-only transaction.
      EXPECT_EQ(w.error().sqlstate(), "25006");
    } else {
      EXPECT_TRUE(w.has_value());
    }
    // In the read-only case the refused UPDATE has aborted the transaction; ROLLBACK is accepted
    // in that state too and frees the connection for the next case.
    ASSERT_TRUE(tx->rollback(test_ctx()).has_value());
  }
}

TEST_F(TxTest, CommitOfAFailedTransactionIsAnError) {
  auto c = acquire();
  auto tx = c.begin(test_ctx());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->exec(test_ctx(), "UPDATE tx_counter SET v = v + 1").has_value());
  // The division by zero aborts the transaction on the server, yet the Tx remains active, so the
  // commit below is really sent and comes back as a rollback.
  EXPECT_FALSE(tx->query(test_ctx(), "SELECT 1/0").has_value());
  auto st = tx->commit(test_ctx());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("rolled back"), std::string::npos) << st.error().message();
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(counter(), 0);
}

// The last writes and the COMMIT in one pipeline: a write that fails leaves
// the transaction open for a rollback to its savepoint, after which it goes
// on; the COMMIT's own failure ends it. A BEGIN sent by the caller opens it.
TEST_F(TxTest, CommitAfterOrStayKeepsTheTransactionForAFailedWrite) {
  // The constraint trigger is deferred, so an UPDATE that brings v to 100 or more succeeds by
  // itself and is refused only when COMMIT runs. That gives a COMMIT failure with no failed
  // statement before it.
  auto admin = acquire();
  must(admin,
       "CREATE OR REPLACE FUNCTION tx_refuse() RETURNS trigger LANGUAGE plpgsql AS"
       " $$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$;"
       "DROP TRIGGER IF EXISTS tx_refuse ON tx_counter;"
       "CREATE CONSTRAINT TRIGGER tx_refuse AFTER UPDATE ON tx_counter DEFERRABLE INITIALLY DEFERRED"
       " FOR EACH ROW WHEN (NEW.v >= 100) EXECUTE FUNCTION tx_refuse()");
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // after +4 and a savepoint
    bool ok;
    bool stays;         // on failure: the transaction is still open
    size_t failedAt;    // on failure: the statement named (the COMMIT is writes.size())
    int64_t committed;  // the counter afterwards, once a transaction that stayed commits +1
  };
  // Each case starts from 0 and adds 4 before the savepoint. The first commits 4 + 1 + 2 = 7. The
  // second loses its +1 to the savepoint, then adds 1 again and commits 5. The third reaches 104,
  // the trigger refuses the COMMIT and 0 remains; its failed index 1 is the COMMIT after one
  // write.
  const std::vector<Case> cases = {
      {"all writes go through", {"UPDATE tx_counter SET v = v + 1", "UPDATE tx_counter SET v = v + 2"}, true,
       false, 0, 7},
      {"a write fails", {"UPDATE tx_counter SET v = v + 1", "SELECT 1/0"}, false, true, 1, 5},
      {"the commit fails", {"UPDATE tx_counter SET v = v + 100"}, false, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(admin, "UPDATE tx_counter SET v = 0");
    auto conn = acquire();
    // Has to come before the pipeline that sends BEGIN, because begun_by_caller refuses a
    // connection that is already in a transaction.
    auto tx = Tx::begun_by_caller(conn);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto opened = exec_pipeline(test_ctx(), conn,
                                {{begin_statement({IsolationLevel::Serializable}), {}},
                                 {"UPDATE tx_counter SET v = v + 4", {}},
                                 {"SAVEPOINT s", {}}});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    std::vector<Statement> writes;
    for (const auto& w : c.writes) writes.push_back({w, {}});
    // 99 is no index of any case, so a failure that left the variable untouched would not pass for
    // a named statement.
    size_t failedAt = 99;
    auto done = tx->commit_after_or_stay(test_ctx(), writes, PipelineOptions{.failed_at = &failedAt});
    ASSERT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().message());
    if (!done) {
      EXPECT_EQ(failedAt, c.failedAt);
      EXPECT_EQ(tx->active(), c.stays);
      EXPECT_EQ(conn.in_transaction(), c.stays);
      if (c.stays) {
        // An aborted transaction refuses ordinary statements but accepts this one, which undoes
        // the failed batch and keeps the +4 made before the savepoint.
        ASSERT_TRUE(tx->exec(test_ctx(), "ROLLBACK TO SAVEPOINT s").has_value());
        auto again = tx->commit_after_or_stay(test_ctx(), {{"UPDATE tx_counter SET v = v + 1", {}}}, {});
        ASSERT_TRUE(again.has_value()) << again.error().message();
      }
    }
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(counter(), c.committed);
  }
  // The table may outlive this test, and a leftover trigger would refuse the commit of any later
  // update that reaches 100.
  must(admin, "DROP TRIGGER tx_refuse ON tx_counter");
}

TEST_F(TxTest, SerializationFailuresAreRetriedAndApplyOnce) {
  // Forces the conflict: both workers read 0 before either writes 1, so the server must fail one
  // of them. Its retry reads the committed 1 and writes 2.
  std::barrier both_read(2);
  std::atomic<int> attempts{0};
  auto worker = [&] {
    // Lives outside the transaction function so that it survives retries. A repeated attempt must
    // skip the barrier, where no second worker would arrive and it would wait forever.
    bool first = true;
    return with_tx_retry(pool_, test_ctx(), TxOptions{IsolationLevel::Serializable, false}, 5,
                         [&](Tx& tx) -> Status {
                           ++attempts;
                           auto r = tx.query(test_ctx(), "SELECT v FROM tx_counter WHERE id = 1");
                           if (!r) return std::unexpected(r.error());
                           int64_t v = (*r)[0].get<int64_t>(0).value_or(-1);
                           // Both first attempts read the same value before either writes.
                           if (first) {
                             first = false;
                             both_read.arrive_and_wait();
                           }
                           auto w = tx.exec(test_ctx(), "UPDATE tx_counter SET v = $1 WHERE id = 1", {v + 1});
                           if (!w) return std::unexpected(w.error());
                           return {};
                         });
  };
  Status a, b;
  {
    // The jthreads join at the end of the block, so both results are written before they are
    // checked.
    std::jthread ta([&] { a = worker(); });
    std::jthread tb([&] { b = worker(); });
  }
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(counter(), 2);
  // Two first attempts and at least one retry. The exact number is left open because a retry may
  // itself run into a conflict.
  EXPECT_GE(attempts.load(), 3);
}

TEST_F(TxTest, OtherErrorsAreNotRetried) {
  int attempts = 0;
  Status st = with_tx_retry(pool_, test_ctx(), TxOptions{}, 5, [&](Tx& tx) -> Status {
    ++attempts;
    auto r = tx.exec(test_ctx(), "UPDATE tx_counter SET v = v + 1");
    if (!r) return std::unexpected(r.error());
    // The error carries no retryable SQLSTATE, so the helper rolls back the successful UPDATE and
    // returns the error unchanged after one attempt.
    return fail(ErrorCode::InvalidArgument, "caller refuses");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "caller refuses");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(counter(), 0);  // rolled back

  // A retryable failure that never goes away stops at the limit.
  attempts = 0;
  // The error is built by hand, so each attempt fails in the same way without a real conflict, and
  // only the limit of 3 can end the loop.
  st = with_tx_retry(pool_, test_ctx(), TxOptions{}, 3, [&](Tx&) -> Status {
    ++attempts;
    Error e(ErrorCode::Database, "could not serialize access");
    e.set_sqlstate("40001");
    return std::unexpected(e);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(attempts, 3);
}

TEST_F(TxTest, ResultValuedTransaction) {
  // Takes the branch of with_tx_retry for functions that return a value: the result is kept aside
  // and handed over only once the commit has succeeded.
  Result<int64_t> r = with_tx_retry(pool_, test_ctx(), TxOptions{}, 3, [&](Tx& tx) -> Result<int64_t> {
    auto rows = tx.query(test_ctx(), "UPDATE tx_counter SET v = v + 5 RETURNING v");
    if (!rows) return std::unexpected(rows.error());
    return (*rows)[0].get<int64_t>(0);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 5);
  // The returned 5 was read inside the transaction; this second read shows that it was also
  // committed.
  EXPECT_EQ(counter(), 5);
}

TEST_F(TxTest, WhatCountsAsRetryable) {
  auto with_state = [](const char* s, ErrorCode code = ErrorCode::Database) {
    Error e(code, "x");
    e.set_sqlstate(s);
    return e;
  };
  EXPECT_TRUE(is_retryable(with_state("40001")));
  EXPECT_TRUE(is_retryable(with_state("40P01")));
  EXPECT_TRUE(is_retryable(with_state("55P03")));
  EXPECT_TRUE(is_retryable(with_state("57014")));
  // Wrapping must keep the SQLSTATE, since errors gain context on their way up and are still
  // classified afterwards.
  EXPECT_TRUE(is_retryable(with_state("40001").wrap("outer context")));
  // A unique violation would normally meet the same row again, so repeating the transaction does
  // not help.
  EXPECT_FALSE(is_retryable(with_state("23505")));
  EXPECT_FALSE(is_retryable(Error(ErrorCode::Database, "no state")));
  // Same SQLSTATE as the accepted case above: only the error code shows that the cancellation came
  // from our side.
  EXPECT_FALSE(is_retryable(with_state("57014", ErrorCode::Timeout)));
  EXPECT_FALSE(is_retryable(with_state("57014", ErrorCode::Canceled)));

  // The server's own statement timeout may be retried; our deadline may not.
  auto c = acquire();
  auto tx = c.begin(test_ctx());
  ASSERT_TRUE(tx.has_value());
  // SET LOCAL lasts until the end of the transaction, so after the rollback the 50 ms limit no
  // longer applies to the query that tests our own deadline.
  ASSERT_TRUE(tx->exec_script(test_ctx(), "SET LOCAL statement_timeout = '50ms'").has_value());
  auto server = tx->query(test_ctx(), "SELECT pg_sleep(5)");
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().sqlstate(), "57014");
  EXPECT_TRUE(is_retryable(server.error())) << server.error().message();
  ASSERT_TRUE(tx->rollback(test_ctx()).has_value());
  // Long enough that the statement reaches the server before the deadline on a busy machine.
  auto ours = c.query(Context().with_timeout(500ms), "SELECT pg_sleep(5)");
  ASSERT_FALSE(ours.has_value());
  // The state is the same as for the server's timeout, which proves that is_retryable has to look
  // at the error code as well.
  EXPECT_EQ(ours.error().sqlstate(), "57014");
  EXPECT_FALSE(is_retryable(ours.error()));
}

}  // namespace
}  // namespace platform::db::test
