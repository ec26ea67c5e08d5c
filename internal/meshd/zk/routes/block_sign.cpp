/*
 * Takes a coupon's signed list of blocks from request to committed rows. The handler checks the
 * payload's shape and normalizes the list, zkSignBlocks reads the coupon's key and has the
 * signature verified, and zkSignBlocksApplyTx writes the difference from the previous list and
 * commits. Applying runs under a lock on the coupon's row, so two signings of one coupon follow
 * each other and each computes its difference from a settled list. The block-list cache entry is
 * dropped only after that commit.
 */
#include "meshd/zk/routes/block_sign.h"

#include <chrono>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/zk/active_blocks.h"
#include "meshd/zk/routes/block_list.h"
#include "meshd/zk/block_subscriptions.h"
#include "meshd/zk/routes/mutation_errors.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/storage_lease_settings.h"
#include "meshd/zk/sync_events.h"
#include "platform/crypto/digest.h"

namespace meshd::zk {

namespace {

namespace chr = std::chrono;
namespace db = platform::db;

// One budget for the whole signing: the same context reaches the pool, the verifier, each
// statement and the commit.
constexpr auto kSignDeadline = chr::seconds(6);
// A list signed at 12:00 gets the deadline 13:00; the subscriptions, the blocks and the sync event
// receive the same value.
constexpr auto kSignValidity = chr::hours(1);

Json idList(const BlockIDs& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// One body serves both a plain connection and a transaction, so the unlocked and the locked read
// cannot drift apart in columns or defaults. The two SQL texts are built once per runner type.
template <class Runner>
platform::Result<zkSigningMaterial> readSigningMaterial(const platform::Context& ctx, Runner& runner,
                                                        std::string_view zkID, bool lock, bool decode) {
  static const std::string base = fmt::format(
      "SELECT public_key, COALESCE(public_key_algorithm, 'ML-DSA-65'), {} FROM zk_coupons WHERE id = $1",
      sqlEpochMicros("expires_at"));
  static const std::string locked = base + " FOR UPDATE";
  auto rows = runner.query(ctx, lock ? locked : base, {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk coupon signing key"));
  if (rows->empty()) return std::unexpected(zkCouponNotFoundError());
  auto r = (*rows)[0];
  auto micros = r.template get<int64_t>(2);
  if (!micros) return std::unexpected(std::move(micros.error()));
  zkSigningMaterial m{std::string(r.text(0)), std::string(r.text(1)), utcFromMicros(*micros)};
  // A null pointer means decoding was not asked for, while a pointer to an empty optional means
  // the key was tried and does not decode; the verifier treats the two differently.
  if (decode)
    m.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(
        traffic::decodeMLDSATransport(m.PublicKey));
  return m;
}

// The expiry instant itself still counts as valid; the coupon is expired from the next microsecond
// on.
bool expiredAt(const zkSigningMaterial& m, UtcTime now) {
  return now > m.ExpiresAt;
}

// Hashes the decoded bytes, not the request text, so surrounding spaces cannot make one signature
// look like two. The result is 64 hex characters.
std::string signatureDigest(const std::vector<std::uint8_t>& signature) {
  return platform::crypto::hexEncode(platform::crypto::sha3_256(platform::crypto::ByteView(signature)));
}

}  // namespace

// Outside a transaction PostgreSQL drops a FOR UPDATE lock when the statement ends, so a caller
// that needs the lock to last must use the Tx overload.
platform::Result<zkSigningMaterial> zkCouponSigningMaterial(const platform::Context& ctx, db::Conn& conn,
                                                            std::string_view zkID, bool lock, bool decode) {
  return readSigningMaterial(ctx, conn, zkID, lock, decode);
}

platform::Result<zkSigningMaterial> zkCouponSigningMaterial(const platform::Context& ctx, db::Tx& tx,
                                                            std::string_view zkID, bool lock, bool decode) {
  return readSigningMaterial(ctx, tx, zkID, lock, decode);
}

// Refuses on expiry, algorithm and key size before the verifier is called. The list must be in the
// same normalized form the signer used, because the message is rebuilt from it here.
platform::Status zkVerifyBlockSignature(frame::App& app, const platform::Context& ctx, std::string_view zkID,
                                        const BlockIDs& blocks, const std::vector<std::uint8_t>& signature,
                                        const zkSigningMaterial& material) {
  if (expiredAt(material, nowUTCMicros())) return std::unexpected(zkCouponExpiredError());
  if (frame::asciiLower(frame::trimSpace(material.Algorithm)) != "ml-dsa-65")
    return std::unexpected(zkSignatureInvalidError());
  // This copies the shared decoding, so moving the key into the item below leaves the material
  // intact for other holders.
  auto key = material.DecodedKey ? *material.DecodedKey : traffic::decodeMLDSATransport(material.PublicKey);
  if (!key || key->size() != frame::kMLDSA65PublicKeyBytes) return std::unexpected(zkSignatureInvalidError());
  traffic::mldsaVerifyItem item{zkBlockSignMessage(zkID, blocks), signature, std::move(*key)};
  auto verdicts = traffic::verifyMLDSA65Batch(app, ctx, std::span<const traffic::mldsaVerifyItem>(&item, 1));
  // A verifier that could not run keeps its own error, so that an outage is not reported as a bad
  // signature.
  if (!verdicts) return std::unexpected(std::move(verdicts.error()));
  if (verdicts->size() != 1 || !(*verdicts)[0]) return std::unexpected(zkSignatureInvalidError());
  return {};
}

// Expects a signature already verified against this list and a transaction that holds the coupon's
// row lock. An error return before the commit leaves the transaction uncommitted, so the signature
// record, the rows and the event stand or fall together.
platform::Result<Json> zkSignBlocksApplyTx(frame::App& /*app*/, const platform::Context& ctx, db::Tx& tx,
                                           std::string_view zkID, std::string_view signature, const BlockIDs& blocks,
                                           int64_t graceDays) {
  // Must be read before the upsert below; afterwards the new list would be compared with itself
  // and nothing would count as removed.
  auto previous = zkCurrentNextBlocks(ctx, tx, zkID);
  if (!previous) return std::unexpected(std::move(previous.error()));

  // The signed text holds no time, so a signature captured from a published
  // event stays valid for its list: one seen before only keeps the current
  // list alive, it never brings an older list back.
  auto sigBytes = frame::decodeBase64URLRaw(frame::trimSpace(signature));
  if (!sigBytes) return std::unexpected(zkSignatureInvalidError());
  const std::string sigDigest = signatureDigest(*sigBytes);
  auto seen = zkBlockSignSignatureSeen(ctx, tx, zkID, sigDigest);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // If S1 signed {a, b} and S2 then signed {a}, resending S1 is refused, while resending S2 at
  // 12:40 passes and carries the deadline on to 13:40. Going back to {a, b} takes a signature not
  // seen before.
  if (*seen && *previous != blocks) return std::unexpected(zkSignatureInvalidError());
  if (!*seen) {
    if (auto st = zkRecordBlockSignSignature(ctx, tx, zkID, sigDigest); !st) return std::unexpected(std::move(st.error()));
  }

  // With {a, b, c} before and {b, c, d} now, removed is {a}. An empty new list removes everything
  // the coupon had. Both lists have to be sorted the same way.
  const BlockIDs removed = differenceSortedStrings(*previous, blocks);
  // Read once, so that all the rows and the event of this signing carry the same time.
  const UtcTime signedAt = nowUTCMicros();
  const UtcTime deadline = signedAt + kSignValidity;
  if (auto st = zkUpsertSubscriptions(ctx, tx, zkID, blocks, signedAt, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zkMarkSubscriptionsRemoved(ctx, tx, zkID, removed, signedAt, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zkApplyCoverageSnapshot(ctx, tx, zkID, blocks, removed, signedAt); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zkUpsertBlocks(ctx, tx, blocks, signedAt, deadline); !st) return std::unexpected(std::move(st.error()));
  // Removed blocks are recomputed as well, since losing this coupon can change their winner and
  // whether they stay active; in the example above that is a, b, c and d.
  const BlockIDs affected = mergeZKBlockIDs({&blocks, &removed});
  if (auto st = zkRefreshWinnersForBlocks(ctx, tx, affected); !st) return std::unexpected(std::move(st.error()));
  if (auto st = zkRefreshActiveBlocksForBlocks(ctx, tx, affected, graceDays); !st)
    return std::unexpected(std::move(st.error()));
  // Appended in the same transaction, so relays are not told of a signing that failed to commit.
  if (auto st = appendZKBlockSignSyncEvent(ctx, tx, zkID, signature, blocks, removed, signedAt, deadline); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = tx.commit(ctx); !st) return std::unexpected(std::move(st.error()).wrap("zk block sign commit"));
  return Json::rec({{"status", "ok"}, {"stored_blocks", idList(blocks)}, {"removed_blocks", idList(removed)}});
}

// Runs in one of two orders: verify first and lock afterwards, or lock first and verify under the
// lock. Either way the apply step starts with the row locked and the signature checked against the
// key that row holds.
platform::Result<Json> zkSignBlocks(frame::App& app, const platform::Context& ctx, std::string_view zkID,
                                    const BlockIDs& blocks, std::string_view signature) {
  auto sig = frame::decodeBase64URLRaw(frame::trimSpace(signature));
  if (!sig) return std::unexpected(zkSignatureInvalidError());
  db::Pool* pool = app.hotPool();
  if (!pool) return std::unexpected(zkMutationsNeedDatabaseError());
  // Read before a connection is acquired, so neither a connection nor the coupon's row lock waits
  // on it.
  const int64_t graceDays = zkGraceDaysInForce(app, ctx);

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("zk block sign"));
  // This order keeps the signature check outside the row lock, at the price of a second read of
  // the coupon.
  if (frame::envBool("RELAY_ZK_SIGN_VERIFY_BEFORE_TX", false)) {
    auto first = zkCouponSigningMaterial(ctx, *conn, zkID, false);
    if (!first) return std::unexpected(std::move(first.error()));
    if (auto st = zkVerifyBlockSignature(app, ctx, zkID, blocks, *sig, *first); !st)
      return std::unexpected(std::move(st.error()));
    auto tx = conn->begin(ctx);
    if (!tx) return std::unexpected(std::move(tx.error()).wrap("zk block sign"));
    // Its key is compared with the first read's, never verified: not decoded.
    auto locked = zkCouponSigningMaterial(ctx, *tx, zkID, true, false);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // The verdict holds only for the key and algorithm read first; if either changed before the
    // lock was taken, it proves nothing about the current row.
    if (locked->PublicKey != first->PublicKey || locked->Algorithm != first->Algorithm)
      return std::unexpected(zkSignatureInvalidError());
    // Time has passed since the first check, and the expiry may have been reached or changed in
    // between.
    if (expiredAt(*locked, nowUTCMicros())) return std::unexpected(zkCouponExpiredError());
    return zkSignBlocksApplyTx(app, ctx, *tx, zkID, signature, blocks, graceDays);
  }
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()).wrap("zk block sign"));
  // Locked before verification, so the key cannot change between the check and the commit; other
  // signings of this coupon wait meanwhile.
  auto material = zkCouponSigningMaterial(ctx, *tx, zkID, true);
  if (!material) return std::unexpected(std::move(material.error()));
  if (auto st = zkVerifyBlockSignature(app, ctx, zkID, blocks, *sig, *material); !st)
    return std::unexpected(std::move(st.error()));
  return zkSignBlocksApplyTx(app, ctx, *tx, zkID, signature, blocks, graceDays);
}

void handleZKBlockSign(frame::App& app, platform::http::ResponseWriter& w, const Json& payload, frame::Instant start) {
  const std::string zkID(frame::trimSpace(frame::valueToLegacyString(frame::member(payload, "zk_id"))));
  if (!isZKCouponID(zkID)) {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "Неверный формат идентификатора ZK-купона", start);
    return;
  }
  const Json& list = frame::member(payload, "blocks");
  if (!list.is_array()) {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "blocks должен быть массивом", start);
    return;
  }
  const std::string signature(frame::trimSpace(frame::valueToLegacyString(frame::member(payload, "signature"))));
  if (signature.empty()) {
    writeZKError(w, 400, "ZK_INVALID_REQUEST", "signature обязателен", start);
    return;
  }
  // The same normalized list is verified, stored and returned in the answer, so all three agree.
  const BlockIDs blocks = normalizeZKSignBlockIDs(list);
  if (!app.hotPool()) {
    writeZKError(w, 503, "DATABASE_NOT_CONFIGURED", zkMutationsNeedDatabaseError().message(), start);
    return;
  }
  auto answer = zkSignBlocks(app, platform::Context().with_timeout(kSignDeadline), zkID, blocks, signature);
  if (!answer) {
    writeZKMutationError(w, answer.error(), start);
    return;
  }
  // Dropping the entry before the commit would let a concurrent read cache the old list again. A
  // failed signing returns earlier and leaves the entry alone.
  invalidateZKBlockListCache(app, zkID);
  frame::writeJSON(w, 200, *answer, start);
}

}  // namespace meshd::zk
