#include "platform/db/pipeline.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::db::test
