// The ZK area's part of the App: the coupon block-list cache, under its own
// lock, held only for one map operation and the copy.
#pragma once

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
};
frame::AreaState<State> newState();

}  // namespace meshd::zk
