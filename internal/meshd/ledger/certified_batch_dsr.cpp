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

bool delegatedItem(const certifiedWalletBatchItem& item) {
  return item.Metadata.DSRRuleID > 0 && !frame::trimSpace(item.Metadata.DelegatePubkey).empty();
}

struct ruleRow {
  std::string WalletID, Delegate, Status;
  bool CanTransfer = false;
  std::string TxPerHour, AmountPerHour, SingleTx, Daily;
  nonces::walletNonceDSRUsage Usage;
};

}  // namespace

certifiedBatchDSRCheck::certifiedBatchDSRCheck(const std::vector<certifiedWalletBatchItem>& items,
                                               bool usageTable)
    : items_(items), usageTable_(usageTable) {
  std::set<int64_t> rules;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!delegatedItem(items[i])) continue;
    delegated_.push_back(i);
    rules.insert(items[i].Metadata.DSRRuleID);
  }
  if (rules.empty()) return;
  std::vector<std::string> ids;
  for (int64_t id : rules) ids.push_back(std::to_string(id));
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string usage =
      usageTable_ ? "(SELECT count(*) FROM delegated_spend_usage u WHERE u.dsr_id = r.id AND u.created_at >= "
                    "$2)::text,"
                    " (SELECT COALESCE(sum(COALESCE(u.amount, 0)), 0) FROM delegated_spend_usage u"
                    " WHERE u.dsr_id = r.id AND u.created_at >= $2)::text,"
                    " (SELECT COALESCE(sum(COALESCE(u.amount, 0)), 0) FROM delegated_spend_usage u"
                    " WHERE u.dsr_id = r.id AND u.created_at >= $3)::text"
                  : "'0', '0', '0', $2::bigint, $3::bigint";
  // Locked in id order: spends under one rule, here and in single transfers, queue on it.
  statements_.push_back(
      {"SELECT r.id, r.wallet_id, r.delegate_pubkey, r.status, r.can_transfer <> 0,"
       " COALESCE(r.tx_per_hour_limit::text, ''), COALESCE(r.amount_per_hour_limit::text, ''),"
       " COALESCE(r.single_tx_limit::text, ''), COALESCE(r.daily_limit::text, ''), " +
           usage +
           " FROM delegated_spend_rules r WHERE r.id = ANY($1::bigint[])"
           " ORDER BY r.id FOR UPDATE OF r",
       {db::array_literal(ids), now - kHourMicro, now - kDayMicro}});
}

platform::Status certifiedBatchDSRCheck::evaluate(const std::vector<db::Rows>& rows, size_t first) const {
  if (statements_.empty()) return {};
  std::map<int64_t, ruleRow> rules;
  for (auto row : rows[first]) {
    auto id = row.get<int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ruleRow r{std::string(row.text(1)), std::string(row.text(2)), std::string(row.text(3)),
              row.text(4) == "t",       std::string(row.text(5)), std::string(row.text(6)),
              std::string(row.text(7)), std::string(row.text(8)), {}};
    auto count = frame::parseNonNegativeBigInt(row.text(9));
    auto hour = frame::parseNonNegativeBigInt(row.text(10));
    auto day = frame::parseNonNegativeBigInt(row.text(11));
    if (!count || !hour || !day)
      return std::unexpected(refusal(kLimitExceeded, "wallet_nonce_transfer_dsr_limit_lookup_failed"));
    r.Usage = {*count, *hour, *day};
    rules.emplace(*id, std::move(r));
  }
  for (size_t i : delegated_) {
    const auto& item = items_[i];
    auto it = rules.find(item.Metadata.DSRRuleID);
    if (it == rules.end() || it->second.Status != "active" || !it->second.CanTransfer ||
        it->second.WalletID != item.Req.FromWalletID || it->second.Delegate != item.Metadata.DelegatePubkey)
      return std::unexpected(refusal(kNotAllowed, "active DSR transfer rule not found"));
    ruleRow& rule = it->second;
    std::string refused = nonces::walletNonceDSRLimitRefusal(
        rule.Usage, item.Amount, {rule.TxPerHour, rule.AmountPerHour, rule.SingleTx, rule.Daily});
    if (!refused.empty()) return std::unexpected(refusal(kLimitExceeded, std::move(refused)));
    // The next item of this rule counts this one as used.
    rule.Usage.HourCount += 1;
    rule.Usage.HourAmount += item.Amount;
    rule.Usage.DayAmount += item.Amount;
  }
  return {};
}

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
    if (!code || code->cause() || code->code() != platform::ErrorCode::Conflict) continue;
    if (code->own_message() == kNotAllowed || code->own_message() == kLimitExceeded)
      return walletLedgerRefusal(403, code->own_message(), cur->own_message());
  }
  return std::nullopt;
}

}  // namespace meshd::ledger
