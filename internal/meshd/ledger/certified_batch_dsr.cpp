/*
 * Decides whether the delegated spends of a batch are allowed by their spend rules, and records
 * them as usage afterwards. The batch check gathers the rule ids of its delegated items and offers
 * one locking SELECT; the caller runs it and hands the rows back to evaluate, which tests the
 * items in batch order against running totals. recordUsageTx then writes the spends that later
 * checks will sum. Refusals travel as a nested error, a text around a code, which
 * certifiedBatchDSRRefusalPayload turns back into a 403 answer.
 */
#include "meshd/ledger/certified_batch_dsr.h"

#include <chrono>
#include <map>
#include <set>

#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/nonces/dsr_limits.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using frame::BigInt;

constexpr std::string_view kNotAllowed = "DSR_TRANSFER_NOT_ALLOWED";
constexpr std::string_view kLimitExceeded = "DSR_TRANSFER_LIMIT_EXCEEDED";
constexpr int64_t kHourMicro = 3'600'000'000;
constexpr int64_t kDayMicro = 86'400'000'000;

// The refusal text wrapped around its code, so that context added later keeps both.
platform::Error refusal(std::string_view code, std::string text) {
  return platform::Error(platform::ErrorCode::Conflict, std::string(code)).wrap(std::move(text));
}

// Used when a rule's totals cannot be parsed: it carries the limit code, so the spend is refused
// and not let through uncounted.
platform::Error lookupFailed() {
  return refusal(kLimitExceeded, "wallet_nonce_transfer_dsr_limit_lookup_failed");
}

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Both parts are needed: a rule id of 0 or below, or a blank delegate key, makes the item an
// ordinary spend that skips every check here.
bool certifiedDelegatedSpend(const WalletLedgerTransferMetadata& metadata) {
  return metadata.DSRRuleID > 0 && !frame::trimSpace(metadata.DelegatePubkey).empty();
}

// Both window starts are fixed here, once, so the SQL sums and later count calls measure against
// the same instants.
certifiedDSRRules::certifiedDSRRules(const std::set<int64_t>& ruleIDs, bool usageTable) {
  const int64_t now = nowMicro();
  hourFrom_ = now - kHourMicro;
  dayFrom_ = now - kDayMicro;
  std::vector<std::string> ids;
  for (int64_t id : ruleIDs) ids.push_back(std::to_string(id));
  // Without the usage table the three totals are the constant 0. The trailing $2 and $3 casts only
  // keep both parameters referenced and typed, since PostgreSQL rejects a bind whose parameters
  // the statement lacks; read ignores those two extra columns.
  const std::string usage =
      usageTable ? "(SELECT count(*) FROM delegated_spend_usage u WHERE u.dsr_id = r.id AND u.created_at >= "
                   "$2)::text,"
                   " (SELECT COALESCE(sum(COALESCE(u.amount, 0)), 0) FROM delegated_spend_usage u"
                   " WHERE u.dsr_id = r.id AND u.created_at >= $2)::text,"
                   " (SELECT COALESCE(sum(COALESCE(u.amount, 0)), 0) FROM delegated_spend_usage u"
                   " WHERE u.dsr_id = r.id AND u.created_at >= $3)::text"
                 : "'0', '0', '0', $2::bigint, $3::bigint";
  // Locked in id order: spends under one rule, here and in single transfers, queue on it.
  statement_ = {"SELECT r.id, r.wallet_id, r.delegate_pubkey, r.status, r.can_transfer <> 0,"
                " COALESCE(r.tx_per_hour_limit::text, ''), COALESCE(r.amount_per_hour_limit::text, ''),"
                " COALESCE(r.single_tx_limit::text, ''), COALESCE(r.daily_limit::text, ''), " +
                    usage +
                    " FROM delegated_spend_rules r WHERE r.id = ANY($1::bigint[])"
                    " ORDER BY r.id FOR UPDATE OF r",
                {db::array_literal(ids), hourFrom_, dayFrom_}};
}

// Columns are read by position, so their order must stay that of the SELECT: id, four rule fields,
// four limits, then hour count, hour sum and day sum.
platform::Status certifiedDSRRules::read(const db::Rows& rows) {
  for (auto row : rows) {
    auto id = row.get<int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    rule r{std::string(row.text(1)), std::string(row.text(2)), std::string(row.text(3)),
           row.text(4) == "t",       std::string(row.text(5)), std::string(row.text(6)),
           std::string(row.text(7)), std::string(row.text(8)), false, {}, {}, {}};
    // A total that does not parse as a non-negative integer marks only its rule as unread; the
    // read itself still succeeds, and check or unread reports it later.
    auto count = frame::parseNonNegativeBigInt(row.text(9));
    auto hour = frame::parseNonNegativeBigInt(row.text(10));
    auto day = frame::parseNonNegativeBigInt(row.text(11));
    if (count && hour && day) {
      r.HourCount = *count;
      r.HourAmount = *hour;
      r.DayAmount = *day;
    } else {
      r.Unread = true;
    }
    rules_.insert_or_assign(*id, std::move(r));
  }
  return {};
}

bool certifiedDSRRules::unread() const {
  for (const auto& [id, r] : rules_)
    if (r.Unread) return true;
  return false;
}

// A missing, inactive, non-transfer, wrong-wallet or wrong-delegate rule gets one and the same
// refusal. Limits are compared only after that, against the stored totals plus whatever count has
// added.
platform::Status certifiedDSRRules::check(int64_t ruleID, std::string_view walletID,
                                          std::string_view delegatePubkey, const BigInt& amount) const {
  auto it = rules_.find(ruleID);
  if (it != rules_.end() && it->second.Unread) return std::unexpected(lookupFailed());
  if (it == rules_.end() || it->second.Status != "active" || !it->second.CanTransfer ||
      it->second.WalletID != walletID || it->second.Delegate != delegatePubkey)
    return std::unexpected(refusal(kNotAllowed, "active DSR transfer rule not found"));
  const rule& r = it->second;
  std::string refused = nonces::walletNonceDSRLimitRefusal({r.HourCount, r.HourAmount, r.DayAmount}, amount,
                                                           {r.TxPerHour, r.AmountPerHour, r.SingleTx, r.Daily});
  if (!refused.empty()) return std::unexpected(refusal(kLimitExceeded, std::move(refused)));
  return {};
}

// Adds a spend to the in-memory totals only. Without a time it falls in both windows; one made two
// hours before the rules were built is older than hourFrom_ but not dayFrom_, so it raises
// DayAmount alone. An unknown rule id is ignored.
void certifiedDSRRules::count(int64_t ruleID, const BigInt& amount, std::optional<int64_t> createdAtMicro) {
  auto it = rules_.find(ruleID);
  if (it == rules_.end()) return;
  rule& r = it->second;
  if (!createdAtMicro || *createdAtMicro >= hourFrom_) {
    r.HourCount += 1;
    r.HourAmount += amount;
  }
  if (!createdAtMicro || *createdAtMicro >= dayFrom_) r.DayAmount += amount;
}

// The six arrays are unnested side by side, so each row must add one element to every one of them;
// the ordinality keeps the inserts in the order of rows.
db::Statement certifiedDSRUsageRowsStatement(const std::vector<certifiedDSRUsageRow>& rows) {
  std::vector<std::string> rules, wallets, delegates, amounts, hashes, created;
  for (const auto& r : rows) {
    rules.push_back(std::to_string(r.RuleID));
    wallets.push_back(r.WalletID);
    delegates.push_back(r.DelegatePubkey);
    amounts.push_back(std::to_string(r.Amount));
    hashes.push_back(r.TxHashHex);
    created.push_back(std::to_string(r.CreatedAtMicro));
  }
  return {
      "INSERT INTO delegated_spend_usage"
      " (dsr_id, wallet_id, delegate_pubkey, operation_type, amount, billing_nonce_id, tx_hash, created_at)"
      " SELECT r, w::wallet_id_32, d, 'transfer', a, NULL, decode(h, 'hex'), c"
      " FROM unnest($1::bigint[], $2::text[], $3::text[], $4::bigint[], $5::text[], $6::bigint[])"
      " WITH ORDINALITY AS u(r, w, d, a, h, c, n) ORDER BY n",
      {db::array_literal(rules), db::array_literal(wallets), db::array_literal(delegates),
       db::array_literal(amounts), db::array_literal(hashes), db::array_literal(created)}};
}

// Repeated rule ids collapse in the set, so a rule shared by several items is read and locked
// once. A batch without delegated items has no statement at all.
certifiedBatchDSRCheck::certifiedBatchDSRCheck(const std::vector<certifiedWalletBatchItem>& items,
                                               bool usageTable)
    : items_(items), usageTable_(usageTable) {
  std::set<int64_t> rules;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!certifiedDelegatedSpend(items[i].Metadata)) continue;
    delegated_.push_back(i);
    rules.insert(items[i].Metadata.DSRRuleID);
  }
  if (rules.empty()) return;
  rules_.emplace(rules, usageTable_);
  statements_.push_back(rules_->statement());
}

// first is the index in rows of this check's own result; it is not touched when there was no
// statement.
platform::Status certifiedBatchDSRCheck::evaluate(const std::vector<db::Rows>& rows, size_t first) const {
  if (statements_.empty()) return {};
  // Works on a copy, so the counts added below do not leak into another evaluation. With a day
  // total of 0 and two items of 60 under one rule, the second is checked against 60.
  certifiedDSRRules rules = *rules_;
  if (auto st = rules.read(rows[first]); !st) return st;
  if (rules.unread()) return std::unexpected(lookupFailed());
  for (size_t i : delegated_) {
    const auto& item = items_[i];
    const auto& m = item.Metadata;
    if (auto st = rules.check(m.DSRRuleID, item.Req.FromWalletID, m.DelegatePubkey, item.Amount); !st) return st;
    // The next item of this rule counts this one as used.
    rules.count(m.DSRRuleID, item.Amount);
  }
  return {};
}

// createdAtMicros is indexed by position in the whole batch, not among the delegated items; a
// shorter list makes at() throw.
platform::Status certifiedBatchDSRCheck::recordUsageTx(const platform::Context& ctx, db::Tx& tx,
                                                       const std::vector<int64_t>& createdAtMicros) const {
  if (!usageTable_) return {};
  for (size_t i : delegated_) {
    const auto& item = items_[i];
    auto st = wallets::insertDelegatedSpendUsageTx(
        ctx, tx, static_cast<int64_t>(item.Amount), item.TxHash, createdAtMicros.at(i),
        {item.Metadata.DSRRuleID, item.Req.FromWalletID, item.Metadata.DelegatePubkey});
    if (!st) return st;
  }
  return {};
}

std::optional<walletLedgerErrorPayload> certifiedBatchDSRRefusalPayload(const platform::Error& err) {
  for (const platform::Error* cur = &err; cur != nullptr; cur = cur->cause()) {
    const platform::Error* code = cur->cause();
    // The code is the innermost error and the text is the one directly around it. For context >
    // text > code, the first pass skips because the text still has a cause, and the second
    // matches, so added context never reaches the answer.
    if (!code || code->cause() || code->code() != platform::ErrorCode::Conflict) continue;
    if (code->own_message() == kNotAllowed || code->own_message() == kLimitExceeded)
      return walletLedgerRefusal(403, code->own_message(), cur->own_message());
  }
  return std::nullopt;
}

}  // namespace meshd::ledger
