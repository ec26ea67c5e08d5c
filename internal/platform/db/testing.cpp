/*
 * Makes throwaway PostgreSQL databases for tests and drops them again when the process exits. A
 * request reads the server URL from the environment, derives a unique name, runs CREATE DATABASE
 * over a one-connection pool and returns the URL with the database swapped in; the migrated
 * variant then runs the schema and migrations against that URL. Each created name goes into one
 * mutex-guarded, process-wide record, and the first entry registers the exit handler that reads it
 * back. The record carries the pid of its owner, so a forked child starts its own list.
 */
#include "platform/db/testing.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/context.h"
#include "platform/db/migrate.h"
#include "platform/db/pool.h"

#ifndef MESHD_DEFAULT_SOURCE_DIR
#define MESHD_DEFAULT_SOURCE_DIR "."
#endif

namespace platform::db::testing {
namespace {

using namespace std::chrono_literals;

std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// The databases this process made; dropped when it exits so that a whole suite
// does not fill the throwaway server's disk. MESHD_TEST_KEEP_DATABASES=1 keeps
// them for a look afterwards.
struct Made {
  std::mutex mu;
  std::string base;
  std::vector<std::string> names;
  pid_t owner = 0;
};

Made& made() {
  static Made* m = new Made;  // outlives every static destructor that might still use it
  return *m;
}

void dropMadeDatabases() {
  // The names are swapped out and the base copied under the lock, so the slow server work below
  // runs without holding it. Failures from here on are dropped silently, since an exit handler has
  // nobody to report to.
  Made& m = made();
  std::vector<std::string> names;
  std::string base;
  {
    std::lock_guard lock(m.mu);
    // A forked child that exits must not drop its parent's databases.
    if (m.owner != ::getpid()) return;
    names.swap(m.names);
    base = m.base;
  }
  if (names.empty() || env("MESHD_TEST_KEEP_DATABASES") == "1") return;
  PoolOptions po;
  po.max_conns = 1;
  auto pool = Pool::create(base, po);
  if (!pool) return;
  Context ctx = Context().with_timeout(10s);
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  for (const auto& db : names) {
    // FORCE ends the sessions of a meshd child that was not stopped.
    (void)conn->exec_script(ctx, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", db));
  }
}

void remember(const std::string& base, const std::string& db) {
  Made& m = made();
  std::lock_guard lock(m.mu);
  // True on the first call in a process, including a forked child that inherited its parent's
  // list: the child forgets those names and takes ownership. The child also inherits the exit
  // handler and the set once_flag, so one registration serves both.
  if (m.owner != ::getpid()) {
    m.owner = ::getpid();
    m.names.clear();
    m.base = base;
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(dropMadeDatabases); });
  }
  m.names.push_back(db);
}

}  // namespace

std::string databaseName(std::string_view name, long pid, long serial) {
  std::string clean;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      clean.push_back(static_cast<char>(std::tolower(u)));
    } else {
      clean.push_back('_');
    }
  }
  // PostgreSQL keeps at most 63 bytes of an identifier, so the readable part is cut and the unique
  // suffix kept whole. With pid 4242 and serial 7 the suffix "_4242_7" takes 7 characters and
  // leaves 56. A name such as "9lives" first becomes "t9lives".
  std::string suffix = fmt::format("_{}_{}", pid, serial);
  if (clean.empty() || !std::isalpha(static_cast<unsigned char>(clean[0]))) clean.insert(0, "t");
  if (clean.size() + suffix.size() > 63) clean.resize(63 - suffix.size());
  return clean + suffix;
}

std::string withDatabase(std::string_view s, std::string_view dbname) {
  if (!(s.starts_with("postgres://") || s.starts_with("postgresql://"))) {
    // In libpq's key=value form a later keyword overrides an earlier one, so appending is enough.
    return fmt::format("{} dbname='{}'", s, dbname);
  }
  size_t auth = s.find("://") + 3;
  size_t auth_end = s.find_first_of("/?", auth);
  if (auth_end == std::string_view::npos) auth_end = s.size();
  std::string out(s.substr(0, auth_end));
  out += "/";
  out += dbname;
  size_t q = s.find('?', auth_end);
  if (q == std::string_view::npos) return out;
  std::string query;
  std::string_view rest = s.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!part.empty() && !part.starts_with("dbname=")) {
      if (!query.empty()) query += "&";
      query += part;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

Result<std::string> emptyDatabase(std::string name) {
  std::string base = env("MESHD_TEST_DATABASE_URL");
  if (base.empty()) {
    return fail(ErrorCode::InvalidArgument,
                "MESHD_TEST_DATABASE_URL is not set: the database tests need a PostgreSQL superuser URL "
                "(scripts/test starts a throwaway server and sets it)");
  }
  static std::atomic<long> serial{0};

  PoolOptions po;
  po.max_conns = 1;
  auto pool = Pool::create(base, po);
  if (!pool) return std::unexpected(std::move(pool.error()).wrap("test database"));
  Context ctx = Context().with_timeout(60s);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("test database"));
  // A database left by an earlier process with the same (recycled) pid takes
  // the name: move on to the next serial.
  for (int tries = 0;; ++tries) {
    std::string db = databaseName(name, static_cast<long>(::getpid()), ++serial);
    // The name is made of [a-z0-9_] only, so quoting it is enough.
    auto st = conn->exec_script(ctx, fmt::format("CREATE DATABASE \"{}\"", db));
    if (st) {
      remember(base, db);
      return withDatabase(base, db);
    }
    // 42P04 means that the name is already taken; other errors end the loop at once. The 60 second
    // context covers all the tries together.
    if (st.error().sqlstate() != "42P04" || tries >= 1000)
      return std::unexpected(std::move(st.error()).wrap("create test database " + db));
  }
}

Result<std::string> freshDatabase(std::string name) {
  auto url = emptyDatabase(std::move(name));
  if (!url) return url;
  std::string src = env("MESHD_SOURCE_DIR");
  if (src.empty()) src = MESHD_DEFAULT_SOURCE_DIR;
  MigrationOptions o;
  o.conn_string = *url;
  o.schema_path = src + "/sql/schema.pgsql.sql";
  o.migrations_dir = src + "/sql/migrations";
  o.timeout = 120s;
  o.err = &std::cerr;
  // When this fails the half-migrated database is already remembered, so the exit handler still
  // drops it.
  if (auto st = runMigrations(o); !st)
    return std::unexpected(std::move(st.error()).wrap("migrate test database"));
  return url;
}

}  // namespace platform::db::testing
