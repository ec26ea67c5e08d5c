/*
 * Serves the wallet routes for spendable balance, session budgets, operation status and wallet
 * info. An open settles the amount, checks the signature, looks for an earlier open on the same
 * signed message, takes a balance snapshot and builds a lease and a ticket, which one transaction
 * then stores after measuring the balance again under a per-wallet lock. Close and ticket use
 * first look up the stored owner of the lease or ticket and check the signature against that
 * wallet, not against one the payload names. The handlers keep no state between requests:
 * concurrent requests meet only in the database, through its locks and the recorded use of a
 * signed message.
 */
#include "meshd/wallets/finance/budget_routes.h"

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/nonces/dsr_limits.h"
#include "meshd/replication/replication.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/finance/budget_auth.h"
#include "meshd/wallets/finance/budget_leases.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/finance/fast_finance.h"
#include "meshd/wallets/finance/spend_tickets.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/finance/wallet_info.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"

namespace meshd::wallets {

using namespace std::chrono_literals;
using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

// Each limit covers every step that shares the context made from it, not one query. An open, for
// example, uses one 1600 ms context from the policy read to the commit, so a new database step
// there takes time from the others.
constexpr auto kReadTimeout = 1200ms;
constexpr auto kOpenTimeout = 1600ms;
constexpr auto kCloseTimeout = 1000ms;
constexpr auto kOperationTimeout = 1000ms;
// The signature check runs under a limit of its own: the route deadlines bound
// the database work, and a verification may have to start a lattix process.
constexpr auto kProofTimeout = 3000ms;
// Handed to the ledger error writer when a balance snapshot fails, by both the balance route and
// the open route.
constexpr std::string_view kFallbackCode = "WALLET_BALANCE_UNAVAILABLE";
constexpr std::string_view kBudgetStatusSchema = "orvek.relay.wallet.budget.status.v1";
constexpr std::string_view kOperationSchema = "orvek.relay.wallet.operation.v1";

// Starts from a fresh context, so each call begins a full limit of its own. Steps that must share
// one limit have to share the returned context instead of calling this again.
platform::Context deadline(std::chrono::milliseconds d) {
  return platform::Context().with_timeout(d);
}

// The code says not found, but this answers a malformed or absent id with 400 before any lookup
// has run.
void writeBadWalletID(platform::http::ResponseWriter& w, frame::Instant start) {
  ledger::writeWalletLedgerError(w, 400, "WALLET_NOT_FOUND", "wallet_id must be 32 ASCII alphanumeric bytes",
                                 Json(), start);
}

// The refusal carries its own HTTP status, code and text, so the signature check decides how the
// caller is answered and the handlers only pass it on.
void writeRefusal(platform::http::ResponseWriter& w, const walletBudgetAuthRefusal& r, frame::Instant start) {
  ledger::writeWalletLedgerError(w, r.Status, r.Code, r.Message, Json(), start);
}

// A 409 is a decision about this request, unlike the 503 of a step that could not be completed.
// The balance record is added only when the caller has one to show: the conflict answers pass a
// null value and the key is then left out.
void writeRejected(platform::http::ResponseWriter& w, std::string_view code, std::string_view reason,
                   Json spendable, frame::Instant start) {
  Json body = Json::obj(
      {{"ok", false}, {"status", "rejected"}, {"code", std::string(code)}, {"reason", std::string(reason)}});
  if (!spendable.is_null()) body["spendable"] = std::move(spendable);
  frame::writeJSON(w, 409, body, start);
}

// The keys are tried in this order, so receiver_wallet_id wins over the others. The result becomes
// part of the claim that the open's signature is checked against, so changing the order changes
// what has to be signed.
std::string payloadReceiver(const Json& payload) {
  return frame::firstPayloadString(
      payload, {"receiver_wallet_id", "service_wallet_id", "relay_wallet_id", "to_wallet_id"});
}

// Open leases of the wallet as the open's transaction sees them, after the
// wallet's open lock.
platform::Result<frame::BigInt> openLeaseRemainingTx(const platform::Context& ctx, db::Tx& tx,
                                                     std::string_view walletID) {
  // The clamp applies to each lease before the sum, so an overused lease cannot lower what the
  // others hold: limits 100 and 50 with 30 and 60 used give 70 + 0 = 70, not 60. The sum travels
  // as text and is parsed as a big integer, so it is not bound to 64 bits. Expiry is judged by the
  // database's clock.
  auto rows = tx.query(ctx,
                       "SELECT COALESCE(SUM(GREATEST(amount_limit_units - amount_used_units, 0)), 0)::text"
                       " FROM wallet_budget_leases WHERE wallet_id = $1"
                       " AND status IN ('shadow', 'active', 'issued') AND valid_until > now()",
                       {std::string(walletID)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("budget leases"));
  return frame::financeBig(rows->empty() ? "0" : (*rows)[0].text(0));
}

// How an open ended when no step failed; failures travel in the Result around it. Stored and
// Replayed both lead to the 202 answer, while Insufficient and RuleRefused leave the transaction
// uncommitted.
enum class openOutcome { Stored, Insufficient, Replayed, RuleRefused };

// Why a delegate's open was refused inside its transaction: the answer's code and text.
struct ruleRefusal {
  // Both texts go out unchanged in the 403 answer of the open route.
  std::string Code, Message;
};

// Window lengths in microseconds, the unit of unixMicrosNow() and of the created_at values they
// are compared with.
constexpr int64_t kHourMicros = 3'600'000'000;
constexpr int64_t kDayMicros = 86'400'000'000;

// A delegate's open inside the open's transaction: the rule is locked as its
// transfers (row) and nonce purchases (advisory) lock it, and its limits are
// measured against the usage committed before. The lock is a write of the
// rule row, so a serializable transfer of the same rule that read the usage
// before this open commits fails to serialize and is retried, instead of
// counting without it. Empty: the open fits.
platform::Result<std::optional<ruleRefusal>> checkDelegatedOpenTx(const platform::Context& ctx, db::Tx& tx,
                                                                   const walletBudgetSigner& signer,
                                                                   std::string_view walletID,
                                                                   const frame::BigInt& amount) {
  // A transaction-level lock, held until commit or rollback, so it still covers the usage row that
  // storeBudget writes after this check. hashtext yields 32 bits: two rules may share a key, which
  // only makes their opens wait for each other.
  if (auto st = tx.exec(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))",
                        {"wallet_dsr_rule_" + std::to_string(signer.RuleID)});
      !st)
    return platform::fail(std::move(st.error()).wrap("budget open rule lock"));
  // Setting updated to itself changes no value but locks the row, and RETURNING hands back the
  // rule as it stands under that lock. An unset limit comes back as an empty text, which keeps it
  // apart from a limit of 0.
  auto rule = tx.query(ctx,
                       "UPDATE delegated_spend_rules SET updated = updated WHERE id = $1"
                       " RETURNING wallet_id, delegate_pubkey, status, can_transfer <> 0,"
                       " COALESCE(tx_per_hour_limit::text, ''), COALESCE(amount_per_hour_limit::text, ''),"
                       " COALESCE(single_tx_limit::text, ''), COALESCE(daily_limit::text, '')",
                       {signer.RuleID});
  if (!rule) return platform::fail(std::move(rule.error()).wrap("budget open rule lock"));
  // The signature was checked before this transaction began, so the rule is checked again here: it
  // may since have been deactivated or have lost its transfer right. The empty test must come
  // first, because the other tests read row 0. The boolean column arrives as the text "t".
  if (rule->empty() || (*rule)[0].text(0) != walletID || (*rule)[0].text(1) != signer.DelegatePubkey ||
      (*rule)[0].text(2) != "active" || (*rule)[0].text(3) != "t")
    return std::optional<ruleRefusal>(
        ruleRefusal{"DSR_TRANSFER_NOT_ALLOWED", "active DSR transfer rule not found"});
  const int64_t now = unixMicrosNow();
  // One scan of the last day yields both windows, the hour being a filter inside it. A usage of 5
  // made 20 minutes ago and one of 7 made three hours ago give a count of 1, an hourly sum of 5
  // and a daily sum of 12.
  auto usage = tx.query(ctx,
                        "SELECT count(*) FILTER (WHERE created_at >= $2)::text,"
                        " COALESCE(sum(COALESCE(amount, 0)) FILTER (WHERE created_at >= $2), 0)::text,"
                        " COALESCE(sum(COALESCE(amount, 0)), 0)::text"
                        " FROM delegated_spend_usage WHERE dsr_id = $1 AND created_at >= $3",
                        {signer.RuleID, now - kHourMicros, now - kDayMicros});
  if (!usage || usage->empty())
    return platform::fail(usage ? platform::Error(platform::ErrorCode::Internal, "no usage row")
                                : std::move(usage.error()).wrap("budget open rule usage"));
  // Both lists below are positional. The usage goes in as hourly count, hourly sum and daily sum;
  // the limits follow as count per hour, amount per hour, single amount and daily amount, which
  // are columns 4 to 7 of the rule query. Reordering either query without these lists would
  // measure against the wrong limit.
  const auto u = (*usage)[0];
  const auto r = (*rule)[0];
  const std::string refused = nonces::walletNonceDSRLimitRefusal(
      {frame::financeBig(u.text(0)), frame::financeBig(u.text(1)), frame::financeBig(u.text(2))}, amount,
      {r.text(4), r.text(5), r.text(6), r.text(7)});
  if (!refused.empty())
    return std::optional<ruleRefusal>(ruleRefusal{"DSR_TRANSFER_LIMIT_EXCEEDED", refused});
  // Success holding an empty optional means that the open fits. A refusal is also a success, with
  // a value, so the caller has to test the Result first and the optional second.
  return std::optional<ruleRefusal>();
}

// The lease and its ticket commit together: a budget whose ticket could not be
// issued leaves no lease that would hold the wallet's balance. Opens of one
// wallet queue on its lock, and each one measures the leases committed before
// it, so concurrent opens cannot together exceed the spendable balance.
platform::Result<openOutcome> storeBudget(frame::App& app, const platform::Context& ctx,
                                          std::string_view walletID, const frame::BigInt& amount,
                                          const Json& spendable, const Json& lease, const Json& ticket,
                                          const Json& payload, const walletBudgetSigner& signer,
                                          ruleRefusal& refusedByRule) {
  // A lookup that fails is no "no table": read so, the open would skip the
  // balance, the rule's limits and the ticket and still be answered stored.
  auto leasesFound = frame::explorerTableLookup(app, ctx, "wallet_budget_leases");
  if (!leasesFound) return platform::fail(std::move(leasesFound.error()).wrap("budget open"));
  auto ticketsFound = frame::explorerTableLookup(app, ctx, "wallet_spend_tickets");
  if (!ticketsFound) return platform::fail(std::move(ticketsFound.error()).wrap("budget open"));
  bool usage = false;
  // A rule id above 0 marks a delegate as the signer. For any other signer usage stays false, and
  // both the rule check and the usage row are skipped.
  if (signer.RuleID > 0) {
    auto usageFound = frame::explorerTableLookup(app, ctx, "delegated_spend_usage");
    if (!usageFound) return platform::fail(std::move(usageFound.error()).wrap("budget open"));
    usage = *usageFound;
  }
  const bool leases = *leasesFound;
  const bool tickets = *ticketsFound;
  // With neither table there is nothing to write, so the open is answered from the built records
  // without taking a connection.
  if (!leases && !tickets) return openOutcome::Stored;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("budget open"));
  // Every return from here up to the commit abandons the transaction. That matters for a rule
  // refusal, which comes after the lease has been inserted: the lease must vanish with it.
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()).wrap("budget open"));
  if (leases) {
    // The lock has to be taken before the open leases are summed. Summed first, two opens of one
    // wallet could both see the same total and both fit.
    auto locked = tx->exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('wallet-budget-open:' || $1))",
                           {std::string(walletID)});
    if (!locked) return platform::fail(std::move(locked.error()).wrap("budget open lock"));
    auto now = openLeaseRemainingTx(ctx, *tx, walletID);
    if (!now) return platform::fail(std::move(now.error()));
    // The lease total that the snapshot saw. The snapshot was read before the lock, so other opens
    // may have committed since.
    const frame::BigInt before =
        frame::financeBig(frame::relayString(member(spendable, "active_budget_leases_remaining_units")));
    frame::BigInt available =
        frame::financeBig(frame::relayString(member(spendable, "positive_spendable_balance_units")));
    // Only the growth since the snapshot is taken off, as the spendable figure already allows for
    // the earlier leases. With 100 spendable, 30 leased then and 50 now, 80 is left and an open of
    // 90 is refused. If leases ended meanwhile the total is lower and the figure stays at 100: it
    // is never raised here.
    if (*now > before) available -= *now - before;
    // An amount equal to what is available still fits, the same bound as in the handler's earlier
    // check.
    if (amount > available) return openOutcome::Insufficient;
    if (auto st = insertShadowBudgetLeaseTx(ctx, *tx, lease, budgetLeaseTTLMS(app, ctx)); !st)
      return platform::fail(std::move(st.error()));
  }
  // A delegate's budget counts against its rule's limits like a transfer of
  // the whole amount, once per lease.
  if (usage) {
    // A failed check and a refused open part ways here: the first is returned as an error and
    // answered as pending, the second fills refusedByRule, which the handler reads only on
    // RuleRefused.
    auto refused = checkDelegatedOpenTx(ctx, *tx, signer, walletID, amount);
    if (!refused) return platform::fail(std::move(refused.error()));
    if (*refused) {
      refusedByRule = std::move(**refused);
      return openOutcome::RuleRefused;
    }
    // The key depends on the lease id alone, so the same lease yields the same 32 bytes however
    // often it is written. The prefix keeps it apart from keys hashed from a bare id.
    auto key = platform::crypto::sha3_256("budget_lease:" + frame::relayString(member(lease, "lease_id")));
    if (auto st = insertDelegatedSpendUsageTx(ctx, *tx, static_cast<int64_t>(amount),
                                              Bytes(key.begin(), key.end()), unixMicrosNow(),
                                              {signer.RuleID, std::string(walletID), signer.DelegatePubkey});
        !st)
      return platform::fail(std::move(st.error()).wrap("budget open usage"));
  }
  // The shard is read from the lease record, which is built even when the lease table is absent.
  // The ticket gets its own lifetime, so it need not end together with the lease.
  if (tickets) {
    if (auto st = insertSpendTicketTx(ctx, *tx, ticket, frame::relayInt(member(lease, "wallet_shard")),
                                      payload, ticketTTLMS(app, ctx));
        !st)
      return platform::fail(std::move(st.error()));
  }
  // The signed open counts once: a copy of it, re-encoded or signed again,
  // committing beside this one fails here and answers as the replay.
  if (!signer.Message.empty()) {
    // The lease id is stored with the use because a later copy of this open needs it: the handler
    // reads it back as IdempotencyKey and rebuilds the lease under that id.
    const auto record = recordSignedMessageUsesStatement(
        {{signer.Message,
          {"budget_open", frame::relayString(member(lease, "lease_id")),
           frame::relayString(member(ticket, "ticket_id"))}}});
    auto recorded = tx->exec(ctx, record.sql, record.params);
    if (!recorded) {
      if (isSignedMessageUseConflict(recorded.error())) return openOutcome::Replayed;
      return platform::fail(std::move(recorded.error()).wrap("budget open"));
    }
  }
  if (auto st = tx->commit(ctx); !st) {
    // The conflict may surface only at commit, so it is recognised here as well. Without this, the
    // losing copy would be answered as pending instead of as the open that won.
    if (isSignedMessageUseConflict(st.error())) return openOutcome::Replayed;
    return platform::fail(std::move(st.error()).wrap("budget open"));
  }
  return openOutcome::Stored;
}

// The peer relay the request was proved to come from; "local" otherwise.
std::string operationOrigin(frame::App& app, const platform::http::Request& req, const Json& payload) {
  // The payload's peer names are looked at only once a registered peer has been proved; without
  // proof they are ignored. With proof, a name given in the payload goes before the proved peer's
  // own id.
  auto peer = traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Registered);
  if (!peer.found) return "local";
  std::string origin = frame::firstPayloadString(payload, {"origin_peer_id", "peer_id"});
  return origin.empty() ? peer.id : origin;
}

}  // namespace

// The payload wins over the query string. The result may be empty or malformed, so each caller
// runs isWalletID on it before using it.
std::string walletIDFromRequest(const Json& payload, const platform::http::Request& req) {
  std::string id = frame::firstPayloadString(payload, {"wallet_id", "from_wallet_id"});
  if (!id.empty()) return id;
  return std::string(frame::trimSpace(req.query_value("wallet_id").value_or("")));
}

// Only reports the balance. The open, which spends from it, reads through the checked variant
// instead.
void handleWalletSpendableBalance(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& payload,
                                  frame::Instant start) {
  const std::string walletID = walletIDFromRequest(payload, req);
  if (!isWalletID(walletID)) return writeBadWalletID(w, start);
  auto record = walletSpendableSnapshot(app, deadline(kReadTimeout), walletID);
  if (!record) return ledger::writeWalletLedgerRepositoryError(w, record.error(), kFallbackCode, start);
  frame::writeJSON(w, 200, *record, start);
}

// The order of the steps matters. The amount is settled before the signature check because the
// claim includes it, the replay lookup needs the signer's message, and the ticket needs the
// lease's id. Refusals are answered 400, 403 or 409, or as the signature check decides.
void handleWalletBudgetOpen(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, const Json& payload, frame::Instant start) {
  const std::string walletID = walletIDFromRequest(payload, req);
  if (!isWalletID(walletID)) return writeBadWalletID(w, start);
  const auto ctx = deadline(kOpenTimeout);
  // Answers a step that could not be completed, as opposed to an open that was judged and refused:
  // nothing here says that the budget would be denied.
  auto pending = [&](const platform::Error& e) {
    frame::writeJSON(
        w, 503, Json::obj({{"ok", false}, {"status", "pending_budget"}, {"reason", e.message()}}), start);
  };
  // The policy's largest lease both sizes an open without an amount and bounds
  // every open: a read of it that failed is no "no limit".
  auto largestQOR = budgetLeaseMaxQORChecked(app, ctx);
  if (!largestQOR) return pending(largestQOR.error());
  // Empty also when the payload gives no amount and no largest lease is configured, since there is
  // then nothing to size the open by.
  const std::string amount = budgetAmountUnits(payload, *largestQOR);
  if (amount.empty())
    return ledger::writeWalletLedgerError(w, 400, "WALLET_TRANSFER_AMOUNT_INVALID",
                                          "budget amount is invalid", Json(), start);
  const std::string receiver = payloadReceiver(payload);
  walletBudgetSigner signer;
  // The claim holds the amount in units as resolved above, so an open that relied on the default
  // is checked against the policy's largest lease. On success signer names who signed, with the
  // rule id of a delegate, and the message that the replay lookup and the recorded use depend on.
  if (auto refused = verifyWalletBudgetSignature(
          app, deadline(kProofTimeout),
          walletBudgetClaim{.Op = kBudgetOpOpen,
                            .WalletID = walletID,
                            .IDKey = "lease_id",
                            .ID = frame::firstPayloadString(payload, {"lease_id"}),
                            .OperationID = frame::firstPayloadString(payload, {"operation_id"}),
                            .WithAmount = true,
                            .AmountUnits = amount,
                            .Receiver = receiver},
          payload, unixMicrosNow(), &signer))
    return writeRefusal(w, *refused, start);

  // An open already made on this signed message answers as that open: the
  // same lease and ticket, nothing stored again.
  auto first = lookupSignedMessageUse(app, ctx, signer.Message);
  if (!first) return pending(first.error());
  const bool replay = first->has_value();

  // The open spends from this record: a part of it that could not be read
  // fails it, instead of counting as nothing.
  auto spendable = walletSpendableSnapshotChecked(app, ctx, walletID);
  if (!spendable) return ledger::writeWalletLedgerRepositoryError(w, spendable.error(), kFallbackCode, start);
  const frame::BigInt units = frame::financeBig(amount);
  // The limit is configured as a token amount and the request is in units, so it is converted
  // before comparing. No limit set gives 0, which the test below reads as unbounded.
  const frame::BigInt largest = frame::financeBig(frame::financeUnitsFromQOR(*largestQOR));
  // A replay skips this check and the next, because its lease already counts against the wallet.
  // After an open of 60 out of 100 only 40 is left, and the copy of 60 would be refused although
  // its budget exists.
  if (!replay && largest > 0 && units > largest)
    return writeRejected(w, "rejected_limit_exceeded", "max_instant_budget_exceeded", *spendable, start);
  // An early answer without a lock; storeBudget decides again under the wallet's lock. It cannot
  // be dropped, since storeBudget measures the balance only when the lease table exists.
  if (!replay &&
      units > frame::financeBig(frame::relayString(member(*spendable, "positive_spendable_balance_units"))))
    return writeRejected(w, "rejected_insufficient_funds", "spendable_balance_insufficient", *spendable,
                         start);

  auto signedLeaseID = budgetLeaseIDForSignedOpen(signer.Message);
  if (!signedLeaseID) return pending(signedLeaseID.error());
  // The last argument is only a default, and a lease_id in the payload goes before it. A replay
  // passes the id stored by the first open, a new open the one derived from its signed message.
  auto lease = buildShadowBudgetLease(app, ctx, walletID, amount, payload,
                                      replay ? (*first)->IdempotencyKey : *signedLeaseID);
  if (!lease) return pending(lease.error());
  auto ticket = buildSpendTicket(app, ctx, walletID, frame::relayString(member(*lease, "lease_id")), amount,
                                 frame::firstPayloadString(payload, {"scope", "ticket_scope"}), payload);
  if (!ticket) return pending(ticket.error());
  ruleRefusal refusedByRule;
  // A replay never enters storeBudget, so it takes no lock and writes nothing. The explicit Result
  // gives both branches one type.
  auto stored = replay ? platform::Result<openOutcome>(openOutcome::Replayed)
                       : storeBudget(app, ctx, walletID, units, *spendable, *lease, *ticket, payload, signer,
                                     refusedByRule);
  // Two failures are final and become 409: the lease id or the ticket id is already taken by
  // something different. Any other error is answered as pending.
  if (!stored) {
    if (isBudgetLeaseConflict(stored.error()))
      return writeRejected(w, "rejected_lease_conflict", "lease_id_conflict", Json(), start);
    if (platform::wraps(stored.error(), ticketConflictError()))
      return writeRejected(w, "rejected_ticket_conflict", "ticket_id_conflict", Json(), start);
    return pending(stored.error());
  }
  if (*stored == openOutcome::RuleRefused)
    return ledger::writeWalletLedgerError(w, 403, refusedByRule.Code, refusedByRule.Message, Json(), start);
  if (*stored == openOutcome::Insufficient)
    return writeRejected(w, "rejected_insufficient_funds", "spendable_balance_insufficient", *spendable,
                         start);

  // Read after the budget is stored and used only for the retry hint. In a new open's answer,
  // spendable is the snapshot from before the store and does not yet show the new lease.
  const Json policy = chain::policyFromActiveConfig(app, ctx);
  frame::writeJSON(
      w, 202,
      Json::obj({{"ok", true},
                 {"status", "ok_budgeted"},
                 {"mode", "enforced_budget_ticket"},
                 {"billing_status", "budget_ticket_issued"},
                 {"finality", "settlement_pending"},
                 {"retry_after_ms", frame::relayInt(member(policy, "budget_request_timeout_ms"))},
                 {"lease", *lease},
                 {"ticket", *ticket},
                 {"spendable", *spendable},
                 {"data_returned", false}}),
      start);
}

void handleWalletBudgetStatus(frame::App& app, platform::http::ResponseWriter& w,
                              const platform::http::Request& req, const Json& payload, frame::Instant start) {
  const std::string walletID = walletIDFromRequest(payload, req);
  if (!isWalletID(walletID)) return writeBadWalletID(w, start);
  const auto ctx = deadline(kReadTimeout);
  // A snapshot that failed is reported as null with status 200, so the leases, tickets and policy
  // still reach the caller. All four reads share the one 1200 ms limit.
  auto spendable = walletSpendableSnapshot(app, ctx, walletID);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", std::string(kBudgetStatusSchema)},
                              {"wallet_id", walletID},
                              {"spendable", spendable ? *spendable : Json()},
                              {"leases", walletBudgetLeases(app, ctx, walletID)},
                              {"tickets", walletSpendTickets(app, ctx, walletID)},
                              {"policy", chain::policyFromActiveConfig(app, ctx)}}),
                   start);
}

// The payload names only the lease. The wallet whose signature is needed comes from the stored
// row, so a wallet_id in the payload has no effect.
void handleWalletBudgetClose(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                             frame::Instant start) {
  const std::string leaseID = frame::firstPayloadString(payload, {"lease_id"});
  if (leaseID.empty())
    return frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "lease_id is required"}}), start);
  // This one limit covers the table check, the owner lookup and the signature check. The close
  // itself gets a fresh limit below, so a slow verification does not use up its time.
  const auto proofCtx = deadline(kProofTimeout);
  if (!app.hotPool() || !frame::explorerTableExists(app, proofCtx, "wallet_budget_leases"))
    return frame::writeJSON(
        w, 503,
        Json::obj({{"ok", false}, {"status", "blocked"}, {"reason", "budget lease table is unavailable"}}),
        start);
  auto owner = budgetLeaseWallet(app, proofCtx, leaseID);
  if (!owner)
    return frame::writeJSON(w, 503, Json::obj({{"ok", false}, {"error", owner.error().message()}}), start);
  // No such lease: there is nothing to close and nothing to prove.
  if (!owner->empty()) {
    if (auto refused = verifyWalletBudgetSignature(
            app, proofCtx,
            walletBudgetClaim{.Op = kBudgetOpClose,
                              .WalletID = *owner,
                              .IDKey = "lease_id",
                              .ID = leaseID,
                              .OperationID = frame::firstPayloadString(payload, {"operation_id"})},
            payload, unixMicrosNow()))
      return writeRefusal(w, *refused, start);
    // Works from any status, so a repeated close gets the same answer as the first.
    if (auto st = closeBudgetLease(app, deadline(kCloseTimeout), leaseID); !st)
      return frame::writeJSON(w, 503, Json::obj({{"ok", false}, {"error", st.error().message()}}), start);
  }
  frame::writeJSON(w, 200, Json::obj({{"ok", true}, {"status", "closed"}, {"lease_id", leaseID}}), start);
}

void handleWalletBudgetTicketUse(frame::App& app, platform::http::ResponseWriter& w,
                                 const platform::http::Request& req, const Json& payload,
                                 frame::Instant start) {
  const std::string ticketID = frame::firstPayloadString(payload, {"ticket_id", "spend_ticket_id"});
  if (ticketID.empty())
    return frame::writeJSON(
        w, 400,
        Json::obj(
            {{"ok", false}, {"status", "rejected_invalid_request"}, {"error", "ticket_id is required"}}),
        start);
  const auto ctx = deadline(kReadTimeout);
  // Refusals made here repeat the ticket id, so a caller with several uses under way can match the
  // answer to its ticket.
  auto refuse = [&](int status, std::string_view what, const std::string& reason) {
    frame::writeJSON(
        w, status,
        Json::obj(
            {{"ok", false}, {"status", std::string(what)}, {"reason", reason}, {"ticket_id", ticketID}}),
        start);
  };
  // A lookup that failed is a failed use: read as "no table", the use would
  // be answered budgeted with the ticket neither checked nor used.
  auto stored = spendTicketsStored(app, ctx);
  if (!stored) return refuse(409, "rejected_limit_exceeded", stored.error().message());
  // The persisted flag set to false tells this answer apart from that of a stored use.
  if (!*stored)
    return frame::writeJSON(w, 200,
                            Json::obj({{"ok", true},
                                       {"status", "ok_budgeted"},
                                       {"ticket_id", ticketID},
                                       {"billing_finality", "settlement_pending"},
                                       {"persisted", false}}),
                            start);
  // The id that the use is recorded under. It may differ from the payload's operation_id, which
  // goes into the signature claim below exactly as the payload gave it.
  auto operationID = ticketUseOperationID(payload);
  if (!operationID) return refuse(409, "rejected_limit_exceeded", operationID.error().message());
  // Three outcomes: the lookup failed, it succeeded without finding a ticket, or it found the
  // owner. The second test must come before the owner is dereferenced for the claim.
  auto owner = spendTicketOwnerOf(app, ctx, ticketID);
  if (!owner) return refuse(409, "rejected_limit_exceeded", owner.error().message());
  if (!*owner) return refuse(409, "rejected_limit_exceeded", ticketNotFoundError().own_message());
  if (auto refused = verifyWalletBudgetSignature(
          app, deadline(kProofTimeout),
          walletBudgetClaim{.Op = kBudgetOpTicketUse,
                            .WalletID = (*owner)->WalletID,
                            .IDKey = "ticket_id",
                            .ID = ticketID,
                            .OperationID = frame::firstPayloadString(payload, {"operation_id"})},
          payload, unixMicrosNow()))
    return writeRefusal(w, *refused, start);

  auto used = useSpendTicket(app, ctx, ticketID, *operationID, payload, operationOrigin(app, req, payload));
  // Every failed use is refused with its text; nothing was used or charged.
  if (!used) return refuse(409, "rejected_limit_exceeded", used.error().message());
  frame::writeJSON(w, 200, *used, start);
}

// Returns the first matching row as JSON, and null for an empty id, an absent pool or table, a
// failed query or no match. A caller cannot tell these cases apart.
Json operationLookup(frame::App& app, const platform::Context& ctx, std::string_view table,
                     std::string_view column, std::string_view id) {
  // Table and column names cannot be bound as query parameters, so they are limited to lower-case
  // letters, digits and underscores before being joined into the SQL. "ledger_intents" passes; an
  // empty name, a capital, a dot, a quote or a space does not. The id itself is bound as $1.
  auto plain = [](std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  };
  auto* pool = app.hotPool();
  if (id.empty() || !pool || !plain(table) || !plain(column) || !frame::explorerTableExists(app, ctx, table))
    return Json();
  auto conn = pool->acquire(ctx);
  if (!conn) return Json();
  // The names passed the check above and come from the route's fixed pairs.
  const std::string sql = "SELECT row_to_json(t)::text FROM " + std::string(table) + " t WHERE t." +
                          std::string(column) + " = $1 LIMIT 1";
  auto rows = conn->query(ctx, sql, {std::string(id)});
  if (!rows || rows->empty()) return Json();
  auto row = platform::json::parse((*rows)[0].text(0));
  return row ? *row : Json();
}

// One id is looked up under three different key columns, since it may name an operation, a ledger
// intent or a pending debit. The answer is 200 even for an unknown id, with null in the lookups
// that found nothing.
void handleWalletOperationStatus(frame::App& app, platform::http::ResponseWriter& w,
                                 const platform::http::Request& req, frame::Instant start) {
  std::string_view path = req.decoded_path;
  // "/wallet/operation/abc" leaves "abc". A path without the prefix is taken whole as the id.
  if (path.starts_with("/wallet/operation/"))
    path.remove_prefix(std::string_view("/wallet/operation/").size());
  const std::string operationID(path);
  const auto ctx = deadline(kOperationTimeout);
  frame::writeJSON(
      w, 200,
      Json::obj(
          {{"ok", true},
           {"schema", std::string(kOperationSchema)},
           {"operation_id", operationID},
           {"lifecycle", operationLookup(app, ctx, "relay_operations", "operation_id", operationID)},
           {"events", replication::relayOperationEvents(app, ctx, operationID)},
           {"ledger_intent", operationLookup(app, ctx, "ledger_intents", "intent_id", operationID)},
           {"pending_debit", operationLookup(app, ctx, "wallet_pending_debits", "debit_id", operationID)}}),
      start);
}

// Ties each path to its handler; the lambdas only drop the arguments a handler does not take. The
// operation route ends in a wildcard, and its handler cuts the id out of the path itself, so a
// changed path here needs the same change in the prefix there.
void registerFinanceHandlers(frame::HandlerTable& table) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  table.set("/wallet/spendable-balance",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletSpendableBalance(app, w, req, payload, start); });
  table.set("/wallet/session/budget/open",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletBudgetOpen(app, w, req, payload, start); });
  table.set("/wallet/session/budget/status",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletBudgetStatus(app, w, req, payload, start); });
  table.set("/wallet/session/budget/close",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletBudgetClose(app, w, payload, start); });
  table.set("/wallet/session/budget/ticket/use",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletBudgetTicketUse(app, w, req, payload, start); });
  table.set("/wallet/operation/*",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json&, frame::Instant start,
               const frame::RouteSpec&) { handleWalletOperationStatus(app, w, req, start); });
  table.set("/wallet/info",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleWalletInfo(app, w, payload, start); });
}

}  // namespace meshd::wallets
