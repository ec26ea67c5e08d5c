/*
 * Builds the list of storage hosts and the host statistics, and stores host keep-alives. The list
 * comes from the network registry when its table exists, otherwise from the hosts table,
 * optionally merged with the lists of known peers. Both sources drop the one excluded storage host
 * and shape their rows alike, so callers can read either. Missing tables give empty lists or zero
 * counts rather than errors, while failed queries are passed up with a short context.
 */
#include "meshd/registry/directory/host_directory.h"

#include <algorithm>
#include <map>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"
#include "meshd/registry/nodes.h"
#include "meshd/registry/records.h"
#include "meshd/replication/replication.h"

namespace meshd::registry {

namespace db = platform::db;
using platform::Result;
using Json = platform::json::Json;

namespace {

// A missing limit or one below 1 gives 100, and larger ones are capped: 0 becomes 100 and 1000
// becomes 500.
int64_t hostListLimit(const Json& query) {
  const int64_t limit = frame::intFromAny(frame::member(query, "limit"), 100);
  if (limit < 1) return 100;
  return std::min<int64_t>(limit, 500);
}

// The boolean texts of the former system's reader; nothing for any other text.
std::optional<bool> legacyBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// "peer_merge" wins over "merge_peers" when both are present. Merging is on by default, and a
// value that cannot be read as a boolean leaves it on.
bool hostListMergeSwitch(const Json& query) {
  const Json* v = query.find("peer_merge");
  if (!v) v = query.find("merge_peers");
  if (!v) return true;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) return legacyBoolText(v->as_string()).value_or(true);
  return true;
}

// An empty setting excludes nothing; without that test, a domain with an empty host would match
// it.
bool excludedHost(std::string_view domain, const std::string& excluded) {
  return !excluded.empty() && registryRecordHost(domain) == excluded;
}

// Trimmed text, null when empty (NULL columns included).
Json textOrNull(const db::Row& row, int col) {
  if (row.is_null(col)) return Json();
  std::string_view s = frame::trimSpace(row.text(col));
  return s.empty() ? Json() : Json(s);
}

// A time that cannot be parsed becomes null, so one bad column does not fail the list.
Json timeOrNull(const db::Row& row, int col) {
  if (row.is_null(col)) return Json();
  auto t = frame::explorerFormatDBTimestamp(row.text(col));
  return t ? Json(*t) : Json();
}

// Gives values of any JSON type one text form for comparing rows. Peer rows may hold other types
// than local ones.
std::string rowText(const Json& row, std::string_view key) {
  const Json& v = frame::member(row, key);
  return v.is_string() ? std::string(frame::trimSpace(v.as_string())) : frame::relayString(v);
}

// The caller has already found the hosts table. The excluded host is dropped after LIMIT, so the
// list can be shorter than the limit even when more rows exist.
Result<HostRows> hostsTableRows(frame::App& app, const platform::Context& ctx, int64_t limit) {
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("host list"));
  auto rows =
      conn->query(ctx,
                  "SELECT domain, wss, wallet_id, protocol_version::text, package_version, build_commit,"
                  " created_at::text, last_active::text FROM hosts"
                  " ORDER BY hosts.last_active DESC NULLS LAST LIMIT $1",
                  {limit});
  if (!rows) return std::unexpected(rows.error().wrap("host list"));
  const std::string excluded = registryExcludedStorageHost();
  HostRows out;
  for (auto row : *rows) {
    const std::string domain(row.text(0));
    if (excludedHost(domain, excluded)) continue;
    out.push_back(Json::obj({{"domain", domain},
                             {"wss", textOrNull(row, 1)},
                             {"wallet_id", textOrNull(row, 2)},
                             {"protocol_version", row.is_null(3) ? Json() : Json(row.text(3))},
                             {"package_version", textOrNull(row, 4)},
                             {"build_commit", textOrNull(row, 5)},
                             {"created_at", timeOrNull(row, 6)},
                             {"last_active", timeOrNull(row, 7)}}));
  }
  return out;
}

}  // namespace

// Once network_nodes exists, the hosts table and the peers are not consulted, even if the registry
// yields no rows. The merge switch therefore matters only for the hosts table.
Result<HostRows> hostList(frame::App& app, const platform::Context& ctx, const Json& query) {
  const int64_t limit = hostListLimit(query);
  const bool merge = hostListMergeSwitch(query);
  if (frame::explorerTableExists(app, ctx, "network_nodes"))
    return hostListFromNetworkRegistry(app, ctx, limit);
  if (!frame::explorerTableExists(app, ctx, "hosts")) return HostRows{};
  auto local = hostsTableRows(app, ctx, limit);
  if (!local) return local;
  if (!merge) return local;
  return mergePeerHostLists(app, ctx, *local, limit);
}

// Both tables are needed, since a node without a recent heartbeat is not listed. The maximum age
// comes from the node lifecycle settings.
Result<HostRows> hostListFromNetworkRegistry(frame::App& app, const platform::Context& ctx, int64_t limit) {
  if (!frame::explorerTableExists(app, ctx, "network_nodes") ||
      !frame::explorerTableExists(app, ctx, "network_node_heartbeats"))
    return HostRows{};
  return hostListFromNetworkRegistryWithMaxAge(app, ctx, limit, nodeHeartbeatMaxAgeSeconds(app, ctx));
}

Result<HostRows> hostListFromNetworkRegistryWithMaxAge(frame::App& app, const platform::Context& ctx,
                                                       int64_t limit, int64_t maxAgeSeconds) {
  // Checked again because this function can be called directly with an age of the caller's
  // choosing.
  if (!frame::explorerTableExists(app, ctx, "network_nodes") ||
      !frame::explorerTableExists(app, ctx, "network_node_heartbeats"))
    return HostRows{};
  // In the query below, max() returns a row even when no heartbeat matches, holding NULL. The
  // join's IS NOT NULL condition is what removes such nodes. Ordering by node_id after the time
  // keeps the cut at LIMIT stable when times are equal.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("host list"));
  // The newest qualifying heartbeat of each node; nodes without one drop out.
  auto rows = conn->query(
      ctx,
      "SELECT n.base_url, COALESCE(n.wss_url, ''), n.node_wallet_id, n.protocol_version, n.created_at::text,"
      " hb.observed_at::text"
      " FROM network_nodes n"
      " JOIN LATERAL (SELECT max(h.observed_at) AS observed_at FROM network_node_heartbeats h"
      "   WHERE h.node_id = n.node_id AND h.node_type = 'storage' AND h.status = 'ok'"
      "   AND h.signature_status = 'verified'"
      "   AND h.observed_at >= now() - make_interval(secs => $1::bigint)) hb ON hb.observed_at IS NOT NULL"
      " WHERE n.node_type = 'storage' AND n.status = 'active'"
      " ORDER BY hb.observed_at DESC, n.node_id ASC LIMIT $2",
      {maxAgeSeconds, limit});
  if (!rows) return std::unexpected(rows.error().wrap("host list"));
  const std::string excluded = registryExcludedStorageHost();
  HostRows out;
  for (auto row : *rows) {
    const std::string_view baseURL = row.text(0);
    const std::string wss = hostStorageWSS(baseURL, row.text(1));
    const std::string domain = hostDomainFromURL(baseURL);
    // The endpoint is empty when the node has neither a wss_url nor a usable base_url, and such a
    // node cannot be offered as a host.
    if (wss.empty() || excludedHost(domain, excluded)) continue;
    out.push_back(Json::obj({{"domain", domain},
                             {"wss", wss},
                             {"wallet_id", textOrNull(row, 2)},
                             {"protocol_version", textOrNull(row, 3)},
                             {"created_at", timeOrNull(row, 4)},
                             {"last_active", timeOrNull(row, 5)}}));
  }
  return out;
}

// Keeps one row per domain. Local rows are added first and a later row replaces an earlier one
// only when strictly newer, so the local row wins a tie. A replacement takes the whole row; fields
// of the two are not mixed.
HostRows mergeHostRows(const HostRows& local, const std::vector<HostRows>& peers, int64_t limit) {
  const std::string excluded = registryExcludedStorageHost();
  std::map<std::string, Json> byDomain;
  std::vector<std::string> order;  // first appearance, for a stable sort
  auto add = [&](const Json& row) {
    if (!row.is_object()) return;
    // The inputs are const and belong to the caller, so the domain is normalised on a copy.
    Json copy = frame::cloneValue(row);
    const std::string domain = frame::relayString(frame::member(copy, "domain"));
    if (domain.empty() || excludedHost(domain, excluded)) return;
    // Stored back as text, so the map key and the field in the row agree.
    copy["domain"] = domain;
    auto it = byDomain.find(domain);
    if (it == byDomain.end()) {
      order.push_back(domain);
      byDomain.emplace(domain, std::move(copy));
    } else if (hostRowIsNewer(copy, it->second)) {
      it->second = std::move(copy);
    }
  };
  for (const auto& row : local) add(row);
  for (const auto& rows : peers)
    for (const auto& row : rows) add(row);

  HostRows out;
  out.reserve(order.size());
  // Each domain stands in order once, so no map entry is moved from twice.
  for (const auto& d : order) out.push_back(std::move(byDomain[d]));
  // Rows with a last_active field come first, then the newest, then by domain. Times are compared
  // as text, which orders them correctly only while the rows share one sortable format.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const Json* la = a.find("last_active");
    const Json* lb = b.find("last_active");
    if ((la != nullptr) != (lb != nullptr)) return la != nullptr;
    const std::string ta = rowText(a, "last_active"), tb = rowText(b, "last_active");
    if (ta != tb) return ta > tb;
    return rowText(a, "domain") < rowText(b, "domain");
  });
  // Cut after sorting, so the rows lost are those at the end of the order. A limit below 1 counts
  // as 100.
  const size_t cap = static_cast<size_t>(limit < 1 ? 100 : limit);
  if (out.size() > cap) out.resize(cap);
  return out;
}

HostRows mergePeerHostLists(frame::App& app, const platform::Context& ctx, const HostRows& local,
                            int64_t limit) {
  const std::string self = frame::configuredRelayBaseURL();
  std::vector<HostRows> peers;
  for (const auto& peer : replication::peerDiscoveryList(self, frame::getenvClean("KNOWN_PEERS"))) {
    // This relay's own rows are already in the local list, so it does not ask itself.
    if (peer == self) continue;
    peers.push_back(cachedPeerHostList(app, ctx, peer, limit));
  }
  return mergeHostRows(local, peers, limit);
}

// A candidate without a time never replaces a row, and one with a time beats a row without. Equal
// times return false, which keeps the row seen first.
bool hostRowIsNewer(const Json& candidate, const Json& existing) {
  const std::string c = rowText(candidate, "last_active");
  if (c.empty()) return false;
  const std::string e = rowText(existing, "last_active");
  return e.empty() || e < c;
}

// A given wss URL is used with exactly one trailing slash. Otherwise the endpoint is derived from
// the base URL: an https base becomes wss and an http base ws, each with "/ws/" appended. A bare
// h:8443 is taken as secure and becomes wss on h:8443/ws/.
std::string hostStorageWSS(std::string_view baseURL, std::string_view wssURL) {
  std::string_view wss = frame::trimSpace(wssURL);
  if (!wss.empty()) {
    while (!wss.empty() && wss.back() == '/') wss.remove_suffix(1);
    return std::string(wss) + "/";
  }
  std::string_view base = frame::trimSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return "";
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"https://", "wss://"},
                          std::pair<std::string_view, std::string_view>{"http://", "ws://"}}) {
    if (base.starts_with(from)) return std::string(to) + std::string(base.substr(from.size())) + "/ws/";
  }
  // A base that already has a websocket scheme keeps it and gains just the path.
  if (base.starts_with("wss://") || base.starts_with("ws://")) return std::string(base) + "/ws/";
  return "wss://" + std::string(base) + "/ws/";
}

// Keeps the port and drops user info, path and query: an https URL with authority u@h:8443 gives
// "h:8443". Text without a scheme is cut at its first slash.
std::string hostDomainFromURL(std::string_view url) {
  std::string_view s = frame::trimSpace(url);
  // A URL with a scheme and an authority: its host with the port.
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = s.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Searches for the last '@', so one inside the user info does not end up in the host.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty()) return std::string(rest);
  }
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return std::string(s.substr(0, s.find('/')));
}

// Table names cannot be bound as query parameters, so the name picks one of two fixed statements
// and anything else is an error. A table that does not exist counts as 0.
Result<int64_t> hostCountTable(frame::App& app, const platform::Context& ctx, std::string_view table) {
  // Names come from this fixed list only.
  std::string_view sql;
  if (table == "ttx") {
    sql = "SELECT count(*) FROM ttx";
  } else if (table == "pre_bind") {
    sql = "SELECT count(*) FROM pre_bind";
  } else {
    return platform::fail(platform::ErrorCode::InvalidArgument, "unsupported host count table");
  }
  if (!frame::explorerTableExists(app, ctx, table)) return 0;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("host stats"));
  auto rows = conn->query(ctx, sql);
  if (!rows) return std::unexpected(rows.error().wrap("host stats"));
  if (rows->empty()) return 0;
  return (*rows)[0].get<int64_t>(0);
}

// Only the number of values matters here; the values themselves are bound by the caller. Two
// values from 3 give "$3,$4". The list must not be empty, because PostgreSQL rejects "IN ()".
std::string hostIntPlaceholders(const std::vector<int64_t>& values, int first) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += "$" + std::to_string(first + static_cast<int>(i));
  }
  return out;
}

// Counts the rows of the last 24 hours whose amount is in the read or the write list, both in one
// scan.
Result<std::pair<int64_t, int64_t>> hostReadWriteCounts(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "ttx")) return std::pair<int64_t, int64_t>{0, 0};
  const std::vector<int64_t> reads = {10, 90}, writes = {100, 900};
  // Now minus 86400 seconds, times 1000000: created_at is compared as a whole number of
  // microseconds.
  const int64_t since =
      (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
           .count() -
       86400) *
      1000000;
  // The start numbers 3 and $5 follow from two values in each list. Adding an amount means
  // shifting them and extending the bound values in the same order.
  const std::string sql = "SELECT count(*) FILTER (WHERE amount IN (" + hostIntPlaceholders(reads, 1) +
                          ")), count(*) FILTER (WHERE amount IN (" + hostIntPlaceholders(writes, 3) +
                          ")) FROM ttx WHERE created_at >= $5";
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("host stats"));
  auto rows = conn->query(ctx, sql, {reads[0], reads[1], writes[0], writes[1], since});
  if (!rows) return std::unexpected(rows.error().wrap("host stats"));
  if (rows->empty()) return std::pair<int64_t, int64_t>{0, 0};
  auto r = (*rows)[0].get<int64_t>(0);
  if (!r) return std::unexpected(std::move(r.error()));
  auto wr = (*rows)[0].get<int64_t>(1);
  if (!wr) return std::unexpected(std::move(wr.error()));
  return std::pair<int64_t, int64_t>{*r, *wr};
}

// Runs its queries one after another and stops at the first error. They do not share a
// transaction, so rows written in between may show in one count and not in another.
Result<HostStats> hostStats(frame::App& app, const platform::Context& ctx) {
  HostStats s;
  auto tx = hostCountTable(app, ctx, "ttx");
  if (!tx) return std::unexpected(std::move(tx.error()));
  s.totalTx = *tx;
  auto blocks = hostCountTable(app, ctx, "pre_bind");
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  s.totalBlocks = *blocks;
  auto rw = hostReadWriteCounts(app, ctx);
  if (!rw) return std::unexpected(std::move(rw.error()));
  s.readCount = rw->first;
  s.writeCount = rw->second;
  return s;
}

platform::Status upsertHostKeepAlive(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                     std::string_view wss, std::string_view walletID, int64_t protocolVersion,
                                     std::string_view packageVersion, std::string_view buildCommit) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  // Empty text is bound as NULL, which the COALESCE calls in the update turn into "keep the stored
  // value".
  auto opt = [](std::string_view s) {
    return s.empty() ? db::Param(std::nullopt) : db::Param(std::string(s));
  };
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("host keep-alive"));
  // The first call for a domain inserts the row; later ones update it. A keep-alive without a
  // wallet id thus does not erase a known one. The protocol version is overwritten each time,
  // created_at keeps its first value, and last_active follows the database clock. ON CONFLICT
  // needs a unique constraint on domain.
  auto st = conn->exec(
      ctx,
      "INSERT INTO hosts AS h (domain, wss, wallet_id, protocol_version, package_version, build_commit,"
      " created_at, last_active) VALUES ($1, $2, $3, $4, $5, $6, now(), now())"
      " ON CONFLICT (domain) DO UPDATE SET wss = COALESCE(EXCLUDED.wss, h.wss),"
      " wallet_id = COALESCE(EXCLUDED.wallet_id, h.wallet_id), protocol_version = EXCLUDED.protocol_version,"
      " package_version = COALESCE(EXCLUDED.package_version, h.package_version),"
      " build_commit = COALESCE(EXCLUDED.build_commit, h.build_commit), last_active = now()",
      {std::string(domain), opt(wss), opt(walletID), protocolVersion, opt(packageVersion), opt(buildCommit)});
  if (!st) return std::unexpected(st.error().wrap("host keep-alive"));
  return {};
}

}  // namespace meshd::registry
