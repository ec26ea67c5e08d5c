/*
 * Decides which server wallets the sender of a nonce verify may consume for, using the peer proof
 * on the request. A forwarded call is first checked as coming from a registered relay, whose
 * header then names the wallets; other calls, and forwarded ones from an unknown relay, are
 * checked against the keys of storage nodes in network_nodes. The result has three shapes: no list
 * at all when enforcement is off, a list with an empty refusal, or an empty list with the reason.
 */
#include "meshd/nonces/issue/verify_caller.h"

#include <algorithm>
#include <chrono>

#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"

namespace meshd::nonces {

namespace {

// Storage nodes that proved ownership of their base URL and were not taken
// out of the network.
constexpr std::string_view kStorageNodeKeysSQL =
    "SELECT base_url, sign_pubkey, node_wallet_id FROM network_nodes"
    " WHERE node_type = 'storage' AND challenge_status = 'verified'"
    " AND status NOT IN ('removed', 'blocked') AND btrim(sign_pubkey) <> ''";

using frame::unixNow;

std::string claimedPeer(const platform::http::Request& req) {
  return std::string(frame::trimSpace(req.header(traffic::kPeerIdHeader)));
}

// Blank and repeated entries are dropped and the order is kept: "a, b,,a" gives a and b. The loop
// ends because start moves to one past the text after the last piece.
std::vector<std::string> splitServers(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string id(frame::trimSpace(text.substr(start, end - start)));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    start = end + 1;
  }
  return out;
}

}  // namespace

platform::Result<storageNodeKeys> registeredStorageNodeKeys(frame::App& app, const platform::Context& ctx,
                                                            std::string_view peerID) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("storage node keys"));
  auto rows = conn->query(ctx, kStorageNodeKeysSQL);
  if (!rows) return std::unexpected(rows.error().wrap("storage node keys"));
  storageNodeKeys out;
  for (auto row : *rows) {
    const std::string_view baseURL = row.text(0);
    // The peer id is computed from the stored URL, so matching happens here and not in the query.
    // Several nodes may share one id.
    if (frame::normalizeRelayBaseURL(baseURL).empty() || frame::stableRelayPeerID(baseURL) != peerID)
      continue;
    auto key = traffic::decodeMLDSATransport(row.text(1));
    // A row with an unusable key is left out of both lists, which keeps each wallet at the index
    // of its key.
    if (!key || key->size() != frame::kMLDSA65PublicKeyBytes) continue;
    out.WalletIDs.emplace_back(frame::trimSpace(row.text(2)));
    out.Keys.push_back(std::move(*key));
  }
  return out;
}

walletNonceVerifyCaller walletNonceVerifyCallerOf(frame::App& app, const platform::Context& ctx,
                                                  const platform::http::Request& req, bool forwarded) {
  if (!frame::relayPeerSignaturesEnforced()) return {std::nullopt, ""};
  const std::string peer = claimedPeer(req);
  if (peer.empty()) return {std::vector<std::string>{}, "peer signature headers missing"};
  const std::string own = traffic::ownRelayPeerID();

  if (forwarded) {
    // A relay passing on a storage node's verify that it checked itself.
    auto relay = traffic::checkPeerRequestProof(
        app, ctx, req, peer,
        {.receiverID = own, .nowUnix = unixNow(), .standing = traffic::PeerStanding::Registered});
    if (relay == traffic::PeerProofVerdict::Accepted) {
      auto servers = splitServers(req.header(kNonceVerifyServersHeader));
      if (servers.empty()) return {std::move(servers), "forwarded verify names no server wallet"};
      return {std::move(servers), ""};
    }
    // Only an unknown peer goes on to the storage node check; a known relay whose proof fails is
    // refused at once.
    if (relay != traffic::PeerProofVerdict::UnknownPeer) {
      return {std::vector<std::string>{}, std::string(traffic::peerProofVerdictText(relay))};
    }
  }

  storageNodeKeys nodes;
  size_t proven = 0;
  // The lookup keeps its rows in nodes and returns the same keys in the same order, so the index
  // written to proven also fits nodes.WalletIDs. That index is used only after an accepted
  // verdict.
  auto verdict = traffic::checkSignedRequestProof(
      app, ctx, req, peer, own, unixNow(),
      [&](const platform::Context& c, std::string_view id) -> platform::Result<std::vector<traffic::Bytes>> {
        auto found = registeredStorageNodeKeys(app, c, id);
        if (!found) return std::unexpected(std::move(found.error()));
        nodes = std::move(*found);
        return nodes.Keys;
      },
      &proven);
  if (verdict != traffic::PeerProofVerdict::Accepted) {
    return {std::vector<std::string>{}, std::string(traffic::peerProofVerdictText(verdict))};
  }
  // Every storage node of that URL registered under the key that signed.
  std::vector<std::string> servers;
  // With keys K1, K1, K2 for wallets w1, w2, w3 and proven at 0, the caller may consume for w1 and
  // w2 but not w3, although all three share the peer id.
  for (size_t i = 0; i < nodes.Keys.size(); ++i) {
    if (nodes.Keys[i] == nodes.Keys[proven] &&
        std::find(servers.begin(), servers.end(), nodes.WalletIDs[i]) == servers.end()) {
      servers.push_back(nodes.WalletIDs[i]);
    }
  }
  return {std::move(servers), ""};
}

}  // namespace meshd::nonces
