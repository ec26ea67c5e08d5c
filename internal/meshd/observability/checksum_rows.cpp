/*
 * Keeps one checksum row per domain and peer in relay_sync_checksums and finds the domains whose
 * rows disagree. Own rows are computed and written by the refresh, other relays' rows come from
 * their answers through the import, and the mismatch query compares what is stored. All of this is
 * best effort: without a pool, table or connection the functions return quietly, so an empty
 * mismatch list does not prove agreement.
 */
#include <algorithm>
#include <map>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/observability/relay_checksums.h"
#include "meshd/replication/checksums.h"

namespace meshd::observability {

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

// The callers dereference hotPool() right after this, so the pool test must stay part of it.
bool checksumTable(frame::App& app, const platform::Context& ctx) {
  return app.hotPool() && frame::explorerTableExists(app, ctx, "relay_sync_checksums");
}

}  // namespace

std::set<std::string> relayActivePeerIDs(const std::vector<replication::relaySyncPeer>& peers) {
  std::set<std::string> ids;
  for (const auto& p : peers) {
    std::string id(frame::trimSpace(p.PeerID));
    // A peer without an id gets one derived from its base URL; if that is empty too, the peer is
    // left out.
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
    // Computed before the connection is acquired, so this loop holds none during the calculation.
    const replication::relayChecksum c = replication::relayDomainChecksum(app, ctx, table.at(name));
    auto conn = app.hotPool()->acquire(ctx);
    // Gives up on the remaining domains, while rows already written stay.
    if (!conn) return;
    (void)conn->exec(ctx, kUpsertOwn, {name, std::string(peerID), c.rowCount, c.hash});
  }
}

std::vector<std::string> relayChecksumMismatchedDomains(frame::App& app, const platform::Context& ctx) {
  if (!checksumTable(app, ctx)) return {};
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return {};
  // A domain counts when at least two peers have rows and their pairs differ: (5, x) and (5, x)
  // agree, (5, x) and (6, x) do not. The "C" collation keeps the order independent of the database
  // locale.
  auto rows = conn->query(ctx,
                          "SELECT domain FROM relay_sync_checksums WHERE btrim(domain) <> '' GROUP BY domain"
                          " HAVING count(*) >= 2 AND count(DISTINCT (row_count, data_hash)) > 1"
                          " ORDER BY domain COLLATE \"C\"");
  if (!rows) return {};
  std::vector<std::string> out;
  for (auto row : *rows) out.emplace_back(row.text(0));
  return out;
}

// A relay may report only its own rows. From peer "r1", rows marked " r1 " or with no id pass, and
// one marked "r2" is skipped.
bool relayShouldImportRemoteChecksumRow(std::string_view rowPeerID, std::string_view peerID) {
  const std::string_view row = frame::trimSpace(rowPeerID);
  return row.empty() || row == frame::trimSpace(peerID);
}

int64_t importRelaySyncChecksumRows(frame::App& app, const platform::Context& ctx, const Json& answer,
                                    std::string_view peerID) {
  const Json* rows = answer.find("rows");
  if (!rows || !rows->is_array() || !checksumTable(app, ctx)) return 0;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return 0;
  int64_t stored = 0;
  for (const Json& item : rows->as_array()) {
    if (!item.is_object()) continue;
    // A missing key and a blank value both come out as an empty string.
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
    // Happens when neither the row nor the caller names a peer.
    if (owner.empty()) continue;
    // Each row is its own statement, so one that fails is not counted and does not undo the
    // others.
    if (conn->exec(ctx, kUpsertImported, {domain, owner, rowCount, hash, at})) ++stored;
    // On a broken connection the remaining rows would fail as well.
    if (conn->broken()) break;
  }
  return stored;
}

}  // namespace meshd::observability
