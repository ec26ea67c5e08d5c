// POST /zk/block/sign: a coupon signs the whole list of blocks it keeps alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"

namespace meshd::zk {

void handleZKBlockSign(frame::App& app, platform::http::ResponseWriter& w, const Json& payload, frame::Instant start);

// Checks and records one signing; the answer {"status", "stored_blocks", "removed_blocks"}.
platform::Result<Json> zkSignBlocks(frame::App& app, const platform::Context& ctx, std::string_view zkID,
                                    const BlockIDs& blocks, std::string_view signature);

struct zkSigningMaterial {
  std::string PublicKey;
  std::string Algorithm;  // "ML-DSA-65" when stored as NULL
  UtcTime ExpiresAt{};
  // The key's transport decoding (nullopt: it does not decode), made with the
  // read whose key is verified; null when not made (the check then decodes
  // PublicKey itself).
  std::shared_ptr<const std::optional<std::vector<std::uint8_t>>> DecodedKey{};
};
// The coupon's key, algorithm and expiry, read FOR UPDATE with lock; "zk coupon not found" without a row.
// With decode the key's decoding is made with the row (for a read whose key is verified).
platform::Result<zkSigningMaterial> zkCouponSigningMaterial(const platform::Context& ctx,
                                                            platform::db::Conn& conn, std::string_view zkID,
                                                            bool lock, bool decode = true);
platform::Result<zkSigningMaterial> zkCouponSigningMaterial(const platform::Context& ctx,
                                                            platform::db::Tx& tx, std::string_view zkID,
                                                            bool lock, bool decode = true);

// "zk coupon expired" after the expiry; "zk signature invalid" for another
// algorithm, a key that is not 1952 bytes, or a signature that fails; the
// verifier's own error when it cannot run.
platform::Status zkVerifyBlockSignature(frame::App& app, const platform::Context& ctx, std::string_view zkID,
                                        const BlockIDs& blocks, const std::vector<std::uint8_t>& signature,
                                        const zkSigningMaterial& material);

// Records the signing inside the transaction, holding the coupon's row lock,
// and commits. A signature the coupon has had accepted before is taken again
// only when its list is the coupon's current one.
platform::Result<Json> zkSignBlocksApplyTx(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view zkID, std::string_view signature, const BlockIDs& blocks,
                                           int64_t graceDays);

}  // namespace meshd::zk
