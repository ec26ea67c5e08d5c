// Delegated spend rules inside a certified transfer or batch. Each
// delegate-signed item was checked alone before the engine; here, inside the
// engine's transaction, its rule is locked and its limits are checked against
// the rule's recorded usage plus the items of the same rule earlier in the
// batch, so that neither a batch nor transfers racing each other can pass
// hourly, daily or count limits that each passes alone. Each delegated item
// then gets its usage row (and event) in the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

class certifiedBatchDSRCheck {
 public:
  // usageTable: delegated_spend_usage exists (without it nothing is measured or recorded).
  certifiedBatchDSRCheck(const std::vector<certifiedWalletBatchItem>& items, bool usageTable);

  bool delegated() const { return !delegated_.empty(); }
  // None without delegated items; else one locking read of the rules with their usage.
  std::vector<platform::db::Statement>& statements() { return statements_; }
  // A refusal is an error that certifiedBatchDSRRefusalPayload turns into the answer.
  platform::Status evaluate(const std::vector<platform::db::Rows>& rows, size_t first) const;
  // One usage row per delegated item (created times per item, batch order).
  platform::Status recordUsageTx(const platform::Context& ctx, platform::db::Tx& tx,
                                 const std::vector<int64_t>& createdAtMicros) const;

 private:
  const std::vector<certifiedWalletBatchItem>& items_;
  std::vector<size_t> delegated_;  // positions of delegated items, batch order
  bool usageTable_ = false;
  std::vector<platform::db::Statement> statements_;
};

// The 403 answer of a rule refusal ("DSR_TRANSFER_NOT_ALLOWED",
// "DSR_TRANSFER_LIMIT_EXCEEDED"); nothing for any other error.
std::optional<walletLedgerErrorPayload> certifiedBatchDSRRefusalPayload(const platform::Error& err);

}  // namespace meshd::ledger
