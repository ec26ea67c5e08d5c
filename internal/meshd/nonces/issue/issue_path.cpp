/*
 * Issues wallet nonces over HTTP and charges each one two signed fee legs, one to a server wallet
 * and one to a relay wallet. A route handler parses the payload, may hand it to the primary, and
 * otherwise has signatures checked, rules loaded and the whole request offered to a fast batch. If
 * the batch declines, items run one by one, through a fast call under production finality and
 * then, if needed, through issueBasic. There production commits the nonce row first and bills it
 * afterwards, so a resend must be able to finish the purchase; legacy writes everything in one
 * transaction.
 */
#include "meshd/nonces/issue/issue_path.h"

#include "meshd/chain/finality.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/readiness.h"
#include "meshd/nonces/fast_metrics.h"
#include "meshd/nonces/issue/certified_billing.h"
#include "meshd/nonces/issue/fast_issue.h"
#include "meshd/nonces/issue/fee_leg_once.h"
#include "meshd/nonces/issue/issue_forward.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "meshd/nonces/nonces.h"
#include "meshd/nonces/state.h"
#include "meshd/settlement/state.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/log/log.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;
using Outcome = walletNonceIssueOutcome;

// A fatal code ends the whole request: walletNonceReadBasicResults stops at the first one, and the
// handlers then send only that code.
Outcome fatal(std::string reason) {
  return {std::nullopt, "", std::move(reason)};
}
// A user error is the answer to one item only; the other items of a batch go on.
Outcome userError(std::string text) {
  return {std::nullopt, std::move(text), ""};
}

// Reads a flag that may be stored as a bool or as text. Only the listed spellings count, so "True"
// is true while "yes" and "tRUE" are false, and a number is false as well.
bool metaTrue(const Json& meta, std::string_view key) {
  const Json& v = frame::member(meta, key);
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue)
    if (v.as_string() == t) return true;
  return false;
}

// Bills a stored production nonce and marks it certified; the balance shown is
// the billing's payer balance, else a fresh snapshot, else `fallback`.
Outcome billStoredNonce(frame::App& app, const platform::Context& ctx, frame::stageTimings& timings,
                        const walletNonceReadBasicInput& item, std::string_view preSign, bool firstIssue,
                        const BigInt& balanceBefore, const BigInt& fee, const walletNonceDSRContext& dsr,
                        const Bytes& serverHash) {
  // Billing runs after the nonce row's transaction has committed, so nothing here can be rolled
  // back with that row; each outcome below has to leave rows that a resend can pick up.
  auto billing = certifyWalletNonceBillingTimed(app, ctx, walletNonceCreatedAtText(item.MicrotimestampUTC),
                                                preSign, timings, item);
  // Unconfirmed legs may have paid: the row and the rule's held use stay for
  // the resend that finds out.
  if (billing.UserError == kNonceBillingUnconfirmed) return userError(billing.UserError);
  if (!billing.UserError.empty()) {
    // Both legs are one batch, so a refusal billed nothing: no unpaid row
    // stays, and the refused purchase counts against no rule. Whatever of
    // them could not be removed is left to the resend, which finds the row
    // (or makes it again with its held use), is refused again and removes
    // both: until then the answer is to send it again, not the refusal. The
    // row goes first, so that a row left always has its held use.
    auto removed = cleanupWalletNonceAfterCertifiedFailure(app, preSign, item);
    if (removed) removed = settleHeldDelegatedSpendUsage(app, dsr, serverHash, false);
    if (!removed) {
      platform::log::warn(
          "nonce billing: a refused purchase's rows could not be removed",
          {{"nonce_id", item.NonceID}, {"refusal", billing.UserError}, {"error", removed.error().message()}});
      return userError(std::string(kNonceBillingUnconfirmed));
    }
    return userError(billing.UserError);
  }
  // Paid: the held use's event must be written, or peers never count the use.
  // Until it is, the row stays unmarked and the client is told to send it
  // again; the resend replays what paid and publishes again (the event is
  // written once).
  platform::Status published;
  // Up to three tries in a row, without a pause, stopping at the first success. `published` keeps
  // the last status, which the check below reads.
  for (int attempt = 0; attempt < 3; ++attempt)
    if ((published = settleHeldDelegatedSpendUsage(app, dsr, serverHash, true))) break;
  if (!published) {
    platform::log::warn("nonce billing: a paid purchase's held rule use could not be published",
                        {{"nonce_id", item.NonceID}, {"error", published.error().message()}});
    return userError(std::string(kNonceBillingUnconfirmed));
  }
  // A fresh context with its own five seconds, not derived from ctx: the fees are paid by now, and
  // a request deadline that has nearly run out must not keep the row from being marked.
  auto noDeadline = platform::Context().with_timeout(std::chrono::seconds(5));
  // Marking comes last because a certified row is answered as a finished purchase without billing
  // again. If it fails, a resend that finds the row unmarked goes through billing once more.
  if (auto st = markWalletNonceCertified(app, noDeadline, preSign, billing.Meta, item); !st) {
    return fatal("wallet_nonce_read_certified_mark_failed");
  }
  timings.mark("nonce_mark_certified");
  BigInt shown;
  if (auto after = walletNonceBalanceAfterFromMeta(billing.Meta)) {
    shown = *after;
  } else if (auto snap = walletBalanceUnitsSnapshot(app, noDeadline, item.WalletID)) {
    shown = *snap;
    timings.mark("nonce_balance_snapshot");
  } else {
    // With balanceBefore 100 and fee 3, a first issue shows 97. A resend whose billing reports
    // duplicate_noop shows 100, because the fee is taken to have left the balance before it was
    // read; a resend that did pay now shows 97.
    shown = firstIssue ? balanceBefore - fee
                       : (metaTrue(billing.Meta, "duplicate_noop") ? balanceBefore : balanceBefore - fee);
  }
  return {walletNonceReadSuccessData(shown, billing.Meta, item), "", ""};
}

// The order matters: index 0 is the server leg and index 1 the relay leg. replayPaidLegs and the
// once-only records in issueBasic pick the leg by that index.
std::vector<std::string> onceKeys(const walletNonceReadBasicInput& item, std::string_view preSign) {
  return {walletNonceFeeLegKey(item, true, preSign), walletNonceFeeLegKey(item, false, preSign)};
}

// The answer to a purchase whose signed legs paid before: the replay of the
// purchase that paid (its nonce id, certificate or fee tx hashes), or a
// refusal when they paid for anything else. Nothing is written.
Outcome replayPaidLegs(const platform::Context& ctx, db::Tx& tx, const walletNonceReadBasicInput& item,
                       const std::vector<std::string>& keys, const feeLegOnceVerdict& used,
                       const BigInt& balance) {
  if (used.NonceID.empty()) return userError("Nonce с таким pre_sign уже существует");
  // Answers under the nonce id that was paid for, which may differ from the id in this request.
  // Only the copy is changed.
  walletNonceReadBasicInput first = item;
  first.NonceID = used.NonceID;
  const ledger::sqlQueryer reader(tx);
  auto stored = ledger::sqlTransfersByIdempotencySnapshot(ctx, reader, keys);
  if (!stored) return fatal("wallet_nonce_read_existing_lookup_failed");
  Json meta;
  // Both legs have ledger transfers, so the purchase was billed with a certificate. The legs go
  // through as one batch, which is why the first result's transaction is enough to find it. With
  // fewer than two transfers found, the answer is built from the once-only records instead.
  if (stored->size() == keys.size()) {
    std::vector<ledger::SettlementResult> results;
    for (const auto& k : keys) results.push_back(stored->at(k));
    auto certificate = ledger::certifiedWalletAppliedCertificate(ctx, reader, results.front().TxID);
    if (!certificate) return fatal("wallet_nonce_read_existing_lookup_failed");
    meta = blockValidateCertifiedBillingMeta(results, *certificate, true);
    meta["nonce_finality"] = "certified";
  } else {
    meta = Json::object();
    // The record's key tells the legs apart: a match with keys[0] fills server_tx_hash, and the
    // other key fills relay_tx_hash.
    for (const auto& r : used.Records)
      meta[r.Key == keys[0] ? "server_tx_hash" : "relay_tx_hash"] = r.TxHashHex;
  }
  // Tells the client that this answer charged nothing new; for the same reason the balance passed
  // on is the one read, with no fee taken off.
  meta["duplicate_noop"] = true;
  return {walletNonceReadSuccessData(balance, meta, first), "", ""};
}

// The basic path's own transaction.
Outcome issueBasic(frame::App& app, const platform::Context& ctx, const walletNonceDSRRuleSet& rules,
                   frame::stageTimings& timings, const walletNonceReadBasicInput& item, bool production,
                   const std::string& preSign) {
  // One transaction covers the lock, the rule check, the lookups and the inserts. Every return
  // before a commit leaves its inserts uncommitted, so the order of the steps decides what a
  // refusal can leave behind.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return fatal("wallet_nonce_read_tx_begin_failed");
  auto tx = conn->begin(ctx);
  if (!tx) return fatal("wallet_nonce_read_tx_begin_failed");
  timings.mark("nonce_tx_begin");

  // Production locks one nonce, for example "wallet_nonce_42", so different nonces of one wallet
  // need not wait for each other here. Legacy locks the whole wallet, because it compares the
  // balance with the fee and spends it in this same transaction. The lock is tried, not waited
  // for: a busy one becomes the wallet busy answer.
  const std::string lockKey = production ? "wallet_nonce_" + item.NonceID : "wallet_" + item.WalletID;
  if (auto st = tryWalletAdvisoryXactLock(ctx, *tx, lockKey); !st) {
    if (isWalletAdvisoryLockBusy(st.error())) return userError(std::string(kWalletBusy));
    return fatal("wallet_nonce_read_lock_failed");
  }
  timings.mark("nonce_lock");

  // A Refusal is meant for the client and ends this item, while an ErrorCode is a failure on this
  // side and ends the request. A RuleID above zero means that a rule's limits apply and must be
  // checked again inside the transaction.
  auto dsr = resolveWalletNonceDSR(app, ctx, rules, item);
  if (!dsr.Refusal.empty()) return userError(dsr.Refusal);
  if (!dsr.ErrorCode.empty()) return fatal(dsr.ErrorCode);
  if (dsr.Context.RuleID > 0) {
    // Issues under one rule run one at a time from here to commit, and the
    // limits are checked again against what the earlier ones recorded.
    auto again = recheckWalletNonceDSRInTx(ctx, *tx, item, dsr.Context.RuleID);
    if (!again.Refusal.empty()) return userError(again.Refusal);
    if (!again.ErrorCode.empty()) return fatal(again.ErrorCode);
  }
  timings.mark("dsr_resolve");

  // Legacy takes the wallet's row with FOR UPDATE and keeps it until the transaction ends, so the
  // balance read next stays valid up to the debit. Production only reads the row, since its debit
  // happens later, in billing.
  auto locked = tx->query(ctx,
                          production ? "SELECT wallet_id FROM wallet_keys WHERE wallet_id = $1"
                                     : "SELECT wallet_id FROM wallet_keys WHERE wallet_id = $1 FOR UPDATE",
                          {item.WalletID});
  if (!locked) return fatal("wallet_nonce_read_wallet_lock_failed");
  timings.mark("nonce_wallet_lock");

  // The legacy balance is what the wallet can spend: the fees of its earlier
  // nonces are already paid out of it, and held units are not spendable.
  auto balance = production ? walletBalanceUnits(ctx, *tx, item.WalletID, false)
                            : ledger::sqlAvailableUnits(ctx, *tx, item.WalletID);
  if (!balance) return fatal("wallet_nonce_read_balance_failed");
  timings.mark("nonce_balance");
  const BigInt fee = item.ServerFeeUnits + item.RelayFeeUnits;
  // The time comes from the item, not from the clock. All inputs of the hash are therefore the
  // same when the same purchase is sent again.
  const std::string created = walletNonceCreatedAtText(item.MicrotimestampUTC);
  // This hash also identifies the rule use: it is stored with the use below and handed to
  // billStoredNonce, which settles the use by it. Both places must get the same value.
  const Bytes serverHash =
      walletFeeTxHash(item.WalletID, item.ServerWalletID, item.ServerFeeDecimal, item.Sign, created);

  // A signed leg pays once: legs that paid before, under this nonce id or
  // another, in this encoding or another, are answered from what they paid.
  const auto keys = onceKeys(item, preSign);
  // Stays empty for legacy and holds a value for production from the lookup on, so the production
  // branch further down can read it without another check.
  std::optional<existingWalletNonce> existing;
  if (production) {
    auto found = loadExistingWalletNonceForProduction(ctx, *tx, preSign, item);
    if (!found) return fatal("wallet_nonce_read_existing_lookup_failed");
    existing = std::move(*found);
  }
  // Skipped only when production found its own row without a conflict, since that row then decides
  // what happens. It runs before the conflict is reported, so that a purchase whose legs have
  // already paid gets its replay and not the conflict text.
  if (!existing || !existing->Found || !existing->Conflict.empty()) {
    auto records = lookupFeeLegOnceTx(ctx, *tx, keys);
    if (!records) return fatal("wallet_nonce_read_existing_lookup_failed");
    auto used = feeLegOnceJudge(keys, std::move(*records));
    if (used.Used) return replayPaidLegs(ctx, *tx, item, keys, used, *balance);
  }

  if (production) {
    if (!existing->Conflict.empty()) return userError(existing->Conflict);
    timings.mark("nonce_existing");
    if (existing->Found) {
      // Already billed and marked: the stored meta is returned with the duplicate flag set, and no
      // fee is subtracted from the balance. The changes go to a copy, so the row stays as it is.
      if (existing->Finality == "certified") {
        Json meta = existing->Meta;
        meta["duplicate_noop"] = true;
        return {walletNonceReadSuccessData(*balance, meta, item), "", ""};
      }
      // An earlier request stored the row but did not get it marked. The commit ends the
      // transaction and its lock before billing starts, and the `false` below says that this is
      // not a first issue, which affects the balance shown.
      if (auto st = tx->commit(ctx); !st) return fatal("wallet_nonce_read_tx_commit_failed");
      timings.mark("nonce_commit");
      return billStoredNonce(app, ctx, timings, item, preSign, false, *balance, fee, dsr.Context, serverHash);
    }
    if (auto st = insertWalletReadNonce(ctx, *tx, preSign, item, dsr.Context); !st) {
      // 23505 is the SQL state for a unique violation: another row already holds the value, so
      // this is the client's duplicate and not a database failure.
      if (st.error().sqlstate() == "23505") return userError("Nonce с таким pre_sign уже существует");
      return fatal("wallet_nonce_read_insert_failed");
    }
    timings.mark("nonce_insert");
    // The use is written in the same transaction as the nonce row, so the two appear together or
    // not at all. It stays held because nothing is paid yet; billStoredNonce publishes it after
    // payment or removes it after a refusal.
    if (auto st =
            insertDelegatedSpendUsage(ctx, *tx, dsr.Context, item, serverHash, usageEvent::HeldUntilPaid);
        !st) {
      return fatal("wallet_nonce_read_dsr_usage_insert_failed");
    }
    // The row must be committed before billing: if the work stops in between, a resend finds the
    // row uncertified and bills it through the branch above.
    if (auto st = tx->commit(ctx); !st) return fatal("wallet_nonce_read_tx_commit_failed");
    timings.mark("nonce_commit");
    return billStoredNonce(app, ctx, timings, item, preSign, true, *balance, fee, dsr.Context, serverHash);
  }

  auto inserted = insertWalletReadNonceLegacyIfFunds(ctx, *tx, preSign, *balance, fee, item, dsr.Context);
  if (!inserted) return fatal("wallet_nonce_read_insert_failed");
  // The insert reports only that no row was written, so the reason is worked out here. With
  // balance 2 and fee 3 funds are short; with balance 3 and fee 3 they suffice, so the pre_sign
  // must be taken.
  if (!inserted->Inserted) {
    if (*balance < fee) return userError("Недостаточно средств для чтения блока.");
    return userError("Nonce с таким pre_sign уже существует");
  }
  timings.mark("nonce_insert");
  // The fee rows store the decoded signatures. A refusal here leaves before the commit, so the
  // nonce row just inserted is not kept.
  auto sign = traffic::decodeMLDSATransport(item.Sign);
  if (!sign) return userError(std::string(kNonceServerSignatureInvalid));
  auto signRelay = traffic::decodeMLDSATransport(item.SignRelay);
  if (!signRelay) return userError(std::string(kNonceRelaySignatureInvalid));
  // The server leg's hash is an input of the relay leg's hash, so serverHash must be computed
  // first, and the relay hash is tied to that one server leg.
  const Bytes relayHash = walletFeeRelayTxHash(serverHash, item.WalletID, item.RelayWalletID,
                                               item.RelayFeeDecimal, item.SignRelay, created);
  // The once-only records first: a concurrent purchase with the same legs
  // waits here for this one and then finds them taken.
  auto recorded = recordFeeLegOnceTx(
      ctx, *tx, item.WalletID, kFeeLegUseNonce, item.NonceID,
      {{keys[0], "server", platform::crypto::hexEncode(platform::crypto::ByteView(serverHash))},
       {keys[1], "relay", platform::crypto::hexEncode(platform::crypto::ByteView(relayHash))}});
  if (!recorded) return fatal("wallet_nonce_read_fee_rows_failed");
  // Both legs must be new. A count of 1 means that one leg was taken after the lookup above, and
  // the whole purchase is refused so that no leg is charged alone.
  if (*recorded != 2) return userError("Nonce с таким pre_sign уже существует");
  auto serverWritten = insertWalletFeeTxRow(ctx, *tx, serverHash, item.WalletID, item.ServerWalletID,
                                            walletNonceUnits64(item.ServerFeeUnits), *sign, item.MicrotimestampUTC);
  if (!serverWritten) return fatal("wallet_nonce_read_server_fee_insert_failed");
  // Recorded as used at once, not held: the fees are paid in this same transaction, so there is no
  // later billing step that would settle the use.
  if (auto st = insertDelegatedSpendUsage(ctx, *tx, dsr.Context, item, serverHash, usageEvent::Now); !st) {
    return fatal("wallet_nonce_read_dsr_usage_insert_failed");
  }
  auto relayWritten = insertWalletFeeTxRow(ctx, *tx, relayHash, item.WalletID, item.RelayWalletID,
                                           walletNonceUnits64(item.RelayFeeUnits), *signRelay, item.MicrotimestampUTC);
  if (!relayWritten) return fatal("wallet_nonce_read_relay_fee_insert_failed");
  if (auto st = recordLegacyFeeLegsTx(ctx, *tx, item, serverHash, relayHash, {*serverWritten, *relayWritten});
      !st) {
    return fatal("wallet_nonce_read_fee_rows_failed");
  }
  if (auto st = tx->commit(ctx); !st) return fatal("wallet_nonce_read_tx_commit_failed");
  // The new balance is computed, not read again; for example 100 with a fee of 3 gives 97. The
  // meta is empty because this path has no certificate.
  return {walletNonceReadSuccessData(*balance - fee, Json::object(), item), "", ""};
}

// Must run before a body is written, as HTTP headers cannot follow it. The lag source is a pointer
// into the settlement state, which is optional, so it is set only when that state exists.
void writeResultsHeader(frame::App& app, platform::http::ResponseWriter& w, frame::stageTimings& timings) {
  if (app.settlement) timings.setMaterializerLagSource(&app.settlement->materializerLagMicros);
  timings.writeHeader(w);
}

}  // namespace

walletNonceIssueOutcome createWalletNonceReadBasicTimed(frame::App& app, const platform::Context& ctx,
                                                        const walletNonceDSRRuleSet& rules,
                                                        frame::stageTimings& timings,
                                                        const walletNonceReadBasicInput& item) {
  // Decided once for each item and passed on, so the choice of path and the work inside issueBasic
  // follow the same answer.
  const bool production = chain::productionFinancialFinalityRequired(app, ctx);
  const std::string preSign = walletNoncePreSignHash(item);
  timings.setPoolClass("hot_api");
  if (production && !nonceFastPathEnabled()) {
    timings.markFastPathDisabled();
  } else if (production) {
    auto fast = createWalletNonceReadFastTimed(app, ctx, rules, preSign, timings, item);
    // An empty Fallback means that the fast call gave the final answer, either data or a refusal.
    // A refusal is not tried again on the basic path; only a named fallback reason leads there.
    if (fast.Fallback.empty()) return {std::move(fast.Data), std::move(fast.Refusal), ""};
    recordWalletNonceFastFallback(app, fast.Fallback);
    timings.markFastPathFallback(fast.Fallback);
    // Going on to the basic path is the default. With the setting off, the fallback reason itself
    // becomes the fatal code and ends the request.
    if (!frame::envBool("RELAY_FAST_READ_NONCE_FALLBACK", true)) return fatal(fast.Fallback);
    timings.mark("fast_read_fallback");
  } else {
    timings.mark("finality_policy");
  }
  // Copies of one signed purchase go one after another, each from its lock
  // to its answer: a copy finds the legs the one before it paid (billing and
  // mark included, which commit after the nonce row) and answers as that one.
  if (!app.nonces) return issueBasic(app, ctx, rules, timings, item, production, preSign);
  // `held` has to live until issueBasic returns. Letting go earlier, say after the nonce row's
  // commit, would admit a copy before billing and marking are done. Without the nonce state there
  // is no such queue, and copies meet only the locks inside the transaction.
  auto held = app.nonces->purchases.acquire(ctx, onceKeys(item, preSign));
  if (!held) return userError(std::string(kWalletBusy));
  return issueBasic(app, ctx, rules, timings, item, production, preSign);
}

// Results line up with the items by index: slot i belongs to items[i] from the signature check to
// the answer. A fatal code overrides them all, so callers test it first.
walletNonceResults walletNonceReadBasicResults(frame::App& app,
                                               const std::vector<walletNonceReadBasicInput>& request,
                                               frame::stageTimings& timings) {
  // The signature check adds each leg's once-only key.
  std::vector<walletNonceReadBasicInput> items = request;
  walletNonceResults out;
  if (!app.hotPool()) {
    timings.finish("config_check");
    out.Fatal = "database_not_configured";
    return out;
  }
  if (!ledger::signatureVerifierReady(app)) {
    timings.finish("pq_config");
    out.Fatal = "pq_verify_not_configured";
    return out;
  }
  timings.mark("parse");
  // One deadline for the whole request, not one for each item: ten items share the same 3.5
  // seconds. It starts only after the two configuration checks.
  auto ctx = platform::Context().with_timeout(kNonceIssueDeadline);

  // Works on the copy made above and fills the result slots. One item's bad signature is noted in
  // its slot and the rest go on; only a returned code stops the request.
  out.Fatal = checkWalletNonceSignatures(app, ctx, items, out.Results, timings);
  if (!out.Fatal.empty()) return out;

  // The rules are loaded once here and shared by the batch and by each single call. They are only
  // a starting point: issueBasic checks the limits again inside its transaction.
  auto rules = prefetchWalletNonceDSRRules(app, ctx, items, out.Results);
  if (!rules) {
    timings.finish("db_dsr_rules");
    out.Fatal = "wallet_nonce_read_dsr_lookup_failed";
    return out;
  }
  timings.mark("db_dsr_rules");

  // Handled means that the batch has dealt with the request, and the loop below must not run as
  // well. An empty Reason then means that the results stand; otherwise it is the fatal code.
  auto batch = tryWalletNonceReadFastBatchTimed(app, ctx, items, *rules, timings, out.Results);
  if (batch.Handled) {
    timings.finish("response");
    out.Fatal = batch.Reason;
    return out;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    auto& result = out.Results[i];
    // Refused by an earlier step, so its error is kept and nothing is issued for it.
    if (!result.Error.empty()) continue;
    auto issued = createWalletNonceReadBasicTimed(app, ctx, *rules, timings, items[i]);
    // Items issued earlier in this loop are already committed and stay so, although the client
    // sees only the fatal code. Sending the request again answers them from what they paid.
    if (!issued.Fatal.empty()) {
      timings.finish("db_create");
      out.Fatal = issued.Fatal;
      return out;
    }
    if (!issued.UserError.empty()) {
      result = frame::batchResult{items[i].ID, false, std::nullopt, issued.UserError};
    } else {
      result = frame::batchResult{items[i].ID, true, std::move(issued.Data), ""};
    }
  }
  timings.finish("response");
  return out;
}

// Chooses the HTTP status from the text alone, so the prefixes are a contract with whoever makes
// the refusal. The prefix is cut off before sending: "blocked_by_policy:limit" gives the reason
// "limit".
void writeWalletNonceReadError(platform::http::ResponseWriter& w, std::string_view error,
                               frame::Instant start, const frame::stageTimings*) {
  constexpr std::string_view kBlocked = "blocked_by_policy:";
  if (error.starts_with(kBlocked)) {
    frame::writeJSON(
        w, 409,
        Json::obj(
            {{"ok", false}, {"status", "blocked_by_policy"}, {"reason", error.substr(kBlocked.size())}}),
        start);
    return;
  }
  constexpr std::string_view kUnavailable = "unavailable:";
  if (error.starts_with(kUnavailable)) {
    // Retry-After counts in seconds and retry_after_ms in milliseconds, so 1 and 1000 are the same
    // wait.
    w.headers().set("Retry-After", "1");
    frame::writeJSON(w, 503,
                     Json::obj({{"ok", false},
                                {"status", "unavailable"},
                                {"reason", error.substr(kUnavailable.size())},
                                {"retry_after_ms", 1000}}),
                     start);
    return;
  }
  // Compared as a whole text, not by prefix. Retry-After takes whole seconds, so it says 1, while
  // the body can ask for the shorter 250 ms.
  if (error == kWalletBusy) {
    w.headers().set("Retry-After", "1");
    frame::writeJSON(w, 423,
                     Json::obj({{"ok", false},
                                {"status", "busy"},
                                {"code", "WALLET_BUSY"},
                                {"error", error},
                                {"retry_after_ms", 250}}),
                     start);
    return;
  }
  frame::writeJSON(w, 403, Json::obj({{"error", error}}), start);
}

void handleWalletNonceReadBasic(frame::App& app, platform::http::ResponseWriter& w,
                                frame::stageTimings& timings, frame::Instant start,
                                const walletNonceReadBasicInput& item) {
  // A single purchase runs as a batch of one, so both kinds of route share the same checks and
  // paths.
  auto done = walletNonceReadBasicResults(app, {item}, timings);
  writeResultsHeader(app, w, timings);
  if (!done.Fatal.empty()) {
    frame::writeMeshdDeferred(w, done.Fatal, start);
    return;
  }
  // The next step reads Results[0], so any count other than one is answered with 500 before that.
  if (done.Results.size() != 1) {
    frame::writeJSONWithTimings(w, 500, Json::obj({{"error", "wallet nonce read returned invalid result"}}),
                                start, &timings);
    return;
  }
  auto& r = done.Results[0];
  if (!r.Success) {
    writeWalletNonceReadError(w, r.Error, start, &timings);
    return;
  }
  // The data itself becomes the response body, so a success without an object is turned into a 500
  // and not sent as a purchase.
  if (!r.Data || !r.Data->is_object()) {
    frame::writeJSONWithTimings(w, 500, Json::obj({{"error", "wallet nonce read returned invalid data"}}),
                                start, &timings);
    return;
  }
  frame::writeJSONWithTimings(w, 200, std::move(*r.Data), start, &timings);
}

void handleBatchWalletNonceReadBasic(frame::App& app, platform::http::ResponseWriter& w,
                                     const std::vector<walletNonceReadBasicInput>& items,
                                     frame::stageTimings& timings, frame::Instant start) {
  auto done = walletNonceReadBasicResults(app, items, timings);
  writeResultsHeader(app, w, timings);
  if (!done.Fatal.empty()) {
    frame::writeMeshdDeferred(w, done.Fatal, start);
    return;
  }
  Json list = Json::array();
  // Refusals travel inside the list under status 200, so a client has to look at each result; only
  // a fatal code fails the whole answer.
  for (const auto& r : done.Results) list.push_back(r.toJSON());
  frame::writeJSONWithTimings(w, 200, Json::obj({{"results", std::move(list)}}), start, &timings);
}

namespace {

using ValidationWriter = void (*)(platform::http::ResponseWriter&, std::string_view);

// The stage is finished first so that the timing header includes it, and the header goes out
// before the writer sends the body.
void refuse(platform::http::ResponseWriter& w, frame::stageTimings& timings, std::string_view stage,
            ValidationWriter writer, std::string_view reason) {
  timings.finish(stage);
  timings.writeHeader(w);
  writer(w, reason);
}

// Each route issues on the primary only; elsewhere a valid purchase goes there.
frame::RouteHandler singleRoute(std::string_view path, std::string_view type, std::string_view stage,
                                ValidationWriter writer) {
  // The handler outlives this call, so the views are copied into strings that it owns.
  return [path = std::string(path), type = std::string(type), stage = std::string(stage), writer](
             frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
             const Json& payload, frame::Instant start, const frame::RouteSpec&) {
    auto timings = frame::newStageTimings(start);
    // Append payloads have a parser of their own; the others share one and differ by type. The 0
    // is the position of the only item.
    auto parsed = type == "append" ? parseWalletNonceAppendInput(0, payload)
                                   : parseWalletNonceBasicInput(0, payload, type);
    // Validation comes before forwarding, so a malformed purchase is answered here and never sent
    // on.
    if (!parsed.Reason.empty()) return refuse(w, timings, stage, writer, parsed.Reason);
    // True means that the request has been dealt with, and nothing more may be written to the
    // response.
    if (forwardWalletNonceIssueToPrimary(app, w, req, payload, path, timings, start)) return;
    handleWalletNonceReadBasic(app, w, timings, start, parsed.Input);
  };
}

frame::RouteHandler batchRoute(std::string_view path, std::string_view type) {
  return [path = std::string(path), type = std::string(type)](
             frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
             const Json& payload, frame::Instant start, const frame::RouteSpec&) {
    auto timings = frame::newStageTimings(start);
    auto batch = classifyWalletNonceBatch(frame::member(payload, "items"), type);
    // A bad classification refuses the whole list before anything is issued or forwarded.
    if (!batch.OK)
      return refuse(w, timings, "money_flow_detect", writeWalletNonceValidationError, batch.Reason);
    if (forwardWalletNonceIssueToPrimary(app, w, req, payload, path, timings, start)) return;
    handleBatchWalletNonceReadBasic(app, w, batch.Items, timings, start);
  };
}

}  // namespace

void registerIssueHandlers(frame::HandlerTable& table) {
  // The two paths ending in "/batch" are single routes too: their payload is parsed as one
  // purchase. Only the paths starting with "/batch", registered last, read a list from "items".
  // The stage names the timing step that is reported when validation refuses.
  const struct {
    std::string_view path, type, stage;
    ValidationWriter writer;
  } singles[] = {
      {"/wallet/nonce/read", "read", "money_flow_detect", writeWalletNonceValidationError},
      {"/wallet/nonce/read/batch", "read", "money_flow_detect", writeWalletNonceValidationError},
      {"/wallet/nonce/write", "write", "money_flow_detect", writeWalletNonceValidationError},
      {"/wallet/nonce/append", "append", "append_detect", writeWalletNonceAppendValidationError},
      {"/wallet/nonce/append/batch", "append", "append_batch_detect", writeWalletNonceAppendValidationError},
  };
  for (const auto& r : singles)
    table.set(std::string(r.path), singleRoute(r.path, r.type, r.stage, r.writer));
  table.set("/batch/wallet/nonce/read", batchRoute("/batch/wallet/nonce/read", "read"));
  table.set("/batch/wallet/nonce/write", batchRoute("/batch/wallet/nonce/write", "write"));
}

}  // namespace meshd::nonces
