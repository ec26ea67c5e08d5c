/*
 * Keeps the projected wallet balances and the wallet rows that certified apply works on. The SQL
 * builders are separate from the functions that run them, so a direct call and a pipeline send the
 * same text. A transfer needs its projection rows seeded first, because the locking read fails on
 * a missing row; it then checks the sender's balance, writes both rows and refreshes the caches.
 * Nothing here commits: row locks last until the caller's transaction ends, and after an error the
 * caller must not commit what was already written.
 */
#include "meshd/ledger/wallet_projection.h"

#include <set>

#include "meshd/ledger/ledger_errors.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

using platform::db::array_literal;

using platform::db::Statement;

// Looks up each listed id instead of comparing counts, so repeats do no harm: the two rows for A
// and B satisfy the list {A, B, A}. An empty list passes.
platform::Status everyWalletIn(const platform::db::Rows& rows, const std::vector<std::string>& walletIDs) {
  std::set<std::string_view> found;
  for (auto row : rows) found.insert(row.text(0));
  for (const auto& id : walletIDs) {
    if (!found.contains(id)) return std::unexpected(ledgerWalletNotFoundError());
  }
  return {};
}

// Runs a locking read whose first column is the wallet id; every listed id
// must be among its rows.
platform::Result<platform::db::Rows> lockEveryWallet(const platform::Context& ctx, platform::db::Tx& tx,
                                                     std::string_view sql,
                                                     const std::vector<std::string>& walletIDs,
                                                     std::string_view what) {
  auto rows = tx.query(ctx, sql, {array_literal(walletIDs)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap(std::string(what)));
  // The check comes after the query, so when one wallet is missing the rows of the others are
  // already locked and stay so until the transaction ends.
  if (auto ok = everyWalletIn(*rows, walletIDs); !ok) return std::unexpected(std::move(ok.error()));
  return rows;
}

// The rows of table whose wallet_id is in the array $1, locked in ascending
// wallet id order, with the listed columns of the row alias x. Wallet by
// wallet through the key: as one `= ANY` condition the generic plans the
// applier's pipelines keep scan the whole table while it is small, whatever
// the rows asked. The sorted distinct ids are the outer side of the lateral
// join, so the rows are locked in the order ORDER BY wallet_id gave before
// (the ids take the column's collation, the database's); the subquery's
// FOR UPDATE keeps it from being pulled up into a join.
std::string lockedByWalletSQL(std::string_view table, std::string_view columns) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM (SELECT DISTINCT w FROM unnest($1::text[]) AS u(w) ORDER BY w) ids";
  sql += " CROSS JOIN LATERAL (SELECT * FROM ";
  // A table or column name cannot be a bound parameter, so both are spliced into the text. The
  // callers in this file pass literals; the wallet ids travel as $1.
  sql += table;
  sql += " WHERE wallet_id = ids.w FOR UPDATE) x ORDER BY ids.w";
  return sql;
}

}  // namespace

// The set both sorts and drops repeats: {B, A, B} with well-formed A and B gives {A, B}.
// requireWalletsStatement depends on this, since its count is compared with the size of the list.
std::vector<std::string> distinctWellFormedWallets(const std::vector<std::string>& ids) {
  std::set<std::string> set;
  for (const auto& id : ids) {
    if (wallets::isWalletID(id)) set.insert(id);
  }
  return {set.begin(), set.end()};
}

// The LEFT JOIN keeps a wallet that has no history row, and COALESCE starts it at 0. DO NOTHING
// makes seeding repeatable: if history says 100 but transfers have brought the projection to 60,
// the row stays at 60.
Statement seedProjectionStatement(const std::vector<std::string>& walletIDs) {
  return {
      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
      " SELECT ids.w, COALESCE(h.units, 0), 0, '{}'::jsonb"
      " FROM (SELECT DISTINCT unnest($1::text[]) AS w) ids"
      " LEFT JOIN wallet_history_balances h ON h.wallet_id = ids.w"
      " ORDER BY ids.w ON CONFLICT (wallet_id) DO NOTHING",
      {array_literal(walletIDs)}};
}

// projectionBalancesFromRows reads these columns by position, id first and balance second. The
// balance travels as text so that it can be parsed into a BigInt without losing digits.
Statement projectionBalancesStatement(const std::vector<std::string>& walletIDs) {
  return {lockedByWalletSQL("wallet_ledger_projection", "x.wallet_id, x.balance::text"),
          {array_literal(walletIDs)}};
}

Statement walletKeysLockStatement(const std::vector<std::string>& walletIDs) {
  return {lockedByWalletSQL("wallet_keys", "x.wallet_id"), {array_literal(walletIDs)}};
}

Statement historyBalancesLockStatement(const std::vector<std::string>& walletIDs) {
  return {lockedByWalletSQL("wallet_history_balances", "x.wallet_id, x.units::text"),
          {array_literal(walletIDs)}};
}

// Takes no lock, unlike the reads above, as FOR UPDATE cannot be combined with GROUP BY. A caller
// must read a wallet absent from the answer as having 0 on hold.
Statement activeHoldsByWalletStatement(const std::vector<std::string>& walletIDs) {
  return {
      "SELECT wallet_id, COALESCE(sum(amount_units), 0)::text FROM wallet_balance_holds"
      " WHERE wallet_id = ANY($1::text[]) AND status = 'active' GROUP BY wallet_id",
      {array_literal(walletIDs)}};
}

Statement historyTotalsStatement() {
  return {"SELECT minted_units::text, positive_units::text FROM wallet_history_totals WHERE id = 1", {}};
}

platform::Result<std::map<std::string, BigInt>> projectionBalancesFromRows(
    const platform::db::Rows& rows, const std::vector<std::string>& walletIDs) {
  // Checked before the map is built, so on success each listed id has an entry and a lookup by
  // operator[] cannot make up a zero balance.
  if (auto ok = everyWalletIn(rows, walletIDs); !ok) return std::unexpected(std::move(ok.error()));
  std::map<std::string, BigInt> out;
  for (auto row : rows) {
    auto units = frame::signedUnits(row.text(1));
    // One balance that does not parse fails the whole read; no partial map is returned.
    if (!units) return std::unexpected(std::move(units.error()));
    out.emplace(std::string(row.text(0)), std::move(*units));
  }
  return out;
}

// Writes absolute balances, not differences, so they must come from rows locked in this same
// transaction or another transfer's change would be overwritten. unnest pairs the two arrays by
// position: {A, B} with {60, 40} gives A 60 and B 40. A row that already exists keeps its payload.
Statement projectionMoveStatement(std::string_view sender, const BigInt& senderAfter,
                                  std::string_view receiver, const BigInt& receiverAfter,
                                  int64_t ledgerHeight) {
  return {
      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
      " SELECT w, b, $3, '{}'::jsonb FROM unnest($1::text[], $2::numeric[]) AS m(w, b)"
      " ORDER BY w ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
      " ledger_height = EXCLUDED.ledger_height, updated_at = now()",
      {array_literal({std::string(sender), std::string(receiver)}),
       array_literal({senderAfter.str(), receiverAfter.str()}), ledgerHeight}};
}

// A repeated id is harmless, as DO NOTHING skips the second insert. An existing row is left as it
// is, even where its crypto_profile is null.
Statement ensureWalletRowsStatement(const std::vector<std::string>& walletIDs) {
  std::vector<std::string> ids;
  for (const auto& id : walletIDs) {
    if (wallets::isWalletID(id)) ids.push_back(id);
  }
  return {
      "INSERT INTO wallet_keys (wallet_id, crypto_profile)"
      " SELECT w, 'qor-pq-v1' FROM unnest($1::text[]) WITH ORDINALITY AS t(w, i) ORDER BY i"
      " ON CONFLICT (wallet_id) DO NOTHING",
      {array_literal(ids)}};
}

// The list must already be distinct: {A, A} would count 1 against a size of 2 and be taken for a
// missing wallet. No row is locked.
Statement requireWalletsStatement(const std::vector<std::string>& wellFormedIDs) {
  return {"SELECT COUNT(DISTINCT wallet_id) FROM wallet_keys WHERE wallet_id = ANY($1::text[])",
          {array_literal(wellFormedIDs)}};
}

platform::Status requiredWalletsFromRows(const platform::db::Rows& rows, size_t wanted) {
  // Without this test a list of no ids would match a count of 0 and pass.
  if (wanted == 0) return std::unexpected(ledgerWalletNotFoundError());
  if (rows.size() != 1) return std::unexpected(ledgerWalletNotFoundError());
  auto n = rows[0].get<int64_t>(0);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n != static_cast<int64_t>(wanted)) return std::unexpected(ledgerWalletNotFoundError());
  return {};
}

platform::Status certifiedWalletSeedProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs) {
  if (walletIDs.empty()) return {};
  auto st = seedProjectionStatement(walletIDs);
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return std::unexpected(std::move(done.error()).wrap("seed projection"));
  return {};
}

platform::Status certifiedWalletLockProjectionRowsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                     const std::vector<std::string>& walletIDs) {
  // The balances are read and dropped, so this also fails on a balance that does not parse, not
  // just on a missing row.
  auto rows = certifiedWalletProjectionBalancesTx(ctx, tx, walletIDs);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

platform::Result<std::map<std::string, BigInt>> certifiedWalletProjectionBalancesTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<std::string>& walletIDs) {
  auto st = projectionBalancesStatement(walletIDs);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("projection rows"));
  return projectionBalancesFromRows(*rows, walletIDs);
}

// The sender's funds are judged by the locked projection row alone. senderUnits, receiverUnits,
// mintedUnits and positiveSupply serve only the circulation figure at the end.
platform::Status certifiedWalletProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             const BigInt& amount, const BigInt& senderUnits,
                                             const BigInt& receiverUnits, const BigInt& mintedUnits,
                                             const BigInt& positiveSupply,
                                             const walletTransferRequest& request, int64_t ledgerHeight) {
  const std::string& sender = request.FromWalletID;
  const std::string& receiver = request.ToWalletID;
  auto balances = certifiedWalletProjectionBalancesTx(ctx, tx, {sender, receiver});
  if (!balances) return std::unexpected(std::move(balances.error()));
  BigInt senderAfter = (*balances)[sender] - amount;
  // Emptying a wallet is allowed: 60 - 60 = 0 passes, while 100 - 101 = -1 is refused before
  // anything is written.
  if (senderAfter < 0) return std::unexpected(ledgerInsufficientBalanceError());
  BigInt receiverAfter = (*balances)[receiver] + amount;
  // When sender and receiver are the same, both results start from one balance, so moving 1 out of
  // 100 would give 99 and 101. The statement fails on the repeated row, and neither cache is
  // reached.
  auto move = projectionMoveStatement(sender, senderAfter, receiver, receiverAfter, ledgerHeight);
  auto done = tx.exec(ctx, move.sql, move.params);
  if (!done) return std::unexpected(std::move(done.error()).wrap("projection move"));
  // The projection has already changed by now, so a failure in a cache update must reach the
  // caller, which then abandons the transaction and keeps rows and caches in step.
  if (auto st = wallets::updateWalletBalanceCache(ctx, tx, sender, senderAfter); !st) return st;
  if (auto st = wallets::updateWalletBalanceCache(ctx, tx, receiver, receiverAfter); !st) return st;
  return wallets::updateTotalCirculationCache(
      ctx, tx,
      wallets::futurePositiveSupply(senderUnits, receiverUnits, mintedUnits, positiveSupply, amount));
}

platform::Status ensureCertifiedWalletRowsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             const std::vector<std::string>& walletIDs) {
  std::vector<std::string> ids;
  for (const auto& id : walletIDs) {
    if (wallets::isWalletID(id)) ids.push_back(id);
  }
  // A list with nothing but malformed ids succeeds without a query; it is
  // certifiedWalletRequireWalletsTx that turns such a list down.
  if (ids.empty()) return {};
  auto st = ensureWalletRowsStatement(ids);
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return std::unexpected(std::move(done.error()).wrap("wallet rows"));
  return {};
}

platform::Status certifiedWalletRequireWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs) {
  // Malformed ids drop out before the count, so one well-formed, known wallet is enough for a
  // mixed list to pass.
  auto ids = distinctWellFormedWallets(walletIDs);
  if (ids.empty()) return std::unexpected(ledgerWalletNotFoundError());
  auto st = requireWalletsStatement(ids);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet rows"));
  return requiredWalletsFromRows(*rows, ids.size());
}

platform::Status certifiedWalletLockWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const std::vector<std::string>& walletIDs) {
  if (walletIDs.empty()) return {};
  // The ids go in unfiltered, so a malformed id without a row fails the lock, where
  // certifiedWalletRequireWalletsTx would have skipped it.
  auto rows = lockEveryWallet(ctx, tx, walletKeysLockStatement(walletIDs).sql, walletIDs, "lock wallets");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

}  // namespace meshd::ledger
