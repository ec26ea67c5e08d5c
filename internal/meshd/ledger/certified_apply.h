// The certified apply engine: one transfer of units between two wallets,
// recorded in ONE serializable transaction together with a ledger
// certificate that this node builds (intent and key, next ledger height,
// certificate and votes, money rows, projection). After a fresh transfer
// commits, its settlement event leaves through the outbox row written in that
// same transaction.
//
// The transaction runs in three round trips: BEGIN; one pipeline with the
// queue lock, the key lock, every lookup and lock in the fixed lock order and
// the height read; one pipeline with every write and the COMMIT. Everything
// that needs no database (amount, hashes, intent, validators, epochs, the
// certificate and its JSON) is computed outside those round trips. Through
// the node's certified applier (certified_applier.h) many transfers share one
// BEGIN and one COMMIT, each with its two pipelines under its own savepoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

// The certified pipelines are planned afresh as the ledger's reads are (see kLedgerReplanAfter).
// Their texts are fixed and their plans do not depend on the values (keys,
// unnest of arrays): generic plans, so a group's statements are not planned
// again for every group's arrays.
inline constexpr unsigned kCertifiedReplanAfter = kLedgerReplanAfter;
inline constexpr platform::db::PipelineOptions kCertifiedPipeline{
    .cached = true, .replan_after = kCertifiedReplanAfter, .generic_plans = true};

struct certifiedGroupRun;  // certified_group_rows.h
class certifiedGroupReads;  // certified_group_reads.h

// How a step inside a group shares its pipelines with its neighbours. The
// caller puts the previous member's writes first among the leading
// statements (LeadingWrites of them); the step may leave its own writes to
// the caller (Deferred in the step) when DeferWrites is set. When the lookup
// pipeline failed in those leading writes, LeadingFailed holds the database's
// error and nothing of this step ran.
struct certifiedStepPipelining {
  bool DeferWrites = false;
  // The member joins the group's run (certified_group_rows.h): its lookups
  // are read as the run leaves the ledger, and its writes join the run's.
  certifiedGroupRun* Run = nullptr;
  // The caller brings the balance cache state up to date once, after its last
  // member: the step leaves that update out of its writes.
  bool CacheStateByCaller = false;
  size_t LeadingWrites = 0;
  bool LookupsRan = false;
  bool LookupsFailed = false;
  std::optional<size_t> FailedAt;  // the failed statement of the lookup pipeline, when one did
  std::optional<platform::Error> LeadingFailed;
};

struct certifiedTransferOutcome {
  Json Certificate;
  SettlementResult Result;
};

// One attempt of the whole transfer. Queued: the attempt first takes the
// write locks of both wallets (wallet_write_locks.h) and then waits for the
// queue lock in exclusive mode, so that no other certified transfer and no
// writer outside the engine moves those balances while it runs (it cannot
// lose to one as a serialization conflict); otherwise it shares the queue
// with other unqueued attempts and may.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, bool queued = false);

// A transfer made ready outside any transaction: the amount, quorum, hash,
// intent and tables, or its stored answer (Replay) when it was applied before.
struct certifiedPreparedTransfer {
  walletTransferRequest Request;
  WalletLedgerTransferMetadata Metadata;
  frame::BigInt Amount;
  Bytes TxHash;
  std::string TxHashText;
  std::string IntentID;
  std::string PayloadHash;
  std::string HoldID;  // trimmed
  frame::TextList Validators;
  int64_t Threshold = 0;
  certifiedOptionalTables Tables;
  certificateEpochs Epochs;
  std::optional<certifiedTransferOutcome> Replay;
};

// Signature-independent checks and every read that needs no lock: amount,
// quorum, tx hash, the signed message's first use and the stored transfer of
// the key (both through the pool), the intent and its hashes.
platform::Result<certifiedPreparedTransfer> prepareCertifiedWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata);

// What one transfer did inside an open transaction. Applied: its rows are
// written (and committed when asked); Replayed: it was stored before (the
// lookups wrote rows that must be rolled back); RaceLost: another transaction
// recorded its signed message first (roll back, then answer that first use).
struct certifiedTransferStep {
  enum KindT { Applied, Replayed, RaceLost } Kind = Applied;
  certifiedTransferOutcome Outcome;
  platform::Error RaceError;
  Json Event;  // the settlement event of an applied transfer
  std::string RoundID;
  int64_t LookupNanos = 0;
  int64_t BuildNanos = 0;
  std::chrono::steady_clock::time_point WriteStartedAt{};
  std::vector<platform::db::Statement> Deferred;  // writes left to the caller, in order
};

// The lookups (after the given leading statements) in one pipeline, the
// checks, the certificate at the next height and the writes in a second
// pipeline, with the COMMIT when commit is set. An error leaves the
// transaction to the caller, aborted when a statement failed.
platform::Result<certifiedTransferStep> certifiedWalletTransferStepTx(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
    const certifiedPreparedTransfer& prepared, std::vector<platform::db::Statement> leading, bool commit,
    certifiedStepPipelining* pipelining = nullptr);
// A member of a span whose lookups were read set-wise (certified_group_reads.h):
// its step from member k's reads and the state the run carries, with no
// statement of its own but a replay's stored certificate. Applied: its writes
// join the run. *statementFailed is set when such a statement failed (the
// transaction is then aborted).
platform::Result<certifiedTransferStep> certifiedWalletTransferStepFromGroupReads(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
    const certifiedPreparedTransfer& prepared, certifiedGroupReads& reads, size_t k, certifiedGroupRun& run,
    bool cacheStateByCaller, bool* statementFailed);
// A step's deferred writes failed with the database's error: a lost race to
// record the signed message makes it RaceLost (roll back, answer the first
// use); anything else is its refusal, returned.
platform::Status certifiedWalletTransferWritesFailed(certifiedTransferStep& step, platform::Error err);
// A step's lookup pipeline (leading statements first), noting in pipelining
// (when given) that it ran, or where it failed and the leading writes'
// failure when it was theirs. The error is the database's, unwrapped.
platform::Result<std::vector<platform::db::Rows>> certifiedRunLookups(
    const platform::Context& ctx, platform::db::Conn& conn,
    const std::vector<platform::db::Statement>& lookups, certifiedStepPipelining* pipelining);
// After the commit of an applied movement (a transfer or a batch): the
// counters, and its event when there is no outbox.
void certifiedMovementCommitted(frame::App& app, const platform::Context& ctx, bool outbox,
                                std::string_view eventType, const std::string& roundID, const Json& event,
                                int64_t lookupNanos, int64_t buildNanos,
                                std::chrono::steady_clock::time_point writeStartedAt);
// After the commit of an applied step: counters, and the event when there is no outbox.
void certifiedWalletTransferCommitted(frame::App& app, const platform::Context& ctx,
                                      const certifiedPreparedTransfer& prepared,
                                      const certifiedTransferStep& step);
// The answer of a RaceLost step, once the other transaction has committed.
platform::Result<certifiedTransferOutcome> certifiedWalletSignedMessageRaceLost(
    frame::App& app, const platform::Context& ctx, platform::Error err,
    const certifiedPreparedTransfer& prepared);

// A positive integer unit text within the signed 64-bit range, else
// "ledger amount must be a positive integer unit string".
platform::Result<frame::BigInt> certifiedTransferAmount(std::string_view units);

// The queue lock statement (LOCK TABLE ledger_height_queue), exclusive or shared.
std::string certifiedWalletQueueLockSQL(bool exclusive);

// The height lock with the tip's height and certificate hash, for a pipeline,
// and the next height (1 on an empty table) and tip hash from its answer.
platform::db::Statement certifiedWalletNextHeightStatement();
platform::Result<std::pair<int64_t, std::string>> certifiedWalletNextHeightFromRows(
    const platform::db::Rows& rows);

// The stored transfer of the key must name the same sender, receiver, amount,
// references and tx hash; otherwise "ledger idempotency conflict".
platform::Status certifiedWalletEnsureSame(std::string_view txHashText, const SettlementResult& stored,
                                           const walletTransferRequest& request);
// The stored certificate of a tx hash with its row's height and hash and
// "replayed" true; {"tx_hash", "replayed": true} without a row. A failed read
// is an error: a replay never answers without the certificate it has.
platform::Result<Json> certifiedWalletAppliedCertificate(const platform::Context& ctx, const sqlQueryer& reader,
                                       std::string_view txHashText);
// The same inside a transaction, where a failed read aborts it: the error
// (a lost serialization race among them) is returned, not the stand-in.
platform::db::Statement certifiedWalletAppliedCertificateStatement(std::string_view txHashText);
platform::Result<Json> certifiedWalletAppliedCertificateFromRows(const platform::db::Rows& rows,
                                                                 std::string_view txHashText);
platform::Result<Json> certifiedWalletAppliedCertificateTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                           std::string_view txHashText);

struct certifiedReplay {
  bool Found = false;
  Json Certificate;
  SettlementResult Result;
};
// The key's stored transfer read through the pool (no transaction, no lock),
// checked against the request and the hash, with its stored certificate.
platform::Result<certifiedReplay> certifiedWalletFastReplay(frame::App& app, const platform::Context& ctx,
                                                            std::string_view txHashText,
                                                            const walletTransferRequest& request);

// The first use of a signed transfer message as a replay: the transfer stored
// under the use's key (it must name the request's sender, receiver and amount)
// with the certificate of the use's tx hash.
platform::Result<certifiedReplay> certifiedSignedMessageReplay(const platform::Context& ctx,
                                                               const sqlQueryer& reader,
                                                               const wallets::signedMessageUse& use,
                                                               const walletTransferRequest& request);

// The key's ledger_idempotency_keys row: another payload hash is a conflict;
// otherwise it is written "pending" (an existing row keeps hash and status).
platform::Status certifiedWalletEnsureIdempotencyTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    std::string_view key, std::string_view intentID,
                                                    std::string_view payloadHash);
// Under the height lock: the next height (1 on an empty table) and the tip's
// certificate hash (empty then).
platform::Result<std::pair<int64_t, std::string>> certifiedWalletNextHeightTx(const platform::Context& ctx,
                                                                              platform::db::Tx& tx);
// The checks before the money rows: reward reference, sender registered,
// receiver row created, both rows locked, circulation row locked, projection
// seeded and locked, available units (holds, the named hold), supply rule,
// tx hash not yet in ttx.
platform::Status certifiedWalletValidateTx(frame::App& app, const platform::Context& ctx,
                                           platform::db::Tx& tx, const frame::BigInt& amount,
                                           const Bytes& txHash, const walletTransferRequest& request,
                                           std::string_view holdID);

// The checks of certifiedWalletValidateTx as statements (in the lock order)
// and the reading of their answers, for a caller that pipelines them.
class certifiedValidationPlan {
 public:
  certifiedValidationPlan(const walletTransferRequest& request, const Bytes& txHash, std::string_view holdID,
                          const certifiedOptionalTables& tables);
  ~certifiedValidationPlan();
  certifiedValidationPlan(certifiedValidationPlan&&) noexcept;

  std::vector<platform::db::Statement>& statements();
  // rows[first + i] answers statements()[i]: the figures the money rows are
  // written from, or the first refusal. run: held-back writes of a group's
  // run (certified_group_rows.h), whose effects the rows do not show yet.
  platform::Result<certifiedMoneyFigures> evaluate(const std::vector<platform::db::Rows>& rows, size_t first,
                                                   const frame::BigInt& amount,
                                                   const certifiedGroupRun* run = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The transfer key's lock, as every certified apply of the key takes it.
platform::db::Statement certifiedWalletKeyLockStatement(std::string_view key);
// The same lock for each of keys, taken in the order given (the caller's
// lock order: arrival, list or sorted).
platform::db::Statement certifiedKeyLocksStatement(const std::vector<std::string>& keys);
// certifiedWalletEnsureIdempotencyTx as two statements (the read first) and
// the check of the read's answer.
std::vector<platform::db::Statement> certifiedWalletIdempotencyStatements(std::string_view key,
                                                                          std::string_view intentID,
                                                                          std::string_view payloadHash);
platform::Status certifiedWalletIdempotencyFromRows(const platform::db::Rows& read, std::string_view payloadHash);

}  // namespace meshd::ledger
