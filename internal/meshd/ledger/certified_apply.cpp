/*
 * Applies one wallet transfer to a PostgreSQL ledger exactly once and gives it a signed
 * certificate at the next ledger height. Control runs from applyCertifiedWalletTransfer through a
 * lock-free preparation, which may already find a replay, to a transaction step that sends its
 * locks and reads as one pipeline, judges the answers in a fixed order, builds the certificate and
 * its writes, and commits or hands the writes to the caller. A second step does the same from
 * reads already made for a group. Advisory locks on the idempotency key and on the height order
 * competing transfers. Replays, lost races and applied transfers leave a step as different kinds,
 * and the caller must roll back or commit accordingly.
 */
#include "meshd/ledger/certified_apply.h"

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "meshd/frame/canonical.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_batch_dsr.h"
#include "meshd/ledger/certified_group_reads.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/ledger/wallet_write_locks.h"
#include "meshd/settlement/settlement.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/db/pipeline.h"
#include "platform/json/reader.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using db::Rows;
using db::Statement;
using frame::BigInt;
using frame::member;

constexpr std::string_view kAppliedEvent = "certified_wallet_transfer_applied";
// One fixed name for the whole ledger, so every transaction that asks for the next height through
// this lock queues behind the same one.
constexpr std::string_view kHeightLock = "wallet-ledger-certified-height";

using platform::crypto::hexEncode;

platform::Error applyError(platform::Error e) {
  return std::move(e).wrap("certified apply");
}

// The lock lasts until the transaction ends, so two transfers with the same key cannot both find
// it unused. Two keys whose hashes collide only wait for each other; the reads that follow still
// go by the full key.
Statement keyLockStatement(std::string_view key) {
  return {"SELECT pg_advisory_xact_lock(hashtext($1))", {"wallet-ledger-certified:" + std::string(key)}};
}

// FOR UPDATE keeps an existing row locked until the transaction ends. An unknown key has no row to
// lock, which is why the advisory lock on the key is needed as well.
Statement idempotencyReadStatement(std::string_view key) {
  return {"SELECT payload_hash FROM ledger_idempotency_keys WHERE idempotency_key = $1 FOR UPDATE",
          {std::string(key)}};
}

// On a known key only the intent and the time are updated. The stored payload hash is left as it
// was, so a reuse with another payload is caught by comparing the row read before this write.
Statement idempotencyWriteStatement(std::string_view key, std::string_view intentID,
                                    std::string_view payloadHash) {
  return {
      "INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status)"
      " VALUES ($1, $2, $3, 'pending') ON CONFLICT (idempotency_key) DO UPDATE SET"
      " intent_id = EXCLUDED.intent_id, updated_at = now()",
      {std::string(key), std::string(intentID), std::string(payloadHash)}};
}

// Takes the answer of the read, not of the write. No row means the key is new and passes; a row
// passes only when its hash, trimmed of surrounding space, equals the given one.
platform::Status idempotencyFromRows(const Rows& rows, std::string_view payloadHash) {
  if (!rows.empty() && frame::trimSpace(rows[0].text(0)) != payloadHash)
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// The one-row subselect on the left of the join yields a row even when there are no certificates
// yet. The lock call is therefore evaluated in that case too, and an empty ledger shows as a null
// height rather than as no row.
Statement nextHeightStatement() {
  return {
      "SELECT pg_advisory_xact_lock(hashtext($1)), t.ledger_height, t.certificate_hash FROM (SELECT 1) one"
      " LEFT JOIN (SELECT ledger_height, certificate_hash FROM ledger_certificates"
      " ORDER BY ledger_height DESC LIMIT 1) t ON true",
      {std::string(kHeightLock)}};
}

// Returns the height to use and the hash of the certificate before it. A null tip gives height 1
// with an empty previous hash; a tip at 41 gives 42 with the hash of 41.
platform::Result<std::pair<int64_t, std::string>> nextHeightFromRows(const Rows& rows) {
  if (rows.size() != 1) return platform::fail(platform::ErrorCode::Database, "next ledger height: no row");
  if (rows[0].is_null(1)) return std::pair<int64_t, std::string>{1, ""};
  auto tip = rows[0].get<int64_t>(1);
  if (!tip) return std::unexpected(std::move(tip.error()));
  return std::pair<int64_t, std::string>{*tip + 1, std::string(frame::trimSpace(rows[0].text(2)))};
}

}  // namespace

// The checks of one transfer as statements (in the lock order) and the
// reading of their answers in the order the checks are made (behind
// certifiedValidationPlan, so outside the file's anonymous namespace).
class validationPlan {
 public:
  // Each statement's position is remembered as it is added, because the optional ones shift those
  // behind them. The request is kept by reference and must outlive the plan, while the hold ID is
  // copied.
  validationPlan(const walletTransferRequest& r, const Bytes& txHash, std::string_view holdID,
                 const certifiedOptionalTables& tables)
      : r_(r), holdID_(holdID) {
    const bool reward = r.ReferenceType == kRewardPayoutReference;
    if (reward) reference_ = add(referenceSettledStatement(r.ReferenceType, r.ReferenceID, r.IdempotencyKey));
    // A malformed sender gets no wallet check of its own, yet the other statements are still
    // queued. evaluate then answers wallet not found before it would look at the missing position.
    senderOK_ = wallets::isWalletID(r.FromWalletID);
    if (senderOK_) require_ = add(requireWalletsStatement({r.FromWalletID}));
    if (wallets::isWalletID(r.ToWalletID)) add(ensureWalletRowsStatement({r.ToWalletID}));
    lock_ = add(lockTransferWalletsStatement(r.FromWalletID, r.ToWalletID));
    if (tables.Circulation) add(wallets::circulationLockStatement());
    snapshot_ = add(wallets::historicalSnapshotStatement(r.FromWalletID, r.ToWalletID));
    projectionIDs_ = distinctWellFormedWallets({r.FromWalletID, r.ToWalletID});
    // The seed must go ahead of the balance read in the pipeline, since that read is meant to see
    // its effect. With no well-formed wallet there is nothing to seed.
    if (!projectionIDs_.empty()) add(seedProjectionStatement(projectionIDs_));
    projection_ = add(projectionBalancesStatement({r.FromWalletID, r.ToWalletID}));
    if (tables.Holds) holds_ = add(activeHoldsStatement(r.FromWalletID));
    // A hold can be named while the holds table is absent. No statement is added then, and
    // evaluate turns the empty position into a hold-not-found error instead of ignoring the hold.
    if (!holdID_.empty() && tables.Holds) hold_ = add(balanceHoldByIDStatement(holdID_, true));
    ttx_ = add(ttxHashExistsStatement(txHash));
  }

  // Callers may move the statements out into a larger pipeline: evaluate needs only the recorded
  // positions, never the statement texts. Their relative order must be kept.
  std::vector<Statement>& statements() { return statements_; }

  // rows[first + i] answers statements()[i].
  // run: the held-back writes of the group's run, whose effects the rows do not show yet.
  platform::Result<certifiedMoneyFigures> evaluate(const std::vector<Rows>& rows, size_t first,
                                                   const BigInt& amount,
                                                   const certifiedGroupRun* run = nullptr) const {
    // The plan's statements may sit behind others in one pipeline. If they start at answer 7 and
    // the plan recorded its wallet lock at position 2, the lock's answer is rows[9].
    auto at = [&](size_t i) -> const Rows& { return rows[first + i]; };
    if (reference_) {
      if (auto ok = referenceNotSettledFromRows(at(*reference_)); !ok) return std::unexpected(ok.error());
    }
    // Comes after the reference check, so a reward payout whose reference is already settled
    // reports that first, even when its sender is malformed too.
    if (!senderOK_) return std::unexpected(ledgerWalletNotFoundError());
    if (auto ok = requiredWalletsFromRows(at(*require_), 1); !ok) return std::unexpected(ok.error());
    if (auto ok = lockedTransferWalletsFromRows(at(lock_), r_.FromWalletID, r_.ToWalletID); !ok)
      return std::unexpected(ok.error());
    certifiedMoneyFigures f;
    auto snap = wallets::historicalSnapshotFromRows(at(snapshot_));
    if (!snap) return std::unexpected(std::move(snap.error()));
    f.Snapshot = std::move(*snap);
    auto balances = projectionBalancesFromRows(at(projection_), {r_.FromWalletID, r_.ToWalletID});
    if (!balances) return std::unexpected(std::move(balances.error()));
    f.SenderProjection = (*balances)[r_.FromWalletID];
    f.ReceiverProjection = (*balances)[r_.ToWalletID];
    // Must run before the available amount is taken from the sender's projection. Otherwise a
    // second transfer from the same wallet in one run would be measured against units the first
    // has already spent.
    if (run) run->carryInto(r_, f);
    BigInt available = f.SenderProjection;
    // Units held for others cannot be spent, while the hold named by this transfer is added back
    // below. With a projection of 100, active holds of 60 and a named hold of 50, the available
    // amount is 100 - 60 + 50 = 90.
    if (holds_) {
      auto held = unitsFromRows(at(*holds_));
      if (!held) return std::unexpected(std::move(held.error()));
      available -= *held;
    }
    if (!holdID_.empty()) {
      // Both a missing holds table and an unknown hold ID end in the same not-found error, so a
      // transfer that names a hold is never applied without it.
      if (!hold_) return std::unexpected(ledgerHoldNotFoundError());
      auto hold = balanceHoldFromRows(at(*hold_));
      if (!hold) return std::unexpected(std::move(hold.error()));
      if (!*hold) return std::unexpected(ledgerHoldNotFoundError());
      // The units this transfer spends are held for it.
      if (auto ok = holdSpendableBy(**hold, r_.FromWalletID, amount); !ok) return std::unexpected(ok.error());
      available += BigInt((*hold)->AmountUnits);
      f.Hold = std::move(*hold);
    }
    const auto& s = f.Snapshot;
    // Three separate limits share one error: the projection less holds, the sender's units in the
    // snapshot, and the supply check against the minted units. The amount must pass all of them;
    // holds count only in the first.
    if (available < amount || s.SenderUnits < amount ||
        wallets::futurePositiveSupplyExceedsMint(s.SenderUnits, s.ReceiverUnits, s.MintedUnits,
                                                 s.PositiveSupply, amount))
      return std::unexpected(ledgerInsufficientBalanceError());
    // The transaction step has already answered replays by the time this is checked, so a hash
    // that exists here belongs to something other than a repeat of this transfer and is a
    // conflict.
    auto exists = ttxHashExistsFromRows(at(ttx_));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return std::unexpected(ledgerIdempotencyConflictError());
    return f;
  }

 private:
  // The returned position is relative to this plan's own statements; evaluate adds the caller's
  // offset.
  size_t add(Statement st) {
    statements_.push_back(std::move(st));
    return statements_.size() - 1;
  }

  // Bound to the caller's object. Whoever keeps a plan beyond the current call must keep the
  // request at a stable address as well.
  const walletTransferRequest& r_;
  std::string holdID_;
  std::vector<Statement> statements_;
  std::vector<std::string> projectionIDs_;
  bool senderOK_ = false;
  // Empty means the statement was not added, so evaluate tests each before it reads an answer, or
  // relies on senderOK_ in the case of require_. The positions in the next line belong to
  // statements that are always added.
  std::optional<size_t> reference_, require_, holds_, hold_;
  size_t lock_ = 0, snapshot_ = 0, projection_ = 0, ttx_ = 0;
};

namespace {

// A replay returns the stored certificate only when it names the same hold.
platform::Result<certifiedTransferOutcome> replayed(Json certificate, SettlementResult stored,
                                                    const WalletLedgerTransferMetadata& metadata) {
  if (auto ok = certifiedWalletEnsureBalanceHoldSame(certificate, metadata.BalanceHoldID); !ok)
    return std::unexpected(std::move(ok.error()));
  return certifiedTransferOutcome{std::move(certificate), std::move(stored)};
}

constexpr std::string_view kSignedTransferKind = "wallet_transfer";

// A signed message already used answers as the replay of its first use.
platform::Result<certifiedTransferOutcome> signedMessageReplayed(
    const platform::Context& ctx, const sqlQueryer& reader, const wallets::signedMessageUse& use,
    const walletTransferRequest& request, const WalletLedgerTransferMetadata& metadata) {
  auto first = certifiedSignedMessageReplay(ctx, reader, use, request);
  if (!first) return std::unexpected(std::move(first.error()));
  return replayed(std::move(first->Certificate), std::move(first->Result), metadata);
}

// After losing the race to record the message: the winner has committed.
platform::Result<certifiedTransferOutcome> signedMessageRaceLost(
    frame::App& app, const platform::Context& ctx, platform::Error err, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata) {
  // When the first use cannot be read or is not there, the caller gets the error that lost the
  // race, not that of the lookup. The read goes through the pool, outside the transaction that
  // failed.
  auto use = wallets::lookupSignedMessageUse(app, ctx, metadata.SignedMessage);
  if (!use || !*use || !app.hotPool()) return std::unexpected(applyError(std::move(err)));
  return signedMessageReplayed(ctx, sqlQueryer(*app.hotPool()), **use, request, metadata);
}

// The certificate of an applied transfer at its height and every write it
// makes (the delegated-spend usage aside); the step gets its outcome and event.
struct appliedStep {
  std::vector<Statement> Writes;
  // The time the money statements were built with. It is passed on to the recording of delegated
  // spending, so both carry the same instant.
  int64_t CreatedAtMicro = 0;
};

// Builds everything in memory and sends nothing. An error here therefore leaves the database as
// the lookups left it, and the caller decides when, and together with what, the writes go out.
platform::Result<appliedStep> appliedStepWrites(frame::App& app, const certifiedPreparedTransfer& p,
                                                const certifiedMoneyFigures& figures,
                                                const std::pair<int64_t, std::string>& height,
                                                bool cacheStateByCaller, certifiedTransferStep& step) {
  const walletTransferRequest& request = p.Request;
  const WalletLedgerTransferMetadata& metadata = p.Metadata;
  const wallets::signedMessage& signedMsg = metadata.SignedMessage;
  const certifiedOptionalTables& tables = p.Tables;
  const std::string& key = request.IdempotencyKey;
  const std::string& txHashText = p.TxHashText;
  Json certificate =
      buildCertifiedWalletCertificate(p.Epochs, p.IntentID, txHashText, height.first, p.Threshold, request,
                                      metadata, height.second, p.Validators);
  // Signing comes before the JSON text and the payload digest are made, so that what gets stored
  // is the signed certificate.
  if (auto st = signLedgerCertificate(app, certificate); !st)
    return std::unexpected(applyError(std::move(st.error())));
  const std::string certificateJSON = certificateJSONText(certificate);
  const auto payloadMD5 = certificatePayloadMD5(certificate);
  auto writes = certifiedWalletCertificateRowsStatements(certificate, certificateJSON, p.Validators,
                                                         "wallet_transfer", true, payloadMD5);
  if (!writes) return std::unexpected(std::move(writes.error()));
  // A caller that writes the cache state itself has it switched off here on a copy. The money
  // statements then leave it out, and the prepared transfer's own table flags stay as they were.
  certifiedOptionalTables writeTables = tables;
  if (cacheStateByCaller) writeTables.CacheState = false;
  auto money = certifiedWalletMoneyStatements(p.Amount, p.TxHash, certificate, certificateJSON, request,
                                              metadata, figures, writeTables, payloadMD5);
  if (!money) return std::unexpected(std::move(money.error()));
  for (auto& st : money->Statements) writes->push_back(std::move(st));
  // The use of the message is written in the same transaction as the transfer, so neither can be
  // stored without the other. A conflict on this write is how a lost race shows itself.
  if (!signedMsg.empty())
    writes->push_back(wallets::recordSignedMessageUsesStatement(
        {{signedMsg, {std::string(kSignedTransferKind), key, txHashText}}}));

  step.RoundID = frame::relayString(member(certificate, "round_id"));
  // The event is the certificate with its type. The outbox statement is made
  // from the certificate itself; only without an outbox is a copy kept, for
  // the event logs after the commit.
  certificate["event_type"] = kAppliedEvent;
  if (tables.Outbox) {
    auto outbox =
        settlement::settlementEventOutboxStatement(kAppliedEvent, step.RoundID, "applied", certificate);
    if (!outbox) return std::unexpected(applyError(std::move(outbox.error())));
    writes->push_back(std::move(*outbox));
  } else {
    step.Event = certificate;
  }
  // The type was needed for the event only. Removing it makes the returned certificate agree again
  // with the JSON text, which was taken before the type was added.
  certificate.as_object().erase(std::string("event_type"));
  // The certificate is moved away here, so everything derived from it, such as the round ID and
  // the event copy, has to be taken earlier.
  step.Outcome = certifiedTransferOutcome{std::move(certificate), std::move(money->Result)};
  return appliedStep{std::move(*writes), money->CreatedAtMicro};
}

}  // namespace

// Owns a copy of the request, so the caller's may go away. Request must stay declared before Plan:
// members are built in declaration order, and Plan binds a reference to that copy.
struct certifiedValidationPlan::Impl {
  walletTransferRequest Request;
  validationPlan Plan;
  Impl(const walletTransferRequest& r, const Bytes& txHash, std::string_view holdID,
       const certifiedOptionalTables& tables)
      : Request(r), Plan(Request, txHash, holdID, tables) {}
};

certifiedValidationPlan::certifiedValidationPlan(const walletTransferRequest& request, const Bytes& txHash,
                                                 std::string_view holdID, const certifiedOptionalTables& tables)
    : impl_(std::make_unique<Impl>(request, txHash, frame::trimSpace(holdID), tables)) {}
certifiedValidationPlan::~certifiedValidationPlan() = default;
// Moving passes on only the pointer. The Impl stays at its address, so the plan's reference to the
// request inside it remains valid.
certifiedValidationPlan::certifiedValidationPlan(certifiedValidationPlan&&) noexcept = default;

std::vector<Statement>& certifiedValidationPlan::statements() {
  return impl_->Plan.statements();
}

platform::Result<certifiedMoneyFigures> certifiedValidationPlan::evaluate(const std::vector<Rows>& rows,
                                                                         size_t first, const BigInt& amount,
                                                                         const certifiedGroupRun* run) const {
  return impl_->Plan.evaluate(rows, first, amount, run);
}

Statement certifiedWalletKeyLockStatement(std::string_view key) {
  return keyLockStatement(key);
}

// Takes the locks of many keys in one round trip. The prefix must stay identical to the one in
// keyLockStatement: key abc has to hash wallet-ledger-certified:abc in both, or single and grouped
// transfers would no longer exclude each other. The count makes the server call the lock function
// for each key.
Statement certifiedKeyLocksStatement(const std::vector<std::string>& keys) {
  return {
      "SELECT count(pg_advisory_xact_lock(hashtext('wallet-ledger-certified:' || k))) FROM unnest($1::text[]) AS k",
      {platform::db::array_literal(keys)}};
}

// The read stands first, and its answer is the one certifiedWalletIdempotencyFromRows expects.
// After the write a new key would show the row just inserted instead of nothing.
std::vector<Statement> certifiedWalletIdempotencyStatements(std::string_view key, std::string_view intentID,
                                                            std::string_view payloadHash) {
  return {idempotencyReadStatement(key), idempotencyWriteStatement(key, intentID, payloadHash)};
}

platform::Status certifiedWalletIdempotencyFromRows(const Rows& read, std::string_view payloadHash) {
  return idempotencyFromRows(read, frame::trimSpace(payloadHash));
}

platform::Result<certifiedReplay> certifiedSignedMessageReplay(const platform::Context& ctx,
                                                               const sqlQueryer& reader,
                                                               const wallets::signedMessageUse& use,
                                                               const walletTransferRequest& request) {
  // Looks up the key under which the message was first used, which may differ from the key of the
  // present request.
  auto stored = sqlTransferByIdempotencySnapshot(ctx, reader, use.IdempotencyKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The digest covers sender, receiver and amount; a row that disagrees is
  // not this message's.
  if (!*stored || (*stored)->FromWalletID != request.FromWalletID ||
      (*stored)->ToWalletID != request.ToWalletID ||
      (*stored)->AmountUnits != frame::normalizeIntegerString(request.AmountUnits))
    return std::unexpected(ledgerIdempotencyConflictError());
  // The certificate is likewise fetched by the hash of the first use. The request's own hash may
  // differ when the same message arrives in another encoding.
  auto certificate = certifiedWalletAppliedCertificate(ctx, reader, use.TxHash);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  return certifiedReplay{true, std::move(*certificate), std::move(**stored)};
}

Statement certifiedWalletNextHeightStatement() {
  return nextHeightStatement();
}

platform::Result<std::pair<int64_t, std::string>> certifiedWalletNextHeightFromRows(const Rows& rows) {
  return nextHeightFromRows(rows);
}

// Accepts amounts from 1 up to the largest signed 64-bit value: 9223372036854775807 passes and
// 9223372036854775808 is refused. The comparison is made on the big integer, so a larger input
// cannot wrap round into range.
platform::Result<BigInt> certifiedTransferAmount(std::string_view units) {
  auto amount = frame::positiveUnits(units);
  if (!amount) return std::unexpected(ledgerInvalidAmountError());
  if (*amount > std::numeric_limits<int64_t>::max()) return std::unexpected(ledgerInvalidAmountError());
  return amount;
}

// ROW SHARE holders run beside each other but conflict with EXCLUSIVE. An exclusive caller thus
// waits until the ordinary transfers in progress have ended and keeps new ones out until its own
// transaction ends.
std::string certifiedWalletQueueLockSQL(bool exclusive) {
  return exclusive ? "LOCK TABLE ledger_height_queue IN EXCLUSIVE MODE"
                   : "LOCK TABLE ledger_height_queue IN ROW SHARE MODE";
}

// Decides whether a stored transfer is the one being asked for again. Sender, receiver, amount,
// reference and transaction hash must all agree; one difference means the key was reused for
// something else, which is a conflict and not a replay.
platform::Status certifiedWalletEnsureSame(std::string_view txHashText, const SettlementResult& stored,
                                           const walletTransferRequest& r) {
  if (stored.FromWalletID != r.FromWalletID || stored.ToWalletID != r.ToWalletID ||
      stored.AmountUnits != frame::normalizeIntegerString(r.AmountUnits) ||
      stored.ReferenceType != r.ReferenceType || stored.ReferenceID != r.ReferenceID ||
      stored.TxID != txHashText)
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

// certifiedWalletAppliedCertificateFromRows reads these columns by position, so their number and
// order must change in both places together.
db::Statement certifiedWalletAppliedCertificateStatement(std::string_view txHashText) {
  return {"SELECT ledger_height, certificate_hash, payload::text FROM ledger_applied_txs WHERE tx_hash = $1",
          {std::string(txHashText)}};
}

platform::Result<Json> certifiedWalletAppliedCertificateFromRows(const db::Rows& rows,
                                                                 std::string_view txHashText) {
  // Without an applied row the caller still gets an answer: a small object with the hash and the
  // replayed mark, but no height or certificate hash.
  if (rows.empty()) return Json::obj({{"tx_hash", txHashText}, {"replayed", true}});
  if (rows.columns() != 3) return platform::fail(platform::ErrorCode::Database, "applied certificate: bad columns");
  auto row = rows[0];
  auto parsed = platform::json::parse(row.text(2));
  // A payload that does not parse, or is not an object, is replaced by an empty object. The replay
  // then still carries the fields set below.
  Json c = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  // The columns override what the payload says about height and hash. A height that cannot be read
  // as an integer becomes 0 instead of failing the replay.
  c["ledger_height"] = row.get<int64_t>(0).value_or(0);
  c["certificate_hash"] = std::string(row.text(1));
  c["replayed"] = true;
  return c;
}

// Reads inside the caller's transaction and so under the locks it holds. The variant below does
// the same through any reader, for callers that have no transaction.
platform::Result<Json> certifiedWalletAppliedCertificateTx(const platform::Context& ctx, db::Tx& tx,
                                                           std::string_view txHashText) {
  const db::Statement st = certifiedWalletAppliedCertificateStatement(txHashText);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("applied certificate"));
  return certifiedWalletAppliedCertificateFromRows(*rows, txHashText);
}

platform::Result<Json> certifiedWalletAppliedCertificate(const platform::Context& ctx, const sqlQueryer& reader,
                                                         std::string_view txHashText) {
  const db::Statement st = certifiedWalletAppliedCertificateStatement(txHashText);
  auto rows = reader.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("applied certificate"));
  return certifiedWalletAppliedCertificateFromRows(*rows, txHashText);
}

namespace {

// The key's stored transfer (when there is one) checked against the request
// and the hash, with its stored certificate.
platform::Result<certifiedReplay> storedTransferReplay(const platform::Context& ctx, const sqlQueryer& reader,
                                                       std::string_view txHashText,
                                                       const walletTransferRequest& request,
                                                       storedTransfer stored) {
  // Nothing stored is not an error: the default replay has Found unset, and the caller goes on to
  // apply the transfer.
  if (!stored) return certifiedReplay{};
  if (auto same = certifiedWalletEnsureSame(txHashText, *stored, request); !same)
    return std::unexpected(std::move(same.error()));
  auto certificate = certifiedWalletAppliedCertificate(ctx, reader, txHashText);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  return certifiedReplay{true, std::move(*certificate), std::move(*stored)};
}

// What a transfer reads before any lock: the signed message's first use and
// the key's stored transfer, in one round trip.
struct certifiedPreReads {
  // Empty when the transfer carries no signed message, or when the message has not been used yet.
  std::optional<wallets::signedMessageUse> Use;
  storedTransfer Stored;
};

platform::Result<certifiedPreReads> certifiedWalletPreReads(const platform::Context& ctx, db::Pool& pool,
                                                            const wallets::signedMessage& signedMsg,
                                                            std::string_view key) {
  std::vector<Statement> reads;
  if (!signedMsg.empty()) reads.push_back(wallets::signedMessageUsesStatement({signedMsg}));
  // Position of the stored-transfer read: 1 behind a signed-message read, 0 without one. It also
  // separates the two error wordings below.
  const size_t storedAt = reads.size();
  if (!key.empty()) reads.push_back(transferByIdempotencyStatement(key, false));
  certifiedPreReads out;
  if (reads.empty()) return out;
  // Each failure reads as the look-up it stopped, as when they ran apart.
  auto failed = [&](platform::Error e, size_t at) -> platform::Result<certifiedPreReads> {
    // With a signed message, a failure at 0 is reported as the message lookup and one at 1 as the
    // stored transfer. Without one, storedAt is 0 and every failure falls to the stored transfer.
    if (at < storedAt) return std::unexpected(applyError(std::move(e).wrap("signed message uses")));
    return std::unexpected(std::move(e).wrap("stored transfer"));
  };
  auto conn = pool.acquire(ctx);
  if (!conn) return failed(std::move(conn.error()), 0);
  // Starts at 0 so that a failure which names no statement is put down to the first read sent.
  size_t failedAt = 0;
  auto rows = db::exec_pipeline(
      ctx, *conn, reads,
      db::PipelineOptions{
            .cached = true, .replan_after = kCertifiedReplanAfter, .generic_plans = true, .failed_at = &failedAt});
  if (!rows) return failed(std::move(rows.error()), failedAt);
  if (!signedMsg.empty()) {
    auto uses = wallets::signedMessageUsesFromRows((*rows)[0]);
    if (!uses) return failed(std::move(uses.error()), 0);
    // The answer is keyed by the message's seed, so the lookup must derive the seed from the same
    // message that was asked about.
    if (auto it = uses->find(wallets::signedMessageSeed(signedMsg)); it != uses->end())
      out.Use = std::move(it->second);
  }
  if (!key.empty()) {
    auto stored = scanSQLTransferByIdempotency((*rows)[storedAt]);
    if (!stored) return failed(std::move(stored.error()), storedAt);
    out.Stored = std::move(*stored);
  }
  return out;
}

}  // namespace

// Answers a repeated request without taking a lock. Found unset means only that nothing was
// visible at that moment; the transaction step has to check again under the key lock.
platform::Result<certifiedReplay> certifiedWalletFastReplay(frame::App& app, const platform::Context& ctx,
                                                            std::string_view txHashText,
                                                            const walletTransferRequest& request) {
  auto* pool = app.hotPool();
  const std::string key(frame::trimSpace(request.IdempotencyKey));
  if (!pool || key.empty()) return certifiedReplay{};
  const sqlQueryer reader(*pool);
  auto stored = sqlTransferByIdempotencySnapshot(ctx, reader, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return storedTransferReplay(ctx, reader, txHashText, request, std::move(*stored));
}

// Both statements go out together, so the write has already run when the hash comparison reports a
// conflict. The caller must then roll back, or the existing key would keep the new intent ID.
platform::Status certifiedWalletEnsureIdempotencyTx(const platform::Context& ctx, db::Tx& tx,
                                                    std::string_view key, std::string_view intentID,
                                                    std::string_view payloadHash) {
  auto rows = db::exec_pipeline(
      ctx, tx.conn(), {idempotencyReadStatement(key), idempotencyWriteStatement(key, intentID, payloadHash)});
  if (!rows) return std::unexpected(applyError(std::move(rows.error())));
  return idempotencyFromRows((*rows)[0], frame::trimSpace(payloadHash));
}

// The height belongs to the caller only while the transaction lasts. The certificate must be
// written in this same transaction, because its end releases the lock and lets another one read
// the tip.
platform::Result<std::pair<int64_t, std::string>> certifiedWalletNextHeightTx(const platform::Context& ctx,
                                                                              db::Tx& tx) {
  auto st = nextHeightStatement();
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(applyError(std::move(rows.error())));
  return nextHeightFromRows(*rows);
}

// Runs the same statements and checks as a real transfer and throws the figures away. The wallet
// rows it locks stay locked until the caller's transaction ends.
platform::Status certifiedWalletValidateTx(frame::App& app, const platform::Context& ctx, db::Tx& tx,
                                           const BigInt& amount, const Bytes& txHash,
                                           const walletTransferRequest& request, std::string_view holdID) {
  auto tables = certifiedOptionalTablesCached(app, ctx);
  if (!tables) return std::unexpected(applyError(std::move(tables.error())));
  validationPlan plan(request, txHash, frame::trimSpace(holdID), *tables);
  auto rows = db::exec_pipeline(ctx, tx.conn(), plan.statements());
  if (!rows) return std::unexpected(applyError(std::move(rows.error())));
  auto figures = plan.evaluate(*rows, 0, amount);
  if (!figures) return std::unexpected(std::move(figures.error()));
  return {};
}

// Does all that needs no lock and returns either a replay or a complete prepared transfer. With
// Replay set, the intent, table flags, request and metadata are not filled in, so callers must
// test Replay before they use the rest.
platform::Result<certifiedPreparedTransfer> prepareCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata) {
  certifiedPreparedTransfer p;
  auto amount = certifiedTransferAmount(request.AmountUnits);
  if (!amount) return std::unexpected(std::move(amount.error()));
  p.Amount = std::move(*amount);
  // The validators, threshold and epochs of one record: a second read could
  // fail, or find another configuration, between them.
  auto quorum = certifiedWalletQuorumChecked(app, ctx);
  if (!quorum) return std::unexpected(applyError(std::move(quorum.error())));
  p.Validators = std::move(quorum->Validators);
  p.Threshold = quorum->Threshold;
  p.Epochs = quorum->Epochs;
  // A threshold of 0 would ask for no approval at all, and a threshold of 3 with 2 validators
  // could never be reached. Both stop the transfer before any database work on it.
  if (p.Threshold < 1 || static_cast<int64_t>(p.Validators.size()) < p.Threshold)
    return std::unexpected(certifiedWalletQuorumUnavailableError());
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(ledgerBackendUnavailableError());
  // Without a hash in the metadata it is derived from the idempotency key alone. A retry under the
  // same key therefore gets the same hash and can match the stored transfer.
  p.TxHash = metadata.TxHash.empty() ? ledgerTransferTxHash(request.IdempotencyKey) : metadata.TxHash;
  p.TxHashText = hexEncode(p.TxHash);

  // A message already used, whatever the encoding or signature this time;
  // else the key's own stored transfer.
  const wallets::signedMessage& signedMsg = metadata.SignedMessage;
  // The answer of a message already used: the replay of its first use.
  auto firstUseReplay =
      [&](const wallets::signedMessageUse& use) -> platform::Result<certifiedPreparedTransfer> {
    auto out = signedMessageReplayed(ctx, sqlQueryer(*pool), use, request, metadata);
    if (!out) return std::unexpected(std::move(out.error()));
    p.Replay = std::move(*out);
    // Moves the prepared transfer out of the enclosing function, so p must not be used after this
    // lambda has succeeded; the callers return its result directly.
    return std::move(p);
  };
  auto pre = certifiedWalletPreReads(ctx, *pool, signedMsg, frame::trimSpace(request.IdempotencyKey));
  if (!pre) return std::unexpected(std::move(pre.error()));
  if (pre->Use) return firstUseReplay(*pre->Use);

  auto fast = storedTransferReplay(ctx, sqlQueryer(*pool), p.TxHashText, request, std::move(pre->Stored));
  // Only an idempotency conflict on a signed transfer earns this second look. Other errors, and a
  // conflict for which no use of the message is found, are returned as they are.
  if (!fast && !signedMsg.empty() && platform::wraps(fast.error(), ledgerIdempotencyConflictError())) {
    // The key's row is another encoding or signature of this message, which
    // committed after the look-up above: its first use is there now.
    auto use = wallets::lookupSignedMessageUse(app, ctx, signedMsg);
    if (!use) return std::unexpected(applyError(std::move(use.error())));
    if (*use) return firstUseReplay(**use);
  }
  if (!fast) return std::unexpected(std::move(fast.error()));
  if (fast->Found) {
    auto out = replayed(std::move(fast->Certificate), std::move(fast->Result), metadata);
    if (!out) return std::unexpected(std::move(out.error()));
    p.Replay = std::move(*out);
    return p;
  }

  const Json intent = certifiedWalletIntentPayload(p.TxHashText, request, metadata);
  // The two IDs are made from one payload under different labels. A changed payload under a known
  // key thus shows up as a differing payload hash.
  auto intentID = frame::stablePayloadID("intent", intent);
  auto payloadHash = frame::stablePayloadID("payload", intent);
  if (!intentID || !payloadHash)
    return std::unexpected(applyError(intentID ? payloadHash.error() : intentID.error()));
  p.IntentID = std::move(*intentID);
  p.PayloadHash = std::move(*payloadHash);
  p.HoldID = std::string(frame::trimSpace(metadata.BalanceHoldID));
  auto tables = certifiedOptionalTablesCached(app, ctx);
  if (!tables) return std::unexpected(applyError(std::move(tables.error())));
  p.Tables = *tables;
  // Request and metadata are copied, so the prepared transfer can be kept for a group after the
  // caller's objects are gone.
  p.Request = request;
  p.Metadata = metadata;
  return p;
}

// Runs one transfer inside the caller's open transaction. The given lookups go first, then the
// transfer's own, all in one pipeline. With commit set, an Applied step has been committed;
// without it the caller commits. A Replayed or RaceLost step leaves the transaction for the caller
// to roll back. The pipelining argument may be null and is also used to report how far the lookups
// got.
platform::Result<certifiedTransferStep> certifiedWalletTransferStepTx(
    frame::App& app, const platform::Context& ctx, db::Tx& tx, const certifiedPreparedTransfer& p,
    std::vector<Statement> lookups, bool commit, certifiedStepPipelining* pipelining) {
  const walletTransferRequest& request = p.Request;
  const WalletLedgerTransferMetadata& metadata = p.Metadata;
  const wallets::signedMessage& signedMsg = metadata.SignedMessage;
  const certifiedOptionalTables& tables = p.Tables;
  const std::string& key = request.IdempotencyKey;
  const std::string& txHashText = p.TxHashText;
  db::Conn& conn = tx.conn();

  // All later positions count from here. With one leading lock and a signed message, the key lock
  // is answer 1, the stored transfer 2, the idempotency read 3 and its write 4, the message lock
  // 5, its uses 6, and validation starts at 7.
  const size_t keyAt = lookups.size();
  lookups.push_back(keyLockStatement(key));
  lookups.push_back(transferByIdempotencyStatement(key, true));
  lookups.push_back(idempotencyReadStatement(key));
  lookups.push_back(idempotencyWriteStatement(key, p.IntentID, p.PayloadHash));
  std::optional<size_t> signedAt;
  if (!signedMsg.empty()) {
    // The lock comes before the read of uses, so a second copy of the message waits here even when
    // it comes under another idempotency key.
    lookups.push_back(wallets::signedMessageLocksStatement({signedMsg}));
    signedAt = lookups.size();
    lookups.push_back(wallets::signedMessageUsesStatement({signedMsg}));
  }
  validationPlan validation(request, p.TxHash, p.HoldID, tables);
  const size_t validationAt = lookups.size();
  for (auto& st : validation.statements()) lookups.push_back(std::move(st));
  // A delegate-signed transfer locks its rule and measures its limits again
  // here: the check before the engine cannot see a spend committing beside it.
  std::vector<certifiedWalletBatchItem> spends;
  if (metadata.DSRRuleID > 0 && !frame::trimSpace(metadata.DelegatePubkey).empty())
    spends.push_back(certifiedWalletBatchItem{request, metadata, p.Amount, p.TxHash, txHashText, Json(), 0});
  certifiedBatchDSRCheck dsr(spends, tables.DSRUsage);
  const size_t dsrAt = lookups.size();
  for (auto& st : dsr.statements()) lookups.push_back(std::move(st));
  // The height lock is shared by all transfers, so it is asked for last. A transfer still waiting
  // for a key, wallet or rule in this pipeline does not keep the others from their heights.
  const size_t heightAt = lookups.size();
  lookups.push_back(nextHeightStatement());

  certifiedTransferStep step;
  const auto begun = std::chrono::steady_clock::now();
  auto looked = certifiedRunLookups(ctx, conn, lookups, pipelining);
  if (!looked) return std::unexpected(applyError(std::move(looked.error())));
  const auto lookedAt = std::chrono::steady_clock::now();

  // The message first: a copy of it in another encoding or signed again
  // meets the first's row under the same key with another tx hash, and is
  // that transfer's replay, not a conflict.
  if (signedAt) {
    auto uses = wallets::signedMessageUsesFromRows((*looked)[*signedAt]);
    if (!uses) return std::unexpected(applyError(std::move(uses.error())));
    if (auto it = uses->find(wallets::signedMessageSeed(signedMsg)); it != uses->end()) {
      auto out = signedMessageReplayed(ctx, sqlQueryer(tx), it->second, request, metadata);
      if (!out) return std::unexpected(std::move(out.error()));
      step.Kind = certifiedTransferStep::Replayed;
      step.Outcome = std::move(*out);
      return step;
    }
  }
  auto stored = scanSQLTransferByIdempotency((*looked)[keyAt + 1]);
  if (!stored) return std::unexpected(applyError(std::move(stored.error())));
  if (*stored) {
    // A replay found under the key lock. The lookups wrote nothing that must
    // stay: the caller rolls them back rather than commit them.
    if (auto same = certifiedWalletEnsureSame(txHashText, **stored, request); !same)
      return std::unexpected(std::move(same.error()));
    auto certificate = certifiedWalletAppliedCertificateTx(ctx, tx, txHashText);
    if (!certificate) return std::unexpected(applyError(std::move(certificate.error())));
    auto out = replayed(std::move(*certificate), std::move(**stored), metadata);
    if (!out) return std::unexpected(std::move(out.error()));
    step.Kind = certifiedTransferStep::Replayed;
    step.Outcome = std::move(*out);
    return step;
  }
  // Checked only after the stored transfer. A key with a finished transfer is answered as a replay
  // or a conflict above, and this catches a key that was reserved with another payload.
  if (auto ok = idempotencyFromRows((*looked)[keyAt + 2], p.PayloadHash); !ok)
    return std::unexpected(std::move(ok.error()));
  certifiedGroupRun* run = pipelining ? pipelining->Run : nullptr;
  auto figures = validation.evaluate(*looked, validationAt, p.Amount, run);
  if (!figures) return std::unexpected(std::move(figures.error()));
  if (auto ok = dsr.evaluate(*looked, dsrAt); !ok) return std::unexpected(std::move(ok.error()));
  auto height = nextHeightFromRows((*looked)[heightAt]);
  if (!height) return std::unexpected(applyError(std::move(height.error())));
  // The run's earlier certificates are not in the table yet, so the tip just read would give their
  // height out again. The run knows the next height and the previous hash.
  if (run && run->nextHeight()) *height = *run->nextHeight();

  auto built =
      appliedStepWrites(app, p, *figures, *height, pipelining && pipelining->CacheStateByCaller, step);
  if (!built) return std::unexpected(std::move(built.error()));
  std::vector<Statement>* writes = &built->Writes;
  const auto builtAt = std::chrono::steady_clock::now();
  // Turns a lost message race into an ordinary result, whose kind the caller has to check, and
  // leaves other failures as errors.
  auto writeFailed = [&](platform::Error err) -> platform::Result<certifiedTransferStep> {
    if (auto st = certifiedWalletTransferWritesFailed(step, std::move(err)); !st)
      return std::unexpected(std::move(st.error()));
    return std::move(step);
  };
  // Delegated spending needs an answer from its own insert before the event can be written, so
  // such a transfer takes neither the deferred paths nor the combined commit.
  const bool usage = tables.DSRUsage && dsr.delegated();
  step.LookupNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(lookedAt - begun).count();
  step.BuildNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(builtAt - lookedAt).count();
  step.WriteStartedAt = builtAt;
  // The step is reported as applied although nothing has been sent. The caller must flush the run
  // before it commits, and must discard these outcomes if that fails.
  if (run && !commit && !usage) {
    // The run's writes go out together, one statement per table.
    run->add(p, *figures, height->first,
             frame::relayString(member(step.Outcome.Certificate, "certificate_hash")), std::move(*writes));
    step.Kind = certifiedTransferStep::Applied;
    return step;
  }
  // Here the writes travel back inside the step, and the caller has to send them in the same
  // transaction. A failure of theirs belongs in certifiedWalletTransferWritesFailed.
  if (!commit && !usage && pipelining && pipelining->DeferWrites) {
    step.Kind = certifiedTransferStep::Applied;
    step.Deferred = std::move(*writes);
    return step;
  }
  if (commit && !usage) {
    // Writes and commit go to the database together, which saves a round trip while the key,
    // wallet and height locks are held.
    auto done = tx.commit_after(ctx, *writes);
    if (!done) return writeFailed(std::move(done.error()));
  } else {
    // The usage event is written only when the usage row was new: that takes
    // the insert's answer, so this transfer's commit waits for it.
    auto done = db::exec_pipeline(ctx, conn, *writes, kCertifiedPipeline);
    if (!done) return writeFailed(std::move(done.error()));
    if (usage) {
      if (auto st = dsr.recordUsageTx(ctx, tx, {built->CreatedAtMicro}); !st)
        return std::unexpected(applyError(std::move(st.error())));
    }
    // Without the commit flag the writes have run but are not yet durable, and the locks remain
    // held until the caller ends the transaction.
    if (commit) {
      if (auto st = tx.commit(ctx); !st) return std::unexpected(applyError(std::move(st.error())));
    }
  }
  step.Kind = certifiedTransferStep::Applied;
  return step;
}

// Applies member k of a group from reads made earlier for all members, and adds its writes to the
// run. statementFailed is set where the transaction can no longer be continued, as opposed to a
// refusal of this one member. The caller should have it cleared beforehand, since it is only ever
// set here.
platform::Result<certifiedTransferStep> certifiedWalletTransferStepFromGroupReads(
    frame::App& app, const platform::Context& ctx, db::Tx& tx, const certifiedPreparedTransfer& p,
    certifiedGroupReads& reads, size_t k, certifiedGroupRun& run, bool cacheStateByCaller,
    bool* statementFailed) {
  const walletTransferRequest& request = p.Request;
  const WalletLedgerTransferMetadata& metadata = p.Metadata;
  const auto begun = std::chrono::steady_clock::now();
  certifiedTransferStep step;
  // As certifiedWalletTransferStepTx reads its lookups' answers, in the same order.
  if (const wallets::signedMessageUse* use = reads.firstUse(k)) {
    auto first = certifiedSignedMessageReplay(ctx, sqlQueryer(tx), *use, request);
    if (!first) {
      // A conflict comes from comparing rows and leaves the transaction usable. Any other error is
      // taken as a failed statement, after which PostgreSQL refuses further work in the
      // transaction.
      if (!platform::wraps(first.error(), ledgerIdempotencyConflictError())) *statementFailed = true;
      return std::unexpected(std::move(first.error()));
    }
    auto out = replayed(std::move(first->Certificate), std::move(first->Result), metadata);
    if (!out) return std::unexpected(std::move(out.error()));
    step.Kind = certifiedTransferStep::Replayed;
    step.Outcome = std::move(*out);
    return step;
  }
  if (const SettlementResult* stored = reads.stored(k)) {
    if (auto same = certifiedWalletEnsureSame(p.TxHashText, *stored, request); !same)
      return std::unexpected(std::move(same.error()));
    auto certificate = certifiedWalletAppliedCertificateTx(ctx, tx, p.TxHashText);
    if (!certificate) {
      // The transaction is aborted: no savepoint holds what the span did.
      *statementFailed = true;
      return std::unexpected(applyError(std::move(certificate.error())));
    }
    auto out = replayed(std::move(*certificate), *stored, metadata);
    if (!out) return std::unexpected(std::move(out.error()));
    step.Kind = certifiedTransferStep::Replayed;
    step.Outcome = std::move(*out);
    return step;
  }
  // Key, money and rule are judged in the same order as in the single step, so a transfer with
  // several faults gets the same error whether it runs alone or in a group.
  if (auto ok = reads.idempotency(k, p.PayloadHash); !ok) return std::unexpected(std::move(ok.error()));
  auto figures = reads.evaluate(k, p.Amount, run);
  if (!figures) return std::unexpected(std::move(figures.error()));
  if (auto ok = reads.rule(k); !ok) return std::unexpected(std::move(ok.error()));
  // The tip read for the group serves only until the run has a height of its own. From then on
  // each certificate links to the one the run added before it.
  const std::pair<int64_t, std::string> height = run.nextHeight() ? *run.nextHeight() : reads.tip();
  auto built = appliedStepWrites(app, p, *figures, height, cacheStateByCaller, step);
  if (!built) return std::unexpected(std::move(built.error()));
  // Needs the creation time of the built writes, and comes before the run is touched, so a failure
  // here leaves no trace of this member in the run.
  if (auto st = reads.used(k, built->CreatedAtMicro); !st) {
    // Its event cannot be written: the span goes member by member.
    *statementFailed = true;
    return std::unexpected(applyError(std::move(st.error())));
  }
  const auto builtAt = std::chrono::steady_clock::now();
  step.BuildNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(builtAt - begun).count();
  step.WriteStartedAt = builtAt;
  run.add(p, *figures, height.first, frame::relayString(member(step.Outcome.Certificate, "certificate_hash")),
          std::move(built->Writes));
  // Tells the shared reads that this key is now taken. It must follow the checks above, as a
  // refused member must not count as applied.
  reads.applied(k, p.IntentID, p.PayloadHash);
  step.Kind = certifiedTransferStep::Applied;
  return step;
}

// A success status does not mean that the writes went through. It means the failure was a lost
// message race, now recorded in the step, which the caller resolves after rolling back.
platform::Status certifiedWalletTransferWritesFailed(certifiedTransferStep& step, platform::Error err) {
  // A write that fails names the cause: a lost race to record the signed
  // message, else a certificate conflict or the database's error.
  if (wallets::isSignedMessageUseConflict(err)) {
    step.Kind = certifiedTransferStep::RaceLost;
    step.RaceError = std::move(err);
    // These writes belong to the transfer that lost and must not be sent later.
    step.Deferred.clear();
    return {};
  }
  return std::unexpected(applyError(ledgerCertificateConflictFrom(std::move(err))));
}

// Runs the lookups and, when asked, notes for the caller whether they ran or which one failed.
// Rows and errors are returned the same way with or without the notes.
platform::Result<std::vector<Rows>> certifiedRunLookups(const platform::Context& ctx, db::Conn& conn,
                                                        const std::vector<Statement>& lookups,
                                                        certifiedStepPipelining* pipelining) {
  // Lies outside any real position, because 0 is a valid answer for the first statement.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t failedAt = kNone;
  auto rows = db::exec_pipeline(
      ctx, conn, lookups,
      db::PipelineOptions{
            .cached = true, .replan_after = kCertifiedReplanAfter, .generic_plans = true, .failed_at = &failedAt});
  if (!pipelining) return rows;
  if (rows) {
    pipelining->LookupsRan = true;
    return rows;
  }
  pipelining->LookupsFailed = true;
  // Interrupted or lost, the pipeline names no statement.
  if (failedAt == kNone) return rows;
  pipelining->FailedAt = failedAt;
  // Separates a failure of the caller's leading writes from one of the lookups behind them. With
  // two leading writes, a failure at 1 belongs to the writes and one at 2 to the lookups.
  if (failedAt < pipelining->LeadingWrites) pipelining->LeadingFailed = rows.error();
  return rows;
}

// To be called only after the commit has succeeded, as it counts the movement as done and may
// publish its event.
void certifiedMovementCommitted(frame::App& app, const platform::Context& ctx, bool outbox,
                                std::string_view eventType, const std::string& roundID, const Json& event,
                                int64_t lookupNanos, int64_t buildNanos,
                                std::chrono::steady_clock::time_point writeStartedAt) {
  if (State* s = app.ledger.get()) {
    // Measured from the start of the writes until now, so for deferred writes it includes the time
    // they waited for the rest of their group.
    const auto commitNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - writeStartedAt)
            .count();
    // The counters are independent totals that order no other memory, so relaxed additions are
    // enough. A reader may see one of them updated before the next.
    s->certifiedApplyCommitted.fetch_add(1, std::memory_order_relaxed);
    s->certifiedApplyLookupNanos.fetch_add(lookupNanos, std::memory_order_relaxed);
    s->certifiedApplyBuildNanos.fetch_add(buildNanos, std::memory_order_relaxed);
    s->certifiedApplyCommitNanos.fetch_add(commitNanos, std::memory_order_relaxed);
  }
  // Without an outbox table the event goes straight to the event logs now,
  // even when the request that moved the money has gone away meanwhile.
  if (!outbox) settlement::persistSettlementEvent(app, ctx.with_stop({}), eventType, roundID, "applied", event);
}

void certifiedWalletTransferCommitted(frame::App& app, const platform::Context& ctx,
                                      const certifiedPreparedTransfer& p, const certifiedTransferStep& step) {
  certifiedMovementCommitted(app, ctx, p.Tables.Outbox, kAppliedEvent, step.RoundID, step.Event, step.LookupNanos,
                             step.BuildNanos, step.WriteStartedAt);
}

platform::Result<certifiedTransferOutcome> certifiedWalletSignedMessageRaceLost(
    frame::App& app, const platform::Context& ctx, platform::Error err, const certifiedPreparedTransfer& p) {
  return signedMessageRaceLost(app, ctx, std::move(err), p.Request, p.Metadata);
}

// Makes a single attempt and returns its error without retrying. The queued flag takes the
// stronger form of the queue lock and adds session locks on both wallets.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, bool queued) {
  // Everything that needs no lock comes first.
  auto prepared = prepareCertifiedWalletTransfer(app, ctx, request, metadata);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Has to be tested first: a prepared replay carries no table flags or request for the steps
  // below.
  if (prepared->Replay) return std::move(*prepared->Replay);
  auto* pool = app.hotPool();
  std::vector<Statement> prefix;
  // The queue lock leads the pipeline, so it is held before the key, wallet and height locks are
  // asked for.
  if (prepared->Tables.Queue) prefix.push_back({certifiedWalletQueueLockSQL(queued), {}});

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(applyError(std::move(conn.error())));
  // A queued attempt takes the wallets' write locks before its snapshot.
  std::optional<walletWriteSessionLocks> locks;
  // Session locks outlive a transaction, so they can be taken before it begins. Under serializable
  // isolation the snapshot is fixed by the first query, and one taken before a wait for these
  // locks would miss what the previous holder committed.
  if (queued) {
    auto taken = walletWriteSessionLocks::take(ctx, *conn, {request.FromWalletID, request.ToWalletID});
    if (!taken) return std::unexpected(applyError(std::move(taken.error())));
    locks.emplace(std::move(*taken));
  }
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(applyError(std::move(tx.error())));
  auto step = certifiedWalletTransferStepTx(app, ctx, *tx, *prepared, std::move(prefix), true);
  if (!step) return std::unexpected(std::move(step.error()));
  // A replay and a lost race both roll back. The race must do so before its lookup, which reads
  // the winner's committed rows through the pool.
  switch (step->Kind) {
    case certifiedTransferStep::Replayed:
      (void)tx->rollback(ctx);
      return std::move(step->Outcome);
    case certifiedTransferStep::RaceLost:
      (void)tx->rollback(ctx);
      return certifiedWalletSignedMessageRaceLost(app, ctx, std::move(step->RaceError), *prepared);
    case certifiedTransferStep::Applied:
      break;
  }
  // Released only after the commit, so that the next holder sees this transfer, and before the
  // connection goes back, because the locks belong to its session.
  if (locks) locks->release();
  // The connection is given back before the counters and event logs are handled, so that work does
  // not keep it from other transfers.
  conn->release();
  certifiedWalletTransferCommitted(app, ctx, *prepared, *step);
  return std::move(step->Outcome);
}

}  // namespace meshd::ledger
