#include "meshd/ledger/certified_applier.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/env.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/state.h"
#include "platform/db/pool.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using namespace std::chrono_literals;

// The group's transaction is not bound to any one request's deadline: every
// member waits for its answer, so the group must end on its own.
constexpr auto kGroupDeadline = 15s;
constexpr auto kBackoffStep = 25ms;
constexpr size_t kDefaultGroupMax = 64;
constexpr size_t kDefaultQueueMax = 4096;
const db::Statement kSavepoint{"SAVEPOINT certified_member", {}};
const db::Statement kRelease{"RELEASE SAVEPOINT certified_member", {}};
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT certified_member";

using Answer = platform::Result<certifiedTransferOutcome>;

platform::Error groupError(platform::Error e) {
  return std::move(e).wrap("certified apply");
}

// One attempt of the whole group. Fills answers (one per member) only when the
// commit succeeded; an error means nothing of the group was committed.
platform::Status tryGroup(frame::App& app, const std::vector<certifiedApplierMemberPtr>& members,
                          std::vector<std::optional<Answer>>& answers) {
  const platform::Context ctx = platform::Context().with_timeout(kGroupDeadline);
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(ledgerBackendUnavailableError());
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(groupError(std::move(conn.error())));
  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(groupError(std::move(tx.error())));

  std::vector<std::optional<certifiedTransferStep>> steps(members.size());
  std::vector<std::optional<platform::Error>> refused(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const certifiedPreparedTransfer& p = members[i]->Prepared;
    std::vector<db::Statement> leading;
    // The applier is the node's one writer of certified heights: taking the
    // queue exclusively keeps the engine's other callers from racing it.
    if (i == 0 && p.Tables.Queue) leading.push_back({certifiedWalletQueueLockSQL(true), {}});
    if (i > 0) leading.push_back(kRelease);
    leading.push_back(kSavepoint);
    if (State* s = app.ledger.get()) s->certifiedApplyAttempts.fetch_add(1, std::memory_order_relaxed);
    auto step = certifiedWalletTransferStepTx(app, ctx, *tx, p, std::move(leading), false);
    if (step && step->Kind == certifiedTransferStep::Applied) {
      steps[i] = std::move(*step);
      continue;
    }
    // A serialization or lock failure dooms the whole transaction.
    if (!step && walletLedgerApplyRetryable(step.error())) return std::unexpected(std::move(step.error()));
    if (auto undone = tx->exec(ctx, kRollbackToSavepoint); !undone) {
      // The savepoint is not there (the group's first statements failed):
      // the member's own error is the group's.
      return std::unexpected(step ? groupError(std::move(undone.error())) : std::move(step.error()));
    }
    if (step) steps[i] = std::move(*step);
    else refused[i] = std::move(step.error());
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(groupError(std::move(st.error())));
  conn->release();

  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = *members[i];
    if (refused[i]) {
      answers[i] = std::unexpected(std::move(*refused[i]));
      continue;
    }
    certifiedTransferStep& step = *steps[i];
    switch (step.Kind) {
      case certifiedTransferStep::Applied:
        certifiedWalletTransferCommitted(app, ctx, m.Prepared, step);
        answers[i] = std::move(step.Outcome);
        break;
      case certifiedTransferStep::Replayed:
        answers[i] = std::move(step.Outcome);
        break;
      case certifiedTransferStep::RaceLost:
        answers[i] = certifiedWalletSignedMessageRaceLost(app, m.Ctx, std::move(step.RaceError), m.Prepared);
        break;
    }
  }
  return {};
}

}  // namespace

const platform::Error& certifiedApplierOverloadedError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "certified applier queue is full");
  return e;
}

void applyCertifiedWalletTransferGroup(frame::App& app, const std::vector<certifiedApplierMemberPtr>& members) {
  if (members.empty()) return;
  State* s = app.ledger.get();
  std::vector<std::optional<Answer>> answers(members.size());
  platform::Error last;
  bool committed = false;
  for (int attempt = 1; attempt <= kWalletLedgerApplyAttempts; ++attempt) {
    for (auto& a : answers) a.reset();
    auto st = tryGroup(app, members, answers);
    if (st) {
      committed = true;
      break;
    }
    last = std::move(st.error());
    if (!walletLedgerApplyRetryable(last) || attempt == kWalletLedgerApplyAttempts) break;
    if (s) s->certifiedApplyRetries.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(attempt * kBackoffStep);
  }
  if (committed) {
    if (s) {
      s->certifiedApplierGroups.fetch_add(1, std::memory_order_relaxed);
      s->certifiedApplierMembers.fetch_add(static_cast<int64_t>(members.size()), std::memory_order_relaxed);
    }
    for (size_t i = 0; i < members.size(); ++i) members[i]->Answer.set_value(std::move(*answers[i]));
    return;
  }
  if (members.size() == 1) {
    members[0]->Answer.set_value(std::unexpected(std::move(last)));
    return;
  }
  // The group could not commit: each member alone, so that one member's
  // failure is not the others'.
  if (s) s->certifiedApplierSplits.fetch_add(1, std::memory_order_relaxed);
  for (const auto& m : members) {
    const auto& r = m->Prepared;
    m->Answer.set_value(applyCertifiedWalletTransferWithRetry(app, m->Ctx, r.Request, r.Metadata));
  }
}

certifiedApplier::Submitted certifiedApplier::submit(certifiedApplierMemberPtr member) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Submitted::Closed;
    if (queue_.size() >= queueMax_) return Submitted::Full;
    queue_.push_back(std::move(member));
  }
  cv_.notify_one();
  return Submitted::Accepted;
}

void certifiedApplier::run(frame::App& app, std::stop_token stop) {
  std::vector<certifiedApplierMemberPtr> group;
  group.reserve(groupMax_);
  for (;;) {
    group.clear();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) {
        // Stopped, and everything taken has been answered.
        closed_ = true;
        return;
      }
      while (!queue_.empty() && group.size() < groupMax_) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // A request whose time ran out while it waited is not applied.
    std::vector<certifiedApplierMemberPtr> live;
    live.reserve(group.size());
    for (auto& m : group) {
      if (m->Ctx.done()) {
        m->Answer.set_value(std::unexpected(platform::Error(
            m->Ctx.stop_requested() ? platform::ErrorCode::Canceled : platform::ErrorCode::Timeout,
            "certified apply: the request ended while it waited for the applier")));
      } else {
        live.push_back(std::move(m));
      }
    }
    try {
      applyCertifiedWalletTransferGroup(app, live);
    } catch (const std::exception& e) {
      // No request may wait forever: whoever is not answered yet gets the failure.
      for (auto& m : live) {
        try {
          m->Answer.set_value(std::unexpected(
              platform::Error(platform::ErrorCode::Internal, std::string("certified apply: ") + e.what())));
        } catch (const std::future_error&) {
          // answered before the failure
        }
      }
    }
  }
}

std::shared_ptr<certifiedApplier> nodeCertifiedApplier(frame::App& app) {
  State* s = app.ledger.get();
  if (!s) return nullptr;
  std::call_once(s->certifiedApplierOnce, [&] {
    if (!frame::envBool("RELAY_CERTIFIED_APPLIER", true)) return;
    auto applier = std::make_shared<certifiedApplier>(
        static_cast<size_t>(frame::envPositiveInt("RELAY_CERTIFIED_APPLIER_GROUP_MAX", kDefaultGroupMax)),
        static_cast<size_t>(frame::envPositiveInt("RELAY_CERTIFIED_APPLIER_QUEUE_MAX", kDefaultQueueMax)));
    app.startWorker("certified_applier",
                    [&app, applier](std::stop_token stop) { applier->run(app, std::move(stop)); });
    s->certifiedApplierRunning = std::move(applier);
  });
  return s->certifiedApplierRunning;
}

platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferGrouped(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata) {
  auto applier = nodeCertifiedApplier(app);
  if (!applier) return applyCertifiedWalletTransferWithRetry(app, ctx, request, metadata);
  auto prepared = prepareCertifiedWalletTransfer(app, ctx, request, metadata);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->Replay) return std::move(*prepared->Replay);
  auto member = std::make_shared<certifiedApplierMember>();
  member->Ctx = ctx;
  member->Prepared = std::move(*prepared);
  auto answer = member->Answer.get_future();
  switch (applier->submit(member)) {
    case certifiedApplier::Submitted::Accepted:
      break;
    case certifiedApplier::Submitted::Full:
      return std::unexpected(certifiedApplierOverloadedError());
    case certifiedApplier::Submitted::Closed:
      return applyCertifiedWalletTransferWithRetry(app, ctx, request, metadata);
  }
  // Once taken, a transfer is always answered, and only after its commit.
  return answer.get();
}

}  // namespace meshd::ledger
