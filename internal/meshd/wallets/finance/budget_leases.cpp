/*
 * Builds, stores, lists and closes budget leases, each of which sets aside a limited amount of a
 * wallet's balance for a limited time. Limits and lifetimes come from the active network policy
 * first and the App's configuration second. A lease is first built as a JSON record, and its
 * insert then runs inside a transaction the caller owns, while listing, owner lookup and closing
 * take their own connection from the hot pool. Amounts are held as whole units in text and turned
 * into decimals only for display. A stored lease keeps its wallet and limit: reusing its id with
 * other values is reported as a conflict.
 */
#include "meshd/wallets/finance/budget_leases.h"

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/wallets/finance/fast_finance.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::wallets {

using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

// Last resort, 10 seconds, when neither the policy nor the App's configuration gives a positive
// lifetime.
constexpr int64_t kDefaultLeaseTTLMS = 10000;
constexpr int kListLimit = 50;

// The result is a reference, either into the given policy or to a static empty object, so the
// policy must outlive its use. A missing or non-object budget_policy becomes the empty object, and
// lookups in it then find nothing.
const Json& budgetPolicy(const Json& policy) {
  static const Json kEmpty = Json::object();
  const Json& bp = member(policy, "budget_policy");
  return bp.is_object() ? bp : kEmpty;
}

// Refuses empty text, signs, spaces and decimal points, so "-5" and "1.5" both fail.
bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

using frame::textListJSON;

// The fraction of a second is dropped: 10000 ms added to 12:00:00.700 gives 12:00:10. This is the
// node's clock, whereas the stored row takes its expiry from the database clock.
std::string nodeClockPlusMS(int64_t ms) {
  auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
  return frame::unixRFC3339(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
}

// A timestamp that cannot be formatted becomes JSON null, and the rest of the row is still listed.
Json formattedTime(std::string_view text) {
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

// Only a lease of the same wallet and limit is refreshed; any other stored
// lease is left exactly as it is and reported back for the refusal.
constexpr std::string_view kInsertLeaseSQL =
    "INSERT INTO wallet_budget_leases AS l (lease_id, wallet_id, wallet_shard, membership_epoch, "
    "issued_to_relay,"
    " amount_limit_units, amount_used_units, allowed_ops, status, valid_until, updated_at)"
    " VALUES ($1, $2, $3::integer, $4::bigint, $5, $6::numeric, 0, $7::jsonb, 'shadow',"
    " now() + ($8::bigint * interval '1 millisecond'), now())"
    " ON CONFLICT (lease_id) DO UPDATE SET updated_at = CASE"
    " WHEN l.wallet_id = EXCLUDED.wallet_id AND l.amount_limit_units = EXCLUDED.amount_limit_units"
    " THEN now() ELSE l.updated_at END"
    " RETURNING l.wallet_id = $2 AND l.amount_limit_units = $6::numeric";

}  // namespace

// One static error serves as the identity of this conflict. Callers should test with
// isBudgetLeaseConflict, which also recognises it after context has been wrapped around it.
const platform::Error& budgetLeaseConflictError() {
  static const platform::Error e(platform::ErrorCode::Conflict, "lease_id_conflict");
  return e;
}

bool isBudgetLeaseConflict(const platform::Error& err) {
  return platform::wraps(err, budgetLeaseConflictError());
}

namespace {

// The first non-blank value wins: budget_lease_max_qor in budget_policy, then
// max_instant_budget_qor at the top level of the policy, then the App's configuration. If all
// three are blank, the result is empty, so a caller must handle having no limit text.
std::string leaseMaxOfPolicy(frame::App& app, const Json& policy) {
  std::string v(
      frame::trimSpace(frame::valueToLegacyString(member(budgetPolicy(policy), "budget_lease_max_qor"))));
  if (v.empty()) v = frame::trimSpace(frame::valueToLegacyString(member(policy, "max_instant_budget_qor")));
  if (v.empty()) v = frame::trimSpace(app.cfg.FastFinance.BudgetLeaseMaxQOR);
  return v;
}

}  // namespace

std::string budgetLeaseMaxQOR(frame::App& app, const platform::Context& ctx) {
  return leaseMaxOfPolicy(app, chain::policyFromActiveConfig(app, ctx));
}

// Unlike budgetLeaseMaxQOR, this reports a failed policy read as an error, so a caller can refuse
// instead of working with a limit not taken from the policy.
platform::Result<std::string> budgetLeaseMaxQORChecked(frame::App& app, const platform::Context& ctx) {
  auto policy = chain::policyFromActiveConfigChecked(app, ctx);
  if (!policy) return std::unexpected(std::move(policy.error()).wrap("budget lease limit"));
  return leaseMaxOfPolicy(app, *policy);
}

// Zero and negative values count as unset at each step: a policy value of 0 with 15000 configured
// gives 15000 ms.
int64_t budgetLeaseTTLMS(frame::App& app, const platform::Context& ctx) {
  const Json policy = chain::policyFromActiveConfig(app, ctx);
  int64_t ttl = frame::relayInt(member(budgetPolicy(policy), "budget_lease_ttl_ms"));
  if (ttl > 0) return ttl;
  if (app.cfg.FastFinance.BudgetLeaseTTLMS > 0) return app.cfg.FastFinance.BudgetLeaseTTLMS;
  return kDefaultLeaseTTLMS;
}

// Returns a positive whole number of units, or empty text when there is none. Unit fields take
// precedence over decimal amounts, and defaultAmount is used only when the payload has neither.
std::string budgetAmountUnits(const Json& payload, std::string_view defaultAmount) {
  const std::string units = frame::firstPayloadString(payload, {"amount_units", "amount_limit_units"});
  if (!units.empty()) {
    // Malformed units end the search here. They do not fall through to amount or the default, so a
    // request cannot be given a budget other than the one it tried to name.
    if (!digitsOnly(units)) return "";
    std::string canonical = frame::normalizeIntegerString(units);
    return canonical == "0" ? "" : canonical;
  }
  std::string amount = frame::firstPayloadString(payload, {"amount", "amount_limit"});
  if (amount.empty()) amount = frame::trimSpace(defaultAmount);
  const std::string converted = frame::financeUnitsFromQOR(amount);
  // Compared as a big number, so the size of the amount does not matter. Zero and negative results
  // become empty text.
  return frame::financeBig(converted) > 0 ? converted : "";
}

// Blank entries are dropped, while order and duplicates are kept. A list that is missing, not an
// array or left with no entries gets the five defaults, so sending an empty list does not mean "no
// operations".
frame::TextList budgetAllowedOps(const Json& payload) {
  frame::TextList out;
  if (const Json* ops = payload.find("allowed_ops"); ops && ops->is_array()) {
    for (const auto& op : ops->as_array()) {
      std::string s(frame::trimSpace(frame::valueToLegacyString(op)));
      if (!s.empty()) out.push_back(std::move(s));
    }
  }
  if (out.empty()) out = {"storage_read", "storage_write", "append", "dsr_billing", "zk_billing"};
  return out;
}

// Only builds the record; nothing is stored until insertShadowBudgetLeaseTx receives it. The shard
// and both epochs are taken from one reading of the network configuration, so they belong
// together.
platform::Result<Json> buildShadowBudgetLease(frame::App& app, const platform::Context& ctx,
                                              std::string_view walletID, std::string_view amountUnits,
                                              const Json& payload, std::string_view defaultLeaseID) {
  const Json config = chain::activeNetworkConfig(app, ctx);
  const Json& membership = member(config, "membership");
  // A missing config_epoch is recorded as null, while a missing membership object gives epoch 0.
  const Json* epoch = config.find("config_epoch");
  const int64_t ttl = budgetLeaseTTLMS(app, ctx);
  Json record = Json::obj({
      {"schema", std::string(kBudgetLeaseSchema)},
      {"config_epoch", epoch ? *epoch : Json()},
      {"membership_epoch",
       membership.is_object() ? frame::relayInt(member(membership, "membership_epoch")) : 0},
      {"wallet_id", std::string(walletID)},
      {"wallet_shard", walletShardIDForConfig(app, walletID, config)},
      {"amount_limit", frame::formatUnitsToDecimal9(amountUnits)},
      {"amount_limit_units", std::string(amountUnits)},
      {"valid_from", financeNowRFC3339()},
      {"valid_until", nodeClockPlusMS(ttl)},
      {"allowed_ops", textListJSON(budgetAllowedOps(payload))},
      {"issued_to_relay", frame::configuredRelayBaseURL()},
      {"status", "shadow"},
  });
  // The payload's own id comes first, then the caller's default. Only when both are blank is an id
  // derived from the record.
  std::string leaseID = frame::firstPayloadString(payload, {"lease_id"});
  if (leaseID.empty()) leaseID = std::string(frame::trimSpace(defaultLeaseID));
  if (leaseID.empty()) {
    // The id is computed before lease_id is added, so it does not depend on itself. The record
    // holds valid_from and valid_until, so the same request made at a later time can get another
    // id.
    auto id = frame::stablePayloadID("budget_lease", record);
    if (!id) return platform::fail(std::move(id.error()).wrap("budget lease id"));
    leaseID = *id;
  }
  record["lease_id"] = leaseID;
  return record;
}

// The signed message is the only input, with no clock or configuration value, unlike the fallback
// id above. A repeat of the same signed open therefore leads back to the same lease row instead of
// a second one.
platform::Result<std::string> budgetLeaseIDForSignedOpen(const signedMessage& message) {
  auto id = frame::stablePayloadID("budget_lease", Json::obj({{"signed_message", signedMessageSeed(message)}}));
  if (!id) return platform::fail(std::move(id.error()).wrap("budget lease id"));
  return *id;
}

// Runs in the caller's transaction, so the lease lasts only if the caller commits. The expiry is
// the database's now() plus ttlMS, and the record's valid_until is not read, so pass the lifetime
// the record was built with to keep the two close.
platform::Status insertShadowBudgetLeaseTx(const platform::Context& ctx, db::Tx& tx, const Json& record,
                                           int64_t ttlMS) {
  auto ops = platform::json::dump(member(record, "allowed_ops"));
  if (!ops) return platform::fail(std::move(ops.error()).wrap("budget lease allowed_ops"));
  // The argument order must follow $1 to $8 in the statement. A repeat with the same wallet and
  // limit returns true and refreshes updated_at alone: expiry, used amount and operations stay as
  // stored. If the stored limit is 5000 units and the request says 6000, the row is untouched and
  // false comes back.
  auto rows = tx.query(
      ctx, kInsertLeaseSQL,
      {frame::relayString(member(record, "lease_id")), frame::relayString(member(record, "wallet_id")),
       frame::relayInt(member(record, "wallet_shard")), frame::relayInt(member(record, "membership_epoch")),
       frame::relayString(member(record, "issued_to_relay")),
       frame::relayString(member(record, "amount_limit_units")), *ops, ttlMS});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("budget lease insert"));
  // A missing row or an unreadable flag is treated like a mismatch, so success is reported only
  // when the database confirmed the wallet and limit.
  auto same = rows->empty() ? platform::Result<bool>(false) : (*rows)[0].get<bool>(0);
  if (!same || !*same) return platform::fail(budgetLeaseConflictError());
  return {};
}

// Gives an empty array when there is no pool, no table, no connection or the query fails, so an
// empty answer does not prove that the wallet has no leases.
Json walletBudgetLeases(frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  Json out = Json::array();
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_budget_leases")) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  // The sort column is qualified on purpose: a bare valid_until would name the text output column,
  // and the order would follow the text instead of the time. At most 50 leases come back, the
  // latest expiry first. Amounts travel as text, so large numerics lose no digits.
  auto rows =
      conn->query(ctx,
                  "SELECT lease_id, wallet_shard, amount_limit_units::text, amount_used_units::text,"
                  " (amount_limit_units - amount_used_units)::text, status, valid_from::text,"
                  " valid_until::text, allowed_ops::text"
                  " FROM wallet_budget_leases WHERE wallet_id = $1"
                  " ORDER BY wallet_budget_leases.valid_until DESC LIMIT $2",
                  {std::string(walletID), kListLimit});
  if (!rows) return out;
  for (auto row : *rows) {
    auto id = row.get<std::string>(0);
    auto shard = row.get<int64_t>(1);
    auto status = row.get<std::string>(5);
    // A row whose id, shard or status cannot be read is skipped, and the others are still
    // returned.
    if (!id || !shard || !status) continue;
    auto ops = platform::json::parse(row.text(8));
    out.push_back(Json::obj({
        {"lease_id", *id},
        {"wallet_shard", *shard},
        {"amount_limit_units", frame::normalizeIntegerString(row.text(2))},
        {"amount_used_units", frame::normalizeIntegerString(row.text(3))},
        {"remaining_units", std::string(row.text(4))},
        {"status", *status},
        {"valid_from", formattedTime(row.text(6))},
        {"valid_until", formattedTime(row.text(7))},
        {"allowed_ops", ops ? *ops : Json()},
    }));
  }
  return out;
}

// Reads through the caller's transaction, so amounts already spent in it are counted. With a limit
// of 5000000000 units and 1500000000 used, the answer is "3.500000000". Use beyond the limit gives
// zero, not a negative amount.
platform::Result<std::string> leaseRemainingTx(const platform::Context& ctx, db::Tx& tx,
                                               std::string_view leaseID) {
  // A blank id needs no query and, like an unknown lease, has nothing remaining. Neither is an
  // error.
  if (frame::trimSpace(leaseID).empty()) return std::string("0.000000000");
  auto rows =
      tx.query(ctx,
               "SELECT GREATEST(amount_limit_units - amount_used_units, 0)::text FROM wallet_budget_leases"
               " WHERE lease_id = $1",
               {std::string(leaseID)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("budget lease remaining"));
  if (rows->empty()) return std::string("0.000000000");
  return frame::formatUnitsToDecimal9((*rows)[0].text(0));
}

// Empty text means that no lease has this id, while an error means the database could not answer.
// Callers need to keep the two apart.
platform::Result<std::string> budgetLeaseWallet(frame::App& app, const platform::Context& ctx,
                                                std::string_view leaseID) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("budget lease"));
  auto rows = conn->query(ctx, "SELECT wallet_id FROM wallet_budget_leases WHERE lease_id = $1",
                          {std::string(leaseID)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("budget lease"));
  if (rows->empty()) return std::string();
  return std::string((*rows)[0].text(0));
}

// The row is kept and only its status and updated_at change. The number of updated rows is not
// examined, so an unknown id also returns success, and closing a lease twice succeeds both times.
platform::Status closeBudgetLease(frame::App& app, const platform::Context& ctx, std::string_view leaseID) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("budget lease close"));
  auto done = conn->exec(
      ctx, "UPDATE wallet_budget_leases SET status = 'closed', updated_at = now() WHERE lease_id = $1",
      {std::string(leaseID)});
  if (!done) return platform::fail(std::move(done.error()).wrap("budget lease close"));
  return {};
}

}  // namespace meshd::wallets
