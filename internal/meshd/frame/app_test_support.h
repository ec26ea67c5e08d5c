// Test helpers for code that runs over an App: its database (a fresh one per
// test, statements that must succeed, results as text to compare) and tables
// of the duration settings it reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "meshd/frame/env_test_support.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::frame::test_support {

inline platform::Context dbTestContext() {
  return platform::Context().with_timeout(std::chrono::seconds(60));
}

// The App's hot pool on a new database with every migration applied.
inline void connect(App& app, const std::string& name) {
  auto url = platform::db::testing::freshDatabase(name);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto pool = platform::db::Pool::create(*url);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  app.pool = std::move(*pool);
}

// Rows as "a|b;c|d" (columnSep between columns), NULL for null; a failure as
// "acquire: ..." or "query: ..." so that it never equals an expected result.
inline std::string rowsText(platform::db::Pool& pool, const std::string& sql,
                            std::string_view columnSep = "|") {
  const auto ctx = dbTestContext();
  auto conn = pool.acquire(ctx);
  if (!conn) return "acquire: " + conn.error().message();
  auto rows = conn->query(ctx, sql);
  if (!rows) return "query: " + rows.error().message();
  std::string out;
  for (auto row : *rows) {
    if (!out.empty()) out += ";";
    for (int col = 0; col < row.columns(); ++col) {
      if (col) out += columnSep;
      out += row.is_null(col) ? "NULL" : std::string(row.text(col));
    }
  }
  return out;
}

// Runs statements on the App's hot pool; a test failure when they fail.
inline void execSQL(App& app, const std::string& sql) {
  const auto ctx = dbTestContext();
  auto* pool = app.hotPool();
  ASSERT_NE(pool, nullptr) << "no database: " << sql;
  auto conn = pool->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = conn->exec_script(ctx, sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message();
}

// Every connection a pool will still give, each waited for at most wait: held
// until the holder ends (or release), so that a test can leave a pool drained
// or with a known number free.
class heldConnections {
 public:
  explicit heldConnections(std::vector<platform::db::Conn> conns) : conns_(std::move(conns)) {}
  size_t size() const { return conns_.size(); }
  bool empty() const { return conns_.empty(); }
  // Gives n connections back to the pool (all when fewer are held).
  void release(size_t n) {
    while (n-- > 0 && !conns_.empty()) conns_.pop_back();
  }
  void releaseAll() { conns_.clear(); }

 private:
  std::vector<platform::db::Conn> conns_;
};

inline heldConnections takeEveryConnection(platform::db::Pool& pool,
                                           std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
  std::vector<platform::db::Conn> taken;
  for (;;) {
    auto c = pool.acquire(platform::Context().with_timeout(wait));
    if (!c) break;
    taken.push_back(std::move(*c));
  }
  return heldConnections(std::move(taken));
}

// A row of a table of duration settings: the variable, its value (unset when
// none) and what the reader must make of it.
struct DurationSetting {
  const char* key;
  std::optional<std::string> value;
  Duration want;
  Duration (*read)();
};

// Checks each row with only its own variable changed: the variable is unset
// again after the row, so no row sees what an earlier one set.
inline void expectDurationSettings(EnvGuard& env, std::span<const DurationSetting> rows) {
  for (const auto& c : rows) {
    c.value ? env.set(c.key, *c.value) : env.unset(c.key);
    EXPECT_EQ(c.read(), c.want) << c.key << "=" << c.value.value_or("<unset>");
    env.unset(c.key);
  }
}

}  // namespace meshd::frame::test_support
