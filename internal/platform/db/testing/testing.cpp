#include "platform/db/testing/testing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/advisory.h"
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
  if (m.owner != ::getpid()) {
    m.owner = ::getpid();
    m.names.clear();
    m.base = base;
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(dropMadeDatabases); });
  }
  m.names.push_back(db);
}

std::string baseURL() {
  return env("MESHD_TEST_DATABASE_URL");
}

Result<std::string> needBaseURL() {
  std::string base = baseURL();
  if (base.empty()) {
    return fail(ErrorCode::InvalidArgument,
                "MESHD_TEST_DATABASE_URL is not set: the database tests need a PostgreSQL superuser URL "
                "(scripts/test starts a throwaway server and sets it)");
  }
  return base;
}

// One connection to the server's maintenance database, for CREATE and DROP DATABASE.
struct Admin {
  Pool pool;
  Conn conn;
};

Result<Admin> admin(const std::string& base, const Context& ctx) {
  PoolOptions po;
  po.max_conns = 1;
  auto pool = Pool::create(base, po);
  if (!pool) return std::unexpected(std::move(pool.error()).wrap("test database"));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("test database"));
  return Admin{std::move(*pool), std::move(*conn)};
}

// A new database named from `name`, copied from `tmpl` when one is named; its URL.
Result<std::string> createDatabase(std::string name, const std::string& tmpl) {
  auto base = needBaseURL();
  if (!base) return std::unexpected(std::move(base.error()));
  static std::atomic<long> serial{0};
  Context ctx = Context().with_timeout(60s);
  auto a = admin(*base, ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  // A database left by an earlier process with the same (recycled) pid takes
  // the name: move on to the next serial.
  for (int tries = 0;; ++tries) {
    std::string db = databaseName(name, static_cast<long>(::getpid()), ++serial);
    // Both names are made of [a-z0-9_] only, so quoting them is enough.
    std::string sql = fmt::format("CREATE DATABASE \"{}\"", db);
    if (!tmpl.empty()) sql += fmt::format(" TEMPLATE \"{}\"", tmpl);
    auto st = a->conn.exec_script(ctx, sql);
    if (st) {
      remember(*base, db);
      return withDatabase(*base, db);
    }
    if (st.error().sqlstate() != "42P04" || tries >= 1000)
      return std::unexpected(std::move(st.error()).wrap("create test database " + db));
  }
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::Io, fmt::format("open {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Sources {
  std::string schema_path;
  std::string migrations_dir;
  std::string digest;  // over the schema and every migration file's name and text
};

Result<Sources> migrationSources() {
  std::string src = env("MESHD_SOURCE_DIR");
  if (src.empty()) src = MESHD_DEFAULT_SOURCE_DIR;
  Sources s{src + "/sql/schema.pgsql.sql", src + "/sql/migrations", {}};
  auto schema = readFile(s.schema_path);
  if (!schema) return std::unexpected(std::move(schema.error()).wrap("test database template"));
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(s.migrations_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".sql") files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(ErrorCode::Io, fmt::format("list {}: {}", s.migrations_dir, ec.message()));
  std::sort(files.begin(), files.end());
  // Lengths keep one file's end from passing for the next one's name.
  std::string all = fmt::format("{}:{}", schema->size(), *schema);
  for (const auto& f : files) {
    auto text = readFile(f);
    if (!text) return std::unexpected(std::move(text.error()).wrap("test database template"));
    all += fmt::format("{}:{}{}:{}", f.filename().string().size(), f.filename().string(), text->size(), *text);
  }
  s.digest = crypto::sha256Hex(all);
  return s;
}

Result<bool> isFinishedTemplate(const Context& ctx, Conn& conn, const std::string& db) {
  auto rows = conn.query(ctx, "SELECT datistemplate FROM pg_database WHERE datname = $1", {db});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() == 0) return false;
  return (*rows)[0].get<bool>(0);
}

// Under the builders' lock: makes the template unless another process did.
Status buildTemplate(const Context& ctx, Conn& conn, const std::string& base, const std::string& db,
                     const Sources& s) {
  auto done = isFinishedTemplate(ctx, conn, db);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};
  // What a builder that died half-way left behind.
  if (auto st = conn.exec_script(ctx, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", db)); !st)
    return st;
  if (auto st = conn.exec_script(ctx, fmt::format("CREATE DATABASE \"{}\"", db)); !st) return st;
  MigrationOptions o;
  o.conn_string = withDatabase(base, db);
  o.schema_path = s.schema_path;
  o.migrations_dir = s.migrations_dir;
  o.timeout = 120s;
  o.err = &std::cerr;
  if (auto st = runMigrations(o); !st) {
    (void)conn.exec_script(ctx, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", db));
    return std::unexpected(std::move(st.error()).wrap("migrate test database"));
  }
  // Copies need a template nobody is connected to: from here on nobody connects.
  return conn.exec_script(ctx,
                          fmt::format("ALTER DATABASE \"{}\" WITH IS_TEMPLATE true ALLOW_CONNECTIONS false", db));
}

// The name of a database holding the baseline schema and every migration, made
// once per server and per migration text by the first process that needs it.
Result<std::string> migratedTemplate() {
  auto base = needBaseURL();
  if (!base) return std::unexpected(std::move(base.error()));
  auto s = migrationSources();
  if (!s) return std::unexpected(std::move(s.error()));
  const std::string db = "meshd_migrated_" + s->digest.substr(0, 24);
  Context ctx = Context().with_timeout(180s);
  auto a = admin(*base, ctx);
  if (!a) return std::unexpected(std::move(a.error()));
  auto done = isFinishedTemplate(ctx, a->conn, db);
  if (!done) return std::unexpected(std::move(done.error()).wrap("test database template"));
  if (*done) return db;
  static const std::string kLock = "meshd-test:migrated-template";
  if (auto st = advisory_lock(ctx, a->conn, kLock); !st)
    return std::unexpected(std::move(st.error()).wrap("test database template lock"));
  Status built = buildTemplate(ctx, a->conn, *base, db, *s);
  (void)advisory_unlock(Context(), a->conn, kLock);
  if (!built) return std::unexpected(std::move(built.error()).wrap("test database template " + db));
  return db;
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
  std::string suffix = fmt::format("_{}_{}", pid, serial);
  if (clean.empty() || !std::isalpha(static_cast<unsigned char>(clean[0]))) clean.insert(0, "t");
  if (clean.size() + suffix.size() > 63) clean.resize(63 - suffix.size());
  return clean + suffix;
}

std::string withDatabase(std::string_view s, std::string_view dbname) {
  if (!(s.starts_with("postgres://") || s.starts_with("postgresql://"))) {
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
  return createDatabase(std::move(name), {});
}

Result<std::string> freshDatabase(std::string name) {
  auto tmpl = migratedTemplate();
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  return createDatabase(std::move(name), *tmpl);
}

}  // namespace platform::db::testing
