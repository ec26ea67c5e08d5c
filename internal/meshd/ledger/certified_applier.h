// The node's certified applier: one thread that applies the certified
// movements waiting for it (single transfers and batches) in one serializable
// transaction, in arrival order, each under its own savepoint at its own
// height with its own certificate, and answers each request after the one
// commit. Request threads do the signature checks and every read that needs
// no lock first (prepare), so the applier's transaction holds the height and
// circulation locks only for the lookups and writes themselves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/certified_group_rows.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

// One waiting movement. Its request thread waits on the answer; the applier
// answers it exactly once.
class certifiedApplierMember {
 public:
  explicit certifiedApplierMember(platform::Context ctx) : Ctx(std::move(ctx)) {}
  virtual ~certifiedApplierMember() = default;

  const platform::Context Ctx;  // the request's; the applier only checks that it still lasts

  virtual bool usesQueueTable() const = 0;
  // The wallets whose balances it moves (senders and receivers).
  virtual std::vector<std::string> wallets() const = 0;
  // The transfer when the member is a single one (it may join a set-wise run).
  virtual const certifiedPreparedTransfer* singleTransfer() const { return nullptr; }
  // The batch when the member is one (it may join a span of batches).
  virtual const certifiedPreparedBatch* batch() const { return nullptr; }
  // Whether it may join the group's run (certified_group_rows.h).
  virtual bool mayJoinRun(const certifiedGroupRun& run) const = 0;
  // The optional tables its writes go to, as seen when it was prepared.
  virtual const certifiedOptionalTables& tables() const = 0;
  // Inside the group's transaction, after the leading statements (its
  // savepoint). True: its rows stay; false: they are to be rolled back to the
  // savepoint (a replay). An error is the member's refusal, or the database's.
  // The writes of a kept member may be left in its step (see
  // certifiedStepPipelining) for the caller to send before the commit.
  virtual platform::Result<bool> stepTx(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                        std::vector<platform::db::Statement> leading,
                                        certifiedStepPipelining& pipelining) = 0;
  // A single transfer's step made from its span's set-wise reads
  // (certified_group_reads.h) instead of by stepTx.
  virtual void spanStepped(certifiedTransferStep step) = 0;
  // The same for a batch's step.
  virtual void batchSpanStepped(certifiedBatchStep step) = 0;
  // The writes stepTx left to the caller (none once taken).
  virtual std::vector<platform::db::Statement> takeDeferredWrites() = 0;
  // Those writes failed with the database's error, which rolled them back to
  // the member's savepoint: its refusal, or none when it is answered as a lost race.
  virtual std::optional<platform::Error> deferredWritesFailed(platform::Error err) = 0;
  // After the group committed: the answer of what stepTx did.
  virtual void answerCommitted(frame::App& app, const platform::Context& ctx) = 0;
  virtual void answerError(platform::Error err) = 0;
  // In a transaction of its own under the retry rule, then answered.
  virtual void applyAlone(frame::App& app) = 0;
};
using certifiedApplierMemberPtr = std::shared_ptr<certifiedApplierMember>;

// A member of one kind of movement; Ops names its prepared form, its step in
// the transaction, its outcome and the operations on them.
template <class Ops>
class certifiedMember final : public certifiedApplierMember {
 public:
  using Prepared = typename Ops::Prepared;
  using Step = typename Ops::Step;
  using Outcome = typename Ops::Outcome;

  certifiedMember(platform::Context ctx, Prepared prepared)
      : certifiedApplierMember(std::move(ctx)), prepared_(std::move(prepared)) {}
  std::future<platform::Result<Outcome>> answer() { return answer_.get_future(); }

  bool usesQueueTable() const override { return prepared_.Tables.Queue; }
  std::vector<std::string> wallets() const override {
    if constexpr (std::is_same_v<Prepared, certifiedPreparedTransfer>) {
      return {prepared_.Request.FromWalletID, prepared_.Request.ToWalletID};
    } else {
      std::vector<std::string> out;
      for (const auto& item : prepared_.Items) {
        out.push_back(item.Req.FromWalletID);
        out.push_back(item.Req.ToWalletID);
      }
      return out;
    }
  }
  const certifiedPreparedTransfer* singleTransfer() const override {
    if constexpr (std::is_same_v<Prepared, certifiedPreparedTransfer>) return &prepared_;
    return nullptr;
  }
  const certifiedPreparedBatch* batch() const override {
    if constexpr (std::is_same_v<Prepared, certifiedPreparedBatch>) return &prepared_;
    return nullptr;
  }
  bool mayJoinRun(const certifiedGroupRun& run) const override {
    if constexpr (std::is_same_v<Prepared, certifiedPreparedTransfer>) {
      return run.mayJoin(prepared_);
    } else {
      return run.mayJoinBatch(prepared_.Items);
    }
  }
  const certifiedOptionalTables& tables() const override { return prepared_.Tables; }
  platform::Result<bool> stepTx(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                std::vector<platform::db::Statement> leading,
                                certifiedStepPipelining& pipelining) override {
    step_.reset();
    auto step = Ops::stepTx(app, ctx, tx, prepared_, std::move(leading), pipelining);
    if (!step) return std::unexpected(std::move(step.error()));
    step_ = std::move(*step);
    return step_->Kind == Step::Applied;
  }
  void spanStepped(certifiedTransferStep step) override {
    if constexpr (std::is_same_v<Step, certifiedTransferStep>) step_ = std::move(step);
  }
  void batchSpanStepped(certifiedBatchStep step) override {
    if constexpr (std::is_same_v<Step, certifiedBatchStep>) step_ = std::move(step);
  }
  std::vector<platform::db::Statement> takeDeferredWrites() override {
    if (!step_) return {};
    return std::exchange(step_->Deferred, {});
  }
  std::optional<platform::Error> deferredWritesFailed(platform::Error err) override {
    if (auto st = Ops::writesFailed(*step_, std::move(err)); !st) return std::move(st.error());
    return std::nullopt;
  }
  void answerCommitted(frame::App& app, const platform::Context& ctx) override {
    Step& step = *step_;
    switch (step.Kind) {
      case Step::Applied:
        Ops::committed(app, ctx, prepared_, step);
        answer_.set_value(std::move(step.Outcome));
        return;
      case Step::Replayed:
        answer_.set_value(std::move(step.Outcome));
        return;
      case Step::RaceLost:
        answer_.set_value(Ops::raceLost(app, Ctx, std::move(step.RaceError), prepared_));
        return;
    }
  }
  void answerError(platform::Error err) override { answer_.set_value(std::unexpected(std::move(err))); }
  void applyAlone(frame::App& app) override { answer_.set_value(Ops::alone(app, Ctx, prepared_)); }

 private:
  Prepared prepared_;
  std::optional<Step> step_;
  std::promise<platform::Result<Outcome>> answer_;
};

// One transfer (the public transfer route and the engine's single callers).
struct certifiedTransferOps {
  using Prepared = certifiedPreparedTransfer;
  using Step = certifiedTransferStep;
  using Outcome = certifiedTransferOutcome;
  static platform::Result<Step> stepTx(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                       const Prepared& p, std::vector<platform::db::Statement> leading,
                                       certifiedStepPipelining& pipelining);
  static platform::Status writesFailed(Step& step, platform::Error err);
  static void committed(frame::App& app, const platform::Context& ctx, const Prepared& p, const Step& step);
  static platform::Result<Outcome> raceLost(frame::App& app, const platform::Context& ctx,
                                            platform::Error err, const Prepared& p);
  static platform::Result<Outcome> alone(frame::App& app, const platform::Context& ctx, const Prepared& p);
};
using certifiedTransferMember = certifiedMember<certifiedTransferOps>;

// One batch under one certificate (multiple transfers, nonce and validate billing).
struct certifiedBatchOps {
  using Prepared = certifiedPreparedBatch;
  using Step = certifiedBatchStep;
  using Outcome = certifiedBatchOutcome;
  static platform::Result<Step> stepTx(frame::App& app, const platform::Context& ctx, platform::db::Tx& tx,
                                       const Prepared& p, std::vector<platform::db::Statement> leading,
                                       certifiedStepPipelining& pipelining);
  static platform::Status writesFailed(Step& step, platform::Error err);
  static void committed(frame::App& app, const platform::Context& ctx, const Prepared& p, const Step& step);
  static platform::Result<Outcome> raceLost(frame::App& app, const platform::Context& ctx,
                                            platform::Error err, const Prepared& p);
  static platform::Result<Outcome> alone(frame::App& app, const platform::Context& ctx, const Prepared& p);
};
using certifiedBatchMember = certifiedMember<certifiedBatchOps>;

// "certified applier queue is full": the request is refused before anything is applied.
const platform::Error& certifiedApplierOverloadedError();

class certifiedApplier {
 public:
  certifiedApplier(size_t groupMax, size_t queueMax) : groupMax_(groupMax), queueMax_(queueMax) {}

  enum class Submitted { Accepted, Full, Closed, Applied };
  Submitted submit(certifiedApplierMemberPtr member);
  // As submit, but when nothing waits and no group is being applied, the
  // member is applied here, on the caller's thread, as a group of its own
  // (Applied): a lone movement does not wait for the applier thread to wake
  // and hand its answer back. Groups still run one at a time, in arrival order.
  Submitted submitOrApply(frame::App& app, certifiedApplierMemberPtr member);
  // The thread's body: until stop is requested and nothing waits, takes what
  // waits (at most the group size, never waiting for more) and applies it.
  void run(frame::App& app, std::stop_token stop);

 private:
  const size_t groupMax_;
  const size_t queueMax_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<certifiedApplierMemberPtr> queue_;
  bool applying_ = false;  // a group is being applied, by the thread or a caller
  bool closed_ = false;    // set by the thread once it stopped with an empty queue
};

// The group's work: one transaction for all members (retried whole up to three
// times on a serialization or lock failure; a retry, and a first attempt while
// attempts keep losing, first takes the write locks of every member's wallets,
// so that it cannot lose to a writer outside the engine); when the group cannot commit,
// each member is applied alone with the retry rule, as it is when a statement
// the group runs for all its members fails. Every member is answered exactly
// once, and none as applied before its commit.
void applyCertifiedWalletTransferGroup(frame::App& app,
                                       const std::vector<certifiedApplierMemberPtr>& members);

// The node's applier, started at its first use; nullptr when switched off
// (RELAY_CERTIFIED_APPLIER=0) or without a ledger state.
std::shared_ptr<certifiedApplier> nodeCertifiedApplier(frame::App& app);

// One transfer through the node's applier: prepared here, applied in the next
// group, answered after its commit. Without an applier (or once it closed):
// applyCertifiedWalletTransferWithRetry. A full queue: the overload error.
//
// proceed, when given, is asked once, after the prepare (whatever it found)
// and before anything is queued, applied or answered: false leaves it all
// undone and fails with certifiedApplyWithdrawnError. So a caller can prepare
// while it still waits for the transfer's signature to be verified.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferGrouped(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, const std::function<bool()>& proceed = {});
// "certified apply withdrawn before it started": proceed said no.
const platform::Error& certifiedApplyWithdrawnError();
// The same for a batch (proceed too); without an applier
// applyCertifiedWalletTransferBatchAlone.
platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchGrouped(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed = {});

}  // namespace meshd::ledger
