#include "meshd/frame/tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "meshd/frame/app.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::frame {
namespace {

using namespace std::chrono_literals;

class TableExistsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = platform::db::testing::freshDatabase("frame_tables");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    auto p = platform::db::Pool::create(*url);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    auto ctx = platform::Context().with_timeout(10s);
    auto conn = pool_->acquire(ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto st = conn->exec_script(ctx, "CREATE TABLE settings_2 (id int); CREATE TABLE \"Mixed\" (id int);");
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  static void TearDownTestSuite() { pool_.reset(); }

  static inline std::optional<platform::db::Pool> pool_;
  static inline std::string url_;
};

TEST_F(TableExistsTest, NamesAndResults) {
  auto ctx = platform::Context().with_timeout(5s);
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"settings", true},                                // made by the migrations
      {"settings_2", true},       {"Settings_2", true},  // passes the pattern and folds like an unquoted name
      {"Mixed", false},                                  // only a quoted name reaches the mixed-case table
      {"no_such_table", false},   {"", false},
      {"settings;", false},       {"settings 2", false},
      {"public.settings", false}, {"settings'--", false},
      {"séttings", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tableExists(ctx, &*pool_, c.name), c.want) << c.name;
}

TEST_F(TableExistsTest, NoPoolOrSpentDeadlineReadsAsMissing) {
  EXPECT_FALSE(tableExists(platform::Context().with_timeout(5s), nullptr, "settings"));
  auto spent = platform::Context().with_timeout(-1s);
  EXPECT_FALSE(tableExists(spent, &*pool_, "settings"));
}

// The App's cached check and the two counts, over the same database.
TEST_F(TableExistsTest, CountsAndCachedCheck) {
  auto ctx = platform::Context().with_timeout(5s);
  App app;
  EXPECT_FALSE(explorerTableExists(app, ctx, "settings"));  // no hot pool
  EXPECT_EQ(safeTableCount(app, ctx, "settings"), 0);
  auto p = platform::db::Pool::create(url_);
  ASSERT_TRUE(p.has_value());
  app.pool = std::move(*p);
  auto conn = app.pool->acquire(ctx);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->exec_script(ctx, "INSERT INTO settings_2 VALUES (1), (2), (3); ANALYZE settings_2;").has_value());
  conn->release();
  struct Case {
    const char* name;
    bool exists;
    int64_t count, estimate;
  } cases[] = {
      {"settings_2", true, 3, 3},
      // Upper case passes the existence pattern, never the counting one.
      {"Settings_2", true, 0, 0},
      {"settings; DROP TABLE settings", false, 0, 0},
      {"settings 2", false, 0, 0},
      {"no_such_table", false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explorerTableExists(app, ctx, c.name), c.exists) << c.name;
    EXPECT_EQ(safeTableCount(app, ctx, c.name), c.count) << c.name;
    EXPECT_EQ(estimatedTableCount(app, ctx, c.name), c.estimate) << c.name;
  }
  // Never analysed: the planner's -1 estimate reads as 0.
  EXPECT_EQ(estimatedTableCount(app, ctx, "settings"), 0);

  // A lookup that fails (here its deadline is spent) is "no" for a read path
  // and an error for the lookup's callers; a known answer needs no database.
  auto spent = platform::Context().with_timeout(-1s);
  app.hotCaches.tableExistsCache.clear();
  EXPECT_FALSE(explorerTableExists(app, spent, "settings"));
  auto failed = explorerTableLookup(app, spent, "settings");
  EXPECT_FALSE(failed.has_value());
  auto found = explorerTableLookup(app, ctx, "settings");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(*found);
  found = explorerTableLookup(app, spent, "settings");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(*found);
  for (const char* name : {"no_such_table", "settings 2"}) {
    auto missing = explorerTableLookup(app, ctx, name);
    ASSERT_TRUE(missing.has_value()) << name;
    EXPECT_FALSE(*missing) << name;
  }
}

}  // namespace
}  // namespace meshd::frame
