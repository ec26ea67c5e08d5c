// The console's status views over the network, the dashboard and the money
// paths. Each view has a pure builder that takes its neighbours' documents
// as they answer, and an App form that reads them and calls the builder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/console/view_model.h"
#include "meshd/console/view_sources.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::console {

// --- nodes view --------------------------------------------------------------------

struct relaySyncProgress {
  std::string status;
  int64_t synced = 0;
  double averagePercent = 0;
};
relaySyncProgress adminRelaySyncProgressSummary(const JsonList& relayRows);
std::string adminNodeVersionStatus(const Json& relayVersions, const Json& releaseStatus);
// Whether relay synchronisation needs the operator, from the sync status document.
bool adminRelaySyncNeedsOperatorAttention(const Json& doc);

// The envelope of a sync status document and its storage rows.
Json adminNodesViewFrom(const frame::App& app, Json doc, const JsonList& storageRows, bool attention);
// The view under a 2.5 s deadline from parent (a background one when none is given).
Json adminNodesView(frame::App& app, const platform::http::Request& req, const Json& query,
                    const platform::Context& parent = platform::Context());

struct walletFastBalance {
  std::string balance;
  std::string source;
  bool found = false;
};
walletFastBalance adminWalletFastBalance(frame::App& app, const platform::Context& ctx,
                                         std::string_view walletID);
// {"wallet_id", "wallet_id_source", "status", "balance", ...}; never fails.
Json adminRelayWalletSnapshot(frame::App& app, const platform::Context& ctx);

// --- dashboard ---------------------------------------------------------------------

struct DashboardInputs {
  Json raw;                      // the raw dashboard dictionary
  Json supply = Json::object();  // the supply verdict (adminMoneySupplyVerdict); empty when unread
  Json nodes;                    // the nodes view envelope
  Json stats;                    // live host statistics
  Json faucet;                   // the faucet status record
  Json wallet;                   // the relay wallet snapshot
  Json deploy;                   // the deployment document (empty when unknown)
  std::string deployCardStatus = "UNKNOWN";
  Json deployCardDetails = Json::object();
  bool hasDatabase = false;
};
// OK, WARNING or BROKEN from the CPU queue and the RAM and disk use.
std::string dashboardLoadStatus(const Json& cpu, const Json& ram, const Json& disk);
Json adminDashboardViewFrom(const frame::App& app, const DashboardInputs& in);
Json adminDashboardView(frame::App& app, const platform::http::Request& req, const Json& query);

// --- money ---------------------------------------------------------------------------

struct moneySupplyFacts {
  std::string unexplainedDifference;
  std::string reconciliationStatus;
  std::string cacheStatus;
  bool balanced = false;
};
std::string adminMoneySupplyStatus(const moneySupplyFacts& audit);
std::string adminMoneyWalletFilter(const Json& query);

// The supply block: the audit dictionary, its status, "mismatch_reasons" and
// "mismatched_wallets" (the audit's own when it has them), without counts.
Json adminMoneySupplyVerdict(frame::App& app, const platform::Context& ctx);
// The verdict with "wallets_total" and "transactions_total".
Json adminMoneySupply(frame::App& app, const platform::Context& ctx);

// --- supply verdict ------------------------------------------------------------------

// Why the books disagree: the audit's "mismatch_reasons" when it has them, else
// what its status, differences and negative sum show; empty when balanced.
std::vector<std::string> adminSupplyMismatchReasons(const Json& supply);
// OK when balanced, WARNING while the cache catches up, is stale or the audit
// could not be read, UNKNOWN without it, BROKEN when the books disagree.
std::string adminSupplyConsoleStatus(const Json& supply);
// A reason in the operator's words.
std::string adminSupplyReasonText(std::string_view reason);
// {"count", "first": up to 10 ids}: wallets whose cached balance is not their
// ledger balance.
Json adminSupplyMismatchedWallets(frame::App& app, const platform::Context& ctx);
Json adminMoneyWalletRows(frame::App& app, const platform::Context& ctx, const Json& query);
// Adds to each wallet row its ledger balance ("ledger_balance", from the ledger
// projection, 0 without a row) and "books": "match" or "mismatch" against the
// cached "confirmed_balance"; nothing without the projection table.
void adminMoneyMarkLedgerBalances(frame::App& app, const platform::Context& ctx, Json& rows);
Json adminMoneyWalletRow(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                         std::string_view balance, std::string_view updatedAt, int64_t txCount);
std::string activeBalanceHoldsUnits(frame::App& app, const platform::Context& ctx, std::string_view walletID);
Json adminMoneyPendingDebitRows(frame::App& app, const platform::Context& ctx);
Json adminMoneyActiveTicketRows(frame::App& app, const platform::Context& ctx);
Json adminMoneySystemWalletRows(frame::App& app, const platform::Context& ctx);
Json adminDSRSummary(frame::App& app, const platform::Context& ctx);
Json adminZKSummary(frame::App& app, const platform::Context& ctx);
// Debits still open (pending, accepted, shadow); 0 without the table or on failure.
int64_t adminMoneyOpenPendingDebits(frame::App& app, const platform::Context& ctx);
Json adminMoneyOverview(frame::App& app, const platform::Context& ctx, const Json& query);

struct MoneyInputs {
  Json counts;  // the counts dictionary
  Json safeFlags;
  Json overview;
  Json walletsPage;
  Json faucet;
  Json ledgerWrites = false;  // whether this node writes money (certified apply or direct writes)
  int64_t openPendingDebits = 0;
  bool hasDatabase = false;
};
Json adminMoneyViewFrom(const frame::App& app, const MoneyInputs& in);
Json adminMoneyView(frame::App& app, const platform::http::Request& req, const Json& query);

}  // namespace meshd::console
