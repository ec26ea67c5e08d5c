// The settlement area's part of the App.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "meshd/settlement/event_queue.h"

namespace meshd::settlement {

struct State {
  // Lag of the read-settlement materializer in microseconds (0 while it has none).
  std::atomic<int64_t> materializerLagMicros{0};

  // Created once by the writer's start and kept until the App is freed; absent
  // when the writer was not started.
  std::unique_ptr<settlementEventQueue> eventQueue;

  // The read-nonce projection backfill's walk position, (occurred_at text,
  // event_id) of the last sync event walked; empty when unset. In memory only.
  std::mutex readNonceBackfillMu;
  std::string readNonceBackfillAt;
  std::string readNonceBackfillID;
};

}  // namespace meshd::settlement
