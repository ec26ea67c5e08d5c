/*
 * Reads the balances and totals behind a money movement and decides whether the movement would
 * break the supply rule. The optional lock and the figures travel in one pipeline, lock first, and
 * only the last result is decoded. The rule itself is plain arithmetic on those figures, so its
 * verdict is only as current as the snapshot passed in.
 */
#include "meshd/wallets/balance_snapshot.h"

#include <string>

#include "meshd/frame/tables.h"

namespace meshd::wallets {

platform::db::Statement circulationLockStatement() {
  return {"SELECT total_circulation FROM total_circulation_cache WHERE id = 1 FOR UPDATE", {}};
}

// A wallet without a row counts as 0, but a missing totals row comes through as NULL, so that the
// reader can reject it.
platform::db::Statement historicalSnapshotStatement(std::string_view sender, std::string_view receiver) {
  return {
      "SELECT COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $1), 0)::text,"
      " COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $2), 0)::text,"
      " (SELECT minted_units FROM wallet_history_totals WHERE id = 1)::text,"
      " (SELECT positive_units FROM wallet_history_totals WHERE id = 1)::text",
      {std::string(sender), std::string(receiver)}};
}

platform::Result<historicalSnapshot> historicalSnapshotFromRows(const platform::db::Rows& rows) {
  if (rows.size() != 1 || rows.columns() != 4)
    return platform::fail(platform::ErrorCode::Database, "balance snapshot returned no row");
  auto row = rows[0];
  // Without its totals row the supply rule has nothing to hold a movement to.
  if (row.is_null(2) || row.is_null(3))
    return platform::fail(platform::ErrorCode::Database, "wallet history totals row is missing");
  // The column order of the statement must match the field order of historicalSnapshot, as values
  // are assigned by position.
  BigInt figures[4];
  for (int c = 0; c < 4; ++c) {
    auto v = frame::signedUnits(row.text(c));
    if (!v) return std::unexpected(std::move(v.error()));
    figures[c] = std::move(*v);
  }
  return historicalSnapshot{std::move(figures[0]), std::move(figures[1]), std::move(figures[2]),
                            std::move(figures[3])};
}

platform::Result<historicalSnapshot> querySignupFaucetSnapshot(const platform::Context& ctx,
                                                               platform::db::Tx& tx, std::string_view sender,
                                                               std::string_view receiver) {
  auto hasCirculation = frame::tableExistsTx(ctx, tx, "total_circulation_cache");
  if (!hasCirculation) return std::unexpected(std::move(hasCirculation.error()));
  std::vector<platform::db::Statement> batch;
  if (*hasCirculation) batch.push_back(circulationLockStatement());
  batch.push_back(historicalSnapshotStatement(sender, receiver));
  auto rows = platform::db::exec_pipeline(ctx, tx.conn(), batch);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("balance snapshot"));
  // The figures are the last statement with or without the lock, so back() finds them in both
  // cases.
  return historicalSnapshotFromRows(rows->back());
}

BigInt positiveBigInt(const BigInt& v) {
  return v > 0 ? v : BigInt(0);
}

// Debts count as zero, so paying a wallet in debt can lower the supply. With sender 10, receiver
// -4, positive 30 and amount 6: 30 - 10 - 0 + 4 + 2 = 26.
BigInt futurePositiveSupply(const BigInt& sender, const BigInt& receiver, const BigInt&,
                            const BigInt& positive, const BigInt& amount) {
  return positive - positiveBigInt(sender) - positiveBigInt(receiver) + positiveBigInt(sender - amount) +
         positiveBigInt(receiver + amount);
}

// With 100 minted and 150 already positive, a result of 150 passes and 151 does not.
bool futurePositiveSupplyExceedsMint(const BigInt& sender, const BigInt& receiver, const BigInt& minted,
                                     const BigInt& positive, const BigInt& amount) {
  BigInt future = futurePositiveSupply(sender, receiver, minted, positive, amount);
  return future > minted && future > positive;
}

}  // namespace meshd::wallets
