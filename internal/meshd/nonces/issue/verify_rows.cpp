/*
 * Holds the SQL behind a nonce verify. Each function borrows one connection through onConn and
 * reports three outcomes apart: a database error, nothing found or deleted, and success. The
 * consuming deletes repeat the billing and server conditions in their WHERE clause and go by the
 * number of rows removed, so a lookup made earlier need not still be true. The append consume also
 * writes the commit record that fetchWalletNonceConsumed later reads for repeated requests.
 */
#include "meshd/nonces/issue/verify_rows.h"

#include "meshd/nonces/hot_statements.h"
#include "platform/db/tx.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;

// scanRecord reads these columns by position, 0 to 8, so both must change together. NULLs become
// defaults: 1 block, 0 bytes, and creation time 0, which the route takes as never expiring. The
// floor matters because a bigint cast rounds: 100.9 gives 100 here, not 101.
constexpr std::string_view kRecordColumns =
    "nonce_id, type, COALESCE(blocks_count, 1), COALESCE(total_bytes, 0),"
    " COALESCE(floor(extract(epoch FROM created))::bigint, 0), COALESCE(dsr_rule_id, 0), "
    "COALESCE(delegate_pubkey, ''),"
    " server_id, billing_pending";

// A NULL parameter switches the server filter off in the deletes. An empty list becomes an empty
// array instead, which matches no server.
db::Param serversParam(const walletNonceServers& servers) {
  return servers ? db::Param(db::array_literal(*servers)) : db::Param(std::nullopt);
}

// Without withServer, columns 7 and 8 are not touched, and ServerID and BillingPending keep their
// defaults. Such a record says nothing about its server or billing.
platform::Result<walletNonceVerifyRecord> scanRecord(const db::Row& r, bool withServer) {
  walletNonceVerifyRecord out;
  out.NonceID = std::string(r.text(0));
  out.NonceType = std::string(r.text(1));
  auto blocks = r.get<int64_t>(2), bytes = r.get<int64_t>(3), created = r.get<int64_t>(4),
       rule = r.get<int64_t>(5);
  // One unreadable number fails the whole record, so a damaged row is not taken for one with
  // default amounts.
  if (!blocks || !bytes || !created || !rule) {
    return platform::fail(platform::ErrorCode::Internal, "wallet nonce row: unreadable numbers");
  }
  out.BlocksCount = *blocks;
  out.TotalBytes = *bytes;
  out.CreatedTS = *created;
  out.DSRRuleID = *rule;
  out.DelegateKey = std::string(r.text(6));
  if (withServer) {
    out.ServerID = std::string(r.text(7));
    auto pending = r.get<bool>(8);
    if (!pending) return platform::fail(platform::ErrorCode::Internal, "wallet nonce row: unreadable flag");
    out.BillingPending = *pending;
  }
  return out;
}

// The connection is held until f returns. The return type is that of f, so a failed acquire comes
// back as an error of the same Result type the callback would give.
template <class F>
auto onConn(db::Pool& pool, const platform::Context& ctx, F&& f) -> decltype(f(std::declval<db::Conn&>())) {
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return f(*conn);
}

}  // namespace

platform::Result<std::optional<walletNonceVerifyRecord>> fetchWalletNonce(db::Pool& pool,
                                                                          const platform::Context& ctx,
                                                                          std::string_view nonceID,
                                                                          std::string_view scope) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Result<std::optional<walletNonceVerifyRecord>> {
    // The scope only picks between two fixed conditions, and the id is bound as a parameter. A
    // nonce of the other kind looks absent: a 'read' row asked for with "append" gives an empty
    // optional.
    const std::string sql =
        "SELECT " + std::string(kRecordColumns) + " FROM wallet_nonce WHERE nonce_id = $1 AND " +
        (scope == "append" ? "type IN ('append', 'write')" : "type = 'read'") + " LIMIT 1";
    auto rows = c.query(ctx, sql, {std::string(nonceID)});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet nonce lookup"));
    if (rows->empty()) return std::optional<walletNonceVerifyRecord>{};
    auto rec = scanRecord((*rows)[0], true);
    if (!rec) return std::unexpected(std::move(rec.error()));
    return std::optional<walletNonceVerifyRecord>(std::move(*rec));
  });
}

platform::Result<std::optional<walletNonceConsumedRecord>> fetchWalletNonceConsumed(
    db::Pool& pool, const platform::Context& ctx, std::string_view nonceID) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Result<std::optional<walletNonceConsumedRecord>> {
    // A NULL hash is read as empty, which the append path accepts for any commit. The expiry is
    // cast without floor, so it is rounded to the nearest second.
    auto rows = c.query(ctx,
                        "SELECT COALESCE(commit_hash, ''), extract(epoch FROM expires_at)::bigint"
                        " FROM wallet_nonce_consumed WHERE nonce_id = $1 AND type = 'append'",
                        {std::string(nonceID)});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet nonce commit record lookup"));
    if (rows->empty()) return std::optional<walletNonceConsumedRecord>{};
    auto expires = (*rows)[0].get<int64_t>(1);
    if (!expires) return std::unexpected(std::move(expires.error()));
    return std::optional<walletNonceConsumedRecord>(
        walletNonceConsumedRecord{std::string((*rows)[0].text(0)), *expires});
  });
}

platform::Result<std::optional<walletNonceVerifyRecord>> consumeWalletNonceReadAtomic(
    db::Pool& pool, const platform::Context& ctx, std::string_view nonceID, int64_t blocks,
    const walletNonceServers& servers) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Result<std::optional<walletNonceVerifyRecord>> {
    // The statement text and its parameters come from the hot statements and must agree with each
    // other. Its result has to start with the first seven columns of kRecordColumns, in that
    // order.
    auto rows = c.query(ctx, kAtomicConsumeSQL, atomicConsumeParams(nonceID, blocks, servers));
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet nonce atomic consume"));
    // No row gives no reason, so the read path follows up with an ordinary lookup.
    if (rows->empty()) return std::optional<walletNonceVerifyRecord>{};
    auto rec = scanRecord((*rows)[0], false);
    if (!rec) return std::unexpected(std::move(rec.error()));
    return std::optional<walletNonceVerifyRecord>(std::move(*rec));
  });
}

platform::Result<bool> consumeWalletNonce(db::Pool& pool, const platform::Context& ctx,
                                          std::string_view nonceID, const walletNonceServers& servers) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Result<bool> {
    // The type is not tested here, so callers must have looked the nonce up as a read one first.
    // Of several concurrent deletes of one row, one counts 1 and the rest 0, which makes the nonce
    // single-use.
    auto n = c.exec(ctx,
                    "DELETE FROM wallet_nonce WHERE nonce_id = $1 AND NOT billing_pending"
                    " AND ($2::text[] IS NULL OR server_id = ANY($2::text[]))",
                    {std::string(nonceID), serversParam(servers)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("wallet nonce consume"));
    return *n > 0;
  });
}

platform::Result<bool> consumeWalletNonceAppend(db::Pool& pool, const platform::Context& ctx,
                                                std::string_view nonceID, std::string_view commitHash,
                                                const walletNonceServers& servers) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Result<bool> {
    // Delete and commit record share a transaction, so a nonce is not spent without the record
    // that lets its request be repeated.
    auto tx = c.begin(ctx);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto n = tx->exec(ctx,
                      "DELETE FROM wallet_nonce WHERE nonce_id = $1 AND type IN ('append', 'write')"
                      " AND NOT billing_pending AND ($2::text[] IS NULL OR server_id = ANY($2::text[]))",
                      {std::string(nonceID), serversParam(servers)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("wallet nonce append consume"));
    // Nothing matched, so the transaction ends without a commit record; writing one would make an
    // unspent or foreign nonce look used.
    if (*n == 0) {
      if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
      return false;
    }
    // The type is stored as 'append' even for a 'write' nonce, because the commit record lookup
    // filters on that value. An empty hash is stored as NULL. If a record for this id exists, its
    // hash and expiry are replaced, and its created_at stays.
    auto rec = tx->exec(
        ctx,
        "INSERT INTO wallet_nonce_consumed (nonce_id, type, commit_hash, server_tx_hash, relay_tx_hash,"
        " created_at, expires_at) VALUES ($1, 'append', NULLIF($2, ''), NULL, NULL, now(),"
        " now() + interval '10 minutes') ON CONFLICT (nonce_id) DO UPDATE"
        " SET commit_hash = EXCLUDED.commit_hash, expires_at = EXCLUDED.expires_at",
        {std::string(nonceID), std::string(commitHash)});
    if (!rec) return std::unexpected(std::move(rec.error()).wrap("wallet nonce commit record"));
    if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
    return true;
  });
}

// Deletes whatever the billing state or server, so the caller must check these first, as the route
// does before expiring a nonce. A row already gone counts as success.
platform::Status deleteWalletNonce(db::Pool& pool, const platform::Context& ctx, std::string_view nonceID) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Status {
    auto n = c.exec(ctx, "DELETE FROM wallet_nonce WHERE nonce_id = $1", {std::string(nonceID)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("wallet nonce expire delete"));
    return {};
  });
}

// The nonce row itself is not touched, and a missing commit record is no error.
platform::Status deleteWalletNonceConsumed(db::Pool& pool, const platform::Context& ctx,
                                           std::string_view nonceID) {
  return onConn(pool, ctx, [&](db::Conn& c) -> platform::Status {
    auto n = c.exec(ctx, "DELETE FROM wallet_nonce_consumed WHERE nonce_id = $1", {std::string(nonceID)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("wallet nonce commit record delete"));
    return {};
  });
}

}  // namespace meshd::nonces
