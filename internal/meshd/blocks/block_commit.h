// Block nonce commit: the holder of a block's key commits nonces to it, each
// signed with that key over SHA3-512(block id || nonce), optionally with a
// billing order that the validate charges later. Nonce and billing rows stay
// on the relay that took the commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/blocks/block_billing.h"
#include "meshd/blocks/block_errors.h"
#include "meshd/blocks/pubkey_cache.h"
#include "meshd/frame/app.h"
#include "meshd/traffic/mldsa_verify.h"

namespace meshd::blocks {

struct blockCommitInput {
  size_t Index = 0;
  Json ID;
  std::string BlockID;
  std::string NormalizedID;
  std::string Nonce;  // as received
  std::string Signature;
  bool Valid = false;
  std::string Error;
  std::optional<blockCommitBilling> Billing;
};

blockCommitInput parseBlockCommitInput(size_t index, const Json& item);

// The 64 raw bytes of SHA3-512 over the lower-cased block id and the nonce text.
traffic::Bytes blockCommitMessage(std::string_view normalizedID, std::string_view nonce);

// The check of one commit against its block's key; the reason "bad_pubkey" or
// "bad_signature" when it cannot be built.
struct commitVerifyItem {
  std::optional<traffic::mldsaVerifyItem> Item;
  std::string Reason;
};
commitVerifyItem buildCommitVerifyItem(const blockPubKeyRecord& key, const blockCommitInput& in);

// The stored nonce ids in item order; nothing stored on an error.
platform::Result<std::vector<std::string>> insertBlockCommitRows(
    frame::App& app, const platform::Context& ctx, const std::vector<const blockCommitInput*>& items);

void handleBlockCommit(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                       frame::Instant start);
void handleBatchBlockCommit(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                            frame::Instant start);

}  // namespace meshd::blocks
