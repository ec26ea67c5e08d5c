// A certified batch before any database work: the transfers of the list as
// prepared items in batch order, the batch intent with the ids derived from
// it, each item's idempotency payload hash and the batch certificate. A batch
// has one intent, one height and one certificate; every item keeps its own tx
// hash, idempotency key and money rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

inline constexpr std::string_view kBatchOperation = "wallet_transfer_multiple";

struct certifiedWalletBatchItem {
  walletTransferRequest Req;
  WalletLedgerTransferMetadata Metadata;
  frame::BigInt Amount;  // 1 .. 2^63 - 1 units
  Bytes TxHash;
  std::string TxHashHex;
  Json IntentPayload;  // the transfer's own intent
  size_t Index = 0;    // position in the caller's lists
};

// The items sorted by sender, receiver, tx hash (bytewise): the batch order,
// which does not depend on the input order. Refusals: an empty list or lists
// of unequal length, an amount that is not 1 .. 2^63 - 1 units (the amount
// error); a balance hold (a batch never spends one), a key or tx hash used
// twice (idempotency conflict).
platform::Result<std::vector<certifiedWalletBatchItem>> certifiedWalletPrepareBatch(
    const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata);

// The six-key batch intent; "source_relay" is this node's normal base URL.
Json certifiedWalletBatchIntentPayload(const std::vector<certifiedWalletBatchItem>& items);

// The intent id ("intent") and the batch payload hash ("payload") of a batch intent.
struct batchIntentIDs {
  std::string IntentID;
  std::string PayloadHash;
};
platform::Result<batchIntentIDs> certifiedWalletBatchIntentIDs(const Json& batchIntent);

// What ledger_idempotency_keys holds for an item: the payload id of
// {"batch": the batch text, "item": the item's intent}.
std::string certifiedWalletBatchItemPayloadHash(std::string_view batchText,
                                                const certifiedWalletBatchItem& item);

// The 21-key batch certificate at a height after the tip whose hash is given
// (empty at height 1); needs no database.
Json buildCertifiedWalletBatchCertificate(const certificateEpochs& epochs,
                                          const std::vector<certifiedWalletBatchItem>& items,
                                          std::string_view intentID, int64_t height,
                                          std::string_view prevHash, const TextList& validators,
                                          int64_t threshold);
// The same with the epochs of the active network configuration (a read that
// failed is the error).
platform::Result<Json> certifiedWalletBatchCertificate(frame::App& app, const platform::Context& ctx,
                                                       const std::vector<certifiedWalletBatchItem>& items,
                                                       std::string_view intentID, int64_t height,
                                                       std::string_view prevHash, const TextList& validators,
                                                       int64_t threshold);

// The trimmed, non-blank idempotency keys of the items, in batch order.
std::vector<std::string> certifiedWalletBatchKeys(const std::vector<certifiedWalletBatchItem>& items);

}  // namespace meshd::ledger
