/*
 * Decides whether a delegate-signed nonce may be paid under a delegated spend rule, and if so
 * yields the rule id, memo and delegate key to pay with. A request first prefetches rules for its
 * items in one query; resolving an item then uses that set, or runs its own lookup when its key
 * was not asked for, and checks the limits. That check holds no lock, so the transaction that
 * spends has to repeat it through the recheck, which takes the rule's lock first. Refusals and
 * error codes travel in separate fields, since callers answer an item with the first and fall back
 * or stop on the second.
 */
#include "meshd/nonces/issue/dsr_rules.h"

#include "meshd/frame/text.h"
#include "meshd/nonces/dsr_limits.h"
#include "platform/db/advisory.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;

// A NULL limit arrives as an empty string. The order matters: ruleFromRow reads these four columns
// by position, right after the id.
constexpr std::string_view kRuleLimits =
    "COALESCE(tx_per_hour_limit::text, ''), COALESCE(amount_per_hour_limit::text, ''),"
    " COALESCE(single_tx_limit::text, ''), COALESCE(daily_limit::text, '')";

std::string refusalFor(const walletNonceReadBasicInput& in) {
  return "Нет права на операцию " + std::string(normalizedNonceType(in.NonceType)) + " через DSR";
}

// Expects the id in column 0 and the kRuleLimits columns in 1 to 4; every query here selects them
// that way.
walletNonceDSRRule ruleFromRow(const db::Row& r) {
  return {r.get<int64_t>(0).value_or(0), std::string(r.text(1)), std::string(r.text(2)),
          std::string(r.text(3)), std::string(r.text(4))};
}

// A refused or failed check gives back an empty context, so no rule id or memo leaks into a
// command that must not be issued.
walletNonceDSRResolution withLimits(const walletNonceDSRLimitCheck& check,
                                    const walletNonceReadBasicInput& in, int64_t ruleID) {
  if (!check.Refusal.empty() || !check.ErrorCode.empty()) return {{}, check.Refusal, check.ErrorCode};
  return {{ruleID, walletNonceDSRMemo(ruleID), in.DelegatePubkey}, "", ""};
}

}  // namespace

// Wallet and delegate are trimmed here so that the prefetch and the later resolution build equal
// keys; a difference in spaces would miss the Asked set and cost a second query.
walletNonceDSRRuleKey walletNonceDSRKeyForItem(const walletNonceReadBasicInput& in) {
  return {std::string(frame::trimSpace(in.WalletID)), std::string(frame::trimSpace(in.DelegatePubkey)),
          std::string(noncePermission(in.NonceType))};
}

std::string walletNonceDSRMemo(int64_t ruleID) {
  std::string digits = std::to_string(ruleID);
  // Id 42 becomes DSR0000000042, 13 characters. Ids of 11 to 13 digits are kept whole without
  // padding.
  std::string padded = digits.size() < 10 ? std::string(10 - digits.size(), '0') + digits : digits;
  std::string memo = "DSR" + padded;
  // Reached from 14 digits on: 12345678901234 gives DSR2345678901234, exactly 16 characters. Ids
  // differing only in the dropped leading digits would share a memo.
  if (memo.size() > 16) memo = "DSR" + digits.substr(digits.size() > 13 ? digits.size() - 13 : 0);
  return memo;
}

platform::Result<walletNonceDSRRuleSet> prefetchWalletNonceDSRRules(
    frame::App& app, const platform::Context& ctx, const std::vector<walletNonceReadBasicInput>& items,
    const std::vector<frame::batchResult>& results) {
  walletNonceDSRRuleSet set;
  auto* pool = app.hotPool();
  // Without a pool the set stays empty and this is no error; resolveWalletNonceDSR reports the
  // missing database for the items that need a rule.
  if (!pool) return set;
  std::vector<std::string> wallets, keys, perms;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].DelegatePubkey.empty() || i >= results.size() || !results[i].Error.empty()) continue;
    auto key = walletNonceDSRKeyForItem(items[i]);
    // Items sharing wallet, delegate and permission are asked for once. The three arrays grow
    // together, because unnest pairs them by position.
    if (!set.Asked.insert(key).second) continue;
    wallets.push_back(key.WalletID);
    keys.push_back(key.DelegatePubkey);
    perms.push_back(key.Permission);
  }
  if (set.Asked.empty()) return set;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows =
      conn->query(ctx,
                  "SELECT DISTINCT ON (k.w, k.d, k.p) r.id, " + std::string(kRuleLimits) +
                      ", k.w, k.d, k.p"
                      " FROM unnest($1::text[], $2::text[], $3::text[]) AS k(w, d, p)"
                      " JOIN delegated_spend_rules r ON r.wallet_id::text = k.w AND r.delegate_pubkey = k.d"
                      " AND r.status = 'active' AND ((k.p = 'read' AND r.can_read <> 0) OR (k.p = 'write' "
                      "AND r.can_write <> 0))"
                      " ORDER BY k.w, k.d, k.p, r.created DESC, r.id DESC",
                  {db::array_literal(wallets), db::array_literal(keys), db::array_literal(perms)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("dsr rule prefetch"));
  for (auto r : *rows) {
    // Columns 5 to 7 echo the key that was asked. A key left in Asked with no entry in Rules
    // therefore means that no active rule matched.
    set.Rules[{std::string(r.text(5)), std::string(r.text(6)), std::string(r.text(7))}] = ruleFromRow(r);
  }
  return set;
}

walletNonceDSRResolution resolveWalletNonceDSR(frame::App& app, const platform::Context& ctx,
                                               const walletNonceDSRRuleSet& rules,
                                               const walletNonceReadBasicInput& in) {
  // No delegate means no rule applies: the empty resolution lets the item go on with rule id 0.
  if (in.DelegatePubkey.empty()) return {};
  if (!app.hotPool()) return {{}, "", "database_not_configured"};
  auto key = walletNonceDSRKeyForItem(in);
  walletNonceDSRRule rule;
  if (rules.Asked.count(key)) {
    auto it = rules.Rules.find(key);
    // The prefetch already looked and found nothing, so the item is refused without another query.
    if (it == rules.Rules.end()) return {{}, refusalFor(in), ""};
    rule = it->second;
  } else {
    const std::string lookupFailed =
        "wallet_nonce_" + std::string(normalizedNonceType(in.NonceType)) + "_dsr_lookup_failed";
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return {{}, "", lookupFailed};
    auto rows =
        conn->query(ctx,
                    "SELECT id, " + std::string(kRuleLimits) +
                        " FROM delegated_spend_rules WHERE wallet_id::text = $1 AND delegate_pubkey = $2"
                        " AND status = 'active' AND (($3 = 'read' AND can_read <> 0) OR"
                        " ($3 = 'write' AND can_write <> 0)) ORDER BY created DESC, id DESC LIMIT 1",
                    {key.WalletID, key.DelegatePubkey, key.Permission});
    if (!rows) return {{}, "", lookupFailed};
    // Finding no row is an answer for the item, whereas a failed query above is an error code. The
    // newest rule wins here by the same ordering as in the prefetch.
    if (rows->empty()) return {{}, refusalFor(in), ""};
    rule = ruleFromRow((*rows)[0]);
  }
  auto check =
      checkWalletNonceDSRLimits(app, ctx, key.Permission, rule.RuleID, in.ServerFeeUnits, rule.TxLimitRaw,
                                rule.AmountHourLimitRaw, rule.SingleLimitRaw, rule.DailyLimitRaw);
  return withLimits(check, in, rule.RuleID);
}

platform::Status lockWalletNonceDSRRuleTx(const platform::Context& ctx, db::Tx& tx, int64_t ruleID) {
  // The lock belongs to the transaction and is released when it commits or rolls back, so it must
  // be taken in the transaction that records the usage.
  return db::advisory_xact_lock(ctx, tx, "wallet_dsr_rule_" + std::to_string(ruleID));
}

walletNonceDSRResolution recheckWalletNonceDSRInTx(const platform::Context& ctx, db::Tx& tx,
                                                   const walletNonceReadBasicInput& in, int64_t ruleID) {
  auto key = walletNonceDSRKeyForItem(in);
  const std::string lookupFailed = "wallet_nonce_" + key.Permission + "_dsr_limit_lookup_failed";
  // The lock comes before both the rule and its usage are read; read earlier, they could miss a
  // spend that another issue under this rule was about to commit.
  if (auto st = lockWalletNonceDSRRuleTx(ctx, tx, ruleID); !st) return {{}, "", lookupFailed};
  // The rule as it stands now: it may have been paused or revoked meanwhile.
  auto rows = tx.query(
      ctx,
      "SELECT id, " + std::string(kRuleLimits) +
          " FROM delegated_spend_rules WHERE id = $1 AND wallet_id::text = $2 AND delegate_pubkey = $3"
          " AND status = 'active' AND (($4 = 'read' AND can_read <> 0) OR"
          " ($4 = 'write' AND can_write <> 0))",
      {ruleID, key.WalletID, key.DelegatePubkey, key.Permission});
  if (!rows) return {{}, "", lookupFailed};
  if (rows->empty()) return {{}, refusalFor(in), ""};
  auto rule = ruleFromRow((*rows)[0]);
  // Runs on the transaction's own connection; another connection would not see usage rows written
  // here but not yet committed.
  auto check = checkWalletNonceDSRLimitsOn(tx.conn(), ctx, key.Permission, rule.RuleID, in.ServerFeeUnits,
                                           rule.TxLimitRaw, rule.AmountHourLimitRaw, rule.SingleLimitRaw,
                                           rule.DailyLimitRaw);
  return withLimits(check, in, rule.RuleID);
}

}  // namespace meshd::nonces
