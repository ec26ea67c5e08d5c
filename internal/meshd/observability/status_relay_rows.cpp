// The relay rows of the sync views: every relay this node knows of, merged
// from the sync peers, the registry, the stored peer state and the cursors.
#include <map>
#include <memory>

#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync_status_document.h"
#include "meshd/registry/nodes.h"
#include "meshd/replication/sync_log.h"

namespace meshd::observability {

using frame::member;
using frame::relayInt;
using frame::relayString;
using platform::json::Json;

namespace {

Json relayRowDBTime(std::string_view text) {
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

// An integer when the text is one, else the trimmed text; nothing when blank.
Json relayRowIntOrText(std::string_view text) {
  const std::string_view s = frame::trimSpace(text);
  if (s.empty()) return Json();
  if (auto n = frame::parseDecimalInt64(s)) return *n;
  return std::string(s);
}

// Stores only values that carry something; texts trimmed.
void relayRowPut(Json& row, std::string_view key, const Json& v) {
  if (v.is_null()) return;
  if (v.is_string()) {
    const std::string_view s = frame::trimSpace(v.as_string());
    if (s.empty()) return;
    row.set(std::string(key), std::string(s));
    return;
  }
  row.set(std::string(key), v);
}

Json newRelayRow(const std::string& id, const std::string& url) {
  Json row = Json::object();
  row.set("peer_id", id);
  row.set("base_url", url);
  row.set("role", "peer");
  row.set("status", "unknown");
  row.set("peer_verify", "unknown");
  row.set("updater_status", "unknown");
  for (const char* k : {"version", "commit", "package_version", "schema_version", "protocol_version",
                        "crypto_profile", "last_seen", "last_ping_rtt_ms", "sync_lag_sec", "outbox_pending",
                        "inbox_pending", "failed_events", "conflicts", "ledger_height", "ledger_hash_short",
                        "last_error"})
    row.set(k, Json());
  return row;
}

class relayRowIndex {
 public:
  // The row for (id, URL), made when none matches; null for an unusable URL.
  Json* ensure(std::string_view givenID, std::string_view rawURL) {
    const std::string url = frame::normalizeRelayBaseURL(rawURL);
    if (url.empty()) return nullptr;
    std::string id(givenID);
    if (id.empty()) id = frame::stableRelayPeerID(url);
    const std::string trimmed(frame::trimSpace(id));
    if (Json* found = find(id, url)) {
      index_[id] = index_[url] = slotOf(found);
      return found;
    }
    rows_.push_back(std::make_unique<Json>(newRelayRow(id, url)));
    const size_t slot = rows_.size() - 1;
    index_[trimmed.empty() ? url : trimmed] = slot;
    index_[url] = slot;
    index_[id] = slot;
    return rows_.back().get();
  }
  Json* find(const std::string& id, const std::string& url) {
    if (auto it = index_.find(id); !id.empty() && it != index_.end()) return rows_[it->second].get();
    if (auto it = index_.find(url); !url.empty() && it != index_.end()) return rows_[it->second].get();
    return nullptr;
  }
  Json* exact(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : rows_[it->second].get();
  }
  void alias(const std::string& key, Json* row) { index_[key] = slotOf(row); }
  JsonRows take(size_t limit) {
    JsonRows out;
    for (auto& r : rows_) {
      if (out.size() >= limit) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
  std::vector<std::unique_ptr<Json>>& rows() { return rows_; }

 private:
  size_t slotOf(const Json* row) const {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].get() == row) return i;
    return 0;
  }
  std::vector<std::unique_ptr<Json>> rows_;
  std::map<std::string, size_t> index_;
};

std::string nowRFC3339() {
  return frame::unixRFC3339(frame::unixNow());
}

void mergeRegistryRelays(frame::App& app, const platform::Context& ctx, relayRowIndex& idx, int64_t limit) {
  auto* pool = app.hotPool();
  if (!pool) return;
  registry::SQLNetworkRegistryStore store(*pool);
  auto nodes = store.ListNodes(ctx, {.NodeType = "relay", .Status = "active", .Limit = limit});
  if (!nodes) return;
  for (const auto& n : *nodes) {
    Json* row = idx.ensure(n.NodeID, n.BaseURL);
    if (!row) continue;
    idx.alias(n.NodeID, row);
    row->set("node_id", n.NodeID);
    row->set("registry_status", n.Status);
    row->set("status", n.Status);
    if (!n.NodeWalletID.empty()) row->set("wallet_id", n.NodeWalletID);
    const std::string proto(frame::trimSpace(n.ProtocolVersion));
    row->set("protocol_version", proto.empty() ? Json() : Json(proto));
    row->set("last_seen", n.UpdatedAt > 0 ? Json(frame::unixRFC3339(n.UpdatedAt)) : Json());
  }
}

void mergePeerState(frame::App& app, const platform::Context& ctx, relayRowIndex& idx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_peer_state")) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  auto rows = conn->query(
      ctx,
      "SELECT peer_id, COALESCE(base_url, ''), COALESCE(wallet_id::text, ''), COALESCE(last_ping_at::text, ''),"
      " COALESCE(last_ping_rtt_ms::text, ''), COALESCE(last_ping_status, ''), COALESCE(last_seen_at::text, ''),"
      " COALESCE(version, ''), COALESCE(commit, ''), COALESCE(package_version, ''),"
      " COALESCE(schema_version::text, ''), COALESCE(protocol_version, ''), COALESCE(crypto_profile, ''),"
      " COALESCE(verify_status, ''), COALESCE(ledger_height::text, ''), COALESCE(ledger_hash, ''),"
      " COALESCE(updater_status, ''), COALESCE(last_error, ''), updated_at::text"
      " FROM relay_sync_peer_state ORDER BY updated_at DESC LIMIT 500");
  if (!rows) return;
  for (auto r : *rows) {
    auto text = [&](int c) { return r.is_null(c) ? std::string() : std::string(r.text(c)); };
    Json* row = idx.find(text(0), frame::normalizeRelayBaseURL(text(1)));
    if (!row) continue;
    relayRowPut(*row, "wallet_id", text(2));
    relayRowPut(*row, "last_ping_at", relayRowDBTime(text(3)));
    relayRowPut(*row, "last_ping_rtt_ms", relayRowIntOrText(text(4)));
    relayRowPut(*row, "last_ping_status", text(5));
    relayRowPut(*row, "last_seen", relayRowDBTime(text(6).empty() ? text(18) : text(6)));
    relayRowPut(*row, "version", text(7));
    relayRowPut(*row, "commit", text(8));
    relayRowPut(*row, "package_version", text(9));
    relayRowPut(*row, "schema_version", relayRowIntOrText(text(10)));
    relayRowPut(*row, "protocol_version", text(11));
    relayRowPut(*row, "crypto_profile", text(12));
    relayRowPut(*row, "peer_verify", text(13));
    relayRowPut(*row, "ledger_height", relayRowIntOrText(text(14)));
    const std::string hash(frame::trimSpace(text(15)));
    relayRowPut(*row, "ledger_hash_short", hash.empty() ? Json() : Json(hash.substr(0, 12)));
    relayRowPut(*row, "updater_status", text(16));
    relayRowPut(*row, "last_error", text(17));
    const std::string ping(frame::trimSpace(text(5)));
    if (!ping.empty() && ping != "unknown") row->set("status", ping);
  }
}

void mergeCursorTotals(frame::App& app, const platform::Context& ctx, relayRowIndex& idx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_cursors")) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  auto rows = conn->query(ctx,
                          "SELECT source_peer_id, target_peer_id, pending_events, failed_events, lag_seconds,"
                          " COALESCE(last_error, '') FROM relay_sync_cursors");
  if (!rows) return;
  for (auto r : *rows) {
    Json* src = idx.exact(std::string(r.text(0)));
    Json* dst = idx.exact(std::string(r.text(1)));
    if (!src || !dst) continue;
    const int64_t pending = r.get<int64_t>(2).value_or(0);
    const int64_t failed = r.get<int64_t>(3).value_or(0);
    const int64_t lag = r.get<int64_t>(4).value_or(0);
    src->set("outbox_pending", relayInt(member(*src, "outbox_pending")) + pending);
    src->set("failed_events", relayInt(member(*src, "failed_events")) + failed);
    src->set("sync_lag_sec", std::max(relayInt(member(*src, "sync_lag_sec")), lag));
    relayRowPut(*src, "last_error", std::string(r.text(5)));
    dst->set("inbox_pending", relayInt(member(*dst, "inbox_pending")) + pending);
    dst->set("sync_lag_sec", std::max(relayInt(member(*dst, "sync_lag_sec")), lag));
  }
}

}  // namespace

int64_t relaySyncOpenConflictCount(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_conflicts")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  auto rows = conn->query(
      ctx, "SELECT count(*)::bigint FROM relay_sync_conflicts WHERE status IN ('open', 'acknowledged')");
  if (!rows || rows->empty()) return 0;
  return (*rows)[0].get<int64_t>(0).value_or(0);
}

JsonRows relaySyncAdminRelays(frame::App& app, const platform::Context& ctx, const platform::http::Request* req,
                              const Json& options) {
  int64_t limit = frame::explorerPayloadInt(options, 100, {"limit"});
  if (limit <= 0) limit = 100;
  limit = std::min<int64_t>(limit, 500);
  relayRowIndex idx;
  const frame::BuildInfo build = app.buildInfo();
  for (const auto& p : replication::relaySyncPeersOf(app, ctx, req)) {
    Json* row = idx.ensure(p.PeerID, p.BaseURL);
    if (!row) continue;
    if (p.IsSelf) {
      row->set("role", "self");
      row->set("status", "ok");
      row->set("version", app.cfg.Version);
      row->set("package_version", build.BuildVersion);
      row->set("protocol_version", "3");
      row->set("crypto_profile", "qor-pq-v1");
      row->set("peer_verify", "ok");
      row->set("last_seen", nowRFC3339());
    }
    if (!p.Version.empty() && member(*row, "version").is_null()) row->set("version", p.Version);
    if (!p.LastSeen.empty() && member(*row, "last_seen").is_null()) row->set("last_seen", relayRowDBTime(p.LastSeen));
    if (!p.WalletID.empty()) row->set("wallet_id", p.WalletID);
  }
  mergeRegistryRelays(app, ctx, idx, limit);
  mergePeerState(app, ctx, idx);
  mergeCursorTotals(app, ctx, idx);
  std::optional<int64_t> conflicts;
  std::optional<std::string> updateStatus;
  for (auto& r : idx.rows()) {
    Json& row = *r;
    if (relayInt(member(row, "conflicts")) == 0) {
      if (!conflicts) conflicts = relaySyncOpenConflictCount(app, ctx);
      row.set("conflicts", *conflicts);
    }
    if (relayString(member(row, "role")) == "self" && relayString(member(row, "updater_status")) == "unknown") {
      if (!updateStatus) updateStatus = relayString(member(relayUpdateStatusSnapshot(app, ctx), "status"));
      row.set("updater_status", *updateStatus);
    }
    if (relayString(member(row, "status")) == "unknown" && !member(row, "last_error").is_null())
      row.set("status", "error");
  }
  return idx.take(static_cast<size_t>(limit));
}

}  // namespace meshd::observability
