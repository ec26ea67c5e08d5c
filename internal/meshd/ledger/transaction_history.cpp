// A wallet's history, newest first, a page at a time: from the transaction
// index, or from the raw ttx table where the index does not exist.
#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::ledger {

namespace {

constexpr int64_t kDefaultPageLimit = 50;
// With the extra look-ahead row, one query reads at most 101 rows.
constexpr int64_t kMaxPageLimit = 100;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes only the lower-case form that encode(tx_hash, 'hex') puts into TxID, two digits to a byte:
// "0a" passes, while "", "abc" and "AB" fail. A hash that passes can be decoded by the database
// without an error.
bool isHex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One source of history rows: its table, key columns and the page's source name.
struct historySource {
  // Ends in an open WHERE clause, since pageQuery appends its conditions with AND. The eight
  // columns must keep their order because listFrom reads them by index.
  std::string_view select;  // rows of the wallet ($1), newest first, keyset-paged
  std::string_view source;
  // When false, listFrom works out the direction from the sender, and pageQuery leaves direction
  // out of both the tie-break and the ordering.
  bool directed;  // rows carry their own direction
};

// Columns: tx id, direction, sender, receiver, counterparty, amount, created_at, memo.
constexpr historySource kIndexSource{
    "SELECT encode(tx_hash, 'hex'), direction::text, sender, receiver, counterparty, amount::text, "
    "created_at,"
    " COALESCE(BTRIM(memo::text), '') FROM wallet_transaction_index WHERE wallet_id = $1",
    "legacy_wallet_transaction_index", true};
// The parentheses around the OR matter: without them the appended cursor condition would bind to
// the receiver test alone, and sent rows would come back on every page.
constexpr historySource kTTXSource{
    "SELECT encode(tx_hash, 'hex'), '', sender, receiver, '', amount::text, created_at,"
    " COALESCE(BTRIM(memo::text), '') FROM ttx WHERE (sender = $1 OR receiver = $1)",
    "legacy_ttx", false};

// The source's rows strictly older than the cursor, newest first (params gets
// the cursor's values after the wallet id).
std::string pageQuery(const historySource& src, const transactionCursor& cursor,
                      std::vector<platform::db::Param>& params) {
  // Binds a value and returns its placeholder, numbered by the new size of params. The wallet id
  // is already $1, so the first call gives $2, and text and values stay in step.
  auto next = [&params](platform::db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  std::string sql(src.select);
  // A time without a hash means that the previous page did not end inside a group of equal times,
  // so a strict comparison neither repeats nor skips a row.
  if (cursor.Given && cursor.TxHashHex.empty()) {
    sql += " AND created_at < " + next(cursor.CreatedAt);
  } else if (cursor.Given) {
    // The placeholders are kept in locals because each is used more than once. A cursor
    // "17:ab:out" on the index binds 17 as $2, ab as $3 and out as $4, and asks for an older time,
    // or the same time with a smaller hash, or the same hash with a smaller direction.
    std::string c = next(cursor.CreatedAt);
    std::string h = "decode(" + next(cursor.TxHashHex) + ", 'hex')";
    std::string tie = "tx_hash < " + h;
    // Two index rows can share time and hash and differ only in direction. In descending order
    // "out" comes before "in", so a cursor that stopped at "out" must still let the "in" row
    // through.
    if (src.directed && !cursor.Direction.empty())
      tie = "(" + tie + " OR (tx_hash = " + h + " AND direction::text < " + next(cursor.Direction) + "))";
    sql += " AND (created_at < " + c + " OR (created_at = " + c + " AND " + tie + "))";
  }
  // The sort keys must match the cursor's comparisons key for key, or pages would overlap or leave
  // gaps. Direction is compared as text in both places, since an enum would sort by its declared
  // order.
  sql += src.directed ? " ORDER BY created_at DESC, tx_hash DESC, direction::text DESC"
                      : " ORDER BY created_at DESC, tx_hash DESC";
  return sql;
}

// Runs one page query against one source. A database error is returned unwrapped, because
// ListTransactions reads its SQLSTATE to choose the fallback.
platform::Result<WalletTransactionPage> listFrom(const platform::Context& ctx, platform::db::Pool& pool,
                                                 const historySource& src, const std::string& walletID,
                                                 int64_t limit, const transactionCursor& cursor) {
  std::vector<platform::db::Param> params{walletID};
  std::string sql = pageQuery(src, cursor, params);
  // One row beyond the page tells whether the next page starts inside the last row's microsecond.
  params.emplace_back(limit + 1);
  // The limit is bound after the cursor's values, so its number varies: $2 without a cursor, $5
  // with a full cursor on the index.
  sql += " LIMIT $" + std::to_string(params.size());
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));

  WalletTransactionPage page;
  page.WalletID = walletID;
  page.Source = std::string(src.source);
  page.UpdatedAtUnix = nowUnix();
  int n = rows->size();
  // Stops at limit, so the look-ahead row is never returned to the caller.
  for (int i = 0; i < n && i < limit; ++i) {
    auto row = (*rows)[i];
    auto created = row.get<int64_t>(6);
    if (!created) return std::unexpected(std::move(created.error()));
    LedgerTransaction t;
    t.TxID = std::string(row.text(0));
    t.TxType = "transfer";
    t.FromWalletID = std::string(row.text(2));
    t.ToWalletID = std::string(row.text(3));
    // For ttx rows the wallet's side is found by comparing the sender. A transfer from a wallet to
    // itself matches the first test and is listed once, as "out".
    if (src.directed) {
      t.Direction = std::string(row.text(1));
      t.CounterpartyID = std::string(row.text(4));
    } else if (t.FromWalletID == walletID) {
      t.Direction = "out";
      t.CounterpartyID = t.ToWalletID;
    } else {
      t.Direction = "in";
      t.CounterpartyID = t.FromWalletID;
    }
    t.AmountUnits = frame::normalizeIntegerString(row.text(5));
    t.Status = "settled";
    t.Memo = std::string(frame::trimSpace(row.text(7)));
    t.CreatedAtUnix = *created;
    t.SettledAtUnix = *created;
    page.Transactions.push_back(std::move(t));
  }
  // A page that is not full is the last one and gets no cursor. A page that is exactly full gets
  // one even when no row follows, so the next page may be empty.
  if (limit > 0 && static_cast<int64_t>(page.Transactions.size()) == limit) {
    const LedgerTransaction& last = page.Transactions.back();
    page.NextCursor = std::to_string(last.CreatedAtUnix);
    if (n > limit) {
      auto next = (*rows)[static_cast<int>(limit)].get<int64_t>(6);
      // The cursor names the row only when the page cuts through equal times. With limit 2, times
      // 9, 7, 7 give "7:hash:direction" from the index, while 9, 7, 5 give just "7".
      if (next && *next == last.CreatedAtUnix) {
        page.NextCursor += ":" + last.TxID;
        if (src.directed) page.NextCursor += ":" + last.Direction;
      }
    }
  }
  return page;
}

}  // namespace

// Accepts the forms that listFrom writes: "time", "time:hash" and "time:hash:direction". Empty
// text is no error and leaves Given false, which means the first page.
platform::Result<transactionCursor> parseTransactionCursor(std::string_view text) {
  transactionCursor c;
  text = frame::trimSpace(text);
  if (text.empty()) return c;
  std::string_view created = text.substr(0, text.find(':'));
  auto at = frame::parseDecimalInt64(created);
  // The explicit sign test also refuses "+5" and "-0", which a check of the number alone would let
  // through.
  if (!at || *at < 0 || created.front() == '+' || created.front() == '-')
    return std::unexpected(ledgerInvalidAmountError());
  c.Given = true;
  c.CreatedAt = *at;
  // Equal sizes mean that no colon was found. "17:" is one character longer than its time, so it
  // goes on and fails as an empty hash.
  if (created.size() == text.size()) return c;
  std::string_view rest = text.substr(created.size() + 1);
  std::string_view hash = rest.substr(0, rest.find(':'));
  if (!isHex(hash)) return std::unexpected(ledgerInvalidAmountError());
  c.TxHashHex = std::string(hash);
  if (hash.size() == rest.size()) return c;
  std::string_view direction = rest.substr(hash.size() + 1);
  // Everything after the second colon must be the direction, so "17:ab:out:x" is refused here as
  // "out:x".
  if (direction != "out" && direction != "in") return std::unexpected(ledgerInvalidAmountError());
  c.Direction = std::string(direction);
  return c;
}

// The wallet is checked before the cursor, so an unknown wallet with a bad cursor is reported as
// not found.
platform::Result<WalletTransactionPage> SQLWalletLedgerRepository::ListTransactions(
    const platform::Context& ctx, std::string_view walletIDText, int64_t limit, std::string_view cursorText) {
  std::string walletID(frame::trimSpace(walletIDText));
  if (!wallets::isWalletID(walletID)) return std::unexpected(ledgerWalletNotFoundError());
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());
  {
    // The inner block ends this connection's lifetime before listFrom acquires its own, so one
    // request does not hold two at once.
    auto conn = pool_->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows =
        conn->query(ctx, "SELECT EXISTS (SELECT 1 FROM wallet_keys WHERE wallet_id = $1)", {walletID});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("wallet lookup"));
    auto registered = (*rows)[0].get<bool>(0);
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered) return std::unexpected(ledgerWalletNotFoundError());
  }
  // After these two steps the limit is between 1 and 100, which listFrom relies on: 0 and -3
  // become 50, and 250 becomes 100.
  if (limit <= 0) limit = kDefaultPageLimit;
  if (limit > kMaxPageLimit) limit = kMaxPageLimit;
  auto cursor = parseTransactionCursor(cursorText);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto page = listFrom(ctx, *pool_, kIndexSource, walletID, limit, *cursor);
  // 42P01 is PostgreSQL's code for an undefined table. Any other error goes back to the caller,
  // and an index that exists but has no rows for the wallet gives an empty page without a look at
  // ttx.
  if (page || page.error().sqlstate() != "42P01") return page;
  // The same cursor serves here: a direction in it is ignored because this source is not directed.
  return listFrom(ctx, *pool_, kTTXSource, walletID, limit, *cursor);
}

}  // namespace meshd::ledger
