/*
 * Checks whether a batch of transfers may be paid and computes the balances it leaves. The
 * constructor queues the SQL statements and remembers the position of each answer it needs; once
 * the caller has run them, evaluate finds the answers by those positions, parses them into a read
 * state and passes it to certifiedWalletBatchPlanFrom, which does the arithmetic without the
 * database. The statements must run in the order queued, since rows are created before they are
 * locked and locked before balances are read. The validation keeps a reference to the items, so
 * they must outlive it.
 */
#include "meshd/ledger/certified_batch_plan.h"

#include <set>

#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::array_literal;
using db::Rows;
using db::Statement;
using frame::BigInt;
using unitsMap = std::map<std::string, BigInt>;

// The set both drops duplicates and sorts, so the lists come out ascending whatever the order of
// the items.
template <class Pick>
std::vector<std::string> distinctOf(const std::vector<certifiedWalletBatchItem>& items, Pick pick) {
  std::set<std::string> set;
  for (const auto& item : items) set.insert(pick(item.Req));
  return {set.begin(), set.end()};
}

// Column 0 is the wallet and column 1 its units as text. One figure that does not parse fails the
// whole read, so no wallet is silently left out.
platform::Result<unitsMap> unitsByWallet(const Rows& rows) {
  unitsMap out;
  for (auto row : rows) {
    auto units = frame::signedUnits(row.text(1));
    if (!units) return std::unexpected(std::move(units.error()));
    out.emplace(std::string(row.text(0)), std::move(*units));
  }
  return out;
}

// A balance below zero adds nothing to the supply: -5 gives 0, 7 gives 7.
BigInt positivePart(const BigInt& v) {
  return v > 0 ? v : BigInt(0);
}

}  // namespace

// A wallet that sends in one item and receives in another appears once: A to B and B to C give A,
// B, C.
std::vector<std::string> certifiedWalletBatchWallets(const std::vector<certifiedWalletBatchItem>& items) {
  std::set<std::string> set;
  for (const auto& item : items) {
    set.insert(item.Req.FromWalletID);
    set.insert(item.Req.ToWalletID);
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> certifiedWalletBatchSourceWallets(
    const std::vector<certifiedWalletBatchItem>& items) {
  return distinctOf(items, [](const walletTransferRequest& r) { return r.FromWalletID; });
}

std::vector<std::string> certifiedWalletBatchReceiverWallets(
    const std::vector<certifiedWalletBatchItem>& items) {
  return distinctOf(items, [](const walletTransferRequest& r) { return r.ToWalletID; });
}

// With a current supply of 100, a transfer of 20 that takes A from 30 to 10 and B from -5 to 15
// gives 100 - 30 + 10 - 0 + 15 = 95. The figure can also rise: A from 10 to -10 and B from 0 to 20
// gives 110. Only wallets in the initial map are visited.
BigInt certifiedWalletFuturePositiveSupply(const BigInt& current, const unitsMap& initial,
                                           const unitsMap& future) {
  BigInt supply = current;
  for (const auto& [wallet, before] : initial) {
    supply -= positivePart(before);
    auto it = future.find(wallet);
    if (it != future.end()) supply += positivePart(it->second);
  }
  return supply;
}

// The returned position is what evaluate later looks up, so statements may be appended after these
// but not inserted between them or removed.
size_t certifiedWalletBatchValidation::add(Statement st) {
  statements_.push_back(std::move(st));
  return statements_.size() - 1;
}

certifiedWalletBatchValidation::certifiedWalletBatchValidation(
    const std::vector<certifiedWalletBatchItem>& items, const certifiedOptionalTables& tables,
    bool createSenders)
    : items_(items), wallets_(certifiedWalletBatchWallets(items)) {
  // The number of well-formed senders is kept because evaluate needs it to judge the answer of the
  // require statement.
  const auto senders = distinctWellFormedWallets(certifiedWalletBatchSourceWallets(items));
  wellFormedSenders_ = senders.size();
  if (!createSenders) require_ = add(requireWalletsStatement(senders));
  // Rows are created before the lock below, so that the lock finds the new wallets too. When
  // senders are created as well, require_ stays empty and evaluate skips that check.
  add(ensureWalletRowsStatement(createSenders ? wallets_ : certifiedWalletBatchReceiverWallets(items)));
  lock_ = add(walletKeysLockStatement(wallets_));
  if (tables.Circulation) add(wallets::circulationLockStatement());
  // A wallet without a projection row gets one at its history balance, so
  // that every batch wallet's balance is read (and locked) from one table.
  if (auto wellFormed = distinctWellFormedWallets(wallets_); !wellFormed.empty())
    add(seedProjectionStatement(wellFormed));
  projection_ = add(projectionBalancesStatement(wallets_));
  // Without the holds table holds_ stays empty, and the whole balance counts as spendable.
  if (tables.Holds)
    holds_ = add(activeHoldsByWalletStatement(wallets_));
  std::vector<std::string> refTypes, refIDs, refKeys, hashes;
  for (const auto& item : items) {
    hashes.push_back(item.TxHashHex);
    // Only reward payouts are limited to one transfer per reference; items with other reference
    // types may repeat one.
    if (item.Req.ReferenceType != kRewardPayoutReference) continue;
    refTypes.push_back(item.Req.ReferenceType);
    refIDs.push_back(item.Req.ReferenceID);
    refKeys.push_back(item.Req.IdempotencyKey);
  }
  // A match counts only under a different idempotency key. With no reward payout in the batch no
  // statement is sent, and evaluate takes the reference as unused.
  if (!refTypes.empty())
    references_ =
        add({"SELECT 1 FROM wallet_ledger_transfers t"
             " JOIN unnest($1::text[], $2::text[], $3::text[]) AS r(rt, ri, k)"
             " ON t.reference_type = r.rt AND t.reference_id = r.ri AND t.idempotency_key <> r.k LIMIT 1",
             {array_literal(refTypes), array_literal(refIDs), array_literal(refKeys)}});
  // One known hash is enough to refuse the batch, hence the LIMIT 1; which item it belongs to is
  // not reported.
  ttx_ = add(
      {"SELECT 1 FROM ttx WHERE tx_hash IN (SELECT decode(h, 'hex') FROM unnest($1::text[]) AS h) LIMIT 1",
       {array_literal(hashes)}});
  // A wallet without a history row gives no answer row here; the plan counts it as 0.
  history_ =
      add({"SELECT wallet_id, units::text FROM wallet_history_balances WHERE wallet_id = ANY($1::text[])",
           {array_literal(wallets_)}});
  totals_ = add(historyTotalsStatement());
}

platform::Result<certifiedWalletBatchBalancePlan> certifiedWalletBatchValidation::evaluate(
    const std::vector<Rows>& rows, size_t first, const certifiedGroupRun* run) const {
  // Answers are offset by the caller's own statements: with first = 3, the statement at position 1
  // is answered by rows[4].
  auto at = [&](size_t i) -> const Rows& { return rows[first + i]; };
  if (require_) {
    if (auto ok = requiredWalletsFromRows(at(*require_), wellFormedSenders_); !ok)
      return std::unexpected(ok.error());
  }
  {
    // The views point into the answer rows, which outlive this block. A batch wallet missing from
    // the lock's answer does not exist, and its balance must not be used.
    std::set<std::string_view> locked;
    for (auto row : at(lock_)) locked.insert(row.text(0));
    for (const auto& w : wallets_)
      if (!locked.contains(w)) return std::unexpected(ledgerWalletNotFoundError());
  }
  auto balances = projectionBalancesFromRows(at(projection_), wallets_);
  if (!balances) return std::unexpected(std::move(balances.error()));
  certifiedWalletBatchReadState state;
  state.Balances = std::move(*balances);
  if (holds_) {
    auto held = unitsByWallet(at(*holds_));
    if (!held) return std::unexpected(std::move(held.error()));
    state.Held = std::move(*held);
  }
  state.ReferenceUsed = references_ && !at(*references_).empty();
  state.TxHashUsed = !at(ttx_).empty();
  // A failed totals or history read is stored, not returned, so that a balance or conflict refusal
  // is reported ahead of it.
  state.Totals = certifiedWalletHistoryTotalsFromRows(at(totals_));
  state.History = unitsByWallet(at(history_));
  return certifiedWalletBatchPlanFrom(items_, wallets_, std::move(state), run);
}

platform::Result<std::pair<BigInt, BigInt>> certifiedWalletHistoryTotalsFromRows(const Rows& totals) {
  if (totals.size() != 1 || totals[0].is_null(0) || totals[0].is_null(1))
    return platform::fail(platform::ErrorCode::Database, "wallet history totals row is missing");
  auto minted = frame::signedUnits(totals[0].text(0));
  auto positive = frame::signedUnits(totals[0].text(1));
  if (!minted || !positive) return std::unexpected(ledgerInvalidAmountError());
  return std::pair{std::move(*minted), std::move(*positive)};
}

platform::Result<certifiedWalletBatchBalancePlan> certifiedWalletBatchPlanFrom(
    const std::vector<certifiedWalletBatchItem>& items, const std::vector<std::string>& wallets,
    certifiedWalletBatchReadState state, const certifiedGroupRun* run) {
  unitsMap& balances = state.Balances;
  // The run's pending balances must go in before the two copies below are taken, or both would
  // start from stale figures.
  if (run) run->carryIntoBatch(&balances, nullptr, nullptr);
  // Holds reduce only what may be spent: with a balance of 100 and 30 held, an item of 80 is
  // refused, while an item of 70 leaves a future balance of 30.
  unitsMap spendable = balances;
  for (const auto& [wallet, units] : state.Held) {
    if (auto it = spendable.find(wallet); it != spendable.end()) it->second -= units;
  }
  unitsMap future = balances;
  // Money received earlier in the batch can be spent later in it: if A pays B 5 and then B pays C
  // 5, B may start at 0. The reverse order is refused.
  for (const auto& item : items) {
    const auto& r = item.Req;
    auto it = spendable.find(r.FromWalletID);
    if (it == spendable.end() || it->second < item.Amount)
      return std::unexpected(ledgerInsufficientBalanceError());
    it->second -= item.Amount;
    future[r.FromWalletID] -= item.Amount;
    spendable[r.ToWalletID] += item.Amount;
    future[r.ToWalletID] += item.Amount;
  }
  if (state.ReferenceUsed || state.TxHashUsed) return std::unexpected(ledgerIdempotencyConflictError());

  // The supply rule of every money movement, over the history balances the
  // triggers keep: the batch may not raise the positive supply above both
  // the minted total and the supply before it.
  if (!state.Totals) return std::unexpected(std::move(state.Totals.error()));
  auto& [minted, positive] = *state.Totals;
  if (!state.History) return std::unexpected(std::move(state.History.error()));
  const unitsMap& history = *state.History;
  unitsMap historyBefore, historyAfter;
  for (const auto& w : wallets) {
    auto it = history.find(w);
    historyBefore[w] = it == history.end() ? BigInt(0) : it->second;
  }
  if (run) run->carryIntoBatch(nullptr, &historyBefore, &positive);
  // History moves by the batch's change and is not set to the projection balance, as the two may
  // differ: a balance going from 50 to 30 takes a history of 48 to 28.
  for (const auto& w : wallets) historyAfter[w] = historyBefore[w] + (future[w] - balances[w]);
  BigInt supplyAfter = certifiedWalletFuturePositiveSupply(positive, historyBefore, historyAfter);
  // With 100 minted and 120 positive before, 110 after passes and 125 is refused; with 90 before,
  // 100 after still passes.
  if (supplyAfter > minted && supplyAfter > positive) return std::unexpected(ledgerInsufficientBalanceError());

  certifiedWalletBatchBalancePlan plan;
  // The balances can be moved out only now, because the history change above is measured against
  // them.
  plan.Initial = std::move(balances);
  plan.Future = std::move(future);
  plan.FuturePositive = std::move(supplyAfter);
  plan.HistoryAfter = std::move(historyAfter);
  return plan;
}

platform::Result<certifiedWalletBatchBalancePlan> certifiedWalletValidateBatchTx(
    const platform::Context& ctx, db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items) {
  auto tables = certifiedOptionalTablesTx(ctx, tx);
  if (!tables) return std::unexpected(std::move(tables.error()));
  certifiedWalletBatchValidation validation(items, *tables);
  auto rows = db::exec_pipeline(ctx, tx.conn(), validation.statements());
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("batch validation"));
  return validation.evaluate(*rows, 0);
}

}  // namespace meshd::ledger
