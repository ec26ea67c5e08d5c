/*
 * Keeps the stored copies of wallet balances and the circulation total in step with the ledger,
 * and reads a wallet's balance back. The write side is split in two: pure builders turn unit
 * amounts into SQL statements, and thin wrappers run them inside the caller's transaction,
 * treating an absent target table as success. The cache state row is derived from the certificates
 * and the circulation cache, so its update belongs after theirs in the same transaction. The read
 * side takes its own connection from the hot pool and so doesn't see a caller's uncommitted
 * writes. A last group picks the development fund wallet, from network settings first and the
 * environment second.
 */
#include "meshd/wallets/balance_caches.h"

#include <array>
#include <vector>

#include "meshd/chain/settings.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/param.h"

namespace meshd::wallets {

namespace {

using platform::db::Statement;

// An absent amount counts as zero, so a wallet without a figure is stored with balance 0 rather
// than skipped.
std::string unitsText(const std::optional<BigInt>& units) {
  return units ? units->str() : std::string("0");
}

// Runs one statement when the table exists.
platform::Status execWhenTableExists(const platform::Context& ctx, platform::db::Tx& tx,
                                     std::string_view table, const Statement& st) {
  // The lookup comes first because a statement on a missing table would fail and abort the
  // caller's whole PostgreSQL transaction.
  auto exists = frame::tableExistsTx(ctx, tx, table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return std::unexpected(std::move(done.error()).wrap(std::string(table)));
  return {};
}

// A wallet's balance over ttx and minting, kept by the triggers of those tables.
constexpr std::string_view kHistoryUnitsSQL =
    "COALESCE((SELECT units FROM wallet_history_balances WHERE wallet_id = $1), 0)::text";

}  // namespace

// Stores an absolute balance, not a change: the conflict branch overwrites the old value, so
// repeating the statement with the same units leaves the same balance.
Statement walletBalanceCacheUpsert(std::string_view walletID, const std::optional<BigInt>& units) {
  return {
      "INSERT INTO wallet_balance_cache (wallet_id, balance, updated_at)"
      " VALUES ($1, $2::numeric, CURRENT_TIMESTAMP)"
      " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance, updated_at = CURRENT_TIMESTAMP",
      {std::string(walletID), frame::formatUnitsToDecimal9(unitsText(units))}};
}

// The table holds its total in the row with id 1; the fixed id makes later calls overwrite that
// row instead of adding more.
Statement totalCirculationUpsert(const BigInt& totalUnits) {
  return {
      "INSERT INTO total_circulation_cache (id, total_circulation, last_updated)"
      " VALUES (1, $1::numeric, CURRENT_TIMESTAMP)"
      " ON CONFLICT (id) DO UPDATE SET total_circulation = EXCLUDED.total_circulation,"
      " last_updated = CURRENT_TIMESTAMP",
      {frame::formatUnitsToDecimal9(totalUnits.str())}};
}

// Once the status is 'rebuild_required', this update never clears it, and cache_height,
// canonical_total and last_error are frozen, while canonical_height and cache_total still move.
// For example, with certificates up to height 120 and cache_height 118, an 'ok' row gets 120 in
// both heights, but a 'rebuild_required' row gets canonical_height 120 and keeps 118. The
// statement creates no row: without id 1 it changes nothing.
Statement walletBalanceCacheStateUpdate(bool hasCertificates, bool hasCirculation) {
  // PostgreSQL resolves table names before running a statement, so a missing table must be left
  // out of the text altogether; a typed zero takes its place.
  std::string height =
      hasCertificates ? "(SELECT COALESCE(MAX(ledger_height), 0) FROM ledger_certificates)" : "0::bigint";
  std::string circulation =
      hasCirculation
          ? "COALESCE((SELECT total_circulation::numeric(20,9) FROM total_circulation_cache WHERE id = 1), 0)"
          : "0::numeric(20,9)";
  return {
      "UPDATE wallet_balance_cache_state s SET"
      " canonical_height = f.h,"
      " cache_height = CASE WHEN s.status = 'rebuild_required' THEN s.cache_height ELSE f.h END,"
      " cache_total = f.c,"
      " canonical_total = CASE WHEN s.status = 'rebuild_required' THEN s.canonical_total ELSE f.c END,"
      " status = CASE WHEN s.status = 'rebuild_required' THEN s.status ELSE 'ok' END,"
      " updated_at = now(),"
      " last_error = CASE WHEN s.status = 'rebuild_required' THEN s.last_error ELSE NULL END"
      " FROM (SELECT " +
          height + " AS h, " + circulation +
          " AS c) f"
          " WHERE s.id = 1",
      {}};
}

// Sets projection balances to the given absolute values in one statement. Amounts go in as plain
// unit text, unlike the balance cache, which takes them through formatUnitsToDecimal9. On
// conflict, ledger_height and payload keep their old values.
Statement legacyProjectionUpsert(const walletUnitsMap& balances) {
  // The two lists are parallel: unnest pairs them by position, so both must grow together.
  std::vector<std::string> ids, units;
  for (const auto& [id, v] : balances) {
    ids.push_back(id);
    units.push_back(unitsText(v));
  }
  return {
      "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload, updated_at)"
      " SELECT w, b, 0, '{\"source\":\"legacy_append_only_runtime\"}'::jsonb, now()"
      " FROM unnest($1::text[], $2::numeric[]) AS m(w, b) ORDER BY w"
      " ON CONFLICT (wallet_id) DO UPDATE SET balance = EXCLUDED.balance, updated_at = now()",
      {platform::db::array_literal(ids), platform::db::array_literal(units)}};
}

// Applies changes instead of absolute balances. A wallet without a row is inserted with history
// plus delta; an existing row only has the delta added, whatever its history figure says. With
// history 100 and delta -30, a missing row starts at 70, while a row standing at 95 becomes 65.
// Excluding the seeded ids keeps a delta from counting twice. Each wallet should occur once in the
// list, since UPDATE with FROM applies only one matching row per target.
Statement legacyProjectionMove(const std::vector<walletProjectionMove>& moves) {
  std::vector<std::string> ids, before, deltas;
  for (const auto& m : moves) {
    ids.push_back(m.WalletID);
    before.push_back(m.HistoryBefore.str());
    deltas.push_back(m.Delta.str());
  }
  return {
      "WITH m(w, b, d) AS (SELECT * FROM unnest($1::text[], $2::numeric[], $3::numeric[])),"
      " seeded AS (INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload, updated_at)"
      " SELECT w, b + d, 0, '{\"source\":\"legacy_append_only_runtime\"}'::jsonb, now() FROM m ORDER BY w"
      " ON CONFLICT (wallet_id) DO NOTHING RETURNING wallet_id)"
      " UPDATE wallet_ledger_projection p SET balance = p.balance + m.d, updated_at = now() FROM m"
      " WHERE p.wallet_id = m.w AND p.wallet_id NOT IN (SELECT wallet_id FROM seeded)",
      {platform::db::array_literal(ids), platform::db::array_literal(before),
       platform::db::array_literal(deltas)}};
}

platform::Status updateWalletBalanceCache(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view walletID, const std::optional<BigInt>& units) {
  return execWhenTableExists(ctx, tx, "wallet_balance_cache", walletBalanceCacheUpsert(walletID, units));
}

platform::Status updateTotalCirculationCache(const platform::Context& ctx, platform::db::Tx& tx,
                                             const BigInt& totalUnits) {
  return execWhenTableExists(ctx, tx, "total_circulation_cache", totalCirculationUpsert(totalUnits));
}

// Reads total_circulation_cache as it stands in this transaction, so call it after
// updateTotalCirculationCache, or the state row records the previous total.
platform::Status updateWalletBalanceCacheStateTx(const platform::Context& ctx, platform::db::Tx& tx) {
  // The order matters: the results are read by position below, 0 for the target table and 1 and 2
  // for the optional sources.
  constexpr std::array<std::string_view, 3> names = {"wallet_balance_cache_state", "ledger_certificates",
                                                     "total_circulation_cache"};
  auto exists = frame::tablesExistTx(ctx, tx, names);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!(*exists)[0]) return {};
  auto st = walletBalanceCacheStateUpdate((*exists)[1], (*exists)[2]);
  auto done = tx.exec(ctx, st.sql, st.params);
  if (!done) return std::unexpected(std::move(done.error()).wrap("wallet_balance_cache_state"));
  return {};
}

// Overwrites the listed wallets' balances; wallets not in the map keep theirs.
platform::Status syncLegacyWalletLedgerProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const walletUnitsMap& balances) {
  if (balances.empty()) return {};
  return execWhenTableExists(ctx, tx, "wallet_ledger_projection", legacyProjectionUpsert(balances));
}

platform::Status moveLegacyWalletLedgerProjectionTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const std::vector<walletProjectionMove>& moves) {
  return execWhenTableExists(ctx, tx, "wallet_ledger_projection", legacyProjectionMove(moves));
}

// Gathers registration, cached balance, node wallet and history units in one query, so they come
// from a single snapshot. The left joins keep a registered wallet's row even when it has no cached
// balance or the node wallet setting is missing.
platform::Result<walletBalanceRecord> fetchWalletBalanceRecord(frame::App& app, const platform::Context& ctx,
                                                               std::string_view walletID) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(
      ctx,
      "SELECT wbc.balance::text, COALESCE(sw.value, '') AS node_wallet_id, " + std::string(kHistoryUnitsSQL) +
          " FROM wallet_keys wk"
          " LEFT JOIN wallet_balance_cache wbc ON wbc.wallet_id::text = wk.wallet_id::text"
          " LEFT JOIN settings sw ON sw.key = 'wallet_id'"
          " WHERE wk.wallet_id = $1 LIMIT 1",
      {std::string(walletID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet balance record"));
  walletBalanceRecord rec;
  // No row means the wallet isn't in wallet_keys; that is a successful answer with the record left
  // at its defaults, not an error.
  if (rows->empty()) return rec;
  auto row = (*rows)[0];
  rec.Registered = true;
  // Cached stays unset when there is no cached balance, which keeps "not cached" distinct from a
  // cached zero.
  if (!row.is_null(0)) rec.Cached = std::string(row.text(0));
  rec.NodeWalletID = std::string(frame::trimSpace(row.text(1)));
  rec.HistoryUnits = std::string(row.text(2));
  return rec;
}

// Bypasses the cache and doesn't check registration: an unknown wallet yields "0" through the
// COALESCE, the same as one without history.
platform::Result<std::string> calculateWalletBalanceUnits(frame::App& app, const platform::Context& ctx,
                                                          std::string_view walletID) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, "SELECT " + std::string(kHistoryUnitsSQL), {std::string(walletID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet balance units"));
  if (rows->empty()) return std::string("0");
  return std::string((*rows)[0].text(0));
}

// Returns the first entry that passes isWalletID, skipping invalid ones before it; empty when the
// list isn't an array or has no valid entry.
std::string devFundWalletFromSettings(const platform::json::Json& settings) {
  const auto& wallets = frame::member(settings, "wallets");
  const auto& list = frame::member(wallets, "dev_fund_wallets");
  if (!list.is_array()) return {};
  for (const auto& v : list.as_array()) {
    std::string id = frame::relayString(v);
    if (isWalletID(id)) return id;
  }
  return {};
}

// An unset or invalid first variable doesn't end the search; the second is then tried.
std::string devFundWalletFromEnv() {
  for (const char* key : {"DEV_FUND_WALLET_ID", "FAUCET_SENDER_WALLET_ID"}) {
    std::string id = frame::envString(key, "");
    if (isWalletID(id)) return id;
  }
  return {};
}

// A failed state lookup is not reported: it leads to the environment, just like settings without a
// valid wallet. Callers must handle an empty result, which means neither source had one.
std::string zkDevFundWallet(frame::App& app, const platform::Context& ctx) {
  auto sys = chain::networkSystemState(app, ctx);
  if (sys.state && !sys.error) {
    std::string id = devFundWalletFromSettings(sys.state->ActiveSettings);
    if (!id.empty()) return id;
  }
  return devFundWalletFromEnv();
}

}  // namespace meshd::wallets
