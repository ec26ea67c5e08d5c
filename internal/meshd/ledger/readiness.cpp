/*
 * Builds the JSON record that says whether this node can take wallet transfers, by itself or by
 * passing them on to the primary. The local checks run in a fixed order and add a code for each
 * failure to one reasons list; the finishing step turns that list and the given primary into the
 * verdict keys, probing a remote primary when nothing else stands in the way. The order matters,
 * since the first code recorded becomes the record's "reason". The snapshot entry point puts a
 * cache in front of the build, with its payload, expiry and refreshing flag kept in the ledger
 * state under walletWriteCacheMu.
 */
#include "meshd/ledger/readiness.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/observability/observability.h"

namespace meshd::ledger {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The tables certified apply writes or reads, in the order they are reported.
constexpr std::string_view kCertifiedWalletTables[] = {
    "wallet_keys",
    "ttx",
    "minting",
    "wallet_ledger_transfers",
    "ledger_intents",
    "ledger_mempool",
    "ledger_rounds",
    "ledger_votes",
    "ledger_certificates",
    "ledger_batches",
    "ledger_batch_votes",
    "ledger_applied_txs",
    "ledger_apply_log",
    "ledger_idempotency_keys",
    "wallet_ledger_projection",
};

using frame::member;

Json textList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Cuts toward zero: 1.9 ms left shows as 1, and a hit in its last fraction of a millisecond shows
// as 0.
int64_t millisOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Failing to get a connection and failing to run the query both come back as the error whose text
// the record shows as "db_error".
platform::Status pingPool(platform::db::Pool& pool, const platform::Context& ctx) {
  auto conn = pool.acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(ctx, "SELECT 1");
  if (!rows) return platform::fail(std::move(rows.error()));
  return {};
}

}  // namespace

// The error_code form of exists does not throw: a path that cannot be examined reads as not there.
bool signatureVerifierReady(const frame::App& app) {
  const auto& pq = app.cfg.PQ;
  if (!pq.Configured || pq.Path.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(pq.Path, ec);
}

// A repeated code keeps the place of its first failure, which matters because the front of the
// list is shown as "reason". The builder relies on this for network_config_unavailable, which two
// of its checks can record.
void readinessReasons::record(std::string_view code) {
  if (std::find(codes_.begin(), codes_.end(), code) == codes_.end()) codes_.emplace_back(code);
}

bool readinessReasons::onlyNonPrimary() const {
  return codes_.size() == 1 && codes_[0] == "not_wallet_ledger_primary";
}

// The default is one second. The value is asked for on each snapshot call, so the refresh window
// follows the present setting while a stored expiry stays as it was.
std::chrono::nanoseconds walletTransferReadinessCacheTTL() {
  return frame::envDuration("RELAY_WALLET_WRITE_READY_CACHE_TTL", 1s);
}

// A plain yes or no per table cannot express a lookup that failed; where that difference decides
// about money, use the checked variant below.
std::vector<std::string> certifiedWalletMissingTables(frame::App& app, const platform::Context& ctx) {
  std::vector<std::string> missing;
  for (auto name : kCertifiedWalletTables) {
    if (!frame::explorerTableExists(app, ctx, name)) missing.emplace_back(name);
  }
  return missing;
}

// Stops at the first failed lookup and drops the names gathered so far, so a caller never takes a
// partial list for the whole one. An empty list means that no table is missing.
platform::Result<std::vector<std::string>> certifiedWalletMissingTablesChecked(frame::App& app,
                                                                                const platform::Context& ctx) {
  std::vector<std::string> missing;
  for (auto name : kCertifiedWalletTables) {
    auto found = frame::explorerTableLookup(app, ctx, name);
    if (!found) return std::unexpected(std::move(found.error()).wrap("certified ledger table lookup"));
    if (!*found) missing.emplace_back(name);
  }
  return missing;
}

// A failed check adds its code and the build goes on, so one record names the failures together
// instead of the first alone.
Json buildWalletTransferReadinessRecord(frame::App& app, const platform::Context& ctx,
                                        const walletTransferPrimaryRecord& primary) {
  Json r = Json::object();
  r["wallet_transfer_ready"] = false;
  r["wallet_write_ready"] = false;
  r["ledger_write_ready"] = false;
  r["capability"] = "wallet_transfer";
  r["backend"] = "certified_ledger";
  r["relay"] = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
  r["wallet_ledger_primary"] = false;
  r["wallet_ledger_primary_configured"] = primary.IsLocal;
  r["wallet_ledger_primary_active"] = false;
  r["wallet_ledger_primary_url"] = primary.PrimaryURL;
  r["primary_candidates"] = textList(primary.PrimaryCandidates);
  r["primary_source"] = primary.PrimarySource;
  r["routing_mode"] = "primary_direct_with_forward_fallback";
  r["forwarding_mode"] = "primary_only";

  readinessReasons reasons;

  // The two cases differ in what follows: a primary elsewhere still lets this node forward, while
  // no primary at all leaves nobody to forward to.
  if (primary.PrimaryURL.empty()) {
    reasons.record("wallet_ledger_primary_unavailable");
  } else if (!primary.IsLocal) {
    reasons.record("not_wallet_ledger_primary");
  }

  platform::db::Pool* pool = app.hotPool();
  if (pool) {
    // The ping has its own limit of 300 ms, so a database that hangs does not use up the caller's
    // whole time.
    if (auto st = pingPool(*pool, ctx.with_timeout(300ms)); !st) {
      reasons.record("db_ping_failed");
      r["db_error"] = st.error().message();
    }
  } else {
    reasons.record("db_pool_missing");
  }

  bool verifier = signatureVerifierReady(app);
  r["signature_verifier_ready"] = verifier;
  if (!verifier) reasons.record("signature_verifier_unavailable");

  if (!certifiedApplyEngineEnabled()) reasons.record("certified_apply_engine_disabled");

  // Without a pool db_pool_missing already stands, and no table can be looked up.
  if (pool) {
    auto missing = certifiedWalletMissingTables(app, ctx);
    if (!missing.empty()) {
      reasons.record("certified_tables_missing");
      r["missing_tables"] = textList(missing);
    }
  }

  Json config = chain::activeNetworkConfig(app, ctx);
  int64_t epoch = frame::relayInt(member(config, "config_epoch"));
  r["config_epoch"] = epoch;
  const Json& policy = member(config, "policy");
  bool policyIsDict = policy.is_object();
  int64_t shards = policyIsDict ? frame::relayInt(member(policy, "shard_count")) : 0;
  // The policy's count wins, then the node's setting, then 1: policy 4 gives 4, policy 0 with
  // setting 8 gives 8, policy 0 with setting -3 gives 1.
  if (shards < 1) shards = app.cfg.FastFinance.ShardCount;
  if (shards < 1) shards = 1;
  r["wallet_shard_count"] = shards;
  r["wallet_write_sharding"] = Json::obj(
      {{"mode", "wallet_hash"},
       {"shard_count", shards},
       {"committee_size", app.cfg.FastFinance.CommitteeSize},
       {"committee_threshold", policyIsDict ? frame::relayInt(member(policy, "committee_threshold")) : 0},
       {"routing_note",
        "wallet writes remain primary-routed until shard-primary membership is explicitly published"}});
  if (!frame::relayBoolFromAny(member(config, "ok")) || epoch < 1)
    reasons.record("network_config_unavailable");

  // Only the verdict is read: the row counts would grow with the ledger.
  Json ledger = observability::relayLedgerStatusVerdict(app, ctx);
  std::string ledgerStatus = frame::relayString(member(ledger, "ledger_status"));
  std::string financialWrites = frame::relayString(member(ledger, "financial_writes"));
  r["ledger_status"] = ledgerStatus;
  r["financial_writes"] = financialWrites;
  r["quorum_required"] = frame::relayInt(member(ledger, "quorum_required"));
  r["quorum_available"] = frame::relayInt(member(ledger, "quorum_available"));
  if (std::string reason = frame::relayString(member(ledger, "reason")); !reason.empty()) {
    r["ledger_reason"] = reason;
  }
  // Both states are compared with their one good value, so an empty or unknown text counts as a
  // failure.
  if (ledgerStatus != "production_ok") reasons.record("ledger_not_production_ok");
  if (financialWrites != "enabled") reasons.record("financial_writes_not_enabled");

  // A configuration that could not be read names no validators: the fallback
  // relays a failed read leaves would pass for a quorum the node never read.
  auto read = certifiedWalletValidatorsChecked(app, ctx);
  if (read) {
    const auto& [validators, threshold] = *read;
    r["validators"] = textList(validators);
    r["quorum_threshold"] = threshold;
    // The threshold is tested on its own because a threshold of 0 would be met by an empty list.
    // Two validators with threshold 2 pass; none with threshold 1 do not.
    if (threshold < 1 || static_cast<int64_t>(validators.size()) < threshold)
      reasons.record("quorum_unavailable");
  } else {
    r["validators"] = Json::array();
    r["quorum_threshold"] = 0;
    reasons.record("network_config_unavailable");
  }

  finishWalletTransferReadiness(app, ctx, r, reasons, primary);
  return r;
}

void finishWalletTransferReadiness(frame::App& app, const platform::Context& ctx, Json& r,
                                   readinessReasons& reasons, const walletTransferPrimaryRecord& primary) {
  // Taken before the probe, which can add a reason of its own: local_backend_ready must speak of
  // this node's checks and not of the primary's state.
  std::size_t n = reasons.size();
  bool onlyNonPrimary = reasons.onlyNonPrimary();
  bool local = n == 0 && primary.IsLocal && !primary.PrimaryURL.empty();
  bool localBackend = n == 0 || onlyNonPrimary;
  bool forwarding = false;
  bool verdict = local;
  if (!primary.PrimaryURL.empty() && !primary.IsLocal && (n == 0 || onlyNonPrimary)) {
    auto [ready, probe] = probeWalletTransferPeer(app, ctx.with_timeout(800ms), primary.PrimaryURL);
    r["primary_probe"] = std::move(probe);
    r["wallet_ledger_primary_reachable"] = ready;
    forwarding = ready;
    // Recorded behind not_wallet_ledger_primary, so that code stays the "reason" when the probe
    // fails.
    if (!ready) reasons.record("wallet_ledger_primary_not_ready");
    verdict = forwarding;
  }
  r["local_backend_ready"] = localBackend;
  r["ledger_write_ready"] = local;
  r["wallet_transfer_ready"] = verdict;
  r["wallet_write_ready"] = verdict;
  r["wallet_ledger_primary"] = local;
  r["wallet_ledger_primary_active"] = local || forwarding;
  r["forwarding_ready"] = forwarding;
  r["ok"] = verdict;
  if (verdict) {
    r["status"] = "ready";
    r["capabilities"] = Json::arr({"wallet_transfer", "wallet_write"});
    // A node that is ready by forwarding shows no reasons either, although
    // not_wallet_ledger_primary was recorded on the way.
    r["reasons"] = Json::array();
    return;
  }
  r["status"] = "not_ready";
  r["reasons"] = textList(reasons.list());
  // The list can be empty here if a caller passes no reasons together with an empty primary URL;
  // the fixed text covers that case.
  r["reason"] = reasons.size() ? Json(reasons.list().front()) : Json("wallet_transfer_not_ready");
}

Json buildWalletTransferReadinessSnapshot(frame::App& app, const platform::Context& ctx) {
  return buildWalletTransferReadinessRecord(app, ctx, walletTransferPrimaryState(app, ctx));
}

Json walletTransferReadinessSnapshot(frame::App& app, const platform::Context& ctx) {
  if (!app.ledger) return buildWalletTransferReadinessSnapshot(app, ctx);
  auto ttl = walletTransferReadinessCacheTTL();
  State& s = *app.ledger;
  auto now = std::chrono::steady_clock::now();
  bool refresher = false;
  {
    // The flag is tested and set under the same lock as the expiry, so two readers cannot both
    // claim the early refresh.
    std::unique_lock lock(s.walletWriteCacheMu);
    if (s.walletWriteCache.Payload && s.walletWriteCache.ExpiresAt > now) {
      auto left = s.walletWriteCache.ExpiresAt - now;
      // In its last quarter the record is built anew by one reader while the
      // others still read it: every request reads it, and when it ran out
      // all requests of that moment built it at once, each with its database
      // round trips, which was the tail of the transfer route.
      if (left <= ttl / 4 && !s.walletWriteRefreshing) {
        s.walletWriteRefreshing = refresher = true;
      } else {
        // Copied under the lock because a store may replace the payload at the same time; the
        // marker is added to the copy after unlocking.
        Json copy = *s.walletWriteCache.Payload;
        lock.unlock();
        copy["cache"] = Json::obj({{"status", "hit"}, {"ttl_ms", millisOf(left)}});
        return copy;
      }
    }
  }
  // Clears the flag on each way out, an exception or a stopped request included; left set, it
  // would end early refreshing for good. It takes the mutex itself, so it must not be destroyed
  // while this function still holds it.
  struct refreshDone {
    State& s;
    bool on;
    ~refreshDone() {
      if (!on) return;
      std::lock_guard lock(s.walletWriteCacheMu);
      s.walletWriteRefreshing = false;
    }
  } done{s, refresher};
  // Built without the lock: concurrent misses may each build, the last store wins.
  Json fresh = buildWalletTransferReadinessSnapshot(app, ctx);
  // What a request that went away read half is no snapshot for the others.
  if (ctx.stop_requested()) return fresh;
  {
    std::lock_guard lock(s.walletWriteCacheMu);
    s.walletWriteCache.Payload = fresh;
    // Counted from the time read before the build, so a slow build shortens the lifetime instead
    // of stretching the age of what was read.
    s.walletWriteCache.ExpiresAt = now + ttl;
  }
  fresh["cache"] = Json::obj({{"status", "miss"}, {"ttl_ms", millisOf(ttl)}});
  return fresh;
}

}  // namespace meshd::ledger
