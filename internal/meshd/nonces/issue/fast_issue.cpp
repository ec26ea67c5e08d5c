/*
 * Issues production read and write nonces through one SQL call per nonce, and turns each returned
 * status into answer data, a refusal text or a fallback reason. An item is resolved against its
 * spend rule, built into a command with its fee hashes, and sent either in a pipeline or, when a
 * rule is involved, in an explicit transaction that rechecks the rule. Both routes take the wallet
 * write locks before any issue call, and a batch commits as a whole, so a retry repeats all of it.
 * The single and batch entry points share the issuing and status mapping; the batch one also
 * writes answers into the caller's result slots and decides whether the slower path may take over.
 */
#include "meshd/nonces/issue/fast_issue.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "meshd/chain/finality.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/wallet_write_locks.h"
#include "meshd/nonces/fast_metrics.h"
#include "meshd/nonces/nonces.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/pipeline.h"

namespace meshd::nonces {

namespace {

namespace db = platform::db;
using Clock = std::chrono::steady_clock;

using platform::crypto::hexEncode;

// Elapsed nanoseconds to whole microseconds, then milliseconds.
double callMS(Clock::time_point from) {
  // The cast truncates: 1,234,567 ns becomes 1234 us and is returned as 1.234 ms.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
  return static_cast<double>(us) / 1000.0;
}

platform::Result<walletNonceFastIssueResult> scanWalletNonceFastIssueResult(const db::Rows& rows) {
  // The columns are read by position: status, nonce id, settlement id, balance after, idempotent
  // flag, conflict reason. A change to kFastIssueSQL's output has to be matched here.
  if (rows.size() != 1 || rows.columns() != 6) {
    return platform::fail(platform::ErrorCode::Internal, "fast nonce issue: expected one row of six columns");
  }
  auto r = rows[0];
  walletNonceFastIssueResult out;
  out.Status = std::string(r.text(0));
  out.NonceID = std::string(r.text(1));
  auto id = r.get<int64_t>(2);
  auto idem = r.get<bool>(4);
  // A NULL settlement id or flag is an error rather than zero or false, since false would make a
  // replay look like a new payment.
  if (!id || !idem) return platform::fail(platform::ErrorCode::Internal, "fast nonce issue: unreadable row");
  out.SettlementID = *id;
  out.BalanceAfterUnits = std::string(r.text(3));
  out.Idempotent = *idem;
  out.ConflictReason = std::string(r.text(5));
  return out;
}

db::Statement fastStatement(const walletNonceFastCommand& cmd) {
  return {std::string(kFastIssueSQL), cmd.args().params()};
}

// The write locks of every wallet the calls move, first: a certified attempt
// that holds them runs without the calls moving its balances under it.
db::Statement walletLocksStatement(const std::vector<walletNonceFastCommand>& cmds) {
  // Payer, server and relay wallets of every command go into one statement, so the whole batch
  // asks for its wallet locks at once, not call by call.
  std::vector<std::string> wallets;
  for (const auto& c : cmds) {
    wallets.push_back(c.Item.WalletID);
    wallets.push_back(c.Item.ServerWalletID);
    wallets.push_back(c.Item.RelayWalletID);
  }
  return ledger::walletWriteXactLocksStatement(wallets);
}

// The rule-bound batch: one transaction, rules locked in ascending order, each
// item rechecked before its call and its usage recorded after it.
platform::Result<std::vector<walletNonceFastIssueResult>> issueUnderRules(
    const platform::Context& ctx, db::Conn& conn, const std::vector<walletNonceFastCommand>& cmds) {
  auto tx = conn.begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const db::Statement locks = walletLocksStatement(cmds);
  // Wallet locks come before rule locks. Another route taking both kinds has to keep this order,
  // or two transactions could each wait for what the other holds.
  if (auto st = tx->query(ctx, locks.sql, locks.params); !st) return std::unexpected(std::move(st.error()));
  // The set both sorts and removes duplicates: rules 7, 3, 7 are locked as 3, then 7. With one
  // common order, two batches sharing rules cannot wait for each other on them.
  std::set<int64_t> ruleIDs;
  for (const auto& c : cmds)
    if (c.DSR.RuleID > 0) ruleIDs.insert(c.DSR.RuleID);
  for (int64_t id : ruleIDs) {
    if (auto st = lockWalletNonceDSRRuleTx(ctx, *tx, id); !st) return std::unexpected(std::move(st.error()));
  }
  std::vector<walletNonceFastIssueResult> out;
  for (const auto& c : cmds) {
    if (c.DSR.RuleID > 0) {
      // The limits were checked before the locks were held, so they are checked again here. Usage
      // inserted for earlier commands of this loop is visible, so items under one rule count
      // against each other.
      auto again = recheckWalletNonceDSRInTx(ctx, *tx, c.Item, c.DSR.RuleID);
      // A refused command gets a made-up result row and the loop goes on: the others can still
      // commit, and results keep the position of their commands. ConflictReason carries the
      // refusal text or the error code for walletNonceFastResultData.
      if (!again.ErrorCode.empty() || !again.Refusal.empty()) {
        walletNonceFastIssueResult refused;
        refused.Status = again.ErrorCode.empty() ? "dsr_refused" : "dsr_error";
        refused.NonceID = c.Item.NonceID;
        refused.ConflictReason = again.ErrorCode.empty() ? again.Refusal : again.ErrorCode;
        out.push_back(std::move(refused));
        continue;
      }
    }
    auto rows = tx->query(ctx, kFastIssueSQL, c.args().params());
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto result = scanWalletNonceFastIssueResult(*rows);
    if (!result) return std::unexpected(std::move(result.error()));
    // A replay spends nothing new, so recording its usage again would count one payment twice
    // against the rule's limits. The insert shares the transaction with the payment, so neither is
    // kept without the other.
    if (result->Status == "ok" && !result->Idempotent) {
      if (auto st = insertDelegatedSpendUsage(ctx, *tx, c.DSR, c.Item, c.ServerTxHash, usageEvent::Now);
          !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
    out.push_back(std::move(*result));
  }
  // Results count only once this succeeds; every earlier error return leaves the transaction
  // uncommitted.
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  return out;
}

std::string_view fastType(const walletNonceReadBasicInput& in) {
  return normalizedNonceType(in.NonceType);
}

}  // namespace

bool legacyNoncePathAllowed() {
  // Only "1", with surrounding spaces allowed, turns this on; "true" or "yes" does not.
  return frame::trimSpace(frame::envString("RELAY_LEGACY_NONCE_PATH_ALLOWED", "")) == "1";
}

bool nonceFastSchemaReady(frame::App& app, const platform::Context& ctx) {
  // Callers dereference the hot pool after a true answer, so this check also guards them.
  if (!app.hotPool()) return false;
  for (std::string_view t : {"relay_read_settlements", "wallet_ledger_projection", "wallet_balance_cache"}) {
    if (!frame::explorerTableExists(app, ctx, t)) return false;
  }
  return true;
}

std::string nonceFastSchemaMissingReason() {
  // The legacy suffix needs both settings to agree: the path allowed and the schema not required.
  // If the schema is required, allowing the legacy path changes nothing.
  if (frame::envBool("RELAY_REQUIRE_FAST_NONCE_SCHEMA", false) || !legacyNoncePathAllowed()) {
    return "fast_nonce_schema_missing";
  }
  return "fast_nonce_schema_missing_allow_legacy";
}

Digest walletNonceFastRequestHash(std::string_view preSignHash, const walletNonceReadBasicInput& in) {
  // The order and the "|" separator are part of the hash: moving, adding or dropping a field gives
  // the same request a different hash. The rule id and the memo are not included.
  const std::string parts[] = {in.WalletID,
                               in.ServerWalletID,
                               in.RelayWalletID,
                               in.NonceID,
                               std::string(fastType(in)),
                               std::to_string(in.BlocksCount),
                               std::to_string(in.TotalBytes),
                               in.ServerFeeDecimal,
                               in.RelayFeeDecimal,
                               in.ServerFeeUnits.str(),
                               in.RelayFeeUnits.str(),
                               std::string(preSignHash),
                               in.Sign,
                               in.SignRelay,
                               in.DelegatePubkey,
                               std::to_string(in.MicrotimestampUTC),
                               in.RecordsCount ? std::to_string(*in.RecordsCount) : std::string()};
  std::string joined;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i) joined += "|";
    joined += parts[i];
  }
  return frame::sha3Bytes(joined);
}

walletNonceFastCommand buildWalletNonceFastCommand(const walletNonceDSRContext& dsr,
                                                   std::string_view preSignHash,
                                                   const walletNonceReadBasicInput& item) {
  // The time text comes from the request's own microtimestamp and not from the clock, so building
  // the command again for the same item feeds the same time into both hashes.
  const std::string created = walletNonceCreatedAtText(item.MicrotimestampUTC);
  walletNonceFastCommand cmd{item, dsr, std::string(preSignHash), {}, {}};
  cmd.ServerTxHash =
      walletFeeTxHash(item.WalletID, item.ServerWalletID, item.ServerFeeDecimal, item.Sign, created);
  // The relay hash takes the server hash as input, so the server hash has to be computed first.
  cmd.RelayTxHash = walletFeeRelayTxHash(cmd.ServerTxHash, item.WalletID, item.RelayWalletID,
                                         item.RelayFeeDecimal, item.SignRelay, created);
  return cmd;
}

// Flattens the command into the SQL call's arguments. Fees are passed both as decimal text and as
// 64-bit units, and digests as hex text.
walletNonceFastArgs walletNonceFastCommand::args() const {
  walletNonceFastArgs a;
  a.WalletID = Item.WalletID;
  a.ServerWalletID = Item.ServerWalletID;
  a.RelayWalletID = Item.RelayWalletID;
  a.NonceID = Item.NonceID;
  a.Type = std::string(fastType(Item));
  a.BlocksCount = Item.BlocksCount;
  a.TotalBytes = Item.TotalBytes;
  a.ServerFee = Item.ServerFeeDecimal;
  a.RelayFee = Item.RelayFeeDecimal;
  a.ServerUnits = walletNonceUnits64(Item.ServerFeeUnits);
  a.RelayUnits = walletNonceUnits64(Item.RelayFeeUnits);
  a.PreSignHash = PreSignHash;
  a.Sign = Item.Sign;
  a.SignRelay = Item.SignRelay;
  // Computed from the same item that supplies the plain arguments, so the hash and the values sent
  // beside it describe one request.
  a.RequestHashHex = hexEncode(walletNonceFastRequestHash(PreSignHash, Item));
  a.ServerTxHashHex = hexEncode(ServerTxHash);
  a.RelayTxHashHex = hexEncode(RelayTxHash);
  a.SignHashHex = hexEncode(frame::sha3Bytes(Item.Sign));
  a.SignRelayHashHex = hexEncode(frame::sha3Bytes(Item.SignRelay));
  a.DelegatePubkey = Item.DelegatePubkey;
  // A blank delegate key leaves the hash field at its default; hashing it would yield a
  // real-looking digest for a delegate that does not exist.
  if (!frame::trimSpace(Item.DelegatePubkey).empty())
    a.DelegateHashHex = hexEncode(frame::sha3Bytes(Item.DelegatePubkey));
  a.MicrotimestampUTC = Item.MicrotimestampUTC;
  a.RecordsCount = Item.RecordsCount;
  a.DSRRuleID = DSR.RuleID;
  // The payer signed the request's memo: without a rule memo it is the memo
  // the settlement's proof carries, or no peer could check that signature.
  a.DSRMemo = DSR.Memo.empty() ? Item.Memo : DSR.Memo;
  a.Permission = std::string(noncePermission(Item.NonceType));
  a.ServerOnceKey = Item.ServerOnceKey;
  a.RelayOnceKey = Item.RelayOnceKey;
  return a;
}

platform::Result<walletNonceFastIssueResult> issueWalletNonceFast(const platform::Context& ctx,
                                                                  db::Conn& conn,
                                                                  const walletNonceFastCommand& cmd) {
  // One implicit transaction holds the locks for the call.
  auto rows =
      db::exec_pipeline(ctx, conn, {walletLocksStatement({cmd}), fastStatement(cmd)}, {.cached = true});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The first result belongs to the lock statement; the last is the row of the issue call.
  return scanWalletNonceFastIssueResult(rows->back());
}

namespace {

platform::Result<std::vector<walletNonceFastIssueResult>> issueFastOnce(
    const platform::Context& ctx, db::Pool& pool, const std::vector<walletNonceFastCommand>& cmds) {
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const bool underRules =
      std::any_of(cmds.begin(), cmds.end(), [](const walletNonceFastCommand& c) { return c.DSR.RuleID > 0; });
  // One command with a rule sends the whole batch through the explicit transaction, even if the
  // other four of five have none. The recheck must read an answer before deciding on the next
  // call, which a pipeline sent in one go cannot do.
  if (underRules) return issueUnderRules(ctx, *conn, cmds);
  if (cmds.size() == 1) {
    auto one = issueWalletNonceFast(ctx, *conn, cmds[0]);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<walletNonceFastIssueResult>{std::move(*one)};
  }
  std::vector<db::Statement> statements;
  // One extra place for the lock statement at the front.
  statements.reserve(cmds.size() + 1);
  statements.push_back(walletLocksStatement(cmds));
  for (const auto& c : cmds) statements.push_back(fastStatement(c));
  auto rows = db::exec_pipeline(ctx, *conn, statements, {.cached = true});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<walletNonceFastIssueResult> out;
  // Starts at 1 to skip the result of the lock statement, so result i belongs to command i - 1.
  // One unreadable row fails the entire batch.
  for (size_t i = 1; i < rows->size(); ++i) {
    auto result = scanWalletNonceFastIssueResult((*rows)[i]);
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back(std::move(*result));
  }
  return out;
}

}  // namespace

platform::Result<std::vector<walletNonceFastIssueResult>> issueWalletNonceFastBatch(
    const platform::Context& ctx, db::Pool& pool, const std::vector<walletNonceFastCommand>& cmds) {
  if (cmds.empty()) return std::vector<walletNonceFastIssueResult>{};
  // The calls commit all or nothing: a lost race (a serialization failure or
  // a deadlock) is tried again as the certified engine tries its attempts.
  for (int attempt = 1;; ++attempt) {
    // Each attempt acquires a connection again and repeats every command, since a failed attempt
    // committed none of them.
    auto out = issueFastOnce(ctx, pool, cmds);
    // The tests run in this order so that the backoff is waited for only when another attempt will
    // follow. If the backoff reports false, the last error is returned as it is.
    if (out || attempt >= ledger::kWalletLedgerApplyAttempts || !db::is_retryable(out.error()) ||
        !ledger::walletLedgerBackoff(ctx, attempt))
      return out;
  }
}

Json walletNonceFastMeta(const walletNonceFastIssueResult& result) {
  // The id is kept as text in both places: settlement 77 gives settlement_id "77" and
  // certificate_id "read_nonce_fast_v1:77".
  const std::string id = std::to_string(result.SettlementID);
  Json meta = Json::obj({{"billing_status", "certified"},
                         {"nonce_finality", "certified"},
                         {"finality", "certified"},
                         {"money_path", "read_nonce_fast_v1"},
                         {"settlement_id", id},
                         {"certificate_id", "read_nonce_fast_v1:" + id},
                         {"payer_balance_after_units", result.BalanceAfterUnits},
                         {"payer_balance_after", frame::formatUnitsToDecimal9(result.BalanceAfterUnits)}});
  // The key is present only for a replay; a new payment omits it instead of carrying false.
  if (result.Idempotent) meta["duplicate_noop"] = true;
  return meta;
}

// Fills one of three outcomes: answer data, a refusal text meant for the user, or a fallback
// reason meant for the caller. A new SQL status needs a branch here, or it ends up as a fallback.
walletNonceFastOutcome walletNonceFastResultData(const walletNonceReadBasicInput& item,
                                                 const walletNonceFastIssueResult& result) {
  const std::string& s = result.Status;
  if (s == "ok") {
    auto balance = frame::signedUnits(result.BalanceAfterUnits);
    // An unreadable balance becomes a fallback reason even though the status was ok, because the
    // success data cannot be built without it.
    if (!balance) return {std::nullopt, "", "wallet_nonce_read_fast_balance_invalid"};
    // Legs that paid for another nonce id are answered as that purchase.
    walletNonceReadBasicInput paid = item;
    if (!result.NonceID.empty()) paid.NonceID = result.NonceID;
    return {walletNonceReadSuccessData(*balance, walletNonceFastMeta(result), paid), "", ""};
  }
  if (s == "leg_used") return {std::nullopt, "Nonce с таким pre_sign уже существует", ""};
  if (s == "conflict") return {std::nullopt, std::string(kNonceParamsConflict), ""};
  if (s == "wallet_not_found") return {std::nullopt, "Кошелёк биллинга не найден.", ""};
  if (s == "insufficient_balance") return {std::nullopt, "Недостаточно средств для операции.", ""};
  if (s == "dsr_refused") return {std::nullopt, result.ConflictReason, ""};
  // The recheck's error code goes into the fallback field and not into the refusal, so it is not
  // shown as the item's answer.
  if (s == "dsr_error") return {std::nullopt, "", result.ConflictReason};
  // The status itself names the reason: "busy" gives wallet_nonce_read_fast_busy, and a blank one
  // gives wallet_nonce_read_fast_unknown.
  auto status = frame::trimSpace(s);
  return {std::nullopt, "", "wallet_nonce_read_fast_" + std::string(status.empty() ? "unknown" : status)};
}

walletNonceFastOutcome createWalletNonceReadFastTimed(frame::App& app, const platform::Context& ctx,
                                                      const walletNonceDSRRuleSet& rules,
                                                      std::string_view preSignHash,
                                                      frame::stageTimings& timings,
                                                      const walletNonceReadBasicInput& item) {
  // Comes first because it also establishes that the hot pool used below exists.
  if (!nonceFastSchemaReady(app, ctx)) return {std::nullopt, "", nonceFastSchemaMissingReason()};
  auto dsr = resolveWalletNonceDSR(app, ctx, rules, item);
  if (!dsr.Refusal.empty()) return {std::nullopt, dsr.Refusal, ""};
  if (!dsr.ErrorCode.empty()) return {std::nullopt, "", dsr.ErrorCode};
  timings.mark("dsr_resolve");

  auto cmd = buildWalletNonceFastCommand(dsr.Context, preSignHash, item);
  const auto began = Clock::now();
  // A batch of one, so a single nonce gets the same retries and the same rule transaction as a
  // larger batch.
  auto results = issueWalletNonceFastBatch(ctx, *app.hotPool(), {cmd});
  const double ms = callMS(began);
  // The count is checked before the first element is read; an empty result is treated like a
  // failed call.
  if (!results || results->size() != 1) {
    recordWalletNonceFastError(app, "wallet_nonce_read_fast_issue_failed");
    return {std::nullopt, "", "wallet_nonce_read_fast_issue_failed"};
  }
  timings.mark("db_issue_fast");
  timings.markNamedFastPath("read_nonce_fast", 1, 1, ms);
  recordWalletNonceFastSlowSample(app, "read_nonce_fast", 1, ms);
  recordWalletNonceFastHit(app, "read_nonce_fast");
  return walletNonceFastResultData(item, (*results)[0]);
}

fastBatchOutcome handleWalletNonceFastBatchFallback(frame::App& app, frame::stageTimings& timings,
                                                    std::string_view reason) {
  recordWalletNonceFastFallback(app, reason);
  timings.markFastPathFallback(frame::trimSpace(reason));
  // With the fallback switched off the outcome is final and carries the reason, so the slower path
  // is not tried. By default it returns false with no reason, and the caller may go on. The
  // fallback is counted in both cases.
  if (!frame::envBool("RELAY_FAST_READ_NONCE_FALLBACK", true)) return {true, std::string(reason)};
  timings.mark("fast_read_batch_fallback");
  return {false, ""};
}

fastBatchOutcome tryWalletNonceReadFastBatchTimed(frame::App& app, const platform::Context& ctx,
                                                  const std::vector<walletNonceReadBasicInput>& items,
                                                  const walletNonceDSRRuleSet& rules,
                                                  frame::stageTimings& timings,
                                                  std::vector<frame::batchResult>& results) {
  // These cases are not failures of the fast path, so they return without recording a fallback.
  if (items.size() < 2 || !chain::productionFinancialFinalityRequired(app, ctx) || !nonceFastPathEnabled()) {
    return {false, ""};
  }
  if (!nonceFastSchemaReady(app, ctx))
    return handleWalletNonceFastBatchFallback(app, timings, nonceFastSchemaMissingReason());

  std::vector<walletNonceFastCommand> cmds;
  std::vector<size_t> slots;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& in = items[i];
    auto slot = static_cast<size_t>(in.Index);
    // Index is the item's position in results. A negative one turns into a huge size_t and is
    // skipped by the same bound. Slots that already hold an error keep it and are not issued.
    if (slot >= results.size() || !results[slot].Error.empty()) continue;
    const std::string preSign = walletNoncePreSignHash(in);
    auto dsr = resolveWalletNonceDSR(app, ctx, rules, in);
    // One lookup error gives up the fast batch before anything has been issued. Refusals already
    // written to earlier slots stay there.
    if (!dsr.ErrorCode.empty()) return handleWalletNonceFastBatchFallback(app, timings, dsr.ErrorCode);
    if (!dsr.Refusal.empty()) {
      results[slot].Error = dsr.Refusal;
      continue;
    }
    cmds.push_back(buildWalletNonceFastCommand(dsr.Context, preSign, in));
    // Grows together with cmds: after refusals the two are shorter than items, and slots is what
    // leads command k back to its place. If item 0 is refused, command 0 writes to item 1's slot.
    slots.push_back(slot);
  }
  // With every item refused or already in error there is nothing to issue, and the batch is
  // finished without a database call.
  if (cmds.empty()) return {true, ""};

  const auto began = Clock::now();
  auto issued = issueWalletNonceFastBatch(ctx, *app.hotPool(), cmds);
  const double ms = callMS(began);
  if (!issued) {
    recordWalletNonceFastError(app, "wallet_nonce_read_fast_batch_issue_failed");
    return handleWalletNonceFastBatchFallback(app, timings, "wallet_nonce_read_fast_batch_issue_failed");
  }
  // Results are matched to commands by position alone, so a differing count would credit one item
  // with another's answer.
  if (issued->size() != cmds.size()) {
    recordWalletNonceFastError(app, "wallet_nonce_read_fast_batch_result_count_mismatch");
    return handleWalletNonceFastBatchFallback(app, timings,
                                              "wallet_nonce_read_fast_batch_result_count_mismatch");
  }
  for (size_t k = 0; k < issued->size(); ++k) {
    auto outcome = walletNonceFastResultData(cmds[k].Item, (*issued)[k]);
    if (!outcome.Fallback.empty()) return handleWalletNonceFastBatchFallback(app, timings, outcome.Fallback);
    auto& slot = results[slots[k]];
    // A refusal sets only the slot's error; a success replaces the whole slot, using the item's
    // own ID so the client can match it.
    if (!outcome.Refusal.empty()) {
      slot.Error = outcome.Refusal;
      continue;
    }
    slot = frame::batchResult{cmds[k].Item.ID, true, std::move(outcome.Data), ""};
  }
  timings.mark("db_issue_fast_batch");
  timings.markNamedFastPath("read_nonce_batch_fast", static_cast<int64_t>(cmds.size()),
                            static_cast<int64_t>(issued->size()), ms);
  recordWalletNonceFastSlowSample(app, "read_nonce_batch_fast", static_cast<int64_t>(cmds.size()), ms);
  // Counted only after each result has been mapped, so a batch that ended in a fallback is not
  // also counted as a hit.
  recordWalletNonceFastHit(app, "read_nonce_batch_fast");
  return {true, ""};
}

}  // namespace meshd::nonces
