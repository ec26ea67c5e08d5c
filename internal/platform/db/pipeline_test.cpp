#include "platform/db/pipeline.h"

#include <gtest/gtest.h>

#include "platform/db/cached_pipeline.h"
#include "platform/db/test_support.h"
#include "platform/db/tx.h"

namespace platform::db::test {
namespace {

class PipelineTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto c = acquire();
    must(c, "CREATE TABLE IF NOT EXISTS pipe_t (k text PRIMARY KEY, n int); DELETE FROM pipe_t");
  }
  int64_t rows_in_table() {
    auto c = acquire();
    auto r = c.query(test_ctx(), "SELECT count(*) FROM pipe_t");
    return r ? (*r)[0].get<int64_t>(0).value_or(-1) : -1;
  }
};

TEST_F(PipelineTest, BatchReturnsOneResultPerStatement) {
  auto c = acquire();
  std::vector<Statement> batch = {
      {"INSERT INTO pipe_t VALUES ($1, $2)", {"a", 1}},
      {"INSERT INTO pipe_t VALUES ($1, $2)", {"b's", 2}},
      {"UPDATE pipe_t SET n = n * 10 WHERE n >= $1", {1}},
      {"SELECT k, n FROM pipe_t ORDER BY k", {}},
  };
  auto out = exec_pipeline(test_ctx(), c, batch);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0].affected(), 1);
  EXPECT_EQ((*out)[2].affected(), 2);
  const Rows& sel = (*out)[3];
  ASSERT_EQ(sel.size(), 2);
  EXPECT_EQ(sel[1].get<std::string>("k").value(), "b's");
  EXPECT_EQ(sel[1].get<int32_t>("n").value(), 20);
  // Normal statements work after the batch.
  EXPECT_TRUE(c.query(test_ctx(), "SELECT 1").has_value());
  EXPECT_TRUE(exec_pipeline(test_ctx(), c, {}).value().empty());
}

TEST_F(PipelineTest, FailingStatementUndoesTheWholeBatch) {
  auto c = acquire();
  std::vector<Statement> batch = {
      {"INSERT INTO pipe_t VALUES ($1, $2)", {"x", 1}},
      {"INSERT INTO pipe_t VALUES ($1, $2)", {"x", 2}},
      {"INSERT INTO pipe_t VALUES ($1, $2)", {"y", 3}},
  };
  auto out = exec_pipeline(test_ctx(), c, batch);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().sqlstate(), "23505");
  EXPECT_NE(out.error().message().find("pipeline statement 2"), std::string::npos) << out.error().message();
  EXPECT_EQ(rows_in_table(), 0);
  EXPECT_FALSE(c.broken());
  EXPECT_FALSE(c.in_transaction());
  EXPECT_TRUE(c.query(test_ctx(), "SELECT 1").has_value());
}

TEST_F(PipelineTest, InsideTheCallersTransaction) {
  auto c = acquire();
  {
    auto tx = c.begin(test_ctx());
    ASSERT_TRUE(tx.has_value());
    auto out = exec_pipeline(test_ctx(), c,
                             {{"INSERT INTO pipe_t VALUES ($1, $2)", {"t1", 1}},
                              {"INSERT INTO pipe_t VALUES ($1, $2)", {"t2", 2}}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(tx->rollback(test_ctx()).has_value());
  }
  EXPECT_EQ(rows_in_table(), 0);
  {
    auto tx = c.begin(test_ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(
        exec_pipeline(test_ctx(), c, {{"INSERT INTO pipe_t VALUES ($1, $2)", {"t3", 3}}}).has_value());
    ASSERT_TRUE(tx->commit(test_ctx()).has_value());
  }
  EXPECT_EQ(rows_in_table(), 1);
}

TEST_F(PipelineTest, DeadlineCancelsTheBatch) {
  auto c = acquire();
  auto out = exec_pipeline(Context().with_timeout(200ms), c,
                           {{"INSERT INTO pipe_t VALUES ($1, $2)", {"slow", 1}}, {"SELECT pg_sleep(5)", {}}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(rows_in_table(), 0);
  EXPECT_FALSE(c.broken());
  EXPECT_TRUE(c.query(test_ctx(), "SELECT 1").has_value());
}

int64_t preparedOnServer(Conn& c) {
  auto r = c.query(test_ctx(), "SELECT count(*) FROM pg_prepared_statements");
  return r ? (*r)[0].get<int64_t>(0).value_or(-1) : -1;
}

// The cached form answers as the unnamed one does, and prepares each text once per connection.
TEST_F(PipelineTest, CachedStatementsAnswerAsUnnamedOnes) {
  struct Case {
    std::string name;
    std::vector<Statement> batch;
    std::string sqlstate;  // empty: the batch succeeds
    std::string failedAt;  // the failing statement's mark in the error text
    int64_t rowsAfter;
    size_t failedIndex = 0;
  };
  const std::vector<Case> cases = {
      {"repeated text",
       {{"INSERT INTO pipe_t VALUES ($1, $2)", {"a", 1}},
        {"INSERT INTO pipe_t VALUES ($1, $2)", {"b", 2}},
        {"SELECT count(*) FROM pipe_t", {}}},
       "",
       "",
       2},
      {"failing execution",
       {{"INSERT INTO pipe_t VALUES ($1, $2)", {"x", 1}}, {"INSERT INTO pipe_t VALUES ($1, $2)", {"x", 2}}},
       "23505",
       "pipeline statement 2",
       0,
       1},
      {"failing parse",
       {{"INSERT INTO pipe_t VALUES ($1, $2)", {"y", 1}}, {"SELECT n FROM pipe_missing WHERE k = $1", {"y"}}},
       "42P01",
       "pipeline statement 2",
       0,
       1},
      {"table made earlier in the batch",
       {{"CREATE TEMP TABLE pipe_tmp (k text)", {}},
        {"INSERT INTO pipe_tmp VALUES ($1)", {"z"}},
        {"INSERT INTO pipe_t SELECT k, 9 FROM pipe_tmp", {}},
        {"DROP TABLE pipe_tmp", {}}},
       "",
       "",
       1},
  };
  for (const auto& tc : cases) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(tc.name + (cached ? " (cached)" : " (unnamed)"));
      auto c = acquire();
      must(c, "DELETE FROM pipe_t");
      size_t failed = 99;
      auto out =
          exec_pipeline(test_ctx(), c, tc.batch, PipelineOptions{.cached = cached, .failed_at = &failed});
      if (tc.sqlstate.empty()) {
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(out->size(), tc.batch.size());
      } else {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().sqlstate(), tc.sqlstate);
        EXPECT_NE(out.error().message().find(tc.failedAt), std::string::npos) << out.error().message();
        EXPECT_EQ(failed, tc.failedIndex);
      }
      EXPECT_FALSE(c.broken());
      EXPECT_FALSE(c.in_transaction());
      EXPECT_EQ(rows_in_table(), tc.rowsAfter);
    }
  }

  auto c = acquire();
  must(c, "DELETE FROM pipe_t");
  // Texts this connection has not run before.
  const std::vector<Statement> batch = {{"INSERT INTO pipe_t (k, n) VALUES ($1, $2)", {"p", 1}},
                                        {"UPDATE pipe_t SET n = n + $2 WHERE k = $1", {"p", 1}},
                                        {"UPDATE pipe_t SET n = n + $2 WHERE k = $1", {"p", 1}},
                                        {"SELECT n FROM pipe_t WHERE k = $1", {"p"}}};
  const int64_t before = preparedOnServer(c);
  auto first = exec_pipeline(test_ctx(), c, batch, PipelineOptions{.cached = true});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)[3][0].get<int32_t>(0).value(), 3);
  const int64_t afterFirst = preparedOnServer(c);
  EXPECT_EQ(afterFirst - before, 3);
  must(c, "DELETE FROM pipe_t");
  auto second = exec_pipeline(test_ctx(), c, batch, PipelineOptions{.cached = true});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)[3][0].get<int32_t>(0).value(), 3);
  EXPECT_EQ(preparedOnServer(c), afterFirst);
}

// A cached statement whose table changed shape fails once, then is prepared afresh.
TEST_F(PipelineTest, CachedStatementOfAChangedTableIsPreparedAfresh) {
  auto c = acquire();
  must(c, "DROP TABLE IF EXISTS pipe_shape; CREATE TABLE pipe_shape (k text)");
  const std::vector<Statement> read = {{"SELECT * FROM pipe_shape WHERE k = $1", {"a"}}};
  ASSERT_TRUE(exec_pipeline(test_ctx(), c, read, PipelineOptions{.cached = true}).has_value());
  must(c, "ALTER TABLE pipe_shape ADD COLUMN n int");
  auto stale = exec_pipeline(test_ctx(), c, read, PipelineOptions{.cached = true});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().sqlstate(), "0A000");
  EXPECT_FALSE(c.broken());
  auto fresh = exec_pipeline(test_ctx(), c, read, PipelineOptions{.cached = true});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->front().columns(), 2);
  must(c, "DROP TABLE pipe_shape");
}

// A plan made while the table was empty (a whole-table scan) stays until the
// table is analysed again, however much it grows; replanning remakes it, in a
// pipeline as for a single cached query. A statement replanned only every 256
// uses is made again after its first 8 too.
TEST_F(PipelineTest, CachedStatementIsPlannedAgainAfterItsUses) {
  struct Case {
    unsigned replanAfter;
    bool single;       // query_cached instead of a pipeline
    std::string plan;  // what the statement's plan shows once the table has grown
    int64_t plansMade;
  };
  for (const Case& tc :
       {Case{0, false, "Seq Scan", 16}, Case{8, false, "Index", 8}, Case{0, true, "Seq Scan", 16},
        Case{8, true, "Index", 8}, Case{256, false, "Index", 8}, Case{256, true, "Index", 8}}) {
    const std::string name = std::to_string(tc.replanAfter) + (tc.single ? " single" : " pipeline");
    SCOPED_TRACE(name);
    // A text of its own: the connection may be the one of the case before.
    const std::string sql = "SELECT v FROM pipe_grow WHERE k = $1 /* " + name + " */";
    auto c = acquire();
    must(c,
         "DROP TABLE IF EXISTS pipe_grow; CREATE TABLE pipe_grow (k int PRIMARY KEY, v text)"
         " WITH (autovacuum_enabled = false); ANALYZE pipe_grow");
    const PipelineOptions options{.cached = true, .replan_after = tc.replanAfter};
    auto lookUp = [&]() -> Result<Rows> {
      if (tc.single) return query_cached(test_ctx(), c, sql, {7}, tc.replanAfter);
      auto rows = exec_pipeline(test_ctx(), c, {{sql, {7}}}, options);
      if (!rows) return std::unexpected(std::move(rows.error()));
      return rows->front();
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(lookUp().has_value());
    must(c, "INSERT INTO pipe_grow SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g");
    for (int i = 0; i < 8; ++i) {
      auto r = lookUp();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].text(0), std::string(200, 'x'));
    }
    // Idle again: a statement dropped for replanning is gone from the server too.
    auto prepared = c.query(test_ctx(),
                            "SELECT name, generic_plans + custom_plans FROM pg_prepared_statements"
                            " WHERE statement = $1",
                            {sql});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_EQ(prepared->size(), 1u);
    EXPECT_EQ((*prepared)[0].get<int64_t>(1).value_or(-1), tc.plansMade);
    auto plan = c.query(test_ctx(), "EXPLAIN EXECUTE " + std::string((*prepared)[0].text(0)) + "(7)");
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_NE(std::string((*plan)[0].text(0)).find(tc.plan), std::string::npos) << (*plan)[0].text(0);
  }
  auto c = acquire();
  must(c, "DROP TABLE pipe_grow");
}

// The sooner replans of a text's first preparations (8, 16, 32 uses, then
// every replan_after) follow on from each other: a text prepared afresh keeps
// its place in the schedule, in a pipeline as for a single cached query.
TEST_F(PipelineTest, CachedStatementReplansSoonerOnlyAtFirst) {
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single" : "pipeline");
    const std::string sql = std::string("SELECT n FROM pipe_t WHERE k = $1 /* schedule ") +
                            (single ? "single" : "pipeline") + " */";
    auto c = acquire();
    // Prepared at the uses 1, 9, 25, 57 and 121: the 130th runs the fifth
    // preparation for the tenth time.
    for (int i = 0; i < 130; ++i) {
      if (single) {
        auto r = query_cached(test_ctx(), c, sql, {"k1"}, 64);
        ASSERT_TRUE(r.has_value()) << r.error().message();
      } else {
        auto r = exec_pipeline(test_ctx(), c, {{sql, {"k1"}}},
                               PipelineOptions{.cached = true, .replan_after = 64});
        ASSERT_TRUE(r.has_value()) << r.error().message();
      }
    }
    auto prepared = c.query(
        test_ctx(), "SELECT generic_plans + custom_plans FROM pg_prepared_statements WHERE statement = $1",
        {sql});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_EQ(prepared->size(), 1u);
    EXPECT_EQ((*prepared)[0].get<int64_t>(0).value_or(-1), 10);
  }
}

// Generic plans: the statements of the transaction are never planned for their
// values, the setting is sent once per transaction and ends with it, and the
// caller's answers and failing statement are its own.
TEST_F(PipelineTest, GenericPlansHoldForTheTransactionOnly) {
  auto c = acquire();
  must(c, "INSERT INTO pipe_t SELECT 'k' || g, g FROM generate_series(1, 50) g; ANALYZE pipe_t");
  const std::string sql = "SELECT n FROM pipe_t WHERE k = ANY($1::text[]) /* generic */";
  const PipelineOptions generic{.cached = true, .generic_plans = true};
  auto setting = [&] {
    auto r = c.query(test_ctx(), "SELECT current_setting('plan_cache_mode')");
    return r ? std::string((*r)[0].text(0)) : r.error().message();
  };
  // Outside a transaction the setting waits for one.
  auto alone = exec_pipeline(test_ctx(), c, {{sql, {"{k1}"}}, {"SELECT current_setting('plan_cache_mode')", {}}},
                             generic);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EXPECT_EQ((*alone)[1][0].text(0), "auto");
  // The BEGIN's isolation level holds: the setting comes after it.
  auto begun = exec_pipeline(test_ctx(), c,
                             {{begin_statement({IsolationLevel::Serializable, false}), {}},
                              {sql, {"{k1}"}},
                              {"SELECT current_setting('transaction_isolation')", {}}},
                             generic);
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  ASSERT_EQ(begun->size(), 3u);
  EXPECT_EQ((*begun)[1][0].get<int32_t>(0).value_or(-1), 1);
  EXPECT_EQ((*begun)[2][0].text(0), "serializable");
  for (int i = 0; i < 8; ++i) {
    auto more = exec_pipeline(test_ctx(), c, {{sql, {"{k2,k3}"}}, {sql, {"{k4}"}}}, generic);
    ASSERT_TRUE(more.has_value()) << more.error().message();
    ASSERT_EQ(more->size(), 2u);
    EXPECT_EQ((*more)[0].size(), 2);
  }
  EXPECT_EQ(setting(), "force_generic_plan");
  size_t failedAt = 99;
  PipelineOptions failing = generic;
  failing.failed_at = &failedAt;
  must(c, "SAVEPOINT s");
  auto failed = exec_pipeline(test_ctx(), c, {{sql, {"{k1}"}}, {"SELECT 1 / $1::int", {0}}}, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failedAt, 1u);
  EXPECT_NE(failed.error().message().find("pipeline statement 2"), std::string::npos) << failed.error().message();
  must(c, "ROLLBACK TO SAVEPOINT s");
  auto done = exec_pipeline(test_ctx(), c, {{sql, {"{k5}"}}, {"COMMIT", {}}}, generic);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(setting(), "auto");
  auto plans = c.query(test_ctx(),
                       "SELECT generic_plans, custom_plans FROM pg_prepared_statements WHERE statement = $1"
                       " OR statement LIKE '%set_config(''plan_cache_mode''%' ORDER BY statement",
                       {sql});
  ASSERT_TRUE(plans.has_value()) << plans.error().message();
  ASSERT_EQ(plans->size(), 2);
  // Planned for its values only by the run outside the transaction.
  EXPECT_EQ((*plans)[0].get<int64_t>(1).value_or(-1), 1) << "custom plans of the statement";
  EXPECT_EQ((*plans)[0].get<int64_t>(0).value_or(-1), 19) << "runs on the generic plan";
  // The setting itself, once for the transaction (no parameters: generic).
  EXPECT_EQ((*plans)[1].get<int64_t>(0).value_or(-1) + (*plans)[1].get<int64_t>(1).value_or(-1), 1);
}

}  // namespace
}  // namespace platform::db::test
