// Delegated spend rules inside a certified transfer or batch. Each
// delegate-signed item was checked alone before the engine; here, inside the
// engine's transaction, its rule is locked and its limits are checked against
// the rule's recorded usage plus the items of the same rule earlier in the
// batch, so that neither a batch nor transfers racing each other can pass
// hourly, daily or count limits that each passes alone. Each delegated item
// then gets its usage row (and event) in the transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

// The rules some delegate-signed spends name, locked in id order, with
// their recorded usage of the last hour and day; each spend's check over
// them and the spends counted before it.
class certifiedDSRRules {
 public:
  certifiedDSRRules(const std::set<int64_t>& ruleIDs, bool usageTable);

  platform::db::Statement& statement() { return statement_; }
  platform::Status read(const platform::db::Rows& rows);
  // Whether some rule's usage figures did not parse (each spend of it is refused).
  bool unread() const;
  // The spend against its rule: a refusal is an error that
  // certifiedBatchDSRRefusalPayload turns into the answer.
  platform::Status check(int64_t ruleID, std::string_view walletID, std::string_view delegatePubkey,
                         const frame::BigInt& amount) const;
  // A spend of the rule that counts for the spends after it: in every
  // window, or (with its created time) in the windows the time falls in, as
  // its usage row would.
  void count(int64_t ruleID, const frame::BigInt& amount, std::optional<int64_t> createdAtMicro = std::nullopt);

 private:
  struct rule {
    std::string WalletID, Delegate, Status;
    bool CanTransfer = false;
    std::string TxPerHour, AmountPerHour, SingleTx, Daily;
    bool Unread = false;  // its usage figures did not parse
    frame::BigInt HourCount, HourAmount, DayAmount;
  };
  int64_t hourFrom_ = 0, dayFrom_ = 0;
  platform::db::Statement statement_;
  std::map<int64_t, rule> rules_;
};

// Whether the spend is delegate-signed: a rule id and a delegate key.
bool certifiedDelegatedSpend(const WalletLedgerTransferMetadata& metadata);

// The usage rows of delegate-signed transfers, in their order, as one
// statement (rows none of which is there yet: the tx hash index refuses a
// second).
struct certifiedDSRUsageRow {
  int64_t RuleID = 0;
  std::string WalletID, DelegatePubkey;
  int64_t Amount = 0;
  std::string TxHashHex;
  int64_t CreatedAtMicro = 0;
};
platform::db::Statement certifiedDSRUsageRowsStatement(const std::vector<certifiedDSRUsageRow>& rows);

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
  std::optional<certifiedDSRRules> rules_;
  std::vector<platform::db::Statement> statements_;
};

// The 403 answer of a rule refusal ("DSR_TRANSFER_NOT_ALLOWED",
// "DSR_TRANSFER_LIMIT_EXCEEDED"); nothing for any other error.
std::optional<walletLedgerErrorPayload> certifiedBatchDSRRefusalPayload(const platform::Error& err);

}  // namespace meshd::ledger
