/*
 * Answers a wallet info request by gathering the requested parts into one JSON object.
 * handleWalletInfo checks the wallet id and the include list, then calls one reader per part, all
 * under a single deadline, and puts each result under the part's name. The readers use the
 * database pool or the wallet ledger repository, and several give an empty result when their table
 * or pool is absent. An actual read failure in any part ends the whole request with an error, so a
 * 200 answer holds each part listed in included.
 */
#include "meshd/wallets/finance/wallet_info.h"

#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/delegated_spend_rules.h"

#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/db/rows.h"

namespace meshd::wallets {

using namespace std::chrono_literals;
using frame::member;
using platform::json::Json;

namespace {

// One budget for the whole request: the context is made once and passed to each part in turn, so a
// slow part leaves less time for those after it.
constexpr auto kInfoTimeout = 2500ms;
// Both the page size of the history and the cap on zk items; the offset and the page count are
// computed from it as well.
constexpr int64_t kPageRows = 100;
// Serves as the accepted names and as the default selection, in this order. A new name also needs
// its own branch in handleWalletInfo, where the final else treats whatever is left as zk.
constexpr std::string_view kParts[] = {"balance", "transactions", "dsr-list", "zk"};

// The match is exact and case-sensitive, so Balance is refused while balance is accepted.
bool knownPart(std::string_view p) {
  for (auto k : kParts)
    if (k == p) return true;
  return false;
}

// One history item from a row of (hash hex, sender, receiver, amount, created_at, memo).
Json historyItem(const platform::db::Row& row, int hash, int sender, int receiver, int amount, int created,
                 int memo) {
  // A created_at that does not parse becomes 0, which walletInfoFormatMicrotime turns into null,
  // so one bad time does not drop the item.
  return Json::obj(
      {{"tx_hash", std::string(row.text(hash))},
       {"sender", std::string(row.text(sender))},
       {"receiver", std::string(row.text(receiver))},
       {"amount", frame::formatUnitsToDecimal9(row.text(amount))},
       {"created_at", walletInfoFormatMicrotime(frame::parseDecimalInt64(row.text(created)).value_or(0))},
       {"memo", std::string(row.text(memo))}});
}

}  // namespace

// Empty pieces are kept for the caller to judge: "a, b," gives "a", "b" and "", and an empty text
// gives one empty piece.
std::vector<std::string> splitWalletInfoInclude(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    out.emplace_back(frame::trimSpace(
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    // The test comes after the piece is stored, so the text behind the last comma is included.
    // When the text ends in a comma, at equals its length, which substr accepts and answers with
    // an empty view.
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// The flag is false only for an unknown name; a missing, null or blank include selects all parts.
// Array elements may hold commas too: ["balance, zk", "balance"] gives balance and zk, in order of
// first appearance.
std::pair<std::vector<std::string>, bool> walletInfoIncludeParts(const Json* include) {
  const std::vector<std::string> all(std::begin(kParts), std::end(kParts));
  if (!include || include->is_null()) return {all, true};
  if (!include->is_array() && frame::trimSpace(frame::valueToLegacyString(*include)).empty())
    return {all, true};
  std::vector<std::string> pieces;
  if (include->is_array()) {
    for (const auto& el : include->as_array())
      for (auto& p : splitWalletInfoInclude(frame::valueToLegacyString(el))) pieces.push_back(std::move(p));
  } else {
    pieces = splitWalletInfoInclude(frame::valueToLegacyString(*include));
  }
  std::vector<std::string> out;
  for (auto& p : pieces) {
    if (p.empty()) continue;
    // One unknown name refuses the entire list, including the valid names before it.
    if (!knownPart(p)) return {{}, false};
    bool seen = false;
    // Duplicates are dropped so that no part is read twice or repeated in included. A linear scan
    // is enough, because out can hold no more than the known names.
    for (const auto& o : out) seen = seen || o == p;
    if (!seen) out.push_back(std::move(p));
  }
  // Reached when there were no names at all, as with an empty array or a text of commas only; this
  // counts as no selection, not as an error.
  if (out.empty()) return {all, true};
  return {out, true};
}

// Invalid input falls back silently: "3" gives 3, while "0", "-2" and "x" give def. A returned
// page is therefore at least 1 whenever def is.
int64_t parsePayloadPage(const Json& payload, std::string_view key, int64_t def) {
  const Json* v = payload.find(key);
  if (!v) return def;
  auto n = frame::parseDecimalInt64(frame::trimSpace(frame::valueToLegacyString(*v)));
  return n && *n > 0 ? *n : def;
}

// Values below one full second, negative ones included, mean no time and become null. Otherwise
// the fraction is dropped: 1700000000123456 is formatted from 1700000000 seconds.
Json walletInfoFormatMicrotime(int64_t micros) {
  if (micros < 1000000) return Json();
  return frame::unixDateTimeUTC(micros / 1000000);
}

// Returns an empty string on each failure, so a missing setting or an unreachable database does
// not fail the balance that uses it.
std::string walletInfoRelayWalletID(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "settings")) return "";
  auto conn = pool->acquire(ctx);
  if (!conn) return "";
  auto rows = conn->query(ctx, "SELECT value FROM settings WHERE key = 'wallet_id' LIMIT 1");
  if (!rows || rows->empty()) return "";
  return std::string((*rows)[0].text(0));
}

// The wallet_id inside this part is the one from the node's settings, not the wallet asked about;
// that one stands at the top level of the answer.
platform::Result<Json> walletInfoBalance(frame::App& app, const platform::Context& ctx,
                                         std::string_view walletID) {
  auto balance = ledger::walletLedgerRepository(app)->GetBalance(ctx, walletID);
  if (!balance) {
    // A wallet the ledger does not know is a successful answer with balance false, which keeps it
    // distinct from a zero balance. Other ledger errors go up to the caller.
    if (ledger::isLedgerError(balance.error(), ledger::ledgerWalletNotFoundError()))
      return Json::obj({{"balance", false}});
    return platform::fail(std::move(balance.error()));
  }
  Json out = Json::obj({{"balance", frame::formatUnitsToDecimal9(balance->TotalUnits)},
                        {"wallet_id", walletInfoRelayWalletID(app, ctx)}});
  // The key is present only when such a wallet is set, so readers must expect it to be missing.
  if (std::string dev = zkDevFundWallet(app, ctx); !dev.empty()) out["zk_dev_fund_wallet_id"] = dev;
  return out;
}

platform::Result<Json> walletInfoTransactionsFromLedger(frame::App& app, const platform::Context& ctx,
                                                        std::string_view walletID, int64_t page) {
  if (page < 1) page = 1;
  Json items = Json::array();
  auto listed = ledger::walletLedgerRepository(app)->ListTransactions(ctx, walletID, kPageRows, "");
  if (!listed) {
    // An unknown wallet simply has no history and gets an empty list; only other errors fail the
    // part.
    if (!ledger::isLedgerError(listed.error(), ledger::ledgerWalletNotFoundError()))
      return platform::fail(std::move(listed.error()));
  } else {
    for (const auto& tx : listed->Transactions)
      items.push_back(Json::obj({{"tx_hash", tx.TxID},
                                 {"sender", tx.FromWalletID},
                                 {"receiver", tx.ToWalletID},
                                 {"amount", frame::formatUnitsToDecimal9(tx.AmountUnits)},
                                 {"created_at", walletInfoFormatMicrotime(tx.CreatedAtUnix)},
                                 {"memo", tx.Memo}}));
  }
  return Json::obj({{"transactions", std::move(items)}, {"page", page}, {"pages", 0}});
}

// Uses the index table when the node has it and the ledger otherwise. Both paths return the same
// three keys, so the caller need not know which one answered.
platform::Result<Json> walletInfoTransactions(frame::App& app, const platform::Context& ctx,
                                              std::string_view walletID, int64_t page) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_transaction_index"))
    return walletInfoTransactionsFromLedger(app, ctx, walletID, page);
  if (page < 1) page = 1;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet info transactions"));
  // tx_hash breaks ties between equal times; without it, rows sharing a created_at could move
  // between pages from one request to the next. Page 3 skips (3 - 1) * 100 = 200 rows and returns
  // up to 100 after them.
  auto rows =
      conn->query(ctx,
                  "SELECT encode(tx_hash, 'hex'), sender, receiver, amount::text, created_at,"
                  " COALESCE(BTRIM(memo::text), '') FROM wallet_transaction_index WHERE wallet_id = $1"
                  " ORDER BY created_at DESC, tx_hash DESC LIMIT $2 OFFSET $3",
                  {std::string(walletID), kPageRows, (page - 1) * kPageRows});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet info transactions"));
  Json items = Json::array();
  for (auto row : *rows) items.push_back(historyItem(row, 0, 1, 2, 3, 4, 5));
  // A separate statement outside any explicit transaction, so a row added in between may be
  // counted without being listed.
  auto count = conn->query(ctx, "SELECT COUNT(*) FROM wallet_transaction_index WHERE wallet_id = $1",
                           {std::string(walletID)});
  if (!count || count->empty())
    return platform::fail(platform::ErrorCode::Database, "wallet info transaction count");
  auto n = (*count)[0].get<int64_t>(0);
  if (!n) return platform::fail(std::move(n.error()).wrap("wallet info transaction count"));
  // Division rounded up: 250 rows give (250 + 99) / 100 = 3 pages, 100 rows give 1, and none give
  // 0.
  return Json::obj(
      {{"transactions", std::move(items)}, {"page", page}, {"pages", (*n + kPageRows - 1) / kPageRows}});
}

// A node without a pool reports an empty list, while a failed lookup is an error, which
// handleWalletInfo answers with its own code.
platform::Result<Json> walletInfoDSRRules(frame::App& app, const platform::Context& ctx,
                                          std::string_view walletID, std::string_view status) {
  if (!app.hotPool()) return Json::array();
  auto rules = walletDSRRulesByWallet(app, ctx, walletID, status);
  if (!rules) return platform::fail(std::move(rules.error()).wrap("wallet info delegated spend rules"));
  Json out = Json::array();
  for (auto& rule : *rules) out.push_back(std::move(rule));
  return out;
}

platform::Result<Json> walletInfoZKTransactions(frame::App& app, const platform::Context& ctx,
                                                std::string_view walletID) {
  auto* pool = app.hotPool();
  Json items = Json::array();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_transaction_index")) return items;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("wallet info zk"));
  // The prefix is tested on the memo as stored, while the value returned is trimmed. Only the
  // newest 100 matches are read; this part has no paging.
  auto rows = conn->query(
      ctx,
      "SELECT encode(tx_hash, 'hex'), direction::text, sender, receiver, amount::text,"
      " COALESCE(BTRIM(memo::text), ''), created_at FROM wallet_transaction_index"
      " WHERE wallet_id = $1 AND memo LIKE 'zk01%' ORDER BY created_at DESC, tx_hash DESC LIMIT $2",
      {std::string(walletID), kPageRows});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("wallet info zk"));
  for (auto row : *rows) {
    const std::string memo(row.text(5));
    // zk_id is the 12 bytes after the 4-byte prefix, so the memo needs at least 16:
    // "zk01abcdefghijkl" gives "abcdefghijkl", and a memo of 15 gives null.
    items.push_back(Json::obj(
        {{"tx_hash", std::string(row.text(0))},
         {"direction", std::string(row.text(1))},
         {"sender", std::string(row.text(2))},
         {"receiver", std::string(row.text(3))},
         {"amount", frame::formatUnitsToDecimal9(row.text(4))},
         {"zk_id", memo.size() > 15 ? Json(memo.substr(4, 12)) : Json()},
         {"memo", memo},
         {"created_at", walletInfoFormatMicrotime(frame::parseDecimalInt64(row.text(6)).value_or(0))}}));
  }
  return items;
}

// Nothing is written to the response until all parts have succeeded, so an error in a late part
// can still set its own status.
void handleWalletInfo(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                      frame::Instant start) {
  const std::string walletID = frame::firstPayloadString(payload, {"wallet_id"});
  if (walletID.empty())
    return frame::writeJSON(w, 400, Json::obj({{"error", "wallet_id обязателен"}}), start);
  if (!isWalletID(walletID))
    return frame::writeJSON(
        w, 400, Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}), start);
  // Either source is enough to go on, since balance and history can come from the ledger while the
  // other parts turn empty without a pool.
  if (!app.hotPool() && !(app.ledger && app.ledger->walletLedger))
    return ledger::writeWalletLedgerError(w, 503, "LEDGER_BACKEND_UNAVAILABLE",
                                          "database is required for wallet info", Json(), start);
  auto [parts, ok] = walletInfoIncludeParts(payload.find("include"));
  if (!ok)
    return frame::writeJSON(w, 400,
                            Json::obj({{"error",
                                        "include содержит неподдерживаемые значения. Допустимые: balance, "
                                        "transactions, dsr-list, zk"}}),
                            start);

  const auto ctx = platform::Context().with_timeout(kInfoTimeout);
  Json answer = Json::obj({{"wallet_id", walletID}});
  Json included = Json::array();
  for (const auto& part : parts) {
    // Starts as a success holding null; each branch below replaces it, and the shared check after
    // them handles the failures.
    platform::Result<Json> value = Json();
    if (part == "balance") {
      value = walletInfoBalance(app, ctx, walletID);
    } else if (part == "transactions") {
      value = walletInfoTransactions(app, ctx, walletID, parsePayloadPage(payload, "page", 1));
    } else if (part == "dsr-list") {
      auto rules = walletInfoDSRRules(app, ctx, walletID, frame::firstPayloadString(payload, {"status"}));
      // Handled here and not by the shared check, because a rules failure has its own error code
      // and passes on the message of the error.
      if (!rules)
        return frame::writeJSON(w, 503,
                                Json::obj({{"error", Json::obj({{"code", "WALLET_DSR_LIST_FAILED"},
                                                                {"message", rules.error().message()}})}}),
                                start);
      value = Json::obj({{"rules", std::move(*rules)}});
    } else {
      auto items = walletInfoZKTransactions(app, ctx, walletID);
      if (items)
        value = Json::obj({{"items", std::move(*items)}});
      else
        value = platform::fail(std::move(items.error()));
    }
    // The first failing part ends the request, and results already gathered from earlier parts are
    // discarded.
    if (!value)
      return ledger::writeWalletLedgerRepositoryError(w, value.error(), "WALLET_BALANCE_UNAVAILABLE", start);
    answer[part] = std::move(*value);
    // Lists the parts in the order they were read, which shows a client what it received when it
    // sent no include.
    included.push_back(part);
  }
  answer["included"] = std::move(included);
  frame::writeJSON(w, 200, answer, start);
}

}  // namespace meshd::wallets
