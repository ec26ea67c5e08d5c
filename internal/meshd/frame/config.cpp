/*
 * Builds the program's settings from environment variables and writes the Postgres connection text
 * from them. LoadConfig first copies a .env file into the environment, where variables already set
 * win, then reads each setting with its default, and last corrects or rejects bad values.
 * Out-of-range sizes are mostly pulled to a bound, while a bad listen address, body limit or chain
 * source is returned as an error. Loading changes the environment of the whole process, so it
 * belongs before other threads that read it are started.
 */
#include "meshd/frame/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "meshd/frame/amounts.h"
#include "meshd/frame/durations.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

namespace {

using platform::Error;
using platform::ErrorCode;

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;

// Scanner limit of one .env line, line feed included.
constexpr size_t kMaxDotEnvLine = 64 * 1024;

Duration millis(int64_t ms) {
  return saturatingDuration(ms, kNanosPerMilli);
}

// Pool sizes are 32-bit; an out-of-range setting is held at the nearest bound.
int32_t envInt32(const std::string& key, int64_t def) {
  // Clamping happens in 64 bits, before the cast. A setting of 5000000000 becomes 2147483647,
  // where a bare cast would wrap to 705032704.
  int64_t v = envInt(key, def);
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t defaultPQPoolSize() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2, and
  // 64 threads into 8.
  int64_t n = static_cast<int64_t>(std::thread::hardware_concurrency());
  return std::clamp<int64_t>(n, 2, 8);
}

// The maximum is settled first because the minimum is then held to it: max 0, min 9 and fallback 5
// give 5 and 5. The fallback is not checked, so callers must pass at least 1.
void clampPool(int32_t& maxConns, int32_t& minConns, int32_t fallbackMax) {
  if (maxConns < 1) maxConns = fallbackMax;
  if (minConns < 0) minConns = 0;
  if (minConns > maxConns) minConns = maxConns;
}

// Lets unique_ptr close the file on leaving the scope. It is not called for a null pointer, which
// fclose would not accept.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one line without its line feed. False at the end of the file, and for
// a line too long for the scanner, which ends the reading.
bool readDotEnvLine(std::FILE* f, std::string& line) {
  // The caller reuses one buffer, so the previous line has to go first.
  line.clear();
  // Held as an int because EOF lies outside the byte values; in a char, a 0xFF byte could pass for
  // the end of the file.
  int c = 0;
  // Tells a last line without a line feed, which still counts, from the real end of the file. An
  // empty line returns true earlier, with empty text.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
    // A line reaching 65536 bytes is dropped, and since false ends the caller's loop, no later
    // line is applied either. Lines before it keep their effect.
    if (line.size() >= kMaxDotEnvLine) return false;
  }
  return any;
}

// Puts one KEY=value line into the environment. Blank lines, comments starting with # or ;, and
// lines without an equals sign or a key are skipped silently.
void applyDotEnvLine(std::string_view raw) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // Left in place, the byte order mark would become part of the first key. It has to go before
  // trimming and the comment test.
  if (raw.substr(0, kBOM.size()) == kBOM) raw.remove_prefix(kBOM.size());
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#' || line.front() == ';') return;
  // The split is at the first equals sign, so A=b=c sets A to b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(trimSpace(line.substr(0, eq)));
  std::string value(trimSpace(line.substr(eq + 1)));
  // The environment cannot hold a NUL; such a line would set a different key.
  if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return;
  // A variable that is already set wins, even when it is empty. This also makes the first of
  // repeated keys in the file win, since the first one has set the variable by then.
  if (std::getenv(key.c_str()) != nullptr) return;
  // The length test keeps a lone quote from matching itself as both ends. One matching pair is
  // removed after trimming, so spaces inside the quotes survive; escapes within them are not
  // interpreted.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  ::setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace

void loadDotEnv(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  // A file that can't be opened is no error: the environment and the defaults then decide alone.
  if (!f) return;
  std::string line;
  while (readDotEnvLine(f.get(), line)) applyDotEnvLine(line);
}

// Cuts an address at its last colon into host and port. An IPv6 host needs brackets, which are
// removed: [::1]:80 gives ::1 and 80. Either part may be empty, as in :80, and the port is
// returned as text without a check for digits.
platform::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return platform::fail(ErrorCode::InvalidArgument, fmt::format("address {}: {}", hostport, why));
  };
  static constexpr std::string_view kMissingPort = "missing port in address";
  static constexpr std::string_view kTooManyColons = "too many colons in address";

  // Empty input has no colon and leaves on the next line, so front() below always has a character
  // to read.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The closing bracket must be followed directly by the last colon. In [::1]:80:90 a colon
    // follows but is not the last, so there are too many; in [::1]80 a digit follows, so the port
    // is missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches below start after the brackets already accepted, so they find only stray ones.
    // For [::1]:80 j is 1 and k is 5; without brackets both stay 0 and the whole address is
    // searched.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

// Quotes a value for the keyword form, putting a backslash before each backslash and single quote,
// so it's becomes 'it\'s'. An empty value becomes a pair of quotes and still counts as a value.
std::string postgresKeywordValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string DBConfig::ConnString() const {
  const std::string port = std::to_string(Port);
  // A host starting with a slash is a Unix socket directory. It is written in the keyword form,
  // since its slashes do not fit the host part of a URL.
  if (!Host.empty() && Host.front() == '/') {
    std::string out;
    auto pair = [&](std::string_view keyword, std::string_view value) {
      if (!out.empty()) out.push_back(' ');
      out.append(keyword);
      out.push_back('=');
      out += postgresKeywordValue(value);
    };
    pair("host", Host);
    pair("port", port);
    pair("dbname", Name);
    pair("user", User);
    pair("sslmode", SSLMode);
    pair("application_name", ApplicationName);
    if (!Password.empty()) pair("password", Password);
    if (!Schema.empty()) pair("search_path", Schema);
    return out;
  }

  // A host containing a colon is an IPv6 address and gets brackets, so that the port's colon stays
  // unambiguous: ::1 with port 5432 gives [::1]:5432.
  std::string authority = Host.find(':') != std::string::npos ? "[" + Host + "]:" + port : Host + ":" + port;
  // The map sorts by name, so equal settings give the same text each time, from application_name
  // to user. It holds views of this object's members, which live through the call.
  std::map<std::string_view, std::string_view> params{
      {"dbname", Name},
      {"user", User},
      {"sslmode", SSLMode},
      {"application_name", ApplicationName},
  };
  // User and password travel as escaped query parameters, not before the host. An empty password
  // or schema is left out instead of being sent as an empty value.
  if (!Password.empty()) params.emplace("password", Password);
  if (!Schema.empty()) params.emplace("search_path", Schema);
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query.push_back('&');
    query += queryEscape(name);
    query.push_back('=');
    query += queryEscape(value);
  }
  return "postgres://" + hostEscape(authority) + "?" + query;
}

// Blank text, or an amount with a dot that does not parse, gives "1000". The result for text
// without a dot can be empty or "0", which normalizeZKBillingConfig replaces afterwards.
std::string parseZKBillingRateUnits(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty()) return "1000";
  // The dot decides the meaning: "5" is taken as an integer already in units, while "5.0" is read
  // as a QOR amount and converted to units.
  if (s.find('.') == std::string_view::npos) return normalizeIntegerString(s);
  auto units = parseQORAmountUnits(s);
  if (!units) return "1000";
  return units->str();
}

// Two rates come in, and rawRate wins unless it is blank; ratePerBlockDay is then used as already
// being in units, with only its spaces trimmed.
ZKBillingConfig normalizeZKBillingConfig(bool enabled, bool dryRun, std::string_view backfillFrom,
                                         int64_t maxCatchupDays, std::string_view ratePerBlockDay,
                                         std::string_view rawRate, int64_t graceDays, Duration runInterval,
                                         std::string_view rateID) {
  ZKBillingConfig c;
  c.Enabled = enabled;
  c.DryRun = dryRun;
  c.BackfillFrom = std::string(trimSpace(backfillFrom));
  // Zero is not a usable value here and becomes 30, as a negative one does. For the grace days
  // below, zero is a real setting and only negatives are raised.
  c.MaxCatchupDays = maxCatchupDays > 0 ? maxCatchupDays : 30;
  // Kept exactly as given, spaces included, beside the parsed rate.
  c.RatePerBlockDayRaw = std::string(rawRate);
  c.RatePerBlockDay =
      trimSpace(rawRate).empty() ? std::string(trimSpace(ratePerBlockDay)) : parseZKBillingRateUnits(rawRate);
  // "0" is no rate; an empty one is the unset default.
  if (c.RatePerBlockDay.empty() || c.RatePerBlockDay == "0") c.RatePerBlockDay = "1000";
  c.GraceDays = graceDays < 0 ? 0 : graceDays;
  c.RunInterval = runInterval > Duration::zero() ? runInterval : Duration(300 * kNanosPerSecond);
  std::string_view id = trimSpace(rateID);
  c.RateID = id.empty() ? "storage_block_day_v1" : std::string(id);
  return c;
}

platform::Result<Config> LoadConfig(const std::string& path) {
  // Has to come before the first read below, or the values from the file would be missed.
  loadDotEnv(path);
  Config cfg;

  HTTPConfig& h = cfg.HTTP;
  h.Addr = envString("MESHD_LISTEN", "127.0.0.1:9081");
  h.UnixSocket = envString("MESHD_UNIX_SOCKET", "");
  h.PublicDir = envString("RELAY_PUBLIC_DIR", "public");
  h.NodeChallengeFile = envString("RELAY_NODE_CHALLENGE_FILE", "/var/lib/orvek/relay/node-challenge.json");
  h.ReadHeaderTimeout = millis(envInt("MESHD_READ_HEADER_TIMEOUT_MS", 1000));
  h.ReadTimeout = millis(envInt("MESHD_READ_TIMEOUT_MS", 2500));
  h.WriteTimeout = millis(envInt("MESHD_WRITE_TIMEOUT_MS", 15000));
  h.IdleTimeout = millis(envInt("MESHD_IDLE_TIMEOUT_MS", 30000));
  // The milliseconds setting is only the fallback for the seconds setting, and 5000 ms is the
  // fallback of that.
  h.ShutdownTimeout =
      envDurationSeconds("MESHD_SHUTDOWN_TIMEOUT_SECONDS", millis(envInt("MESHD_SHUTDOWN_TIMEOUT_MS", 5000)));
  h.MaxBodyBytes = envInt("MESHD_MAX_BODY_BYTES", 1048576);
  h.MaxConnections = envInt("MESHD_MAX_CONNECTIONS", 4096);
  h.MaxIdleConnections = envInt("MESHD_MAX_IDLE_CONNECTIONS", 1024);
  h.IOThreads = envInt("MESHD_IO_THREADS", 0);

  DBConfig& db = cfg.DB;
  db.Host = envString("DB_HOST", "");
  db.Port = envInt("DB_PORT", 5432);
  db.Name = envString("DB_NAME", "");
  db.User = envString("DB_USER", "");
  db.Password = envString("DB_PASS", "");
  db.Schema = envString("DB_SCHEMA", "public");
  db.SSLMode = envString("DB_SSLMODE", "prefer");
  // Two variables are tried in turn before the fixed name: the one with the MESHD prefix, then the
  // general one.
  db.ApplicationName = envString("MESHD_DB_APPLICATION_NAME", envString("DB_APPLICATION_NAME", "meshd"));
  db.MaxConns = envInt32("MESHD_DB_MAX_CONNS", 16);
  db.MinConns = envInt32("MESHD_DB_MIN_CONNS", 1);
  db.StatementCacheCapacity = envInt("MESHD_DB_STATEMENT_CACHE_CAPACITY", 512);
  db.DescriptionCacheCapacity = envInt("MESHD_DB_DESCRIPTION_CACHE_CAPACITY", 128);
  db.QueryExecMode = asciiLower(envString("MESHD_DB_QUERY_EXEC_MODE", "cache_statement"));

  PQConfig& pq = cfg.PQ;
  pq.Path = envString("LATTIX_PATH", "bin/lattix");
  pq.Daemon = envBool("QOR_PQ_DAEMON", true);
  pq.PoolSize = envInt("MESHD_PQ_POOL_SIZE", defaultPQPoolSize());
  pq.RequestLimit = millis(envInt("MESHD_PQ_TIMEOUT_MS", 1000));

  SystemChainConfig& sc = cfg.SystemChain;
  sc.Source = envString("RELAY_SYSTEM_CHAIN_SOURCE", "bootstrap");
  sc.RequireDB = envBool("RELAY_SYSTEM_CHAIN_REQUIRE_DB", false);
  sc.ExpectGenesisHash = envString("RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH", "");
  sc.ExpectSettingsHash = envString("RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH", "");
  sc.ExpectSource = envString("RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", "");

  cfg.Ledger.WritesEnabled = envBool("MESHD_LEDGER_WRITES_ENABLED", false);

  FastFinanceConfig& ff = cfg.FastFinance;
  ff.ShardCount = envInt("RELAY_SHARD_COUNT", 16);
  ff.CommitteeSize = envInt("RELAY_COMMITTEE_SIZE", 7);
  ff.CommitteeThreshold = envInt("RELAY_COMMITTEE_THRESHOLD", 5);
  ff.BudgetLeaseTTLMS = envInt("RELAY_BUDGET_LEASE_TTL_MS", 10000);
  // Without its own setting the lease maximum takes RELAY_MAX_INSTANT_BUDGET_QOR. That variable is
  // read again below with an empty default, so with neither set the lease holds 0.500000000 and
  // MaxInstantBudgetQOR stays empty.
  ff.BudgetLeaseMaxQOR =
      envString("RELAY_BUDGET_LEASE_MAX_QOR", envString("RELAY_MAX_INSTANT_BUDGET_QOR", "0.500000000"));
  ff.BudgetLeaseMaxPercent = envInt("RELAY_BUDGET_LEASE_MAX_BALANCE_PERCENT", 2);
  ff.ReserveFloorQOR = envString("RELAY_RESERVE_FLOOR_QOR", "0");
  ff.MaxSingleTransferQOR = envString("RELAY_MAX_SINGLE_TRANSFER_QOR", "");
  ff.MaxInstantBudgetQOR = envString("RELAY_MAX_INSTANT_BUDGET_QOR", "");
  ff.MaxPendingDebitQOR = envString("RELAY_MAX_PENDING_DEBIT_QOR", "");
  ff.MaxPendingDebitPercent = envInt("RELAY_MAX_PENDING_DEBIT_PERCENT", 10);
  ff.LedgerBatchWindowMS = envInt("RELAY_LEDGER_BATCH_WINDOW_MS", 250);
  ff.LedgerBatchMaxItems = envInt("RELAY_LEDGER_BATCH_MAX_ITEMS", 1000);
  ff.FastReadTimeoutMS = envInt("RELAY_FAST_READ_TIMEOUT_MS", 150);
  ff.BudgetRequestTimeoutMS = envInt("RELAY_BUDGET_REQUEST_TIMEOUT_MS", 300);
  ff.MajorityWriteTimeoutMS = envInt("RELAY_MAJORITY_WRITE_TIMEOUT_MS", 1000);

  RewardsConfig& rw = cfg.Rewards;
  rw.DryRunEnabled = envBool("RELAY_REWARDS_DRY_RUN_ENABLED", true);
  rw.MutationsEnabled = envBool("RELAY_REWARDS_MUTATIONS_ENABLED", false);
  rw.SettlementCanaryEnabled = envBool("RELAY_REWARDS_SETTLEMENT_CANARY_ENABLED", false);
  rw.CanaryIntentAllowlist = envCSV("RELAY_REWARDS_SETTLEMENT_CANARY_INTENTS");
  rw.CanaryWalletAllowlist = envCSV("RELAY_REWARDS_SETTLEMENT_CANARY_WALLETS");
  rw.MaxCanaryTotalUnits = normalizeIntegerString(envString("RELAY_REWARDS_SETTLEMENT_MAX_TOTAL_UNITS", "0"));
  rw.MaxCanaryPayoutUnits =
      normalizeIntegerString(envString("RELAY_REWARDS_SETTLEMENT_MAX_SINGLE_UNITS", "0"));
  rw.MaxCanaryIntentCount = envInt("RELAY_REWARDS_SETTLEMENT_MAX_INTENTS", 1);

  // The literal "1000" is the rate in units, used only if the environment text is blank. The
  // environment text is passed as the raw rate, so it may also be an amount with a dot.
  cfg.ZKBilling = normalizeZKBillingConfig(
      envBool("ZK_BILLING_ENABLED", false), envBool("ZK_BILLING_DRY_RUN", true),
      envString("ZK_BILLING_BACKFILL_FROM", ""), envInt("ZK_BILLING_MAX_CATCHUP_DAYS", 30), "1000",
      envString("ZK_BILLING_RATE_PER_BLOCK_DAY", "1000"), envInt("ZK_BILLING_GRACE_DAYS", 0),
      envDurationSeconds("ZK_BILLING_RUN_INTERVAL_SECONDS", Duration(300 * kNanosPerSecond)),
      envString("ZK_BILLING_RATE_ID", "storage_block_day_v1"));

  // An empty password does not count against being configured, as the server may not ask for one.
  db.Configured = !db.Host.empty() && !db.Name.empty() && !db.User.empty();
  pq.Configured = !pq.Path.empty();
  db.PoolSeparationEnabled = envBool("RELAY_DB_POOL_SEPARATION", true);
  // Taken before MaxConns is corrected below, so the hot pool may start from a bad number. With
  // MESHD_DB_MAX_CONNS at -2 and no hot setting, it starts at -2, and clampPool then gives it the
  // corrected 1 and lowers its minimum of 4 to 1.
  const int64_t readMaxConns = db.MaxConns;
  db.HotMaxConns = envInt32("RELAY_DB_HOT_MAX_CONNS", readMaxConns);
  db.HotMinConns = envInt32("RELAY_DB_HOT_MIN_CONNS", 4);
  db.AdminMaxConns = envInt32("RELAY_DB_ADMIN_MAX_CONNS", 5);
  db.AdminMinConns = envInt32("RELAY_DB_ADMIN_MIN_CONNS", 0);
  db.SyncMaxConns = envInt32("RELAY_DB_SYNC_MAX_CONNS", 5);
  db.SyncMinConns = envInt32("RELAY_DB_SYNC_MIN_CONNS", 0);
  db.BGMaxConns = envInt32("RELAY_DB_BG_MAX_CONNS", 5);
  db.BGMinConns = envInt32("RELAY_DB_BG_MIN_CONNS", 0);
  db.PoolWarn = millis(envInt("RELAY_DB_POOL_WARN_MS", 50));

  // With a Unix socket set, the listen address is not checked. Otherwise only its form is tested
  // here; the split parts are dropped and Addr stays as written.
  if (h.UnixSocket.empty()) {
    if (auto split = splitHostPort(h.Addr); !split) {
      return platform::fail(std::move(split.error()).wrap("invalid MESHD_LISTEN"));
    }
  }
  // A body limit below 1 stops the loading instead of being raised like the pool sizes.
  if (h.MaxBodyBytes < 1) {
    return platform::fail(ErrorCode::InvalidArgument, "MESHD_MAX_BODY_BYTES must be positive");
  }
  // Must come before the clampPool calls, because the hot pool uses MaxConns as its fallback and
  // needs it to be at least 1.
  if (db.MaxConns < 1) db.MaxConns = 1;
  if (db.MinConns < 0) db.MinConns = 0;
  if (db.MinConns > db.MaxConns) db.MinConns = db.MaxConns;
  clampPool(db.HotMaxConns, db.HotMinConns, db.MaxConns);
  clampPool(db.AdminMaxConns, db.AdminMinConns, 5);
  clampPool(db.SyncMaxConns, db.SyncMinConns, 5);
  clampPool(db.BGMaxConns, db.BGMinConns, 5);
  if (db.StatementCacheCapacity < 0) db.StatementCacheCapacity = 0;
  if (db.DescriptionCacheCapacity < 0) db.DescriptionCacheCapacity = 0;
  // Catches a mode that is set but empty, if the earlier default did not replace it.
  if (db.QueryExecMode.empty()) db.QueryExecMode = "cache_statement";
  if (pq.PoolSize < 1) pq.PoolSize = 1;
  if (ff.ShardCount < 1) ff.ShardCount = 1;
  if (ff.CommitteeSize < 1) ff.CommitteeSize = 1;
  if (ff.CommitteeThreshold < 1) ff.CommitteeThreshold = 1;
  // Runs after both values are at least 1. Size 3 with threshold 5 gives 3, since more members
  // than the committee has could never agree.
  if (ff.CommitteeThreshold > ff.CommitteeSize) ff.CommitteeThreshold = ff.CommitteeSize;
  if (sc.Source != "bootstrap" && sc.Source != "db") {
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("invalid RELAY_SYSTEM_CHAIN_SOURCE: {}", sc.Source));
  }
  // An empty expectation is accepted and means none was set; any other text must match one of the
  // three names exactly.
  if (!sc.ExpectSource.empty() && sc.ExpectSource != "bootstrap_defaults" &&
      sc.ExpectSource != "system_chain_entries" && sc.ExpectSource != "system_chain_entries_empty_fallback") {
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("invalid RELAY_SYSTEM_CHAIN_EXPECT_SOURCE: {}", sc.ExpectSource));
  }
  // An amount that normalised to empty text becomes "0", so later code finds a number in both
  // limits.
  if (rw.MaxCanaryTotalUnits.empty()) rw.MaxCanaryTotalUnits = "0";
  if (rw.MaxCanaryPayoutUnits.empty()) rw.MaxCanaryPayoutUnits = "0";
  if (rw.MaxCanaryIntentCount < 0) rw.MaxCanaryIntentCount = 0;
  return cfg;
}

}  // namespace meshd::frame
