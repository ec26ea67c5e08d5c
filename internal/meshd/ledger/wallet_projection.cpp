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

std::vector<std::string> distinctWellFormed(const std::vector<std::string>& ids) {
  std::set<std::string> set;
  for (const auto& id : ids) {
    if (wallets::isWalletID(id)) set.insert(id);
  }
  return {set.begin(), set.end()};
}

// Runs a locking read whose first column is the wallet id; every listed id
// must be among its rows.
platform::Result<platform::db::Rows> lockEveryWallet(const platform::Context& ctx, platform::db::Tx& tx,
                                                     std::string_view sql,
                                                     const std::vector<std::string>& walletIDs,
                                                     std::string_view what) {
  auto rows = tx.query(ctx, sql, {array_literal(walletIDs)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap(std::string(what)));
  std::set<std::string_view> found;
  for (auto row : *rows) found.insert(row.text(0));
  for (const auto& id : walletIDs) {
    if (!found.contains(id)) return std::unexpected(ledgerWalletNotFoundError());
  }
  return rows;
}

platform::Result<platform::db::Rows> lockedProjectionRows(const platform::Context& ctx, platform::db::Tx& tx,
                                                          const std::vector<std::string>& walletIDs) {
  return lockEveryWallet(ctx, tx,
                         "SELECT wallet_id, balance::text FROM wallet_ledger_projection"
                         " WHERE wallet_id = ANY($1::text[]) ORDER BY wallet_id FOR UPDATE",
                         walletIDs, "projection rows");
}

}  // namespace

platform::Status certifiedWalletSeedProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs) {
  if (walletIDs.empty()) return {};
  auto done = tx.exec(ctx,
                      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
                      " SELECT ids.w, COALESCE(h.units, 0), 0, '{}'::jsonb"
                      " FROM (SELECT DISTINCT unnest($1::text[]) AS w) ids"
                      " LEFT JOIN wallet_history_balances h ON h.wallet_id = ids.w"
                      " ORDER BY ids.w ON CONFLICT (wallet_id) DO NOTHING",
                      {array_literal(walletIDs)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("seed projection"));
  return {};
}

platform::Status certifiedWalletLockProjectionRowsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                     const std::vector<std::string>& walletIDs) {
  auto rows = lockedProjectionRows(ctx, tx, walletIDs);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

platform::Result<std::map<std::string, BigInt>> certifiedWalletProjectionBalancesTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<std::string>& walletIDs) {
  auto rows = lockedProjectionRows(ctx, tx, walletIDs);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::string, BigInt> out;
  for (auto row : *rows) {
    auto units = frame::signedUnits(row.text(1));
    if (!units) return std::unexpected(std::move(units.error()));
    out.emplace(std::string(row.text(0)), std::move(*units));
  }
  return out;
}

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
  if (senderAfter < 0) return std::unexpected(ledgerInsufficientBalanceError());
  BigInt receiverAfter = (*balances)[receiver] + amount;
  // One statement for both rows: a transfer to itself names one row twice, which the database refuses.
  auto done = tx.exec(ctx,
                      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
                      " SELECT w, b, $3, '{}'::jsonb FROM unnest($1::text[], $2::numeric[]) AS m(w, b)"
                      " ORDER BY w ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance,"
                      " ledger_height = EXCLUDED.ledger_height, updated_at = now()",
                      {array_literal({sender, receiver}),
                       array_literal({senderAfter.str(), receiverAfter.str()}), ledgerHeight});
  if (!done) return std::unexpected(std::move(done.error()).wrap("projection move"));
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
  if (ids.empty()) return {};
  auto done = tx.exec(ctx,
                      "INSERT INTO wallet_keys (wallet_id, crypto_profile)"
                      " SELECT w, 'qor-pq-v1' FROM unnest($1::text[]) WITH ORDINALITY AS t(w, i) ORDER BY i"
                      " ON CONFLICT (wallet_id) DO NOTHING",
                      {array_literal(ids)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("wallet rows"));
  return {};
}

platform::Status certifiedWalletRequireWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 const std::vector<std::string>& walletIDs) {
  auto ids = distinctWellFormed(walletIDs);
  if (ids.empty()) return std::unexpected(ledgerWalletNotFoundError());
  auto rows =
      tx.query(ctx, "SELECT COUNT(DISTINCT wallet_id) FROM wallet_keys WHERE wallet_id = ANY($1::text[])",
               {array_literal(ids)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet rows"));
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n != static_cast<int64_t>(ids.size())) return std::unexpected(ledgerWalletNotFoundError());
  return {};
}

platform::Status certifiedWalletLockWalletsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              const std::vector<std::string>& walletIDs) {
  if (walletIDs.empty()) return {};
  auto rows = lockEveryWallet(ctx, tx,
                              "SELECT wallet_id FROM wallet_keys WHERE wallet_id = ANY($1::text[])"
                              " ORDER BY wallet_id FOR UPDATE",
                              walletIDs, "lock wallets");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

}  // namespace meshd::ledger
