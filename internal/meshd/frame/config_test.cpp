/*
 * Checks how the start-up configuration is built from the process environment and an optional .env
 * file, and how the helpers for listen addresses, connection strings and billing rates turn text
 * into values. Tests on the ConfigEnv fixture start with the keys of kConfigKeys unset, lay their
 * own values over that with a second EnvGuard, then call LoadConfig or loadDotEnv and compare the
 * result. The environment is shared by the whole process, so values must be set before the load
 * and must not leak from one case to the next. The remaining tests call the pure helpers directly,
 * except one that opens connections to a real PostgreSQL server with both forms of ConnString.
 */
#include "meshd/frame/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "meshd/frame/env_test_support.h"

namespace meshd::frame {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::EnvGuard;

// Every key LoadConfig reads; each test starts with all of them unset.
const char* const kConfigKeys[] = {
    "MESHD_LISTEN",
    "MESHD_UNIX_SOCKET",
    "RELAY_PUBLIC_DIR",
    "RELAY_NODE_CHALLENGE_FILE",
    "MESHD_READ_HEADER_TIMEOUT_MS",
    "MESHD_READ_TIMEOUT_MS",
    "MESHD_WRITE_TIMEOUT_MS",
    "MESHD_IDLE_TIMEOUT_MS",
    "MESHD_SHUTDOWN_TIMEOUT_SECONDS",
    "MESHD_SHUTDOWN_TIMEOUT_MS",
    "MESHD_MAX_BODY_BYTES",
    "MESHD_MAX_CONNECTIONS",
    "MESHD_MAX_IDLE_CONNECTIONS",
    "MESHD_IO_THREADS",
    "DB_HOST",
    "DB_PORT",
    "DB_NAME",
    "DB_USER",
    "DB_PASS",
    "DB_SCHEMA",
    "DB_SSLMODE",
    "MESHD_DB_APPLICATION_NAME",
    "DB_APPLICATION_NAME",
    "MESHD_DB_MAX_CONNS",
    "MESHD_DB_MIN_CONNS",
    "MESHD_DB_STATEMENT_CACHE_CAPACITY",
    "MESHD_DB_DESCRIPTION_CACHE_CAPACITY",
    "MESHD_DB_QUERY_EXEC_MODE",
    "RELAY_DB_POOL_SEPARATION",
    "RELAY_DB_HOT_MAX_CONNS",
    "RELAY_DB_HOT_MIN_CONNS",
    "RELAY_DB_ADMIN_MAX_CONNS",
    "RELAY_DB_ADMIN_MIN_CONNS",
    "RELAY_DB_SYNC_MAX_CONNS",
    "RELAY_DB_SYNC_MIN_CONNS",
    "RELAY_DB_BG_MAX_CONNS",
    "RELAY_DB_BG_MIN_CONNS",
    "RELAY_DB_POOL_WARN_MS",
    "LATTIX_PATH",
    "QOR_PQ_DAEMON",
    "MESHD_PQ_POOL_SIZE",
    "MESHD_PQ_TIMEOUT_MS",
    "RELAY_SYSTEM_CHAIN_SOURCE",
    "RELAY_SYSTEM_CHAIN_REQUIRE_DB",
    "RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH",
    "RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH",
    "RELAY_SYSTEM_CHAIN_EXPECT_SOURCE",
    "MESHD_LEDGER_WRITES_ENABLED",
    "RELAY_SHARD_COUNT",
    "RELAY_COMMITTEE_SIZE",
    "RELAY_COMMITTEE_THRESHOLD",
    "RELAY_BUDGET_LEASE_TTL_MS",
    "RELAY_BUDGET_LEASE_MAX_QOR",
    "RELAY_MAX_INSTANT_BUDGET_QOR",
    "RELAY_BUDGET_LEASE_MAX_BALANCE_PERCENT",
    "RELAY_RESERVE_FLOOR_QOR",
    "RELAY_MAX_SINGLE_TRANSFER_QOR",
    "RELAY_MAX_PENDING_DEBIT_QOR",
    "RELAY_MAX_PENDING_DEBIT_PERCENT",
    "RELAY_LEDGER_BATCH_WINDOW_MS",
    "RELAY_LEDGER_BATCH_MAX_ITEMS",
    "RELAY_FAST_READ_TIMEOUT_MS",
    "RELAY_BUDGET_REQUEST_TIMEOUT_MS",
    "RELAY_MAJORITY_WRITE_TIMEOUT_MS",
    "RELAY_REWARDS_DRY_RUN_ENABLED",
    "RELAY_REWARDS_MUTATIONS_ENABLED",
    "RELAY_REWARDS_SETTLEMENT_CANARY_ENABLED",
    "RELAY_REWARDS_SETTLEMENT_CANARY_INTENTS",
    "RELAY_REWARDS_SETTLEMENT_CANARY_WALLETS",
    "RELAY_REWARDS_SETTLEMENT_MAX_TOTAL_UNITS",
    "RELAY_REWARDS_SETTLEMENT_MAX_SINGLE_UNITS",
    "RELAY_REWARDS_SETTLEMENT_MAX_INTENTS",
    "ZK_BILLING_ENABLED",
    "ZK_BILLING_DRY_RUN",
    "ZK_BILLING_BACKFILL_FROM",
    "ZK_BILLING_MAX_CATCHUP_DAYS",
    "ZK_BILLING_RATE_PER_BLOCK_DAY",
    "ZK_BILLING_GRACE_DAYS",
    "ZK_BILLING_RUN_INTERVAL_SECONDS",
    "ZK_BILLING_RATE_ID",
};

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which the
  // local string provides. On failure path_ stays empty, and ConfigEnv::SetUp turns that into a
  // test failure.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meshd-frame-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. The empty
  // check covers a directory that was never made.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Binary mode keeps "\r\n" and NUL bytes exactly as given, which the .env tests depend on. The
  // unnamed stream is destroyed at the end of its statement, so the content is flushed and the
  // file closed before the path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Empty when the directory could not be created.
  std::filesystem::path path_;
};

// GoogleTest builds a new fixture object for each test, so the unset keys and the directory are
// never shared between two tests.
class ConfigEnv : public ::testing::Test {
 protected:
  // The keys are unset rather than set to the empty text, because loadDotEnv treats an empty value
  // as already set and would then refuse to fill it. A key that LoadConfig starts to read must be
  // added to kConfigKeys, or the developer's own environment could change the results. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    for (const char* key : kConfigKeys) env_.unset(key);
    ASSERT_FALSE(dir_.path().empty());
  }
  // A .env path that does not exist.
  std::string noFile() const { return (dir_.path() / "missing.env").string(); }

  // Covers the whole test. Guards declared inside a test body are destroyed before this one, so
  // the layers come off in the reverse order of their making.
  EnvGuard env_;
  TempDir dir_;
};

// The .env path does not exist and the keys are unset, so each value below is a default of
// LoadConfig itself. Changing a default means changing it here too.
TEST_F(ConfigEnv, DefaultsWithEmptyEnvironment) {
  auto cfg = LoadConfig(noFile());
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // configuration that loaded.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Version, "");
  EXPECT_EQ(cfg->Build.Version, "");

  const HTTPConfig& h = cfg->HTTP;
  EXPECT_EQ(h.Addr, "127.0.0.1:9081");
  EXPECT_EQ(h.UnixSocket, "");
  EXPECT_EQ(h.PublicDir, "public");
  EXPECT_EQ(h.NodeChallengeFile, "/var/lib/orvek/relay/node-challenge.json");
  EXPECT_EQ(h.ReadHeaderTimeout, milliseconds(1000));
  EXPECT_EQ(h.ReadTimeout, milliseconds(2500));
  EXPECT_EQ(h.WriteTimeout, milliseconds(15000));
  EXPECT_EQ(h.IdleTimeout, milliseconds(30000));
  EXPECT_EQ(h.ShutdownTimeout, milliseconds(5000));
  EXPECT_EQ(h.MaxBodyBytes, 1048576);
  EXPECT_EQ(h.MaxConnections, 4096);
  EXPECT_EQ(h.MaxIdleConnections, 1024);
  // The 0 is passed on as it is. LoadConfig does not turn it into a core count, unlike the PQ pool
  // size below, which is worked out during the load.
  EXPECT_EQ(h.IOThreads, 0);

  const DBConfig& db = cfg->DB;
  EXPECT_EQ(db.Host, "");
  EXPECT_EQ(db.Port, 5432);
  EXPECT_EQ(db.Name, "");
  EXPECT_EQ(db.User, "");
  EXPECT_EQ(db.Password, "");
  EXPECT_EQ(db.Schema, "public");
  EXPECT_EQ(db.SSLMode, "prefer");
  EXPECT_EQ(db.ApplicationName, "meshd");
  EXPECT_EQ(db.MaxConns, 16);
  EXPECT_EQ(db.MinConns, 1);
  EXPECT_EQ(db.StatementCacheCapacity, 512);
  EXPECT_EQ(db.DescriptionCacheCapacity, 128);
  EXPECT_EQ(db.QueryExecMode, "cache_statement");
  EXPECT_TRUE(db.PoolSeparationEnabled);
  // With its own key unset the hot pool takes its maximum from MaxConns, so this 16 moves with the
  // 16 above.
  EXPECT_EQ(db.HotMaxConns, 16);
  // The default of 4 holds only while the hot maximum is at least 4; a smaller maximum pulls it
  // down, as the cases of the next test show.
  EXPECT_EQ(db.HotMinConns, 4);
  EXPECT_EQ(db.AdminMaxConns, 5);
  EXPECT_EQ(db.AdminMinConns, 0);
  EXPECT_EQ(db.SyncMaxConns, 5);
  EXPECT_EQ(db.SyncMinConns, 0);
  EXPECT_EQ(db.BGMaxConns, 5);
  EXPECT_EQ(db.BGMinConns, 0);
  EXPECT_EQ(db.PoolWarn, milliseconds(50));
  // False because host, name and user are all empty; the defaults for port, schema and SSL mode do
  // not count.
  EXPECT_FALSE(db.Configured);

  const PQConfig& pq = cfg->PQ;
  EXPECT_EQ(pq.Path, "bin/lattix");
  EXPECT_TRUE(pq.Daemon);
  // Computed the same way as the default because it depends on the machine: 4 hardware threads
  // give 4, 32 give 8. hardware_concurrency may return 0 when the count is unknown, and the lower
  // bound then gives 2.
  EXPECT_EQ(pq.PoolSize, std::clamp<int64_t>(std::thread::hardware_concurrency(), 2, 8));
  EXPECT_EQ(pq.RequestLimit, milliseconds(1000));
  // True with no key set, in contrast to the database flag above.
  EXPECT_TRUE(pq.Configured);

  const SystemChainConfig& sc = cfg->SystemChain;
  EXPECT_EQ(sc.Source, "bootstrap");
  EXPECT_FALSE(sc.RequireDB);
  EXPECT_EQ(sc.ExpectGenesisHash, "");
  EXPECT_EQ(sc.ExpectSettingsHash, "");
  EXPECT_EQ(sc.ExpectSource, "");

  EXPECT_FALSE(cfg->Ledger.WritesEnabled);

  const FastFinanceConfig& ff = cfg->FastFinance;
  EXPECT_EQ(ff.ShardCount, 16);
  EXPECT_EQ(ff.CommitteeSize, 7);
  EXPECT_EQ(ff.CommitteeThreshold, 5);
  EXPECT_EQ(ff.BudgetLeaseTTLMS, 10000);
  // This default applies only when both the lease key and RELAY_MAX_INSTANT_BUDGET_QOR are unset.
  // The borrowing goes one way, so MaxInstantBudgetQOR below stays empty.
  EXPECT_EQ(ff.BudgetLeaseMaxQOR, "0.500000000");
  EXPECT_EQ(ff.BudgetLeaseMaxPercent, 2);
  EXPECT_EQ(ff.ReserveFloorQOR, "0");
  EXPECT_EQ(ff.MaxSingleTransferQOR, "");
  EXPECT_EQ(ff.MaxInstantBudgetQOR, "");
  EXPECT_EQ(ff.MaxPendingDebitQOR, "");
  EXPECT_EQ(ff.MaxPendingDebitPercent, 10);
  EXPECT_EQ(ff.LedgerBatchWindowMS, 250);
  EXPECT_EQ(ff.LedgerBatchMaxItems, 1000);
  EXPECT_EQ(ff.FastReadTimeoutMS, 150);
  EXPECT_EQ(ff.BudgetRequestTimeoutMS, 300);
  EXPECT_EQ(ff.MajorityWriteTimeoutMS, 1000);

  const RewardsConfig& rw = cfg->Rewards;
  EXPECT_TRUE(rw.DryRunEnabled);
  EXPECT_FALSE(rw.MutationsEnabled);
  EXPECT_FALSE(rw.SettlementCanaryEnabled);
  EXPECT_TRUE(rw.CanaryIntentAllowlist.empty());
  EXPECT_TRUE(rw.CanaryWalletAllowlist.empty());
  EXPECT_EQ(rw.MaxCanaryTotalUnits, "0");
  EXPECT_EQ(rw.MaxCanaryPayoutUnits, "0");
  EXPECT_EQ(rw.MaxCanaryIntentCount, 1);

  const ZKBillingConfig& zk = cfg->ZKBilling;
  EXPECT_FALSE(zk.Enabled);
  EXPECT_TRUE(zk.DryRun);
  EXPECT_EQ(zk.BackfillFrom, "");
  EXPECT_EQ(zk.MaxCatchupDays, 30);
  EXPECT_EQ(zk.RatePerBlockDay, "1000");
  // The default rate also appears as the raw text, so an unset key cannot be told from a
  // configured "1000".
  EXPECT_EQ(zk.RatePerBlockDayRaw, "1000");
  EXPECT_EQ(zk.GraceDays, 0);
  EXPECT_EQ(zk.RunInterval, seconds(300));
  EXPECT_EQ(zk.RateID, "storage_block_day_v1");
}

// One row of the table: the variables to set on top of the unset keys, and the checks to run on
// the loaded configuration. The name appears in the failure trace, as the checks run inside a
// lambda that does not say which row called it.
struct LoadCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<void(const Config&)> check;
};

// Each row sets only the keys it is about, so the others keep their defaults and may take part in
// the result. A threshold of 9, for example, comes out as 7 because the committee size is still
// the default 7. The broad pattern is that unreadable numbers give the default, while readable
// ones are kept or clamped.
TEST_F(ConfigEnv, ReadsClampsAndFallsBack) {
  const LoadCase cases[] = {
      {"unix socket makes the listen address irrelevant",
       {{"MESHD_UNIX_SOCKET", "/run/meshd.sock"}, {"MESHD_LISTEN", "not an address"}},
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.UnixSocket, "/run/meshd.sock");
         // The text is still stored although it would not split: the socket switches off the
         // check, not the reading of the key.
         EXPECT_EQ(c.HTTP.Addr, "not an address");
       }},
      {"listen forms that split",
       {{"MESHD_LISTEN", ":9081"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.Addr, ":9081"); }},
      {"ipv6 listen",
       {{"MESHD_LISTEN", " [::1]:9081 "}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.Addr, "[::1]:9081"); }},
      {"millisecond keys taken as written",
       {{"MESHD_READ_HEADER_TIMEOUT_MS", "0"},
        {"MESHD_READ_TIMEOUT_MS", "-1"},
        {"MESHD_WRITE_TIMEOUT_MS", "abc"},
        {"MESHD_IDLE_TIMEOUT_MS", "+42"},
        {"MESHD_PQ_TIMEOUT_MS", "9223372036854775807"},
        {"RELAY_DB_POOL_WARN_MS", "7"}},
       [](const Config& c) {
         // Zero and negative numbers are readable, so they are kept and do not give way to the
         // default. Only "abc" does that, which is why WriteTimeout is back at 15000 below.
         EXPECT_EQ(c.HTTP.ReadHeaderTimeout, milliseconds(0));
         EXPECT_EQ(c.HTTP.ReadTimeout, milliseconds(-1));
         EXPECT_EQ(c.HTTP.WriteTimeout, milliseconds(15000));
         // A leading plus sign is part of a readable number.
         EXPECT_EQ(c.HTTP.IdleTimeout, milliseconds(42));
         EXPECT_EQ(c.PQ.RequestLimit, Duration::max());  // held, not wrapped
         EXPECT_EQ(c.DB.PoolWarn, milliseconds(7));
       }},
      {"connection limits taken as written",
       {{"MESHD_MAX_CONNECTIONS", " 100 "}, {"MESHD_MAX_IDLE_CONNECTIONS", "0"}, {"MESHD_IO_THREADS", "6"}},
       [](const Config& c) {
         // Blanks around a number are trimmed before it is read.
         EXPECT_EQ(c.HTTP.MaxConnections, 100);
         // A written 0 must survive as "no limit"; replacing it with the default would bring back
         // a limit of 1024.
         EXPECT_EQ(c.HTTP.MaxIdleConnections, 0);
         EXPECT_EQ(c.HTTP.IOThreads, 6);
       }},
      {"unreadable connection limits give the defaults",
       {{"MESHD_MAX_CONNECTIONS", "many"}, {"MESHD_MAX_IDLE_CONNECTIONS", "1e3"}},
       [](const Config& c) {
         // The whole text must be an integer. "1e3" is read neither as 1000 nor as its leading 1,
         // so the default applies.
         EXPECT_EQ(c.HTTP.MaxConnections, 4096);
         EXPECT_EQ(c.HTTP.MaxIdleConnections, 1024);
       }},
      {"shutdown seconds win when above 0",
       {{"MESHD_SHUTDOWN_TIMEOUT_SECONDS", "7"}, {"MESHD_SHUTDOWN_TIMEOUT_MS", "1234"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.ShutdownTimeout, seconds(7)); }},
      {"shutdown seconds 0 falls back to ms",
       {{"MESHD_SHUTDOWN_TIMEOUT_SECONDS", "0"}, {"MESHD_SHUTDOWN_TIMEOUT_MS", "1234"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.ShutdownTimeout, milliseconds(1234)); }},
      {"shutdown seconds abc falls back to ms",
       {{"MESHD_SHUTDOWN_TIMEOUT_SECONDS", "abc"}, {"MESHD_SHUTDOWN_TIMEOUT_MS", "-5"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.ShutdownTimeout, milliseconds(-5)); }},
      {"shutdown seconds with a fraction fall back to the default",
       {{"MESHD_SHUTDOWN_TIMEOUT_SECONDS", "1.5"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.ShutdownTimeout, milliseconds(5000)); }},
      {"max conns 0 gives 1 for the base and the hot pool",
       {{"MESHD_DB_MAX_CONNS", "0"}},
       [](const Config& c) {
         // The 0 is raised to 1 and the hot maximum ends at 1 as well. The hot minimum, 4 by
         // default, is then held at that maximum, so a pool never gets a minimum above its
         // maximum.
         EXPECT_EQ(c.DB.MaxConns, 1);
         EXPECT_EQ(c.DB.MinConns, 1);
         EXPECT_EQ(c.DB.HotMaxConns, 1);
         EXPECT_EQ(c.DB.HotMinConns, 1);
       }},
      {"hot min above hot max is held at the max",
       {{"RELAY_DB_HOT_MAX_CONNS", "8"}, {"RELAY_DB_HOT_MIN_CONNS", "9"}},
       [](const Config& c) {
         EXPECT_EQ(c.DB.HotMaxConns, 8);
         EXPECT_EQ(c.DB.HotMinConns, 8);
       }},
      {"hot max follows the read max conns",
       {{"MESHD_DB_MAX_CONNS", "3"}, {"MESHD_DB_MIN_CONNS", "-2"}},
       [](const Config& c) {
         EXPECT_EQ(c.DB.MaxConns, 3);
         // A negative minimum is raised to 0, meaning no connections held in reserve.
         EXPECT_EQ(c.DB.MinConns, 0);
         EXPECT_EQ(c.DB.HotMaxConns, 3);
         // The hot minimum defaults to 4 but is held at the hot maximum of 3.
         EXPECT_EQ(c.DB.HotMinConns, 3);
       }},
      {"hot max below 1 takes the clamped max conns",
       {{"MESHD_DB_MAX_CONNS", "12"}, {"MESHD_DB_MIN_CONNS", "40"}, {"RELAY_DB_HOT_MAX_CONNS", "-1"}},
       [](const Config& c) {
         // The minimum of 40 is held at the maximum of 12.
         EXPECT_EQ(c.DB.MinConns, 12);
         // A hot maximum below 1 is not raised to 1 but replaced by MaxConns, here 12. The default
         // hot minimum of 4 fits under it and stays.
         EXPECT_EQ(c.DB.HotMaxConns, 12);
         EXPECT_EQ(c.DB.HotMinConns, 4);
       }},
      {"side pools fall back to 5",
       {{"RELAY_DB_ADMIN_MAX_CONNS", "0"},
        {"RELAY_DB_ADMIN_MIN_CONNS", "9"},
        {"RELAY_DB_SYNC_MAX_CONNS", "2"},
        {"RELAY_DB_SYNC_MIN_CONNS", "-1"},
        {"RELAY_DB_BG_MAX_CONNS", "-4"},
        {"RELAY_DB_BG_MIN_CONNS", "3"}},
       [](const Config& c) {
         // The maximum has to be settled before the minimum is held against it. Here 0 becomes 5
         // first and the minimum of 9 then comes down to 5; in the other order the minimum would
         // be cut to 0.
         EXPECT_EQ(c.DB.AdminMaxConns, 5);
         EXPECT_EQ(c.DB.AdminMinConns, 5);
         // A maximum of at least 1 is kept, even below the fallback of 5. Only the minimum of -1
         // changes, to 0.
         EXPECT_EQ(c.DB.SyncMaxConns, 2);
         EXPECT_EQ(c.DB.SyncMinConns, 0);
         EXPECT_EQ(c.DB.BGMaxConns, 5);
         EXPECT_EQ(c.DB.BGMinConns, 3);
       }},
      {"32-bit pool sizes beyond range are held, not wrapped",
       {{"MESHD_DB_MAX_CONNS", "4294967312"}, {"RELAY_DB_HOT_MAX_CONNS", "-4294967296"}},
       [](const Config& c) {
         // 4294967312 is 2^32 + 16, so a plain cast to 32 bits would give 16, which looks just
         // like the default. Holding the value at the largest int32_t keeps the oversized setting
         // visible.
         EXPECT_EQ(c.DB.MaxConns, std::numeric_limits<int32_t>::max());
         // The hot value lies far below the 32-bit range, so it counts as below 1 and takes
         // MaxConns, which is itself held at the largest int32_t.
         EXPECT_EQ(c.DB.HotMaxConns, std::numeric_limits<int32_t>::max());
       }},
      {"cache capacities and exec mode",
       {{"MESHD_DB_STATEMENT_CACHE_CAPACITY", "-1"},
        {"MESHD_DB_DESCRIPTION_CACHE_CAPACITY", "0"},
        {"MESHD_DB_QUERY_EXEC_MODE", "  Describe_Exec "}},
       [](const Config& c) {
         // A negative capacity is raised to 0, and a written 0 is kept instead of giving the
         // default of 512 or 128.
         EXPECT_EQ(c.DB.StatementCacheCapacity, 0);
         EXPECT_EQ(c.DB.DescriptionCacheCapacity, 0);
         // The text is trimmed and lower-cased but not compared with a list of modes: in the next
         // row "simple protocol" passes through, although it holds a blank.
         EXPECT_EQ(c.DB.QueryExecMode, "describe_exec");
       }},
      {"exec mode keeps its inner blanks",
       {{"MESHD_DB_QUERY_EXEC_MODE", " Simple Protocol "}},
       [](const Config& c) { EXPECT_EQ(c.DB.QueryExecMode, "simple protocol"); }},
      {"blank exec mode is the default",
       {{"MESHD_DB_QUERY_EXEC_MODE", " \t "}},
       [](const Config& c) { EXPECT_EQ(c.DB.QueryExecMode, "cache_statement"); }},
      {"database fields and the derived flag",
       {{"DB_HOST", " db.local "},
        {"DB_PORT", "6543"},
        {"DB_NAME", "mesh"},
        {"DB_USER", "relay"},
        {"DB_PASS", " secret "},
        {"DB_SCHEMA", "relay"},
        {"DB_SSLMODE", "require"},
        {"DB_APPLICATION_NAME", "fallback-name"},
        {"RELAY_DB_POOL_SEPARATION", "off"}},
       [](const Config& c) {
         EXPECT_EQ(c.DB.Host, "db.local");
         EXPECT_EQ(c.DB.Port, 6543);
         // The password is trimmed like the other fields, so a value set through DB_PASS cannot
         // begin or end with a blank.
         EXPECT_EQ(c.DB.Password, "secret");
         EXPECT_EQ(c.DB.Schema, "relay");
         EXPECT_EQ(c.DB.SSLMode, "require");
         // DB_APPLICATION_NAME is used only because MESHD_DB_APPLICATION_NAME is unset; the next
         // row sets both and the latter wins.
         EXPECT_EQ(c.DB.ApplicationName, "fallback-name");
         EXPECT_FALSE(c.DB.PoolSeparationEnabled);
         EXPECT_TRUE(c.DB.Configured);
       }},
      {"configured needs host, name and user",
       {{"DB_HOST", "db.local"},
        {"DB_NAME", "mesh"},
        {"MESHD_DB_APPLICATION_NAME", "primary"},
        {"DB_APPLICATION_NAME", "fallback-name"}},
       [](const Config& c) {
         // DB_USER is the one missing of the three, and that is enough to keep the flag false.
         EXPECT_FALSE(c.DB.Configured);
         EXPECT_EQ(c.DB.ApplicationName, "primary");
       }},
      {"pq pool size floor and path",
       {{"MESHD_PQ_POOL_SIZE", "0"}, {"LATTIX_PATH", "/opt/lattix"}, {"QOR_PQ_DAEMON", "0"}},
       [](const Config& c) {
         // A written 0 gives the floor of 1, not the automatic size. The range of 2 to 8 applies
         // only to the automatic size, so 1 and, in the next row but one's neighbour, 12 are both
         // possible when the key is set.
         EXPECT_EQ(c.PQ.PoolSize, 1);
         EXPECT_EQ(c.PQ.Path, "/opt/lattix");
         EXPECT_FALSE(c.PQ.Daemon);
       }},
      {"pq pool size is not capped when set",
       {{"MESHD_PQ_POOL_SIZE", "12"}},
       [](const Config& c) { EXPECT_EQ(c.PQ.PoolSize, 12); }},
      {"committee clamps",
       {{"RELAY_SHARD_COUNT", "-3"}, {"RELAY_COMMITTEE_SIZE", "0"}, {"RELAY_COMMITTEE_THRESHOLD", "5"}},
       [](const Config& c) {
         // The size is clamped before the threshold: 0 becomes 1, and the threshold of 5 is then
         // held at 1. Holding it against the unclamped size would leave a threshold of 0.
         EXPECT_EQ(c.FastFinance.ShardCount, 1);
         EXPECT_EQ(c.FastFinance.CommitteeSize, 1);
         EXPECT_EQ(c.FastFinance.CommitteeThreshold, 1);
       }},
      {"threshold above the committee",
       {{"RELAY_COMMITTEE_THRESHOLD", "9"}},
       [](const Config& c) { EXPECT_EQ(c.FastFinance.CommitteeThreshold, 7); }},
      {"threshold below 1",
       {{"RELAY_COMMITTEE_THRESHOLD", "0"}},
       [](const Config& c) { EXPECT_EQ(c.FastFinance.CommitteeThreshold, 1); }},
      {"budget lease max falls back to the instant budget key",
       {{"RELAY_MAX_INSTANT_BUDGET_QOR", "2.5"}, {"RELAY_MAX_SINGLE_TRANSFER_QOR", " 100 "}},
       [](const Config& c) {
         // Both fields end up with the one configured text, kept as written and not padded to nine
         // decimals.
         EXPECT_EQ(c.FastFinance.BudgetLeaseMaxQOR, "2.5");
         EXPECT_EQ(c.FastFinance.MaxInstantBudgetQOR, "2.5");
         EXPECT_EQ(c.FastFinance.MaxSingleTransferQOR, "100");
       }},
      {"budget lease max key wins",
       {{"RELAY_MAX_INSTANT_BUDGET_QOR", "2.5"}, {"RELAY_BUDGET_LEASE_MAX_QOR", "1"}},
       [](const Config& c) { EXPECT_EQ(c.FastFinance.BudgetLeaseMaxQOR, "1"); }},
      {"rewards units normalised and lists split",
       {{"RELAY_REWARDS_SETTLEMENT_MAX_TOTAL_UNITS", " 0042 "},
        {"RELAY_REWARDS_SETTLEMENT_MAX_SINGLE_UNITS", "-5"},
        {"RELAY_REWARDS_SETTLEMENT_MAX_INTENTS", "-2"},
        {"RELAY_REWARDS_SETTLEMENT_CANARY_INTENTS", "i1,i2;i1"},
        {"RELAY_REWARDS_SETTLEMENT_CANARY_WALLETS", "w1 w2"},
        {"RELAY_REWARDS_DRY_RUN_ENABLED", "no"},
        {"RELAY_REWARDS_MUTATIONS_ENABLED", "yes"}},
       [](const Config& c) {
         // Leading zeros are dropped so that equal amounts have equal texts: " 0042 " becomes
         // "42". A negative amount, as on the next line, becomes "0".
         EXPECT_EQ(c.Rewards.MaxCanaryTotalUnits, "42");
         EXPECT_EQ(c.Rewards.MaxCanaryPayoutUnits, "0");
         // A negative count is raised to 0, which differs from the default of 1 for an unset key.
         EXPECT_EQ(c.Rewards.MaxCanaryIntentCount, 0);
         // Comma, semicolon and blank all separate entries. A repeated entry is dropped and the
         // order of first appearance stays, so "i1,i2;i1" gives i1 and i2.
         EXPECT_EQ(c.Rewards.CanaryIntentAllowlist, (std::vector<std::string>{"i1", "i2"}));
         EXPECT_EQ(c.Rewards.CanaryWalletAllowlist, (std::vector<std::string>{"w1", "w2"}));
         EXPECT_FALSE(c.Rewards.DryRunEnabled);
         EXPECT_TRUE(c.Rewards.MutationsEnabled);
       }},
      {"rewards units that do not parse",
       {{"RELAY_REWARDS_SETTLEMENT_MAX_TOTAL_UNITS", "1.5"}},
       [](const Config& c) { EXPECT_EQ(c.Rewards.MaxCanaryTotalUnits, "0"); }},
      {"zk billing normalised",
       {{"ZK_BILLING_ENABLED", "true"},
        {"ZK_BILLING_DRY_RUN", "off"},
        {"ZK_BILLING_BACKFILL_FROM", " 2024-01-02 "},
        {"ZK_BILLING_MAX_CATCHUP_DAYS", "0"},
        {"ZK_BILLING_RATE_PER_BLOCK_DAY", "0.000002"},
        {"ZK_BILLING_GRACE_DAYS", "-3"},
        {"ZK_BILLING_RUN_INTERVAL_SECONDS", "0"},
        {"ZK_BILLING_RATE_ID", " custom_v2 "}},
       [](const Config& c) {
         EXPECT_TRUE(c.ZKBilling.Enabled);
         EXPECT_FALSE(c.ZKBilling.DryRun);
         EXPECT_EQ(c.ZKBilling.BackfillFrom, "2024-01-02");
         EXPECT_EQ(c.ZKBilling.MaxCatchupDays, 30);
         // The text has a decimal point, so it is a token amount: 0.000002 times 10^9 units gives
         // 2000.
         EXPECT_EQ(c.ZKBilling.RatePerBlockDay, "2000");
         // The raw text is kept beside the converted one, so the value as configured can still be
         // shown.
         EXPECT_EQ(c.ZKBilling.RatePerBlockDayRaw, "0.000002");
         EXPECT_EQ(c.ZKBilling.GraceDays, 0);
         EXPECT_EQ(c.ZKBilling.RunInterval, seconds(300));
         EXPECT_EQ(c.ZKBilling.RateID, "custom_v2");
       }},
      {"zk billing rate of zero",
       {{"ZK_BILLING_RATE_PER_BLOCK_DAY", "0"}, {"ZK_BILLING_RUN_INTERVAL_SECONDS", "60"}},
       [](const Config& c) {
         // A rate of zero is replaced by 1000 while the raw text still says "0", so the two fields
         // may disagree on purpose. Use RatePerBlockDay for the effective rate.
         EXPECT_EQ(c.ZKBilling.RatePerBlockDay, "1000");
         EXPECT_EQ(c.ZKBilling.RatePerBlockDayRaw, "0");
         EXPECT_EQ(c.ZKBilling.RunInterval, seconds(60));
       }},
      {"system chain values accepted",
       {{"RELAY_SYSTEM_CHAIN_SOURCE", " db "},
        {"RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", "system_chain_entries_empty_fallback"},
        {"RELAY_SYSTEM_CHAIN_REQUIRE_DB", "1"},
        {"RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH", "abc"},
        {"MESHD_LEDGER_WRITES_ENABLED", "on"}},
       [](const Config& c) {
         // The value is trimmed before it is compared, but its case counts: "DB" is refused in the
         // test below.
         EXPECT_EQ(c.SystemChain.Source, "db");
         EXPECT_EQ(c.SystemChain.ExpectSource, "system_chain_entries_empty_fallback");
         EXPECT_TRUE(c.SystemChain.RequireDB);
         // The expected hash is taken as plain text; neither its length nor its characters are
         // checked during the load.
         EXPECT_EQ(c.SystemChain.ExpectGenesisHash, "abc");
         EXPECT_TRUE(c.Ledger.WritesEnabled);
       }},
      {"max body bytes that does not parse keeps the default",
       {{"MESHD_MAX_BODY_BYTES", "1MB"}},
       [](const Config& c) { EXPECT_EQ(c.HTTP.MaxBodyBytes, 1048576); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lives for one pass of the loop, so a row's keys are put back before the next row.
    // If MESHD_UNIX_SOCKET from the first row stayed set, the listen address would go unchecked in
    // all the later ones.
    EnvGuard local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    auto cfg = LoadConfig(noFile());
    // Without a configuration there is nothing to pass to check, so a failed load ends the whole
    // test and the remaining rows do not run.
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }
}

// LoadConfig checks the listen address, then the body limit, then the chain source, then the
// expected source, and returns at the first failure. The rows with several bad keys fix that
// order, so moving a check changes which message an operator sees.
TEST_F(ConfigEnv, ValidationErrorsInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  } cases[] = {
      {{{"MESHD_LISTEN", "127.0.0.1"}}, "invalid MESHD_LISTEN: address 127.0.0.1: missing port in address"},
      {{{"MESHD_LISTEN", "::1"}}, "invalid MESHD_LISTEN: address ::1: too many colons in address"},
      {{{"MESHD_LISTEN", "[::1"}}, "invalid MESHD_LISTEN: address [::1: missing ']' in address"},
      {{{"MESHD_MAX_BODY_BYTES", "0"}}, "MESHD_MAX_BODY_BYTES must be positive"},
      {{{"MESHD_MAX_BODY_BYTES", "-1"}}, "MESHD_MAX_BODY_BYTES must be positive"},
      {{{"RELAY_SYSTEM_CHAIN_SOURCE", "DB"}}, "invalid RELAY_SYSTEM_CHAIN_SOURCE: DB"},
      {{{"RELAY_SYSTEM_CHAIN_SOURCE", "Bootstrap"}}, "invalid RELAY_SYSTEM_CHAIN_SOURCE: Bootstrap"},
      {{{"RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", "x"}}, "invalid RELAY_SYSTEM_CHAIN_EXPECT_SOURCE: x"},
      // the first failing check decides
      {{{"MESHD_LISTEN", "nohost"}, {"MESHD_MAX_BODY_BYTES", "0"}, {"RELAY_SYSTEM_CHAIN_SOURCE", "DB"}},
       "invalid MESHD_LISTEN: address nohost: missing port in address"},
      {{{"MESHD_MAX_BODY_BYTES", "0"}, {"RELAY_SYSTEM_CHAIN_SOURCE", "DB"}},
       "MESHD_MAX_BODY_BYTES must be positive"},
      {{{"RELAY_SYSTEM_CHAIN_SOURCE", "x"}, {"RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", "y"}},
       "invalid RELAY_SYSTEM_CHAIN_SOURCE: x"},
  };
  for (const auto& c : cases) {
    // Scoped to one row: a bad MESHD_LISTEN left over from the first rows would fail first and
    // hide each error expected later.
    EnvGuard local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    auto cfg = LoadConfig(noFile());
    // The expected text identifies the row, since the rows have no name.
    ASSERT_FALSE(cfg) << c.want;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // The listen error keeps the address error as its cause.
  EnvGuard local;
  local.set("MESHD_LISTEN", "127.0.0.1");
  auto cfg = LoadConfig(noFile());
  ASSERT_FALSE(cfg);
  // Must stop the test here, because the next line reads through the pointer. The cause holds the
  // text from splitHostPort alone, while the outer message puts the name of the key in front.
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ(cfg.error().cause()->message(), "address 127.0.0.1: missing port in address");
}

// These names are a set of their own, different from the "bootstrap" and "db" used for
// RELAY_SYSTEM_CHAIN_SOURCE. An unset key is accepted as well and leaves the field empty.
TEST_F(ConfigEnv, ExpectSourceNamesAccepted) {
  for (const char* name :
       {"bootstrap_defaults", "system_chain_entries", "system_chain_entries_empty_fallback"}) {
    EnvGuard local;
    local.set("RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", name);
    auto cfg = LoadConfig(noFile());
    ASSERT_TRUE(cfg) << name;
    EXPECT_EQ(cfg->SystemChain.ExpectSource, name);
  }
}

TEST_F(ConfigEnv, DotEnvNeverOverridesAndFirstOccurrenceWins) {
  // A key is the trimmed text before the first "=", so "export" stays part of the name and "a=b=c"
  // keeps its later equals signs. A byte order mark is dropped at the start of a later line too,
  // not just at the start of the file. Lines without "=" or with an empty key are passed over, and
  // the last line counts even without a newline.
  const std::string file = dir_.write(".env",
                                      "\xEF\xBB\xBF"
                                      "MF_T_BOM_FIRST=bom\n"
                                      "# a comment=ignored\n"
                                      "; another=ignored\n"
                                      "\n"
                                      "   \n"
                                      "no equals sign here\n"
                                      "=no key\n"
                                      "MF_T_PLAIN=value\n"
                                      "MF_T_PLAIN=second\n"
                                      "MF_T_SET=from-file\n"
                                      "MF_T_EMPTY=from-file\n"
                                      "  MF_T_SPACES  =   a b   \r\n"
                                      "MF_T_DQ=\"double quoted\"\n"
                                      "MF_T_SQ='single quoted'\n"
                                      "MF_T_OPEN=\"open only\n"
                                      "MF_T_MIXED=\"mixed'\n"
                                      "MF_T_ONE=\"\n"
                                      "MF_T_TWO=\"\"\n"
                                      "MF_T_INNER=\"  padded  \"\n"
                                      "MF_T_HASH=value # not a comment\n"
                                      "MF_T_EQ=a=b=c\n"
                                      "export MF_T_EXPORT=x\n"
                                      "\xEF\xBB\xBF  MF_T_BOM_LATER=later\n"
                                      "MF_T_ESCAPE=\"a\\nb\"\n"
                                      "MF_T_LAST=no newline at end");
  // The names that must not be created are listed too, so a value already in the environment
  // cannot decide their check.
  const char* keys[] = {"MF_T_BOM_FIRST",
                        "MF_T_PLAIN",
                        "MF_T_SET",
                        "MF_T_EMPTY",
                        "MF_T_SPACES",
                        "MF_T_DQ",
                        "MF_T_SQ",
                        "MF_T_OPEN",
                        "MF_T_MIXED",
                        "MF_T_ONE",
                        "MF_T_TWO",
                        "MF_T_INNER",
                        "MF_T_HASH",
                        "MF_T_EQ",
                        "export MF_T_EXPORT",
                        "MF_T_EXPORT",
                        "MF_T_BOM_LATER",
                        "MF_T_ESCAPE",
                        "MF_T_LAST",
                        "# a comment",
                        "; another",
                        ""};
  EnvGuard local;
  for (const char* k : keys) {
    // unsetenv refuses an empty name, so that entry is passed over.
    if (*k != '\0') local.unset(k);
  }
  // Set after the loop, which would otherwise clear these two keys again. They must exist before
  // the file is applied, as one proves that a value is kept and the other that an empty value
  // counts as set.
  local.set("MF_T_SET", "from-env");
  local.set("MF_T_EMPTY", "");

  loadDotEnv(file);

  // Quotes come off only as a matching pair around the value, so a lone quote and "mixed' stay as
  // written. Blanks inside the pair survive, while outer ones are trimmed. A backslash followed by
  // n stays two characters, and " #" does not begin a comment.
  struct Want {
    const char* key;
    // nullopt means that the variable must not exist, while "" means that it exists and is empty.
    // MF_T_EXPORT and MF_T_TWO depend on that difference.
    std::optional<std::string> value;
  } wants[] = {
      {"MF_T_BOM_FIRST", "bom"},
      {"MF_T_PLAIN", "value"},
      {"MF_T_SET", "from-env"},
      {"MF_T_EMPTY", ""},
      {"MF_T_SPACES", "a b"},
      {"MF_T_DQ", "double quoted"},
      {"MF_T_SQ", "single quoted"},
      {"MF_T_OPEN", "\"open only"},
      {"MF_T_MIXED", "\"mixed'"},
      {"MF_T_ONE", "\""},
      {"MF_T_TWO", ""},
      {"MF_T_INNER", "  padded  "},
      {"MF_T_HASH", "value # not a comment"},
      {"MF_T_EQ", "a=b=c"},
      {"export MF_T_EXPORT", "x"},
      {"MF_T_EXPORT", std::nullopt},
      {"MF_T_BOM_LATER", "later"},
      {"MF_T_ESCAPE", "a\\nb"},
      {"MF_T_LAST", "no newline at end"},
      {"# a comment", std::nullopt},
      {"; another", std::nullopt},
  };
  for (const auto& w : wants) EXPECT_EQ(lookupEnv(w.key), w.value) << w.key;
}

TEST_F(ConfigEnv, DotEnvStopsAtAnOverlongLine) {
  const size_t limit = 64 * 1024;
  std::string nearLimit = "MF_T_LONG_OK=" + std::string(limit - 1 - std::string("MF_T_LONG_OK=").size(), 'v');
  ASSERT_EQ(nearLimit.size(), limit - 1);
  // MF_T_MIDDLE shows that reading goes on after the line just under the limit. MF_T_AFTER shows
  // that the overlong line ends the reading and is not merely passed over.
  std::string content = "MF_T_BEFORE=1\n" + nearLimit + "\nMF_T_MIDDLE=1\n" +
                        "MF_T_TOO_LONG=" + std::string(limit + 100, 'x') + "\nMF_T_AFTER=1\n";
  const std::string file = dir_.write("long.env", content);
  EnvGuard local;
  for (const char* k : {"MF_T_BEFORE", "MF_T_LONG_OK", "MF_T_MIDDLE", "MF_T_TOO_LONG", "MF_T_AFTER"})
    local.unset(k);

  loadDotEnv(file);

  // Variables applied before the overlong line stay set; the stop does not undo them.
  EXPECT_EQ(lookupEnv("MF_T_BEFORE"), std::optional<std::string>("1"));
  // Fatal, because the next line reads through the optional. The length check then shows that the
  // long value was not cut.
  ASSERT_TRUE(lookupEnv("MF_T_LONG_OK"));
  EXPECT_EQ(lookupEnv("MF_T_LONG_OK")->size(), nearLimit.size() - std::string("MF_T_LONG_OK=").size());
  EXPECT_EQ(lookupEnv("MF_T_MIDDLE"), std::optional<std::string>("1"));
  EXPECT_EQ(lookupEnv("MF_T_TOO_LONG"), std::nullopt);
  EXPECT_EQ(lookupEnv("MF_T_AFTER"), std::nullopt);
}

TEST_F(ConfigEnv, DotEnvSkipsLinesTheEnvironmentCannotHold) {
  // The lengths are given by hand because the string constructor would otherwise stop at the
  // embedded NUL. Each counts the bytes up to and including the newline, 15 and 16, and must be
  // adjusted when the text changes.
  std::string content =
      std::string("MF_T_NUL\0KEY=x\n", 15) + std::string("MF_T_NULVAL=a\0b\n", 16) + "MF_T_AFTER_NUL=ok\n";
  const std::string file = dir_.write("nul.env", content);
  EnvGuard local;
  for (const char* k : {"MF_T_NUL", "MF_T_NULVAL", "MF_T_AFTER_NUL"}) local.unset(k);
  loadDotEnv(file);
  // Environment entries are C strings, so a NUL would cut the name to MF_T_NUL or the value to
  // "a". The line is dropped as a whole instead of being applied in part, and unlike an overlong
  // line it does not end the reading.
  EXPECT_EQ(lookupEnv("MF_T_NUL"), std::nullopt);
  EXPECT_EQ(lookupEnv("MF_T_NULVAL"), std::nullopt);
  EXPECT_EQ(lookupEnv("MF_T_AFTER_NUL"), std::optional<std::string>("ok"));
}

TEST_F(ConfigEnv, DotEnvMissingFileOrDirectoryIsIgnored) {
  loadDotEnv(noFile());
  loadDotEnv(dir_.path().string());  // a directory cannot be read as lines
  // There is no result to compare: the test passes when both calls return without throwing or
  // crashing.
  SUCCEED();
}

// The order of precedence is environment, then file, then default. loadDotEnv writes into the
// process environment, so the file's values outlive the call; use keys from kConfigKeys here,
// which the next fixture unsets again.
TEST_F(ConfigEnv, LoadConfigAppliesDotEnvBelowTheEnvironment) {
  const std::string file = dir_.write(".env",
                                      "MESHD_LISTEN=0.0.0.0:7000\n"
                                      "DB_SCHEMA=from_file\n"
                                      "DB_SSLMODE=\"\"\n"
                                      "DB_NAME='mesh'\n"
                                      "DB_USER=from_file\n"
                                      "RELAY_SYSTEM_CHAIN_SOURCE=DB\n");
  EnvGuard local;
  local.set("DB_SCHEMA", "");        // set but empty: the file may not fill it
  local.set("DB_USER", "env_user");  // set: the environment wins
  // The file holds "DB", which validation refuses, so the load succeeds only if this value really
  // wins.
  local.set("RELAY_SYSTEM_CHAIN_SOURCE", "db");
  auto cfg = LoadConfig(file);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->HTTP.Addr, "0.0.0.0:7000");
  EXPECT_EQ(cfg->DB.Schema, "public");   // the empty value yields the default
  EXPECT_EQ(cfg->DB.SSLMode, "prefer");  // two quotes alone: an empty value
  EXPECT_EQ(cfg->DB.Name, "mesh");
  EXPECT_EQ(cfg->DB.User, "env_user");
  EXPECT_EQ(cfg->SystemChain.Source, "db");
}

// The file is applied before the checks, so its values are validated like those of the
// environment. A missing file is ignored, but a bad value in a readable one stops the start.
TEST_F(ConfigEnv, LoadConfigRefusesInvalidValueFromDotEnv) {
  const std::string file = dir_.write(".env", "RELAY_SYSTEM_CHAIN_SOURCE=DB\n");
  auto cfg = LoadConfig(file);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "invalid RELAY_SYSTEM_CHAIN_SOURCE: DB");
}

// Only the shape is checked: the port may be a service name or empty, and the host may be empty.
// Brackets are removed and a zone such as "%eth0" stays with the host. Without brackets a second
// colon is refused, since the start of the port would be unclear, and after "]" the next character
// must be the colon.
TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    std::string in;
    // An empty err marks a text that must split, and then host and port are compared. Otherwise
    // only the error text counts.
    std::string host, port, err;
  } cases[] = {
      {"127.0.0.1:9081", "127.0.0.1", "9081", ""},
      {":9081", "", "9081", ""},
      {"localhost:http", "localhost", "http", ""},
      {"host:", "host", "", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"[]:80", "", "80", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"a[:80", "", "", "address a[:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Sets just the fields that show up in a connection string; the pool sizes and flags keep their
// zero values. An empty password or schema makes ConnString leave that parameter out.
DBConfig dbConfig(std::string host, std::string password, std::string schema = "public") {
  DBConfig db;
  db.Host = std::move(host);
  db.Port = 5432;
  db.Name = "mesh";
  db.User = "relay";
  db.Password = std::move(password);
  db.Schema = std::move(schema);
  db.SSLMode = "prefer";
  db.ApplicationName = "meshd";
  return db;
}

// A missing password or schema is left out, but an empty name or user is still written, as
// "dbname=" and "user=". In the URL form user and password travel in the query, not in front of
// the host.
TEST(ConnString, KeywordValueAndURLForms) {
  // An IPv6 host needs brackets in the URL, or its colons would run into the one before the port.
  DBConfig ipv6 = dbConfig("::1", "", "");
  ipv6.Name = "";
  ipv6.User = "";
  // Form encoding writes a blank as "+", so a real plus sign has to become %2B. The rest of this
  // password shows "&" as %26, "=" as %3D and "/" as %2F, which keeps it from splitting the query.
  DBConfig spaced = dbConfig("db.example", "p&ss=w/rd+ x", "public");
  spaced.Port = 5433;
  spaced.User = "relay user";
  spaced.ApplicationName = "meshd-hot";
  struct Case {
    DBConfig db;
    std::string want;
  } cases[] = {
      {dbConfig("/run/postgresql", "it's"),
       "host='/run/postgresql' port='5432' dbname='mesh' user='relay' sslmode='prefer' "
       "application_name='meshd' "
       "password='it\\'s' search_path='public'"},
      {dbConfig("/run/postgresql", ""),
       "host='/run/postgresql' port='5432' dbname='mesh' user='relay' sslmode='prefer' "
       "application_name='meshd' "
       "search_path='public'"},
      {dbConfig("/tmp/pg dir", "back\\slash", ""),
       "host='/tmp/pg dir' port='5432' dbname='mesh' user='relay' sslmode='prefer' application_name='meshd' "
       "password='back\\\\slash'"},
      {dbConfig("127.0.0.1", "secret"),
       "postgres://127.0.0.1:5432?application_name=meshd&dbname=mesh&password=secret&search_path=public&"
       "sslmode=prefer&user=relay"},
      {dbConfig("127.0.0.1", "", ""),
       "postgres://127.0.0.1:5432?application_name=meshd&dbname=mesh&sslmode=prefer&user=relay"},
      {ipv6, "postgres://[::1]:5432?application_name=meshd&dbname=&sslmode=prefer&user="},
      {spaced,
       "postgres://db.example:5433?application_name=meshd-hot&dbname=mesh&password=p%26ss%3Dw%2Frd%2B+x&"
       "search_path=public&sslmode=prefer&user=relay+user"},
      {dbConfig("", "", ""), "postgres://:5432?application_name=meshd&dbname=mesh&sslmode=prefer&user=relay"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.db.ConnString(), c.want);
}

TEST(PostgresKeywordValue, Escapes) {
  // An empty value still needs its two apostrophes, or the keyword would be left without a value.
  EXPECT_EQ(postgresKeywordValue(""), "''");
  EXPECT_EQ(postgresKeywordValue("plain"), "'plain'");
  // Without the C++ escaping the result reads 'a\'b\\c': one backslash in front of the apostrophe,
  // and the backslash doubled.
  EXPECT_EQ(postgresKeywordValue("a'b\\c"), "'a\\'b\\\\c'");
  // Each inner apostrophe is escaped, so the text stays one value and cannot close the quotes
  // early and begin another keyword.
  EXPECT_EQ(postgresKeywordValue("' OR '1'='1"), "'\\' OR \\'1\\'=\\'1'");
}

// What libpq makes of a connection string.
std::map<std::string, std::string> conninfo(const std::string& text) {
  // Holds only the options that have a value, so a key absent from the map was not given in the
  // text.
  std::map<std::string, std::string> out;
  char* err = nullptr;
  // Parses without connecting, accepts both forms, and does not fill in defaults. On failure it
  // returns null and may leave an allocated message in err.
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    // A fatal assertion is allowed only in functions returning void, so the failure is recorded
    // and an empty map returned.
    ADD_FAILURE() << "libpq refused the connection string: " << (err ? err : "");
    PQfreemem(err);
    return out;
  }
  // The array has no length; an entry with a null keyword ends it.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  // Frees the option texts too, so they must have been copied into the map by now.
  PQconninfoFree(opts);
  return out;
}

// libpq wants PQfinish even for a connection that failed to open, and the smart pointer sees to
// that when an assertion leaves the test early.
struct PGConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PGConnPtr = std::unique_ptr<PGconn, PGConnDeleter>;

// Returns the first column of a single-row result. A failed query, a different number of rows and
// a NULL all give the empty text, so callers cannot tell these apart.
std::string queryOne(PGconn* conn, const char* sql) {
  PGresult* res = PQexec(conn, sql);
  std::string out;
  // PQgetvalue points into the result, so the text has to be copied before PQclear.
  if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) out = PQgetvalue(res, 0, 0);
  PQclear(res);
  return out;
}

// Both forms reach a real server, and the server sees the values as configured.
// search_path is a runtime parameter that the database layer sets itself, so the
// schema is left empty here; libpq alone does not know that keyword.
TEST(ConnString, RealServerAcceptsBothForms) {
  const char* url = std::getenv("MESHD_TEST_DATABASE_URL");
  // A missing variable counts as a failure, not as a skip, so a run without a database cannot pass
  // unnoticed.
  if (url == nullptr || *url == '\0')
    FAIL() << "MESHD_TEST_DATABASE_URL is not set (scripts/test exports it)";
  auto base = conninfo(url);
  DBConfig db;
  db.Host = base["host"];
  // count() avoids creating an empty entry, on which stoll would throw. The parser adds no default
  // port, so 5432 is supplied here.
  db.Port = std::stoll(base.count("port") ? base["port"] : "5432");
  db.Name = base["dbname"];
  db.User = base["user"];
  // Replaces the password of the URL with characters that have a meaning in one form or the other:
  // apostrophe and backslash in keyword/value, "&", "=" and "%" in a URL. The test server must
  // therefore let this user in with this text or without asking for a password.
  db.Password = "pa'ss\\wo&rd=%";
  db.SSLMode = "disable";
  db.ApplicationName = "meshd/test&a=b%c";

  const std::string urlForm = db.ConnString();
  // This half needs a network host in the test URL. With a socket directory ConnString would give
  // the keyword form and the test would stop here.
  ASSERT_EQ(urlForm.rfind("postgres://", 0), 0u) << urlForm;
  // Checks the client side first: libpq must decode exactly the configured values. The queries
  // further down then show what arrived at the server.
  auto parsed = conninfo(urlForm);
  EXPECT_EQ(parsed["password"], db.Password);
  EXPECT_EQ(parsed["application_name"], db.ApplicationName);
  EXPECT_EQ(parsed["dbname"], db.Name);

  PGConnPtr conn(PQconnectdb(urlForm.c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(queryOne(conn.get(), "SELECT current_setting('application_name')"), db.ApplicationName);
  EXPECT_EQ(queryOne(conn.get(), "SELECT current_user"), db.User);

  // The setting is a comma-separated list, of which the first entry is used: "/run/postgresql,
  // /tmp" gives "/run/postgresql". With a single entry find returns npos and substr takes the
  // whole text.
  std::string sockets = queryOne(conn.get(), "SELECT current_setting('unix_socket_directories')");
  std::string socketDir = sockets.substr(0, sockets.find(','));
  // An empty text may also mean that the query failed. The skip comes after the URL form has been
  // checked, so only the keyword half is lost.
  if (socketDir.empty() || socketDir.front() != '/') GTEST_SKIP() << "the server has no socket directory";
  // Only the host changes, so the same awkward password and application name now go through the
  // other quoting. The directory is looked up on this machine, so the server must run here as
  // well.
  db.Host = socketDir;
  const std::string keywordForm = db.ConnString();
  ASSERT_EQ(keywordForm.rfind("host='", 0), 0u) << keywordForm;
  parsed = conninfo(keywordForm);
  EXPECT_EQ(parsed["host"], socketDir);
  EXPECT_EQ(parsed["password"], db.Password);
  PGConnPtr sock(PQconnectdb(keywordForm.c_str()));
  ASSERT_EQ(PQstatus(sock.get()), CONNECTION_OK) << PQerrorMessage(sock.get());
  EXPECT_EQ(queryOne(sock.get(), "SELECT current_setting('application_name')"), db.ApplicationName);
}

// A "." decides how the text is read: "2500" is already in units, while "0.5" is multiplied by
// 10^9. The two paths fail differently: an unreadable integer gives "0", an unreadable amount
// "1000". A tenth decimal is accepted when it is zero, as nothing is lost, and "1,5" has no point
// and so fails as an integer.
TEST(ZKBilling, RateUnits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "1000"},
      {"   ", "1000"},
      {"2500", "2500"},
      {" 007 ", "7"},
      {"+12", "12"},
      {"abc", "0"},
      {"-5", "0"},
      {"1,5", "0"},
      {"0.5", "500000000"},
      {"0.000001", "1000"},
      {"1.0000000000", "1000000000"},
      {"1.0000000001", "1000"},
      {"-1.5", "1000"},
      {".", "1000"},
      {"1.", "1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseZKBillingRateUnits(c.in), c.want) << c.in;
}

// The calls differ mainly in where the rate comes from: the given rate, the raw text, or the
// replacement for zero.
TEST(ZKBilling, Normalize) {
  auto z = normalizeZKBillingConfig(true, false, " 2024-05-01 ", -1, "1000", "  ", -2, Duration::zero(), " ");
  EXPECT_TRUE(z.Enabled);
  EXPECT_FALSE(z.DryRun);
  EXPECT_EQ(z.BackfillFrom, "2024-05-01");
  EXPECT_EQ(z.MaxCatchupDays, 30);
  EXPECT_EQ(z.RatePerBlockDay, "1000");  // blank raw text: the given rate
  EXPECT_EQ(z.GraceDays, 0);
  EXPECT_EQ(z.RunInterval, seconds(300));
  EXPECT_EQ(z.RateID, "storage_block_day_v1");

  // The raw text is empty, so the given 777 is used. The positive day counts pass unchanged, while
  // the negative interval is replaced.
  z = normalizeZKBillingConfig(false, true, "", 5, "777", "", 3, seconds(-1), "r1");
  EXPECT_EQ(z.RatePerBlockDay, "777");
  EXPECT_EQ(z.MaxCatchupDays, 5);
  EXPECT_EQ(z.GraceDays, 3);
  EXPECT_EQ(z.RunInterval, seconds(300));
  EXPECT_EQ(z.RateID, "r1");

  // "0" is not blank, so the raw text outranks the given 777. The zero is then replaced by the
  // fixed 1000, not by the given rate.
  z = normalizeZKBillingConfig(false, true, "", 5, "777", "0", 0, seconds(10), "r1");
  EXPECT_EQ(z.RatePerBlockDay, "1000");  // a zero rate is replaced
  EXPECT_EQ(z.RatePerBlockDayRaw, "0");
  EXPECT_EQ(z.RunInterval, seconds(10));

  // A zero that comes from the given rate is replaced too, so the replacement has to follow the
  // choice between the two rates.
  z = normalizeZKBillingConfig(false, true, "", 5, "0", "", 0, seconds(10), "r1");
  EXPECT_EQ(z.RatePerBlockDay, "1000");

  // The raw text wins over 777 and is read as an amount: 3.5 times 10^9 gives 3500000000 units.
  z = normalizeZKBillingConfig(false, true, "", 5, "777", "3.5", 0, seconds(10), "r1");
  EXPECT_EQ(z.RatePerBlockDay, "3500000000");
}

}  // namespace
}  // namespace meshd::frame
