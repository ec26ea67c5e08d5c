// meshctl as a new operator meets it: the built program, run in an empty
// working directory with only the environment a test gives it, against a real
// meshd, the harness PostgreSQL, loopback stubs for routes of other areas and
// a stand-in for the host's switch script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/db/advisory.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"
#include "support/tool_process.h"
#include "support/work_dir.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Both paths are macros that the build has to define, so these tests run the binaries it names;
// without the definitions this line does not compile.
const std::string kMeshctl = MESHCTL_BINARY_PATH, kSwitchStandin = SWITCH_STANDIN_PATH;

// Starts the program and waits for it to end, giving back its status, both output streams and the
// time taken. With no env argument the map is empty. Tests that need a working directory, or that
// look at a run in progress, use ToolProcess directly.
ToolRun meshctl(const std::vector<std::string>& args, const Env& env = {}) {
  return ToolProcess(kMeshctl, args, env).finish();
}

// An empty needle is found in every string, so a table row with an empty expected text would check
// nothing here. The result is a bool that the concurrent migration test adds up as 0 or 1.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// The result is a reference, so a value kept in a variable needs a named document that outlives
// it. A temporary such as r.json() lasts to the end of its full expression, which is enough inside
// one EXPECT_EQ.
const Json& at(const Json& v, std::string_view key) {
  return member(v, key);
}

// Compared with the whole of standard error, so a command added to or moved within the tool's
// usage line has to be changed here too, down to the final newline.
constexpr const char* kTopUsage =
    "usage: meshctl {setup|install-auth|sync|doctor|package|deploy|db|update|ledger|network|shards|committee|"
    "budget|data-availability|settlement|operation|wallet|zk|admin|governance|openapi|health|version}\n";

// ---------------------------------------------------------------------------
// The command line itself.

TEST(MeshctlCommandLine, UsageVersionAndFlagRules) {
  // No command and an unknown command get the same answer: exit 2, the usage on standard error and
  // nothing on standard output. The empty vector has no args[0], which is why the failure message
  // tests for it first.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"bogus"}}) {
    ToolRun r = meshctl(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, kTopUsage);
    EXPECT_EQ(r.out, "");
  }
  ToolRun version = meshctl({"version"});
  ToolRun dashed = meshctl({"--version"});
  EXPECT_EQ(version.status, 0);
  // FullMatch covers the entire output, so one line of three parts is accepted and nothing else. A
  // line such as "meshctl 1.2.3 2026-01-02T03:04:05Z" matches, and so does one ending in an offset
  // like +02:00.
  EXPECT_TRUE(RE2::FullMatch(version.out, R"(meshctl \S+ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)"))
      << version.out;
  EXPECT_EQ(dashed.out, version.out);
  // version with flags but neither --local nor --url: the build line, no request.
  EXPECT_EQ(meshctl({"version", "--local=false"}).out, version.out);

  // errHas is looked for anywhere in standard error, also for the help rows, where the status is
  // 0. Help that a flag set prints therefore goes to standard error and not to standard output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  };
  // The rows fix which mistakes exit 2 and which exit 1. An unknown flag or a bad flag value is 2,
  // while a well-formed call that the command itself turns down, such as --apply together with
  // --dry-run, is 1. The bare "5" fails because a duration needs a unit, as in "5s". The --url row
  // shows that ledger replay has no such flag.
  const std::vector<Case> cases = {
      {{"health", "--bogus"}, 2, "flag provided but not defined: -bogus\nusage of health:\n"},
      {{"health", "-h"}, 0, "usage of health:\n"},
      {{"health", "--help"}, 0, "  -timeout duration\n      health timeout (default 30s)\n"},
      {{"health", "--timeout", "5"}, 2, "invalid value \"5\" for flag -timeout: parse error"},
      {{"db", "migrate", "--timeout"}, 2, "flag needs an argument: -timeout"},
      {{"governance", "reconcile", "-apply=maybe"}, 2, "invalid boolean value \"maybe\" for -apply"},
      {{"db"}, 2, "usage: meshctl db migrate [--env FILE]"},
      {{"sync"}, 2, "usage: meshctl sync {status|"},
      {{"sync", "anti-entropy"}, 2, "usage: meshctl sync {status|"},
      {{"sync", "reconcile"}, 2, "usage: meshctl sync reconcile --dry-run [--url URL]\n"},
      {{"sync", "bootstrap", "run", "--dry-run"}, 2, "--from is required\n"},
      {{"ledger"}, 2, "usage: meshctl ledger {status|"},
      {{"ledger", "replay"}, 1, "ERROR: ledger replay requires --dry-run\n"},
      {{"ledger", "replay", "--url", "x"}, 2, "flag provided but not defined: -url"},
      {{"deploy"}, 2, "usage: meshctl deploy {status|rollback}\n"},
      {{"zk", "billing", "nope"},
       2,
       "usage: meshctl zk billing {dry-run|run-due|rebuild-balances} [--url URL]\n"},
      {{"budget", "nope"}, 2, "usage: meshctl budget {status|leases|tickets}"},
      {{"budget", "status"}, 1, "ERROR: --wallet is required\nusage: meshctl budget {status|leases|tickets}"},
      {{"budget", "nope", "--wallet", "w"}, 2, "usage: meshctl budget {status|leases|tickets}"},
      {{"admin"}, 2, "usage: meshctl admin password-status\n"},
      {{"governance", "reconcile", "--apply", "--dry-run"},
       1,
       "ERROR: --apply and --dry-run are mutually exclusive\n"},
      {{"governance", "reconcile", "--url", "  "}, 1, "ERROR: governance reconcile: relay URL is empty\n"},
      {{"settlement", "verify"}, 1, "ERROR: --height, --batch or --hash is required\n"},
  };
  // Each row has at least one argument, so args[0] can label a failure without a check.
  for (const auto& c : cases) {
    ToolRun r = meshctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_TRUE(contains(r.err, c.errHas)) << c.args[0] << "\n" << r.err;
  }
  // Nothing was asked of a node by the dry-run-only replay.
  ToolRun replay = meshctl({"ledger", "replay", "--dry-run"});
  // The exit status is 0 although the report says not_implemented, so a script has to read the
  // status member to tell this from real work.
  EXPECT_EQ(replay.status, 0);
  EXPECT_EQ(at(replay.json(), "status"), Json("not_implemented"));
}

// Covers three commands that need no node: package verify, openapi validate and admin
// password-status. They work on files under temporary directories, and root is shared by all three
// parts.
TEST(MeshctlCommandLine, InstallationChecksAndAdminSecret) {
  // A trailing slash marks an entry to be created as a directory; the others become files. The
  // first entry matters as well, because it is the one named when the root is empty.
  constexpr const char* kPackage[] = {"/usr/bin/orvek-relay",
                                      "/usr/bin/meshctl",
                                      "/usr/lib/orvek-relay/lattix",
                                      "/usr/lib/orvek-relay/zero-downtime-switch",
                                      "/etc/orvek/relay/relay.env.example",
                                      "/etc/orvek/relay.env.d/",
                                      "/etc/orvek/relay/updater.env.example",
                                      "/etc/orvek/relay/peers.json.example",
                                      "/etc/orvek/relay/release-policy.json.example",
                                      "/lib/systemd/system/orvek-relay.service",
                                      "/lib/systemd/system/orvek-relay@.service",
                                      "/lib/systemd/system/orvek-relay-updater.service",
                                      "/lib/systemd/system/orvek-relay-updater.timer",
                                      "/usr/share/orvek/relay/sql/schema.pgsql.sql",
                                      "/usr/share/orvek/relay/sql/migrations/",
                                      "/usr/share/orvek-relay/sql/migrations/",
                                      "/usr/share/orvek-relay/systemd/orvek-relay.service",
                                      "/usr/share/orvek-relay/systemd/orvek-relay@.service",
                                      "/usr/share/orvek-relay/systemd/orvek-relay-updater.service",
                                      "/usr/share/orvek-relay/systemd/orvek-relay-updater.timer",
                                      "/usr/share/orvek/relay/public/docs/index.html",
                                      "/usr/share/orvek/relay/public/docs/relay.json",
                                      "/usr/share/orvek/relay/public/docs/openapi.json",
                                      "/usr/share/orvek/relay/public/favicon.svg",
                                      "/usr/share/doc/orvek-relay/changelog.gz",
                                      "/usr/share/doc/orvek-relay/package-install.md"};
  WorkDir root;
  ToolRun none = meshctl({"package", "verify", "--root", root.path().string()});
  EXPECT_EQ(none.status, 1);
  // All paths are missing here, yet the whole of standard error is one line with the first of
  // them, so the check ends at its first miss.
  EXPECT_EQ(none.err, "ERROR: missing package path: /usr/bin/orvek-relay\n");
  // The loop variable is a std::string built from each pointer, which gives it ends_with and
  // substr.
  for (std::string p : kPackage) {
    if (p.ends_with("/")) {
      // substr(1) drops the leading slash so that the path is taken relative to the temporary
      // root: /etc/x/ becomes etc/x/ below it.
      std::filesystem::create_directories(root.file(p.substr(1)));
    } else {
      // The content is a single letter even for the JSON and unit files, and verify still passes
      // below, so it checks that paths exist and not what they hold.
      root.write(p.substr(1), "x");
    }
  }
  ToolRun all = meshctl({"package", "verify", "--root", root.path().string()});
  EXPECT_EQ(all.status, 0) << all.err;
  // Piped: compact JSON.
  EXPECT_EQ(all.out, "{\"ok\":true,\"package\":\"orvek-relay\"}\n");
  // With one later entry gone and the rest in place, the error has to name that entry, which shows
  // that the check goes on past the first path.
  std::filesystem::remove(root.file("usr/bin/meshctl"));
  ToolRun one = meshctl({"package", "verify", "--root", root.path().string()});
  EXPECT_EQ(one.err, "ERROR: missing package path: /usr/bin/meshctl\n");
  EXPECT_EQ(meshctl({"package"}).status, 2);

  // err is matched as a prefix, and an empty prefix matches everything. The rows that succeed
  // therefore rest on the exit status and on the file member checked further down.
  struct Doc {
    const char* text;
    int status;
    std::string err;
  };
  // The rule these rows pin down is presence and not type: null and 3 are accepted as values of
  // openapi. A string of blanks counts as missing. A top-level array is refused with the same
  // opening words but its own reason, so that row stops at the colon.
  const Doc docs[] = {
      {R"({"openapi":"3.1.0"})", 0, ""},
      {R"({"openapi":null})", 0, ""},
      {R"({"openapi":3})", 0, ""},
      {R"({"info":{}})", 1, "ERROR: invalid OpenAPI JSON: missing openapi field\n"},
      {R"({"openapi":"  "})", 1, "ERROR: invalid OpenAPI JSON: missing openapi field\n"},
      {R"([1])", 1, "ERROR: invalid OpenAPI JSON: "},
  };
  for (const auto& d : docs) {
    // The same file name is written for each row, so every run reads the text of its own row.
    const std::string file = root.write("doc.json", d.text);
    ToolRun r = meshctl({"openapi", "validate", "--file", file});
    EXPECT_EQ(r.status, d.status) << d.text << r.err;
    EXPECT_TRUE(r.err.starts_with(d.err)) << d.text << r.err;
    if (d.status == 0) {
      // The path comes back exactly as it was passed, not shortened or made relative.
      EXPECT_EQ(at(r.json(), "file"), Json(file));
    }
  }
  // A file that cannot be opened gets a read error, which keeps it apart from the invalid JSON
  // errors above.
  EXPECT_TRUE(meshctl({"openapi", "validate", "--file", root.file("none.json")})
                  .err.starts_with("ERROR: read OpenAPI file: "));

  // A checkout ships the document both commands look for: openapi validate
  // run from the checkout's root with its default file, and the package's
  // public tree as the checkout has it.
  WorkDir checkout;
  // A link is enough because the command just reads the tree, and it keeps the test on the
  // documents of the checkout as they are now.
  std::filesystem::create_symlink(std::filesystem::path(MESHD_SOURCE_DIR) / "public",
                                  checkout.file("public"));
  // The default file is a relative path, so the run needs the checkout directory as its working
  // directory. That is why this call goes through ToolProcess and not through meshctl().
  ToolRun shipped = ToolProcess(kMeshctl, {"openapi", "validate"}, {}, &checkout).finish();
  EXPECT_EQ(shipped.status, 0) << shipped.err;
  EXPECT_EQ(at(shipped.json(), "file"), Json("public/docs/relay.json"));
  WorkDir staged;
  for (std::string p : kPackage) {
    // The public entries are left out because the link made after the loop takes their place;
    // create_symlink fails if something is already at that path.
    if (p.starts_with("/usr/share/orvek/relay/public/")) continue;
    if (p.ends_with("/")) {
      std::filesystem::create_directories(staged.file(p.substr(1)));
    } else {
      staged.write(p.substr(1), "x");
    }
  }
  // The parent directory already exists, since the sql entries written in the loop lie beside
  // public under the same relay directory. The package's public files are then found through the
  // link.
  std::filesystem::create_symlink(std::filesystem::path(MESHD_SOURCE_DIR) / "public",
                                  staged.file("usr/share/orvek/relay/public"));
  ToolRun packaged = meshctl({"package", "verify", "--root", staged.path().string()});
  EXPECT_EQ(packaged.status, 0) << packaged.err;

  // The secret's presence only: the file is named, never read or shown.
  const std::string secret = root.write("admin.env", "ADMIN_OPERATOR_TOKEN=do-not-show\n");
  // A token of blanks counts as not set, so the report says false for it although the variable
  // exists.
  ToolRun blank = meshctl({"admin", "password-status"}, {{"ADMIN_OPERATOR_TOKEN", "  "}});
  EXPECT_EQ(blank.status, 0);
  EXPECT_EQ(at(blank.json(), "admin_operator_token_env"), Json(false));
  // The extra word after the sub-command is ignored: the run still exits 0 with a full report.
  ToolRun withFile = meshctl({"admin", "password-status", "extra"},
                             {{"ADMIN_OPERATOR_TOKEN", "t0ken"}, {"ORVEK_RELAY_ADMIN_ENV", secret}});
  EXPECT_EQ(withFile.status, 0);
  EXPECT_EQ(at(withFile.json(), "admin_operator_token_env"), Json(true));
  EXPECT_EQ(at(withFile.json(), "password_or_token_file"), Json(secret));
  EXPECT_EQ(at(withFile.json(), "password_or_token_present"), Json(true));
  // Looks for both secrets, the one inside the file and the one in the environment, so neither
  // source may leak into the report.
  EXPECT_FALSE(contains(withFile.out, "do-not-show") || contains(withFile.out, "t0ken"));
}

// ---------------------------------------------------------------------------
// health against real nodes.

TEST(MeshctlHealth, ReadyDrainingStartingAndUnreachable) {
  MeshdProcess ready;
  ASSERT_TRUE(ready.start()) << ready.log();
  // The slash added to the base URL is gone from the printed url, so the tool trims it before it
  // builds request paths or its report.
  ToolRun ok = meshctl({"health", "--url", ready.base_url() + "/", "--timeout", "5s"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true,\"url\":\"" + ready.base_url() + "\"}\n");
  // --local through MESHD_LISTEN.
  ToolRun local = meshctl({"health", "--local"}, {{"MESHD_LISTEN", ready.address()}});
  EXPECT_EQ(local.status, 0) << local.err;
  // With --url, version prints what the node answers and not the tool's own build line, so the
  // service member is the node's.
  ToolRun ver = meshctl({"version", "--url", ready.base_url()});
  EXPECT_EQ(ver.status, 0) << ver.err;
  EXPECT_EQ(at(ver.json(), "service"), Json("meshd")) << ver.out;

  // A second process is used so that draining does not change the node the earlier checks ran
  // against.
  MeshdProcess draining;
  ASSERT_TRUE(draining.start()) << draining.log();
  ASSERT_EQ(draining.request("POST", "/internal/drain/start").status, 200);
  ToolRun drained = meshctl({"health", "--url", draining.base_url(), "--timeout", "30s"});
  EXPECT_EQ(drained.status, 1);
  // The error names /readyz, whereas the unreachable node further down is reported at /healthz. A
  // draining node still passes the liveness request and fails at the readiness one.
  EXPECT_TRUE(drained.err.starts_with("ERROR: GET " + draining.base_url() + "/readyz: HTTP 503: {"))
      << drained.err;
  EXPECT_TRUE(contains(drained.err, "\"draining\"")) << drained.err;
  // The timeout given is 30s, so ending in under 20s shows that the draining answer stops the
  // retries early.
  EXPECT_LT(drained.took, 20s) << "a draining node is not waited for";
  EXPECT_EQ(drained.out, "");

  // A node still starting: refused, then 503 twice, then ready.
  FakePeer starting;
  ASSERT_TRUE(starting.started()) << starting.error();
  // These three answers are served in turn, and requests after them get the peer's default
  // success. Neither 503 says draining, so both are retried, unlike the answer of the draining
  // node above.
  starting.enqueue({{503, {}, R"({"ok":false,"status":"starting"})"},
                    {200, {}, R"({"ok":true})"},
                    {503, {}, R"({"ok":false})"}});
  ToolRun waited = meshctl({"health", "--url", starting.baseURL(), "--timeout", "20s"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  // Three queued answers and one complete pass over the two endpoints make five. A run that gave
  // up on an early 503, or that did not go back to the first endpoint after the second one failed,
  // would send fewer.
  EXPECT_GE(starting.count(), 5u);

  // Nothing listens: every attempt fails until the deadline.
  const int port = freeLoopbackPort();
  ToolRun refused =
      meshctl({"health", "--url", "http://127.0.0.1:" + std::to_string(port), "--timeout", "2s"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("ERROR: health failed: GET http://127.0.0.1:" + std::to_string(port) +
                                      "/healthz: "))
      << refused.err;
  // The bound sits 100ms under the 2s deadline to allow for timer and process measurement
  // differences, while still showing that the tool kept trying.
  EXPECT_GE(refused.took, 1900ms);
  // A zero timeout makes one attempt.
  ToolRun once = meshctl({"health", "--url", "http://127.0.0.1:" + std::to_string(port), "--timeout", "0"});
  EXPECT_EQ(once.status, 1);
  // The value 0 is accepted without a unit and is not read as "use the default", which would have
  // waited up to 30s.
  EXPECT_LT(once.took, 1500ms);
}

// ---------------------------------------------------------------------------
// db migrate on the harness PostgreSQL.

class MeshctlMigrate : public ::testing::Test {
 protected:
  // The database is named after the running test, so the tests of this fixture do not see each
  // other's tables. A failed ASSERT in SetUp makes GoogleTest skip the test body.
  void SetUp() override {
    auto url =
        platform::db::testing::emptyDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
    // applied_log records the order of execution, since its serial column numbers the rows as the
    // migrations insert them. Neither table uses IF NOT EXISTS, so running the schema a second
    // time would fail.
    schema_ = files_.write(
        "schema.sql", "CREATE TABLE base_t (id int);\nCREATE TABLE applied_log (seq serial, name text);\n");
    // Each migration writes its own file name to the log. The names are picked so that byte order
    // and numeric order differ: by number 2_b.sql would come before 10_a.sql, but by bytes "1"
    // sorts before "2".
    for (const char* name : {"0010_a.sql", "0002_b.sql", "10_a.sql", "2_b.sql"})
      files_.write(std::string("migrations/") + name,
                   std::string("INSERT INTO applied_log (name) VALUES ('") + name + "');\n");
  }
  // Gives the full command line with the database URL on it, so no env file is needed. Extra flags
  // go at the end, as with --timeout in the lock test.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"db",       "migrate", "--database-url", url_,
                                  "--schema", schema_,   "--migrations",   files_.file("migrations")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Returns the first column of all rows joined with commas, and an empty string for no rows. An
  // error comes back as its message instead of ending the test, so it shows up as the actual value
  // in the failed comparison.
  std::string query(const std::string& sql) {
    auto pool = platform::db::Pool::create(url_);
    if (!pool) return pool.error().message();
    auto ctx = platform::Context().with_timeout(30s);
    auto conn = pool->acquire(ctx);
    if (!conn) return conn.error().message();
    auto rows = conn->query(ctx, sql);
    if (!rows) return rows.error().message();
    std::string out;
    for (auto row : *rows) out += (out.empty() ? "" : ",") + std::string(row.text(0));
    return out;
  }
  // Holds the schema and the migrations directory for the length of one test; schema_ is a path
  // inside it.
  WorkDir files_;
  std::string url_, schema_;
};

// The runs build on each other: the first fills the database, the second finds everything
// recorded, and the third meets one new file.
TEST_F(MeshctlMigrate, AppliesInByteOrderThenSkipsAndRefusesUnmarkedDrops) {
  ToolRun first = meshctl(args());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string json =
      "{\"migrations\":\"" + files_.file("migrations") + "\",\"ok\":true,\"schema\":\"" + schema_ + "\"}\n";
  // The whole output is compared: the lock line, then one line per file in the order of execution,
  // then the JSON report. Anything new that the command prints on standard output breaks this.
  EXPECT_EQ(first.out,
            "[migrate:meshd] advisory lock acquired\n"
            "[migrate:meshd] applied 0002_b.sql\n"
            "[migrate:meshd] applied 0010_a.sql\n"
            "[migrate:meshd] applied 10_a.sql\n"
            "[migrate:meshd] applied 2_b.sql\n" +
                json);
  // Confirms the order from the database's side, independent of what the tool printed.
  EXPECT_EQ(query("SELECT name FROM applied_log ORDER BY seq"), "0002_b.sql,0010_a.sql,10_a.sql,2_b.sql");

  ToolRun second = meshctl(args());
  ASSERT_EQ(second.status, 0) << second.err;
  // The baseline line replaces a second run of the schema, and the four files are skipped because
  // the first run recorded them. The report is the same as the first one, so a repeat run counts
  // as success.
  EXPECT_EQ(second.out,
            "[migrate:meshd] advisory lock acquired\n"
            "[migrate:meshd] baseline schema already established\n"
            "[migrate:meshd] skip 0002_b.sql\n"
            "[migrate:meshd] skip 0010_a.sql\n"
            "[migrate:meshd] skip 10_a.sql\n"
            "[migrate:meshd] skip 2_b.sql\n" +
                json);

  files_.write("migrations/3_drop.sql", "DROP TABLE base_t;\n");
  // Even with --skip-destructive the unmarked file is an error and is not skipped over, so the run
  // exits 1 and names the file.
  ToolRun refused = meshctl(args({"--skip-destructive"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "ERROR: db migrate: pending migration 3_drop.sql contains destructive SQL but is not explicitly "
            "marked\n");
  // The table never had rows, so "0" means that it still exists. Had the DROP been run, query()
  // would have returned an error message here.
  EXPECT_EQ(query("SELECT count(*) FROM base_t"), "0");
  // The refused file is not recorded as applied either, so a later run will still find it pending.
  EXPECT_EQ(query("SELECT count(*) FROM migrations WHERE migration = '3_drop.sql'"), "0");

  // Without --database-url the env file names the database; an unconfigured one is refused.
  ToolRun unconfigured =
      meshctl({"db", "migrate", "--env", files_.write("relay.env", "DB_HOST=\n"), "--schema", schema_});
  // An env file whose DB_HOST is blank counts as no configuration, and the command says so before
  // it tries any connection.
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.err, "ERROR: db migrate: database is not configured in relay env\n");
}

// Plays a third migrator by holding the advisory lock itself, first against one run with a short
// timeout and then against two runs started together.
TEST_F(MeshctlMigrate, ConcurrentRunsTakeTurnsAndAHeldLockEndsAtTheTimeout) {
  auto pool = platform::db::Pool::create(url_);
  ASSERT_TRUE(pool);
  auto ctx = platform::Context().with_timeout(60s);
  // The lock belongs to this database session, so the same connection has to be kept until the
  // unlock below; another connection from the pool could not release it.
  auto holder = pool->acquire(ctx);
  ASSERT_TRUE(holder);
  // The text has to equal the lock name that meshctl uses. With any other name the runs would not
  // wait and the checks below would fail.
  ASSERT_TRUE(platform::db::advisory_lock(ctx, *holder, std::string("orvek-relay:migrations")));

  ToolRun timedOut = meshctl(args({"--timeout", "1s"}));
  EXPECT_EQ(timedOut.status, 1);
  EXPECT_TRUE(timedOut.err.starts_with("ERROR: db migrate: acquire migration advisory lock: "))
      << timedOut.err;
  EXPECT_TRUE(contains(timedOut.err, "deadline")) << timedOut.err;
  // The "lock acquired" line is printed after the lock is obtained, so a run that times out while
  // waiting leaves standard output empty.
  EXPECT_EQ(timedOut.out, "");

  // Both processes are started without waiting for either, which is what makes them compete for
  // the lock once it is released.
  ToolProcess a(kMeshctl, args(), {}), b(kMeshctl, args(), {});
  // Both wait while the lock is held: neither has printed its lock line.
  std::this_thread::sleep_for(1500ms);
  // out() is read while the processes are still running. The missing lock line is the sign of
  // waiting, as in the run that timed out.
  EXPECT_EQ(a.out(), "");
  EXPECT_EQ(b.out(), "");
  // value_or(false) makes the test stop both when the call fails and when the lock was not held,
  // since in either case the runs below could hang or prove nothing.
  ASSERT_TRUE(
      platform::db::advisory_unlock(ctx, *holder, std::string("orvek-relay:migrations")).value_or(false));
  ToolRun ra = a.finish(), rb = b.finish();
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  // The two bools add up as integers. A sum of 1 means that one run applied the file and the other
  // did not, without fixing which of them came first.
  const int applied = contains(ra.out, "applied 0002_b.sql") + contains(rb.out, "applied 0002_b.sql");
  const int skipped = contains(ra.out, "skip 0002_b.sql") + contains(rb.out, "skip 0002_b.sql");
  EXPECT_EQ(applied, 1) << ra.out << rb.out;
  EXPECT_EQ(skipped, 1) << ra.out << rb.out;
  // Four files ran once each, so four rows. Had both runs applied them, there would be eight.
  EXPECT_EQ(query("SELECT count(*) FROM applied_log"), "4");
  EXPECT_EQ(query("SELECT count(*) FROM migrations"), "4");
}

// ---------------------------------------------------------------------------
// Node queries against loopback stubs of other areas' routes.

TEST(MeshctlNodeQueries, RequestsAsSent) {
  // Without a handler or queued answers the peer replies with {"ok":true}, which is the output
  // each row below expects.
  FakePeer node;
  ASSERT_TRUE(node.started()) << node.error();
  const std::string url = node.baseURL();

  // target is the path with its query as it arrives on the wire, still encoded, so the escaping
  // itself is under test.
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body;
  };
  // A space in a query value becomes "+" and a slash in a path segment becomes %2F. Query keys
  // come out sorted, so amount stands before wallet_id although --wallet was given first. A height
  // is trimmed and wins over a hash given with it, while the --peer value is sent untouched,
  // blanks included.
  const std::vector<Case> cases = {
      {{"sync", "reconcile", "--dry-run"},
       "POST",
       "/network/relay/sync/reconcile-request",
       R"({"dry_run":true})"},
      {{"sync", "anti-entropy", "run", "--peer", " https://p.example ", "--dry-run"},
       "POST",
       "/network/relay/anti-entropy/run",
       R"({"dry_run":true,"peer_url":" https://p.example "})"},
      {{"wallet", "spendable", "a b"}, "GET", "/wallet/spendable-balance?wallet_id=a+b", ""},
      {{"operation", "status", "op/1"}, "GET", "/wallet/operation/op%2F1", ""},
      {{"network", "policy", "finality", "--wallet", "w", "--amount", "5"},
       "GET",
       "/network/finality-policy?amount=5&wallet_id=w",
       ""},
      {{"network", "policy", "finality"}, "GET", "/network/finality-policy", ""},
      {{"network", "config", "history"}, "GET", "/network/config/history", ""},
      {{"budget", "tickets", "--wallet", "w x"}, "GET", "/wallet/session/budget/status?wallet_id=w+x", ""},
      {{"settlement", "verify", "--height", " 7 ", "--hash", "h"},
       "GET",
       "/network/relay/settlement/certificate/7",
       ""},
      {{"settlement", "replay", "--dry-run"},
       "POST",
       "/network/relay/settlement/apply?dry_run=1",
       R"({"dry_run":true})"},
      {{"zk", "billing", "run-due"},
       "POST",
       "/network/storage-lease/zk-billing/run-due",
       R"({"dry_run":false})"},
      {{"zk", "billing", "rebuild-balances"},
       "POST",
       "/network/storage-lease/zk-billing/rebuild-balances",
       "{}"},
      {{"ledger", "verify", "--height", "1/2"}, "GET", "/network/relay/ledger/certificate/1%2F2", ""},
  };
  for (const auto& c : cases) {
    // Taken before each run so that the later check shows exactly one request per command.
    const std::size_t before = node.count();
    auto args = c.args;
    args.insert(args.end(), {"--url", url + "/"});
    // These two commands get the base URL without the extra slash. Their rows have three words
    // each, so index 2 exists.
    if (c.args[0] == "wallet" || c.args[0] == "operation")
      args = {c.args[0], c.args[1], c.args[2], "--url", url};
    ToolRun r = meshctl(args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << c.args[0];
    ASSERT_EQ(node.count(), before + 1) << c.args[0];
    const FakeRequest got = node.requests().back();
    EXPECT_EQ(got.method, c.method) << c.args[0];
    EXPECT_EQ(got.target, c.target) << c.args[0];
    EXPECT_EQ(got.body, c.body) << c.args[0];
    if (c.method == "POST") {
      // A POST with these plain commands carries the fixed name meshctl as its peer id. The ledger
      // commit tested further down sends the id derived from the node's public URL, and a
      // signature.
      EXPECT_EQ(got.headers.get("Content-Type"), "application/json") << c.args[0];
      EXPECT_EQ(got.headers.get("X-Orvek-Peer-Id"), "meshctl") << c.args[0];
    }
  }

  // The live bootstrap is refused before any request.
  const std::size_t before = node.count();
  // Leaving out --dry-run is what makes this a live run. The refusal is a JSON report on standard
  // output with exit 1, so a caller can read both the source and the target from it.
  ToolRun blocked = meshctl({"sync", "bootstrap", "run", "--from", "https://src.example", "--url", url});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(at(blocked.json(), "status"), Json("blocked"));
  EXPECT_EQ(at(blocked.json(), "from"), Json("https://src.example"));
  EXPECT_EQ(at(blocked.json(), "target"), Json(url));
  EXPECT_EQ(node.count(), before);

  // A non-2xx answer to a POST ends the run with its line.
  node.enqueue({{409, {}, " {\"ok\":false} "}});
  ToolRun conflict = meshctl({"sync", "reconcile", "--dry-run", "--url", url});
  EXPECT_EQ(conflict.status, 1);
  // The answer's body has a blank at each end, and the error line has neither: the tool trims the
  // body before printing it.
  EXPECT_EQ(conflict.err,
            "ERROR: POST " + url + "/network/relay/sync/reconcile-request: HTTP 409: {\"ok\":false}\n");
}

// update status asks the node every node query asks (the trimmed
// RELAY_PUBLIC_URL), never the local listener, and prints the node's release
// status as the node built it from a manifest on a local release server.
TEST(MeshctlNodeQueries, UpdateStatusAsksTheConfiguredNode) {
  FakePeer releases;
  ASSERT_TRUE(releases.started()) << releases.error();
  const std::string manifest = R"({"schema":"orvek.relay.release.v1","version":"9.1.0","signature":"ab"})";
  // Served for every request, since the number of times the node fetches the manifest is not fixed
  // here.
  releases.answerAlways({200, {{"Content-Type", "application/json"}}, manifest});
  MeshdProcess node(std::map<std::string, std::string>{
      {"ORVEK_RELAY_UPDATE_MANIFEST_URL", releases.baseURL() + "/relay/stable.json"},
      {"RELAY_UPDATER_ENV_FILE", "/nonexistent/updater.env"}});
  ASSERT_TRUE(node.start()) << node.log();
  // Nothing listens on the local address: asking it would fail.
  const Env env = {{"RELAY_PUBLIC_URL", "  " + node.base_url() + "/  "},
                   {"RELAY_LOCAL_URL", "http://127.0.0.1:1"},
                   {"MESHD_LISTEN", "127.0.0.1:1"}};
  // No --url is given, so the address has to come from RELAY_PUBLIC_URL, with its blanks and final
  // slash removed. The two local settings point to a port where a request would fail.
  ToolRun status = meshctl({"update", "status"}, env);
  ASSERT_EQ(status.status, 0) << status.err;
  const Json doc = status.json();
  EXPECT_EQ(at(doc, "manifest_url"), Json(releases.baseURL() + "/relay/stable.json")) << status.out;
  EXPECT_EQ(at(doc, "manifest_ok"), Json(true)) << status.out;
  EXPECT_EQ(at(doc, "manifest_version"), Json("9.1.0"));
  // The hash is taken over the manifest's bytes exactly as served, so a node that parsed and
  // rewrote the JSON before hashing would not match.
  EXPECT_EQ(at(doc, "manifest_sha256"), Json(platform::crypto::sha256Hex(manifest)));
  EXPECT_FALSE(releases.requests().empty());

  // --url still wins; without RELAY_PUBLIC_URL the fixed default is asked,
  // never the local listener.
  ToolRun flagged =
      meshctl({"update", "status", "--url", node.base_url()}, {{"RELAY_PUBLIC_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(flagged.status, 0) << flagged.err;
  // Serves as a witness: it would answer if asked, so a count of zero shows that the blank public
  // URL did not lead to the local one.
  FakePeer local;
  ASSERT_TRUE(local.started()) << local.error();
  ToolRun fallback =
      meshctl({"update", "status"}, {{"RELAY_PUBLIC_URL", " "}, {"RELAY_LOCAL_URL", local.baseURL()}});
  EXPECT_EQ(local.count(), 0u) << fallback.out;
  // Something on the test machine may be listening on the default port, so success is allowed. If
  // the run fails, the error has to name that default address.
  if (fallback.status != 0) {
    EXPECT_TRUE(fallback.err.starts_with("ERROR: GET http://127.0.0.1:9081/network/relay/update/status: "))
        << fallback.err;
  }
}

TEST(MeshctlNodeQueries, LedgerBootstrapPlanWithoutChecksums) {
  // The node answers with success but without any checksums, so the plan has nothing to compare
  // and lists all five domains as missing.
  FakePeer node([](const FakeRequest&, std::size_t) {
    return FakeAnswer{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"status":"degraded"})"};
  });
  ASSERT_TRUE(node.started());
  ToolRun r = meshctl({"ledger", "bootstrap-plan", "--url", node.baseURL() + "//"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json plan = r.json();
  EXPECT_EQ(at(plan, "can_bootstrap"), Json(false));
  // No domain was agreed, so the state hash is that of an empty JSON list, the two characters
  // "[]".
  EXPECT_EQ(at(plan, "financial_state_hash"), Json(platform::crypto::sha256Hex("[]")));
  // Of the two slashes added to the URL, one is removed and one stays in the plan, yet the request
  // target checked below begins with a single slash.
  EXPECT_EQ(at(plan, "source_base_url"), Json(node.baseURL() + "/"));
  EXPECT_EQ(at(plan, "missing_domains").size(), 5u);
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.requests()[0].target, "/network/relay/sync/status");

  // The plan turned into a packet without approval, and with an edited hash, is refused.
  WorkDir dir;
  // The plan's output is used as a packet as it stands. The can_bootstrap=false in it is enough to
  // refuse it, even in a dry run.
  ToolRun unapproved =
      meshctl({"ledger", "bootstrap-apply", "--approved-packet", dir.write("p.json", r.out), "--dry-run"});
  EXPECT_EQ(unapproved.status, 1);
  EXPECT_EQ(unapproved.err, "ERROR: approved packet says can_bootstrap=false\n");
  ToolRun missing = meshctl({"ledger", "genesis-apply", "--approved-packet", dir.file("none.json")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("ERROR: read approved packet: ")) << missing.err;
}

// The five financial domains, each agreed by two relays.
std::string agreedChecksums() {
  // Both peers report the same row count and hash for every domain, which is what lets the plan
  // say can_bootstrap=true. The five names have to be the ones the plan looks for, since one left
  // out would count as missing.
  std::string domains;
  for (const char* name :
       {"ttx", "wallets", "wallet_ledger_projection", "delegated_spend_usage", "zk_payments"}) {
    if (!domains.empty()) domains += ",";
    domains +=
        std::string(R"({"domain":")") + name + R"(","status":"match","peers":[)" +
        R"({"peer_id":"pa","row_count":3,"data_hash":"h"},{"peer_id":"pb","row_count":3,"data_hash":"h"}]})";
  }
  // The nodes list gives base URLs for the same peer ids that the checksums use, pa and pb.
  return R"({"bootstrap":{"nodes":[{"peer_id":"pa","base_url":"https://a.example"},{"peer_id":"pb","base_url":"https://b.example"}]},)"
         R"("checksums":{"domains":[)" +
         domains + "]}}";
}

TEST(MeshctlLedger, BootstrapApplyChecksThePacketAndSignsTheCommit) {
  // The status path gets the agreed checksums and everything else an accepted commit, so a wrong
  // commit path is caught by the target check and not by the answer.
  FakePeer node([](const FakeRequest& req, std::size_t) {
    if (req.path == "/network/relay/sync/status") return FakeAnswer{200, {}, agreedChecksums()};
    return FakeAnswer{202, {}, R"({"ok":true,"status":"accepted"})"};
  });
  ASSERT_TRUE(node.started());
  ToolRun plan = meshctl({"ledger", "bootstrap-plan", "--url", node.baseURL()});
  ASSERT_EQ(plan.status, 0) << plan.err;
  Json packet = plan.json();
  ASSERT_EQ(at(packet, "can_bootstrap"), Json(true)) << plan.out;
  // The approval is added by the test to the plan's own output, as an operator would do before
  // applying it.
  packet["operator_approved"] = true;
  WorkDir dir;
  const std::string approved = dir.write("approved.json", platform::json::dump(packet).value());
  // A copy is edited so that the approved packet stays intact. Raising row_count from 3 to 4 while
  // leaving financial_state_hash alone makes the recomputed hash differ from the stated one.
  Json edited = packet;
  edited["domains"].as_array()[0]["row_count"] = 4;
  const std::string tampered = dir.write("tampered.json", platform::json::dump(edited).value());

  // A fixed seed yields the PEM file for the tool and the public key for the test, so the
  // signature can be checked later against the same key pair.
  std::vector<uint8_t> seed(32, 7);
  auto pem = meshd::traffic::encodeNodeKeyPEM(seed);
  auto key = meshd::traffic::nodeKeyFromSeed(seed);
  ASSERT_TRUE(pem && key);
  const std::string keyFile = dir.write("node-key.pem", *pem);
  // The switch value is trimmed and its case ignored, so " Yes " turns applying on. The public URL
  // is the source of the sender's peer id.
  const Env env = {{"RELAY_LEDGER_BOOTSTRAP_APPLY_ENABLED", " Yes "},
                   {"RELAY_NODE_PRIVATE_KEY_FILE", keyFile},
                   {"RELAY_PUBLIC_URL", "https://relay.example"}};
  // Taken after the plan, whose own request to the node is thus left out of the comparison.
  const std::size_t before = node.count();

  // The environment is complete here, so the mismatch in the packet is the sole reason for the
  // refusal.
  ToolRun refused =
      meshctl({"ledger", "bootstrap-apply", "--approved-packet", tampered, "--url", node.baseURL()}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("ERROR: approved packet financial_state_hash ")) << refused.err;
  // The word "enabled" is not one of the values that turn the switch on. The key is missing too,
  // but the answer is the blocked report, so the switch is looked at first.
  ToolRun blocked =
      meshctl({"ledger", "bootstrap-apply", "--approved-packet", approved, "--url", node.baseURL()},
              {{"RELAY_LEDGER_BOOTSTRAP_APPLY_ENABLED", "enabled"}});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(at(blocked.json(), "status"), Json("blocked"));
  // A dry run needs no --url and builds the certificate locally, which shows what would be sent.
  ToolRun dry = meshctl({"ledger", "bootstrap-apply", "--approved-packet", approved, "--dry-run"}, env);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(at(at(dry.json(), "certificate"), "ledger_hash"), at(packet, "financial_state_hash"));
  EXPECT_EQ(node.count(), before) << "nothing is posted before the checks pass";

  // genesis-apply takes the same packet and environment as bootstrap-apply, and this is the one
  // run in the test that reaches the node.
  ToolRun applied =
      meshctl({"ledger", "genesis-apply", "--approved-packet", approved, "--url", node.baseURL()}, env);
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "{\"ok\":true,\"status\":\"accepted\"}\n");
  ASSERT_EQ(node.count(), before + 1);
  const FakeRequest got = node.requests().back();
  EXPECT_EQ(got.target, "/network/relay/ledger/commit");
  // If the body does not parse, cert becomes a null value and the comparisons below fail instead
  // of the test crashing here.
  Json cert = platform::json::parse(got.body).value_or(Json());
  EXPECT_EQ(at(cert, "prev_ledger_hash"), Json("genesis"));
  EXPECT_EQ(at(cert, "certificate_hash"), at(packet, "financial_state_hash"));
  // The node's own peer id and its signature over the call to this base URL.
  const std::string peerID = got.headers.get("X-Orvek-Peer-Id");
  EXPECT_EQ(peerID, meshd::frame::stableRelayPeerID("https://relay.example"));
  auto sig = platform::crypto::hexDecode(got.headers.get("X-Orvek-Peer-Signature"));
  ASSERT_TRUE(sig);
  // The signed text is rebuilt from the request as it was received, with the receiver's id derived
  // from the base URL the tool was given. A change to the method, path, time, nonce or body
  // between signing and sending would make the check fail.
  const std::string text = meshd::traffic::peerRequestSigningText(
      {.peerID = peerID,
       .receiverID = meshd::frame::stableRelayPeerID(node.baseURL()),
       .method = "POST",
       .pathAndQuery = got.target,
       .timestamp = std::stoll(got.headers.get("X-Orvek-Peer-Timestamp")),
       .nonce = got.headers.get("X-Orvek-Peer-Nonce")},
      got.body);
  // The function returns 0 for a valid signature. The public key comes from the seed and not from
  // the request, so this also proves which key signed.
  EXPECT_EQ(qor_pq_mldsa65_verify(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sig->data(),
                                  sig->size(), key->publicKey.data()),
            0);

  // Without the node key there is no call at all.
  Env noKey = env;
  // Everything except the key stays in place, so the error can come from nothing else.
  noKey.erase("RELAY_NODE_PRIVATE_KEY_FILE");
  ToolRun unsigned_ =
      meshctl({"ledger", "bootstrap-apply", "--approved-packet", approved, "--url", node.baseURL()}, noKey);
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_TRUE(unsigned_.err.starts_with("ERROR: ledger bootstrap-apply: node key: ")) << unsigned_.err;
  EXPECT_EQ(node.count(), before + 1);
}

// One vote waits for finalization and one is finished. The same node is reconciled first without
// and then with --apply, and at the end with a node that refuses.
TEST(MeshctlGovernance, ApplyRequeuesThePendingVoteWithItsKey) {
  // The list holds three entries, one of them without a vote_id. All three count as scanned, but
  // just v/1 is actionable. Its slash has to arrive as %2F, because the path is compared in
  // encoded form and any unknown path gets 404.
  FakePeer node([](const FakeRequest& req, std::size_t) {
    FakeAnswer a;
    if (req.path == "/network/votes") {
      a.body =
          R"({"ok":true,"server_time":"2026-12-17T09:00:00Z","votes":[{"vote_id":"v/1"},{"vote_id":"done"},{"x":1}]})";
    } else if (req.path == "/network/votes/v%2F1") {
      a.body = R"({"finalization":{"status":"finalization_pending"},"deposit":{"status":"locked"}})";
    } else if (req.path == "/network/votes/done") {
      a.body = R"({"finalization":{"status":"finalized"}})";
    } else if (req.path == "/network/vote/finalize") {
      a.status = 202;
      a.body = R"({"ok":true,"status":"queued"})";
    } else {
      a.status = 404;
      a.body = R"({"ok":false})";
    }
    return a;
  });
  ASSERT_TRUE(node.started());
  ToolRun dry = meshctl({"governance", "reconcile", "--url", node.baseURL()});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // With neither --apply nor --dry-run the mode is dry-run. The exact text also fixes the member
  // order, which here starts with mode and is not alphabetical as in the other reports.
  EXPECT_EQ(dry.out,
            "{\"mode\":\"dry-run\",\"server_time\":\"2026-12-17T09:00:00Z\",\"scanned\":3,\"actionable\":1,"
            "\"applied\":0,\"items\":[{\"proposal_id\":\"v/"
            "1\",\"action\":\"finalize\",\"status\":\"would_requeue\"}]}\n");
  // All requests so far belong to the dry run, and reading is all that it may do.
  for (const auto& req : node.requests()) EXPECT_EQ(req.method, "GET");

  ToolRun applied = meshctl({"governance", "reconcile", "--apply", "--url", node.baseURL()});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(at(applied.json(), "applied"), Json::number_text("1"));
  EXPECT_EQ(at(applied.json(), "items").as_array()[0].find("status")->as_string(), "requeued");
  // The list still contains the dry run's requests, but those were all GETs, so what the filter
  // keeps comes from the run with --apply.
  std::vector<FakeRequest> posts;
  for (const auto& req : node.requests())
    if (req.method == "POST") posts.push_back(req);
  ASSERT_EQ(posts.size(), 1u);
  const FakeRequest& post = posts[0];
  EXPECT_EQ(post.target, "/network/vote/finalize");
  // The key is a fixed prefix plus the vote id, so a repeated run sends the same key for the same
  // vote.
  EXPECT_EQ(post.body, R"({"idempotency_key":"governance-reconcile:v/1","proposal_id":"v/1"})");

  // A refused finalize stops the run without a report.
  node.setScript([](const FakeRequest& req, std::size_t) {
    // This vote has no finalization member; its application status "retrying" is enough to be
    // requeued, as the finalize error below shows.
    if (req.path == "/network/votes") return FakeAnswer{200, {}, R"({"votes":[{"vote_id":"a"}]})"};
    if (req.path == "/network/vote/finalize")
      return FakeAnswer{409, {}, R"({"ok":false,"error":"voting open"})"};
    return FakeAnswer{200, {}, R"({"application":{"status":"retrying"}})"};
  });
  ToolRun refused = meshctl({"governance", "reconcile", "--apply", "--url", node.baseURL()});
  EXPECT_EQ(refused.status, 1);
  // The report is printed at the end of the run, so a failure midway leaves standard output empty
  // and the error alone on standard error.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ERROR: governance reconcile: POST " + node.baseURL() +
                             "/network/vote/finalize: HTTP 409: {\"ok\":false,\"error\":\"voting open\"}\n");
}

TEST(MeshctlZK, RunDueWithTheNodesSwitchOff) {
  MeshdDbFixture db;
  // The node runs with its observability worker off.
  ASSERT_TRUE(db.start("meshctl_zk", {{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  ToolRun r = meshctl({"zk", "billing", "run-due", "--url", db.node().base_url()});
  EXPECT_EQ(r.status, 1);
  // The refusal comes from the node as a 403, not from a check in the tool, so the error has the
  // same form as for any failed POST.
  EXPECT_TRUE(r.err.starts_with("ERROR: POST " + db.node().base_url() +
                                "/network/storage-lease/zk-billing/run-due: HTTP 403: {"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "ZK_BILLING_MANUAL_RUN_DISABLED")) << r.err;
}

// ---------------------------------------------------------------------------
// deploy over a temporary state directory, loopback slots and the switch stand-in.

TEST(MeshctlDeploy, StatusOfBothSlots) {
  // The drain path is forbidden while the other paths work, so the drain state has to be taken
  // from another answer and the slot must still count as reachable.
  FakePeer blue([](const FakeRequest& req, std::size_t) {
    if (req.path == "/version")
      return FakeAnswer{200, {}, R"({"ok":true,"build":{"build_version":"0.6.12.170900"}})"};
    if (req.path == "/internal/drain") return FakeAnswer{403, {}, R"({"ok":false,"status":"forbidden"})"};
    return FakeAnswer{200, {}, R"({"ok":true,"inflight":2,"drain":{"status":"serving"}})"};
  });
  ASSERT_TRUE(blue.started());
  WorkDir dir;
  // The slot files are read with surrounding blanks removed: "green\n" gives green and " blue " on
  // the next line gives blue.
  dir.write("state/active-slot", "green\n");
  dir.write("state/previous-slot", " blue ");
  dir.write("state/last-switch.json", R"({"result":"ok","to":"green"})");
  const std::string activeConf = dir.write("nginx/active.conf", "upstream x {}\n");
  const int greenPort = freeLoopbackPort();
  const std::string greenURL = "http://127.0.0.1:" + std::to_string(greenPort);
  // One slot's URL comes from a flag and the other's from the environment, so both sources are
  // covered in one run. The short timeout limits the wait for a slot that does not answer.
  ToolRun r = meshctl({"deploy", "status", "--state-dir", dir.file("state"), "--blue-url",
                       blue.baseURL() + "/", "--nginx-upstreams-conf", dir.file("nginx/missing.conf"),
                       "--nginx-active-conf", activeConf, "--timeout", "1s"},
                      {{"ORVEK_RELAY_GREEN_URL", greenURL}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = r.json();
  EXPECT_EQ(at(doc, "schema"), Json("orvek.relay.deploy.status.v1"));
  EXPECT_EQ(at(doc, "active_slot"), Json("green"));
  EXPECT_EQ(at(doc, "previous_slot"), Json("blue"));
  EXPECT_EQ(at(doc, "zero_downtime_mode"), Json("enabled"));
  // The upstreams file is missing and the active file exists, which is the combination that gives
  // active_only.
  EXPECT_EQ(at(at(doc, "nginx"), "mode"), Json("active_only"));
  EXPECT_EQ(at(at(doc, "nginx"), "upstreams_conf_exists"), Json(false));
  EXPECT_EQ(at(at(doc, "last_switch_result"), "to"), Json("green"));
  const Json& b = at(at(doc, "slots"), "blue");
  EXPECT_EQ(at(b, "url"), Json(blue.baseURL()));
  EXPECT_EQ(at(b, "reachable"), Json(true));
  EXPECT_EQ(at(b, "version"), Json("0.6.12.170900"));
  EXPECT_EQ(at(b, "inflight"), Json::number_text("2"));
  EXPECT_EQ(at(at(b, "drain"), "status"), Json("serving"));  // from the inflight answer
  const Json& g = at(at(doc, "slots"), "green");
  EXPECT_EQ(at(g, "url"), Json(greenURL));
  EXPECT_EQ(at(g, "reachable"), Json(false));
  // The wording of the connection error is left open and just has to be a string that is not
  // empty.
  EXPECT_TRUE(at(g, "error").is_string() && !at(g, "error").as_string().empty()) << r.out;
  // A slot that cannot be reached has no version member at all, rather than one set to null.
  EXPECT_FALSE(g.find("version"));
}

TEST(MeshctlDeploy, RollbackRunsTheSwitchScript) {
  WorkDir dir;
  struct Case {
    const char* mode;
    std::vector<std::string> extra;
    int status;
    std::string err;
  };
  // The script's own exit code 3 appears in the message, while the tool itself exits 1. The
  // sleeping script is ended by --timeout, which has its own message.
  const std::vector<Case> cases = {
      {"ok", {}, 0, ""},
      {"fail", {}, 1, "ERROR: deploy rollback failed: exit status 3\n"},
      {"sleep", {"--timeout", "1s"}, 1, "ERROR: deploy rollback timed out: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"deploy", "rollback", "--script", kSwitchStandin};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Removes the record of the case before, so that a run which never started the script cannot
    // pass on the old text.
    std::filesystem::remove(dir.file("args"));
    // Both settings are meant for the script, not for meshctl, so this works because the tool
    // passes its environment on to the script.
    ToolRun r = meshctl(args, {{"SWITCH_STANDIN_MODE", c.mode}, {"SWITCH_STANDIN_RECORD", dir.file("args")}});
    EXPECT_EQ(r.status, c.status) << c.mode << " " << r.err;
    EXPECT_EQ(r.err, c.err) << c.mode;
    EXPECT_EQ(r.out, "") << c.mode;
    // The record shows that the script was started and that rollback was its sole argument, also
    // in the failing cases.
    EXPECT_EQ(fileText(dir.file("args")), "rollback\n") << c.mode;
    if (std::string(c.mode) == "sleep") {
      EXPECT_LT(r.took, 10s);
    }
  }
  // The script from its setting.
  ToolRun fromEnv = meshctl({"deploy", "rollback"}, {{"ORVEK_RELAY_ZERO_DOWNTIME_SWITCH", kSwitchStandin}});
  EXPECT_EQ(fromEnv.status, 0) << fromEnv.err;
  // A script that cannot be started shares its error prefix with one that exits badly; the rest of
  // the message depends on the system and is not compared.
  ToolRun missing = meshctl({"deploy", "rollback", "--script", dir.file("nope")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("ERROR: deploy rollback failed: ")) << missing.err;
}

}  // namespace
}  // namespace meshd_test

namespace meshd_test {
namespace {

// ---------------------------------------------------------------------------
// doctor reads what the node says, and the output follows standard output.

std::string text(const Json& v) {
  // Turns a value into compact JSON so that a whole array can be compared as one string, such as
  // ["readiness"]. A value that cannot be written gives an empty string, which fails the
  // comparison.
  return platform::json::dump(v).value_or("");
}

// meshctl with its standard output on a pseudo-terminal, as a person runs it.
struct TerminalRun {
  // Stays -1 when the fork fails or when the program is ended by a signal.
  int status = -1;
  std::string out;
};
// Runs the program on a new pseudo-terminal, reads until it closes and then collects the exit
// status. Both output streams go to the terminal, so out holds them together, and the program
// inherits the environment of the test.
TerminalRun meshctlOnTerminal(const std::vector<std::string>& args) {
  TerminalRun r;
  int master = -1;
  std::vector<std::string> all = {MESHCTL_BINARY_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // argv holds pointers into the strings of all, so it is filled after the last insert; growing
  // the vector later would leave the pointers dangling. execv needs the null pointer at the end.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  // The child leaves through _exit if execv fails, so that it does not go on running tests or exit
  // handlers as a copy of the parent. Such a failure shows as status 127.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    // On Linux a read from the master side fails once the child has closed the terminal, so a
    // negative result is the normal end here, just like 0.
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The wait comes after the reading. In the other order a program with much output could block on
  // a full terminal buffer and never exit.
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // The terminal writes "\r\n" for each newline.
  std::string plain;
  // Drops a carriage return just when a newline follows it, so any other one that the program
  // prints stays in the text.
  for (size_t i = 0; i < r.out.size(); ++i)
    if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) plain += r.out[i];
  r.out = plain;
  return r;
}

TEST(MeshctlOutput, IndentedOnATerminalCompactWhenPipedOrAsked) {
  FakePeer node([](const FakeRequest&, std::size_t) {
    // The node sends b before a, and the expected outputs have a first, so the tool prints its own
    // sorted form and not the node's bytes.
    return FakeAnswer{200, {}, R"({"b":[1,2],"a":"x"})"};
  });
  ASSERT_TRUE(node.started());
  // The same two layouts are expected from four different commands, so the output rule has to be
  // shared and not belong to one of them.
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"sync", "status"},
                                              {"ledger", "status"},
                                              {"settlement", "status"},
                                              {"budget", "leases", "--wallet", std::string(32, 'A')}}) {
    std::vector<std::string> args = cmd;
    args.insert(args.end(), {"--url", node.baseURL()});
    const TerminalRun tty = meshctlOnTerminal(args);
    EXPECT_EQ(tty.status, 0) << cmd[0];
    EXPECT_EQ(tty.out, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n") << cmd[0];
    ToolRun piped = meshctl(args);
    EXPECT_EQ(piped.status, 0) << cmd[0];
    EXPECT_EQ(piped.out, "{\"a\":\"x\",\"b\":[1,2]}\n") << cmd[0];
    std::vector<std::string> asked = args;
    // The flag goes in right after the first word, as in "sync --json status", so it has to be
    // accepted ahead of the sub-command.
    asked.insert(asked.begin() + 1, "--json");
    const TerminalRun compact = meshctlOnTerminal(asked);
    EXPECT_EQ(compact.out, "{\"a\":\"x\",\"b\":[1,2]}\n") << cmd[0];
  }
  // On a terminal a failing command still gives its exit status; the text is not compared.
  const TerminalRun pkg = meshctlOnTerminal({"openapi", "validate", "--file", "/nonexistent"});
  EXPECT_EQ(pkg.status, 1);
}

TEST(MeshctlDoctor, ReportsTheBooksTheSyncAndReadinessAsTheyAre) {
  // A node with books that agree but not ready for transfers (no ledger
  // configured): doctor says which, and exits 1. A ready node's 0 is in the
  // README test, on the scripts/run network.
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("meshctl_doctor", {{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  const std::string url = fx.node().base_url();
  ToolRun first = meshctl({"doctor", "--url", url + "/"});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  const Json report = first.json();
  EXPECT_EQ(at(report, "ok"), Json(false)) << first.out;
  // The whole list is compared, so no other check may be broken. The warning about the sync is
  // kept apart in its own list below.
  EXPECT_EQ(text(at(report, "broken")), R"(["readiness"])") << first.out;
  const Json& checks = at(report, "checks");
  // Doctor takes the 503 as a finding and goes on with the other checks, so the report holds both
  // the status and the node's list of failures.
  EXPECT_EQ(text(at(at(checks, "readiness"), "http_status")), "503") << first.out;
  EXPECT_TRUE(at(at(checks, "readiness"), "failures").is_array()) << first.out;
  EXPECT_EQ(at(at(checks, "liveness"), "verdict"), Json("ok")) << first.out;
  EXPECT_EQ(at(at(checks, "supply_audit"), "verdict"), Json("ok")) << first.out;
  // A relay alone reads WARNING in its sync status: reported, not broken.
  EXPECT_EQ(at(at(checks, "sync"), "overall_status"), Json("WARNING")) << first.out;
  EXPECT_EQ(text(at(report, "warnings")), R"(["sync"])") << first.out;

  // The books disagree: the balance cache's state row wants a rebuild.
  meshd_test::AppDatabase db(fx.url());
  // The row is changed while the node is running, so the next doctor run shows that the audit
  // reads the current state and not one kept from the start.
  db.exec("UPDATE wallet_balance_cache_state SET status = 'rebuild_required'");
  ToolRun broken = meshctl({"doctor", "--url", url});
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  const Json bad = broken.json();
  // Readiness was broken before and stays so; supply_audit is what the update added. The names
  // come in the fixed order of the checks.
  EXPECT_EQ(text(at(bad, "broken")), R"(["readiness","supply_audit"])") << broken.out;
  EXPECT_EQ(at(at(at(bad, "checks"), "supply_audit"), "reconciliation_status"), Json("rebuild_required"));
  EXPECT_EQ(at(at(at(bad, "checks"), "supply_audit"), "is_balanced"), Json(false));
  db.exec("UPDATE wallet_balance_cache_state SET status = 'ok'");

  // Nothing answers at all.
  ToolRun gone = meshctl({"doctor", "--url", "http://127.0.0.1:1"});
  EXPECT_EQ(gone.status, 1);
  // A failed liveness check does not end the run: all four checks are listed as broken, and the
  // report is still JSON on standard output.
  EXPECT_EQ(text(at(gone.json(), "broken")), R"(["liveness","readiness","sync","supply_audit"])") << gone.out;
}

}  // namespace
}  // namespace meshd_test
