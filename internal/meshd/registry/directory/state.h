// The registry area's part of the App: the host directory's cache of peer
// relays' directories, each entry refreshed by at most one task at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/http/client.h"
#include "platform/json/value.h"

namespace meshd::registry {

struct hostListPeerCacheEntry {
  std::chrono::steady_clock::time_point ExpiresAt{};
  bool Refreshing = false;
  std::vector<platform::json::Json> Items;  // the peer's rows; empty when the last fetch gave none
  std::chrono::steady_clock::time_point LastRefresh{};
  // The refresh task of this peer; a finished one is joined before the next starts.
  std::jthread refresher;
};

struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Stops the refresh tasks and waits for them before the cache goes.
  ~State();

  // Guards hostListPeerCache; never held during a peer fetch.
  std::mutex hostListCacheMu;
  // By the peer's normalised base URL; entries are never removed.
  std::map<std::string, hostListPeerCacheEntry> hostListPeerCache;
  // Set by the destructor: no refresh starts after it.
  bool closing = false;
  // The shared client of the peer fetches.
  platform::http::Client hostListClient;
};

frame::AreaState<State> newState();

}  // namespace meshd::registry
