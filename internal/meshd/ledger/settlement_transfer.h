// The movement of a settled spend item: one transfer of the wallet ledger from
// the paying to the receiving wallet, under a key of the item, so that every
// relay records it once with the same ledger row, and the check a relay makes
// of a peer's such transfer against the certified settlement batch it holds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

inline constexpr std::string_view kSettlementItemReason = "settlement_item";
inline constexpr std::string_view kSettlementItemReferenceType = "settlement_batch_item";

// "settlement-item:<item id>".
std::string settlementItemLedgerKey(std::string_view itemID);

// The transfer of the item's units (decimal text) from payer to receiver,
// created at createdAtMicro; its tx hash is the key's.
std::pair<walletTransferRequest, WalletLedgerTransferMetadata> settlementItemTransfer(
    std::string_view itemID, std::string_view payer, std::string_view receiver, std::string_view units,
    int64_t createdAtMicro);

// Whether this relay holds a certified batch with this item: the item's id is
// the one of its own ticket, operation, wallet and amount, it names this payer,
// receiver and amount, and its batch carries a certificate over the batch's
// hash (which this relay accepted only with enough proven approvals).
platform::Status settlementItemTransferAuthorized(frame::App& app, const platform::Context& ctx,
                                                  const walletTransferRequest& request);

}  // namespace meshd::ledger
