// The settlement item queue: spend items waiting for batched settlement, and
// the count of open budget leases that the status documents show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::settlement {

// The receiving wallet of an item: the first non-blank of the payload's
// receiver_wallet_id, service_wallet_id, relay_wallet_id and to_wallet_id when
// it is a well-formed wallet id, else this node's own wallet (settings
// wallet_id) when well-formed, else "". Read inside the caller's transaction.
platform::Result<std::string> settlementReceiverWalletTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                         const platform::json::Json& payload);

struct settlementItemQueued {
  std::string itemID;  // empty when nothing was queued
  bool queued = false;
};

// Queues one pending item inside the caller's transaction, so that it commits
// or rolls back with the spend it charges: the item id is stablePayloadID
// "settlement_item" of {ticket_id, operation_id, wallet_id, amount_units}; a
// known item id only gets the new payload. The ticket's settlement_status
// becomes pending. Not queued (and no error) without the items table or for an
// amount that is not above 0; a failing statement is an error, which aborts the
// transaction.
platform::Result<settlementItemQueued> enqueueSettlementItemTx(
    const platform::Context& ctx, platform::db::Tx& tx, std::string_view walletID, std::string_view leaseID,
    std::string_view ticketID, std::string_view operationID, std::string_view operationType,
    std::string_view amountUnits, const platform::json::Json& payload);

// The number of open budget leases of all wallets (shadow, active or issued and
// not expired on the database's clock); 0 without a pool, without the table or
// on a read error.
int64_t activeBudgetLeaseCount(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::settlement
