// Block validate: a client holding a block's key presents a committed nonce
// with a block-signed proof; the node consumes the nonce once and charges its
// billing in the same transaction. A validate never charges without
// consuming: each item owns its nonce row (deleted first, under a savepoint)
// before its billing is charged, and a billing refusal rolls the item back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meshd/blocks/block_errors.h"
#include "meshd/blocks/pubkey_cache.h"
#include "meshd/blocks/validate_billing.h"
#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"

namespace meshd::blocks {

struct blockValidateInput {
  size_t Index = 0;
  Json ID;
  std::string BlockID;
  std::string NormalizedID;
  std::string NonceID;
  std::string Signature;
  std::optional<blockValidateBilling> Billing;
  bool Valid = false;
  std::string Error;
};

struct blockValidateRecord {
  std::string NonceID, BlockID;
  std::string Nonce;
  int64_t CreatedMicro = 0;
  bool HasNonce = false;
  bool HasBilling = false;
  blockPubKeyRecord Key;  // the block's key, its decoding made (when HasPubKey)
  bool HasPubKey = false;
  std::optional<blockValidateBilling> Billing;
};

// NonceID, a zero byte, the lower-cased block id.
std::string blockValidateKey(std::string_view nonceID, std::string_view blockID);

blockValidateInput parseBlockValidateInput(size_t index, const Json& item);

platform::Result<std::map<std::string, blockValidateRecord>> fetchBlockValidateRecords(
    frame::App& app, const platform::Context& ctx, const std::vector<std::string>& nonceIDs,
    const std::vector<std::string>& blockIDs);

// SHA3-512 over the lower-cased block id, the nonce id and the stored nonce.
traffic::Bytes blockValidateMessage(std::string_view normalizedID, std::string_view nonceID,
                                    std::string_view nonce);

// RELAY_BLOCK_VALIDATE_TIMEOUT clamped to 0.5 s .. 4.2 s (default 4.2 s).
std::chrono::nanoseconds blockValidateTimeout();

void handleBlockValidate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                         frame::Instant start);
void handleBatchBlockValidate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                              frame::Instant start);

}  // namespace meshd::blocks
