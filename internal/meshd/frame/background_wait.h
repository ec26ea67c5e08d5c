// The one wait of background loops: a sleep that ends early when the task is stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "meshd/frame/env.h"

namespace meshd::frame {

// Sleeps for d, or less when stop is requested; true when the whole time passed
// without a stop.
inline bool sleepUnlessStopped(const std::stop_token& stop, Duration d) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace meshd::frame
