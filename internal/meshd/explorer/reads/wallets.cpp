// The wallet list over the balance cache, one wallet's detail, its newest
// transactions and its registered keys.
#include <iterator>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::explorer {

namespace {

namespace db = platform::db;

// Sort names a payload may use, several sharing one column. The values are column references
// carrying the alias w, so they only work in a statement that names wallet_balance_cache as w.
const explorerSortMap& walletSorts() {
  static const explorerSortMap sorts = {
      {"wallet_id", "w.wallet_id"}, {"wallet", "w.wallet_id"},   {"balance", "w.balance"},
      {"updated_at", "w.updated_at"}, {"updated", "w.updated_at"},
  };
  return sorts;
}

// Each name serves both as a wallet_keys column and as the key in the returned object, and its
// index here is its column position in the row. A name that the table lacks would fail the whole
// statement, and explorerWalletPublicKeys would then return nothing for every wallet.
constexpr std::string_view kKeyColumns[] = {"public_key",     "wallet_public_key_ed25519", "sign_public_key",
                                            "sign_public_key_algorithm", "kem_public_key",
                                            "kem_public_key_algorithm",  "crypto_profile"};

// Fills the page's sent and received counts from one grouped query; on any
// failure the counts stay as they are.
void explorerAttachWalletTxCounts(frame::App& app, const platform::Context& ctx,
                                  std::vector<explorerWalletRow>& rows) {
  // With no rows the list below would be empty, and "IN ()" is a syntax error in PostgreSQL.
  if (rows.empty() || !frame::explorerTableExists(app, ctx, "ttx")) return;
  std::vector<db::Param> args;
  std::string list;
  // The number is taken after the argument is added, so numbering starts at $1: three wallets give
  // "$1, $2, $3". Both IN lists reuse these placeholders, so each id is bound once.
  for (const auto& row : rows) {
    args.emplace_back(row.WalletID);
    if (!list.empty()) list += ", ";
    fmt::format_to(std::back_inserter(list), "${}", args.size());
  }
  // Senders and receivers are grouped apart and then summed per wallet: 3 sent and 2 received
  // arrive as (3, 0) and (0, 2) and leave as (3, 2). A transfer from a wallet to itself counts on
  // both sides. SUM over bigint yields numeric, hence the casts back for the int64_t reads.
  const std::string sql =
      "SELECT wallet_id, SUM(sent_count)::bigint, SUM(received_count)::bigint FROM ("
      "SELECT sender AS wallet_id, COUNT(*) AS sent_count, 0 AS received_count FROM ttx WHERE sender IN (" +
      list +
      ") GROUP BY sender UNION ALL "
      "SELECT receiver AS wallet_id, 0 AS sent_count, COUNT(*) AS received_count FROM ttx WHERE receiver IN (" +
      list + ") GROUP BY receiver) u GROUP BY wallet_id";
  auto result = explorerQuery(app, ctx, sql, args);
  if (!result) return;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts;
  for (auto r : *result) {
    auto sent = r.get<int64_t>(1);
    auto received = r.get<int64_t>(2);
    // One unreadable row costs only its own wallet its counts.
    if (!sent || !received) continue;
    counts[std::string(r.text(0))] = {*sent, *received};
  }
  // Matched by id, since the grouped result has no set order. A wallet without transactions is
  // absent from it and keeps the zeros it was built with.
  for (auto& row : rows) {
    auto it = counts.find(row.WalletID);
    if (it == counts.end()) continue;
    row.SentCount = it->second.first;
    row.ReceivedCount = it->second.second;
  }
}

}  // namespace

// Counts the filtered wallets, reads one page of them, then adds the transaction counts. A failed
// count or page read fails the list, but failed transaction counts do not: those wallets show 0.
platform::Result<Json> explorerWalletsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                    const Json& payload, int64_t defaultPerPage,
                                                    int64_t maxPerPage) {
  const explorerPageBounds b = explorerPaginationInputBounded(payload, defaultPerPage, maxPerPage);
  if (!frame::explorerTableExists(app, ctx, "wallet_balance_cache"))
    return explorerListPage(Json::array(), b, 0, "exact");
  explorerWhere where = explorerWalletWhere(payload);
  const std::string order = explorerOrderSQL(payload, walletSorts(), "balance", "DESC", "w.wallet_id", "ASC");
  std::vector<explorerWalletRow> page;
  int64_t total = 0;
  {
    // The connection lives only in this block, so it is released before
    // explorerAttachWalletTxCounts queries through app; one request need not hold two at once.
    auto conn = explorerConn(app, ctx);
    if (!conn) return std::unexpected(std::move(conn.error()).wrap("explorer wallets"));
    auto count = conn->query(ctx, "SELECT COUNT(*) FROM wallet_balance_cache w " + where.Text, where.Args);
    if (!count) return std::unexpected(std::move(count.error()).wrap("explorer wallets count"));
    if (!count->empty()) {
      auto n = (*count)[0].get<int64_t>(0);
      if (!n) return std::unexpected(std::move(n.error()).wrap("explorer wallets count"));
      total = *n;
    }
    // The filter's arguments keep their places and the page's two follow them: with two filter
    // arguments the statement ends in LIMIT $3 OFFSET $4.
    const size_t n = where.Args.size();
    std::vector<db::Param> args = where.Args;
    args.emplace_back(b.PerPage);
    args.emplace_back(b.Offset);
    auto rows = conn->query(ctx,
                            "SELECT w.wallet_id, w.balance::text AS balance_text, w.updated_at::text AS updated_text"
                            " FROM wallet_balance_cache w " +
                                where.Text + " ORDER BY " + order + " LIMIT $" + std::to_string(n + 1) +
                                " OFFSET $" + std::to_string(n + 2),
                            args);
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer wallets"));
    for (auto r : *rows) {
      // A null in any of the three columns fails the whole list, unlike explorerWalletDetail,
      // which reads nulls as empty text.
      for (int c = 0; c < 3; ++c)
        if (r.is_null(c)) return std::unexpected(r.null_value(c));
      page.push_back({std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2)), 0, 0});
    }
  }
  explorerAttachWalletTxCounts(app, ctx, page);
  Json items = Json::array();
  for (const auto& row : page) items.push_back(explorerPublicWalletRow(row));
  return explorerListPage(std::move(items), b, total, "exact");
}

// A missing table and a failed read both give an empty array, so callers cannot tell either from a
// wallet with no transactions.
Json explorerWalletTransactions(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                                int64_t limit) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "ttx")) return out;
  // An out-of-range limit falls back to 100 rather than to the nearest bound: 500 stays 500, but
  // 501 becomes 100.
  if (limit < 1 || limit > 500) limit = 100;
  // The cast column is itself output as created_at, so a bare name in ORDER BY would sort by the
  // text; the ttx prefix keeps the sort on the table's column. The hash settles equal times.
  auto rows = explorerQuery(app, ctx,
                            "SELECT LOWER(encode(tx_hash, 'hex')), sender, receiver, amount::text, created_at::text,"
                            " BTRIM(COALESCE(memo, '')) FROM ttx WHERE sender = $1 OR receiver = $1"
                            " ORDER BY ttx.created_at DESC, tx_hash DESC LIMIT $2",
                            {std::string(walletID), limit});
  if (!rows) return out;
  for (auto r : *rows)
    out.push_back(
        explorerPublicTransactionRow(r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), walletID));
  return out;
}

// Nothing is returned for a missing table, a failed read or a wallet without a row alike.
std::optional<Json> explorerWalletPublicKeys(frame::App& app, const platform::Context& ctx,
                                             std::string_view walletID) {
  if (!frame::explorerTableExists(app, ctx, "wallet_keys")) return std::nullopt;
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(kKeyColumns); ++i) {
    if (i) sql += ", ";
    sql += "COALESCE(" + std::string(kKeyColumns[i]) + ", '')";
  }
  sql += " FROM wallet_keys WHERE wallet_id = $1 LIMIT 1";
  auto rows = explorerQuery(app, ctx, sql, {std::string(walletID)});
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  Json keys = Json::object();
  for (size_t i = 0; i < std::size(kKeyColumns); ++i) {
    // Null and blank columns both end up as JSON null, so every key is present in the object.
    const std::string v(frame::trimSpace(r.text(static_cast<int>(i))));
    keys.set(std::string(kKeyColumns[i]), v.empty() ? Json() : Json(v));
  }
  return keys;
}

// Joins the cached balance, statistics, keys and newest transactions of one wallet. An empty
// optional means no source knew the wallet; errors come only from the balance and statistics
// reads.
platform::Result<std::optional<Json>> explorerWalletDetail(frame::App& app, const platform::Context& ctx,
                                                           std::string_view walletID) {
  const std::string id(walletID);
  // Kept apart from the balance text, which is also empty when the row exists with a null balance.
  bool cached = false;
  std::string cachedID = id, balance, updatedAt;
  if (frame::explorerTableExists(app, ctx, "wallet_balance_cache")) {
    auto rows = explorerQuery(app, ctx,
                              "SELECT wallet_id, COALESCE(balance::text, ''), COALESCE(updated_at::text, '')"
                              " FROM wallet_balance_cache WHERE wallet_id = $1 LIMIT 1",
                              {id});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer wallet"));
    if (!rows->empty()) {
      cached = true;
      cachedID = std::string((*rows)[0].text(0));
      balance = std::string((*rows)[0].text(1));
      updatedAt = std::string((*rows)[0].text(2));
    }
  }
  // These zeros stand when there is no ttx table, so the answer keeps its shape.
  Json stats = Json::obj({{"transactions_total", 0},
                          {"sent_count", 0},
                          {"received_count", 0},
                          {"sent_amount", "0.000000000"},
                          {"received_amount", "0.000000000"},
                          {"first_tx_at", Json()},
                          {"latest_tx_at", Json()}});
  int64_t transactionsTotal = 0;
  if (frame::explorerTableExists(app, ctx, "ttx")) {
    // A transfer to itself counts once in the total but in both sent and received: 3 sent to
    // others, 1 to itself and 2 from others give 6, 4 and 3. With no matches the aggregates still
    // return one row, of zeros.
    auto rows = explorerQuery(app, ctx,
                              "SELECT COUNT(*), COUNT(*) FILTER (WHERE sender = $1),"
                              " COUNT(*) FILTER (WHERE receiver = $1),"
                              " COALESCE(SUM(amount) FILTER (WHERE sender = $1), 0)::text,"
                              " COALESCE(SUM(amount) FILTER (WHERE receiver = $1), 0)::text,"
                              " COALESCE(MIN(created_at), 0)::text, COALESCE(MAX(created_at), 0)::text"
                              " FROM ttx WHERE sender = $1 OR receiver = $1",
                              {id});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer wallet statistics"));
    if (!rows->empty()) {
      auto r = (*rows)[0];
      auto total = r.get<int64_t>(0);
      auto sent = r.get<int64_t>(1);
      auto received = r.get<int64_t>(2);
      if (!total || !sent || !received)
        return std::unexpected(platform::Error("explorer wallet statistics: unreadable counts"));
      transactionsTotal = *total;
      stats = Json::obj({{"transactions_total", *total},
                         {"sent_count", *sent},
                         {"received_count", *received},
                         {"sent_amount", frame::formatUnitsToDecimal9(r.text(3))},
                         {"received_amount", frame::formatUnitsToDecimal9(r.text(4))},
                         {"first_tx_at", explorerFormatMicroTimestamp(r.text(5))},
                         {"latest_tx_at", explorerFormatMicroTimestamp(r.text(6))}});
    }
  }
  std::optional<Json> keys = explorerWalletPublicKeys(app, ctx, id);
  // A failed key read looks like no keys here, so a wallet known only by its keys is then reported
  // as unknown.
  if (!cached && !keys && transactionsTotal == 0) return std::optional<Json>();
  const std::string_view bal = frame::trimSpace(balance);
  // The remaining reads run only once the wallet is known. The list stops at 100 transactions
  // while the statistics cover them all.
  return std::optional<Json>(Json::obj({{"wallet_id", cachedID},
                                        {"balance", frame::formatDecimal9(bal.empty() ? "0" : bal)},
                                        {"updated_at", cached ? explorerPublicDBTime(updatedAt) : Json()},
                                        {"keys", keys ? std::move(*keys) : Json()},
                                        {"stats", std::move(stats)},
                                        {"transactions", explorerWalletTransactions(app, ctx, id, 100)},
                                        {"dsr_rules", explorerDSRRulesByWallet(app, ctx, id, 100)},
                                        {"zk_transactions", Json::array()}}));
}

}  // namespace meshd::explorer
