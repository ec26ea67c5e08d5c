// The settlement area's part of the App.
#pragma once

#include <atomic>
#include <cstdint>

namespace meshd::settlement {

struct State {
  // Lag of the read-settlement materializer in microseconds (0 while it has none).
  std::atomic<int64_t> materializerLagMicros{0};
};

}  // namespace meshd::settlement
