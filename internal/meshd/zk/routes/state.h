// The ZK area's part of the App: the coupon block-list cache, under its own
// lock, held only for one map operation and the copy; and the spare answer
// buffers of the active-id pages, under theirs, held only to take or return one.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "meshd/frame/app.h"
#include "meshd/frame/hot_caches.h"

namespace meshd::zk {

struct State {
  std::mutex zkBlockListCacheMu;
  // Block-list answers by coupon id; made on the first store.
  std::optional<std::unordered_map<std::string, frame::hotMapCacheEntry>> zkBlockListCache;

  // Emptied buffers with the room of earlier pages (about 1 MB each), so that a
  // page is written into memory already mapped; the first zkPageBodiesKept are
  // held, their size bounded by the active-id route that returns them.
  std::mutex zkPageBodiesMu;
  std::array<std::string, 4> zkPageBodies;
  std::size_t zkPageBodiesKept = 0;
};
frame::AreaState<State> newState();

}  // namespace meshd::zk
