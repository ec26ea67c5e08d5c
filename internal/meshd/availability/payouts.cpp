/*
 * Plans and carries out reward payouts from one escrow wallet. The dry run normalizes the options
 * and intents, walks the list once while keeping running totals, and reports for each intent
 * either its skip reasons or the transfer expected for it. Settlement takes a list of intents,
 * rejects those without a usable recipient or amount, and sends the rest to the ledger one at a
 * time, writing the outcome back onto each intent. Both paths share the same recipient, intent key
 * and idempotency key helpers, so a planned transfer and a real one carry the same identity. Caps
 * and allowlists are applied in the dry run alone, so settlement expects a list already chosen.
 */
#include "meshd/availability/payouts.h"

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "meshd/availability/reward_epochs.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "platform/db/tx.h"

namespace meshd::availability {

namespace {

using frame::BigInt;

constexpr std::string_view kRunIDPrefix = "reward-settlement";
constexpr std::string_view kReason = "storage_lease_reward_payout";
constexpr std::string_view kReferenceType = "reward_payout_intent";
// A transfer refused for a concurrent one (serialization, deadlock) is tried
// again: the repeat under the same key then finds the first one's result.
constexpr int kTransferAttempts = 20;

// One sign is enough: a non-blank settlement reference counts as paid even while both status
// fields still say pending.
bool alreadySettled(const PayoutIntent& p) {
  return p.Status == "settled" || p.SettlementStatus == "settled" ||
         !frame::trimSpace(p.SettlementReference).empty();
}

// A blank recipient falls back to the node's own wallet. The result can still be empty or
// malformed, so callers check it with wellFormedWalletID.
std::string recipientOf(const PayoutIntent& p) {
  std::string_view r = frame::trimSpace(p.RecipientWalletID);
  return std::string(r.empty() ? frame::trimSpace(p.NodeWalletID) : r);
}

// Text that does not parse becomes 0. The skip check reads 0 as no limit, while the canary
// readiness check reads it as a cap not configured.
BigInt capUnits(std::string_view text) {
  return frame::parseNonNegativeBigInt(text).value_or(BigInt(0));
}

Json stringList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The bare prefix and ids of the form prefix plus "-" are replaced by a computed id. Computed ids
// continue with ":" instead, so they are kept when normalized again or handed from the dry run to
// settlement.
bool keepsOwnRunID(std::string_view runID) {
  return !runID.empty() && runID != kRunIDPrefix && !runID.starts_with(std::string(kRunIDPrefix) + "-");
}

// SettlementStatus gets the same value for a bad intent as for a ledger error; status and code
// tell the two apart. UpdatedAt and SettlementReference are left to the caller.
void fail(PayoutIntent& p, std::string_view status, std::string_view code, std::string_view message) {
  p.Status = std::string(status);
  p.SettlementStatus = "backend_unavailable";
  p.ErrorCode = std::string(code);
  p.ErrorMessage = std::string(message);
}

// Gathers every reason that applies instead of stopping at the first, in the fixed order of the
// checks. settledUnits and settledCount cover the intents accepted before this one, so the answer
// depends on the position in the list.
std::vector<std::string> payoutDryRunSkipReasons(
    const PayoutIntent& p, const std::string& key, const std::string& recipient,
    const std::optional<BigInt>& amount, const std::set<std::string>& intents,
    const std::set<std::string>& wallets, const BigInt& singleCap, const BigInt& totalCap,
    const BigInt& settledUnits, int64_t intentCap, int64_t settledCount) {
  std::vector<std::string> reasons;
  if (alreadySettled(p)) reasons.emplace_back("already_settled");
  if (!wellFormedWalletID(recipient)) reasons.emplace_back("recipient_missing");
  if (!amount) reasons.emplace_back("amount_invalid");
  // An empty set places no restriction. When both sets are filled, an intent has to pass both.
  if (!intents.empty() && !intents.contains(key)) reasons.emplace_back("intent_not_allowlisted");
  if (!wallets.empty() && !wallets.contains(recipient)) reasons.emplace_back("wallet_not_allowlisted");
  // An amount equal to the cap passes. Testing amount first keeps the dereference valid for
  // intents whose amount did not parse.
  if (amount && singleCap > 0 && *amount > singleCap) reasons.emplace_back("single_payout_cap_exceeded");
  // With a cap of 100 and 80 already accepted, 30 would reach 110 and is refused, while a later 20
  // reaches exactly 100 and passes.
  if (amount && totalCap > 0 && settledUnits + *amount > totalCap)
    reasons.emplace_back("total_payout_cap_exceeded");
  // The count excludes the current intent, hence >=: with a cap of 1 the first accepted intent
  // sees 0 and the next sees 1.
  if (intentCap > 0 && settledCount >= intentCap) reasons.emplace_back("max_intents_exceeded");
  return reasons;
}

// Entries are trimmed because they are compared with trimmed keys. A list holding nothing but
// blanks gives an empty set and so counts as no allowlist.
std::set<std::string> stringSet(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& i : items) {
    std::string_view t = frame::trimSpace(i);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& i : items) {
    std::string t(frame::trimSpace(i));
    // insert copies the string into seen, so moving it into the result afterwards leaves the
    // lookup intact.
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// Compares explicit ASCII ranges, so the locale has no influence. The length is in bytes and
// nothing is trimmed here; callers that accept padded input trim it first.
bool wellFormedWalletID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Allowlist matching, the ledger reference and the idempotency key all use this value, so
// different payouts need different keys.
std::string payoutIntentKey(const PayoutIntent& p) {
  std::string_view k = frame::trimSpace(p.IntentID);
  return std::string(k.empty() ? frame::trimSpace(p.PayoutID) : k);
}

// Built from the intent key alone: run id, amount and recipient stay out, so a later run repeats
// the same key. Changing the prefix would give intents that were already paid a new identity.
std::string rewardPayoutIdempotencyKey(const PayoutIntent& p) {
  return "reward:payout:settle:" + payoutIntentKey(p);
}

std::string shortSettlementCodeVersion(std::string_view version) {
  std::string out;
  for (char c : frame::trimSpace(version)) {
    // The limit counts kept characters, not those read: "v1.2.3-abc" gives "v123abc".
    if (out.size() == 12) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out.empty() ? "dev" : out;
}

// The caps are hashed as the strings they are, so options should be normalized first for equal
// settings to give equal ids. LedgerWritesEnabled, CanaryEnabled and RunID are not hashed, so
// changing them leaves the computed id as it was.
std::string rewardPayoutSettlementRunID(const RewardPayoutRunOptions& o) {
  std::string epoch(frame::trimSpace(o.EpochDay));
  if (epoch.empty()) epoch = "unknown";
  const std::string version = shortSettlementCodeVersion(o.CodeVersion);
  const Json doc = Json::obj({{"epoch", epoch},
                              {"mode", o.Mode},
                              {"code_version", version},
                              {"source_wallet_id", o.SourceWalletID},
                              {"intent_allowlist", stringList(uniqueNonEmpty(o.CanaryIntentAllowlist))},
                              {"wallet_allowlist", stringList(uniqueNonEmpty(o.CanaryWalletAllowlist))},
                              {"max_total_units", o.MaxTotalUnits},
                              {"max_single_units", o.MaxSinglePayoutUnits},
                              {"max_intents_count", o.MaxIntentCount}});
  // If hashing fails, a fixed filler keeps the id's shape; such ids differ only by epoch, mode and
  // version.
  std::string nonce = "0000000000000000";
  if (auto hash = frame::canonicalHash(doc); hash && hash->size() >= 16) nonce = hash->substr(0, 16);
  return std::string(kRunIDPrefix) + ":" + epoch + ":" + o.Mode + ":" + version + ":" + nonce;
}

// Mode gets its default only when it is exactly empty; it is not trimmed like the other strings.
RewardPayoutRunOptions normalizeRewardPayoutRunOptions(RewardPayoutRunOptions o) {
  if (o.Mode.empty()) o.Mode = "dry_run";
  for (auto* s : {&o.EpochDay, &o.RunID, &o.CodeVersion, &o.SourceWalletID})
    *s = std::string(frame::trimSpace(*s));
  o.MaxTotalUnits = frame::normalizeIntegerString(o.MaxTotalUnits);
  o.MaxSinglePayoutUnits = frame::normalizeIntegerString(o.MaxSinglePayoutUnits);
  // Zero means no limit on the count in the skip check, but it also keeps a canary from being
  // ready.
  if (o.MaxIntentCount < 0) o.MaxIntentCount = 0;
  // Has to come last, since the id is derived from the fields cleaned above.
  if (!keepsOwnRunID(o.RunID)) o.RunID = rewardPayoutSettlementRunID(o);
  return o;
}

RewardPayoutDryRun NewRewardPayoutSettlementDryRun(const platform::Context& ctx,
                                                   ledger::WalletLedgerRepository* store,
                                                   const std::vector<PayoutIntent>& intents,
                                                   RewardPayoutRunOptions options) {
  const RewardPayoutRunOptions o = normalizeRewardPayoutRunOptions(std::move(options));
  const auto intentSet = stringSet(o.CanaryIntentAllowlist), walletSet = stringSet(o.CanaryWalletAllowlist);
  const BigInt totalCap = capUnits(o.MaxTotalUnits), singleCap = capUnits(o.MaxSinglePayoutUnits);
  const bool sourceOK = wellFormedWalletID(o.SourceWalletID);
  const bool capsConfigured = totalCap > 0 && singleCap > 0;
  const bool allowlistConfigured = !intentSet.empty() || !walletSet.empty();

  Json checks = Json::record();
  checks.set("no_ledger_mutation", true);
  checks.set("source_wallet_ok", sourceOK);
  checks.set("caps_configured", capsConfigured);
  checks.set("allowlist_configured", allowlistConfigured);
  checks.set("max_intents_configured", o.MaxIntentCount > 0);
  checks.set("idempotency_key", "payout_intent_id");
  checks.set("settlement_run_id_format", "reward-settlement:<epoch>:<mode>:<short_commit>:<stable_nonce>");
  checks.set("meshd_executor", true);
  checks.set("audit_table", "reward_payout_settlements");
  // A failed balance read is reported as its error code and does not stop the dry run; neither the
  // skip reasons nor the status depend on it.
  if (!store) {
    checks.set("escrow_balance_status", "ledger_unavailable");
  } else if (sourceOK) {
    auto balance = store->GetBalance(ctx, o.SourceWalletID);
    if (balance) {
      checks.set("escrow_balance_status", "ok");
      checks.set("escrow_available_units", balance->AvailableUnits);
      checks.set("escrow_total_units", balance->TotalUnits);
    } else {
      checks.set("escrow_balance_status", ledger::ledgerErrorCode(balance.error()));
    }
  }

  RewardPayoutDryRun out;
  // candidateUnits adds up every positive amount, skipped and settled intents included;
  // settleUnits and settleCount grow only with accepted ones and feed the cap checks.
  BigInt candidateUnits = 0, settleUnits = 0;
  int64_t settleCount = 0;
  std::map<std::string, int64_t> reasonCounts;
  Json entries = Json::array(), ledgerEntries = Json::array();
  // First fit in list order: a refused intent uses up no cap, so a smaller one after it may still
  // be accepted. Reordering the list can change the selection.
  for (const auto& raw : intents) {
    const PayoutIntent p = normalizePayoutIntent(raw);
    const std::string key = payoutIntentKey(p), recipient = recipientOf(p);
    std::optional<BigInt> amount;
    if (auto parsed = frame::positiveUnits(p.AmountUnits)) {
      amount = *parsed;
      candidateUnits += *amount;
    }
    Json entry = Json::record();
    entry.set("intent_id", key);
    if (!p.PayoutID.empty()) entry.set("payout_id", p.PayoutID);
    if (!recipient.empty()) entry.set("recipient_wallet_id", recipient);
    entry.set("amount_units", frame::normalizeIntegerString(p.AmountUnits));
    entry.set("status", p.Status);
    entry.set("settlement_status", p.SettlementStatus);
    if (!p.SettlementReference.empty()) entry.set("settlement_reference", p.SettlementReference);
    const auto reasons = payoutDryRunSkipReasons(p, key, recipient, amount, intentSet, walletSet, singleCap,
                                                 totalCap, settleUnits, o.MaxIntentCount, settleCount);
    entry.set("eligible", reasons.empty());
    entry.set("would_settle", reasons.empty());
    if (!reasons.empty()) {
      entry.set("skipped_reasons", stringList(reasons));
      // Counts reasons, not intents: one with two reasons raises two counters, so the sum can
      // exceed the number skipped.
      for (const auto& r : reasons) ++reasonCounts[r];
    } else {
      // The hash is computed from the idempotency key without touching the ledger. Settlement
      // passes a key built the same way.
      const std::string idem = rewardPayoutIdempotencyKey(p), hash = ledger::ledgerTransferTxHashHex(idem);
      entry.set("idempotency_key", idem);
      entry.set("expected_tx_hash", hash);
      // amount is set here, because a missing one would have added "amount_invalid" to the
      // reasons.
      settleUnits += *amount;
      ++settleCount;
      out.WouldSettle.push_back(key);
      // Mirrors the arguments settlement gives to transferWalletLedger; a change to one belongs in
      // the other too.
      ledgerEntries.push_back(Json::rec({{"reference_type", kReferenceType},
                                         {"reference_id", key},
                                         {"settlement_run_id", o.RunID},
                                         {"idempotency_key", idem},
                                         {"expected_tx_hash", hash},
                                         {"from_wallet_id", o.SourceWalletID},
                                         {"to_wallet_id", recipient},
                                         {"amount_units", amount->str()},
                                         {"reason", kReason}}));
    }
    entries.push_back(std::move(entry));
  }

  if (o.Mode == "canary") {
    // Stricter than the skip checks: a total cap of 0 lets an intent through above, yet the canary
    // is blocked.
    const bool ready = o.CanaryEnabled && o.LedgerWritesEnabled && capsConfigured && allowlistConfigured &&
                       o.MaxIntentCount > 0 && settleCount > 0;
    out.Status = ready ? "canary_ready" : "canary_blocked";
  } else {
    out.Status = "dry_run";
  }
  out.RunID = o.RunID;
  Json reasonsJSON = Json::object();
  for (const auto& [r, n] : reasonCounts) reasonsJSON[r] = n;
  // Intents refused by the total cap still count as settle candidates: with two accepted and one
  // over the cap, the summary reports 3 candidates and 2 to settle.
  const int64_t totalCapped =
      reasonCounts.contains("total_payout_cap_exceeded") ? reasonCounts["total_payout_cap_exceeded"] : 0;
  Json s = Json::record();
  s.set("run_id", o.RunID);
  s.set("epoch", o.EpochDay);
  s.set("mode", o.Mode);
  s.set("status", out.Status);
  s.set("candidate_payouts_count", static_cast<int64_t>(intents.size()));
  s.set("settle_candidate_count", settleCount + totalCapped);
  s.set("would_settle_count", settleCount);
  s.set("total_candidate_units", candidateUnits.str());
  s.set("total_would_settle_units", settleUnits.str());
  s.set("skipped_reasons", std::move(reasonsJSON));
  s.set("invariant_checks", std::move(checks));
  s.set("expected_ledger_entries", std::move(ledgerEntries));
  s.set("payouts", std::move(entries));
  s.set("ledger_writes_enabled", o.LedgerWritesEnabled);
  s.set("canary_enabled", o.CanaryEnabled);
  if (!o.CanaryIntentAllowlist.empty()) s.set("canary_intent_allowlist", stringList(o.CanaryIntentAllowlist));
  if (!o.CanaryWalletAllowlist.empty()) s.set("canary_wallet_allowlist", stringList(o.CanaryWalletAllowlist));
  s.set("max_total_units", o.MaxTotalUnits);
  s.set("max_single_payout_units", o.MaxSinglePayoutUnits);
  s.set("max_intents_count", o.MaxIntentCount);
  if (!o.SourceWalletID.empty()) s.set("source_wallet_id", o.SourceWalletID);
  out.Summary = std::move(s);
  return out;
}

PayoutSettlement SettlePayoutsWithRun(const platform::Context& ctx, ledger::WalletLedgerRepository* store,
                                      std::vector<PayoutIntent> intents, std::string_view escrowWallet,
                                      int64_t now, std::string_view runID) {
  PayoutSettlement out{std::move(intents), "settled"};
  // Used only before the first transfer, so no intent has been paid by this call when it runs.
  auto failAll = [&](std::string_view code, std::string_view message) {
    for (auto& p : out.Intents) {
      fail(p, "settlement_backend_unavailable", code, message);
      p.UpdatedAt = now;
    }
    out.Status = "backend_unavailable";
    return out;
  };
  if (!store)
    return failAll("PAYOUT_SETTLEMENT_BACKEND_UNAVAILABLE", "reward settlement backend is unavailable");
  const std::string escrow(frame::trimSpace(escrowWallet));
  if (!wellFormedWalletID(escrow)) {
    return failAll("PAYOUT_SOURCE_WALLET_MISSING", "storage lease escrow wallet is required");
  }
  std::string run(frame::trimSpace(runID));
  // The substitute id is built from the escrow wallet, mode "canary" and the first non-blank
  // epoch, with no caps, allowlists or version. To tie a settlement to its dry run, pass that
  // run's id.
  if (!keepsOwnRunID(run)) {
    RewardPayoutRunOptions o;
    o.Mode = "canary";
    o.SourceWalletID = escrow;
    for (const auto& p : out.Intents) {
      if (!frame::trimSpace(p.EpochDay).empty()) {
        o.EpochDay = std::string(frame::trimSpace(p.EpochDay));
        break;
      }
    }
    run = rewardPayoutSettlementRunID(o);
  }
  bool failed = false;
  for (auto& p : out.Intents) {
    p = normalizePayoutIntent(std::move(p));
    p.UpdatedAt = now;
    // No transfer is made; the two statuses are brought into line and old errors cleared. This
    // does not count as a failure.
    if (alreadySettled(p)) {
      p.Status = p.SettlementStatus = "settled";
      p.ErrorCode.clear();
      p.ErrorMessage.clear();
      continue;
    }
    const std::string recipient = recipientOf(p);
    // "blocked" marks a problem in the intent itself, found before the ledger is called.
    if (!wellFormedWalletID(recipient)) {
      fail(p, "blocked", "PAYOUT_RECIPIENT_MISSING", "recipient wallet is required");
      failed = true;
      continue;
    }
    auto amount = frame::positiveUnits(p.AmountUnits);
    if (!amount) {
      fail(p, "blocked", "PAYOUT_AMOUNT_INVALID", "ledger amount must be a positive integer unit string");
      failed = true;
      continue;
    }
    ledger::WalletLedgerTransferMetadata meta;
    meta.SettlementRunID = run;
    meta.EpochDay = p.EpochDay;
    auto paid =
        ledger::transferWalletLedger(ctx, store, escrow, recipient, amount->str(), kReason, kReferenceType,
                                     payoutIntentKey(p), rewardPayoutIdempotencyKey(p), meta);
    // The first call is above, so at most 19 repeats follow, with pauses of 5, 10 and so on up to
    // 95 ms, 950 ms in all for one intent. Other errors end the loop at once.
    for (int attempt = 1; !paid && attempt < kTransferAttempts && platform::db::is_retryable(paid.error());
         ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
      paid =
          ledger::transferWalletLedger(ctx, store, escrow, recipient, amount->str(), kReason, kReferenceType,
                                       payoutIntentKey(p), rewardPayoutIdempotencyKey(p), meta);
    }
    if (!paid) {
      fail(p, "settlement_backend_unavailable", ledger::ledgerErrorCode(paid.error()),
           paid.error().message());
      failed = true;
      continue;
    }
    p.Status = p.SettlementStatus = "settled";
    // With this reference stored, alreadySettled recognizes the intent if the caller passes it in
    // again.
    p.SettlementReference = paid->TxID;
    p.ErrorCode.clear();
    p.ErrorMessage.clear();
  }
  // One failed intent sets the overall status even when others were paid, so callers have to read
  // each intent to learn what happened.
  if (failed) out.Status = "backend_unavailable";
  return out;
}

}  // namespace meshd::availability
