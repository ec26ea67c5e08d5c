// Sync peers named in request bodies: the peers table rows a refresh writes,
// and the target peers of a pull or push.
#include <unordered_set>

#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync_log.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

std::string legacyText(const Json& v) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(v)));
}

// Unlike a first-present lookup, a blank value does not end the search: a blank "base_url" lets
// "url" decide.
std::string firstNonBlank(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string t = legacyText(member(obj, k));
    if (!t.empty()) return t;
  }
  return {};
}

// Exactly 32 ASCII letters or digits; a hyphen or a 33rd character fails.
bool walletID32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A returned peer has a non-empty, normalized BaseURL, which the URL comparison in
// resolveRelaySyncTargetPeers relies on. The wallet is not checked until upsertRelaySyncPeers.
platform::Result<relaySyncPeer> payloadPeer(std::string url, std::string id, std::string version,
                                            std::string wallet) {
  relaySyncPeer p;
  p.BaseURL = frame::normalizeRelayBaseURL(url);
  if (p.BaseURL.empty())
    return platform::fail(platform::ErrorCode::InvalidArgument, "peer base_url is invalid");
  p.PeerID = std::move(id);
  p.Version = std::move(version);
  p.WalletID = std::move(wallet);
  return p;
}

}  // namespace

// One bad entry fails the whole call. List entries come first, then the peer named at the top
// level; duplicates are kept, and a body naming no peer gives an empty list, not an error.
platform::Result<std::vector<relaySyncPeer>> relaySyncPeersFromPayload(const Json& payload) {
  std::vector<relaySyncPeer> out;
  const Json& list = member(payload, "peers");
  if (list.is_array()) {
    for (const Json& item : list.as_array()) {
      platform::Result<relaySyncPeer> p = platform::fail(platform::ErrorCode::InvalidArgument, "");
      if (item.is_string()) {
        p = payloadPeer(item.as_string(), "", "", "");
      } else if (item.is_object()) {
        p = payloadPeer(firstNonBlank(item, {"base_url", "url"}), legacyText(member(item, "peer_id")),
                        legacyText(member(item, "version")), legacyText(member(item, "wallet_id")));
      } else {
        return platform::fail(platform::ErrorCode::InvalidArgument, "peers must contain strings or objects");
      }
      if (!p) return platform::fail(std::move(p.error()));
      out.push_back(std::move(*p));
    }
  }
  std::string top = firstNonBlank(payload, {"base_url", "url"});
  if (!top.empty()) {
    // No id is passed for the top-level peer, so a "peer_id" beside the URL has no effect here.
    auto p = payloadPeer(top, "", legacyText(member(payload, "version")),
                         legacyText(member(payload, "wallet_id")));
    if (!p) return platform::fail(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// Peers are written one statement at a time with no surrounding transaction: if the third fails,
// the first two stay stored and the caller gets the error instead of a count.
platform::Result<int64_t> upsertRelaySyncPeers(frame::App& app, const platform::Context& ctx,
                                               const std::vector<relaySyncPeer>& peers) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  int64_t written = 0;
  std::unordered_set<std::string> seen;
  for (const auto& p : peers) {
    std::string url = frame::normalizeRelayBaseURL(p.BaseURL);
    // Duplicates are judged by normalized URL and the first entry wins, so three peers of which
    // two share a URL return 2.
    if (url.empty() || !seen.insert(url).second) continue;
    std::string id = p.PeerID.empty() ? frame::stableRelayPeerID(url) : p.PeerID;
    if (!p.WalletID.empty() && !walletID32(p.WalletID)) {
      return platform::fail(platform::ErrorCode::InvalidArgument,
                            "wallet_id must be a 32-character wallet id");
    }
    // Blank text is bound as NULL so that COALESCE in the upsert keeps the stored value: a blank
    // version leaves a stored "1.4" in place, where an empty string would replace it.
    auto optional = [](const std::string& s) {
      return s.empty() ? platform::db::Param(std::nullopt) : platform::db::Param(s);
    };
    auto conn = pool->acquire(ctx);
    if (!conn) return platform::fail(conn.error().wrap("upsert sync peer"));
    auto done =
        conn->exec(ctx,
                   "INSERT INTO peers (peer_id, base_url, version, wallet_id, last_seen)"
                   " VALUES ($1, $2, $3, $4, now()) ON CONFLICT (peer_id) DO UPDATE SET"
                   " base_url = EXCLUDED.base_url, version = COALESCE(EXCLUDED.version, peers.version),"
                   " wallet_id = COALESCE(EXCLUDED.wallet_id, peers.wallet_id), last_seen = now()",
                   {id, url, optional(p.Version), optional(p.WalletID)});
    if (!done) return platform::fail(done.error().wrap("upsert sync peer"));
    ++written;
  }
  return written;
}

std::vector<relaySyncPeer> normalizeRelaySyncTargetPeers(const std::vector<relaySyncPeer>& peers,
                                                         std::string_view requestBaseURL) {
  std::string self(frame::trimSpace(requestBaseURL));
  if (self.empty()) self = frame::configuredRelayBaseURL();
  // Both sides of the comparison below must be normalized, or this node could stay in its own
  // target list.
  self = frame::normalizeRelayBaseURL(self);
  std::vector<relaySyncPeer> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : peers) {
    std::string url = frame::normalizeRelayBaseURL(p.BaseURL);
    if (url.empty() || url == self || !seen.insert(url).second) continue;
    relaySyncPeer kept = p;
    kept.BaseURL = url;
    // The id is derived from the normalized URL, as in upsertRelaySyncPeers, so both give an
    // unnamed peer the same id.
    if (kept.PeerID.empty()) kept.PeerID = frame::stableRelayPeerID(url);
    out.push_back(std::move(kept));
  }
  return out;
}

// Targets are chosen in order: peers named by URL, then a single peer named by id, then the whole
// known list. Each successful path ends in normalizeRelaySyncTargetPeers, which drops this node
// itself and repeated URLs.
platform::Result<std::vector<relaySyncPeer>> resolveRelaySyncTargetPeers(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         const platform::http::Request* req,
                                                                         const Json& payload) {
  auto named = relaySyncPeersFromPayload(payload);
  if (!named) return platform::fail(std::move(named.error()));
  // Without a request this stays empty, and the configured base URL stands for this node instead.
  const std::string requestURL = req ? frame::requestRelayBaseURL(*req) : std::string();
  // Only URLs of this node's own sync peer list are ever called.
  const std::vector<relaySyncPeer> known = relaySyncPeersOf(app, ctx, req);
  if (!named->empty()) {
    std::vector<relaySyncPeer> accepted;
    for (const auto& p : *named) {
      for (const auto& k : known) {
        if (k.BaseURL == p.BaseURL) {
          // The known entry is kept, not the one from the body, so an id, version or wallet sent
          // along is ignored. Unknown URLs drop out silently, and if none match the result is
          // empty rather than the full list.
          accepted.push_back(k);
          break;
        }
      }
    }
    return normalizeRelaySyncTargetPeers(accepted, requestURL);
  }
  for (auto key : {"peer_id", "id"}) {
    const Json* v = payload.find(key);
    if (!v) continue;
    std::string id = legacyText(*v);
    // A present but blank key ends the search and selects all known peers, even if "id" follows
    // with a value. A non-blank id that matches nothing is an error instead, so a mistyped id
    // never widens the targets.
    if (id.empty()) break;
    for (const auto& k : known) {
      // The result can still be empty, when the matched peer's URL is this node's own.
      if (k.PeerID == id) return normalizeRelaySyncTargetPeers({k}, requestURL);
    }
    return platform::fail(platform::ErrorCode::NotFound, "peer_id was not found");
  }
  return normalizeRelaySyncTargetPeers(known, requestURL);
}

}  // namespace meshd::replication
