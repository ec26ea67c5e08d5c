// daybook, enroller and tuner as a new operator meets them: each built
// program run in an empty working directory (daybook reads ./.env, so never a
// real one) with the DB_* settings of a scratch database, and checked against
// that database and a real meshd on it.
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"
#include "support/tool_process.h"
#include "support/wallet_signer.h"
#include "support/work_dir.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using Env = std::map<std::string, std::string>;

// Runs the program with exactly env (plus PATH and HOME) in a fresh directory.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args, const Env& env,
                const WorkDir* dir = nullptr) {
  // finish() is called on a temporary ToolProcess, so the process object is gone once this returns
  // and callers hold just the ToolRun with its status, out and err. Pass dir when the program must
  // find files that the test wrote beforehand, such as a .env; the WorkDir has to outlive the
  // call, since only a pointer is handed on.
  return ToolProcess(program, args, env, dir).finish();
}

// The three macros come from the build, so this file does not compile for a target that fails to
// define them.
const std::string kDaybook = DAYBOOK_BINARY_PATH, kEnroller = ENROLLER_BINARY_PATH,
                  kTuner = TUNER_BINARY_PATH;

// The result is a reference and must not outlive the document it was looked up in. The tests keep
// to this in three ways: they use it within one expression, copy it into a Json, or first store
// the report in a named variable.
const Json& at(const Json& v, std::string_view key) {
  return member(v, key);
}
// A string yields its bare contents and other values their JSON text, so the number 204 and the
// string "204" both compare equal to "204". Use it where only the value matters, and compare with
// Json(...) where the type matters too. A value that cannot be dumped becomes "", which then fails
// the comparison instead of throwing.
std::string text(const Json& v) {
  return v.is_string() ? v.as_string() : platform::json::dump(v).value_or("");
}
// An empty needle is found in every haystack, so a check with one proves nothing; the table loop
// below skips empty expectations for that reason.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// The command lines, without any database.

TEST(ToolCommandLines, UsageFlagsAndRefusalsBeforeAnyDatabase) {
  // A database that cannot be reached: a refusal before the configuration
  // never tries it, and a run that did would end with another status.
  const Env unreachable = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DB_NAME", "x"}, {"DB_USER", "x"}};
  // One row of the table: a program, its arguments and environment, and what the run must end
  // with. The two texts are substrings, not whole outputs, so a row pins just the part it names.
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string stderrHas;  // "" for nothing in particular
    // "" means that stdout must be empty when status is 2, and that it is not looked at when
    // status is 1.
    std::string stdoutHas;
  };
  // Because the needle ends in a newline, the usage line has to end right there, and extra text on
  // the same line would fail the row.
  const std::string usage =
      "usage: daybook availability|billing|rewards --day YYYY-MM-DD [--dry-run|--finalize|--settle]\n";
  // Rows with the unreachable database must be refused while arguments are being read; rows with
  // an empty environment get as far as looking for database settings. The order of those checks
  // shows in the frobnicate row: without a database daybook complains about the configuration with
  // status 1 and never gets to the unknown command. Where a message appears also differs: enroller
  // storage-node reports flag errors as plain text on stderr, while relay-config-membership
  // reports them as JSON on stdout.
  const std::vector<Case> cases = {
      {"daybook without arguments", kDaybook, {}, unreachable, 2, usage, ""},
      {"daybook -h", kDaybook, {"-h"}, unreachable, 2, usage, ""},
      {"daybook --help", kDaybook, {"--help"}, unreachable, 2, usage, ""},
      {"daybook command -h",
       kDaybook,
       {"availability", "-h"},
       unreachable,
       2,
       "usage of daybook availability:",
       ""},
      {"daybook unknown flag",
       kDaybook,
       {"billing", "--bogus"},
       unreachable,
       2,
       "flag provided but not defined: -bogus",
       ""},
      {"daybook dry run and settle",
       kDaybook,
       {"availability", "--dry-run", "--settle"},
       unreachable,
       2,
       "--dry-run cannot be combined with --finalize or --settle\n",
       ""},
      {"daybook dry run and finalize",
       kDaybook,
       {"rewards", "-dry-run", "-finalize=true"},
       unreachable,
       2,
       "--dry-run cannot be combined",
       ""},
      {"daybook without database", kDaybook, {"availability"}, {}, 1, "database is not configured\n", ""},
      {"daybook unknown command without database",
       kDaybook,
       {"frobnicate"},
       {},
       1,
       "database is not configured",
       ""},
      {"enroller without arguments",
       kEnroller,
       {},
       unreachable,
       2,
       "usage: enroller {storage-node|relay-config-membership} [flags]\n",
       ""},
      {"enroller --help", kEnroller, {"--help"}, unreachable, 2, "usage: enroller", ""},
      {"enroller -h", kEnroller, {"-h"}, unreachable, 2, "usage: enroller", ""},
      {"enroller unknown target",
       kEnroller,
       {"relay"},
       unreachable,
       2,
       "unknown bootstrap target: relay\n",
       ""},
      {"enroller storage-node -h",
       kEnroller,
       {"storage-node", "-h"},
       unreachable,
       2,
       "flag: help requested",
       ""},
      {"enroller storage-node unknown flag",
       kEnroller,
       {"storage-node", "--bogus"},
       unreachable,
       2,
       "flag provided but not defined: -bogus",
       ""},
      {"enroller storage-node missing password file",
       kEnroller,
       {"storage-node", "--db-pass-file", "/nonexistent/pass"},
       unreachable,
       2,
       "read database password file",
       ""},
      {"enroller storage-node two passwords",
       kEnroller,
       {"storage-node", "--db-pass=a", "--db-pass-file=/nonexistent/pass"},
       unreachable,
       2,
       "cannot be combined",
       ""},
      {"enroller storage-node without database",
       kEnroller,
       {"storage-node", "--node-wallet-id", "W", "--owner-wallet-id", "O"},
       {},
       1,
       "",
       "\"error\": \"DB config is incomplete for storage node bootstrap; DB_HOST, DB_NAME and DB_USER are "
       "required\""},
      {"enroller relay membership unknown flag",
       kEnroller,
       {"relay-config-membership", "--bogus"},
       unreachable,
       2,
       "",
       "\"error\": \"flag provided but not defined: -bogus\""},
      {"enroller relay membership unreadable key",
       kEnroller,
       {"relay-config-membership", "--sign-pubkey-file", "/nonexistent/key"},
       unreachable,
       2,
       "",
       "\"error\": \"read signing public key: "},
      {"enroller relay membership without database",
       kEnroller,
       {"relay-config-membership"},
       {},
       1,
       "",
       "\"error\": \"Relay DB config is incomplete\""},
      {"tuner without arguments", kTuner, {}, unreachable, 2, "", "\"code\": \"tuner_empty_patch\""},
      {"tuner -h", kTuner, {"-h"}, unreachable, 2, "usage of tuner:", ""},
      {"tuner unknown flag",
       kTuner,
       {"--bogus"},
       unreachable,
       2,
       "flag provided but not defined: -bogus",
       ""},
      {"tuner flag without value",
       kTuner,
       {"--reason"},
       unreachable,
       2,
       "flag needs an argument: -reason",
       ""},
      {"tuner fraction",
       kTuner,
       {"--storage-read-per-block-units", "1.5"},
       unreachable,
       2,
       "",
       "\"message\": \"storage_read_per_block must be non-negative integer units\""},
      {"tuner without database",
       kTuner,
       {"-storage-read-per-block-units=7"},
       {},
       2,
       "",
       "\"error_code\": \"DB_CONFIG_MISSING\""},
  };
  // The checks in the loop are EXPECT, so one failing row does not hide those after it, and each
  // message carries the row's name because the line number is the same for all of them.
  for (const auto& c : cases) {
    ToolRun r = runTool(c.program, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (!c.stderrHas.empty()) {
      EXPECT_TRUE(contains(r.err, c.stderrHas)) << c.name << ": " << r.err;
    }
    // A row that expects text on stdout is checked for that text. Otherwise a status of 2 demands
    // an empty stdout, so that a script reading the tool's output is not handed usage text in
    // place of a report.
    if (!c.stdoutHas.empty()) {
      EXPECT_TRUE(contains(r.out, c.stdoutHas)) << c.name << ": " << r.out;
    } else if (c.status == 2) {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
  // The invalid fee is the Part's error report, keys sorted, code nested.
  ToolRun fee = runTool(kTuner, {"--storage-read-per-block-units", "1.5"}, unreachable);
  // Comparing the entire output, not a substring, also pins the two-space indentation, the absence
  // of other keys and the final newline.
  EXPECT_EQ(fee.out,
            "{\n  \"error\": {\n    \"code\": \"tuner_invalid_fee\",\n    \"message\": "
            "\"storage_read_per_block must "
            "be non-negative integer units\"\n  },\n  \"ok\": false\n}\n");
}

// Both runs start in the same directory with the same .env. Help has to answer with status 2 and
// the usage text before that file matters, while a real command has to fail with status 1 and
// without usage text.
TEST(ToolCommandLines, DaybookHelpReadsNoConfiguration) {
  // A configuration that fails to load would end the run with status 1.
  WorkDir dir;
  dir.write(".env", "MESHD_LISTEN=not-an-address\nMESHD_MAX_BODY_BYTES=0\n");
  // Handing over dir makes it the working directory, which is how ./.env is found. The environment
  // stays empty, so nothing set there can stand in for the file's values.
  ToolRun help = runTool(kDaybook, {"--help"}, {}, &dir);
  EXPECT_EQ(help.status, 2) << help.err;
  EXPECT_TRUE(contains(help.err, "usage: daybook")) << help.err;
  ToolRun run = runTool(kDaybook, {"availability"}, {}, &dir);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_FALSE(contains(run.err, "usage: daybook")) << run.err;
}

// ---------------------------------------------------------------------------
// With a scratch database (and a meshd on it where the tools' writes must show).

class ToolsOnDatabase : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so without the URL each of these
  // tests fails with this message and is not skipped.
  void SetUp() override { ASSERT_FALSE(testDatabaseURL().empty()) << "MESHD_TEST_DATABASE_URL is not set"; }
  // DB_* of the fixture's database and the switches every App of a tool needs here.
  Env toolEnv(const Env& extra = {}) {
    // The settings are built from the scratch database's URL, so the tests call db_.start before
    // they call this.
    Env env = dbEnv(db_.url());
    // The same chain source is given to the meshd that each test starts, so that the tool and the
    // node work from the same entries.
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED"] = "0";
    // The extras are applied last and therefore win over both the database settings and the
    // switches above.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // GoogleTest constructs a new fixture object for each test, so this member carries nothing over,
  // and each test passes its own name to start().
  MeshdDbFixture db_;
};

// The value is a whole multiple of 86400 (20513 days), so it is midnight UTC and offsets added to
// it are seconds into the day. It has to change together with kDay, or the heartbeats fall outside
// the day that is reported on.
constexpr int64_t kDayStart = 1772323200;  // 2026-03-01T00:00:00Z
constexpr const char* kDay = "2026-03-01";

// Builds one statement that inserts count heartbeats, the first at time first and the others step
// seconds apart: 144 with step 300 gives g from 0 to 143, the last at first + 42900. The id joins
// node, g and first, so two batches for one node need different first values or their ids collide.
// The arguments are pasted into the SQL unescaped and must not contain a single quote.
std::string insertHeartbeats(const std::string& node, const std::string& type, int count, int64_t step,
                             int64_t first, const std::string& metadata) {
  return "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
         " observed_at, status, source, signature_status, raw_payload_hash, metadata_json)"
         " SELECT '" +
         node + "-' || g || '-' || " + std::to_string(first) + ", '" + node + "', '" + type +
         "', 'W', to_timestamp(" + std::to_string(first) + " + g * " + std::to_string(step) +
         "), to_timestamp(" + std::to_string(first) + " + g * " + std::to_string(step) +
         "), 'ok', 'self_report', 'verified', 'h', '" + metadata + "'::jsonb FROM generate_series(0, " +
         std::to_string(count - 1) + ") g;";
}

// Takes one day through daybook's commands on the same database: a finalized availability report,
// a dry run, a refused day, a settlement and an unknown command. The relay is up for half the day
// and the storage node degraded for all of it, and both come to 500000 ppm by different routes.
TEST_F(ToolsOnDatabase, DaybookAvailabilityBillingAndRewards) {
  ASSERT_TRUE(db_.start("tools_daybook", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  // The removed node is there to be left out: the report below must count two nodes, not three.
  db_.exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status) VALUES ('relay-1', 'relay', 'O', 'WR', 'k', 'https://relay-1.example/', 'active'),"
      " ('storage-1', 'storage', 'O', 'WS', 'k', 'https://storage-1.example/', 'active'),"
      " ('storage-gone', 'storage', 'O', 'WG', 'k', 'https://gone.example/', 'removed');");
  // The relay: 144 ok in distinct slots, then a burst of 60 more inside slots
  // it already covers, which adds nothing. The storage node: 288 ok without
  // sync_ready, each counted as degraded.
  db_.exec(insertHeartbeats("relay-1", "relay", 144, 300, kDayStart, "{}"));
  // These land 7 to 66 seconds after midnight, all within the first 300-second slot. The offset of
  // 7 also gives them ids that differ from the first batch.
  db_.exec(insertHeartbeats("relay-1", "relay", 60, 1, kDayStart + 7, "{}"));
  // The last of these is at 287 * 300 + 5 = 86105 seconds, still inside the day, so all 288 slots
  // are covered.
  db_.exec(insertHeartbeats("storage-1", "storage", 288, 300, kDayStart + 5,
                            R"({"serving_ready": true, "replication_ready": true})"));

  ToolRun avail = runTool(kDaybook, {"availability", "--day", kDay, "--finalize"}, toolEnv());
  ASSERT_EQ(avail.status, 0) << avail.out << avail.err;
  Json report = avail.json();
  EXPECT_EQ(at(report, "ok"), Json(true));
  EXPECT_EQ(at(report, "command"), Json("availability"));
  EXPECT_EQ(at(report, "day"), Json(kDay));
  EXPECT_EQ(at(report, "finalize"), Json(true));
  // This one is fatal because the next two lines index the array without checking its size.
  ASSERT_EQ(text(at(report, "count")), "2") << avail.out;
  const Json& relay = at(report, "epochs").as_array()[0];
  const Json& storage = at(report, "epochs").as_array()[1];
  EXPECT_EQ(at(relay, "node_id"), Json("relay-1"));
  // 144 slots of 300 seconds are 43200 seconds, and 43200 of 86400 is one half, or 500000 parts
  // per million.
  EXPECT_EQ(text(at(relay, "score_ppm")), "500000");
  EXPECT_EQ(text(at(relay, "uptime_seconds")), "43200");
  // All 144 + 60 heartbeats are counted here, although the 60 add no uptime.
  EXPECT_EQ(text(at(relay, "heartbeat_count")), "204");
  EXPECT_EQ(at(storage, "node_id"), Json("storage-1"));
  EXPECT_EQ(text(at(storage, "score_ppm")), "500000");
  // 288 slots of 300 seconds fill all 86400 seconds as degraded and leave no uptime. The score is
  // still 500000, so degraded time weighs half as much as uptime.
  EXPECT_EQ(text(at(storage, "degraded_seconds")), "86400");
  EXPECT_EQ(text(at(storage, "uptime_seconds")), "0");
  EXPECT_EQ(at(storage, "status"), Json("finalized"));
  // The query helper joins columns with | and rows with ;, so one string comparison covers the
  // whole table and also shows that no row was written for the removed node.
  EXPECT_EQ(db_.query("SELECT node_id, status, score_ppm, degraded_seconds FROM network_availability_epochs"
                      " ORDER BY node_id"),
            "relay-1|finalized|500000|0;storage-1|finalized|500000|86400");

  // Without --finalize nothing is written; the report says "draft".
  ToolRun draft = runTool(kDaybook, {"availability", "--day", "2026-03-02", "--dry-run"}, toolEnv());
  ASSERT_EQ(draft.status, 0) << draft.err;
  // Neither node has heartbeats on this day, yet the report still lists epochs, so indexing the
  // first one is valid.
  EXPECT_EQ(at(at(draft.json(), "epochs").as_array()[0], "status"), Json("draft"));
  EXPECT_EQ(db_.query("SELECT count(*) FROM network_availability_epochs WHERE epoch_day = '2026-03-02'"),
            "0");

  // The flags themselves parse, so this is not a usage error: the command runs, finds no month 13
  // and answers with a JSON error and status 1. The message is checked up to its colon, leaving
  // the detail after it unpinned.
  ToolRun badDay = runTool(kDaybook, {"billing", "--day", "2026-13-01"}, toolEnv());
  EXPECT_EQ(badDay.status, 1) << badDay.err;
  const Json error = at(badDay.json(), "error");
  EXPECT_EQ(at(badDay.json(), "ok"), Json(false)) << badDay.out;
  EXPECT_EQ(at(error, "code"), Json("billing_epoch_failed"));
  EXPECT_TRUE(contains(text(at(error, "message")), "epoch_day must be YYYY-MM-DD: ")) << badDay.out;

  // No payout intents exist for this day. An unavailable settlement backend is a reported state
  // and not a failure, so the status stays 0. The count of 2 next to an empty payouts array shows
  // that count does not give the number of payouts.
  ToolRun settle = runTool(kDaybook, {"rewards", "--day", "2026-02-01", "--settle"}, toolEnv());
  ASSERT_EQ(settle.status, 0) << settle.out << settle.err;
  const Json rewards = settle.json();
  EXPECT_EQ(at(rewards, "settlement_status"), Json("backend_unavailable"));
  EXPECT_EQ(at(rewards, "payouts"), Json::array());
  EXPECT_EQ(text(at(rewards, "count")), "2");
  EXPECT_EQ(at(rewards, "settle"), Json(true));

  // With a database configured the command name is reached, and the refusal becomes a usage error
  // with status 2, unlike the frobnicate row of the table, which ends with 1.
  ToolRun unknown = runTool(kDaybook, {"ledger", "--day", kDay}, toolEnv());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "unknown command: ledger\n")) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

// Makes the database itself refuse the write. A single pending intent is inserted, then a trigger
// raises on each UPDATE of that table, so settling has one row to write and fails on it. The run
// must turn this into status 1 and an error with the count and the database's own message.
TEST_F(ToolsOnDatabase, DaybookSettleReportsFailedIntentWrites) {
  ASSERT_TRUE(db_.start("tools_daybook_settle", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  db_.exec(
      "INSERT INTO storage_lease_payout_intents (intent_id, epoch_day, pool_type, node_id, node_type,"
      " node_wallet_id, amount_units, score_ppm, status, settlement_status)"
      " VALUES ('i-1', '2026-02-02', 'relay', 'relay-1', 'relay', 'W', 10, 1000000, 'pending', 'pending');"
      "CREATE FUNCTION refuse_intent_write() RETURNS trigger LANGUAGE plpgsql AS $$"
      " BEGIN RAISE EXCEPTION 'intent writes refused'; END $$;"
      "CREATE TRIGGER refuse_intent_write BEFORE UPDATE ON storage_lease_payout_intents"
      " FOR EACH ROW EXECUTE FUNCTION refuse_intent_write();");
  ToolRun settle = runTool(kDaybook, {"rewards", "--day", "2026-02-02", "--settle"}, toolEnv());
  EXPECT_EQ(settle.status, 1) << settle.out << settle.err;
  const Json error = at(settle.json(), "error");
  EXPECT_EQ(at(error, "code"), Json("reward_settle_failed")) << settle.out;
  EXPECT_TRUE(contains(text(at(error, "message")), "1 of 1 payout intent writes failed")) << settle.out;
  EXPECT_TRUE(contains(text(at(error, "message")), "intent writes refused")) << settle.out;
  // The refused UPDATE leaves the row as it was, so the intent is still pending.
  EXPECT_EQ(db_.query("SELECT status FROM storage_lease_payout_intents"), "pending");
}

constexpr const char* kOwner = "OwnerWalletAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kStorageWallet = "StorageWalletBBBBBBBBBBBBBBBBBBB";

// Follows one storage node through enrolment: a dry run, refusals, the real write, a repeat, and
// finally a node that was removed. The steps share one database and build on each other, so the
// row counts hold only in this order.
TEST_F(ToolsOnDatabase, EnrollerStorageNode) {
  ASSERT_TRUE(db_.start("tools_enroller_storage", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  // Without a further flag these arguments ask for write mode. One flag has a single dash and the
  // others two, so both spellings are exercised.
  const std::vector<std::string> args = {"storage-node",    "--owner-wallet-id", kOwner,
                                         "-node-wallet-id", kStorageWallet,      "--sign-pubkey",
                                         "storage-key",     "--base-url",        "https://storage-a.example"};
  // Appends to a copy, so flags added for one run do not leak into the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = args;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string nodeID = std::string("storage:") + kStorageWallet;

  ToolRun dry = runTool(kEnroller, with({"--dry-run"}), toolEnv());
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  Json result = at(dry.json(), "result");
  EXPECT_EQ(at(result, "status"), Json("dry_run"));
  EXPECT_EQ(at(at(result, "node"), "node_id"), Json(nodeID));
  EXPECT_EQ(at(result, "confirm_guard"), Json("ORVEK_CONFIRM_STORAGE_BOOTSTRAP=1"));
  // The hash belongs to a chain entry, and a dry run creates none, so the key must be absent and
  // not empty.
  EXPECT_FALSE(result.contains("join_entry_hash"));
  EXPECT_EQ(db_.query("SELECT count(*) FROM network_nodes"), "0");

  // Only the exact text "1" confirms. An empty value, another word for yes and a 1 with a trailing
  // space are each refused, so the value is neither trimmed nor read loosely.
  for (const char* confirm : {"", "true", "1 "}) {
    ToolRun refused = runTool(kEnroller, args, toolEnv({{"ORVEK_CONFIRM_STORAGE_BOOTSTRAP", confirm}}));
    EXPECT_EQ(refused.status, 1) << confirm;
    EXPECT_EQ(at(refused.json(), "error"),
              Json("ORVEK_CONFIRM_STORAGE_BOOTSTRAP=1 is required for write mode"));
  }
  // The arguments are written out in full because with() can only add, and would pass --base-url
  // twice. Confirmation is given here, so the refusal can come only from the URL check.
  ToolRun http = runTool(kEnroller,
                         {"storage-node", "--owner-wallet-id", kOwner, "--node-wallet-id", kStorageWallet,
                          "--sign-pubkey", "k", "--base-url", "http://storage-a.example"},
                         toolEnv({{"ORVEK_CONFIRM_STORAGE_BOOTSTRAP", "1"}}));
  EXPECT_EQ(http.status, 1);
  EXPECT_EQ(at(http.json(), "error"), Json("REGISTRY_INVALID_URL: base-url must be https URL"));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "0");

  // The password from a file, as an operator keeps it out of the process table.
  WorkDir dir;
  // write() returns a path under the WorkDir in /tmp, which the tool can open although it runs in
  // another directory.
  const std::string passFile = dir.write("db-pass", "unused-by-a-trusting-server\n");
  ToolRun wrote = runTool(kEnroller, with({"--db-pass-file", passFile}),
                          toolEnv({{"ORVEK_CONFIRM_STORAGE_BOOTSTRAP", "1"}}));
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_FALSE(contains(wrote.err, "--db-pass shows")) << wrote.err;
  result = at(wrote.json(), "result");
  EXPECT_EQ(at(result, "status"), Json("active"));
  const std::string joinHash = text(at(result, "join_entry_hash")),
                    approvalHash = text(at(result, "approval_entry_hash"));
  EXPECT_EQ(joinHash.size(), 64u);
  EXPECT_EQ(approvalHash.size(), 64u);
  // Ordering by revision shows that the join request was recorded before the approval.
  EXPECT_EQ(db_.query("SELECT entry_type, entry_hash FROM system_chain_entries ORDER BY revision"),
            "NODE_JOIN_REQUEST|" + joinHash + ";NODE_APPROVED|" + approvalHash);
  // The node's row points at the approval, the later of the two entries, and not at the join
  // request.
  EXPECT_EQ(db_.query("SELECT status, system_entry_hash, approved_vote_id FROM network_nodes"),
            "active|" + approvalHash + "|operator_bootstrap:initial_storage_bootstrap");

  // The node was already running when the tool wrote, so this also shows that it serves the new
  // row without a restart.
  Answer shown = db_.node().request("GET", "/network/nodes/" + nodeID);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const Json node = at(parseBody(shown), "node");
  EXPECT_EQ(at(node, "node_id"), Json(nodeID));
  EXPECT_EQ(at(node, "status"), Json("active"));
  EXPECT_EQ(at(node, "sign_pubkey"), Json("storage-key"));

  // Again: nothing more is written. --db-pass still works, with its warning.
  ToolRun again =
      runTool(kEnroller, with({"--db-pass", "x"}), toolEnv({{"ORVEK_CONFIRM_STORAGE_BOOTSTRAP", "1"}}));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.err, "warning: --db-pass shows the database password")) << again.err;
  EXPECT_EQ(at(at(again.json(), "result"), "status"), Json("already_active"));
  EXPECT_EQ(at(at(again.json(), "result"), "idempotent"), Json(true));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "2");
  // With --allow-existing=false the same existing node is an error, and a dry run already reports
  // it, so no confirmation is needed to find out.
  ToolRun strict = runTool(kEnroller, with({"--allow-existing=false", "--dry-run"}), toolEnv());
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(at(strict.json(), "error"), Json("network node already exists"));

  // A node that was removed is not done: its status is reported, as a failure.
  db_.exec("UPDATE network_nodes SET status = 'removed'");
  // The status was changed directly in the table, so the chain still has its two entries. The tool
  // must not answer already_active just because a row exists, and the check fails even in a dry
  // run.
  ToolRun removed = runTool(kEnroller, with({"--dry-run"}), toolEnv());
  EXPECT_EQ(removed.status, 1) << removed.out;
  EXPECT_TRUE(contains(text(at(removed.json(), "error")), "status \"removed\"")) << removed.out;
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "2");
}

TEST_F(ToolsOnDatabase, EnrollerRelayConfigMembership) {
  // The seed is the byte 41 repeated, so the key pair is the same on every run.
  const Signer self(41);
  const std::string selfKey = meshd::frame::encodeBase64URLRaw(self.pk);
  const Env node = {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}};
  ASSERT_TRUE(db_.start("tools_enroller_relays", node));
  const std::string a = "https://relay-a.example/", b = "https://relay-b.example/",
                    c = "https://relay-c.example/";
  // The id is "relay:" and the first 32 hex digits of the SHA-256 of the URL. The hash covers the
  // exact text, so the URL must have its final slash; otherwise the row inserted for relay-c would
  // not be recognized as that relay.
  auto relayID = [](const std::string& url) {
    return "relay:" + platform::crypto::sha256Hex(url).substr(0, 32);
  };
  db_.exec(
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (4, 'h4', '{}', '{\"active_relays\": [\"relay-c.example\", \"https://relay-a.example\","
      " \"relay-b.example/peer\"]}', 'active');"
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (4, 'h4');"
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
      "base_url, status)"
      " VALUES ('" +
      relayID(c) + "', 'relay', 'O', 'W', 'key-c', '" + c + "', 'active');");
  // This node is relay-a, advertising its own signing key.
  const Env tool =
      toolEnv({{"RELAY_PUBLIC_URL", "https://relay-a.example"}, {"FAUCET_SIGN_PUBLIC_KEY", selfKey}});

  ToolRun dry = runTool(kEnroller, {"relay-config-membership", "--dry-run"}, tool);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  Json result = at(dry.json(), "result");
  EXPECT_EQ(at(result, "status"), Json("dry_run"));
  EXPECT_EQ(at(result, "idempotent"), Json(false));
  EXPECT_EQ(at(result, "confirm_guard"), Json("ORVEK_CONFIRM_RELAY_CONFIG_MEMBERSHIP=1"));
  EXPECT_EQ(text(at(result, "config_epoch")), "4");
  // Fatal, because later steps rely on all three relays being there.
  ASSERT_EQ(at(result, "items").size(), 3u) << dry.out;
  std::vector<std::string> statuses;
  for (const auto& item : at(result, "items").as_array())
    statuses.push_back(text(at(item, "status")) + " " + text(at(at(item, "node"), "base_url")));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"planned " + a, "planned " + b, "already_materialized " + c}));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "0");
  EXPECT_EQ(db_.query("SELECT count(*) FROM network_nodes"), "1");

  ToolRun refused = runTool(kEnroller, {"relay-config-membership"}, tool);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(at(refused.json(), "error"),
            Json("ORVEK_CONFIRM_RELAY_CONFIG_MEMBERSHIP=1 is required for write mode"));

  // A copy of the same settings plus the confirmation, so that nothing else can explain why this
  // run writes and the one before it did not.
  Env confirmed = tool;
  confirmed["ORVEK_CONFIRM_RELAY_CONFIG_MEMBERSHIP"] = "1";
  ToolRun wrote = runTool(kEnroller, {"relay-config-membership"}, confirmed);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  result = at(wrote.json(), "result");
  EXPECT_EQ(at(result, "status"), Json("materialized"));
  EXPECT_EQ(at(result, "idempotent"), Json(false));
  EXPECT_EQ(text(at(at(result, "items").as_array()[0], "status")), "materialized");
  // Only this node's relay carries this node's key and wallet; relay-b is
  // registered without a key rather than with one that is not its own.
  EXPECT_EQ(
      db_.query("SELECT base_url, status, sign_pubkey = '" + selfKey +
                "', length(node_wallet_id),"
                " node_wallet_id = owner_wallet_id, sign_pubkey = '' FROM network_nodes ORDER BY base_url"),
      a + "|active|t|32|t|f;" + b + "|active|f|0|t|t;" + c + "|active|f|1|f|f");
  // Two relays were written with a join request and an approval each, which makes 4 entries.
  // relay-c adds none, since its row was there beforehand.
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "4");

  ToolRun again = runTool(kEnroller, {"relay-config-membership"}, confirmed);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  result = at(again.json(), "result");
  // At the top level idempotent is true only now that no relay was written; in the first run it
  // was false although relay-c was already materialized.
  EXPECT_EQ(at(result, "idempotent"), Json(true));
  for (const auto& item : at(result, "items").as_array())
    EXPECT_EQ(at(item, "status"), Json("already_materialized"));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "4");
}

// relay-b begins as approval_pending, with a join hash in its row but no approval. The tool must
// finish the job by writing the approval alone, tied to that join, and not start over with a
// second join request. relay-a is active already and needs nothing.
TEST_F(ToolsOnDatabase, EnrollerApprovesARelayWhoseJoinArrivedAlone) {
  const Signer self(42);
  ASSERT_TRUE(db_.start("tools_enroller_pending", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  const std::string a = "https://relay-a.example/", b = "https://relay-b.example/";
  auto relayID = [](const std::string& url) {
    return "relay:" + platform::crypto::sha256Hex(url).substr(0, 32);
  };
  db_.exec(
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (2, 'h2', '{}', '{\"active_relays\": [\"relay-a.example\", \"relay-b.example\"]}', 'active');"
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (2, 'h2');"
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, join_fee_status, system_entry_hash) VALUES"
      " ('" +
      relayID(a) + "', 'relay', 'O', 'W', 'key-a', '" + a +
      "', 'active', 'operator_bootstrap_waived', NULL),"
      " ('" +
      relayID(b) + "', 'relay', 'O', 'W', 'key-b', '" + b +
      "', 'approval_pending',"
      " 'operator_bootstrap_waived', 'join-hash-b');");
  // The confirmation is present from the start, so the dry run below also shows that --dry-run
  // wins over it: had it written, the next run would have found relay-b done.
  const Env tool = toolEnv({{"RELAY_PUBLIC_URL", a},
                            {"FAUCET_SIGN_PUBLIC_KEY", meshd::frame::encodeBase64URLRaw(self.pk)},
                            {"ORVEK_CONFIRM_RELAY_CONFIG_MEMBERSHIP", "1"}});
  ToolRun dry = runTool(kEnroller, {"relay-config-membership", "-dry-run"}, tool);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  // Kept in a variable because pending refers into it on the lines that follow; the same goes for
  // wroteReport.
  const Json dryReport = dry.json();
  // Index 1 is relay-b, as items are ordered by URL.
  const Json& pending = at(at(dryReport, "result"), "items").as_array()[1];
  EXPECT_EQ(at(pending, "status"), Json("approval_pending"));

  ToolRun wrote = runTool(kEnroller, {"relay-config-membership", "--reason", "rejoin"}, tool);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  const Json wroteReport = wrote.json();
  const Json& item = at(at(wroteReport, "result"), "items").as_array()[1];
  EXPECT_EQ(at(item, "status"), Json("materialized"));
  // No join was written in this run, so the item names no join hash; the earlier one appears in
  // the approval's payload instead.
  EXPECT_FALSE(item.contains("join_entry_hash"));
  const std::string approval = text(at(item, "approval_entry_hash"));
  EXPECT_EQ(
      db_.query("SELECT entry_type, payload_json->>'join_entry_hash', entry_hash FROM system_chain_entries"),
      "NODE_APPROVED|join-hash-b|" + approval);
  // The empty last column is the signing key: key-b was cleared, because this node can vouch only
  // for its own key and relay-b is another relay.
  EXPECT_EQ(db_.query("SELECT status, system_entry_hash, sign_pubkey FROM network_nodes WHERE base_url = '" +
                      b + "'"),
            "active|" + approval + "|");

  // A relay that was removed is reported, not counted as materialized.
  db_.exec("UPDATE network_nodes SET status = 'removed' WHERE base_url = '" + b + "'");
  // One removed relay makes the whole run fail, even though relay-a is in order.
  ToolRun removed = runTool(kEnroller, {"relay-config-membership", "--dry-run"}, tool);
  EXPECT_EQ(removed.status, 1) << removed.out;
  EXPECT_TRUE(contains(text(at(removed.json(), "error")), "status \"removed\"")) << removed.out;
}

// Changes one storage fee through a dry run, refused attempts, a live update and a repeat. The
// revision and the hash from one step are compared with what the database and the running node
// show in the next.
TEST_F(ToolsOnDatabase, TunerStorageFeeUpdate) {
  ASSERT_TRUE(db_.start("tools_tuner", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
  // The tuner gets the database settings alone, without the switches that toolEnv adds for the
  // other tools.
  const Env env = dbEnv(db_.url());

  ToolRun dry = runTool(kTuner, {"--storage-read-per-block-units", "007", "--dry-run"}, env);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  Json report = dry.json();
  // The leading zeros are dropped, so "007" is reported as "7", and only the fee that was asked
  // for is listed.
  EXPECT_EQ(at(report, "desired_fee_units"), Json::obj({{"storage_read_per_block", "7"}}));
  EXPECT_EQ(at(report, "dry_run"), Json(true));
  EXPECT_EQ(at(report, "inserted"), Json(false));
  EXPECT_EQ(at(report, "no_op"), Json(false));
  // On an empty chain this is the revision that a live run would write, and the live run below
  // does get 1.
  EXPECT_EQ(text(at(report, "revision")), "1");
  // The display has nine decimals, so 7 units read 0.000000007. The fee that was not changed is
  // shown as well: 0.000010000 is 10000 units.
  EXPECT_EQ(at(at(report, "public_storage_fee_qor_display"), "storage_read_per_block"), Json("0.000000007"));
  EXPECT_EQ(at(at(report, "public_storage_fee_qor_display"), "storage_write_per_block"), Json("0.000010000"));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "0");

  for (const char* confirm : {"", "true", "1 "}) {
    Env e = env;
    // The empty case leaves the variable unset here, whereas the enroller test sets it to an empty
    // string.
    if (*confirm) e["ORVEK_CONFIRM_LIVE_SETTINGS_UPDATE"] = confirm;
    ToolRun refused = runTool(kTuner, {"--storage-read-per-block-units", "7"}, e);
    EXPECT_EQ(refused.status, 2) << confirm;
    EXPECT_EQ(at(refused.json(), "error_code"), Json("TUNER_CONFIRMATION_NEEDED")) << refused.out;
  }
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "0");

  // The flag confirms by itself; env still has no confirmation variable.
  ToolRun live =
      runTool(kTuner, {"--storage-read-per-block-units", "7", "--confirm-live-settings-update"}, env);
  ASSERT_EQ(live.status, 0) << live.out << live.err;
  report = live.json();
  EXPECT_EQ(at(report, "inserted"), Json(true));
  // Kept for two later checks: the node must report this hash, and so must the repeated run.
  const std::string hashAfter = text(at(report, "settings_hash_after"));
  EXPECT_EQ(db_.query("SELECT entry_type, revision, entry_hash FROM system_chain_entries"),
            "SETTINGS_UPDATE|1|" + text(at(report, "entry_hash")));
  Answer state = db_.node().request("GET", "/network/system/state");
  ASSERT_EQ(state.status, 200) << state.body;
  const Json shown = parseBody(state);
  EXPECT_EQ(at(at(at(shown, "active_settings"), "fees"), "storage_read_per_block"), Json("7")) << state.body;
  EXPECT_EQ(at(shown, "settings_hash"), Json(hashAfter));

  // The same fees again, confirmed by an env file: nothing to do.
  WorkDir dir;
  dir.write(".env", "ORVEK_CONFIRM_LIVE_SETTINGS_UPDATE=1\n");
  // env has no confirmation and no flag is passed, so it can come only from the .env in the
  // working directory.
  ToolRun repeat = runTool(kTuner, {"--storage-read-per-block-units", "7"}, env, &dir);
  ASSERT_EQ(repeat.status, 0) << repeat.out << repeat.err;
  report = repeat.json();
  EXPECT_EQ(at(report, "no_op"), Json(true));
  EXPECT_EQ(at(report, "inserted"), Json(false));
  // Nothing was inserted, so there is no entry to name, and the settings hash stays that of the
  // live update.
  EXPECT_FALSE(report.contains("entry_hash"));
  EXPECT_EQ(at(report, "settings_hash_after"), Json(hashAfter));
  EXPECT_EQ(db_.query("SELECT count(*) FROM system_chain_entries"), "1");
}

}  // namespace
}  // namespace meshd_test
