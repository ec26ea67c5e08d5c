#include "meshd/ledger/wallet_write_locks.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/db/connection.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;

std::vector<std::string> distinctSorted(std::vector<std::string> wallets) {
  std::sort(wallets.begin(), wallets.end());
  wallets.erase(std::unique(wallets.begin(), wallets.end()), wallets.end());
  return wallets;
}

constexpr std::string_view kOrderedWallets =
    " FROM (SELECT DISTINCT w FROM unnest($1::text[]) AS t(w) ORDER BY w) s";

// The locks one by one in the ordered subquery's order.
std::string locksSQL(std::string_view function) {
  return "SELECT count(" + std::string(function) + "(hashtext('wallet-write:' || w)))" +
         std::string(kOrderedWallets);
}

// The number of locks this session held and gave back.
std::string unlocksSQL() {
  return "SELECT count(*) FILTER (WHERE pg_advisory_unlock(hashtext('wallet-write:' || w)))" +
         std::string(kOrderedWallets);
}

}  // namespace

db::Statement walletWriteXactLocksStatement(const std::vector<std::string>& wallets) {
  return {locksSQL("pg_advisory_xact_lock"), {db::array_literal(distinctSorted(wallets))}};
}

platform::Result<walletWriteSessionLocks> walletWriteSessionLocks::take(const platform::Context& ctx,
                                                                        db::Conn& conn,
                                                                        std::vector<std::string> wallets) {
  wallets = distinctSorted(std::move(wallets));
  if (auto got = conn.query(ctx, locksSQL("pg_advisory_lock"), {db::array_literal(wallets)}); !got) {
    // Which of them the server granted before the failure is unknown.
    conn.impl().mark_broken();
    return std::unexpected(std::move(got.error()).wrap("wallet write locks"));
  }
  return walletWriteSessionLocks(&conn, std::move(wallets));
}

walletWriteSessionLocks::walletWriteSessionLocks(walletWriteSessionLocks&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), wallets_(std::move(other.wallets_)) {}

void walletWriteSessionLocks::release() {
  db::Conn* conn = std::exchange(conn_, nullptr);
  if (!conn || !conn->valid()) return;
  if (conn->broken()) return;
  // Under a context of its own: a request that went away still gives them back.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(5));
  auto freed = conn->query(ctx, unlocksSQL(), {db::array_literal(wallets_)});
  const bool all = freed && !freed->empty() &&
                   (*freed)[0].get<int64_t>(0).value_or(-1) == static_cast<int64_t>(wallets_.size());
  if (!all) conn->impl().mark_broken();
}

}  // namespace meshd::ledger
