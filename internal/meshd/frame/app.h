// The node's one application object: every handler and background task works on it.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/admin_cache.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/config.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/frame/route_registry.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/json/value.h"

namespace meshd::traffic {
struct State;
}
namespace meshd::chain {
struct State;
}
namespace meshd::wallets {
struct State;
}
namespace meshd::ledger {
struct State;
}
namespace meshd::settlement {
struct State;
}
namespace meshd::nonces {
struct State;
}
namespace meshd::governance {
struct State;
}
namespace meshd::blocks {
struct State;
}
namespace meshd::observability {
struct State;
}
namespace meshd::replication {
struct State;
}
namespace meshd::registry {
struct State;
}
namespace meshd::availability {
struct State;
}
namespace meshd::services {
struct State;
}
namespace meshd::zk {
struct State;
}
namespace meshd::metrics {
struct State;
}
namespace meshd::console {
struct State;
}

namespace meshd::frame {

// Per-area state owned by the App. Each area's State is complete only in its own
// files, so the area that creates it also supplies the deleter.
template <class T>
using AreaState = std::unique_ptr<T, void (*)(T*)>;

class canaryMetrics;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  Config cfg;
  // hot_api; admin, sync and background only when pool separation is on.
  std::optional<platform::db::Pool> pool;
  std::optional<platform::db::Pool> adminPool;
  std::optional<platform::db::Pool> syncPool;
  std::optional<platform::db::Pool> bgPool;
  // The certified applier's one connection: its groups run one at a time, and
  // on it their statements stay prepared and planned from group to group (and
  // its backend's caches warm). Without it, groups take the hot pool's.
  std::optional<platform::db::Pool> applierPool;
  SysSeconds processStartAt{};
  RouteRegistry routes;
  HandlerTable handlers;
  // The network configuration and table-existence caches, each with its own lock.
  HotCaches hotCaches;
  // Answers of the console views and the faucet status, by key, with a lifetime each.
  adminResponseCache adminCache;
  // Per-route request metrics since start (made by NewApp).
  AreaState<canaryMetrics> metrics{nullptr, nullptr};

  // Early reject of malformed hot payloads (admission area); true when it answered.
  std::function<bool(App&, platform::http::ResponseWriter&, std::string_view rowPath,
                     const platform::json::Json& payload, Instant start)>
      earlyReject;

  // Admission, outbound traffic and verification (made by NewApp).
  AreaState<traffic::State> traffic{nullptr, nullptr};
  // The system chain store (over the hot pool when the chain source is "db").
  AreaState<chain::State> chain{nullptr, nullptr};
  // Wallet identity, signing-key and balance caches.
  AreaState<wallets::State> wallets{nullptr, nullptr};
  // Wallet-write readiness and the wallet-write peer cache.
  AreaState<ledger::State> ledger{nullptr, nullptr};
  // Settlement events and the materializer's gauges.
  AreaState<settlement::State> settlement{nullptr, nullptr};
  // The fast read-nonce path counters.
  AreaState<nonces::State> nonces{nullptr, nullptr};
  // The governance finalizer's state and counters.
  AreaState<governance::State> governance{nullptr, nullptr};
  // The update status cache.
  AreaState<observability::State> observability{nullptr, nullptr};
  // The running sync pulls and the sync log's hooks into other areas.
  AreaState<replication::State> replication{nullptr, nullptr};
  // The block key cache.
  AreaState<blocks::State> blocks{nullptr, nullptr};
  // The host directory's peer cache.
  AreaState<registry::State> registry{nullptr, nullptr};
  // The heartbeat list cache and the pending heartbeats of the coalesced write.
  AreaState<availability::State> availability{nullptr, nullptr};
  // The service resolve cache, the agent-check client and the background refreshes.
  AreaState<services::State> services{nullptr, nullptr};
  // The coupon block-list cache.
  AreaState<zk::State> zk{nullptr, nullptr};
  // The host statistics collector (load, latency and resource metrics).
  AreaState<metrics::State> hostMetrics{nullptr, nullptr};
  // The console's login throttle, session key, bcrypt verdicts and providers.
  AreaState<console::State> console{nullptr, nullptr};

  std::atomic<bool> draining{false};
  std::atomic<int64_t> inflight{0};

  // The pool for a purpose, falling back to the hot pool; nullptr without a database.
  platform::db::Pool* hotPool() { return pool ? &*pool : nullptr; }
  platform::db::Pool* adminPoolOrHot() { return adminPool ? &*adminPool : hotPool(); }
  platform::db::Pool* syncPoolOrHot() { return syncPool ? &*syncPool : hotPool(); }
  platform::db::Pool* bgPoolOrHot() { return bgPool ? &*bgPool : hotPool(); }
  platform::db::Pool* applierPoolOrHot() { return applierPool ? &*applierPool : hotPool(); }

  // Background work: cancelled by the signal context or by Close.
  std::stop_token backgroundStop() const { return backgroundSource_.get_token(); }
  platform::Context backgroundContext() const { return platform::Context(backgroundStop()); }
  void backgroundCancel() { backgroundSource_.request_stop(); }
  // A background task owned by the App; Close stops and joins it before freeing pools.
  // False, and nothing started, once Close has begun: such a task would outlive the pools.
  bool startWorker(std::string name, std::function<void(std::stop_token)> body);

  BuildInfo buildInfo() const { return effectiveBuildInfo(cfg); }

  bool isDraining() const { return draining.load(std::memory_order_acquire); }
  int64_t inflightCount() const { return inflight.load(std::memory_order_acquire); }
  // True exactly for the call that switched the node to draining.
  bool startDrain() { return !draining.exchange(true, std::memory_order_acq_rel); }
  platform::json::Json drainSnapshot() const;
  platform::json::Json dbPoolStatsSnapshot() const;

  // Stops background tasks (and joins them), then closes the pools, the hot pool last.
  // Idempotent.
  void Close();

  // Links the signal context to background work (set by NewApp).
  void linkSignal(std::stop_token signalStop);

 private:
  std::stop_source backgroundSource_;
  std::optional<std::stop_callback<std::function<void()>>> signalLink_;
  std::mutex workersMu_;
  std::vector<std::jthread> workers_;
  std::once_flag closeOnce_;
};

}  // namespace meshd::frame
