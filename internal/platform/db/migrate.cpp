#include "platform/db/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "platform/context.h"
#include "platform/db/advisory.h"
#include "platform/db/pool.h"

namespace platform::db {
namespace {

constexpr std::string_view kLockKey = "orvek-relay:migrations";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "no such file or directory" in the lower-case style of the other texts.
std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorCode::Io, fmt::format("open {}: {}", path, errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(ErrorCode::Io, fmt::format("read {}: {}", path, errno_text(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Paths of the directory's entries whose names end in ".sql", in byte order. A missing directory
// has none; any other failure to read it is an error rather than a run that silently applies nothing.
Result<std::vector<std::string>> list_migrations(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return fail(ErrorCode::Io, fmt::format("list migrations: open {}: {}", dir, errno_text(errno)));
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= 4 && name.ends_with(".sql")) {
      out.push_back(dir.empty() || dir.back() == '/' ? dir + std::string(name)
                                                     : dir + "/" + std::string(name));
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void line(std::ostream* os, std::string_view text) {
  if (!os) return;
  *os << text << '\n';
  os->flush();
}

Status apply_baseline(const Context& ctx, Conn& conn, std::string_view schema, std::ostream* err) {
  if (trim(schema).empty()) return {};
  auto st = conn.exec_script(ctx, schema);
  if (st) return {};
  if (st.error().sqlstate() == "42501") {
    line(err, fmt::format("[migrate:meshd] baseline schema skipped after ownership conflict: {}",
                          st.error().message()));
    return {};
  }
  return std::unexpected(std::move(st.error()).wrap("apply baseline schema"));
}

Status record_migration(const Context& ctx, Conn& conn, const std::string& name);

// Whether a failing statement may be passed over: its objects are already
// there and the statement was written to be run again.
bool skippable_failure(const Error& err, std::string_view stmt) {
  return safeAlreadyApplied(err) && statementWrittenIdempotent(stmt);
}

// Ends a transaction that failed; the run reports the failure, not this.
void roll_back(Conn& conn) {
  (void)conn.exec_script(Context().with_timeout(std::chrono::seconds(10)), "ROLLBACK");
}

// A CONCURRENTLY file: each statement by itself, outside any transaction, and
// the record only once all ran. *skipped tells whether a statement was passed over.
Status apply_statement_by_statement(const Context& ctx, Conn& conn, std::string_view sql,
                                    const std::string& name, bool* skipped) {
  for (const auto& stmt : splitSimpleSQLStatements(sql)) {
    if (auto st = conn.exec_script(ctx, stmt); !st) {
      if (!skippable_failure(st.error(), stmt)) return st;
      *skipped = true;
    }
  }
  if (auto st = record_migration(ctx, conn, name); !st)
    return std::unexpected(std::move(st.error()).wrap(fmt::format("record migration {}", name)));
  return {};
}

// Statement by statement inside the open transaction, each behind a savepoint
// so that one written to be run again may fail with its objects already there.
Status apply_with_savepoints(const Context& ctx, Conn& conn, std::string_view sql, bool* skipped) {
  for (const auto& stmt : splitSimpleSQLStatements(sql)) {
    if (auto st = conn.exec_script(ctx, "SAVEPOINT meshd_migration_step"); !st) return st;
    if (auto st = conn.exec_script(ctx, stmt); !st) {
      if (!skippable_failure(st.error(), stmt)) return st;
      *skipped = true;
      if (auto back = conn.exec_script(ctx, "ROLLBACK TO SAVEPOINT meshd_migration_step"); !back) return back;
      continue;
    }
    if (auto st = conn.exec_script(ctx, "RELEASE SAVEPOINT meshd_migration_step"); !st) return st;
  }
  return {};
}

// The file and its record commit together: a file that stops half-way leaves
// neither its changes nor a record behind. Errors of the file's SQL come back
// unwrapped; the record's wrapped.
Status apply_and_record(const Context& ctx, Conn& conn, std::string_view sql, const std::string& name,
                        bool* skipped) {
  if (migrationNeedsStatementByStatement(sql))
    return apply_statement_by_statement(ctx, conn, sql, name, skipped);
  if (auto st = conn.exec_script(ctx, "BEGIN"); !st) return st;
  Status ran = conn.exec_script(ctx, sql);
  if (!ran && safeAlreadyApplied(ran.error())) {
    // Something already exists: look at the statements one by one.
    roll_back(conn);
    if (auto st = conn.exec_script(ctx, "BEGIN"); !st) return st;
    ran = apply_with_savepoints(ctx, conn, sql, skipped);
  }
  if (!ran) {
    roll_back(conn);
    return ran;
  }
  if (auto st = record_migration(ctx, conn, name); !st) {
    roll_back(conn);
    return std::unexpected(std::move(st.error()).wrap(fmt::format("record migration {}", name)));
  }
  if (auto st = conn.exec_script(ctx, "COMMIT"); !st) {
    roll_back(conn);
    return std::unexpected(std::move(st.error()).wrap(fmt::format("record migration {}", name)));
  }
  return {};
}

Result<bool> migration_applied(const Context& ctx, Conn& conn, const std::string& name) {
  auto rows = conn.query(ctx, "SELECT count(*) FROM migrations WHERE migration = $1", {name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

Status record_migration(const Context& ctx, Conn& conn, const std::string& name) {
  auto r = conn.exec(ctx, "INSERT INTO migrations (migration) VALUES ($1) ON CONFLICT (migration) DO NOTHING",
                     {name});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Steps after the lock is held, on the one connection of the run.
Status run_locked(const Context& ctx, Conn& conn, const MigrationOptions& o) {
  auto schema = read_file(o.schema_path);
  if (!schema) return std::unexpected(std::move(schema.error()).wrap("read schema"));

  auto needs = conn.query(ctx, "SELECT to_regclass('public.migrations') IS NULL");
  if (!needs) return std::unexpected(std::move(needs.error()).wrap("check baseline schema"));
  auto needs_baseline = (*needs)[0].get<bool>(0);
  if (!needs_baseline)
    return std::unexpected(std::move(needs_baseline.error()).wrap("check baseline schema"));
  if (*needs_baseline) {
    if (auto st = apply_baseline(ctx, conn, *schema, o.err); !st) return st;
  } else {
    line(o.out, "[migrate:meshd] baseline schema already established");
  }

  if (auto st = conn.exec_script(ctx,
                                 "CREATE TABLE IF NOT EXISTS migrations ("
                                 "id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                                 "migration varchar(255) NOT NULL UNIQUE, "
                                 "applied_at timestamptz DEFAULT now())");
      !st) {
    return std::unexpected(std::move(st.error()).wrap("ensure migrations table"));
  }

  auto files = list_migrations(o.migrations_dir);
  if (!files) return std::unexpected(std::move(files.error()));

  for (const auto& path : *files) {
    const std::string name = base_name(path);
    auto applied = migration_applied(ctx, conn, name);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied) {
      line(o.out, fmt::format("[migrate:meshd] skip {}", name));
      continue;
    }
    auto sql = read_file(path);
    if (!sql) return std::unexpected(std::move(sql.error()).wrap(fmt::format("read migration {}", name)));

    MigrationSafety safety = classifyMigrationSafety(*sql);
    if (safety == MigrationSafety::MarkedDestructive && !o.allow_destructive) {
      if (!o.skip_destructive) {
        return fail(ErrorCode::InvalidArgument,
                    fmt::format("pending migration {} is marked destructive; pass --allow-destructive or "
                                "--skip-destructive",
                                name));
      }
      if (auto st = record_migration(ctx, conn, name); !st) {
        return std::unexpected(std::move(st.error()).wrap(fmt::format("record migration {}", name)));
      }
      line(o.out, fmt::format("[migrate:meshd] skipped destructive {}", name));
      continue;
    }
    if (safety == MigrationSafety::UnmarkedDestructive && !o.allow_destructive) {
      return fail(
          ErrorCode::InvalidArgument,
          fmt::format("pending migration {} contains destructive SQL but is not explicitly marked", name));
    }

    bool skipped = false;
    if (auto st = apply_and_record(ctx, conn, *sql, name, &skipped); !st) {
      if (st.error().message().starts_with("record migration ")) return st;
      return std::unexpected(std::move(st.error()).wrap(fmt::format("apply migration {}", name)));
    }
    if (skipped) line(o.out, fmt::format("[migrate:meshd] already applied (safe-skip) {}", name));
    line(o.out, fmt::format("[migrate:meshd] applied {}", name));
  }
  return {};
}

}  // namespace

MigrationSafety classifyMigrationSafety(std::string_view sql) {
  std::string text = lower(sql);
  if (text.find("orvek:migration allow-destructive-auto") != std::string::npos)
    return MigrationSafety::Ordinary;
  if (text.find("orvek:migration destructive") != std::string::npos)
    return MigrationSafety::MarkedDestructive;
  if (containsDestructiveSQL(text)) return MigrationSafety::UnmarkedDestructive;
  return MigrationSafety::Ordinary;
}

bool containsDestructiveSQL(std::string_view sql) {
  std::string text = lower(sql);
  for (std::string_view needle :
       {"delete from ", "truncate table ", "drop table ", "drop database ", "drop column "}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool sql_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// The length of a dollar-quote opening tag ($$ or $tag$) at i, 0 when there is none.
size_t dollar_tag_length(std::string_view sql, size_t i) {
  if (sql[i] != '$' || (i > 0 && sql_ident_char(sql[i - 1]))) return 0;
  size_t j = i + 1;
  if (j < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[j])))) return 0;  // $1: a parameter
  while (j < sql.size() && sql[j] != '$') {
    if (!sql_ident_char(sql[j]) || sql[j] == '$') return 0;
    ++j;
  }
  return j < sql.size() ? j - i + 1 : 0;
}

// Calls piece(begin, end, has_code) for each statement: cut at semicolons
// outside quotes, quoted identifiers, comments and dollar-quoted bodies.
template <class F>
void scan_sql_statements(std::string_view sql, F&& piece) {
  size_t start = 0, i = 0;
  bool code = false;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == ';') {
      piece(start, i, code);
      start = ++i;
      code = false;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) code = true;
    if (c == '\'' || c == '"') {
      // E'...' strings take backslash escapes.
      const bool backslashes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                               (i < 2 || !sql_ident_char(sql[i - 2]));
      ++i;
      while (i < n) {
        if (backslashes && sql[i] == '\\') {
          i += 2;
          continue;
        }
        if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {  // '' or "" inside
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
      continue;
    }
    if (size_t tag = dollar_tag_length(sql, i); tag > 0) {
      const std::string_view opening = sql.substr(i, tag);
      size_t close = sql.find(opening, i + tag);
      i = close == std::string_view::npos ? n : close + tag;
      continue;
    }
    ++i;
  }
  piece(start, n, code);
}

}  // namespace

std::vector<std::string> splitSimpleSQLStatements(std::string_view sql) {
  std::vector<std::string> out;
  scan_sql_statements(sql, [&](size_t begin, size_t end, bool code) {
    if (!code) return;
    std::string_view piece = trim(sql.substr(begin, end - begin));
    if (!piece.empty()) out.emplace_back(piece);
  });
  return out;
}

bool statementWrittenIdempotent(std::string_view stmt) {
  // The statement's words without comments, upper-cased, blanks collapsed.
  std::string words;
  size_t i = 0;
  const size_t n = stmt.size();
  while (i < n) {
    if (stmt[i] == '-' && i + 1 < n && stmt[i + 1] == '-') {
      while (i < n && stmt[i] != '\n') ++i;
      continue;
    }
    if (stmt[i] == '/' && i + 1 < n && stmt[i + 1] == '*') {
      size_t close = stmt.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
      words.push_back(' ');
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(stmt[i]))) {
      if (!words.empty() && words.back() != ' ') words.push_back(' ');
    } else {
      words.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(stmt[i]))));
    }
    ++i;
  }
  words.push_back(' ');
  return words.find(" IF NOT EXISTS ") != std::string::npos ||
         words.find(" OR REPLACE ") != std::string::npos;
}

bool migrationNeedsStatementByStatement(std::string_view sql) {
  std::string text = upper(sql);
  return text.find("CREATE INDEX CONCURRENTLY") != std::string::npos ||
         text.find("DROP INDEX CONCURRENTLY") != std::string::npos;
}

bool safeAlreadyApplied(const Error& err) {
  const std::string& state = err.sqlstate();
  if (state == "42701" || state == "42710" || state == "42P07") return true;
  std::string text = err.message();
  return text.find("already exists") != std::string::npos ||
         text.find("check that column/key exists") != std::string::npos;
}

Status runMigrations(const MigrationOptions& o) {
  const Context ctx = Context().with_timeout(o.timeout);

  auto pool = Pool::create(o.conn_string);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("acquire migration connection"));

  if (auto st = advisory_lock(ctx, *conn, std::string(kLockKey)); !st) {
    return std::unexpected(std::move(st.error()).wrap("acquire migration advisory lock"));
  }
  line(o.out, "[migrate:meshd] advisory lock acquired");

  Status result = run_locked(ctx, *conn, o);

  // However the run went, give the lock back; no deadline, and its outcome does not matter.
  (void)advisory_unlock(Context(), *conn, std::string(kLockKey));
  conn->release();
  pool->close();
  return result;
}

}  // namespace platform::db
