// The sync peer list and the peer URL lists built from it.
#include <unordered_set>

#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/registry/registry.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"

namespace meshd::replication {

using platform::json::Json;

namespace {

// One rule for every source: entries are keyed by their normal base URL.
void addPeer(std::vector<relaySyncPeer>& list, relaySyncPeer entry) {
  entry.BaseURL = frame::normalizeRelayBaseURL(entry.BaseURL);
  if (entry.BaseURL.empty()) return;
  if (entry.PeerID.empty()) entry.PeerID = frame::stableRelayPeerID(entry.BaseURL);
  for (auto& have : list) {
    if (have.BaseURL != entry.BaseURL) continue;
    // The entry added first keeps its id and URL; a later one only fills fields still empty. The
    // order in which relaySyncPeers adds its sources is therefore their order of precedence.
    if (have.WalletID.empty()) have.WalletID = entry.WalletID;
    if (have.LastSeen.empty()) have.LastSeen = entry.LastSeen;
    if (have.Version.empty()) have.Version = entry.Version;
    have.IsSelf = have.IsSelf || entry.IsSelf;
    return;
  }
  list.push_back(std::move(entry));
}

// Any failure here just leaves the list as it is, so the other sources still count.
void addPeersRows(frame::App& app, const platform::Context& ctx, std::vector<relaySyncPeer>& list,
                  const std::string& self) {
  auto* pool = app.hotPool();
  if (!pool) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  auto rows =
      conn->query(ctx,
                  "SELECT peer_id, base_url, COALESCE(version, ''), COALESCE(wallet_id::text, ''),"
                  " COALESCE(last_seen::text, '') FROM peers ORDER BY last_seen DESC NULLS LAST LIMIT 100");
  if (!rows) return;
  for (auto row : *rows) {
    relaySyncPeer p;
    auto id = row.get<std::string>(0);
    auto url = row.get<std::string>(1);
    auto version = row.get<std::string>(2);
    auto wallet = row.get<std::string>(3);
    auto seen = row.get<std::string>(4);
    // peer_id and base_url are not coalesced in the query. A row with any unreadable column is
    // skipped whole.
    if (!id || !url || !version || !wallet || !seen) continue;
    p.PeerID = std::move(*id);
    p.BaseURL = std::move(*url);
    p.Version = std::move(*version);
    p.WalletID = std::move(*wallet);
    p.LastSeen = std::move(*seen);
    // self is already normalized, so the row's URL must be too before comparing. The empty check
    // keeps a row with an unusable URL from matching an unknown self.
    p.IsSelf = !self.empty() && frame::normalizeRelayBaseURL(p.BaseURL) == self;
    addPeer(list, std::move(p));
  }
}

// Keeps the first occurrence of each normalized URL and its position; the set only answers whether
// it was seen.
void addDistinct(std::vector<std::string>& out, std::unordered_set<std::string>& seen, std::string_view raw) {
  std::string url = frame::normalizeRelayBaseURL(raw);
  if (url.empty() || !seen.insert(url).second) return;
  out.push_back(std::move(url));
}

bool listSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Json relaySyncPeerJSON(const relaySyncPeer& peer) {
  Json out = Json::obj({{"peer_id", peer.PeerID}, {"base_url", peer.BaseURL}});
  if (!peer.Version.empty()) out["version"] = peer.Version;
  if (!peer.WalletID.empty()) out["wallet_id"] = peer.WalletID;
  if (!peer.LastSeen.empty()) out["last_seen"] = peer.LastSeen;
  if (peer.IsSelf) out["is_self"] = true;
  return out;
}

// The bool tells whether the registry has an answer, not whether the list has entries. It is false
// without a pool, on a failed listing or with no relay rows; relay rows of which none is active
// give an empty list and true.
std::pair<std::vector<relaySyncPeer>, bool> registryRelaySyncPeers(frame::App& app,
                                                                   const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return {{}, false};
  registry::SQLNetworkRegistryStore store(*pool);
  auto nodes = store.ListNodes(ctx, {.NodeType = "relay", .Limit = 500});
  if (!nodes || nodes->empty()) return {{}, false};
  std::vector<relaySyncPeer> out;
  for (auto& node : *nodes) {
    if (node.Status != "active") continue;
    relaySyncPeer p;
    // The id must be taken before the next line moves BaseURL out of the node.
    p.PeerID = frame::stableRelayPeerID(node.BaseURL);
    p.BaseURL = std::move(node.BaseURL);
    p.Version = std::move(node.ProtocolVersion);
    p.WalletID = std::move(node.NodeWalletID);
    out.push_back(std::move(p));
  }
  return {std::move(out), true};
}

// Builds the list in order of precedence: this node first, then either the registry's relays or
// the peers rows followed by KNOWN_PEERS. The request is used only when no base URL is configured,
// and may be null.
std::vector<relaySyncPeer> relaySyncPeers(frame::App& app, const platform::Context& ctx,
                                          const platform::http::Request* req,
                                          const relaySyncSelfWalletID& selfWalletID) {
  std::vector<relaySyncPeer> list;
  std::string self = frame::configuredRelayBaseURL();
  if (self.empty() && req) self = frame::requestRelayBaseURL(*req);
  self = frame::normalizeRelayBaseURL(self);
  if (!self.empty()) {
    relaySyncPeer me;
    me.BaseURL = self;
    me.Version = app.cfg.Version;
    if (selfWalletID) me.WalletID = selfWalletID(app, ctx);
    me.IsSelf = true;
    addPeer(list, std::move(me));
  }

  auto [registry, usable] = registryRelaySyncPeers(app, ctx);
  if (usable) {
    for (auto& p : registry) {
      p.IsSelf = !self.empty() && frame::normalizeRelayBaseURL(p.BaseURL) == self;
      addPeer(list, std::move(p));
    }
    // A usable registry replaces the other sources, even when it lists no active relay.
    return list;
  }

  addPeersRows(app, ctx, list, self);
  for (auto& url : peerDiscoveryList("", frame::getenvClean("KNOWN_PEERS"))) {
    relaySyncPeer p;
    p.BaseURL = std::move(url);
    addPeer(list, std::move(p));
  }
  return list;
}

// The single URL goes first, then the list's entries in their order, each normalized and without
// duplicates. Runs of separators count as one, so ",;, " adds nothing.
std::vector<std::string> peerDiscoveryList(std::string_view url, std::string_view list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  addDistinct(out, seen, url);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && listSeparator(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !listSeparator(list[i])) ++i;
    if (i > start) addDistinct(out, seen, list.substr(start, i - start));
  }
  return out;
}

// Texts come before records, so a URL found in both keeps its place among the texts.
std::vector<std::string> peerDiscoveryURLs(const std::vector<std::string>& texts,
                                           const std::vector<relaySyncPeer>& peers) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& t : texts) addDistinct(out, seen, t);
  for (const auto& p : peers) addDistinct(out, seen, p.BaseURL);
  return out;
}

// Does nothing until the replication state exists and a wakeup function has been set in it.
void scheduleRelaySyncWakeup(frame::App& app) {
  // The events channel installs the coalesced push with the area's state.
  if (app.replication && app.replication->events.requestWakeup) app.replication->events.requestWakeup(app);
}

}  // namespace meshd::replication
