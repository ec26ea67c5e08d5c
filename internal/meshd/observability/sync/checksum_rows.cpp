#include <algorithm>
#include <map>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/relay_observation.h"
#include "meshd/observability/state.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/sync_log.h"
#include "platform/db/param.h"

namespace meshd::observability {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUpsertOwn =
    "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash, calculated_at)"
    " VALUES ($1, $2, $3, $4, now())"
    " ON CONFLICT (domain, peer_id) DO UPDATE SET row_count = EXCLUDED.row_count,"
    " data_hash = EXCLUDED.data_hash, calculated_at = EXCLUDED.calculated_at";

// An imported row keeps the time its relay computed it; a text that is no
// timestamp fails the statement and the row is not stored.
constexpr std::string_view kUpsertImported =
    "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash, calculated_at)"
    " VALUES ($1, $2, $3, $4, COALESCE(NULLIF($5, '')::timestamptz, now()))"
    " ON CONFLICT (domain, peer_id) DO UPDATE SET row_count = EXCLUDED.row_count,"
    " data_hash = EXCLUDED.data_hash, calculated_at = EXCLUDED.calculated_at";

bool checksumTable(frame::App& app, const platform::Context& ctx) {
  return app.hotPool() && frame::explorerTableExists(app, ctx, "relay_sync_checksums");
}

}  // namespace

std::set<std::string> relayActivePeerIDs(const std::vector<replication::relaySyncPeer>& peers) {
  std::set<std::string> ids;
  for (const auto& p : peers) {
    std::string id(frame::trimSpace(p.PeerID));
    if (id.empty()) id = frame::stableRelayPeerID(p.BaseURL);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

void refreshRelaySyncSelfChecksumRows(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                      const std::vector<std::string>& domains) {
  if (frame::trimSpace(peerID).empty() || !checksumTable(app, ctx)) return;
  const auto table = replication::relayChecksumDomains();
  for (const auto& name : replication::relayChecksumDomainNames(table, domains)) {
    const replication::relayChecksum c = replication::relayDomainChecksum(app, ctx, table.at(name));
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return;
    (void)conn->exec(ctx, kUpsertOwn, {name, std::string(peerID), c.rowCount, c.hash});
  }
  relayNoteChecksumMismatches(app, ctx);
}

std::chrono::nanoseconds relayChecksumForceMinInterval() {
  const auto d = frame::envDuration("RELAY_SYNC_CHECKSUM_FORCE_MIN_INTERVAL", 5s);
  return d < 1s ? std::chrono::nanoseconds(5s) : d;
}

bool relayShouldRefreshChecksumPeer(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                    std::chrono::nanoseconds minAge,
                                    const std::vector<std::string>& domains) {
  if (minAge <= std::chrono::nanoseconds::zero() || peerID.empty() || !app.hotPool()) return true;
  // Without names, every row of the peer counts against the 18 domains.
  const auto table = replication::relayChecksumDomains();
  const auto names =
      domains.empty() ? std::vector<std::string>() : replication::relayChecksumDomainNames(table, domains);
  if (!domains.empty() && names.empty()) return false;
  const size_t wanted = domains.empty() ? table.size() : names.size();
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return true;
  auto rows = conn->query(
      ctx,
      "SELECT count(DISTINCT domain)::bigint,"
      " COALESCE(round(extract(epoch FROM now() - min(calculated_at)))::bigint, 0)"
      " FROM relay_sync_checksums WHERE peer_id = $1 AND ($2::text[] IS NULL OR domain = ANY($2::text[]))",
      {std::string(peerID), names.empty() ? platform::db::Param(std::nullopt)
                                          : platform::db::Param(platform::db::array_literal(names))});
  if (!rows || rows->empty()) return true;
  const int64_t present = (*rows)[0].get<int64_t>(0).value_or(0);
  int64_t age = (*rows)[0].get<int64_t>(1).value_or(0);
  if (present < static_cast<int64_t>(wanted)) age = 1000000000;
  return std::chrono::seconds(age) >= minAge;
}

bool refreshRelaySyncSelfChecksumRowsForced(frame::App& app, const platform::Context& ctx,
                                            std::string_view peerID,
                                            const std::vector<std::string>& domains) {
  if (frame::trimSpace(peerID).empty() || !checksumTable(app, ctx)) return false;
  auto work = [&] {
    if (!relayShouldRefreshChecksumPeer(app, ctx, peerID, relayChecksumForceMinInterval(), domains))
      return false;
    refreshRelaySyncSelfChecksumRows(app, ctx, peerID, domains);
    return true;
  };
  State* st = app.observability.get();
  if (!st) return work();
  std::string key(frame::trimSpace(peerID));
  for (const auto& d : replication::relayChecksumDomainNames(replication::relayChecksumDomains(), domains))
    key += "\n" + d;
  return st->checksumRefreshGroup.run(key, work);
}

void relayNoteChecksumMismatches(frame::App& app, const platform::Context& ctx) {
  if (!checksumTable(app, ctx) || !frame::explorerTableExists(app, ctx, "relay_sync_checksum_mismatches"))
    return;
  const std::set<std::string> active = relayActivePeerIDs(replication::relaySyncPeersOf(app, ctx, nullptr));
  const std::vector<std::string> ids(active.begin(), active.end());
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  // The disagreement the checksums document shows: among the active peers'
  // rows, at least two and more than one (count, hash).
  (void)conn->exec(
      ctx,
      "WITH m AS (SELECT domain FROM relay_sync_checksums"
      " WHERE peer_id = ANY($1::text[]) AND btrim(domain) <> ''"
      " GROUP BY domain HAVING count(*) >= 2 AND count(DISTINCT (row_count, data_hash)) > 1),"
      " gone AS (DELETE FROM relay_sync_checksum_mismatches WHERE domain NOT IN (SELECT domain FROM m))"
      " INSERT INTO relay_sync_checksum_mismatches (domain, first_mismatch_at)"
      " SELECT domain, now() FROM m ON CONFLICT (domain) DO NOTHING",
      {platform::db::array_literal(ids)});
}

std::map<std::string, std::string> relayChecksumMismatchSince(frame::App& app, const platform::Context& ctx) {
  std::map<std::string, std::string> out;
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_checksum_mismatches")) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  auto rows = conn->query(ctx, "SELECT domain, first_mismatch_at::text FROM relay_sync_checksum_mismatches");
  if (!rows) return out;
  for (auto row : *rows) out.emplace(row.text(0), row.text(1));
  return out;
}

std::vector<std::string> relayChecksumMismatchedDomains(frame::App& app, const platform::Context& ctx) {
  if (!checksumTable(app, ctx)) return {};
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return {};
  auto rows = conn->query(ctx,
                          "SELECT domain FROM relay_sync_checksums WHERE btrim(domain) <> '' GROUP BY domain"
                          " HAVING count(*) >= 2 AND count(DISTINCT (row_count, data_hash)) > 1"
                          " ORDER BY domain COLLATE \"C\"");
  if (!rows) return {};
  std::vector<std::string> out;
  for (auto row : *rows) out.emplace_back(row.text(0));
  return out;
}

std::vector<std::string> relayChecksumDomainsToRecompute(frame::App& app, const platform::Context& ctx,
                                                         std::string_view selfID,
                                                         const std::vector<std::string>& mismatched) {
  if (mismatched.empty() || !checksumTable(app, ctx)) return {};
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return mismatched;
  auto rows = conn->query(
      ctx,
      "SELECT m.domain FROM unnest($2::text[]) AS m(domain)"
      " LEFT JOIN relay_sync_checksums o ON o.domain = m.domain AND o.peer_id = $1"
      " WHERE o.domain IS NULL OR EXISTS (SELECT 1 FROM relay_sync_checksums p"
      "  WHERE p.domain = m.domain AND p.peer_id <> $1 AND p.row_count >= o.row_count"
      "  AND (p.row_count, p.data_hash) IS DISTINCT FROM (o.row_count, o.data_hash))"
      " ORDER BY m.domain COLLATE \"C\"",
      {std::string(frame::trimSpace(selfID)), platform::db::array_literal(mismatched)});
  if (!rows) return mismatched;
  std::vector<std::string> out;
  for (auto row : *rows) out.emplace_back(row.text(0));
  return out;
}

bool relayShouldImportRemoteChecksumRow(std::string_view rowPeerID, std::string_view peerID) {
  const std::string_view row = frame::trimSpace(rowPeerID);
  return row.empty() || row == frame::trimSpace(peerID);
}

int64_t importRelaySyncChecksumRows(frame::App& app, const platform::Context& ctx, const Json& answer,
                                    std::string_view peerID) {
  const Json* rows = answer.find("rows");
  if (!rows || !rows->is_array() || !checksumTable(app, ctx)) return 0;
  int64_t stored = 0;
  if (auto conn = app.hotPool()->acquire(ctx)) {
    for (const Json& item : rows->as_array()) {
      if (!item.is_object()) continue;
      auto field = [&](std::string_view key) {
        const Json* v = item.find(key);
        return v ? std::string(frame::trimSpace(frame::relayString(*v))) : std::string();
      };
      const std::string domain = field("domain"), hash = field("data_hash"), at = field("calculated_at");
      const std::string rowPeer = field("peer_id");
      if (domain.empty() || hash.empty() || !relayShouldImportRemoteChecksumRow(rowPeer, peerID)) continue;
      const Json* count = item.find("row_count");
      const int64_t rowCount = count ? frame::relayInt(*count) : 0;
      const std::string owner = rowPeer.empty() ? std::string(frame::trimSpace(peerID)) : rowPeer;
      if (owner.empty()) continue;
      if (conn->exec(ctx, kUpsertImported, {domain, owner, rowCount, hash, at})) ++stored;
      if (conn->broken()) break;
    }
  }
  if (stored > 0) relayNoteChecksumMismatches(app, ctx);
  return stored;
}

}  // namespace meshd::observability
