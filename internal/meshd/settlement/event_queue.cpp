/*
 * Takes the database write off the producers' path: an enqueue copies the event into a bounded,
 * mutex-guarded deque, and one worker takes batches off it and inserts them into the outbox. When
 * the queue refuses a job, the producer writes the event itself; when a batch insert fails, the
 * worker writes its jobs one by one. At stop the worker closes the queue before it writes what was
 * left, so from then on producers fall back to their own writes.
 */
#include "meshd/settlement/event_queue.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/tables.h"
#include "meshd/settlement/settlement.h"
#include "meshd/settlement/state.h"
#include "platform/db/pipeline.h"
#include "platform/log/log.h"

namespace meshd::settlement {

using namespace std::chrono_literals;
namespace db = platform::db;

bool settlementEventQueue::tryPush(settlementEventJob job) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::vector<settlementEventJob> settlementEventQueue::popBatch(size_t limit, frame::Duration wait,
                                                               const std::stop_token& stop) {
  std::vector<settlementEventJob> out;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, wait, [&] { return !jobs_.empty(); });
  // At stop the jobs stay queued for closeAndTakeAll, which the worker calls next.
  if (stop.stop_requested()) return out;
  while (!jobs_.empty() && out.size() < limit) {
    out.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  return out;
}

std::vector<settlementEventJob> settlementEventQueue::closeAndTakeAll() {
  std::lock_guard lock(mu_);
  // Set under the same lock that empties the queue: a job is either in the returned list or
  // refused, so none can slip in behind the last drain.
  closed_ = true;
  std::vector<settlementEventJob> out(std::make_move_iterator(jobs_.begin()),
                                      std::make_move_iterator(jobs_.end()));
  jobs_.clear();
  return out;
}

size_t settlementEventQueue::size() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool settlementEventAsyncEnabled() {
  return frame::envBool("RELAY_SETTLEMENT_EVENT_ASYNC", true);
}

int64_t settlementEventQueueCapacity() {
  // At a capacity of 0 tryPush would refuse every job; a setting of 0 gives 1, and 300000 gives
  // 262144.
  return std::clamp<int64_t>(frame::envInt("RELAY_SETTLEMENT_EVENT_QUEUE_SIZE", 8192), 1, 262144);
}

int64_t settlementEventFlushLimit() {
  // With a limit of 0 popBatch would return nothing while jobs wait, and the worker would spin.
  return std::clamp<int64_t>(frame::envInt("RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT", 128), 1, 4096);
}

frame::Duration settlementEventFlushInterval() {
  // The lower bound keeps an idle worker from spinning: without a wait, popBatch would come back
  // empty at once, over and over.
  return std::max<frame::Duration>(frame::envDuration("RELAY_SETTLEMENT_EVENT_FLUSH_INTERVAL", 10ms), 1ms);
}

namespace {

void runSettlementEventWorker(frame::App& app, settlementEventQueue& queue, std::stop_token stop) {
  const size_t limit = static_cast<size_t>(settlementEventFlushLimit());
  const frame::Duration interval = settlementEventFlushInterval();
  while (!stop.stop_requested()) {
    auto batch = queue.popBatch(limit, interval, stop);
    // A batch taken off the queue is written even when the stop comes in the
    // middle: its changes are committed. Its own deadlines bound it.
    if (!batch.empty())
      flushSettlementEventJobs(app, platform::Context().with_timeout(kSettlementEventBatchBound), batch);
  }
  // The jobs still queued report committed changes: they are written now,
  // under a deadline of their own since the background context has ended.
  auto rest = queue.closeAndTakeAll();
  if (rest.empty()) return;
  const platform::Context drain = platform::Context().with_timeout(kSettlementEventStopDrain);
  flushSettlementEventJobs(app, drain, rest);
  platform::log::info("settlement event queue drained at stop",
                      {{"events", static_cast<int64_t>(rest.size())}});
}

}  // namespace

void startSettlementEventWorker(frame::App& app) {
  if (!app.hotPool() || !app.settlement || !settlementEventAsyncEnabled()) return;
  // A second call keeps the running queue and worker; replacing the queue would leave the first
  // worker with a dangling pointer.
  if (app.settlement->eventQueue) return;
  app.settlement->eventQueue =
      std::make_unique<settlementEventQueue>(static_cast<size_t>(settlementEventQueueCapacity()));
  settlementEventQueue* queue = app.settlement->eventQueue.get();
  app.startWorker("settlement events",
                  [&app, queue](std::stop_token stop) { runSettlementEventWorker(app, *queue, stop); });
}

bool persistSettlementEventAsync(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                                 std::string_view batchID, std::string_view state,
                                 const platform::json::Json& payload) {
  settlementEventQueue* queue = app.settlement ? app.settlement->eventQueue.get() : nullptr;
  // Switching off at run time sends new events to the direct write, while the worker goes on
  // emptying the queue.
  if (queue && settlementEventAsyncEnabled()) {
    // The job owns copies because it outlives the caller's views. The arguments stay intact for
    // the synchronous write below when the push is refused.
    settlementEventJob job{std::string(eventType), std::string(batchID), std::string(state),
                           frame::cloneMap(payload)};
    if (queue->tryPush(std::move(job))) return true;
  }
  return persistSettlementEvent(app, ctx, eventType, batchID, state, payload);
}

void flushSettlementEventJobs(frame::App& app, const platform::Context& ctx,
                              const std::vector<settlementEventJob>& jobs) {
  if (jobs.empty()) return;
  if (persistSettlementEventOutboxBatch(app, ctx.with_timeout(2s), jobs)) return;
  // The batch counts as failed as a whole, so every job is tried again; an outbox row that is
  // already there is left alone by the insert's ON CONFLICT.
  for (const auto& job : jobs) {
    (void)persistSettlementEvent(app, ctx.with_timeout(2s), job.EventType, job.BatchID, job.State,
                                 job.Payload);
  }
}

bool persistSettlementEventOutboxBatch(frame::App& app, const platform::Context& ctx,
                                       const std::vector<settlementEventJob>& jobs) {
  if (!app.hotPool() || jobs.empty() || !frame::explorerTableExists(app, ctx, "relay_outbox")) return false;
  std::vector<db::Statement> statements;
  statements.reserve(jobs.size());
  for (const auto& job : jobs) {
    auto st = settlementEventOutboxStatement(job.EventType, job.BatchID, job.State, job.Payload);
    // One job without a JSON form fails the batch before a connection is taken; the job-by-job
    // pass in flushSettlementEventJobs can still write the others.
    if (!st) return false;
    statements.push_back(std::move(*st));
  }
  auto conn = app.bgPoolOrHot()->acquire(ctx);
  if (!conn) return false;
  return db::exec_pipeline(ctx, *conn, statements).has_value();
}

}  // namespace meshd::settlement
