// The projection of block_pubkey_bound events into blocks_pubkey.
#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/sync_projections.h"

namespace meshd::replication {

using platform::json::Json;

namespace {

// A block id is exactly 16 lower-case hex digits. The caller lowers the id first, so upper-case
// input passes as well.
bool blockIDForm(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

relaySyncProjection conflict(std::string reason) {
  return {std::string(kRelaySyncConflict), std::move(reason)};
}

}  // namespace

// Binds a public key to a block once. The first valid event inserts the row, a repeat of the same
// binding counts as projected without a write, and a different one is a conflict that leaves the
// stored key alone. Bad content is returned as a conflict, while a failed database call is
// returned as an error.
platform::Result<relaySyncProjection> projectBlockPubKeySyncEvent(const platform::Context& ctx,
                                                                  platform::db::Tx& tx,
                                                                  const relaySyncEvent& e) {
  // The original payload is preferred where one can be recovered; otherwise the event's own is
  // used.
  auto original = relaySyncOriginalPayload(e);
  const Json& payload = original ? original->payload : e.Payload;
  const std::string blockID = frame::asciiLower(frame::payloadString(payload, "block_id"));
  const std::string key = frame::payloadString(payload, "pub_key");
  std::string algorithm = frame::payloadString(payload, "pub_key_algorithm");
  // Absent fields get their defaults before validation and storage, so an event that omits them
  // equals one that spells them out.
  if (algorithm.empty()) algorithm = "ML-DSA-65";
  std::string profile = frame::payloadString(payload, "crypto_profile");
  if (profile.empty()) profile = "qor-pq-v1";

  // Both checks come before the first query, so malformed events never reach the table.
  if (!blockIDForm(blockID)) return conflict("block_pubkey_invalid_block_id:" + blockID);
  if (!frame::validateMLDSA65PublicKeyTransport(algorithm, key))
    return conflict("block_pubkey_invalid_pub_key:" + blockID);

  auto stored = tx.query(ctx,
                         "SELECT pub_key, COALESCE(pub_key_algorithm, ''), COALESCE(crypto_profile, '')"
                         " FROM blocks_pubkey WHERE id = $1",
                         {blockID});
  if (!stored) return platform::fail(std::move(stored.error()).wrap("block pubkey projection read"));
  if (stored->empty()) {
    auto inserted = tx.exec(ctx,
                            "INSERT INTO blocks_pubkey (id, pub_key, pub_key_algorithm, crypto_profile)"
                            " VALUES ($1, $2, $3, $4)",
                            {blockID, key, algorithm, profile});
    if (!inserted) return platform::fail(std::move(inserted.error()).wrap("block pubkey projection insert"));
    return relaySyncProjection{std::string(kRelaySyncProjected), ""};
  }
  const auto row = (*stored)[0];
  // Stored rows with an empty or NULL algorithm or profile are read with the same defaults as
  // events. Without this, such a row would conflict with an event that carries the very same key.
  const std::string_view storedAlgorithm = row.text(1).empty() ? std::string_view("ML-DSA-65") : row.text(1);
  const std::string_view storedProfile = row.text(2).empty() ? std::string_view("qor-pq-v1") : row.text(2);
  // All three values must agree: the same key under another profile is a conflict too.
  if (row.text(0) == key && storedAlgorithm == algorithm && storedProfile == profile)
    return relaySyncProjection{std::string(kRelaySyncProjected), ""};
  return conflict("block_pubkey_conflict:" + blockID);
}

}  // namespace meshd::replication
