/*
 * Answers the liveness request with an identity worked out on the spot. The handler resolves a
 * public key and wallet id, from stored settings first and then from the environment or by
 * derivation, fills the JSON document, records a ping for the matching peers row and writes the
 * answer last. One deadline context is passed to each database step, so a slow early step leaves
 * less time for the later ones. Failures in those steps are dropped, and the answer goes out as
 * 200 without them.
 */
#include "meshd/node/peer_ping.h"

#include <chrono>
#include <optional>
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/registry/registry.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"

namespace meshd::node {
namespace {

using platform::json::Json;

// A budget for the whole request, not for each query: if reading the settings takes 250 ms, about
// 50 ms remain for storing the id, finding the peer and recording.
constexpr auto kPeerPingDeadline = std::chrono::milliseconds(300);

// The first peer_id of a one-parameter lookup; nothing on no row or any error.
std::optional<std::string> lookupPeerID(platform::db::Conn& conn, const platform::Context& ctx,
                                        std::string_view sql, std::string_view value) {
  auto rows = conn.query(ctx, sql, {std::string(value)});
  // A failed query looks the same as no match, so the caller simply goes on to its next lookup.
  if (!rows || rows->empty()) return std::nullopt;
  auto id = (*rows)[0].get<std::string>(0);
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

}  // namespace

void handlePeerPing(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                    frame::Instant start) {
  (void)req;
  auto ctx = platform::Context().with_timeout(kPeerPingDeadline);
  // This may also write: an id freshly derived from a signing key is stored before the document is
  // built.
  auto identity = peerPingSettings(app, ctx);

  auto now = std::chrono::system_clock::now();
  Json doc = Json::object();
  doc["request_ts"] =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  doc["ok"] = true;
  doc["status"] = "alive";
  doc["runtime"] = "meshd";
  doc["service"] = "meshd";
  doc["version"] = app.cfg.Version;
  doc["build"] = frame::buildInfoPublicMap(app.buildInfo());
  doc["protocol_version"] = frame::envIntDefault("RELAY_PROTOCOL_VERSION", 3);
  doc["crypto_profile"] = frame::envString("CRYPTO_PROFILE", "qor-pq-v1");
  // Unknown parts are left out, not sent as empty strings, so a reader must test for the key.
  if (!identity.publicKey.empty()) doc["pub_key"] = identity.publicKey;
  if (!identity.walletID.empty()) doc["wallet_id"] = identity.walletID;
  if (!identity.walletIDSource.empty()) doc["wallet_id_source"] = identity.walletIDSource;

  // Runs before the answer is written, so the client waits for it, within what is left of the
  // deadline.
  recordPeerPingBestEffort(app, ctx, identity.publicKey, identity.walletID, identity.walletIDSource);
  frame::writeJSON(w, 200, doc, start);
}

void handlePeerPingRoute(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         const platform::json::Json& payload, frame::Instant start,
                         const frame::RouteSpec& row) {
  (void)payload;
  (void)row;
  handlePeerPing(app, w, req, start);
}

PeerPingIdentity peerPingSettings(frame::App& app, const platform::Context& ctx) {
  PeerPingIdentity id;
  if (app.hotPool()) {
    // A failed load is dropped whole. A null public key, for instance, also discards a good stored
    // wallet id, and the environment takes over.
    if (auto loaded = loadPeerPingSettings(app, ctx)) id = std::move(*loaded);
  }
  if (id.publicKey.empty()) id.publicKey = frame::envString("FAUCET_SIGN_PUBLIC_KEY", "");
  // Skipped when a valid id was stored, so that id is reported even if it differs from the one
  // this key would give.
  if (id.walletID.empty() && !id.publicKey.empty()) {
    auto derived = derivePeerWalletIDFromPublicKey(id.publicKey);
    id.walletID = std::move(derived.walletID);
    id.walletIDSource = std::move(derived.source);
    persistPeerWalletIDBestEffort(app, ctx, id.publicKey, id.walletID, id.walletIDSource);
  }
  if (id.walletID.empty()) {
    // Reached only when no key is known, because any key text has already produced an id above, if
    // only a hash. The order matters: the first valid value ends the loop.
    for (const char* key : {"FAUCET_SENDER_WALLET_ID", "DEV_FUND_WALLET_ID"}) {
      auto value = frame::envString(key, "");
      if (wallets::isWalletID(value)) {
        id.walletID = std::move(value);
        id.walletIDSource = key;
        break;
      }
    }
  }
  return id;
}

platform::Result<PeerPingIdentity> loadPeerPingSettings(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, "SELECT key, value FROM settings WHERE key IN ('wallet_id', 'public_key')");
  if (!rows) return std::unexpected(std::move(rows.error()));
  PeerPingIdentity id;
  for (auto row : *rows) {
    auto key = row.get<std::string>(0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = row.get<std::string>(1);
    if (!value) return std::unexpected(std::move(value.error()));
    // Trimmed before the check, so an id stored with spaces around it still counts as valid.
    auto text = std::string(frame::trimSpace(*value));
    if (*key == "wallet_id") {
      // A bad id leaves both fields empty, which is what makes peerPingSettings derive a new one.
      if (wallets::isWalletID(text)) {
        id.walletID = std::move(text);
        id.walletIDSource = "settings.wallet_id";
      }
    } else if (*key == "public_key") {
      id.publicKey = std::move(text);
    }
  }
  return id;
}

DerivedWalletID derivePeerWalletIDFromPublicKey(std::string_view publicKey) {
  auto text = frame::trimSpace(publicKey);
  if (text.empty()) return {};
  if (auto id = wallets::deriveWalletIDFromSignPublicKey(text, "ML-DSA-65"); id && wallets::isWalletID(*id)) {
    return {std::move(*id), "sign_public_key"};
  }
  // 32 base-62 characters hold about 190 bits, so the 256-bit digest does not fit whole. The
  // result has the shape of a wallet id, and only the source tells it from a real one.
  return {wallets::base62FromBytes(platform::crypto::sha3_256(text), 32), "pub_key_hash"};
}

void persistPeerWalletIDBestEffort(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                                   std::string_view walletID, std::string_view source) {
  // Only an id that belongs to the node's signing key is kept: a hash of an
  // unreadable key names no wallet, and once stored it would win every read.
  auto* pool = app.hotPool();
  if (!pool || source != "sign_public_key" || !wallets::isWalletID(walletID)) return;
  // One connection serves both statements. Their results are ignored, so the second is tried even
  // if the first failed.
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  // A stored id that is valid once trimmed stays: the first valid value wins.
  (void)conn->exec(ctx,
                   "INSERT INTO settings (key, value) VALUES ('wallet_id', $1)"
                   " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
                   " WHERE settings.value IS NULL OR settings.value !~ '^\\s*[A-Za-z0-9]{32}\\s*$'",
                   {std::string(walletID)});
  // The peers match is an exact text comparison, so stray spaces would miss the row. A blank key
  // ends the work after the settings step.
  auto key = frame::trimSpace(publicKey);
  if (key.empty()) return;
  (void)conn->exec(ctx,
                   "UPDATE peers SET wallet_id = $1::text::wallet_id_32"
                   " WHERE pub_key = $2::text AND (wallet_id IS NULL OR wallet_id::text = '')",
                   {std::string(walletID), std::string(key)});
}

void recordPeerPingBestEffort(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                              std::string_view walletID, std::string_view source) {
  (void)source;
  auto* pool = app.hotPool();
  if (!pool) return;
  std::optional<std::string> peerID;
  {
    auto conn = pool->acquire(ctx);
    if (!conn) return;
    if (!publicKey.empty()) {
      peerID =
          lookupPeerID(*conn, ctx, "SELECT peer_id FROM peers WHERE pub_key = $1::text LIMIT 1", publicKey);
    }
    // Also reached when the lookup by key failed with an error, not just when it found no row.
    if (!peerID && !walletID.empty()) {
      peerID = lookupPeerID(*conn, ctx, "SELECT peer_id FROM peers WHERE wallet_id::text = $1::text LIMIT 1",
                            walletID);
    }
  }  // the lease ends before the history insert takes its own
  if (peerID) registry::recordServerPingBestEffort(app, ctx, *peerID, "peer", true);
}

}  // namespace meshd::node
