// The check of a certified batch inside its serializable transaction, before
// any money row: every sender registered, missing receivers created, every
// wallet locked (ascending id order), balances and active holds read, each
// sender able to pay its items in batch order, no tx hash or reward reference
// used before, and the supply rule. The outcome is the balance plan the money
// rows are written from.
//
// The checks come as statements in the lock order plus a reader of their
// answers, so that the batch apply can send them in one pipeline with its
// other lookups; certifiedWalletValidateBatchTx runs them on their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_rows.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

struct certifiedWalletBatchBalancePlan {
  std::map<std::string, frame::BigInt> Initial;  // before the batch, holds not subtracted
  std::map<std::string, frame::BigInt> Future;   // after every item
  std::optional<frame::BigInt> FuturePositive;   // positive supply after the batch
  std::map<std::string, frame::BigInt> HistoryAfter;  // history units after every item
};

struct certifiedGroupRun;  // certified_group_rows.h

// All wallets, the senders and the receivers of the items: distinct, ascending.
std::vector<std::string> certifiedWalletBatchWallets(const std::vector<certifiedWalletBatchItem>& items);
std::vector<std::string> certifiedWalletBatchSourceWallets(
    const std::vector<certifiedWalletBatchItem>& items);
std::vector<std::string> certifiedWalletBatchReceiverWallets(
    const std::vector<certifiedWalletBatchItem>& items);

class certifiedWalletBatchValidation {
 public:
  // createSenders: a peer's batch may name senders this node has not seen;
  // they are created like receivers instead of being required.
  certifiedWalletBatchValidation(const std::vector<certifiedWalletBatchItem>& items,
                                 const certifiedOptionalTables& tables, bool createSenders = false);

  // In the lock order: wallet rows, circulation row, projection rows.
  std::vector<platform::db::Statement>& statements() { return statements_; }
  // rows[first + i] answers statements()[i]; the checks in their order.
  // run: the held-back writes of the group's run, whose effects the rows do not show yet.
  platform::Result<certifiedWalletBatchBalancePlan> evaluate(const std::vector<platform::db::Rows>& rows,
                                                             size_t first,
                                                             const certifiedGroupRun* run = nullptr) const;

 private:
  size_t add(platform::db::Statement st);

  const std::vector<certifiedWalletBatchItem>& items_;
  std::vector<platform::db::Statement> statements_;
  std::vector<std::string> wallets_;
  size_t wellFormedSenders_ = 0;
  std::optional<size_t> require_, holds_, references_;
  size_t lock_ = 0, projection_ = 0, ttx_ = 0, history_ = 0, totals_ = 0;
};

// What a batch's check reads, parsed: the checks of the batch's own lookups
// and of a span of batches read together (certified_group_reads.h) are one.
struct certifiedWalletBatchReadState {
  std::map<std::string, frame::BigInt> Balances;  // projection balance of every batch wallet
  std::map<std::string, frame::BigInt> Held;      // active holds
  bool ReferenceUsed = false;                     // a reward payout's reference settled before
  bool TxHashUsed = false;
  platform::Result<std::pair<frame::BigInt, frame::BigInt>> Totals;  // minted, positive supply
  platform::Result<std::map<std::string, frame::BigInt>> History;    // history rows read
};
// The checks after the wallets are known to exist, in their order: each
// sender able to pay its items, no reference or tx hash used, the supply rule.
platform::Result<certifiedWalletBatchBalancePlan> certifiedWalletBatchPlanFrom(
    const std::vector<certifiedWalletBatchItem>& items, const std::vector<std::string>& wallets,
    certifiedWalletBatchReadState state, const certifiedGroupRun* run);
// The totals row: "wallet history totals row is missing", or its figures.
platform::Result<std::pair<frame::BigInt, frame::BigInt>> certifiedWalletHistoryTotalsFromRows(
    const platform::db::Rows& rows);

platform::Result<certifiedWalletBatchBalancePlan> certifiedWalletValidateBatchTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items);

// The positive supply after the batch from the one before it: each batch
// wallet's positive balance before is taken out and its positive balance
// after is put in; wallets outside the batch are unchanged.
frame::BigInt certifiedWalletFuturePositiveSupply(const frame::BigInt& current,
                                                  const std::map<std::string, frame::BigInt>& initial,
                                                  const std::map<std::string, frame::BigInt>& future);

}  // namespace meshd::ledger
