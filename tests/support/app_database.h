// An App over a test node's database, for the rows a test writes and reads
// beside the running node. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"

namespace meshd_test {

class AppDatabase {
 public:
  explicit AppDatabase(const std::string& url) {
    auto pool = platform::db::Pool::create(url);
    EXPECT_TRUE(pool) << pool.error().message();
    if (pool) app_.pool = std::move(*pool);
  }
  meshd::frame::App& app() { return app_; }
  // Statements that must succeed.
  void exec(const std::string& sql) { meshd::frame::test_support::execSQL(app_, sql); }
  // Rows as "a|b;c|d", NULL for null.
  std::string q(const std::string& sql) {
    if (!app_.pool) return "no database";
    return meshd::frame::test_support::rowsText(*app_.pool, sql);
  }
  // Polls until the query answers want, or the safety span passes; the last answer.
  std::string waitFor(const std::string& sql, const std::string& want,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string got = q(sql);
    while (got != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = q(sql);
    }
    return got;
  }

 private:
  meshd::frame::App app_;
};

}  // namespace meshd_test
