#include "meshd/ledger/certified_applier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/env.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_group_reads.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_projection.h"
#include "meshd/ledger/wallet_write_locks.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_snapshot.h"
#include "platform/db/param.h"
#include "platform/db/pool.h"
#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using namespace std::chrono_literals;

// The group must end on its own even when no member's request has a
// deadline; else it ends by its members' earliest one (tryGroup).
constexpr auto kGroupDeadline = 15s;
constexpr auto kGroupBackoffStep = 25ms;
constexpr size_t kDefaultGroupMax = 64;
constexpr size_t kDefaultQueueMax = 4096;
const std::string kBegin = db::begin_statement(db::TxOptions{db::IsolationLevel::Serializable, false});
const db::Statement kSavepoint{"SAVEPOINT certified_member", {}};
const db::Statement kRelease{"RELEASE SAVEPOINT certified_member", {}};
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT certified_member";

platform::Error groupError(platform::Error e) {
  return std::move(e).wrap("certified apply");
}

// The balance cache state follows the whole group once, after its last
// member: the update reads only what the members wrote, so one at the end
// leaves the row as one after each member would. None when nothing was applied.
std::optional<db::Statement> groupCacheStateUpdate(const std::vector<certifiedApplierMemberPtr>& members,
                                                   const std::vector<bool>& applied) {
  for (size_t i = members.size(); i-- > 0;) {
    if (!applied[i] || !members[i]->tables().CacheState) continue;
    return wallets::walletBalanceCacheStateUpdate(true, members[i]->tables().Circulation);
  }
  return std::nullopt;
}

// The stop of a group's transaction: requested once the request of every
// member has stopped (its client went away). One member's client going away
// never cancels the others' movements, and a group nobody waits for any more
// rolls back whole. A member whose request cannot stop keeps the group going.
class groupStop {
 public:
  explicit groupStop(const std::vector<certifiedApplierMemberPtr>& members) : left_(members.size()) {
    for (const auto& m : members) {
      if (!m->Ctx.stop_token().stop_possible()) {
        callbacks_.clear();
        return;
      }
      callbacks_.push_back(std::make_unique<Callback>(m->Ctx.stop_token(), Stopped{this}));
    }
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stopped {
    groupStop* self;
    void operator()() const {
      if (self->left_.fetch_sub(1, std::memory_order_acq_rel) == 1) self->source_.request_stop();
    }
  };
  using Callback = std::stop_callback<Stopped>;
  std::stop_source source_;
  std::atomic<size_t> left_;
  std::vector<std::unique_ptr<Callback>> callbacks_;
};

// The rows of the group's wallets in the engine's lock order: keys, the
// circulation total, projections, histories (existing ones; a member's writes
// make the others).
std::vector<db::Statement> certifiedGroupWalletLocks(const std::vector<std::string>& wallets,
                                                     const certifiedOptionalTables& tables) {
  std::vector<db::Statement> out;
  out.push_back(walletKeysLockStatement(wallets));
  if (tables.Circulation) out.push_back(wallets::circulationLockStatement());
  out.push_back(projectionBalancesStatement(wallets));
  out.push_back(historyBalancesLockStatement(wallets));
  return out;
}

// The single transfers' keys and their stored rows, before the wallet rows as
// in each member's own lookups. Taken member by member after the group's
// wallet rows, a later member's row could be waited for while those are held,
// by a writer that locks a stored transfer before its wallets (a sign-up that
// found its grant). Keys sorted, so that the group takes them in one order.
std::vector<db::Statement> certifiedGroupKeyLocks(const std::vector<certifiedApplierMemberPtr>& members) {
  std::set<std::string> keys;
  for (const auto& m : members)
    if (const certifiedPreparedTransfer* single = m->singleTransfer())
      keys.insert(single->Request.IdempotencyKey);
  if (keys.empty()) return {};
  const std::vector<std::string> sorted(keys.begin(), keys.end());
  // Sorted here, not in the plan's order (transfersByIdempotencyStatement
  // leaves the row order, and so the lock order, to the plan).
  return {certifiedKeyLocksStatement(sorted),
          {"SELECT idempotency_key FROM wallet_ledger_transfers WHERE idempotency_key = ANY($1::varchar[])"
           " ORDER BY idempotency_key FOR UPDATE",
           {db::array_literal(sorted)}}};
}

bool sameTables(const certifiedOptionalTables& a, const certifiedOptionalTables& b) {
  return a.Holds == b.Holds && a.HoldEvents == b.HoldEvents && a.Circulation == b.Circulation &&
         a.Index == b.Index && a.BalanceCache == b.BalanceCache && a.CacheState == b.CacheState &&
         a.Outbox == b.Outbox && a.DSRUsage == b.DSRUsage && a.Queue == b.Queue;
}

// The end of the span of members from i on whose lookups are read together
// (certified_group_reads.h): single transfers before setWiseBefore, no two of
// one key, tx hash or signed message, seen with the same tables. i itself
// when fewer than two would be read.
size_t certifiedReadSpanEnd(const std::vector<certifiedApplierMemberPtr>& members, size_t i,
                            size_t setWiseBefore) {
  certifiedGroupRun seen;
  size_t j = i;
  for (; j < std::min(setWiseBefore, members.size()); ++j) {
    const certifiedPreparedTransfer* single = members[j]->singleTransfer();
    if (!single || !sameTables(single->Tables, members[i]->tables()) ||
        !certifiedGroupReads::joinSpan(*single, seen, true))
      break;
  }
  return j - i >= 2 ? j : i;
}

// The same for a span of batches: batches before setWiseBefore, none
// sharing a key or tx hash, each one a run could carry.
size_t certifiedBatchSpanEnd(const std::vector<certifiedApplierMemberPtr>& members, size_t i,
                             size_t setWiseBefore) {
  certifiedGroupRun seen;
  size_t j = i;
  for (; j < std::min(setWiseBefore, members.size()); ++j) {
    const certifiedPreparedBatch* batch = members[j]->batch();
    if (!batch || !sameTables(batch->Tables, members[i]->tables()) ||
        !certifiedGroupBatchReads::joinSpan(*batch, seen))
      break;
  }
  return j - i >= 2 ? j : i;
}

bool everyRequestStopped(const std::vector<certifiedApplierMemberPtr>& members) {
  return std::all_of(members.begin(), members.end(), [](const auto& m) { return m->Ctx.stop_requested(); });
}

// One attempt of the whole group: answers every member and returns true when
// the commit succeeded; an error means nothing of the group was committed and
// no member was answered. Members before setWiseBefore may be written
// set-wise. *alone is set when what failed was a statement the group runs for
// all its members: each of them is then to be applied alone. *perMemberFrom
// is set to the first member of a set-wise run whose statements failed.
platform::Status tryGroup(frame::App& app, const std::vector<certifiedApplierMemberPtr>& members,
                          size_t setWiseBefore, bool setWiseReads, bool pessimistic, bool* alone,
                          size_t* perMemberFrom) {
  groupStop stop(members);
  const platform::Context groupCtx = platform::Context(stop.token()).with_timeout(kGroupDeadline);
  // Every member waits for the group: a statement waiting on a row held
  // elsewhere is cancelled by the earliest member's deadline, so that member
  // is answered within its time and the others go again without it.
  platform::Context ctx = groupCtx;
  for (const auto& m : members)
    if (const auto& deadline = m->Ctx.deadline()) ctx = ctx.with_deadline(*deadline);
  // Batches (nonce purchases, validate billing) join runs of batches unless switched off.
  const bool setWiseBatches = frame::envBool("RELAY_CERTIFIED_APPLIER_SET_WISE_BATCHES", true);
  auto* pool = app.applierPoolOrHot();
  if (!pool) return std::unexpected(ledgerBackendUnavailableError());
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(groupError(std::move(conn.error())));
  std::vector<std::string> wallets;
  for (const auto& m : members)
    for (auto& w : m->wallets()) wallets.push_back(std::move(w));
  // Before the transaction, so that its snapshot follows them.
  std::optional<walletWriteSessionLocks> locks;
  if (pessimistic) {
    auto taken = walletWriteSessionLocks::take(ctx, *conn, wallets);
    if (!taken) return std::unexpected(groupError(std::move(taken.error())));
    locks.emplace(std::move(*taken));
  }
  // The BEGIN rides in front of the first member's lookups.
  auto tx = db::Tx::begun_by_caller(*conn);
  if (!tx) return std::unexpected(groupError(std::move(tx.error())));

  std::vector<std::optional<platform::Error>> refused(members.size());
  std::vector<bool> applied(members.size(), false);
  // The last kept member's writes ride in front of the next member's lookups
  // (or alone before the commit): one round trip per member.
  std::vector<db::Statement> pending;
  size_t pendingOf = 0;
  // Set-wise: the consecutive single transfers whose writes are held back and
  // sent together, one statement per table, before the next member that
  // cannot join them (or with the commit). A failure among those writes
  // belongs to no one member of the run: the group goes again, member by
  // member from the run's first member on.
  certifiedGroupRun run;
  size_t runFrom = 0;
  int64_t setWiseRuns = 0, setWiseMembers = 0, setWiseReadMembers = 0;
  // What the span's lookups would have written for its applied members goes
  // in front of the run's writes.
  std::vector<db::Statement> runPreWrites;
  // And the usage rows (and events) of its delegated members after them, as
  // each member's own insert follows its writes.
  std::vector<db::Statement> runPostWrites;
  auto runWrites = [&] {
    bool together = false;
    auto out = std::exchange(runPreWrites, {});
    for (auto& st : certifiedGroupRunStatements(run, &together)) out.push_back(std::move(st));
    for (auto& st : std::exchange(runPostWrites, {})) out.push_back(std::move(st));
    if (together) {
      ++setWiseRuns;
      setWiseMembers += static_cast<int64_t>(run.members());
    }
    run.clear();
    return out;
  };
  auto runFailed = [&](platform::Error err) -> platform::Status {
    if (!walletLedgerApplyRetryable(err)) *perMemberFrom = runFrom;
    return std::unexpected(groupError(std::move(err)));
  };
  // Those writes failed, so they are rolled back to their member's savepoint
  // (still the innermost one) and the member gets its own answer, unless the
  // failure dooms the whole transaction.
  auto settleFailedWrites = [&](platform::Error err) -> platform::Status {
    if (walletLedgerApplyRetryable(err)) return std::unexpected(std::move(err));
    if (auto undone = tx->exec(ctx, kRollbackToSavepoint); !undone)
      return std::unexpected(groupError(std::move(undone.error())));
    applied[pendingOf] = false;
    refused[pendingOf] = members[pendingOf]->deferredWritesFailed(std::move(err));
    return {};
  };
  // Whether the innermost savepoint (the last member stepped alone's) is open.
  bool savepointOpen = false;
  for (size_t i = 0; i < members.size(); ++i) {
    for (;;) {
      std::vector<db::Statement> leading;
      if (i == 0) leading.push_back({kBegin, {}});
      // The applier is the node's one writer of certified heights: taking the
      // queue exclusively keeps the engine's other callers from racing it.
      if (i == 0 && members[i]->usesQueueTable()) leading.push_back({certifiedWalletQueueLockSQL(true), {}});
      // Set-wise reads: single transfers span by span, and batches too where
      // batches join runs.
      size_t spanTo = setWiseReads ? certifiedReadSpanEnd(members, i, setWiseBefore) : i;
      const bool batchSpan =
          spanTo == i && setWiseReads && setWiseBatches && members.size() > 1 &&
          (spanTo = certifiedBatchSpanEnd(members, i, setWiseBefore)) > i;
      // Every member's wallet rows at once, in the one order every writer
      // keeps, before any member locks its own: rows taken member by member
      // would be taken out of that order and could deadlock with a writer
      // that keeps it (the fast nonce issue). A span of the whole group
      // takes them so itself.
      if (i == 0 && members.size() > 1 && spanTo < members.size()) {
        for (auto& st : certifiedGroupKeyLocks(members)) leading.push_back(std::move(st));
        for (auto& st : certifiedGroupWalletLocks(wallets, members[0]->tables()))
          leading.push_back(std::move(st));
      }
      if (spanTo > i) {
        // The span's lookups in one round trip, led by what waits to be
        // written; its members' checks over those rows. No savepoint: the
        // reads write nothing, and a refused member leaves nothing behind.
        const bool runLeads = !run.empty();
        if (runLeads) pending = runWrites();
        certifiedStepPipelining pipelining;
        pipelining.LeadingWrites = pending.size();
        for (auto& st : pending) leading.push_back(std::move(st));
        pending.clear();
        if (savepointOpen) leading.push_back(kRelease);
        std::optional<certifiedGroupReads> reads;
        std::optional<certifiedGroupBatchReads> batchReads;
        if (batchSpan) {
          std::vector<const certifiedPreparedBatch*> span;
          for (size_t k = i; k < spanTo; ++k) span.push_back(members[k]->batch());
          batchReads.emplace(std::move(span), members[i]->tables());
        } else {
          std::vector<const certifiedPreparedTransfer*> span;
          for (size_t k = i; k < spanTo; ++k) span.push_back(members[k]->singleTransfer());
          reads.emplace(std::move(span), members[i]->tables(), false, true, true);
        }
        const size_t spanSize = spanTo - i;
        const size_t ownFrom = leading.size();
        for (auto& st : batchSpan ? batchReads->statements() : reads->statements())
          leading.push_back(std::move(st));
        if (State* s = app.ledger.get())
          s->certifiedApplyAttempts.fetch_add(static_cast<int64_t>(spanSize), std::memory_order_relaxed);
        const auto begun = std::chrono::steady_clock::now();
        auto looked = certifiedRunLookups(ctx, *conn, leading, &pipelining);
        if (!looked) {
          // The writes in front never reached the server: nobody can be answered.
          if (pipelining.LeadingWrites > 0 && !pipelining.LookupsRan && !pipelining.LookupsFailed)
            return std::unexpected(groupError(std::move(looked.error())));
          if (pipelining.LeadingFailed) {
            if (runLeads) return runFailed(std::move(*pipelining.LeadingFailed));
            // Nothing of the span ran: it goes again after the failed writes are undone.
            if (auto st = settleFailedWrites(std::move(*pipelining.LeadingFailed)); !st) return st;
            continue;
          }
          // A read of the span failed: the group goes again, member by member from the span on.
          if (!walletLedgerApplyRetryable(looked.error()) && pipelining.FailedAt &&
              *pipelining.FailedAt >= ownFrom)
            *perMemberFrom = i;
          return std::unexpected(groupError(std::move(looked.error())));
        }
        savepointOpen = false;
        if (auto st = batchSpan ? batchReads->read(*looked, ownFrom) : reads->read(*looked, ownFrom); !st) {
          *perMemberFrom = i;
          return std::unexpected(groupError(std::move(st.error())));
        }
        const int64_t lookupNanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begun)
                .count() /
            static_cast<int64_t>(spanSize);
        for (size_t k = 0; k < spanSize; ++k) {
          bool failed = false;
          platform::Status stepped;
          if (batchSpan) {
            auto step = certifiedWalletTransferBatchStepFromGroupReads(app, ctx, *tx, *members[i + k]->batch(),
                                                                       *batchReads, k, run, true, &failed);
            if (step) {
              step->LookupNanos = lookupNanos;
              applied[i + k] = step->Kind == certifiedBatchStep::Applied;
              members[i + k]->batchSpanStepped(std::move(*step));
            } else {
              stepped = std::unexpected(std::move(step.error()));
            }
          } else {
            auto step = certifiedWalletTransferStepFromGroupReads(app, ctx, *tx, *members[i + k]->singleTransfer(),
                                                                  *reads, k, run, true, &failed);
            if (step) {
              step->LookupNanos = lookupNanos;
              applied[i + k] = step->Kind == certifiedTransferStep::Applied;
              members[i + k]->spanStepped(std::move(*step));
            } else {
              stepped = std::unexpected(std::move(step.error()));
            }
          }
          if (failed) {
            if (!walletLedgerApplyRetryable(stepped.error())) *perMemberFrom = i;
            return std::unexpected(groupError(std::move(stepped.error())));
          }
          if (!stepped) refused[i + k] = std::move(stepped.error());
        }
        runPreWrites = batchSpan ? batchReads->writes() : reads->writes();
        if (!batchSpan) runPostWrites = reads->usageWrites();
        runFrom = i;
        setWiseReadMembers += static_cast<int64_t>(spanSize);
        i = spanTo - 1;
        break;
      }
      // With the set-wise reads, single transfers join runs only through spans;
      // batches join runs of batches only where switched on.
      // A group of one gains nothing from a run.
      // A run a span made waits for its spans' own rows (new wallets among
      // them), which a member's own lookups would not see: it ends here.
      const bool joins =
          i < setWiseBefore &&
          (members[i]->singleTransfer() ? !setWiseReads : setWiseBatches && members.size() > 1) &&
          runPreWrites.empty() && runPostWrites.empty() && members[i]->mayJoinRun(run);
      // The run ends before a member that reads what its writes make.
      const bool runLeads = !joins && !run.empty();
      if (runLeads) pending = runWrites();
      if (joins && run.empty()) runFrom = i;
      certifiedStepPipelining pipelining;
      pipelining.DeferWrites = true;
      pipelining.CacheStateByCaller = true;
      if (joins) pipelining.Run = &run;
      pipelining.LeadingWrites = pending.size();
      for (auto& st : pending) leading.push_back(std::move(st));
      pending.clear();
      if (savepointOpen) leading.push_back(kRelease);
      leading.push_back(kSavepoint);
      const size_t ownFrom = leading.size();
      if (State* s = app.ledger.get()) s->certifiedApplyAttempts.fetch_add(1, std::memory_order_relaxed);
      auto kept = members[i]->stepTx(app, ctx, *tx, std::move(leading), pipelining);
      // The previous member's writes never reached the server: nobody can be answered.
      if (!kept && pipelining.LeadingWrites > 0 && !pipelining.LookupsRan && !pipelining.LookupsFailed)
        return std::unexpected(std::move(kept.error()));
      if (!kept && pipelining.LeadingFailed) {
        if (runLeads) return runFailed(std::move(*pipelining.LeadingFailed));
        // Nothing of this member ran: it goes again after the failed writes are undone.
        if (auto st = settleFailedWrites(std::move(*pipelining.LeadingFailed)); !st) return st;
        continue;
      }
      if (kept && *kept) {
        if (!joins) {
          pending = members[i]->takeDeferredWrites();
          pendingOf = i;
        }
        applied[i] = true;
        savepointOpen = true;
        break;
      }
      // A serialization or lock failure dooms the whole transaction.
      if (!kept && walletLedgerApplyRetryable(kept.error())) return std::unexpected(std::move(kept.error()));
      // Failed before its own savepoint was taken, or at a statement nobody can
      // name: no savepoint is known to hold exactly what this member did.
      if (!kept && pipelining.LookupsFailed && (!pipelining.FailedAt || *pipelining.FailedAt < ownFrom))
        return std::unexpected(std::move(kept.error()));
      if (auto undone = tx->exec(ctx, kRollbackToSavepoint); !undone) {
        // The savepoint is not there (the group's first statements failed):
        // the member's own error is the group's.
        return std::unexpected(kept ? groupError(std::move(undone.error())) : std::move(kept.error()));
      }
      if (!kept) refused[i] = std::move(kept.error());
      savepointOpen = true;
      break;
    }
  }
  // The last kept member's writes, the group's own statements and the COMMIT
  // in one round trip.
  for (;;) {
    std::vector<db::Statement> tail = std::exchange(pending, {});
    const bool runTail = !run.empty();
    if (runTail) tail = runWrites();
    const size_t writes = tail.size();
    if (auto state = groupCacheStateUpdate(members, applied)) tail.push_back(std::move(*state));
    size_t failedAt = 0;
    auto done = tx->commit_after_or_stay(
        ctx, tail,
        db::PipelineOptions{
            .cached = true, .replan_after = kCertifiedReplanAfter, .generic_plans = true, .failed_at = &failedAt});
    if (done) break;
    // Ended: the COMMIT failed, or the pipeline was lost.
    if (!tx->active()) return std::unexpected(groupError(std::move(done.error())));
    if (failedAt < writes) {
      if (runTail) return runFailed(std::move(done.error()));
      if (auto st = settleFailedWrites(std::move(done.error())); !st) return st;
      continue;
    }
    if (!walletLedgerApplyRetryable(done.error())) *alone = true;
    return std::unexpected(groupError(std::move(done.error())));
  }
  if (locks) locks->release();
  conn->release();
  if (State* s = app.ledger.get(); s && (setWiseRuns > 0 || setWiseReadMembers > 0)) {
    s->certifiedApplierSetWiseRuns.fetch_add(setWiseRuns, std::memory_order_relaxed);
    s->certifiedApplierSetWiseMembers.fetch_add(setWiseMembers, std::memory_order_relaxed);
    s->certifiedApplierSetWiseReadMembers.fetch_add(setWiseReadMembers, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (refused[i])
      members[i]->answerError(std::move(*refused[i]));
    else
      members[i]->answerCommitted(app, groupCtx.with_stop({}));
  }
  return {};
}

}  // namespace

const platform::Error& certifiedApplierOverloadedError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "certified applier queue is full");
  return e;
}

void applyCertifiedWalletTransferGroup(frame::App& app,
                                       const std::vector<certifiedApplierMemberPtr>& members) {
  if (members.empty()) return;
  State* s = app.ledger.get();
  platform::Error last;
  bool alone = false;
  size_t setWiseBefore = frame::envBool("RELAY_CERTIFIED_APPLIER_SET_WISE", true) ? members.size() : 0;
  // Set-wise, the members' lookups are read span by span too (on unless switched off).
  const bool setWiseReads = frame::envBool("RELAY_CERTIFIED_APPLIER_SET_WISE_READS", true);
  for (int attempt = 1; attempt <= kWalletLedgerApplyAttempts;) {
    size_t perMemberFrom = members.size();
    const bool pessimistic = attempt > 1 || certifiedApplyContended(app);
    auto st = tryGroup(app, members, setWiseBefore, setWiseReads, pessimistic, &alone, &perMemberFrom);
    if (st) {
      if (s) {
        s->certifiedApplierGroups.fetch_add(1, std::memory_order_relaxed);
        s->certifiedApplierMembers.fetch_add(static_cast<int64_t>(members.size()), std::memory_order_relaxed);
      }
      return;
    }
    last = std::move(st.error());
    if (everyRequestStopped(members)) break;
    // Nothing was committed. A member whose time ran out is answered with a
    // timeout, as alone it would be (its client may try again under the same
    // key); the others go again as a group of their own.
    if (std::any_of(members.begin(), members.end(), [](const auto& m) { return m->Ctx.expired(); })) {
      const platform::Error timedOut =
          last.is(platform::ErrorCode::Timeout)
              ? last
              : platform::Error(platform::ErrorCode::Timeout,
                                "certified apply: the request ended while its group was applied");
      std::vector<certifiedApplierMemberPtr> rest;
      for (const auto& m : members) {
        if (m->Ctx.expired())
          m->answerError(timedOut);
        else
          rest.push_back(m);
      }
      applyCertifiedWalletTransferGroup(app, rest);
      return;
    }
    // Nothing was committed: the members before the failed run are written
    // as before (their statements succeeded), the rest member by member, each
    // in its own savepoint, so that each gets the answer it would get alone.
    // setWiseBefore only falls, so this ends.
    if (perMemberFrom < setWiseBefore) {
      platform::log::warn("certified applier: a set-wise run failed, the group goes member by member from it",
                          {{"from_member", static_cast<int64_t>(perMemberFrom)},
                           {"members", static_cast<int64_t>(members.size())},
                           {"error", last.message()}});
      setWiseBefore = perMemberFrom;
      continue;
    }
    if (alone || !walletLedgerApplyRetryable(last) || attempt == kWalletLedgerApplyAttempts) break;
    certifiedApplyLostRace(app);
    if (s) s->certifiedApplyRetries.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(attempt * kGroupBackoffStep);
    ++attempt;
  }
  if (members.size() == 1 && !alone) {
    members[0]->answerError(std::move(last));
    return;
  }
  // Nobody waits for an answer: nothing to try alone.
  if (everyRequestStopped(members)) {
    for (const auto& m : members) m->answerError(last);
    return;
  }
  // The group could not commit: each member alone, so that one member's
  // failure is not the others'.
  if (s) {
    s->certifiedApplierSplits.fetch_add(1, std::memory_order_relaxed);
    s->certifiedApplierAlone.fetch_add(static_cast<int64_t>(members.size()), std::memory_order_relaxed);
  }
  platform::log::warn("certified applier: a group did not commit, its members go alone",
                      {{"members", static_cast<int64_t>(members.size())}, {"error", last.message()}});
  for (const auto& m : members) m->applyAlone(app);
}

platform::Result<certifiedTransferStep> certifiedTransferOps::stepTx(frame::App& app,
                                                                     const platform::Context& ctx, db::Tx& tx,
                                                                     const Prepared& p,
                                                                     std::vector<db::Statement> leading,
                                                                     certifiedStepPipelining& pipelining) {
  return certifiedWalletTransferStepTx(app, ctx, tx, p, std::move(leading), false, &pipelining);
}
platform::Status certifiedTransferOps::writesFailed(Step& step, platform::Error err) {
  return certifiedWalletTransferWritesFailed(step, std::move(err));
}
void certifiedTransferOps::committed(frame::App& app, const platform::Context& ctx, const Prepared& p,
                                     const Step& step) {
  certifiedWalletTransferCommitted(app, ctx, p, step);
}
platform::Result<certifiedTransferOutcome> certifiedTransferOps::raceLost(frame::App& app,
                                                                          const platform::Context& ctx,
                                                                          platform::Error err,
                                                                          const Prepared& p) {
  return certifiedWalletSignedMessageRaceLost(app, ctx, std::move(err), p);
}
platform::Result<certifiedTransferOutcome> certifiedTransferOps::alone(frame::App& app,
                                                                       const platform::Context& ctx,
                                                                       const Prepared& p) {
  return applyCertifiedWalletTransferWithRetry(app, ctx, p.Request, p.Metadata);
}

platform::Result<certifiedBatchStep> certifiedBatchOps::stepTx(frame::App& app, const platform::Context& ctx,
                                                               db::Tx& tx, const Prepared& p,
                                                               std::vector<db::Statement> leading,
                                                               certifiedStepPipelining& pipelining) {
  return certifiedWalletTransferBatchStepTx(app, ctx, tx, p, std::move(leading), false, nullptr, &pipelining);
}
platform::Status certifiedBatchOps::writesFailed(Step& step, platform::Error err) {
  return certifiedWalletTransferBatchWritesFailed(step, std::move(err));
}
void certifiedBatchOps::committed(frame::App& app, const platform::Context& ctx, const Prepared& p,
                                  const Step& step) {
  certifiedWalletTransferBatchCommitted(app, ctx, p, step);
}
platform::Result<certifiedBatchOutcome> certifiedBatchOps::raceLost(frame::App& app,
                                                                    const platform::Context& ctx,
                                                                    platform::Error err, const Prepared& p) {
  return certifiedWalletTransferBatchRaceLost(app, ctx, std::move(err), p);
}
platform::Result<certifiedBatchOutcome> certifiedBatchOps::alone(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 const Prepared& p) {
  std::vector<walletTransferRequest> requests(p.Items.size());
  std::vector<WalletLedgerTransferMetadata> metadata(p.Items.size());
  // The caller's lists, in the caller's order.
  for (const auto& item : p.Items) {
    requests[item.Index] = item.Req;
    metadata[item.Index] = item.Metadata;
  }
  return applyCertifiedWalletTransferBatchAlone(app, ctx, requests, metadata);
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

namespace {

// Applies a taken group; every member is answered, whatever happens.
void applyTakenGroup(frame::App& app, const std::vector<certifiedApplierMemberPtr>& live) {
  try {
    applyCertifiedWalletTransferGroup(app, live);
  } catch (const std::exception& e) {
    // No request may wait forever: whoever is not answered yet gets the failure.
    for (auto& m : live) {
      try {
        m->answerError(
            platform::Error(platform::ErrorCode::Internal, std::string("certified apply: ") + e.what()));
      } catch (const std::future_error&) {
        // answered before the failure
      }
    }
  }
}

}  // namespace

certifiedApplier::Submitted certifiedApplier::submitOrApply(frame::App& app,
                                                            certifiedApplierMemberPtr member) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Submitted::Closed;
    if (applying_ || !queue_.empty()) {
      if (queue_.size() >= queueMax_) return Submitted::Full;
      queue_.push_back(std::move(member));
      cv_.notify_one();
      return Submitted::Accepted;
    }
    applying_ = true;
  }
  applyTakenGroup(app, {std::move(member)});
  {
    std::lock_guard lock(mu_);
    applying_ = false;
  }
  // Whatever arrived meanwhile is the thread's.
  cv_.notify_one();
  return Submitted::Applied;
}

void certifiedApplier::run(frame::App& app, std::stop_token stop) {
  std::vector<certifiedApplierMemberPtr> group;
  group.reserve(groupMax_);
  for (;;) {
    group.clear();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty() && !applying_; });
      if (queue_.empty()) {
        // Stopped, and everything taken has been answered. A caller may still
        // be applying its own member; later ones go alone.
        closed_ = true;
        return;
      }
      if (applying_) {
        // Stopped while a caller applies: its arrivals are still ours to answer.
        cv_.wait(lock, [&] { return !applying_; });
      }
      while (!queue_.empty() && group.size() < groupMax_) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      applying_ = true;
    }
    // A request whose time ran out while it waited is not applied.
    std::vector<certifiedApplierMemberPtr> live;
    live.reserve(group.size());
    for (auto& m : group) {
      if (m->Ctx.done()) {
        m->answerError(platform::Error(
            m->Ctx.stop_requested() ? platform::ErrorCode::Canceled : platform::ErrorCode::Timeout,
            "certified apply: the request ended while it waited for the applier"));
      } else {
        live.push_back(std::move(m));
      }
    }
    applyTakenGroup(app, live);
    std::lock_guard lock(mu_);
    applying_ = false;
  }
}

std::shared_ptr<certifiedApplier> nodeCertifiedApplier(frame::App& app) {
  State* s = app.ledger.get();
  if (!s) return nullptr;
  // While the App closes, movements go alone: a thread started now would not
  // be joined before the pools go, and a running one is finishing its queue.
  if (app.backgroundStop().stop_requested()) return nullptr;
  std::call_once(s->certifiedApplierOnce, [&] {
    if (!frame::envBool("RELAY_CERTIFIED_APPLIER", true)) return;
    auto applier = std::make_shared<certifiedApplier>(
        static_cast<size_t>(frame::envPositiveInt("RELAY_CERTIFIED_APPLIER_GROUP_MAX", kDefaultGroupMax)),
        static_cast<size_t>(frame::envPositiveInt("RELAY_CERTIFIED_APPLIER_QUEUE_MAX", kDefaultQueueMax)));
    if (!app.startWorker("certified_applier",
                         [&app, applier](std::stop_token stop) { applier->run(app, std::move(stop)); }))
      return;
    s->certifiedApplierRunning = std::move(applier);
  });
  return s->certifiedApplierRunning;
}

namespace {

// Hands a prepared member to the applier and waits for its answer; alone() is
// the answer when the applier has closed.
template <class Member, class Alone>
auto submitAndWait(frame::App& app, certifiedApplier& applier, std::shared_ptr<Member> member, Alone alone)
    -> decltype(member->answer().get()) {
  auto answer = member->answer();
  switch (applier.submitOrApply(app, member)) {
    case certifiedApplier::Submitted::Accepted:
    case certifiedApplier::Submitted::Applied:
      break;
    case certifiedApplier::Submitted::Full:
      return std::unexpected(certifiedApplierOverloadedError());
    case certifiedApplier::Submitted::Closed:
      return alone();
  }
  // Once taken, a movement is always answered, and only after its commit.
  return answer.get();
}

}  // namespace

const platform::Error& certifiedApplyWithdrawnError() {
  static const platform::Error err("certified apply withdrawn before it started");
  return err;
}

platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferGrouped(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, const std::function<bool()>& proceed) {
  auto alone = [&] { return applyCertifiedWalletTransferWithRetry(app, ctx, request, metadata); };
  auto withdrawn = [&] { return proceed && !proceed(); };
  auto applier = nodeCertifiedApplier(app);
  if (!applier) {
    if (withdrawn()) return std::unexpected(certifiedApplyWithdrawnError());
    return alone();
  }
  auto prepared = prepareCertifiedWalletTransfer(app, ctx, request, metadata);
  if (withdrawn()) return std::unexpected(certifiedApplyWithdrawnError());
  // A read that may pass (a busy pool, a lost connection) is tried again
  // within the request's time, as alone it would be.
  if (!prepared && walletLedgerApplyRetryable(prepared.error()) && !ctx.done()) {
    platform::log::warn("certified apply: a prepare read failed, tried again alone",
                        {{"error", prepared.error().message()}});
    return alone();
  }
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->Replay) return std::move(*prepared->Replay);
  return submitAndWait(app, *applier, std::make_shared<certifiedTransferMember>(ctx, std::move(*prepared)),
                       alone);
}

platform::Result<certifiedBatchOutcome> applyCertifiedWalletTransferBatchGrouped(
    frame::App& app, const platform::Context& ctx, const std::vector<walletTransferRequest>& requests,
    const std::vector<WalletLedgerTransferMetadata>& metadata, const std::function<bool()>& proceed) {
  auto alone = [&] { return applyCertifiedWalletTransferBatchAlone(app, ctx, requests, metadata); };
  auto withdrawn = [&] { return proceed && !proceed(); };
  auto applier = nodeCertifiedApplier(app);
  if (!applier) {
    if (withdrawn()) return std::unexpected(certifiedApplyWithdrawnError());
    return alone();
  }
  auto prepared = prepareCertifiedWalletTransferBatch(app, ctx, requests, metadata, nullptr);
  if (withdrawn()) return std::unexpected(certifiedApplyWithdrawnError());
  // A read that may pass (a busy pool, a lost connection) is tried again
  // within the request's time, as alone it would be.
  if (!prepared && walletLedgerApplyRetryable(prepared.error()) && !ctx.done()) {
    platform::log::warn("certified apply: a prepare read failed, tried again alone",
                        {{"error", prepared.error().message()}});
    return alone();
  }
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->Replay) return std::move(*prepared->Replay);
  return submitAndWait(app, *applier, std::make_shared<certifiedBatchMember>(ctx, std::move(*prepared)),
                       alone);
}

}  // namespace meshd::ledger
