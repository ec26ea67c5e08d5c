#include "meshd/governance/finalizer_worker.h"

#include <algorithm>
#include <mutex>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/tables.h"
#include "meshd/governance/finalization_jobs.h"
#include "meshd/governance/state.h"
#include "platform/crypto/digest.h"
#include "platform/db/listener.h"
#include "platform/log/log.h"

namespace meshd::governance {

using namespace std::chrono_literals;
using platform::ErrorCode;
namespace db = platform::db;

namespace {

constexpr auto kListenFirstPause = 1s;
constexpr auto kListenMaxPause = 30s;
constexpr auto kDeadlineFailurePause = 1s;

platform::Result<db::Conn> jobsConn(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(ErrorCode::Unavailable, "governance finalization jobs need a database");
  return pool->acquire(ctx);
}

void runGovernanceFinalizerNotifications(frame::App& app, const platform::Context& ctx) {
  db::PoolOptions options;
  options.application_name = "orvek-meshd-governance-listener";
  if (!app.cfg.DB.Schema.empty()) options.search_path = app.cfg.DB.Schema;
  auto created = db::Listener::create(app.cfg.DB.ConnString(), options);
  if (!created) {
    platform::log::warn("governance finalizer cannot listen for due jobs", {{"error", created.error()}});
    return;
  }
  db::Listener& listener = *created;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kListenFirstPause);
  while (!ctx.done()) {
    if (auto st = listener.listen(ctx, kGovernanceFinalizationChannel); st) {
      // Work may have become due while nobody listened.
      signalGovernanceFinalizer(app);
      int64_t reconnects = listener.reconnects();
      while (!ctx.done()) {
        auto n = listener.wait(ctx);
        if (!n) break;
        // A replaced connection may have lost notifications: look once more.
        if (*n || listener.reconnects() != reconnects) signalGovernanceFinalizer(app);
        reconnects = listener.reconnects();
      }
      pause = kListenFirstPause;
    }
    listener.close();
    if (!frame::sleepUnlessStopped(ctx.stop_token(), pause)) return;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kListenMaxPause);
  }
}

void runGovernanceFinalizer(frame::App& app, const platform::Context& ctx) {
  while (!ctx.done()) {
    bool claimFailed = false;
    for (;;) {
      auto claimed = processGovernanceFinalizerBatch(app, ctx);
      if (!claimed) {
        if (ctx.done()) return;
        recordGovernanceFinalizerError(app, claimed.error());
        claimFailed = true;
        break;
      }
      if (*claimed < kGovernanceFinalizerBatchSize || ctx.done()) break;
    }
    if (ctx.done()) return;
    // Due rows report a deadline of now: without a pause a claim that keeps
    // failing would spin.
    if (claimFailed && !waitGovernanceWake(app, ctx, kDeadlineFailurePause)) return;
    auto deadline = nextGovernanceFinalizerDeadline(app, ctx);
    if (!deadline) {
      if (ctx.done()) return;
      recordGovernanceFinalizerError(app, deadline.error());
      if (!waitGovernanceWake(app, ctx, kDeadlineFailurePause)) return;
      continue;
    }
    recordGovernanceNextDue(app, *deadline);
    std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
    if (*deadline)
      wait = std::max<std::chrono::nanoseconds>(**deadline - std::chrono::system_clock::now(), 0ns);
    if (!waitGovernanceWake(app, ctx, wait)) return;
  }
}

}  // namespace

bool waitGovernanceWake(frame::App& app, const platform::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= 0ns) return !ctx.done();
  if (!app.governance) return frame::sleepUnlessStopped(ctx.stop_token(), d);
  State& s = *app.governance;
  std::unique_lock lock(s.mu);
  auto woken = [&] { return s.wakePending; };
  if (d == std::chrono::nanoseconds::max()) {
    s.wakeCv.wait(lock, ctx.stop_token(), woken);
  } else {
    s.wakeCv.wait_for(lock, ctx.stop_token(), d, woken);
  }
  s.wakePending = false;
  return !ctx.stop_requested();
}

platform::Result<governanceClaim> claimGovernanceFinalizationJobs(frame::App& app,
                                                                  const platform::Context& ctx,
                                                                  const std::string& owner) {
  auto bytes = platform::crypto::randomBytes(16);
  if (!bytes) return platform::fail(std::move(bytes.error()));
  governanceClaim claim;
  claim.Token = platform::crypto::hexEncode(*bytes);
  auto conn = jobsConn(app, ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // An open row whose lease ran out was left by a holder that never ended it
  // (killed, or its database gone before the end mark): the look it took is
  // still owed, whatever the due time says.
  auto rows = conn->query(
      ctx,
      "WITH picked AS (SELECT proposal_id FROM governance_finalization_jobs"
      " WHERE (lease_until IS NULL OR lease_until <= now())"
      " AND (next_attempt_at IS NULL OR next_attempt_at <= now())"
      " AND ((lifecycle_status IN ('open', 'finalization_pending')"
      " AND (due_at <= now() OR early_finality_check_pending OR lease_until IS NOT NULL))"
      " OR (lifecycle_status = 'finalized' AND (outbox_status = 'pending' OR application_status = 'pending'"
      " OR deposit_status IN ('locked', 'settlement_pending')))"
      " OR outbox_status = 'retrying' OR application_status IN ('retrying', 'scheduled')"
      " OR deposit_status = 'retrying')"
      " ORDER BY COALESCE(next_attempt_at, due_at), proposal_id LIMIT $1 FOR UPDATE SKIP LOCKED)"
      " UPDATE governance_finalization_jobs j SET lifecycle_status = CASE WHEN j.lifecycle_status = 'open'"
      " AND j.due_at <= now() THEN 'finalization_pending' ELSE j.lifecycle_status END,"
      " early_finality_check_pending = false, lease_owner = $2, lease_until = now() + $3::interval,"
      " lease_token = $4, attempt_count = j.attempt_count + 1, updated_at = now()"
      " FROM picked WHERE j.proposal_id = picked.proposal_id RETURNING j.proposal_id",
      {kGovernanceFinalizerBatchSize, owner, frame::durationText(kGovernanceJobLease), claim.Token});
  if (!rows) return platform::fail(std::move(rows.error()));
  for (auto row : *rows) {
    auto id = row.get<std::string>(0);
    if (!id) return platform::fail(std::move(id.error()));
    claim.ProposalIDs.push_back(std::move(*id));
  }
  return claim;
}

platform::Result<std::optional<std::chrono::system_clock::time_point>> nextGovernanceFinalizerDeadline(
    frame::App& app, const platform::Context& ctx) {
  using Deadline = std::optional<std::chrono::system_clock::time_point>;
  auto table = frame::explorerTableLookup(app, ctx, kGovernanceFinalizationJobsTable);
  if (!table) return platform::fail(std::move(table.error()));
  if (!*table) return Deadline();
  auto conn = jobsConn(app, ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // A row is due when the claim would take it: an open row both after its
  // retry time and once due, marked for an early look or left with a lease
  // (a retry time alone would wake the loop again and again for a row it does
  // not claim). A row under a running lease is not due before its holder lets
  // it go. A
  // finalized row's work is owed once its retry time has come, whatever its
  // due time says: a vote finalized early is due days after its event is owed.
  auto rows = conn->query(
      ctx,
      "SELECT floor(extract(epoch FROM min(GREATEST(t, CASE WHEN lease_until > now() THEN lease_until END)))"
      " * 1000)::bigint FROM ("
      " SELECT GREATEST(next_attempt_at,"
      " CASE WHEN early_finality_check_pending OR lease_until IS NOT NULL THEN now() ELSE due_at END)"
      " AS t, lease_until"
      " FROM governance_finalization_jobs WHERE lifecycle_status IN ('open', 'finalization_pending')"
      " UNION ALL"
      " SELECT COALESCE(next_attempt_at, now()), lease_until FROM governance_finalization_jobs"
      " WHERE lifecycle_status = 'finalized' AND (outbox_status IN ('pending', 'retrying')"
      " OR application_status IN ('pending', 'retrying', 'scheduled')"
      " OR deposit_status IN ('locked', 'settlement_pending', 'retrying'))) d");
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) return Deadline();
  auto ms = (*rows)[0].get<std::optional<int64_t>>(0);
  if (!ms) return platform::fail(std::move(ms.error()));
  if (!*ms) return Deadline();
  return Deadline(std::chrono::system_clock::time_point(std::chrono::milliseconds(**ms)));
}

platform::Result<int64_t> processGovernanceFinalizerBatch(frame::App& app, const platform::Context& ctx) {
  // A lookup that failed is the batch's error: read as "no table" it would
  // leave the loop waiting for a wake with nothing recorded.
  auto table = frame::explorerTableLookup(app, ctx, kGovernanceFinalizationJobsTable);
  if (!table) return platform::fail(std::move(table.error()));
  if (!*table) return int64_t{0};
  auto claim = claimGovernanceFinalizationJobs(app, ctx, governanceFinalizerOwner());
  if (!claim) return platform::fail(std::move(claim.error()));
  for (const auto& id : claim->ProposalIDs) {
    if (ctx.done()) break;
    // The job ends (release or retry mark) under the batch's context even when
    // its own 30 s are used up.
    (void)processLeasedGovernanceFinalizationJob(app, ctx.with_timeout(kGovernanceJobDeadline), ctx, id,
                                                 claim->Token);
  }
  refreshGovernanceFinalizerCounts(app, ctx);
  return static_cast<int64_t>(claim->ProposalIDs.size());
}

void refreshGovernanceFinalizerCounts(frame::App& app, const platform::Context& ctx) {
  if (!app.governance) return;
  auto conn = jobsConn(app, ctx);
  if (!conn) return;
  // Application and deposit counts cover finalized rows: an open row's
  // statuses are only its starting values.
  auto rows = conn->query(
      ctx,
      "SELECT count(*) FILTER (WHERE lifecycle_status IN ('open', 'finalization_pending'))::bigint,"
      " count(*) FILTER (WHERE lifecycle_status IN ('open', 'finalization_pending') AND due_at <= "
      "now())::bigint,"
      " count(*) FILTER (WHERE lifecycle_status = 'finalized'"
      " AND application_status IN ('pending', 'retrying'))::bigint,"
      " count(*) FILTER (WHERE lifecycle_status = 'finalized'"
      " AND deposit_status IN ('settlement_pending', 'retrying'))::bigint,"
      " COALESCE(max(extract(epoch FROM now() - due_at)) FILTER (WHERE lifecycle_status IN ('open',"
      " 'finalization_pending') AND due_at <= now()), 0)::float8,"
      " COALESCE(max(extract(epoch FROM now() - finalized_at)) FILTER (WHERE lifecycle_status = 'finalized'"
      " AND application_status IN ('pending', 'retrying')), 0)::float8"
      " FROM governance_finalization_jobs");
  if (!rows || rows->empty()) return;
  auto row = (*rows)[0];
  int64_t counts[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto v = row.get<int64_t>(i);
    if (!v) return;
    counts[i] = *v;
  }
  double lags[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto v = row.get<double>(4 + i);
    if (!v) return;
    lags[i] = std::max(0.0, *v);
  }
  conn->release();
  double outbox = governanceOutboxLagSeconds(app, ctx);
  State& s = *app.governance;
  std::lock_guard lock(s.mu);
  s.openProposals = counts[0];
  s.dueProposals = counts[1];
  s.applicationPending = counts[2];
  s.depositPending = counts[3];
  s.oldestDueLag = lags[0];
  s.applicationLag = lags[1];
  s.outboxLag = outbox;
}

double governanceOutboxLagSeconds(frame::App& app, const platform::Context& ctx) {
  auto conn = jobsConn(app, ctx);
  if (!conn) return 0;
  auto rows = conn->query(ctx,
                          "SELECT COALESCE(max(extract(epoch FROM now() - finalized_at)), 0)::float8"
                          " FROM governance_finalization_jobs WHERE lifecycle_status = 'finalized'"
                          " AND outbox_status IN ('pending', 'retrying')");
  if (!rows || rows->empty()) return 0;
  auto v = (*rows)[0].get<double>(0);
  if (!v) return 0;
  return std::max(0.0, *v);
}

void startGovernanceFinalizer(frame::App& app) {
  if (!app.governance || !app.hotPool()) return;
  {
    std::lock_guard lock(app.governance->mu);
    if (app.governance->started) return;
    app.governance->started = true;
    app.governance->wakeOpen = true;
    app.governance->wakePending = false;
  }
  app.startWorker("governance finalizer notifications", [&app](std::stop_token stop) {
    runGovernanceFinalizerNotifications(app, platform::Context(stop));
  });
  app.startWorker("governance finalizer",
                  [&app](std::stop_token stop) { runGovernanceFinalizer(app, platform::Context(stop)); });
}

}  // namespace meshd::governance
