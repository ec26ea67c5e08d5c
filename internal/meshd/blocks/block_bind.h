// Block key bind: one ML-DSA-65 key per free block id, first come first
// served, stored together with the block_pubkey_bound sync event through
// which the other relays learn it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "meshd/blocks/block_errors.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::blocks {

struct blockBindInput {
  size_t Index = 0;
  Json ID;
  std::string BlockID;
  std::string NormalizedID;
  std::string PubKey;
  std::string PubKeyAlgorithm;
  std::string CryptoProfile;
  bool Valid = false;
  std::string Error;
};

blockBindInput parseBlockBindInput(size_t index, const Json& item);
// The id's form and zone; the message, or empty when admitted.
std::string validateBlockID(std::string_view normalizedID, const std::optional<std::string>& allowedPrefix);
// Any of the 18 money-flow keys with a non-blank loose text in any dictionary.
bool batchHasMoneyFlowSignal(const std::vector<const Json*>& items);

// The ids already named by blocks_pubkey, blocks, pre_bind or block_nonce.
platform::Result<std::set<std::string>> blockIDsInUse(frame::App& app, const platform::Context& ctx,
                                                      const std::vector<std::string>& ids);
// The event of one binding, in the caller's transaction, when the sync log
// exists (looked up by the caller before it took its connection).
platform::Status appendBlockPubKeyRelaySyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                   const blockBindInput& item, bool syncLogExists);
// The ids actually inserted (a concurrent bind may have taken others).
platform::Result<std::set<std::string>> insertBlockPubKeysBatchWithRetry(
    frame::App& app, const platform::Context& ctx, const std::vector<blockBindInput>& items);
bool retryableBlockBindError(const platform::Error& err);

void handleBlockBind(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                     frame::Instant start);
void handleBatchBlockBind(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                          frame::Instant start);

}  // namespace meshd::blocks
