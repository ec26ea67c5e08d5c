// A meshd (or several) over a database of its own, for the integration tests that need one,
// and the readers of its JSON answers. Header-only, so a test file only needs to
// include it.
#pragma once

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "support/meshd_process.h"

namespace meshd_test {

// The body as JSON; a test failure and null when it is none.
inline platform::json::Json parseBody(const Answer& a) {
  auto j = platform::json::parse(a.body);
  EXPECT_TRUE(j) << a.body;
  return j ? *j : platform::json::Json();
}

// The member, or null when obj has none of that name.
inline const platform::json::Json& member(const platform::json::Json& obj, std::string_view key) {
  static const platform::json::Json kNull;
  const platform::json::Json* v = obj.find(key);
  return v ? *v : kNull;
}

// DB_* settings for a node on the database of the URL postgres://user@host:port/name?...
inline std::map<std::string, std::string> dbEnv(const std::string& url) {
  std::string user, host, port, name;
  EXPECT_TRUE(RE2::PartialMatch(url, R"(^postgres(?:ql)?://([^:@/]+)(?::[^@]*)?@([^:/]+):(\d+)/([^?]+))",
                                &user, &host, &port, &name))
      << url;
  return {
      {"DB_HOST", host}, {"DB_PORT", port}, {"DB_NAME", name}, {"DB_USER", user}, {"DB_SSLMODE", "disable"}};
}

class MeshdDbFixture {
 public:
  enum class Schema {
    Migrated,  // the project's schema and migrations
    Empty,     // no tables at all
  };

  // Makes a database named from `name` and starts a meshd on it, with DB_* for
  // that database and `env` on top. A failure carries the reason and, when the
  // node did not come up, its log.
  ::testing::AssertionResult start(std::string name, const std::map<std::string, std::string>& env = {},
                                   Schema schema = Schema::Migrated) {
    auto url = schema == Schema::Migrated ? platform::db::testing::freshDatabase(std::move(name))
                                          : platform::db::testing::emptyDatabase(std::move(name));
    if (!url) return ::testing::AssertionFailure() << "test database: " << url.error().message();
    url_ = *url;
    return startAnother(env);
  }

  // One more meshd on the database start made, with DB_* for it and `env` on
  // top: several nodes sharing one database. A failure as for start.
  ::testing::AssertionResult startAnother(const std::map<std::string, std::string>& env = {}) {
    if (url_.empty()) return ::testing::AssertionFailure() << "no test database: start was not called";
    auto full = dbEnv(url_);
    for (const auto& [k, v] : env) full[k] = v;
    MeshdProcess& node = nodes_.emplace_back(full);
    if (!node.start()) return ::testing::AssertionFailure() << "meshd did not start\n" << node.log();
    return ::testing::AssertionSuccess();
  }

  // The nodes in the order they were started: node() is the one of start.
  MeshdProcess& node(std::size_t i = 0) { return nodes_.at(i); }
  const std::string& url() const { return url_; }

  // A pool on the node's database, made on first use; nullptr (after a test
  // failure) when it cannot be made.
  platform::db::Pool* pool() {
    if (!pool_) {
      auto p = platform::db::Pool::create(url_);
      EXPECT_TRUE(p) << p.error().message();
      if (!p) return nullptr;
      pool_.emplace(std::move(*p));
    }
    return &*pool_;
  }

  // Runs statements on the node's database; a test failure when they fail.
  void exec(const std::string& sql) {
    platform::db::Pool* p = pool();
    if (!p) return;
    auto ctx = platform::Context().with_timeout(std::chrono::seconds(60));
    auto conn = p->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->exec_script(ctx, sql);
    ASSERT_TRUE(st) << st.error().message() << "\n" << sql;
  }

  // The rows of a query as text: columns joined by "|", rows by ";", NULL as
  // "NULL"; the error text when it fails.
  std::string query(const std::string& sql) {
    platform::db::Pool* p = pool();
    if (!p) return "no pool";
    auto ctx = platform::Context().with_timeout(std::chrono::seconds(60));
    auto conn = p->acquire(ctx);
    if (!conn) return conn.error().message();
    auto rows = conn->query(ctx, sql);
    if (!rows) return rows.error().message();
    std::string out;
    for (auto row : *rows) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < row.columns(); ++c)
        out += (c ? "|" : "") + (row.is_null(c) ? std::string("NULL") : std::string(row.text(c)));
    }
    return out;
  }

 private:
  std::string url_;
  std::optional<platform::db::Pool> pool_;
  std::deque<MeshdProcess> nodes_;  // stopped before the pool closes; a deque keeps them in place
};

}  // namespace meshd_test
