/*
 * Tests the migration runner at two levels: plain tests hand SQL text and error values to the rule
 * functions, and fixture tests call runMigrations on a PostgreSQL database of their own. A fixture
 * test writes a schema file and migration files into a temporary directory, calls run(), then
 * checks the returned status, the captured progress text and, over a separate pool, what the
 * database holds. Applied files are recorded in that database, so successive runs within one test
 * build on each other and their order matters. The last two tests do without the fixture and check
 * the helper that makes the test databases.
 */
#include "platform/db/migrate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/db/advisory.h"
#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

namespace fs = std::filesystem;

TEST(MigrationRules, SafetyClasses) {
  struct Case {
    const char* sql;
    MigrationSafety want;
  };
  // Markers match in any case but need the exact blanks. The sixth row carries both markers and a
  // truncate and is still Ordinary, because allow-destructive-auto is looked at first; the last
  // row is Ordinary because its marker is not recognised and SELECT 1 holds nothing destructive.
  const Case cases[] = {
      {"CREATE TABLE t (x int);", MigrationSafety::Ordinary},
      {"DROP TABLE t;", MigrationSafety::UnmarkedDestructive},
      {"-- orvek:migration destructive\nDROP TABLE t;", MigrationSafety::MarkedDestructive},
      {"-- ORVEK:MIGRATION DESTRUCTIVE\nSELECT 1;", MigrationSafety::MarkedDestructive},
      {"-- orvek:migration allow-destructive-auto\nDROP TABLE t;", MigrationSafety::Ordinary},
      {"-- orvek:migration destructive\n-- Orvek:Migration Allow-Destructive-Auto\ntruncate table t;",
       MigrationSafety::Ordinary},
      {"-- orvek:migration  destructive\nSELECT 1;", MigrationSafety::Ordinary},  // two blanks: no marker
  };
  for (const auto& c : cases) EXPECT_EQ(classifyMigrationSafety(c.sql), c.want) << c.sql;
}

// The search is over plain text, not parsed SQL: "x;DELETE FROM t" matches in the middle of the
// string, while a newline or tab in place of the single inner blank, as in "delete\nfrom t", gives
// no match.
TEST(MigrationRules, DestructiveTexts) {
  for (const char* yes : {"delete from t", "TRUNCATE TABLE t", "Drop Table t", "drop database x",
                          "alter table t drop column c", "x;DELETE FROM t WHERE true"}) {
    EXPECT_TRUE(containsDestructiveSQL(yes)) << yes;
  }
  // Each text needs its trailing blank.
  for (const char* no :
       {"drop table", "delete\nfrom t", "drop\ttable t", "truncate t", "drop index i", "dropped tables"}) {
    EXPECT_FALSE(containsDestructiveSQL(no)) << no;
  }
}

TEST(MigrationRules, SplittingAndStatementByStatement) {
  using V = std::vector<std::string>;
  struct Case {
    const char* sql;
    V want;
  };
  const Case cases[] = {
      {" a ;\n\n;b;  ;c", {"a", "b", "c"}},
      {" ;\n ", {}},
      // Semicolons inside texts, identifiers, comments and bodies stay put.
      {"SELECT 'x;y'; SELECT 2", {"SELECT 'x;y'", "SELECT 2"}},
      {"SELECT 'it''s;'; SELECT 2", {"SELECT 'it''s;'", "SELECT 2"}},
      {"SELECT E'a\\';b'; SELECT 2", {"SELECT E'a\\';b'", "SELECT 2"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},  // no E: the backslash is plain
      {"SELECT 1 AS \"a;b\"; SELECT 2", {"SELECT 1 AS \"a;b\"", "SELECT 2"}},
      {"SELECT 1 -- one; two\n; SELECT 2", {"SELECT 1 -- one; two", "SELECT 2"}},
      {"SELECT /* a; /* nested; */ b; */ 1; SELECT 2", {"SELECT /* a; /* nested; */ b; */ 1", "SELECT 2"}},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; SELECT 2",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", "SELECT 2"}},
      {"DO $body$ BEGIN PERFORM '$$;'; END $body$; SELECT 2",
       {"DO $body$ BEGIN PERFORM '$$;'; END $body$", "SELECT 2"}},
      {"PREPARE p AS SELECT $1; SELECT 2", {"PREPARE p AS SELECT $1", "SELECT 2"}},
      // A piece of nothing but comments is no statement.
      {"-- header only;\n/* and this; */", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSimpleSQLStatements(c.sql), c.want) << c.sql;
  EXPECT_TRUE(migrationNeedsStatementByStatement("create index concurrently i on t (x)"));
  EXPECT_TRUE(migrationNeedsStatementByStatement("DROP INDEX CONCURRENTLY IF EXISTS i"));
  // The phrase must stand in the text as written: a second blank, or a word between CREATE and
  // INDEX, and the file is not picked out for running statement by statement.
  EXPECT_FALSE(migrationNeedsStatementByStatement("CREATE INDEX  CONCURRENTLY i ON t (x)"));
  EXPECT_FALSE(migrationNeedsStatementByStatement("CREATE UNIQUE INDEX CONCURRENTLY i ON t (x)"));
}

// The blanks between the keywords may be of any number and kind, newline included, unlike in the
// destructive and CONCURRENTLY searches.
TEST(MigrationRules, StatementsWrittenToRunAgain) {
  for (const char* yes : {"CREATE TABLE IF NOT EXISTS t (x int)", "create index if  not\nexists i on t (x)",
                          "ALTER TABLE t ADD COLUMN IF NOT EXISTS c int",
                          "CREATE OR REPLACE FUNCTION f() ...", "create or replace view v as select 1"}) {
    EXPECT_TRUE(statementWrittenIdempotent(yes)) << yes;
  }
  // The last two hold the right words only inside comments, which do not count; otherwise a remark
  // in a file could turn a real conflict into a skipped one.
  for (const char* no :
       {"CREATE TABLE t (x int)", "ALTER TABLE t ADD COLUMN c int", "CREATE TABLE t (x int) -- IF NOT EXISTS",
        "CREATE TABLE /* or replace */ t (x int)"}) {
    EXPECT_FALSE(statementWrittenIdempotent(no)) << no;
  }
}

TEST(MigrationRules, SafeAlreadyApplied) {
  // Builds a database error with a chosen SQLSTATE; the default message "x" matches no wording, so
  // the first three checks below can pass on the state alone.
  auto with_state = [](const char* s, const char* msg = "x") {
    Error e(ErrorCode::Database, msg);
    e.set_sqlstate(s);
    return e;
  };
  EXPECT_TRUE(safeAlreadyApplied(with_state("42701")));
  EXPECT_TRUE(safeAlreadyApplied(with_state("42710")));
  // The state must still be found after the error has been wrapped with context.
  EXPECT_TRUE(safeAlreadyApplied(with_state("42P07").wrap("outer")));
  // This state is not one of the duplicate codes, so the message decides. The next check has no
  // state set at all and also passes on its wording.
  EXPECT_TRUE(safeAlreadyApplied(with_state("42P16", "ERROR: relation \"x\" already exists")));
  EXPECT_TRUE(safeAlreadyApplied(Error("column \"c\" does not exist; check that column/key exists")));
  EXPECT_FALSE(safeAlreadyApplied(with_state("42601", "syntax error")));
  EXPECT_FALSE(safeAlreadyApplied(Error("permission denied")));
}

// A migrations directory and schema file that vanish with the test.
class Files {
 public:
  // mkdtemp writes the unique name over the X's in place, so the template must be a writable array
  // and not a pointer to a literal. Only the migrations directory is made here; the schema file
  // appears when a test writes it.
  Files() {
    char tmpl[] = "/tmp/meshd-migrate-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directory(dir());
  }
  // Pass Files by reference, as log_file does: a copy's destructor would remove the directory the
  // original still uses.
  ~Files() { fs::remove_all(root_); }
  std::string dir() const { return root_ + "/migrations"; }
  std::string schema() const { return root_ + "/schema.sql"; }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // run can read it. An existing file is truncated, which lets a test replace a migration under
  // the same name.
  void write(const std::string& path, std::string_view text) const { std::ofstream(path) << text; }
  void migration(const std::string& name, std::string_view text) const { write(dir() + "/" + name, text); }

 private:
  std::string root_;
};

// What one run left behind. The texts are copied out once the runner has returned, so they hold
// its whole output and outlive the streams.
struct Outcome {
  Status status;
  std::string out, err;
};

// Gives each test its own database and files. side_ is a pool apart from the connection the runner
// opens from conn_string, so a test can inspect the database, or hold the advisory lock, as
// another session.
class MigrateTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may take url_ and side_ as
  // ready. The streamed error text is evaluated only on failure, the one case in which there is an
  // error to read.
  void SetUp() override {
    auto url = testing::emptyDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
    auto p = Pool::create(url_);
    ASSERT_TRUE(p.has_value());
    side_ = std::move(*p);
    // Both CREATE TABLE statements lack IF NOT EXISTS on purpose of the checks below: running the
    // baseline twice would fail. The serial column seq keeps the order in which migration files
    // wrote to applied_log.
    files_.write(files_.schema(),
                 "CREATE TABLE base_t (id int);\nCREATE TABLE applied_log (seq serial, name text);\n");
  }
  // Fills in only the options left empty, so a test overrides just what it is about; out and err
  // are replaced in every case. The options come by value, so a caller's object can be used for
  // several runs.
  Outcome run(MigrationOptions o = {}) {
    std::ostringstream out, err;
    if (o.conn_string.empty()) o.conn_string = url_;
    if (o.schema_path.empty()) o.schema_path = files_.schema();
    if (o.migrations_dir.empty()) o.migrations_dir = files_.dir();
    o.out = &out;
    o.err = &err;
    Status st = runMigrations(o);
    return Outcome{st, out.str(), err.str()};
  }
  // A failed query marks the test as failed and yields no rows. Callers that take [0] therefore
  // rely on a query that succeeds and gives at least one row, such as a count.
  Rows q(std::string_view sql, const std::vector<Param>& params = {}) {
    auto c = side_.acquire(test_ctx());
    EXPECT_TRUE(c.has_value());
    auto r = c->query(test_ctx(), sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    return r ? *r : Rows();
  }
  // Runs several statements in one call, which setup with functions and triggers needs. A failed
  // ASSERT leaves only this function: the calling test goes on, already marked as failed.
  void script(std::string_view sql) {
    auto c = side_.acquire(test_ctx());
    ASSERT_TRUE(c.has_value());
    auto st = c->exec_script(test_ctx(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }
  // Returns the first column in row order, so order matters in comparisons and the queries that
  // need it sort. A null becomes "?", which shows up as a mismatch instead of vanishing.
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    for (Row r : q(sql)) out.push_back(r.get<std::string>(0).value_or("?"));
    return out;
  }
  // to_regclass gives null for an unknown name instead of raising an error. It finds any relation,
  // so the index checks use this method too.
  bool table_exists(const char* name) {
    return q("SELECT to_regclass($1) IS NOT NULL", {name})[0].get<bool>(0).value_or(false);
  }
  // Writes a migration that logs its own file name: applied_log then shows which files really ran,
  // in what order and how often, apart from what the table migrations claims. The name goes into a
  // quoted SQL literal as it is, so it must hold no single quote.
  static void log_file(const Files& f, const std::string& name) {
    f.migration(name, "INSERT INTO applied_log (name) VALUES ('" + name + "');\n");
  }

  Files files_;
  std::string url_;
  Pool side_;
};

// The first progress line once a run has the lock. Output equal to this alone means the run got
// the lock and reported nothing after it; empty output means it never got that far.
constexpr const char* kLock = "[migrate:meshd] advisory lock acquired\n";

TEST_F(MigrateTest, EmptyDatabaseGetsBaselineThenFilesInByteOrder) {
  // Written out of order, so creation order cannot pass for sorting. Byte order compares character
  // by character: "10_a.sql" comes before "2_b.sql" because '1' is less than '2', where order by
  // number would swap them.
  for (const char* name : {"0010_a.sql", "0002_b.sql", "10_a.sql", "2_b.sql"}) log_file(files_, name);
  // These three must be ignored, and two of them would be noticed at once: the README text is not
  // valid SQL, and the nested file divides by zero.
  files_.migration("README.md", "not sql");
  files_.migration("0001_old.sql.bak", "not run");
  fs::create_directory(files_.dir() + "/nested");
  files_.write(files_.dir() + "/nested/0000_deep.sql", "SELECT 1/0;");

  Outcome first = run();
  ASSERT_TRUE(first.status.has_value()) << first.status.error().message();
  EXPECT_EQ(first.out, std::string(kLock) +
                           "[migrate:meshd] applied 0002_b.sql\n"
                           "[migrate:meshd] applied 0010_a.sql\n"
                           "[migrate:meshd] applied 10_a.sql\n"
                           "[migrate:meshd] applied 2_b.sql\n");
  EXPECT_EQ(first.err, "");
  using V = std::vector<std::string>;
  // The order of execution and the order of recording are checked separately, each by its own
  // serial-like column.
  EXPECT_EQ(column("SELECT name FROM applied_log ORDER BY seq"),
            (V{"0002_b.sql", "0010_a.sql", "10_a.sql", "2_b.sql"}));
  EXPECT_EQ(column("SELECT migration FROM migrations ORDER BY id"),
            (V{"0002_b.sql", "0010_a.sql", "10_a.sql", "2_b.sql"}));
  EXPECT_EQ(q("SELECT count(*) FROM migrations WHERE applied_at IS NULL")[0].get<int64_t>(0).value(), 0);

  // The baseline (whose CREATE TABLE would fail now) is not run again, nor any file.
  Outcome second = run();
  ASSERT_TRUE(second.status.has_value()) << second.status.error().message();
  EXPECT_EQ(second.out, std::string(kLock) +
                            "[migrate:meshd] baseline schema already established\n"
                            "[migrate:meshd] skip 0002_b.sql\n"
                            "[migrate:meshd] skip 0010_a.sql\n"
                            "[migrate:meshd] skip 10_a.sql\n"
                            "[migrate:meshd] skip 2_b.sql\n");
  EXPECT_EQ(q("SELECT count(*) FROM applied_log")[0].get<int64_t>(0).value(), 4);

  // The schema file is read even when no baseline is needed.
  MigrationOptions o;
  // The output stops after the lock line, so the schema file is read under the lock and before the
  // line about an established baseline.
  o.schema_path = "/nonexistent/schema.pgsql.sql";
  Outcome third = run(o);
  ASSERT_FALSE(third.status.has_value());
  EXPECT_EQ(third.status.error().message(),
            "read schema: open /nonexistent/schema.pgsql.sql: no such file or directory");
  EXPECT_EQ(third.out, kLock);
}

// A schema file of blanks runs nothing and a missing directory counts as one without files;
// neither is an error, and the table migrations is still created.
TEST_F(MigrateTest, BlankBaselineAndMissingDirectory) {
  files_.write(files_.schema(), "  \n\t\n");
  MigrationOptions o;
  o.migrations_dir = files_.dir() + "/missing";
  Outcome r = run(o);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, kLock);
  EXPECT_TRUE(table_exists("public.migrations"));
  EXPECT_FALSE(table_exists("base_t"));
}

TEST_F(MigrateTest, RecordedFileIsSkippedWithoutReadingIt) {
  // A directory with a .sql name cannot be read as a file.
  fs::create_directory(files_.dir() + "/0001_unreadable.sql");
  // The failed run has already created the table migrations, and the insert below depends on it.
  // Once the name is recorded there, the same unreadable entry no longer stops a run.
  Outcome bad = run();
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error().message(), "read migration 0001_unreadable.sql: read " + files_.dir() +
                                              "/0001_unreadable.sql: is a directory");
  q("INSERT INTO migrations (migration) VALUES ('0001_unreadable.sql')");
  Outcome ok = run();
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  EXPECT_NE(ok.out.find("[migrate:meshd] skip 0001_unreadable.sql\n"), std::string::npos) << ok.out;
}

TEST_F(MigrateTest, FailureKeepsEarlierFilesAndGivesTheLockBack) {
  log_file(files_, "0001_ok.sql");
  files_.migration("0002_bad.sql", "CREATE TABLE half_t (x int);\nSELEC broken;\n");
  // Comes after the failing file, so its absence from the records shows that the run stops at the
  // first error instead of going on to later files.
  log_file(files_, "0003_never.sql");
  Outcome r = run();
  ASSERT_FALSE(r.status.has_value());
  const std::string msg = r.status.error().message();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // leaves the rest of the server's message open. The same form is used further down.
  EXPECT_EQ(msg.rfind("apply migration 0002_bad.sql: ERROR: syntax error", 0), 0u) << msg;
  EXPECT_EQ(r.status.error().sqlstate(), "42601");
  using V = std::vector<std::string>;
  EXPECT_EQ(column("SELECT migration FROM migrations ORDER BY id"), V{"0001_ok.sql"});
  EXPECT_FALSE(table_exists("half_t"));  // the script ran as one implicit transaction
  // An advisory lock belongs to the session that took it, so another session can get it only if
  // the failed run released it. The key text must be the runner's own, or this would succeed in
  // any case.
  auto c = side_.acquire(test_ctx());
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(try_advisory_lock(test_ctx(), *c, std::string("orvek-relay:migrations")).value());
}

TEST_F(MigrateTest, DestructiveFilesNeedAMarkerOrAFlag) {
  // Sets up the baseline while there are no migration files, so each later run turns on its one
  // pending file.
  ASSERT_TRUE(run().status.has_value());
  script("CREATE TABLE doomed (x int); CREATE TABLE keep_me (x int); CREATE TABLE auto_doomed (x int)");

  // Unmarked: refused, also with --skip-destructive.
  files_.migration("0001_drop.sql", "DROP TABLE doomed;\n");
  // skip_destructive applies only to files that carry the marker; for unmarked destructive SQL it
  // changes nothing, and the run is refused with the same message.
  for (bool skip : {false, true}) {
    MigrationOptions o;
    o.skip_destructive = skip;
    Outcome r = run(o);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(),
              "pending migration 0001_drop.sql contains destructive SQL but is not explicitly marked");
  }
  EXPECT_TRUE(table_exists("doomed"));
  MigrationOptions allow;
  allow.allow_destructive = true;
  Outcome allowed = run(allow);
  ASSERT_TRUE(allowed.status.has_value()) << allowed.status.error().message();
  EXPECT_NE(allowed.out.find("[migrate:meshd] applied 0001_drop.sql\n"), std::string::npos);
  EXPECT_FALSE(table_exists("doomed"));

  // The allow-destructive-auto marker lets it run without a flag.
  files_.migration("0002_auto.sql", "-- orvek:migration allow-destructive-auto\nDROP TABLE auto_doomed;\n");
  // 0001_drop.sql is recorded by now, so only the new file is pending and the default options are
  // enough.
  Outcome autorun = run();
  ASSERT_TRUE(autorun.status.has_value()) << autorun.status.error().message();
  EXPECT_FALSE(table_exists("auto_doomed"));

  // Marked destructive in capitals: refused without flags, recorded unrun with --skip-destructive, and
  // never run later, even when allowed.
  files_.migration("0003_marked.sql", "-- ORVEK:MIGRATION DESTRUCTIVE\nDROP TABLE keep_me;\n");
  Outcome refused = run();
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().message(),
            "pending migration 0003_marked.sql is marked destructive; pass --allow-destructive or "
            "--skip-destructive");
  MigrationOptions skip;
  skip.skip_destructive = true;
  Outcome skipped = run(skip);
  ASSERT_TRUE(skipped.status.has_value()) << skipped.status.error().message();
  EXPECT_NE(skipped.out.find("[migrate:meshd] skipped destructive 0003_marked.sql\n"), std::string::npos)
      << skipped.out;
  EXPECT_TRUE(table_exists("keep_me"));
  // Recording is what counts, not running: the skipped file has its row in migrations, so allowing
  // destructive files afterwards no longer reaches it and keep_me survives.
  Outcome later = run(allow);
  ASSERT_TRUE(later.status.has_value());
  EXPECT_NE(later.out.find("[migrate:meshd] skip 0003_marked.sql\n"), std::string::npos) << later.out;
  EXPECT_TRUE(table_exists("keep_me"));
}

TEST_F(MigrateTest, ConcurrentIndexRunsStatementByStatement) {
  // As one script this would fail: CREATE INDEX CONCURRENTLY cannot run inside a transaction block.
  files_.migration("0001_conc.sql",
                   "CREATE TABLE conc_t (x int);\n"
                   "CREATE INDEX CONCURRENTLY conc_t_x ON conc_t (x);\n");
  // The index needs the table from the statement before it, so the first statement must already
  // have taken effect when the second one runs.
  Outcome r = run();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_TRUE(table_exists("conc_t_x"));

  // A semicolon inside a literal or a function body does not cut the statement.
  files_.migration(
      "0002_literal.sql",
      "CREATE TABLE lit_t (s text);\n"
      "DROP INDEX CONCURRENTLY conc_t_x;\n"
      "INSERT INTO lit_t VALUES ('a;b');\n"
      "CREATE FUNCTION lit_f() RETURNS text AS $$\nBEGIN\n  RETURN 'x;y';\nEND;\n$$ LANGUAGE plpgsql;\n");
  Outcome lit = run();
  ASSERT_TRUE(lit.status.has_value()) << lit.status.error().message();
  EXPECT_EQ(column("SELECT s FROM lit_t"), std::vector<std::string>{"a;b"});
  EXPECT_EQ(column("SELECT lit_f()"), std::vector<std::string>{"x;y"});
  EXPECT_FALSE(table_exists("conc_t_x"));

  // A statement that fails stops the file, which is not recorded: the next
  // run tries it again.
  files_.migration("0003_conc_bad.sql",
                   "CREATE INDEX CONCURRENTLY IF NOT EXISTS lit_t_s ON lit_t (s);\n"
                   "CREATE INDEX CONCURRENTLY lit_t_nope ON lit_t (nope);\n");
  // The first index was built outside any transaction, so it stays although the file failed and
  // has no record.
  Outcome bad = run();
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(
      bad.status.error().message().rfind("apply migration 0003_conc_bad.sql: ERROR: column \"nope\"", 0), 0u)
      << bad.status.error().message();
  EXPECT_EQ(
      q("SELECT count(*) FROM migrations WHERE migration = '0003_conc_bad.sql'")[0].get<int64_t>(0).value(),
      0);
  // The retry runs the file from the top and meets lit_t_s again. IF NOT EXISTS lets that
  // statement pass, which a file on this path needs for every statement that may already have
  // taken effect.
  files_.migration("0003_conc_bad.sql",
                   "CREATE INDEX CONCURRENTLY IF NOT EXISTS lit_t_s ON lit_t (s);\n"
                   "CREATE INDEX CONCURRENTLY lit_t_s2 ON lit_t (s);\n");
  Outcome again = run();
  ASSERT_TRUE(again.status.has_value()) << again.status.error().message();
  EXPECT_TRUE(table_exists("lit_t_s2"));
}

TEST_F(MigrateTest, FileAndRecordCommitTogether) {
  // This run creates the table migrations, on which the trigger below is placed.
  ASSERT_TRUE(run().status.has_value());
  // The record of this one file fails: the file's own changes must go with it.
  script(
      "CREATE FUNCTION refuse_record() RETURNS trigger AS $$ BEGIN "
      "IF NEW.migration = '0001_made.sql' THEN RAISE EXCEPTION 'record refused'; END IF; RETURN NEW; END $$ "
      "LANGUAGE plpgsql; "
      "CREATE TRIGGER refuse_record BEFORE INSERT ON migrations FOR EACH ROW EXECUTE FUNCTION "
      "refuse_record()");
  files_.migration("0001_made.sql",
                   "CREATE TABLE made_t (x int);\nINSERT INTO applied_log (name) VALUES ('made');\n");
  Outcome r = run();
  ASSERT_FALSE(r.status.has_value());
  // The prefix is "record migration" and not "apply migration": it tells that the file itself went
  // through and its record failed.
  EXPECT_EQ(r.status.error().message().rfind("record migration 0001_made.sql: ERROR: record refused", 0), 0u)
      << r.status.error().message();
  EXPECT_FALSE(table_exists("made_t"));
  EXPECT_EQ(q("SELECT count(*) FROM applied_log")[0].get<int64_t>(0).value(), 0);
  // The applied line must not appear for a file whose changes were rolled back.
  EXPECT_EQ(r.out.find("applied 0001_made.sql"), std::string::npos) << r.out;

  // Once the record can be written, file and record arrive together.
  script("DROP TRIGGER refuse_record ON migrations");
  // With no record from the failed attempt the file is pending again. A count of 1 below confirms
  // that the first attempt left no row behind.
  Outcome ok = run();
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().message();
  EXPECT_TRUE(table_exists("made_t"));
  EXPECT_EQ(q("SELECT count(*) FROM applied_log")[0].get<int64_t>(0).value(), 1);
}

TEST_F(MigrateTest, AlreadyExistingObjectsAreSkippedOnlyForStatementsMeantToRunAgain) {
  ASSERT_TRUE(run().status.has_value());
  // A plain CREATE TABLE of a table that exists is a real conflict: nothing of
  // the file stays and nothing is recorded.
  files_.migration("0001_again.sql",
                   "CREATE TABLE base_t (id int);\nINSERT INTO applied_log (name) VALUES ('x');\n");
  Outcome plain = run();
  ASSERT_FALSE(plain.status.has_value());
  EXPECT_EQ(plain.status.error().sqlstate(), "42P07");
  EXPECT_EQ(plain.status.error().message().rfind(
                "apply migration 0001_again.sql: ERROR: relation \"base_t\" already exists", 0),
            0u)
      << plain.status.error().message();
  EXPECT_EQ(
      q("SELECT count(*) FROM migrations WHERE migration = '0001_again.sql'")[0].get<int64_t>(0).value(), 0);
  EXPECT_EQ(q("SELECT count(*) FROM applied_log")[0].get<int64_t>(0).value(), 0);

  // A statement written to run again that still meets its object (an enum
  // holds the table's type name) is passed over; the file's other statements
  // run, and file and record commit.
  script("CREATE TYPE taken_name AS ENUM ('a')");
  files_.migration("0001_again.sql",
                   "CREATE TABLE IF NOT EXISTS taken_name (id int);\n"
                   "INSERT INTO applied_log (name) VALUES ('after');\n");
  Outcome r = run();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  // One file gives both lines: the safe-skip for the statement passed over, then the applied line
  // for the file as a whole.
  EXPECT_NE(r.out.find("[migrate:meshd] already applied (safe-skip) 0001_again.sql\n"
                       "[migrate:meshd] applied 0001_again.sql\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(
      q("SELECT count(*) FROM migrations WHERE migration = '0001_again.sql'")[0].get<int64_t>(0).value(), 1);
  // An error normally aborts the whole PostgreSQL transaction, so this row shows that only the
  // failed statement was undone and the rest of the file went on.
  EXPECT_EQ(column("SELECT name FROM applied_log"), std::vector<std::string>{"after"});
}

TEST_F(MigrateTest, OwnershipConflictInBaselineIsNotFatal) {
  // Roles belong to the whole server and not to one database, so the pid keeps test processes
  // running at once apart. DROP ROLE IF EXISTS clears one left under the same pid.
  const std::string role = "mig_owner_" + std::to_string(::getpid());
  // Created over side_, so it belongs to the test's usual user and the new role may not alter it.
  // The role does get CREATE on the schema, since the runner must create the table migrations as
  // that role.
  q("CREATE TABLE owned_elsewhere (x int)");
  auto c = side_.acquire(test_ctx());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->exec_script(test_ctx(), "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                                             " LOGIN; GRANT CREATE ON SCHEMA public TO " + role)
                  .has_value());
  c->release();
  files_.write(files_.schema(), "ALTER TABLE owned_elsewhere ADD COLUMN y int;\n");
  MigrationOptions o;
  // Joined with "&", so the URL must already have a query part; the user given there is the one
  // the runner connects as.
  o.conn_string = url_ + "&user=" + role;
  Outcome r = run(o);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.err,
            "[migrate:meshd] baseline schema skipped after ownership conflict: ERROR: must be owner of table "
            "owned_elsewhere (SQLSTATE 42501)\n");
  // The run went on past the skipped baseline to its own bookkeeping.
  EXPECT_TRUE(table_exists("public.migrations"));
}

TEST_F(MigrateTest, TwoRunsAtOnceTakeTurns) {
  for (const char* name : {"0001_a.sql", "0002_b.sql", "0003_c.sql"}) log_file(files_, name);
  // The test takes the lock first, so both runs are sure to queue; otherwise one could finish
  // before the other starts and nothing would be tested about waiting.
  auto holder = side_.acquire(test_ctx());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(advisory_lock(test_ctx(), *holder, std::string("orvek-relay:migrations")).has_value());

  Outcome a, b;
  {
    // Leaving the block joins both threads, so a and b, declared outside it, are complete when
    // they are read below.
    std::jthread ta([&] { a = run(); });
    std::jthread tb([&] { b = run(); });
    // Both wait on the lock before either can start.
    EXPECT_TRUE(eventually([&] {
      return q("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")[0]
                 .get<int64_t>(0)
                 .value_or(0) == 2;
    }));
    // Each Outcome is assigned only when its run returns, so an empty text here means that neither
    // run has ended. Reading is fine while both threads wait for the lock, hence before the
    // unlock.
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(b.out, "");
    ASSERT_TRUE(advisory_unlock(test_ctx(), *holder, std::string("orvek-relay:migrations")).value());
  }
  ASSERT_TRUE(a.status.has_value()) << a.status.error().message();
  ASSERT_TRUE(b.status.has_value()) << b.status.error().message();
  const std::string applied = std::string(kLock) +
                              "[migrate:meshd] applied 0001_a.sql\n"
                              "[migrate:meshd] applied 0002_b.sql\n"
                              "[migrate:meshd] applied 0003_c.sql\n";
  const std::string skipped = std::string(kLock) +
                              "[migrate:meshd] baseline schema already established\n"
                              "[migrate:meshd] skip 0001_a.sql\n"
                              "[migrate:meshd] skip 0002_b.sql\n"
                              "[migrate:meshd] skip 0003_c.sql\n";
  // Which run gets the lock first is not fixed, so either may be the one that applies; the other
  // must then find everything recorded. A mix of applied and skipped files in one run would fail
  // both halves.
  EXPECT_TRUE((a.out == applied && b.out == skipped) || (a.out == skipped && b.out == applied))
      << "a:\n"
      << a.out << "b:\n"
      << b.out;
  EXPECT_EQ(q("SELECT count(*) FROM applied_log")[0].get<int64_t>(0).value(), 3);
}

TEST_F(MigrateTest, HeldLockEndsTheRunAtItsDeadline) {
  log_file(files_, "0001_a.sql");
  auto holder = side_.acquire(test_ctx());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(advisory_lock(test_ctx(), *holder, std::string("orvek-relay:migrations")).has_value());
  MigrationOptions o;
  // Replaces the default of 30 seconds; the wait for the lock counts against this limit, so a held
  // lock cannot block a run beyond it.
  o.timeout = 300ms;
  Outcome r = run(o);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().code(), ErrorCode::Timeout);
  const std::string msg = r.status.error().message();
  EXPECT_EQ(msg.rfind("acquire migration advisory lock: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("context deadline exceeded"), std::string::npos) << msg;
  EXPECT_EQ(r.out, "");
  // No output and no table: the run changes nothing in the database before it holds the lock.
  EXPECT_FALSE(table_exists("public.migrations"));
}

// Databases left by an earlier process whose pid came round again must not
// stop a new test from getting its own.
TEST(TestDatabaseTest, NamesTakenByAnEarlierProcessAreSkipped) {
  auto base = Pool::create(std::getenv("MESHD_TEST_DATABASE_URL"));
  ASSERT_TRUE(base.has_value());
  auto c = base->acquire(test_ctx());
  ASSERT_TRUE(c.has_value());
  const long pid = static_cast<long>(::getpid());
  // The first serials this process would use; a name that already exists
  // (left by an earlier process with this pid) is just as taken.
  std::vector<std::string> taken;
  for (long serial = 1; serial <= 8; ++serial) {
    taken.push_back(testing::databaseName("recycled_pid", pid, serial));
    auto st = c->exec_script(test_ctx(), "CREATE DATABASE \"" + taken.back() + "\"");
    if (!st) {
      // 42P04 is PostgreSQL's code for a database that already exists, which serves the test as
      // well as a new one. Another error would leave a serial free and make the check below mean
      // less.
      ASSERT_EQ(st.error().sqlstate(), "42P04") << st.error().message();
    }
  }
  auto url = testing::emptyDatabase("recycled_pid");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // The database name lies between the last "/" and the "?". Without a "?" find gives npos, and
  // substr then keeps the whole rest.
  std::string got = url->substr(url->rfind('/') + 1);
  got = got.substr(0, got.find('?'));
  EXPECT_EQ(std::find(taken.begin(), taken.end(), got), taken.end()) << got;
  (void)c->exec_script(test_ctx(), "DROP DATABASE \"" + got + "\"");
  for (const auto& name : taken) (void)c->exec_script(test_ctx(), "DROP DATABASE \"" + name + "\"");
}

// A test process drops the databases it made when it exits, so a whole suite
// does not fill the server's disk; a forked child that exits drops only its own.
TEST(TestDatabaseTest, ExitingProcessDropsOnlyTheDatabasesItMade) {
  auto base = Pool::create(std::getenv("MESHD_TEST_DATABASE_URL"));
  ASSERT_TRUE(base.has_value());
  auto c = base->acquire(test_ctx());
  ASSERT_TRUE(c.has_value());
  // Made before the fork, so the child starts with a copy of whatever the helper remembers about
  // it; the child's exit must still leave this database alone.
  auto mine = testing::emptyDatabase("kept_by_parent");
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  auto nameOf = [](const std::string& url) {
    std::string n = url.substr(url.rfind('/') + 1);
    return n.substr(0, n.find('?'));
  };
  // A failed query also counts as absent. The final check that the parent's database exists uses
  // the same connection, so a broken one cannot let the test pass.
  auto exists = [&](const std::string& name) {
    auto r = c->query(test_ctx(), "SELECT count(*) FROM pg_database WHERE datname = $1", {name});
    return r && (*r)[0].get<int64_t>(0).value_or(0) == 1;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The child makes its own database and sends only the name through the pipe; an empty name
    // tells the parent that this failed. It must not use c, whose connection it shares with the
    // parent.
    auto url = testing::emptyDatabase("made_by_child");
    std::string name = url ? nameOf(*url) : std::string();
    (void)!::write(fds[1], name.data(), name.size());
    ::close(fds[1]);
    // exit runs the handlers registered for process end, which the clean-up needs, but not the
    // destructors of local variables, so base and c are not torn down in the child.
    std::exit(0);
  }
  ::close(fds[1]);
  std::string childDb;
  char buf[128];
  // read returns 0 only when no write end is open any more, which is why the parent closed its own
  // copy first; with it open, this loop would never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) childDb.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // The databases are dropped while the child exits, so the checks must wait until it has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(childDb.empty());
  EXPECT_FALSE(exists(childDb)) << childDb;
  EXPECT_TRUE(exists(nameOf(*mine)));
}

}  // namespace
}  // namespace platform::db::test
