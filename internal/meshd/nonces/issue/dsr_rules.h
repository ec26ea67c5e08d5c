// The delegated spend rule a delegate-signed nonce is paid under: one prefetch
// for a request, the resolution of an item, and the serialised recheck inside
// the transaction that records the spend.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/nonces/issue/issue_input.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "platform/context.h"
#include "platform/db/tx.h"

namespace meshd::nonces {

struct walletNonceDSRRuleKey {
  std::string WalletID;
  std::string DelegatePubkey;
  std::string Permission;  // "read" or "write"
  auto operator<=>(const walletNonceDSRRuleKey&) const = default;
};

struct walletNonceDSRRule {
  int64_t RuleID = 0;
  std::string TxLimitRaw, AmountHourLimitRaw, SingleLimitRaw, DailyLimitRaw;
};

struct walletNonceDSRRuleSet {
  std::set<walletNonceDSRRuleKey> Asked;
  std::map<walletNonceDSRRuleKey, walletNonceDSRRule> Rules;
};

// A rule context, or a refusal text (the item's answer), or an error code
// (a fallback reason on the fast path; ends the request on the basic path).
struct walletNonceDSRResolution {
  walletNonceDSRContext Context;
  std::string Refusal;
  std::string ErrorCode;
};

walletNonceDSRRuleKey walletNonceDSRKeyForItem(const walletNonceReadBasicInput& in);
// "DSR" and the id zero-padded to 10 digits; past 16 characters "DSR" and its last 13 digits.
std::string walletNonceDSRMemo(int64_t ruleID);

// The rules of every delegate-signed item whose slot holds no error, in one query.
platform::Result<walletNonceDSRRuleSet> prefetchWalletNonceDSRRules(
    frame::App& app, const platform::Context& ctx, const std::vector<walletNonceReadBasicInput>& items,
    const std::vector<frame::batchResult>& results);
walletNonceDSRResolution resolveWalletNonceDSR(frame::App& app, const platform::Context& ctx,
                                               const walletNonceDSRRuleSet& rules,
                                               const walletNonceReadBasicInput& in);

// Inside the transaction: waits for the rule's transaction lock, so
// issues under one rule run one after another, and checks the limits again
// against the rule as it stands and every usage row visible to the transaction
// (those it wrote itself included).
walletNonceDSRResolution recheckWalletNonceDSRInTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                   const walletNonceReadBasicInput& in, int64_t ruleID);

// The rule's transaction lock, waited for.
platform::Status lockWalletNonceDSRRuleTx(const platform::Context& ctx, platform::db::Tx& tx, int64_t ruleID);

}  // namespace meshd::nonces
