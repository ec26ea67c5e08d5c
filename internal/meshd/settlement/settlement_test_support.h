// Shared pieces of the settlement tests: an App over its own fresh database and
// statement helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"

namespace meshd::settlement::test_support {

using namespace std::chrono_literals;
using platform::json::Json;

// Each call makes a new context, so the 60 s run from that call and not from the start of the
// test.
inline platform::Context ctx() {
  return platform::Context().with_timeout(60s);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a parse
// failure the test goes on with a default Json.
inline Json parseJSON(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

class SettlementDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
    auto url = platform::db::testing::freshDatabase("settlement");
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
    connect(app_);
  }
  // Needs url_ to be set. A test can pass a second App to put it on the same database. A failed
  // ASSERT here leaves connect only, not its caller.
  void connect(frame::App& app) {
    auto pool = platform::db::Pool::create(url_);
    ASSERT_TRUE(pool) << pool.error().message();
    app.pool = std::move(*pool);
  }
  // Rows as "a|b;c|d", NULL for null.
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.pool, sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  frame::test_support::EnvGuard env_;
  std::string url_;
  frame::App app_;
};

}  // namespace meshd::settlement::test_support
