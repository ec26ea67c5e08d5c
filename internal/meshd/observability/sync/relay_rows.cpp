/*
 * Builds the relay list for administrators by merging several sources into one JSON row per relay.
 * Sync peers and active registry nodes create rows in a shared book, which finds a row by peer id
 * or by normalized base URL. Stored peer state and cursor totals then fill rows that already
 * exist, so they must run after both. A last pass settles conflicts, updater status and rows still
 * marked unknown, and only then is the list cut to the limit. A source that cannot be read is
 * skipped, leaving the rows as the earlier steps made them.
 */
#include "meshd/observability/sync/relay_rows.h"

#include <map>
#include <optional>
#include <string>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync/sync_helpers.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/replication/sync_log.h"

namespace meshd::observability {

using platform::json::Json;

namespace {

// The rows being built and every key each one is reachable by.
struct relayRowBook {
  // Kept in order of insertion, which decides who survives the final cut. A push may move the
  // elements, so a reference to a row holds only until the next ensure().
  std::vector<Json> rows;
  // Several keys may lead to one row. The values are positions, not pointers, so they stay valid
  // as the vector grows.
  std::map<std::string, size_t> index;

  std::optional<size_t> find(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? std::nullopt : std::optional(it->second);
  }

  // Finds or creates the row for a relay; a URL that normalizes to nothing gives no row, even with
  // an id. The id is tried before the URL. If "a" was added at some URL and "b" then arrives with
  // the same URL, "b" becomes another key of that row, whose peer_id stays "a".
  std::optional<size_t> ensure(const std::string& givenID, const std::string& baseURL) {
    const std::string url = frame::normalizeRelayBaseURL(baseURL);
    if (url.empty()) return std::nullopt;
    const std::string id = givenID.empty() ? frame::stableRelayPeerID(url) : givenID;
    std::optional<size_t> at = find(id);
    if (!at) at = find(url);
    if (at) {
      index[id] = index[url] = *at;
      return at;
    }
    rows.push_back(newRow(id, url));
    const size_t i = rows.size() - 1;
    // An id with spaces around it is reachable both trimmed and as given; one made only of spaces
    // leaves the URL in place of the trimmed key.
    const std::string trimmed(frame::trimSpace(id));
    index[trimmed.empty() ? url : trimmed] = i;
    index[url] = i;
    index[id] = i;
    return i;
  }

  // Every listed column is present from the start. The later steps depend on the two kinds of
  // blank: null lets a peer's version or last_seen fill in, while "unknown" is what the last pass
  // looks for in status and updater_status.
  static Json newRow(const std::string& id, const std::string& url) {
    Json row = Json::object();
    for (const char* unknown : {"status", "peer_verify", "updater_status"}) row.set(unknown, "unknown");
    for (const char* empty :
         {"version", "commit", "package_version", "schema_version", "protocol_version", "crypto_profile",
          "last_seen", "last_ping_rtt_ms", "sync_lag_sec", "outbox_pending", "inbox_pending", "failed_events",
          "conflicts", "ledger_height", "ledger_hash_short", "last_error"})
      row.set(empty, Json());
    row.set("peer_id", id);
    row.set("base_url", url);
    row.set("role", "peer");
    return row;
  }
};

// An absent key counts as null, but an empty string does not.
bool relayRowValueNull(const Json& row, std::string_view key) {
  const Json* v = row.find(key);
  return !v || v->is_null();
}

Json relayRowDBTime(std::string_view text) {
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

Json relayRowIntOrText(std::string_view text) {
  return relayParseInt(text).value_or(Json());
}

// May add rows as well as update them. Status, protocol_version and last_seen are overwritten
// whatever the row held, this node's own row included, and the last two become null when the
// registry has no value for them.
void mergeRegistryRelays(frame::App& app, const platform::Context& ctx, relayRowBook& book, int64_t limit) {
  auto store = registry::networkRegistryStore(app);
  if (!store) return;
  registry::RegistryListFilter filter;
  filter.NodeType = "relay";
  filter.Status = "active";
  filter.Limit = limit;
  auto nodes = store->ListNodes(ctx, filter);
  if (!nodes) return;
  for (const auto& node : *nodes) {
    auto at = book.ensure(node.NodeID, node.BaseURL);
    if (!at) continue;
    book.index[node.NodeID] = *at;
    Json& row = book.rows[*at];
    row.set("node_id", node.NodeID);
    row.set("registry_status", node.Status);
    row.set("status", node.Status);
    if (!node.NodeWalletID.empty()) row.set("wallet_id", node.NodeWalletID);
    const std::string_view protocol = frame::trimSpace(node.ProtocolVersion);
    row.set("protocol_version", protocol.empty() ? Json() : Json(std::string(protocol)));
    row.set("last_seen", node.UpdatedAt > 0 ? Json(frame::unixRFC3339(node.UpdatedAt)) : Json());
  }
}

// Never adds a relay: a stored state whose id and URL both miss the book is passed over.
void mergePeerState(frame::App& app, const platform::Context& ctx, relayRowBook& book) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_peer_state")) return;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  auto rows = conn->query(
      ctx,
      "SELECT COALESCE(peer_id, ''), COALESCE(base_url, ''), COALESCE(wallet_id::text, ''),"
      " COALESCE(last_ping_at::text, ''), COALESCE(last_ping_rtt_ms::text, ''), COALESCE(last_ping_status, "
      "''),"
      " COALESCE(last_seen_at::text, ''), COALESCE(version, ''), COALESCE(commit, ''),"
      " COALESCE(package_version, ''), COALESCE(schema_version::text, ''), COALESCE(protocol_version, ''),"
      " COALESCE(crypto_profile, ''), COALESCE(verify_status, ''), COALESCE(ledger_height::text, ''),"
      " COALESCE(ledger_hash, ''), COALESCE(updater_status, ''), COALESCE(last_error, ''),"
      " COALESCE(updated_at::text, '') FROM relay_sync_peer_state ORDER BY updated_at DESC LIMIT 500");
  if (!rows) return;
  for (auto r : *rows) {
    // Indexes follow the order of the select list, 0 to 18, so a column added to the query must
    // change the array size, the loop bound and the uses below together. COALESCE turns NULL into
    // an empty string.
    std::string c[19];
    for (int i = 0; i < 19; ++i) c[i] = std::string(r.text(i));
    std::optional<size_t> at = book.find(c[0]);
    if (!at) at = book.find(frame::normalizeRelayBaseURL(c[1]));
    if (!at) continue;
    Json& row = book.rows[*at];
    relayPut(row, "wallet_id", Json(c[2]));
    relayPut(row, "last_ping_at", relayRowDBTime(c[3]));
    relayPut(row, "last_ping_rtt_ms", relayRowIntOrText(c[4]));
    relayPut(row, "last_ping_status", Json(c[5]));
    // A peer with no last_seen_at shows the time its state row was last updated.
    relayPut(row, "last_seen", relayRowDBTime(c[6].empty() ? c[18] : c[6]));
    relayPut(row, "version", Json(c[7]));
    relayPut(row, "commit", Json(c[8]));
    relayPut(row, "package_version", Json(c[9]));
    relayPut(row, "schema_version", relayRowIntOrText(c[10]));
    relayPut(row, "protocol_version", Json(c[11]));
    relayPut(row, "crypto_profile", Json(c[12]));
    relayPut(row, "peer_verify", Json(c[13]));
    relayPut(row, "ledger_height", relayRowIntOrText(c[14]));
    if (auto shortHash = frame::relayShortHash(c[15])) relayPut(row, "ledger_hash_short", Json(*shortHash));
    relayPut(row, "updater_status", Json(c[16]));
    relayPut(row, "last_error", Json(c[17]));
    // A real ping result replaces the status from the registry or the self defaults; a blank or
    // "unknown" one leaves it alone.
    const std::string_view ping = frame::trimSpace(c[5]);
    if (!ping.empty() && ping != "unknown") row.set("status", std::string(ping));
  }
}

// Each cursor counts for both its ends: pending events go to the source's outbox and the target's
// inbox, while failures go to the source alone. Counts are summed but lag is the maximum, so two
// cursors from one source with 25 and 10 pending and lags of 5 and 8 seconds give an outbox of 35
// and a lag of 8. A row that no cursor touches keeps null, not 0.
void mergeCursorTotals(frame::App& app, const platform::Context& ctx, relayRowBook& book) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_cursors")) return;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  auto rows = conn->query(ctx,
                          "SELECT source_peer_id, target_peer_id, pending_events, failed_events, lag_seconds,"
                          " COALESCE(last_error, '') FROM relay_sync_cursors");
  if (!rows) return;
  auto add = [](Json& row, const char* key, int64_t n) {
    row.set(key, frame::relayInt(frame::member(row, key)) + n);
  };
  auto atLeast = [](Json& row, int64_t n) {
    row.set("sync_lag_sec", std::max(frame::relayInt(frame::member(row, "sync_lag_sec")), n));
  };
  for (auto r : *rows) {
    auto source = book.find(std::string(r.text(0)));
    auto target = book.find(std::string(r.text(1)));
    // Both ends must be listed, or the cursor counts for neither.
    if (!source || !target) continue;
    const int64_t pending = r.get<int64_t>(2).value_or(0), failed = r.get<int64_t>(3).value_or(0),
                  lag = r.get<int64_t>(4).value_or(0);
    Json& s = book.rows[*source];
    add(s, "outbox_pending", pending);
    add(s, "failed_events", failed);
    atLeast(s, lag);
    relayPut(s, "last_error", Json(std::string(r.text(5))));
    Json& t = book.rows[*target];
    add(t, "inbox_pending", pending);
    atLeast(t, lag);
  }
}

}  // namespace

// Acknowledged conflicts still count as open. A missing pool or table and a failed query also give
// 0, so 0 does not prove there are none.
int64_t relaySyncOpenConflictCount(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "relay_sync_conflicts")) return 0;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return 0;
  auto rows = conn->query(
      ctx, "SELECT count(*)::bigint FROM relay_sync_conflicts WHERE status IN ('open', 'acknowledged')");
  if (!rows || rows->empty()) return 0;
  return (*rows)[0].get<int64_t>(0).value_or(0);
}

std::vector<Json> relaySyncAdminRelays(frame::App& app, const platform::Context& ctx,
                                       const platform::http::Request* req, const Json& query) {
  // Zero or a negative limit becomes 100, and 900 becomes 500.
  int64_t limit = frame::explorerPayloadInt(query, 100, {"limit"});
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  relayRowBook book;
  for (const auto& peer : replication::relaySyncPeersOf(app, ctx, req)) {
    auto at = book.ensure(peer.PeerID, peer.BaseURL);
    if (!at) continue;
    Json& row = book.rows[*at];
    // These values describe the running process, not a stored observation. The "self" role is set
    // only here, and the updater step below depends on it.
    if (peer.IsSelf) {
      row.set("role", "self");
      row.set("status", "ok");
      row.set("version", app.cfg.Version);
      row.set("package_version", app.buildInfo().BuildVersion);
      row.set("protocol_version", "3");
      row.set("crypto_profile", "qor-pq-v1");
      row.set("peer_verify", "ok");
      row.set("last_seen", frame::unixRFC3339(frame::unixNow()));
    }
    // Fills gaps only, so the version set from the configuration above wins for this node.
    if (!peer.Version.empty() && relayRowValueNull(row, "version")) row.set("version", peer.Version);
    if (!peer.LastSeen.empty() && relayRowValueNull(row, "last_seen"))
      row.set("last_seen", relayRowDBTime(peer.LastSeen));
    if (!peer.WalletID.empty()) row.set("wallet_id", peer.WalletID);
  }
  mergeRegistryRelays(app, ctx, book, limit);
  mergePeerState(app, ctx, book);
  mergeCursorTotals(app, ctx, book);
  // Both are looked up at most once per call, and only if some row needs them. The conflict count
  // is not split by relay: with 4 open conflicts, each row filled here shows 4.
  std::optional<int64_t> conflicts;
  std::optional<std::string> updater;
  for (Json& row : book.rows) {
    if (frame::relayInt(frame::member(row, "conflicts")) == 0) {
      if (!conflicts) conflicts = relaySyncOpenConflictCount(app, ctx);
      row.set("conflicts", *conflicts);
    }
    if (frame::relayString(frame::member(row, "role")) == "self" &&
        frame::relayString(frame::member(row, "updater_status")) == "unknown") {
      if (!updater)
        updater = frame::relayString(frame::member(relayUpdateStatusSnapshot(app, ctx), "status"));
      row.set("updater_status", *updater);
    }
    // Has to follow the merges, which may still supply a status or an error. Only "unknown" is
    // changed, so an "active" row with an error stays "active".
    if (frame::relayString(frame::member(row, "status")) == "unknown" &&
        !relayRowValueNull(row, "last_error"))
      row.set("status", "error");
  }
  // Cutting last lets cursors shared with a dropped relay still count in the totals of the rows
  // that remain.
  if (book.rows.size() > static_cast<size_t>(limit)) book.rows.resize(static_cast<size_t>(limit));
  // The explicit move matters because rows is a member of a local, which a plain return would
  // copy.
  return std::move(book.rows);
}

}  // namespace meshd::observability
