// A list of transfers applied as one certified batch: one serializable
// transaction that finds an earlier apply of the same transfers, reserves
// their keys, validates balances, takes the next ledger height, builds and
// stores one certificate for the whole list and writes every money row. All
// or nothing, when it is applied and when it is replayed; its settlement event
// is written in the same transaction (outbox), so it leaves exactly when the
// batch commits. Also the entries of the multi-transfer route: every item's
// signature check, then the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

struct certifiedBatchOutcome {
  std::vector<SettlementResult> Results;
  Json Certificate;
  bool Duplicate = false;
};

// A batch made ready outside any transaction (items, fast replays, quorum,
// intent), or its stored answer (Replay) when it was applied before.
struct certifiedPreparedBatch {
  std::vector<certifiedWalletBatchItem> Items;
  std::string IntentID;
  std::string PayloadHash;
  frame::TextList Validators;
  int64_t Threshold = 0;
  certifiedOptionalTables Tables;
  certificateEpochs Epochs;
  std::optional<certifiedBatchOutcome> Replay;
};
platform::Result<certifiedPreparedBatch> prepareCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, frame::stageTimings* timings);

// What the batch did inside an open transaction; the kinds mean what they
// mean for one transfer (certifiedTransferStep).
struct certifiedBatchStep {
  enum KindT { Applied, Replayed, RaceLost } Kind = Applied;
  certifiedBatchOutcome Outcome;
  platform::Error RaceError;
  Json Event;
  std::string RoundID;
  int64_t LookupNanos = 0;
  int64_t BuildNanos = 0;
  std::chrono::steady_clock::time_point WriteStartedAt{};
  std::vector<platform::db::Statement> Deferred;  // writes left to the caller, in order
};
// The lookups after the leading statements, the checks, the certificate at
// the next height and the writes (and the COMMIT when commit is set).
platform::Result<certifiedBatchStep> certifiedWalletTransferBatchStepTx(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
    const certifiedPreparedBatch& prepared, std::vector<platform::db::Statement> leading, bool commit,
    frame::stageTimings* timings, certifiedStepPipelining* pipelining = nullptr);
class certifiedGroupBatchReads;  // certified_group_reads.h
// A span member's step made from the span's set-wise reads (member k of
// reads): its answer as certifiedWalletTransferBatchStepTx would give it, its
// writes joining run. *statementFailed is set when a statement failed
// (nothing the member alone can answer for).
platform::Result<certifiedBatchStep> certifiedWalletTransferBatchStepFromGroupReads(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx, const certifiedPreparedBatch& prepared,
    certifiedGroupBatchReads& reads, size_t k, certifiedGroupRun& run, bool cacheStateByCaller,
    bool* statementFailed);
// As certifiedWalletTransferWritesFailed, for a batch.
platform::Status certifiedWalletTransferBatchWritesFailed(certifiedBatchStep& step, platform::Error err);
void certifiedWalletTransferBatchCommitted(frame::App& app, const platform::Context& ctx,
                                           const certifiedPreparedBatch& prepared,
                                           const certifiedBatchStep& step);
platform::Result<certifiedBatchOutcome> certifiedWalletTransferBatchRaceLost(
    frame::App& app, const platform::Context& ctx, platform::Error err,
    const certifiedPreparedBatch& prepared);

// One attempt; queued as for one transfer (the write locks of every item's
// wallets, then the queue lock in exclusive mode). Stages are marked in
// timings when given.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchTimed(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, frame::stageTimings* timings,
    bool queued = false);
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata);

// The retry rule of one transfer around any operation of the batch's shape
// (the flag asks the attempt to queue); the first success is returned as is.
using certifiedBatchApplyFunc = std::function<platform::Result<certifiedBatchOutcome>(
    const platform::Context&, const std::vector<walletTransferRequest>&,
    const std::vector<WalletLedgerTransferMetadata>&, bool queued)>;
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchWithRetryFunc(
    const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const certifiedBatchApplyFunc& apply);
// Through the node's certified applier (applyCertifiedWalletTransferBatchGrouped,
// which asks proceed).
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchWithRetry(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed = {});
// The retry rule around single attempts in a transaction of the batch's own.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchAlone(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata);

// A batch stored before, read without a transaction: nothing when no item is
// stored, the stored results (batch order) with the replay certificate when
// all are, an idempotency conflict when only some are or one differs.
platform::Result<std::optional<certifiedBatchOutcome>> certifiedWalletBatchFastReplay(
    frame::App& app, const platform::Context& ctx, const std::vector<certifiedWalletBatchItem>& items);
// The same decision over stored transfers already read (key -> transfer);
// the certificate is read through the reader only when all are stored.
platform::Result<std::optional<certifiedBatchOutcome>> certifiedWalletBatchFastReplayFromSnapshot(
    const platform::Context& ctx, const sqlQueryer& reader,
    const std::vector<certifiedWalletBatchItem>& items,
    const std::map<std::string, SettlementResult>& stored);

// Inside the transaction: locks every key (the lock a single transfer of that
// key takes) and reads their stored transfers FOR UPDATE; each must match its
// item. The stored results in the items' order; all / some stored.
struct certifiedBatchExisting {
  std::vector<SettlementResult> Stored;
  bool All = false;
  bool Some = false;
};
// The stored results of matched items in the items' order.
std::vector<SettlementResult> certifiedBatchStoredInItemOrder(
    const std::vector<certifiedWalletBatchItem>& items,
    std::vector<std::pair<const certifiedWalletBatchItem*, SettlementResult>> matched);
platform::Result<certifiedBatchExisting> certifiedWalletBatchExistingTx(
    const platform::Context& ctx, platform::db::Tx& tx, const std::vector<certifiedWalletBatchItem>& items);
// One row per item ("pending", the intent id, the item's payload hash over
// batchText); a key held by another payload is an idempotency conflict.
platform::Status certifiedWalletBatchEnsureIdempotencyTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                         const std::vector<certifiedWalletBatchItem>& items,
                                                         std::string_view intentID,
                                                         std::string_view batchText);

// The certified entry: 503 without a pool or with a certified table missing,
// else the apply under the retry rule and its answer or error answer. proceed
// as applyCertifiedWalletTransferBatchGrouped's.
std::expected<Json, walletLedgerErrorPayload> executeCertifiedWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed = {});
// The public entry: every item's signature and delegated spend checks in input
// order (the first refusal is the answer, nothing applied), the public money
// switch, then the certified entry. lattix verifies the items while the batch
// is prepared; nothing is queued, applied or answered before its verdicts hold.
std::expected<Json, walletLedgerErrorPayload> executePublicWalletTransferBatch(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    int64_t nowMicro);
// The answer a resend of an applied batch gets, from its items' signed
// messages alone (whatever their age and the form of their signatures):
// nothing unless every item's message was applied.
std::optional<Json> appliedSignedTransferBatchReplay(frame::App& app, const platform::Context& ctx,
                                                     const std::vector<walletTransferRequest>& requests);

// The batch answer: "ok_final", the certificate and one entry per result.
Json certifiedWalletTransferBatchResponse(const certifiedBatchOutcome& outcome);

}  // namespace meshd::ledger
