/*
 * Builds the cleanup verdict in steps that can only move from unavailable towards ready.
 * zkCleanupSafetyBegin reads the settings and fixes the day, zkCleanupSafetyStatements gives three
 * queries for that day, and zkCleanupSafetyFinish judges their results by position. The relays'
 * checksums are consulted last, once the local billing state has passed.
 * zkActiveBlockCleanupSafety runs these steps on its own connection, for callers that do not batch
 * the queries themselves.
 */
#include "meshd/zk/routes/cleanup_safety.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "meshd/chain/network_config.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/storage_lease_settings.h"
#include "platform/db/param.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
using Json = platform::json::Json;

// Age in seconds used when a domain's rows have no calculation time; at over 31 years it reads as
// stale under any ordinary limit instead of as fresh.
constexpr int64_t kNoChecksumAge = 1000000000;
constexpr auto kDefaultChecksumMaxAge = chr::minutes(15);
// Lower bound for the configured age: a setting of 10 s still allows 60 s.
constexpr auto kMinChecksumMaxAge = chr::seconds(60);
// The length of this list is also the number of domains that must be present for "ready", so a
// domain added here must be reported by every active relay.
const std::vector<std::string> kCleanupChecksumDomains = {"zk_coupons", "zk_blocks", "zk_billing_events",
                                                          "zk_coupon_ledger", "zk_block_coverage"};

// An integer or a decimal integer text; anything else counts as missing.
std::optional<int64_t> cleanupSettingInt(const Json& v) {
  if (v.is_int()) return v.as_int();
  std::string text;
  if (v.is_number_text())
    text = v.as_number_text();
  else if (v.is_string())
    text = std::string(frame::trimSpace(v.as_string()));
  else
    return std::nullopt;
  auto big = frame::parseBigInt(text);
  // The range is checked before narrowing: 9223372036854775808, one above the int64 maximum,
  // counts as missing instead of wrapping to a negative number.
  if (!big || *big > frame::BigInt(INT64_MAX) || *big < frame::BigInt(INT64_MIN)) return std::nullopt;
  return static_cast<int64_t>(*big);
}

std::string cleanupDayText(chr::sys_days d) {
  return frame::unixDateTimeUTC(chr::sys_seconds(d).time_since_epoch().count()).substr(0, 10);
}

}  // namespace

// Settles first which relays must agree, then compares their stored checksums domain by domain.
// The first failed check names the result, so a status does not rule out further problems behind
// it.
std::string zkBillingRelayReconciliationStatus(frame::App& app, const platform::Context& ctx,
                                               int64_t requiredConfirmations) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_checksums"))
    return "relay_checksums_unavailable";

  const Json config = chain::activeNetworkConfig(app, ctx);
  // The sources are tried in turn and the first non-empty one is used whole; they are not merged.
  frame::TextList relays = frame::relayStrings(frame::member(config, "active_relays"));
  if (relays.empty())
    relays = frame::relayStrings(frame::member(frame::member(config, "membership"), "active_relays"));
  if (relays.empty()) relays = chain::ledgerFallbackActiveRelays(app, ctx);
  std::vector<std::string> peers;
  std::set<std::string> seen;
  for (const auto& raw : relays) {
    const std::string base = frame::normalizeRelayBaseURL(raw);
    if (base.empty()) continue;
    std::string id = frame::stableRelayPeerID(base);
    // Two spellings of one relay's address count once. Counted twice, they would inflate the
    // quorum and set a peer count that the distinct count in the query could not reach.
    if (seen.insert(id).second) peers.push_back(std::move(id));
  }
  // At least two relays are needed even when fewer confirmations are asked for: required 0 with
  // one peer fails here, as does required 3 with two peers.
  if (static_cast<int64_t>(peers.size()) < std::max<int64_t>(requiredConfirmations, 2))
    return "relay_quorum_unavailable";

  auto conn = pool->acquire(ctx);
  if (!conn) return "relay_checksums_unavailable";
  // Gives per domain the number of reporting peers, the number of different (row count, hash)
  // pairs and the age of the oldest report, so one relay lagging behind is enough to make the
  // domain stale.
  auto rows =
      conn->query(ctx,
                  "SELECT domain, count(DISTINCT peer_id), count(DISTINCT (row_count, data_hash)),"
                  " COALESCE(round(extract(epoch FROM (now() - min(calculated_at))))::bigint, $3::bigint)"
                  " FROM relay_sync_checksums WHERE domain = ANY($1::text[]) AND peer_id = ANY($2::text[])"
                  " GROUP BY domain ORDER BY domain",
                  {platform::db::array_literal(kCleanupChecksumDomains), platform::db::array_literal(peers),
                   kNoChecksumAge});
  if (!rows) return "relay_checksums_unavailable";
  const auto maxAge = std::max<frame::Duration>(
      frame::envDuration("RELAY_ZK_CLEANUP_CHECKSUM_MAX_AGE", kDefaultChecksumMaxAge), kMinChecksumMaxAge);
  const int64_t maxAgeSeconds = chr::duration_cast<chr::seconds>(maxAge).count();
  size_t present = 0;
  for (auto r : *rows) {
    auto peerCount = r.get<int64_t>(1);
    auto pairs = r.get<int64_t>(2);
    auto age = r.get<int64_t>(3);
    if (!peerCount || !pairs || !age) return "relay_checksums_unavailable";
    if (*peerCount != static_cast<int64_t>(peers.size())) return "relay_checksums_incomplete";
    // With the default of 15 minutes, 900 s still passes and 901 s does not.
    if (*age > maxAgeSeconds) return "relay_checksums_stale";
    // Three relays reporting (10, x), (10, x) and (10, y) make two pairs, which is a mismatch.
    if (*pairs != 1) return "relay_projection_mismatch";
    ++present;
  }
  // A domain that no relay reports forms no group and never enters the loop; only this count
  // reveals it, as with four groups out of five.
  return present == kCleanupChecksumDomains.size() ? "ready" : "relay_checksums_incomplete";
}

zkCleanupSafetyReads zkCleanupSafetyBegin(frame::App& app, const platform::Context& ctx) {
  zkCleanupSafetyReads r;
  zkCleanupSafety& s = r.Verdict;
  // The status that stands at every early return, here and in zkCleanupSafetyFinish.
  s.ReconciliationStatus = "billing_state_unavailable";
  const auto now = chr::system_clock::now();
  s.GeneratedAt = frame::unixRFC3339(chr::floor<chr::seconds>(now).time_since_epoch().count());

  // One resolution of the settings serves both the billing configuration and
  // the storage settings, so they describe the same revision.
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) return r;
  r.Config = zkBillingConfigFromSettings(app.cfg.ZKBilling, resolved.state->ActiveSettings);
  s.GraceDays = r.Config.GraceDays;
  s.SettingsRevision = resolved.state->SettingsRevision;
  const Json& storage = frame::member(resolved.state->ActiveSettings, "storage");
  // The setting can lengthen the wait but not shorten it: missing or 12 gives 24, and 48 stays 48.
  s.UnpaidDeleteAfterHours = std::max<int64_t>(
      cleanupSettingInt(frame::member(storage, "unpaid_delete_after_hours")).value_or(24), 24);
  s.CleanupMinRelayConfirmations = std::max<int64_t>(
      cleanupSettingInt(frame::member(storage, "cleanup_min_relay_confirmations")).value_or(2), 2);

  // Yesterday by UTC, taken from the same clock reading as GeneratedAt: at 00:30 UTC on 1 March
  // 2024 the day is 2024-02-29.
  r.Day = cleanupDayText(chr::floor<chr::days>(now) - chr::days(1));
  r.SettingsRead = true;
  return r;
}

std::vector<platform::db::Statement> zkCleanupSafetyStatements(const zkCleanupSafetyReads& r) {
  // zkCleanupSafetyFinish finds the results by index, so the order here is part of the contract.
  // Only the latest started unsharded run counts, so a failed rerun hides an earlier success;
  // pending charges are counted over all days.
  return {
      {"SELECT status, COALESCE(finished_at::text, '') FROM zk_billing_runs"
       " WHERE billing_day = $1::date AND shard_index = 0 AND shard_count = 1"
       " ORDER BY started_at DESC LIMIT 1",
       {r.Day}},
      {"SELECT count(*) FROM zk_billing_events WHERE status = 'pending_insufficient_funds'", {}},
      // The exact number of rows, kept by zk_active_blocks' own triggers.
      {"SELECT COALESCE(sum(delta), 0)::bigint FROM zk_active_block_count_deltas", {}},
  };
}

zkCleanupSafety zkCleanupSafetyFinish(frame::App& app, const platform::Context& ctx, zkCleanupSafetyReads r,
                                      std::string_view source, const std::vector<platform::db::Rows>& rows) {
  zkCleanupSafety& s = r.Verdict;
  if (!r.SettingsRead) return s;
  // No run for the day leaves no row, and the verdict stays "billing_state_unavailable".
  if (rows.size() < 1 || rows[0].empty()) return s;
  const std::string runStatus(rows[0][0].text(0));
  const bool finished = !frame::trimSpace(rows[0][0].text(1)).empty();

  if (rows.size() < 2 || rows[1].empty()) return s;
  auto pendingCount = rows[1][0].get<int64_t>(0);
  if (!pendingCount) return s;
  s.PendingPaymentCount = *pendingCount;

  if (rows.size() < 3 || rows[2].empty()) return s;
  auto activeCount = rows[2][0].get<int64_t>(0);
  if (!activeCount) return s;
  s.BillingComplete = r.Day;

  // The generation time is left out, so an unchanged state hashes to the same revision on each
  // call. A hash that fails leaves the revision empty and does not stop the verdict.
  auto revision = frame::canonicalHash(Json::obj({{"active_count", std::to_string(*activeCount)},
                                                  {"billing_day", r.Day},
                                                  {"billing_status", runStatus},
                                                  {"settings_revision", s.SettingsRevision},
                                                  {"source", std::string(source)}}));
  if (revision) s.SnapshotRevision = *revision;

  // The first matching reason wins, and the relays are asked only when billing is live, finished
  // and free of pending charges.
  if (!r.Config.Enabled || r.Config.DryRun) {
    s.ReconciliationStatus = "billing_not_live";
  } else if (runStatus != "success" || !finished) {
    s.ReconciliationStatus = "billing_incomplete";
  } else if (s.PendingPaymentCount > 0) {
    s.ReconciliationStatus = "pending_payment";
  } else {
    s.ReconciliationStatus = zkBillingRelayReconciliationStatus(app, ctx, s.CleanupMinRelayConfirmations);
    s.CleanupSafe = s.ReconciliationStatus == "ready";
  }
  // s is a reference into r, so a plain return would copy the verdict.
  return std::move(s);
}

zkCleanupSafety zkActiveBlockCleanupSafety(frame::App& app, const platform::Context& ctx,
                                           std::string_view source) {
  zkCleanupSafetyReads r = zkCleanupSafetyBegin(app, ctx);
  std::vector<platform::db::Rows> rows;
  platform::db::Pool* pool = app.hotPool();
  if (r.SettingsRead && pool) {
    // The connection goes out of scope before zkCleanupSafetyFinish, which may acquire one of its
    // own for the checksum query.
    if (auto conn = pool->acquire(ctx)) {
      // A read that fails, or finds no run, ends the verdict where it stands.
      for (const auto& st : zkCleanupSafetyStatements(r)) {
        auto got = conn->query(ctx, st.sql, st.params);
        // Stopping here, not skipping, keeps each result at the index of its statement.
        if (!got || got->empty()) break;
        rows.push_back(std::move(*got));
      }
    }
  }
  return zkCleanupSafetyFinish(app, ctx, std::move(r), source, rows);
}

// Written for an unfinished verdict too: when the settings could not be read, the limits appear as
// 0, not as their minimum of 24 or 2.
void appendZKCleanupSafetyJSON(Json& out, const zkCleanupSafety& s) {
  out.set("cleanup_safe", s.CleanupSafe);
  out.set("reconciliation_status", s.ReconciliationStatus);
  out.set("snapshot_revision", s.SnapshotRevision);
  out.set("settings_revision", s.SettingsRevision);
  out.set("generated_at", s.GeneratedAt);
  out.set("billing_complete_through", s.BillingComplete);
  out.set("pending_payment_count", s.PendingPaymentCount);
  out.set("grace_days", s.GraceDays);
  out.set("unpaid_delete_after_hours", s.UnpaidDeleteAfterHours);
  out.set("cleanup_min_relay_confirmations", s.CleanupMinRelayConfirmations);
}

}  // namespace meshd::zk
