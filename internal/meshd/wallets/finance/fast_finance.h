// The read side of fast finance: the shard of a wallet, the committee of a
// shard, and the spendable balance once locked units, open budget leases,
// pending debits and the reserve floor are set aside; and the fast-finance
// block of the status documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "platform/context.h"
#include "platform/db/param.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

using frame::BigInt;
using frame::TextList;

inline constexpr std::string_view kSpendableBalanceSchema = "orvek.relay.wallet.spendable_balance.v1";
inline constexpr std::string_view kFastFinanceStatusSchema = "orvek.relay.fast_finance.status.v1";

// SHA3-256 of "<wallet id>|<epoch>", its first 8 bytes big-endian, modulo the
// shard count (a count below 1 counts as 1).
int64_t walletShardIDForEpoch(std::string_view walletID, int64_t epoch, int64_t shardCount);
// The policy's shard_count when above 0, else the configured one; the epoch is
// the configuration's config_epoch (0 when missing).
int64_t walletShardIDForConfig(const frame::App& app, std::string_view walletID,
                               const platform::json::Json& config);

// A window of size members of the sorted relay ring starting at the shard's
// position; a size below 1 or above the relay count takes all relays.
TextList shardCommitteeOf(TextList relays, int64_t shard, int64_t size);
// The committee over this node's active relays and the configured size.
TextList shardCommittee(frame::App& app, const platform::Context& ctx, int64_t shard);

// The first minus all the following ones; 0 for none.
BigInt financeSub(const std::vector<BigInt>& values);
// The canonical integer text of a one-text-column query; "0" without a pool,
// on an error or without a row.
std::string financeSum(frame::App& app, const platform::Context& ctx, std::string_view sql,
                       const std::vector<platform::db::Param>& params);

// L: the remaining limits of the wallet's open leases, each floored at 0.
std::string activeBudgetLeaseRemaining(frame::App& app, const platform::Context& ctx,
                                       std::string_view walletID);
// P: the wallet's pending debits (pending, accepted, shadow).
std::string pendingDebitUnits(frame::App& app, const platform::Context& ctx, std::string_view walletID);
// F: the wallet's fence row (NULL reads as 0), else the configured reserve floor.
std::string reserveFloorUnits(frame::App& app, const platform::Context& ctx, std::string_view walletID);

// The spendable-balance record; fails only when the ledger balance cannot be
// read, with the ledger store's error.
platform::Result<platform::json::Json> walletSpendableSnapshot(frame::App& app, const platform::Context& ctx,
                                                               std::string_view walletID);
// The same record for a check that spends (the budget open): a table lookup
// or a read of L, P or F that fails is the record's error instead of a zero
// (or the configured floor) that would overstate the balance. A missing
// table still counts as empty.
platform::Result<platform::json::Json> walletSpendableSnapshotChecked(frame::App& app,
                                                                      const platform::Context& ctx,
                                                                      std::string_view walletID);

// The fast-finance block of the status documents over the node's ledger
// finality status. Never fails.
platform::json::Json fastFinanceStatusSummary(frame::App& app, const platform::Context& ctx);
// The same block over a given ledger finality status document.
platform::json::Json fastFinanceStatusSummaryFrom(frame::App& app, const platform::Context& ctx,
                                                  const platform::json::Json& ledgerStatus);

// "OK" only for financial_writes "enabled" and ledger_status "production_ok"
// (both trimmed); "BLOCKED" otherwise.
std::string fastFinanceSafety(const platform::json::Json& ledgerStatus);

// The node's clock in UTC as RFC 3339 with whole seconds and "Z".
std::string financeNowRFC3339();

}  // namespace meshd::wallets
