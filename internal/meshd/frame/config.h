// The node's start-up configuration, read once from the environment (optionally
// preloaded from a .env file) and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/env.h"
#include "platform/error.h"

namespace meshd::frame {

// The identity of the running build; filled by the entry point, never by LoadConfig.
struct BuildInfo {
  std::string Version;       // "version": trimmed build revision, "dev" when empty
  std::string BuildVersion;  // "build_version": 0.6.MM.DDhhmm
  std::string Timestamp;     // "timestamp": RFC 3339 in the build zone
  std::string Timezone;      // "timezone": always "Europe/Minsk"
  std::string UTCOffset;     // "utc_offset": always "+03:00"
  std::string TimeSource;    // "time_source": "ldflags" or "runtime"
};

struct HTTPConfig {
  std::string Addr;
  std::string UnixSocket;
  std::string PublicDir;
  std::string NodeChallengeFile;
  // Zero or negative: no limit (the shutdown window: already over).
  Duration ReadHeaderTimeout{};
  Duration ReadTimeout{};
  Duration WriteTimeout{};
  Duration IdleTimeout{};
  Duration ShutdownTimeout{};
  int64_t MaxBodyBytes = 0;
  // Open connections and kept-alive connections waiting for their next request
  // (MESHD_MAX_CONNECTIONS, default 4096; MESHD_MAX_IDLE_CONNECTIONS, default
  // 1024); zero or negative: no limit. Beyond the Part's table, like the server's
  // own limits of the design.
  int64_t MaxConnections = 0;
  int64_t MaxIdleConnections = 0;
  // I/O threads of the HTTP server (MESHD_IO_THREADS); zero or negative: one
  // per core the process may run on. Bounded either way (serving.cpp).
  int64_t IOThreads = 0;
};

struct DBConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string Password;  // never logged and never part of an error text
  std::string Schema;
  std::string SSLMode;
  std::string ApplicationName;
  int32_t MaxConns = 0;
  int32_t MinConns = 0;
  int64_t StatementCacheCapacity = 0;
  int64_t DescriptionCacheCapacity = 0;
  std::string QueryExecMode;
  bool PoolSeparationEnabled = false;
  int32_t HotMaxConns = 0;
  int32_t HotMinConns = 0;
  int32_t AdminMaxConns = 0;
  int32_t AdminMinConns = 0;
  int32_t SyncMaxConns = 0;
  int32_t SyncMinConns = 0;
  int32_t BGMaxConns = 0;
  int32_t BGMinConns = 0;
  Duration PoolWarn{};
  bool Configured = false;

  // The connection text for the database layer. It carries the password, so it
  // is handed to the pool and nowhere else. A Host beginning with "/" (a socket
  // directory) gives the keyword/value form, anything else a postgres:// URL with
  // every parameter in the query (form-encoded, sorted by name).
  std::string ConnString() const;
};

struct PQConfig {
  std::string Path;
  bool Daemon = false;
  int64_t PoolSize = 0;
  Duration RequestLimit{};
  bool Configured = false;
};

struct SystemChainConfig {
  std::string Source;
  bool RequireDB = false;
  std::string ExpectGenesisHash;
  std::string ExpectSettingsHash;
  std::string ExpectSource;
};

struct LedgerConfig {
  bool WritesEnabled = false;
};

// Token amounts are decimal texts of whole tokens with up to 9 decimals; the
// *MS fields are milliseconds as written.
struct FastFinanceConfig {
  int64_t ShardCount = 0;
  int64_t CommitteeSize = 0;
  int64_t CommitteeThreshold = 0;
  int64_t BudgetLeaseTTLMS = 0;
  std::string BudgetLeaseMaxQOR;
  int64_t BudgetLeaseMaxPercent = 0;
  std::string ReserveFloorQOR;
  std::string MaxSingleTransferQOR;
  std::string MaxInstantBudgetQOR;
  std::string MaxPendingDebitQOR;
  int64_t MaxPendingDebitPercent = 0;
  int64_t LedgerBatchWindowMS = 0;
  int64_t LedgerBatchMaxItems = 0;
  int64_t FastReadTimeoutMS = 0;
  int64_t BudgetRequestTimeoutMS = 0;
  int64_t MajorityWriteTimeoutMS = 0;
};

struct RewardsConfig {
  bool DryRunEnabled = false;
  bool MutationsEnabled = false;
  bool SettlementCanaryEnabled = false;
  std::vector<std::string> CanaryIntentAllowlist;
  std::vector<std::string> CanaryWalletAllowlist;
  std::string MaxCanaryTotalUnits;   // integer units text
  std::string MaxCanaryPayoutUnits;  // integer units text
  int64_t MaxCanaryIntentCount = 0;
};

struct ZKBillingConfig {
  bool Enabled = false;
  bool DryRun = false;
  std::string BackfillFrom;
  int64_t MaxCatchupDays = 0;
  std::string RatePerBlockDay;     // integer units
  std::string RatePerBlockDayRaw;  // as configured
  int64_t GraceDays = 0;
  Duration RunInterval{};
  std::string RateID;
};

struct Config {
  std::string Version;  // stamped by the entry point
  BuildInfo Build;      // stamped by the entry point
  HTTPConfig HTTP;
  DBConfig DB;
  PQConfig PQ;
  SystemChainConfig SystemChain;
  LedgerConfig Ledger;
  FastFinanceConfig FastFinance;
  RewardsConfig Rewards;
  ZKBillingConfig ZKBilling;
};

// Applies a .env file to the process environment: "KEY=value" lines; a key that
// is already set (even to the empty text) is never overridden, and the first
// occurrence in the file wins. A missing or unreadable file is ignored. Reading
// stops at a line of 64 KiB or more. Not safe while other threads read the
// environment; it runs once at start-up.
void loadDotEnv(const std::string& path);

// Runs loadDotEnv(path), reads every start-up key with its default, clamps, and
// validates MESHD_LISTEN (unless a Unix socket is set), MESHD_MAX_BODY_BYTES and
// the two system chain source keys.
platform::Result<Config> LoadConfig(const std::string& path);

// Splits "host:port", "[v6]:port" or ":port" the way listeners expect; the
// error texts name the address ("address 127.0.0.1: missing port in address").
platform::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Quotes one value of a keyword/value connection string: backslashes doubled,
// apostrophes preceded by a backslash, the whole in apostrophes.
std::string postgresKeywordValue(std::string_view value);

// Fills the ZK billing section: the rate is the raw text converted by
// parseZKBillingRateUnits (the given rate when the raw text is blank), a rate of
// "0" becomes "1000"; catch-up days not above 0 become 30; negative grace days
// 0; a run interval not above 0 becomes 300 s; a blank rate id becomes
// "storage_block_day_v1"; the backfill day is trimmed.
ZKBillingConfig normalizeZKBillingConfig(bool enabled, bool dryRun, std::string_view backfillFrom,
                                         int64_t maxCatchupDays, std::string_view ratePerBlockDay,
                                         std::string_view rawRate, int64_t graceDays, Duration runInterval,
                                         std::string_view rateID);

// Integer units of a configured rate: a text with "." is a token amount with up
// to 9 decimals (the strict amount reader), otherwise a non-negative integer
// ("0" when unreadable); an empty text or an unreadable amount gives "1000".
std::string parseZKBillingRateUnits(std::string_view raw);

}  // namespace meshd::frame
