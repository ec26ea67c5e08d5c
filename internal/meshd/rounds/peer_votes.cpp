/*
 * Builds the text that a vote signature covers, loads the keys a storage node may sign with, and
 * checks a vote against a set of keys. The check takes its keys as a Result, so a caller can pass
 * on a lookup as it came back and a failed one simply turns into a refusal. Nothing is written
 * here and no state is kept between calls.
 */
#include "meshd/rounds/peer_votes.h"

#include <fmt/format.h>

#include <algorithm>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"

namespace meshd::rounds {

platform::Result<std::string> relayVoteSigningText(std::string_view kind, std::string_view signerID,
                                                   const platform::json::Json& vote) {
  // Works on a copy, because the caller still needs the signature in its own vote for the check
  // and for storing.
  platform::json::Json body = frame::cloneMap(vote);
  body.as_object().erase(std::string("signature"));
  auto hash = frame::canonicalHash(body);
  if (!hash) return std::unexpected(std::move(hash.error()).wrap("vote signing text"));
  return fmt::format("OrvekRelayVoteV1|kind={}|signer={}|payload_sha3={}", kind, signerID, *hash);
}

platform::Result<std::vector<traffic::Bytes>> storageNodeSignKeys(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  std::string_view nodeID) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("storage node signing key"));
  auto rows = conn->query(ctx,
                          "SELECT sign_pubkey FROM network_nodes WHERE node_id = $1 AND node_type = 'storage'"
                          " AND challenge_status = 'verified' AND status NOT IN ('removed', 'blocked')",
                          {std::string(nodeID)});
  if (!rows) return std::unexpected(rows.error().wrap("storage node signing key"));
  std::vector<traffic::Bytes> keys;
  for (auto row : *rows) {
    // A key that does not decode or has the wrong length is skipped, not reported, so a successful
    // result can still be an empty list.
    auto key = traffic::decodeMLDSATransport(row.text(0));
    if (key && key->size() == QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES) keys.push_back(std::move(*key));
  }
  return keys;
}

bool relayVoteAccepted(frame::App& app, const platform::Context& ctx, std::string_view kind,
                       std::string_view signerID, const platform::Result<std::vector<traffic::Bytes>>& keys,
                       const platform::json::Json& vote) {
  // Comes first, so with enforcement off neither the keys nor the signature are looked at.
  if (!frame::relayPeerSignaturesEnforced()) return true;
  if (!keys || keys->empty()) return false;
  auto signature = traffic::decodeMLDSATransport(frame::payloadString(vote, "signature"));
  if (!signature || signature->empty()) return false;
  auto text = relayVoteSigningText(kind, signerID, vote);
  if (!text) return false;
  const traffic::Bytes message(text->begin(), text->end());
  std::vector<traffic::mldsaVerifyItem> items;
  // One item per key over the same message and signature: with two keys and results false, true
  // the vote is accepted.
  for (const auto& key : *keys) items.push_back({message, *signature, key});
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, items);
  return verified && std::any_of(verified->begin(), verified->end(), [](bool ok) { return ok; });
}

}  // namespace meshd::rounds
