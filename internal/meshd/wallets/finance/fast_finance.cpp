/*
 * Works out what a wallet can still spend, which relays make up its shard's committee, and the
 * fast-finance block of the status documents. A spendable record starts from the ledger balance,
 * takes off locked units, open leases, pending debits and the reserve floor, and adds shard,
 * committee and policy from the active network configuration. The three component reads come in
 * two forms over the same SQL: the plain one turns a failure into a default, the checked one
 * passes it up as an error. Both forms feed one builder, so their records have the same fields.
 * Nothing is kept here between calls; rows are read through the app's hot pool.
 */
#include "meshd/wallets/finance/fast_finance.h"

#include <algorithm>
#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/observability/observability.h"
#include "meshd/settlement/settlement_items.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {

using frame::member;
using platform::json::Json;

namespace {

// Reads that the Part does without the caller's deadline still get a bound.
constexpr std::chrono::seconds kDetachedReadLimit{5};

// GREATEST works per lease, before the sum: a lease with limit 100 and 130 used adds 0, not -30,
// so an overdrawn lease cannot hide what another one still holds. SUM over no rows is NULL, hence
// the outer COALESCE. Expiry is judged by the database clock.
constexpr std::string_view kLeaseRemainingSQL =
    "SELECT COALESCE(SUM(GREATEST(amount_limit_units - amount_used_units, 0)), 0)::text"
    " FROM wallet_budget_leases WHERE wallet_id = $1"
    " AND status IN ('shadow', 'active', 'issued') AND valid_until > now()";
// Statuses outside this list, such as a rejected debit, no longer hold back any balance.
constexpr std::string_view kPendingDebitSQL =
    "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_pending_debits"
    " WHERE wallet_id = $1 AND status IN ('pending', 'accepted', 'shadow')";
// COALESCE only covers a NULL column in an existing row. A wallet without a row yields no row at
// all, and that is how the callers know to use the configured floor.
constexpr std::string_view kReserveFloorSQL =
    "SELECT COALESCE(reserve_floor_units, 0)::text FROM wallet_spend_fences WHERE wallet_id = $1 LIMIT 1";

using frame::textListJSON;

std::string signedText(const BigInt& v) {
  return v.str();
}

}  // namespace

int64_t walletShardIDForEpoch(std::string_view walletID, int64_t epoch, int64_t shardCount) {
  // Zero would divide by zero below, and a negative count would become a huge unsigned divisor.
  if (shardCount < 1) shardCount = 1;
  std::string text(walletID);
  text += "|";
  text += std::to_string(epoch);
  auto digest = platform::crypto::sha3_256(std::string_view(text));
  // Folds the digest in from the top, so digest[0] ends up as the most significant byte. Staying
  // unsigned keeps the remainder within 0 to shardCount - 1. Changing the separator, the byte
  // order or the width would move wallets to other shards.
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return static_cast<int64_t>(head % static_cast<uint64_t>(shardCount));
}

int64_t walletShardIDForConfig(const frame::App& app, std::string_view walletID, const Json& config) {
  const Json& policy = member(config, "policy");
  int64_t count = 0;
  // A shard_count given as the text "8" is read as 8, while "many" reads as 0 and so falls through
  // to the configured count, as 0 and negative values do.
  if (policy.is_object()) count = frame::relayInt(member(policy, "shard_count"));
  if (count <= 0) count = app.cfg.FastFinance.ShardCount;
  return walletShardIDForEpoch(walletID, frame::relayInt(member(config, "config_epoch")), count);
}

// The list is taken by value because it is sorted and stripped of duplicates here. Sorting makes
// the result independent of the order in which the relays arrive.
TextList shardCommitteeOf(TextList relays, int64_t shard, int64_t size) {
  std::sort(relays.begin(), relays.end());
  // std::unique only drops neighbours that are equal, so this has to follow the sort.
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  const int64_t n = static_cast<int64_t>(relays.size());
  if (n == 0) return {};
  // Capping at n keeps the window from wrapping onto a relay it already holds.
  if (size < 1 || size > n) size = n;
  // The shard is never negative; the modulo keeps a stray one on the ring.
  const int64_t start = ((shard % n) + n) % n;
  // Walks the ring from start and wraps at its end: with a to e, shard 4 and size 3, the indexes
  // 4, 0, 1 give e, a, b.
  TextList out;
  out.reserve(size);
  for (int64_t i = 0; i < size; ++i) out.push_back(relays[(start + i) % n]);
  return out;
}

TextList shardCommittee(frame::App& app, const platform::Context& ctx, int64_t shard) {
  return shardCommitteeOf(chain::ledgerFallbackActiveRelays(app, ctx), shard,
                          app.cfg.FastFinance.CommitteeSize);
}

// The result may be negative; clamping is left to the caller.
BigInt financeSub(const std::vector<BigInt>& values) {
  if (values.empty()) return 0;
  BigInt out = values.front();
  for (size_t i = 1; i < values.size(); ++i) out -= values[i];
  return out;
}

std::string financeSum(frame::App& app, const platform::Context& ctx, std::string_view sql,
                       const std::vector<platform::db::Param>& params) {
  auto* pool = app.hotPool();
  if (!pool) return "0";
  auto conn = pool->acquire(ctx);
  if (!conn) return "0";
  auto rows = conn->query(ctx, sql, params);
  // The row and column checks come before the first cell is touched. A caller cannot tell a
  // failure from a real zero here, which is why the checked path does not use this function.
  if (!rows || rows->empty() || rows->columns() < 1) return "0";
  return frame::normalizeIntegerString((*rows)[0].text(0));
}

std::string activeBudgetLeaseRemaining(frame::App& app, const platform::Context& ctx,
                                       std::string_view walletID) {
  // Looking for the table first makes a database without it read as "0" instead of running a
  // statement that fails.
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_budget_leases")) return "0";
  return financeSum(app, ctx, kLeaseRemainingSQL, {std::string(walletID)});
}

std::string pendingDebitUnits(frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "wallet_pending_debits")) return "0";
  return financeSum(app, ctx, kPendingDebitSQL, {std::string(walletID)});
}

std::string reserveFloorUnits(frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  // Converted up front because each early return below needs it. A row that exists wins over it,
  // even when its floor is 0.
  const std::string configured = frame::financeUnitsFromQOR(app.cfg.FastFinance.ReserveFloorQOR);
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_spend_fences")) return configured;
  auto conn = pool->acquire(ctx);
  if (!conn) return configured;
  auto rows = conn->query(ctx, kReserveFloorSQL, {std::string(walletID)});
  if (!rows || rows->empty()) return configured;
  return frame::normalizeIntegerString((*rows)[0].text(0));
}

std::string financeNowRFC3339() {
  auto now = std::chrono::system_clock::now();
  return frame::unixRFC3339(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

namespace {

// L, P and F for a check that spends: a missing table still counts as empty,
// but a lookup or read that failed is an error, never a zero that would make
// the balance look larger than it is.
platform::Result<std::string> checkedComponent(frame::App& app, const platform::Context& ctx,
                                               std::string_view table, std::string_view sql,
                                               std::string_view walletID) {
  // Two separate answers: an error means the lookup itself failed, while a false value means that
  // the table is known to be absent.
  auto found = frame::explorerTableLookup(app, ctx, table);
  if (!found) return platform::fail(std::move(found.error()).wrap(std::string(table)));
  // Empty text means "no value", which is different from "0". The floor depends on this: "0" is a
  // real floor of zero, empty selects the configured one.
  if (!*found) return std::string();
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap(std::string(table)));
  auto rows = conn->query(ctx, sql, {std::string(walletID)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap(std::string(table)));
  if (rows->empty() || rows->columns() < 1) return std::string();
  return std::string((*rows)[0].text(0));
}

// Unit amounts as integer text. The plain path fills this by position, so the order of the fields
// must stay leases, pending, floor.
struct spendableParts {
  std::string Leases, Pending, Floor;
};

// Reads the parts one after another and stops at the first failure, so a caller gets all three or
// an error that names the table.
platform::Result<spendableParts> checkedSpendableParts(frame::App& app, const platform::Context& ctx,
                                                       std::string_view walletID) {
  spendableParts out;
  auto leases = checkedComponent(app, ctx, "wallet_budget_leases", kLeaseRemainingSQL, walletID);
  if (!leases) return platform::fail(std::move(leases.error()).wrap("spendable balance"));
  out.Leases = leases->empty() ? "0" : frame::normalizeIntegerString(*leases);
  auto pending = checkedComponent(app, ctx, "wallet_pending_debits", kPendingDebitSQL, walletID);
  if (!pending) return platform::fail(std::move(pending.error()).wrap("spendable balance"));
  out.Pending = pending->empty() ? "0" : frame::normalizeIntegerString(*pending);
  auto floor = checkedComponent(app, ctx, "wallet_spend_fences", kReserveFloorSQL, walletID);
  if (!floor) return platform::fail(std::move(floor.error()).wrap("spendable balance"));
  out.Floor = floor->empty() ? frame::financeUnitsFromQOR(app.cfg.FastFinance.ReserveFloorQOR)
                             : frame::normalizeIntegerString(*floor);
  return out;
}

// The checked flag only decides how the three parts are read; the arithmetic and the record are
// shared.
platform::Result<Json> spendableSnapshot(frame::App& app, const platform::Context& ctx,
                                         std::string_view walletID, bool checked) {
  // Read first, so a wallet without a ledger balance ends here with the ledger's own error, in
  // both forms.
  auto balance = ledger::walletLedgerRepository(app)->GetBalance(ctx, walletID);
  if (!balance) return platform::fail(std::move(balance.error()));
  spendableParts parts;
  if (checked) {
    auto read = checkedSpendableParts(app, ctx, walletID);
    if (!read) return platform::fail(std::move(read.error()));
    parts = std::move(*read);
  } else {
    parts = {activeBudgetLeaseRemaining(app, ctx, walletID), pendingDebitUnits(app, ctx, walletID),
             reserveFloorUnits(app, ctx, walletID)};
  }
  const BigInt confirmed = frame::financeBig(balance->TotalUnits);
  const BigInt reserved = frame::financeBig(balance->LockedUnits);
  const BigInt leases = frame::financeBig(parts.Leases);
  const BigInt pending = frame::financeBig(parts.Pending);
  const BigInt floor = frame::financeBig(parts.Floor);
  // With 1000 confirmed, nothing held and a floor of 1200 this is -200. The record keeps that
  // value so the shortfall shows, while positive, used for the decimal balance, is 0.
  const BigInt spendable = financeSub({confirmed, reserved, leases, pending, floor});
  const BigInt positive = spendable > 0 ? spendable : BigInt(0);

  // Shard, threshold, epoch and hash all come from this one document. policy, epoch and hash refer
  // into it, so it must stay alive and unchanged until the record is built.
  const Json config = chain::activeNetworkConfig(app, ctx);
  const int64_t shard = walletShardIDForConfig(app, walletID, config);
  const Json& policy = member(config, "policy");
  const int64_t threshold = policy.is_object() ? frame::relayInt(member(policy, "committee_threshold")) : 0;
  // A missing epoch is reported as null, although the shard above was computed with epoch 0.
  const Json* epoch = config.find("config_epoch");
  const Json* hash = config.find("config_hash");
  const auto detached = platform::Context().with_timeout(kDetachedReadLimit);

  // Amounts go out as text, so a reader that holds JSON numbers as doubles loses no digits above
  // 2^53.
  return Json::obj({
      {"ok", true},
      {"schema", std::string(kSpendableBalanceSchema)},
      {"config_epoch", epoch ? *epoch : Json()},
      {"config_hash", hash ? *hash : Json()},
      {"wallet_id", std::string(walletID)},
      {"wallet_shard", shard},
      {"committee", textListJSON(shardCommittee(app, ctx, shard))},
      {"committee_threshold", threshold},
      {"confirmed_balance_units", signedText(confirmed)},
      {"confirmed_balance", frame::formatUnitsToDecimal9(signedText(confirmed))},
      {"finalized_reserved_units", signedText(reserved)},
      {"active_budget_leases_remaining_units", signedText(leases)},
      {"pending_large_transfers_units", signedText(pending)},
      {"reserve_floor_units", signedText(floor)},
      {"spendable_balance_units", signedText(spendable)},
      {"positive_spendable_balance_units", signedText(positive)},
      {"spendable_balance", frame::formatUnitsToDecimal9(signedText(positive))},
      {"can_open_budget_lease", spendable > 0},
      {"policy", chain::policyFromActiveConfig(app, detached)},
      {"updated_at", financeNowRFC3339()},
  });
}


}  // namespace

platform::Result<Json> walletSpendableSnapshot(frame::App& app, const platform::Context& ctx,
                                               std::string_view walletID) {
  return spendableSnapshot(app, ctx, walletID, false);
}

platform::Result<Json> walletSpendableSnapshotChecked(frame::App& app, const platform::Context& ctx,
                                                      std::string_view walletID) {
  return spendableSnapshot(app, ctx, walletID, true);
}

// Only the safety verdict, the policy and the counts depend on the node's state; the mode and the
// other three labels are constants.
Json fastFinanceStatusSummaryFrom(frame::App& app, const platform::Context& ctx, const Json& ledgerStatus) {
  static constexpr std::string_view kCounted[] = {"wallet_budget_leases",           "wallet_pending_debits",
                                                  "relay_shard_committees",         "ledger_batches",
                                                  "data_availability_certificates", "settlement_batches",
                                                  "settlement_certificates",        "settlement_apply_log"};
  Json tables = Json::object();
  // Counts rows whatever their status, so wallet_budget_leases here can exceed
  // active_budget_leases, which leaves out expired leases.
  for (auto name : kCounted) tables[name] = frame::safeTableCount(app, ctx, name);
  const auto detached = platform::Context().with_timeout(kDetachedReadLimit);
  return Json::obj({{"schema", std::string(kFastFinanceStatusSchema)},
                    {"mode", "shadow"},
                    {"fast_read_write", "OK"},
                    {"budget_leases", "WARNING"},
                    {"shard_committees", "WARNING"},
                    {"financial_safety", fastFinanceSafety(ledgerStatus)},
                    {"policy", chain::policyFromActiveConfig(app, detached)},
                    {"active_budget_leases", settlement::activeBudgetLeaseCount(app, ctx)},
                    {"tables", std::move(tables)}});
}

Json fastFinanceStatusSummary(frame::App& app, const platform::Context& ctx) {
  return fastFinanceStatusSummaryFrom(app, ctx, observability::relayLedgerStatusSnapshot(app, ctx));
}

// The comparison is exact after trimming: "Production_ok" is BLOCKED, and so is a document that
// lacks either field.
std::string fastFinanceSafety(const Json& ledgerStatus) {
  const bool writes =
      frame::trimSpace(frame::relayString(member(ledgerStatus, "financial_writes"))) == "enabled";
  const bool status =
      frame::trimSpace(frame::relayString(member(ledgerStatus, "ledger_status"))) == "production_ok";
  return writes && status ? "OK" : "BLOCKED";
}

}  // namespace meshd::wallets
