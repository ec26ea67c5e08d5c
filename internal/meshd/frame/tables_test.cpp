#include "meshd/frame/tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/db/pool.h"
#include "platform/db/testing.h"

namespace meshd::frame {
namespace {

using namespace std::chrono_literals;

class TableExistsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = platform::db::testing::freshDatabase("frame_tables");
    ASSERT_TRUE(url.has_value()) << url.error().message();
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

}  // namespace
}  // namespace meshd::frame
