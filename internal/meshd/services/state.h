// The service registry's part of the App: the resolve cache, the one shared
// client of agent checks, the TXT resolver and the background refreshes of
// recently healthy agents.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "meshd/frame/app.h"
#include "meshd/services/txt_resolver.h"
#include "platform/http/client.h"
#include "platform/json/value.h"

namespace meshd::services {

struct hotMapCacheEntry {
  std::chrono::system_clock::time_point ExpiresAt{};
  platform::json::Json Payload;
};

// At most this many resolve answers are kept; a store first drops expired
// entries and then, when still full, the one that expires first.
inline constexpr std::size_t kServiceResolveCacheMaxEntries = 1024;
// At most this many background refreshes run at once; a verify request past
// that is checked at once instead.
inline constexpr std::size_t kServiceAsyncVerifyMaxTasks = 8;

struct State {
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Stops and joins the background refreshes.
  ~State();

  std::mutex serviceResolveCacheMu;
  std::map<std::string, hotMapCacheEntry> serviceResolveCache;

  // Agent checks: SERVICE_REGISTRY_TEST_CA_FILE names a PEM bundle trusted
  // instead of the system's (tests only).
  platform::http::Client agentClient;
  std::unique_ptr<serviceRegistryTXTResolver> txtResolver;

  struct asyncVerifyTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex asyncMu;
  // By agent id: at most one refresh per agent.
  std::map<std::string, asyncVerifyTask> asyncVerifies;
  bool closing = false;
};

frame::AreaState<State> newState();
// The App's service registry state (NewApp makes it).
State& serviceRegistryState(frame::App& app);

}  // namespace meshd::services
