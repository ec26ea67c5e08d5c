// Shared pieces of the replication tests: a pool on a fresh migrated database,
// transactions that commit when the step succeeds, and results as text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/db/tx.h"

namespace meshd::replication::test_support {

inline platform::Context ctx() {
  return platform::Context().with_timeout(std::chrono::seconds(30));
}

class ReplicationDbTest : public ::testing::Test {
 protected:
  // A database of its own for each test.
  void connect(const std::string& name) {
    auto url = platform::db::testing::freshDatabase(name);
    ASSERT_TRUE(url) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_.emplace(std::move(*pool));
  }
  // Runs fn in one transaction and commits when it succeeds.
  platform::Status inTx(const std::function<platform::Status(platform::db::Tx&)>& fn) {
    auto conn = pool_->acquire(ctx());
    if (!conn) return platform::fail(conn.error());
    auto tx = conn->begin(ctx());
    if (!tx) return platform::fail(tx.error());
    if (auto st = fn(*tx); !st) return st;
    return tx->commit(ctx());
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*pool_, sql); }
  void exec(const std::string& sql) {
    auto conn = pool_->acquire(ctx());
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(ctx(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  frame::test_support::EnvGuard env_;
  std::optional<platform::db::Pool> pool_;
};

}  // namespace meshd::replication::test_support
