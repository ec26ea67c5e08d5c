// The settlement event queue: producers that have already committed their
// change hand the event to a bounded in-process queue; one writer task moves
// batches of it into relay_outbox in one pipelined round trip. A full, absent
// or switched-off queue makes the caller write the event itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/env.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::settlement {

struct settlementEventJob {
  std::string EventType;
  std::string BatchID;
  std::string State;
  platform::json::Json Payload;  // a deep copy taken when queued
};

// First in, first out, of fixed capacity; owned by the settlement State once
// the writer has started.
class settlementEventQueue {
 public:
  explicit settlementEventQueue(size_t capacity) : capacity_(capacity) {}
  // False when full (or closed): the caller then writes synchronously.
  bool tryPush(settlementEventJob job);
  // Waits up to `wait` for a first job, then takes up to `limit` jobs without
  // waiting. Empty after the wait, or at once when stop was requested.
  std::vector<settlementEventJob> popBatch(size_t limit, frame::Duration wait, const std::stop_token& stop);
  // Refuses new jobs and hands over those still queued.
  std::vector<settlementEventJob> closeAndTakeAll();
  size_t size();
  size_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<settlementEventJob> jobs_;
  size_t capacity_;
  bool closed_ = false;
};

// RELAY_SETTLEMENT_EVENT_ASYNC, default on; read at every enqueue.
bool settlementEventAsyncEnabled();
// RELAY_SETTLEMENT_EVENT_QUEUE_SIZE within 1 .. 262144, default 8192.
int64_t settlementEventQueueCapacity();
// RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT within 1 .. 4096, default 128.
int64_t settlementEventFlushLimit();
// RELAY_SETTLEMENT_EVENT_FLUSH_INTERVAL, default 10 ms, at least 1 ms.
frame::Duration settlementEventFlushInterval();
// How long the writer may spend at stop writing what is still queued.
inline constexpr std::chrono::seconds kSettlementEventStopDrain{2};
// The longest one batch may take, its synchronous fallback included.
inline constexpr std::chrono::seconds kSettlementEventBatchBound{10};

// Creates the queue and starts its writer, unless the App has no pool or the
// switch is off. At stop the writer writes the jobs still queued through the
// synchronous path under a short deadline of its own, so that none is lost.
void startSettlementEventWorker(frame::App& app);

// Queued (true), or else the synchronous persistSettlementEvent's result.
bool persistSettlementEventAsync(frame::App& app, const platform::Context& ctx, std::string_view eventType,
                                 std::string_view batchID, std::string_view state,
                                 const platform::json::Json& payload);

// One batch: the pipelined outbox insert under 2 s, and when that fails each
// job through the synchronous path under 2 s of its own.
void flushSettlementEventJobs(frame::App& app, const platform::Context& ctx,
                              const std::vector<settlementEventJob>& jobs);
// All outbox rows of the jobs in one pipelined round trip on the background
// pool; false without a pool, jobs or relay_outbox, or at the first failure.
bool persistSettlementEventOutboxBatch(frame::App& app, const platform::Context& ctx,
                                       const std::vector<settlementEventJob>& jobs);

}  // namespace meshd::settlement
