// A run of single transfers inside one applier group, written set-wise: the
// members' writes are held back and sent as one statement per table, and the
// state their lookups would have read had each member's writes gone first
// (the tip, balances, supply) is carried here instead. A member joins a run
// only when that carried state is all it depends on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_plan.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_rows.h"
#include "platform/db/pipeline.h"

namespace meshd::ledger {

struct certifiedGroupRun {
  // A run holds single transfers or batches (nonce and validate billing),
  // never both: their writes have set forms of their own.
  bool Batches = false;
  // The next height and the hash it links to, once a member took a height.
  std::optional<std::pair<int64_t, std::string>> Next;
  std::map<std::string, frame::BigInt> Projection;  // wallet -> projection balance after the run
  std::map<std::string, frame::BigInt> History;     // wallet -> history units after the run
  std::optional<frame::BigInt> Positive;            // positive supply after the run
  std::set<std::string> Keys, TxHashes, Seeds;
  // Each wallet's movement over the run, and the wallets some member moves
  // on its own: member by member each of those gets a history row, which one
  // statement for the run leaves out where the run's movement is nothing.
  std::map<std::string, frame::BigInt> Net;
  std::set<std::string> Moved;
  std::vector<std::vector<platform::db::Statement>> Writes;  // each member's, in arrival order

  bool empty() const { return Writes.empty(); }
  size_t members() const { return Writes.size(); }
  void clear() { *this = certifiedGroupRun(); }

  // Whether p's lookups would read only what the run carries. A shared key,
  // tx hash or signed message, a hold, a delegated rule or a reward payout
  // reads rows the held-back writes make: such a member ends the run.
  // delegatedRead: a delegated rule is no bar (a span's reads carry its usage).
  bool mayJoin(const certifiedPreparedTransfer& p, bool delegatedRead = false) const;
  // What the lookups read, brought up to the run's end.
  void carryInto(const walletTransferRequest& r, certifiedMoneyFigures& f) const;
  std::optional<std::pair<int64_t, std::string>> nextHeight() const { return Next; }
  // An applied member: its writes join the run and its effects are carried.
  void add(const certifiedPreparedTransfer& p, const certifiedMoneyFigures& f, int64_t height,
           std::string certificateHash, std::vector<platform::db::Statement> writes);

  // The same for a batch of items under one certificate. A batch joins only
  // when none of its items spends a hold, names a delegated rule or a reward
  // payout, carries a signed message or pays itself, and none shares a key or
  // tx hash with the run.
  bool mayJoinBatch(const std::vector<certifiedWalletBatchItem>& items) const;
  // The projection balances, history units (both: wallet -> units, every
  // batch wallet) and positive supply the batch's check read, brought up to
  // the run's end.
  // Each only when given.
  void carryIntoBatch(std::map<std::string, frame::BigInt>* projection,
                      std::map<std::string, frame::BigInt>* history, frame::BigInt* positive) const;
  void addBatch(const std::vector<certifiedWalletBatchItem>& items, const certifiedWalletBatchBalancePlan& plan,
                int64_t height, std::string certificateHash, std::vector<platform::db::Statement> writes);

 private:
  void moved(const std::map<std::string, frame::BigInt>& deltas);
};

// The run's writes: one statement per table, across the members, leaving the
// same rows as each member's writes in turn. When a member's writes are not
// of the forms known here, the members' own writes in order.
std::vector<platform::db::Statement> certifiedGroupRunStatements(const certifiedGroupRun& run,
                                                                 bool* setWise = nullptr);

}  // namespace meshd::ledger
