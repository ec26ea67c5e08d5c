// The three routes of the host directory.
#include <algorithm>
#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/nonces/issue/verify_caller.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/registry/ping_history.h"
#include "meshd/replication/network_events.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::registry {

using Json = platform::json::Json;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

platform::Context hostRouteContext() {
  return platform::Context().with_timeout(kHostRouteDeadline);
}

// Answers the failure table's database error without a hot pool.
bool hostReadDBReady(frame::App& app, ResponseWriter& w, frame::Instant start) {
  // On false the 503 is already written, so the caller must return without answering again.
  if (app.hotPool()) return true;
  frame::writeJSON(
      w, 503,
      Json::obj({{"error", Json::obj({{"code", "DATABASE_NOT_CONFIGURED"},
                                      {"message", "database is required for host read endpoints"}})}}),
      start);
  return false;
}

void writeHostFailure(ResponseWriter& w, std::string_view code, const platform::Error& err,
                      frame::Instant start) {
  frame::writeJSON(w, 503, Json::obj({{"error", Json::obj({{"code", code}, {"message", err.message()}})}}),
                   start);
}

// The member is turned into text whatever its JSON type and then trimmed, so a value of blanks
// counts as absent.
std::string keepAliveText(const Json& body, std::string_view key) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(body, key))));
}

// The order of the keys is the order of preference, and a blank value does not stop the search: an
// empty walletID lets wallet_id be taken.
std::string firstKeepAliveText(const Json& body, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string v = keepAliveText(body, key);
    if (!v.empty()) return v;
  }
  return "";
}

using frame::unixNow;

}  // namespace

// Proves the wallet in three steps: the peer id header must match the id derived from the URL, the
// signature must be accepted for a key registered under that id, and the wallet must belong to
// that key. A step that does not hold gives an empty text, not an error, so the keep-alive goes on
// without a wallet.
std::string provenKeepAliveWalletID(frame::App& app, const platform::Context& ctx, const Request& req,
                                    std::string_view url, std::string_view walletID) {
  if (walletID.empty()) return "";
  const std::string peer(frame::trimSpace(req.header(traffic::kPeerIdHeader)));
  // The signer speaks for the URL it announces, never for another host's row.
  if (peer.empty() || frame::normalizeRelayBaseURL(url).empty() || peer != frame::stableRelayPeerID(url))
    return "";
  // Filled by the key lookup during the check and read after it; proven is an index into the same
  // key list, so its order must not change in between.
  nonces::storageNodeKeys nodes;
  size_t proven = 0;
  auto verdict = traffic::checkSignedRequestProof(
      app, ctx, req, peer, traffic::ownRelayPeerID(), unixNow(),
      [&](const platform::Context& c, std::string_view id) -> platform::Result<std::vector<traffic::Bytes>> {
        auto found = nonces::registeredStorageNodeKeys(app, c, id);
        if (!found) return std::unexpected(std::move(found.error()));
        nodes = std::move(*found);
        // Returned as a copy, because the loop below needs the keys again beside their wallets.
        return nodes.Keys;
      },
      &proven);
  if (verdict != traffic::PeerProofVerdict::Accepted) return "";
  // A wallet of a node of that URL registered under the key that signed.
  for (size_t i = 0; i < nodes.Keys.size(); ++i) {
    // One key may stand for several nodes, so each entry with the signing key is tried. With keys
    // K1, K2, K1 and proven 0, the wallets at 0 and 2 both qualify.
    if (nodes.Keys[i] == nodes.Keys[proven] && nodes.WalletIDs[i] == walletID) return std::string(walletID);
  }
  return "";
}

void handleHostList(frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start) {
  if (!hostReadDBReady(app, w, start)) return;
  auto rows = hostList(app, hostRouteContext(), payload);
  if (!rows) return writeHostFailure(w, "HOST_LIST_FAILED", rows.error(), start);
  // The answer is the bare array, the form that peerHostRowsFromBody on another relay takes as it
  // is.
  frame::writeLegacyCompatibleJSON(w, 200, Json(std::move(*rows)), start);
}

void handleHostStats(frame::App& app, ResponseWriter& w, Request&, const Json&, frame::Instant start) {
  if (!hostReadDBReady(app, w, start)) return;
  auto stats = hostStats(app, hostRouteContext());
  if (!stats) return writeHostFailure(w, "HOST_STATS_FAILED", stats.error(), start);
  // The "today" counts cover the last 24 hours, not the calendar day.
  frame::writeJSON(
      w, 200,
      Json::obj(
          {{"all_time", Json::obj({{"total_tx", stats->totalTx}, {"total_blocks", stats->totalBlocks}})},
           {"today", Json::obj({{"read_count", stats->readCount}, {"write_count", stats->writeCount}})}}),
      start);
}

void handleHostKeepAlive(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                         frame::Instant start) {
  if (!hostReadDBReady(app, w, start)) return;
  const std::string url = keepAliveText(payload, "url");
  if (url.empty()) return frame::writeJSON(w, 400, Json::obj({{"error", "url обязателен"}}), start);
  const std::string wss = keepAliveText(payload, "wss");
  const std::string walletID = firstKeepAliveText(payload, {"walletID", "wallet_id"});
  // A malformed wallet is refused outright, whereas a well-formed one without proof is merely left
  // out and the host is still recorded.
  if (!walletID.empty() && !wallets::isWalletID(walletID)) {
    return frame::writeJSON(
        w, 400, Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}), start);
  }
  // A missing, unreadable or negative version becomes 0, and that 0 is stored over an earlier
  // version.
  const int64_t protocolVersion =
      std::max<int64_t>(0, frame::parseDecimalInt64(keepAliveText(payload, "protocol_version")).value_or(0));
  const std::string packageVersion = firstKeepAliveText(payload, {"package_version", "version"});
  const std::string buildCommit = firstKeepAliveText(payload, {"build_commit", "commit"});

  // One context for all steps, so the proof, the store, the ping and the event heads share a
  // single 1200 ms.
  const auto ctx = hostRouteContext();
  const std::string recordedWallet = provenKeepAliveWalletID(app, ctx, req, url, walletID);
  if (auto st = upsertHostKeepAlive(app, ctx, url, wss, recordedWallet, protocolVersion, packageVersion,
                                    buildCommit);
      !st) {
    return writeHostFailure(w, "HOST_KEEP_ALIVE_FAILED", st.error(), start);
  }
  // Comes after the store, so a host whose row could not be written gets no ping entry.
  recordServerPingBestEffort(app, ctx, url, "host", true);
  // Read once for both the config head and the hash, so the two describe the same state.
  const auto heads = replication::relayEventHeads(app, ctx);
  frame::writeJSON(
      w, 200,
      Json::obj({{"status", "alive обновлено"},
                 {"event_heads", Json::obj({{"config", replication::relayDomainEventHead(heads, "config")}})},
                 {"event_head_hash", replication::relayEventHeadHashFromRows(heads, {"config"})}}),
      start);
}

}  // namespace meshd::registry
