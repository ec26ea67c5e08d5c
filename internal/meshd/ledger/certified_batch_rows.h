// What a certified batch writes once it is validated and its certificate is
// persisted, inside the same transaction: one movement and one transfer record
// per item (with their history index rows), the finishing rows of the
// certificate (applied transactions, apply log, intent, mempool, keys), every
// batch wallet's new balance in the projection and the balance cache, the new
// circulation and the cache state. The statement count does not grow with the
// batch: every per-item and per-wallet value travels in an array.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/certified_batch_plan.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_rows.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

struct certifiedBatchMoneyPlan {
  std::vector<platform::db::Statement> Statements;
  std::vector<SettlementResult> Results;  // batch order, each with its sender's balance after the batch
  std::vector<int64_t> CreatedAtMicros;   // per item, as stored
};

// The statements of the whole money step; the certificate's height, hash,
// round and intent id are read from it. They follow the certificate rows of
// the same certificate, whose round holds the document the transfer records
// and the finishing rows store (certificateJSON is unused).
certifiedBatchMoneyPlan certifiedWalletBatchMoneyStatements(
    const std::vector<certifiedWalletBatchItem>& items, const Json& certificate,
    std::string_view certificateJSON, const certifiedWalletBatchBalancePlan& plan,
    const certifiedOptionalTables& tables);

// The finishing rows of the items under the certificate, one statement.
platform::db::Statement certifiedWalletFinalizeLedgerBatchStatement(
    const std::vector<certifiedWalletBatchItem>& items, const Json& certificate);

// The projection rows of the wallets (ascending) at their new balances and the height.
platform::db::Statement certifiedWalletProjectionBalancesStatement(
    const std::map<std::string, frame::BigInt>& balances, int64_t ledgerHeight);

// The money step run on its own (the peer apply's path).
platform::Result<std::vector<SettlementResult>> certifiedWalletApplyBatchMoneyTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items,
    const Json& certificate, const certifiedWalletBatchBalancePlan& plan);

}  // namespace meshd::ledger
