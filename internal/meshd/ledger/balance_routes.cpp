/*
 * Answers HTTP reads of a wallet's balance and transaction list. A request arrives either with the
 * wallet id in its path, which is split and dispatched here, or with the id as a parameter; both
 * ways meet in the same transactions handler. The two final handlers check the form of the id
 * before they touch the repository, then read under a short deadline and write JSON. Nothing is
 * kept between requests, and repository failures go through one shared error writer.
 */
#include "meshd/ledger/balance_routes.h"

#include <chrono>
#include <string>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::ledger {

namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// Set once per request, so in the balance route the balance read and the write mode lookup share
// these 1200 ms.
constexpr auto kReadTimeout = 1200ms;
// Passed along with repository errors by both routes, so a failed transaction list can carry this
// balance code as well.
constexpr std::string_view kFallbackCode = "WALLET_BALANCE_UNAVAILABLE";
constexpr int64_t kDefaultLimit = 50;

// A malformed id gets 400 with the not-found code, since it is refused on its form before any
// lookup.
void writeBadWalletID(platform::http::ResponseWriter& w, frame::Instant start) {
  writeWalletLedgerError(w, 400, "WALLET_NOT_FOUND", "wallet_id must be 32 ASCII alphanumeric bytes", Json(),
                         start);
}

}  // namespace

// Takes "/wallet/<id>/balance/" to the parts "<id>" and "balance": the prefix and outer slashes go
// first, then the rest is split. The parts are views into the request's path, so they are good
// only while the request lives.
void handleWalletDynamic(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         frame::Instant start) {
  std::string_view path = req.decoded_path;
  // 8 is the length of "/wallet/"; a path without that prefix is split as it stands.
  if (path.starts_with("/wallet/")) path.remove_prefix(8);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Pushes a segment before testing for the end, so there is at least one part even for an empty
  // path. A doubled slash inside yields an empty part: "a//balance" has three and ends in the 404.
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() == 2) {
    // Spaces around the id are forgiven, but the second segment must match exactly.
    std::string_view walletID = frame::trimSpace(parts[0]);
    if (parts[1] == "balance") return handleWalletLedgerBalance(app, w, walletID, start);
    if (parts[1] == "transactions") return handleWalletLedgerTransactions(app, w, req, walletID, start);
  }
  frame::writeJSON(w, 404, Json::obj({{"error", "Not found"}}), start);
}

void handleWalletTransactions(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, const Json& params, frame::Instant start) {
  // Copied into an owned string in the same expression, because the trimmed view may point into a
  // temporary that ends with this line.
  std::string walletID(frame::trimSpace(frame::valueToLegacyString(frame::member(params, "wallet_id"))));
  // Tested apart from the form check so that a missing id gets its own message.
  if (walletID.empty())
    return writeWalletLedgerError(w, 400, "WALLET_NOT_FOUND", "wallet_id is required", Json(), start);
  handleWalletLedgerTransactions(app, w, req, walletID, start);
}

void handleWalletLedgerBalance(frame::App& app, platform::http::ResponseWriter& w, std::string_view walletID,
                               frame::Instant start) {
  if (!wallets::isWalletID(walletID)) return writeBadWalletID(w, start);
  auto ctx = platform::Context().with_timeout(kReadTimeout);
  auto balance = walletLedgerRepository(app)->GetBalance(ctx, walletID);
  if (!balance) return writeWalletLedgerRepositoryError(w, balance.error(), kFallbackCode, start);
  // Whether this node writes money, from what the money path itself decides:
  // a certified node applies transfers with the direct-writes switch off.
  const std::string_view mode = walletLedgerWriteMode(app, ctx);
  // The two switches can differ: on a node that applies certified transfers with direct writes
  // off, writes_enabled is true while direct_writes_enabled is false.
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"balance", balance->toJSON()},
                              {"ledger", Json::obj({{"writes_enabled", mode != "blocked"},
                                                    {"write_mode", std::string(mode)},
                                                    {"direct_writes_enabled", app.cfg.Ledger.WritesEnabled},
                                                    {"source", balance->Source}})}}),
                   start);
}

void handleWalletLedgerTransactions(frame::App& app, platform::http::ResponseWriter& w,
                                    platform::http::Request& req, std::string_view walletID,
                                    frame::Instant start) {
  if (!wallets::isWalletID(walletID)) return writeBadWalletID(w, start);
  int64_t limit = frame::parseQueryInt(req.query, "limit", kDefaultLimit);
  // A missing cursor becomes an empty string, the same as one sent blank.
  std::string cursor(frame::trimSpace(req.query_value("cursor").value_or("")));
  auto ctx = platform::Context().with_timeout(kReadTimeout);
  auto page = walletLedgerRepository(app)->ListTransactions(ctx, walletID, limit, cursor);
  if (!page) return writeWalletLedgerRepositoryError(w, page.error(), kFallbackCode, start);
  frame::writeJSON(w, 200, Json::obj({{"ok", true}, {"ledger", page->toJSON()}}), start);
}

// Binds both rows. The wildcard row ignores the parsed parameters, as its handler works from the
// path.
void registerBalanceReadHandlers(frame::HandlerTable& table) {
  table.set("/wallet/*",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
               frame::Instant start, const frame::RouteSpec&) { handleWalletDynamic(app, w, req, start); });
  // Needs its own row: under the wildcard this path has a single segment and would be answered
  // 404.
  table.set("/wallet/transactions",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& params, frame::Instant start,
               const frame::RouteSpec&) { handleWalletTransactions(app, w, req, params, start); });
}

}  // namespace meshd::ledger
