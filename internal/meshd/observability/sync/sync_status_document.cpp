/*
 * Gathers the peer rows, sync matrix, checksums, ledger, update state and event counts, and folds
 * them into one JSON answer on how replication between the relays stands. Bootstrap need is worked
 * out from the checksum row counts and written into copies of the relay rows, which are then
 * annotated with progress and roles. The breakdown, the peer counts and the operator summary read
 * those annotated copies. The order of steps matters, since later ones read what earlier ones
 * wrote, and large values are moved into the document once nothing reads them again.
 */
#include "meshd/observability/sync/sync_status_document.h"

#include <atomic>
#include <map>

#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync/operator_summary.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/state.h"
#include "meshd/observability/sync/sync_matrix.h"
#include "meshd/observability/sync/sync_progress.h"
#include "meshd/registry/lifecycle/resource_metrics.h"
#include "meshd/replication/sync_compaction.h"
#include "meshd/replication/sync_log.h"
#include "meshd/wallets/finance/fast_finance.h"

namespace meshd::observability {

using frame::asciiLower;
using frame::member;
using frame::relayInt;
using frame::relayString;
using platform::json::Json;

namespace {

// The list order is also the order in which a node's empty domains are reported. A domain outside
// the list has no effect on the bootstrap verdict, however empty it is.
constexpr std::string_view kCriticalDomains[] = {
    "wallets",          "wallet_pubkeys",       "wallet_ledger_projection", "ttx",
    "delegated_spend_rules", "delegated_spend_usage", "zk_coupons",      "zk_blocks",
    "zk_payments",      "zk_billing_events",    "zk_coupon_ledger",         "zk_block_coverage",
    "host_registry",    "market_registry",      "service_registry",         "network_settings"};

std::string bootstrapNodeKey(const Json& row) {
  std::string key = relayString(member(row, "peer_id"));
  return key.empty() ? relayString(member(row, "name")) : key;
}

Json documentTextOrNull(std::string_view s) {
  const std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(std::string(t));
}

void documentStage(frame::stageTimings* t, std::string_view name) {
  if (t) t->mark(name);
}

}  // namespace

// Goes over the rows twice, so an ok relay late in the list still beats a failing one near its
// head. Within a pass the first row wins: for node a, with b "OK" and c "ok", b's base_url is
// returned.
Json relayBootstrapSourceForPeer(std::string_view nodeKey, const JsonRows& relayRows) {
  for (const Json& r : relayRows)
    if (relayString(member(r, "peer_id")) != nodeKey && asciiLower(relayString(member(r, "status"))) == "ok")
      return member(r, "base_url");
  // With no ok relay to offer, another node of whatever status is still named; null is left for
  // rows that hold no node but this one.
  for (const Json& r : relayRows)
    if (relayString(member(r, "peer_id")) != nodeKey) return member(r, "base_url");
  return Json();
}

// Compares the nodes with one another, not with a fixed size: a critical domain counts against a
// node when another peer has rows in it and the node has none. Three such domains make the node
// bootstrap_required. With wallets 0 on a and 5 on b, and ttx and zk_coupons present on b alone, a
// reaches three.
Json relayBootstrapSummaryOf(const JsonRows& relayRows, const Json& checksums, const Json& lastState) {
  std::map<std::string, std::map<std::string, int64_t>> counts;  // peer -> domain -> rows
  if (const Json& rows = member(checksums, "rows"); rows.is_array()) {
    for (const Json& r : rows.as_array()) {
      if (!r.is_object()) continue;
      const std::string domain = relayString(member(r, "domain"));
      const std::string peer = relayString(member(r, "peer_id"));
      if (domain.empty() || peer.empty()) continue;
      // A repeated peer and domain pair keeps the count of its last row; the counts are not added
      // up.
      counts[peer][domain] = relayInt(member(r, "row_count"));
    }
  }
  std::map<std::string, std::vector<std::string>> empty;
  for (std::string_view domain : kCriticalDomains) {
    int64_t most = 0;
    for (const auto& [peer, byDomain] : counts)
      if (auto it = byDomain.find(std::string(domain)); it != byDomain.end()) most = std::max(most, it->second);
    // A domain that is empty on all the peers says nothing about one of them lagging behind, so it
    // is skipped.
    if (most <= 0) continue;
    // Walks just the peers that had a usable checksum row. A relay with none gets no entry in
    // empty and is reported ready, because its counts are unknown and not zero.
    for (const auto& [peer, byDomain] : counts) {
      auto it = byDomain.find(std::string(domain));
      if (it == byDomain.end() || it->second == 0) empty[peer].emplace_back(domain);
    }
  }
  Json nodes = Json::array();
  bool required = false;
  for (const Json& row : relayRows) {
    const std::string key = bootstrapNodeKey(row);
    const auto it = empty.find(key);
    const size_t n = it == empty.end() ? 0 : it->second.size();
    // One or two empty domains are listed in the node but leave it ready; from three on it needs a
    // bootstrap.
    const bool needs = n >= 3;
    required = required || needs;
    nodes.push_back(Json::obj({{"peer_id", key},
                               {"base_url", member(row, "base_url")},
                               {"status", needs ? "bootstrap_required" : "ready"},
                               {"reason", needs ? Json("critical_domains_empty") : Json()},
                               {"zero_critical_domains", n ? relayTextList(it->second) : Json()},
                               {"zero_critical_count", static_cast<int64_t>(n)},
                               {"recommended_bootstrap_from", relayBootstrapSourceForPeer(key, relayRows)}}));
  }
  Json out = Json::obj({{"schema", "orvek.relay.bootstrap.status.v1"},
                        {"status", required ? "bootstrap_required" : "ready"},
                        {"bootstrap_required", required},
                        {"nodes", std::move(nodes)},
                        {"reasons", required ? Json::arr({"node_not_bootstrapped"}) : Json::array()},
                        {"next_actions", required ? Json::arr({"Run initial bootstrap from the populated Relay node, "
                                                               "catch up events, then verify checksums."})
                                                  : Json::array()}});
  // The key is left out, not set to null, when there is no stored run.
  if (!lastState.is_null()) out.set("last_state", lastState);
  return out;
}

// A missing pool, table, connection, query result or row gives null, so the caller can build its
// summary without handling errors.
Json relayLatestBootstrapState(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_bootstrap_state")) return Json();
  auto conn = pool->acquire(ctx);
  if (!conn) return Json();
  // Apart from id, the columns are coalesced, so a database null arrives as an empty string. NULLS
  // LAST keeps a run without a start time from hiding a started one, and id breaks ties.
  auto rows = conn->query(
      ctx,
      "SELECT id::text, COALESCE(node_peer_id::text, ''), COALESCE(source_peer_id::text, ''),"
      " COALESCE(source_base_url::text, ''), COALESCE(status::text, ''), COALESCE(started_at::text, ''),"
      " COALESCE(finished_at::text, ''), COALESCE(snapshot_id::text, ''), COALESCE(snapshot_event_cursor::text, ''),"
      " COALESCE(last_error::text, '') FROM relay_bootstrap_state ORDER BY started_at DESC NULLS LAST, id DESC"
      " LIMIT 1");
  if (!rows || rows->empty()) return Json();
  auto r = (*rows)[0];
  auto text = [&](int c) { return r.is_null(c) ? std::string() : std::string(r.text(c)); };
  auto when = [&](int c) {
    auto t = frame::explorerFormatDBTimestamp(text(c));
    return t ? Json(*t) : Json();
  };
  return Json::obj({{"id", text(0)},
                    {"node_peer_id", text(1)},
                    {"source_peer_id", text(2)},
                    {"source_base_url", text(3)},
                    {"status", text(4)},
                    {"started_at", when(5)},
                    {"finished_at", when(6)},
                    {"snapshot_id", documentTextOrNull(text(7))},
                    {"snapshot_event_cursor", documentTextOrNull(text(8))},
                    {"last_error", documentTextOrNull(text(9))}});
}

Json relayBootstrapSummary(frame::App& app, const platform::Context& ctx, const JsonRows& relayRows,
                           const Json& checksums) {
  return relayBootstrapSummaryOf(relayRows, checksums, relayLatestBootstrapState(app, ctx));
}

// Works on copies, so the caller's rows keep the status they were reported with.
JsonRows relayApplyBootstrapToPeers(const JsonRows& relayRows, const Json& bootstrap) {
  std::map<std::string, const Json*> byPeer;
  // The map holds pointers into bootstrap's node array, which stays unchanged through the call. Of
  // nodes with the same peer_id the last one is kept.
  if (const Json& nodes = member(bootstrap, "nodes"); nodes.is_array())
    for (const Json& n : nodes.as_array()) byPeer[relayString(member(n, "peer_id"))] = &n;
  JsonRows out;
  out.reserve(relayRows.size());
  for (const Json& row : relayRows) {
    Json copy = frame::cloneValue(row);
    auto it = byPeer.find(relayString(member(row, "peer_id")));
    // A node that is ready leaves its row's own status in place, so a "warning" from elsewhere is
    // not covered up.
    if (copy.is_object() && it != byPeer.end() &&
        relayString(member(*it->second, "status")) == "bootstrap_required") {
      copy.set("status", "bootstrap_required");
      copy.set("bootstrap_status", "bootstrap_required");
      copy.set("bootstrap_reason", member(*it->second, "reason"));
      copy.set("zero_critical_domains", member(*it->second, "zero_critical_domains"));
    }
    out.push_back(std::move(copy));
  }
  return out;
}

Json relaySyncStatusPayload(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                            const Json& options, frame::stageTimings* timings) {
  // A plain tally that orders no other data, so relaxed is enough; observability may be null.
  if (app.observability) app.observability->syncStatusBuilds.fetch_add(1, std::memory_order_relaxed);
  // Taken before the first read, so the document does not claim to be fresher than its data.
  const std::string checkedAt = frame::unixRFC3339(frame::unixNow());
  JsonRows relayRows = relaySyncAdminRelays(app, ctx, req, options);
  documentStage(timings, "sync_peers");
  const JsonRows matrix = relaySyncMatrixRows(app, ctx, 500);
  documentStage(timings, "sync_matrix");
  Json checksums = relaySyncChecksumsPayload(app, ctx, options);
  documentStage(timings, "sync_checksums");
  // Gets the rows before their status is overwritten, so the recommended source is picked by the
  // status the relays came with.
  Json bootstrap = relayBootstrapSummary(app, ctx, relayRows, checksums);
  documentStage(timings, "sync_bootstrap");
  JsonRows peers = relayApplyBootstrapToPeers(relayRows, bootstrap);
  // The inner call runs first and returns a reference to rows, so both annotations land in peers.
  // The bootstrap status is already in the rows by then.
  relayAnnotateSemanticRoles(relayAnnotateSyncProgress(peers, matrix, checksums));
  documentStage(timings, "sync_annotate");
  Json ledger = relayLedgerStatusSnapshot(app, ctx);
  documentStage(timings, "sync_ledger");
  Json update = relayUpdateStatusSnapshot(app, ctx);
  documentStage(timings, "sync_update");
  Json checkpoint = replication::relaySyncCheckpoint(app, ctx);
  documentStage(timings, "sync_checkpoint");
  const int64_t conflictsTotal = frame::safeTableCount(app, ctx, "relay_sync_conflicts");
  const int64_t openConflicts = relaySyncOpenConflictCount(app, ctx);
  documentStage(timings, "sync_conflicts");
  const replication::relaySyncEventCounts counts = replication::relaySyncCounts(app, ctx);
  documentStage(timings, "sync_events");
  const Json legacy = replication::legacySyncStats(app, ctx);
  documentStage(timings, "sync_legacy");
  // This relay's load, which every observing relay stores as its sample.
  Json resources = registry::nodeResourceMetricsJSON(
      registry::nodeResourceMetricsFromStats(metrics::adminStats(app, req ? req->header("Host") : std::string())));
  documentStage(timings, "sync_resource_metrics");
  const bool db = app.hotPool() != nullptr;
  relayStatusBreakdown breakdown =
      relayBuildStatusBreakdown(db, peers, matrix, checksums, update, ledger, bootstrap, openConflicts);
  documentStage(timings, "sync_breakdown");
  const auto [active, healthy] = relayCountHealthyPeers(peers);
  relayOperatorSummary summary =
      relayBuildOperatorSummary(breakdown.dataSyncStatus, breakdown.dataSyncReasons, peers, checksums, matrix);
  documentStage(timings, "sync_summary");
  std::string headline = summary.headline;
  // When the data agrees but another area does not, the data summary alone would report success.
  // With a manifest answering 404, data sync is OK and overall is WARNING, so the headline comes
  // from the overall_network block.
  if (breakdown.dataSyncStatus == "OK" && breakdown.overallStatus != "OK")
    headline = relayString(member(member(breakdown.blocks, "overall_network"), "headline"));

  const std::string& overall = breakdown.overallStatus;
  Json peerList = Json::array();
  // Empties peers, whose last readers ran above; the matrix rows are copied instead, because their
  // status is still computed below.
  for (auto& p : peers) peerList.push_back(std::move(p));
  Json matrixList = Json::array();
  for (const auto& m : matrix) matrixList.push_back(m);
  const int64_t total = counts.Active + counts.Compacted;

  Json doc = Json::object();
  // Tells that the document was built, not that sync is well; healthy and status carry the
  // verdict.
  doc.set("ok", true);
  doc.set("schema", std::string(kRelaySyncStatusSchema));
  doc.set("schema_version", int64_t{2026072202});
  doc.set("healthy", overall == "OK");
  doc.set("status", asciiLower(overall));
  doc.set("overall_status", overall);
  doc.set("overall_can_relax", overall == "OK");
  // Looks at data sync alone, so it can be true while overall_can_relax is false, as with a
  // release channel problem.
  doc.set("can_relax", breakdown.dataSyncStatus == "OK");
  doc.set("data_sync_status", member(member(breakdown.blocks, "data_sync"), "status"));
  doc.set("reasons", relayTextList(breakdown.dataSyncReasons));
  doc.set("headline", headline);
  doc.set("blocking_reasons", relayTextList(summary.blockingReasons));
  doc.set("next_actions", relayTextList(summary.nextActions));
  doc.set("nodes", std::move(summary.nodes));

  doc.set("runtime", "meshd");
  doc.set("service", "meshd");
  doc.set("version", app.cfg.Version);
  doc.set("build", frame::buildInfoPublicMap(app.buildInfo()));
  doc.set("checked_at", checkedAt);
  doc.set("resource_metrics", std::move(resources));
  doc.set("db_configured", db);
  for (const char* k : {"apply_enabled", "pull_enabled", "push_enabled", "event_sync"}) doc.set(k, true);
  doc.set("raw_sql_public", false);
  doc.set("mode", "event_sync");

  doc.set("network", Json::obj({{"expected_relays", 2},
                                {"visible_relays", static_cast<int64_t>(peerList.size())},
                                {"active_relays", active},
                                {"healthy_relays", healthy}}));
  {
    // Copied out of peerList, because the list itself is moved into the document a few lines
    // later.
    JsonRows view;
    for (const Json& p : peerList.as_array()) view.push_back(p);
    doc.set("versions", relayVersionSummary(view));
  }
  doc.set("peers_count", static_cast<int64_t>(peerList.size()));
  doc.set("peers", std::move(peerList));
  const std::string matrixStatus = relayMatrixStatus(matrix);
  doc.set("matrix", std::move(matrixList));
  doc.set("bootstrap", std::move(bootstrap));
  doc.set("checksums", std::move(checksums));
  doc.set("ledger", ledger);
  doc.set("update", std::move(update));

  // Copies the checkpoint; the top-level field below takes the original by move, so the two must
  // stay in this order.
  doc.set("sync", Json::obj({{"status", matrixStatus},
                             {"events_count", total},
                             {"events_active_count", counts.Active},
                             {"events_compacted_count", counts.Compacted},
                             {"events_comparable_count", counts.Comparable},
                             {"conflicts_open", openConflicts},
                             {"checkpoint", checkpoint}}));
  doc.set("events_count", total);
  doc.set("events_active_count", counts.Active);
  doc.set("events_compacted_count", counts.Compacted);
  doc.set("events_comparable_count", counts.Comparable);
  doc.set("conflicts", Json::obj({{"count", conflictsTotal},
                                  {"open_count", openConflicts},
                                  {"status_url", "/network/relay/sync/conflicts"}}));
  doc.set("checkpoint", std::move(checkpoint));
  doc.set("legacy_sql_waves", Json::obj({{"public_apply_closed", true},
                                         {"policy", "deprecated_local_audit_only"},
                                         {"replacement", "relay_sync_events"},
                                         {"waves_count", relayInt(member(legacy, "waves_count"))},
                                         {"query_log_count", relayInt(member(legacy, "query_log_count"))}}));
  doc.set("fast_finance", wallets::fastFinanceStatusSummaryFrom(app, ctx, ledger));
  for (const char* block : {"data_sync", "peer_discovery", "relay_versions", "release_status", "ledger_finality",
                            "overall_network"})
    doc.set(block, member(breakdown.blocks, block));
  return doc;
}

}  // namespace meshd::observability
