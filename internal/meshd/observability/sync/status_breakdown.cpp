/*
 * Judges relay rows, matrix rows and the checksum, update, ledger and bootstrap documents, and
 * turns them into statuses with machine-readable reasons. Each area builder starts a
 * relayStatusMarker at OK, lets its checks raise it, and moves the result out as a verdict.
 * relayBuildStatusBreakdown runs the five area builders, folds their statuses with
 * relayWorseStatus and wraps each verdict in a block with a headline. No state is kept between
 * calls, so the area builders can run in any order; only the order of the joined reasons depends
 * on the sequence chosen here.
 */
#include "meshd/observability/sync/status_breakdown.h"

#include <algorithm>
#include <map>
#include <set>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/sync_matrix.h"

namespace meshd::observability {

using frame::asciiLower;
using frame::member;
using frame::relayInt;
using frame::relayString;
using platform::json::Json;

namespace {

// These names are also the stems of the reason codes and summary keys, such as "version_mismatch"
// and "version_match", so renaming one changes the output as well as the lookup.
constexpr std::string_view kBreakdownVersionFields[] = {"version", "package_version", "schema_version",
                                                        "protocol_version", "crypto_profile"};

int operatorRank(std::string_view s) {
  if (s == "WARNING") return 1;
  if (s == "BROKEN") return 2;
  return 0;
}

bool breakdownWordIn(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// Decides for both the version check and the version summary which values count as reported, which
// keeps their unknown counts in step.
bool knownVersionValue(const std::string& v) {
  return !v.empty() && v != "unknown";
}

// A boolean true, or one of the standard true spellings of a text.
bool breakdownStrictTrue(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return breakdownWordIn(v.as_string(), {"1", "t", "T", "TRUE", "true", "True"});
  return false;
}

Json verdictBlock(const relayStatusVerdict& v, std::string headline) {
  return Json::obj({{"status", v.status},
                    {"ok", v.status == "OK"},
                    {"headline", std::move(headline)},
                    {"reasons", relayTextList(v.reasons)}});
}

// Empties the marker, so callers hand it over with std::move as their last use of it.
relayStatusVerdict verdictOf(relayStatusMarker&& m) {
  return {std::move(m.status), std::move(m.reasons)};
}

}  // namespace

std::string relayWorseStatus(std::string_view a, std::string_view b) {
  return std::string(operatorRank(b) > operatorRank(a) ? b : a);
}

bool relayStringSliceContains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The level counts even when the reason is empty or already listed: marking "x" as WARNING and
// then as BROKEN ends at BROKEN with a single "x". A later, milder mark never lowers the status.
void relayStatusMarker::mark(std::string_view level, std::string_view reason) {
  status = relayWorseStatus(status, level);
  if (!reason.empty() && !relayStringSliceContains(reasons, reason)) reasons.emplace_back(reason);
}

Json relayTextList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The status is trimmed and lower-cased first, so " Failed " under the name "update" marks BROKEN
// with "update_status_failed". An empty status is reported as unknown. Words in neither list leave
// the sink untouched, so a caller that wants them reported must do so itself, as
// relayBuildReleaseStatus does.
void relayEvaluateNamedStatus(std::string_view status, std::string_view name, relayStatusMarker& sink) {
  const std::string s = asciiLower(frame::trimSpace(status));
  const std::string prefix = std::string(name) + "_status_";
  if (breakdownWordIn(s, {"error", "broken", "failed", "blocked", "mismatch"})) {
    sink.mark("BROKEN", prefix + s);
  } else if (s.empty() || breakdownWordIn(s, {"pending", "unknown", "warning", "lagging", "foundation_only"})) {
    sink.mark("WARNING", prefix + (s.empty() ? "unknown" : s));
  }
}

// The two findings per field are independent. Versions "1.0", "1.1" and "" give both
// "version_unknown" and "version_mismatch", and the marker ends at BROKEN. Unknown values stay out
// of the set, so a missing version alone never counts as a mismatch. Without rows nothing is
// marked.
void relayEvaluatePeerVersions(const JsonRows& rows, relayStatusMarker& sink) {
  if (rows.empty()) return;
  for (std::string_view field : kBreakdownVersionFields) {
    std::set<std::string> values;
    size_t known = 0;
    for (const Json& r : rows) {
      const std::string v = relayString(member(r, field));
      if (!knownVersionValue(v)) continue;
      ++known;
      values.insert(v);
    }
    if (known < rows.size()) sink.mark("WARNING", std::string(field) + "_unknown");
    if (values.size() > 1) sink.mark("BROKEN", std::string(field) + "_mismatch");
  }
}

// Versions "3", "3" and "" give values {"3": 2}, an unknown count of 1 and match false: a match
// needs one shared value reported by every row. With no rows the match is false too.
Json relayVersionSummary(const JsonRows& rows) {
  Json out = Json::object();
  for (std::string_view field : kBreakdownVersionFields) {
    std::map<std::string, int64_t> counts;
    int64_t unknown = 0;
    for (const Json& r : rows) {
      const std::string v = relayString(member(r, field));
      if (knownVersionValue(v)) {
        ++counts[v];
      } else {
        ++unknown;
      }
    }
    Json values = Json::object();
    for (const auto& [v, n] : counts) values.set(v, n);
    const std::string f(field);
    out.set(f + "_values", std::move(values));
    out.set(f + "_unknown", unknown);
    out.set(f + "_match", !rows.empty() && counts.size() == 1 && unknown == 0);
  }
  return out;
}

// A degraded relay is still active but not healthy, and any unlisted status counts as neither.
// Statuses "ok", "stale" and "error" give (2, 1).
std::pair<int64_t, int64_t> relayCountHealthyPeers(const JsonRows& rows) {
  int64_t active = 0, healthy = 0;
  for (const Json& r : rows) {
    const std::string s = asciiLower(relayString(member(r, "status")));
    if (breakdownWordIn(s, {"ok", "active", "healthy", "synced"})) {
      ++active;
      ++healthy;
    } else if (breakdownWordIn(s, {"warning", "lagging", "stale"})) {
      ++active;
    }
  }
  return {active, healthy};
}

std::string relayPackageChannelHost() {
  return frame::envString("RELAY_PACKAGE_CHANNEL_HOST", "updates.orvek.network");
}

std::pair<int64_t, int64_t> relayMatrixEventCounts(const JsonRows& matrixRows) {
  int64_t pending = 0, failed = 0;
  for (const Json& r : matrixRows) {
    pending += relayInt(member(r, "pending_events"));
    failed += relayInt(member(r, "failed_events"));
  }
  return {pending, failed};
}

// No check returns early, so the verdict lists every cause found, in the order of the checks, and
// the worst one sets the status.
relayStatusVerdict relayBuildDataSyncStatus(bool dbConfigured, const JsonRows& relayRows,
                                            const JsonRows& matrixRows, const Json& checksums,
                                            const Json& bootstrap, int64_t openConflicts) {
  relayStatusMarker m;
  if (!dbConfigured) m.mark("WARNING", "database_not_configured");
  if (openConflicts > 0) m.mark("BROKEN", "open_sync_conflicts");
  if (breakdownStrictTrue(member(bootstrap, "bootstrap_required"))) m.mark("BROKEN", "node_not_bootstrapped");
  relayEvaluateNamedStatus(relayMatrixStatus(matrixRows), "matrix", m);
  // Checksums: a mismatch while relays catch up is syncing, not broken.
  std::string checksum = asciiLower(relayString(member(checksums, "overall_status")));
  if (checksum.empty()) checksum = "unknown";
  // This test has to come before relayEvaluateNamedStatus, which would rate the same word BROKEN.
  if (checksum == "mismatch") {
    m.mark("WARNING", "checksum_status_syncing");
  } else if (!breakdownWordIn(checksum, {"ok", "match", "synced"})) {
    relayEvaluateNamedStatus(checksum, "checksum", m);
  }
  const auto [pending, failed] = relayMatrixEventCounts(matrixRows);
  if (pending > 0) m.mark("WARNING", "pending_sync_events");
  if (failed > 0) m.mark("BROKEN", "failed_sync_events");
  // The marker records a reason once, so three lagging relays still give a single
  // "relay_sync_lag"; the reasons do not tell how many relays are affected.
  for (const Json& r : relayRows) {
    if (relayInt(member(r, "failed_events")) > 0 || relayInt(member(r, "conflicts")) > 0)
      m.mark("BROKEN", "relay_failures_or_conflicts");
    // Both limits are exclusive: a lag of 60 seconds or a queue of 100 passes, while 61 or 101
    // warns.
    if (relayInt(member(r, "sync_lag_sec")) > 60) m.mark("WARNING", "relay_sync_lag");
    if (relayInt(member(r, "outbox_pending")) > 100 || relayInt(member(r, "inbox_pending")) > 100)
      m.mark("WARNING", "relay_queue_pending");
  }
  return verdictOf(std::move(m));
}

relayStatusVerdict relayBuildPeerDiscoveryStatus(const JsonRows& relayRows) {
  relayStatusMarker m;
  if (relayRows.size() < 2) m.mark("WARNING", "fewer_than_two_relays_visible");
  // Relays that are active but degraded fall short here as well: "ok", "stale" and "error" give 1
  // healthy of 3. This finding stops at WARNING; only a failed peer_verify makes the area BROKEN.
  // An empty list passes this check, as 0 is not below 0, and is caught by the one above.
  if (relayCountHealthyPeers(relayRows).second < static_cast<int64_t>(relayRows.size()))
    m.mark("WARNING", "some_relay_health_unknown");
  for (const Json& r : relayRows) {
    const std::string v = asciiLower(relayString(member(r, "peer_verify")));
    if (breakdownWordIn(v, {"failed", "error", "mismatch"})) {
      m.mark("BROKEN", "peer_verify_failed");
    } else if (v.empty() || v == "unknown") {
      m.mark("WARNING", "peer_verify_unknown");
    }
  }
  return verdictOf(std::move(m));
}

relayStatusVerdict relayBuildRelayVersionStatus(const JsonRows& relayRows) {
  relayStatusMarker m;
  relayEvaluatePeerVersions(relayRows, m);
  return verdictOf(std::move(m));
}

relayStatusVerdict relayBuildReleaseStatus(const Json& update) {
  relayStatusMarker m;
  std::string value = asciiLower(relayString(member(update, "status")));
  if (value.empty()) value = "unknown";
  const Json& http = member(update, "manifest_http_status");
  // An HTTP error replaces the finding on the update status instead of adding to it. With status
  // "error" and code 404 the only reason is "packages_manifest_http_404".
  if (relayInt(http) >= 400) {
    m.mark("BROKEN", "packages_manifest_http_" + relayString(http));
  } else {
    relayEvaluateNamedStatus(value, "update", m);
  }
  // Catches words that relayEvaluateNamedStatus passes over: "stale" becomes the warning
  // "update_status_stale". The check for empty reasons keeps a cause that is already recorded from
  // being reported twice.
  if (value != "ok" && m.reasons.empty()) m.mark("WARNING", "update_status_" + value);
  return verdictOf(std::move(m));
}

namespace {

// An empty ledger_status counts as missing and falls through to status. The word is returned as
// spelt, without lower-casing.
std::string ledgerValueOf(const Json& ledger) {
  for (std::string_view key : {"ledger_status", "status"}) {
    std::string v = relayString(member(ledger, key));
    if (!v.empty()) return v;
  }
  return "unknown";
}

}  // namespace

relayStatusVerdict relayBuildLedgerFinalityStatus(const Json& ledger) {
  relayStatusMarker m;
  const std::string value = asciiLower(ledgerValueOf(ledger));
  if (value == "ok" || value == "production_ok") {
    // A good ledger word alone is not enough for OK: financial_writes must also read "enabled", in
    // any letter case, and a missing value warns.
    if (asciiLower(relayString(member(ledger, "financial_writes"))) != "enabled")
      m.mark("WARNING", "financial_writes_not_enabled");
  } else if (breakdownWordIn(value,
                             {"pending", "unknown", "warning", "disabled", "shadow_ok", "foundation_only"})) {
    // The shared evaluator has no entry for "disabled" or "shadow_ok" and would leave them at OK,
    // hence the explicit list in this branch.
    m.mark("WARNING", "ledger_status_" + value);
  } else {
    relayEvaluateNamedStatus(value, "ledger", m);
  }
  return verdictOf(std::move(m));
}

std::string relayReleaseHeadline(std::string_view status, const Json& update) {
  if (status == "OK") return "Пакетный канал обновлений опубликован и manifest доступен.";
  const Json& http = member(update, "manifest_http_status");
  // Without a positive code there is nothing to quote, so the general text is used. Any positive
  // code is quoted, even 200, because the update status can be what spoiled the verdict.
  if (relayInt(http) <= 0) return "Пакетный канал обновлений требует проверки.";
  return relayPackageChannelHost() + " требует проверки: manifest HTTP " + relayString(http) + ".";
}

std::string relayLedgerHeadline(std::string_view status, const Json& ledger) {
  if (status == "OK") return "Финансовый quorum в production finality.";
  const std::string value = ledgerValueOf(ledger);
  if (value == "shadow_ok")
    return "shadow_ok: ledger считает projection, но production finality ещё не включает списания.";
  if (value == "foundation_only") return "foundation_only: production finality ещё не включена.";
  return "Финансовый quorum требует проверки: " + value + ".";
}

relayStatusBreakdown relayBuildStatusBreakdown(bool dbConfigured, const JsonRows& relayRows,
                                               const JsonRows& matrixRows, const Json& checksums,
                                               const Json& update, const Json& ledger, const Json& bootstrap,
                                               int64_t openConflicts) {
  const relayStatusVerdict data =
      relayBuildDataSyncStatus(dbConfigured, relayRows, matrixRows, checksums, bootstrap, openConflicts);
  const relayStatusVerdict peers = relayBuildPeerDiscoveryStatus(relayRows);
  const relayStatusVerdict versions = relayBuildRelayVersionStatus(relayRows);
  const relayStatusVerdict release = relayBuildReleaseStatus(update);
  const relayStatusVerdict finality = relayBuildLedgerFinalityStatus(ledger);

  std::string overall = data.status;
  overall = relayWorseStatus(overall, peers.status);
  overall = relayWorseStatus(overall, versions.status);
  overall = relayWorseStatus(overall, finality.status);
  // A release problem is capped at WARNING in the overall status. A 404 on the manifest with all
  // else OK gives an overall WARNING, while the release_status block itself still says BROKEN.
  if (release.status != "OK") overall = relayWorseStatus(overall, "WARNING");
  relayStatusVerdict all{overall, {}};
  // The order here fixes the order of the overall reasons. The lists are joined as they are;
  // duplicates are removed only inside each area's marker.
  for (const auto* v : {&data, &peers, &versions, &release, &finality})
    all.reasons.insert(all.reasons.end(), v->reasons.begin(), v->reasons.end());

  // This text stays when data sync itself is not OK, or when only peers or versions are at fault.
  // The release case is tested before finality, so its headline wins when both are off.
  std::string overallHeadline = "Сеть Relay требует проверки.";
  if (overall == "OK") {
    overallHeadline = "Сеть Relay работает штатно.";
  } else if (data.status == "OK" && release.status != "OK") {
    overallHeadline = "Данные синхронизированы, но пакетный канал обновлений требует внимания.";
  } else if (data.status == "OK" && finality.status != "OK") {
    overallHeadline = "Данные синхронизированы, но ledger finality ещё не production.";
  }
  Json blocks = Json::object();
  // This block tells WARNING from BROKEN in its headline, so relays that are catching up do not
  // read as damaged. The peer and version blocks use one text for both levels.
  blocks.set("data_sync",
             verdictBlock(data, data.status == "OK"
                                    ? "Активные Relay-ноды синхронизированы. Checksums совпадают, pending events нет."
                                : data.status == "WARNING"
                                    ? "Relay синхронизируется. Данные догоняются без критичных ошибок."
                                    : "Данные между Relay требуют проверки."));
  blocks.set("peer_discovery",
             verdictBlock(peers, peers.status == "OK" ? "Активные Relay-ноды видят друг друга, peer verify подтверждён."
                                                      : "Peer discovery требует проверки."));
  blocks.set("relay_versions",
             verdictBlock(versions, versions.status == "OK" ? "Relay-ноды на одной версии протокола и пакета."
                                                            : "Relay-ноды не подтверждены как одинаковые по версии."));
  blocks.set("release_status", verdictBlock(release, relayReleaseHeadline(release.status, update)));
  blocks.set("ledger_finality", verdictBlock(finality, relayLedgerHeadline(finality.status, ledger)));
  blocks.set("overall_network", verdictBlock(all, overallHeadline));
  return {overall, data.status, data.reasons, std::move(blocks)};
}

}  // namespace meshd::observability
