/*
 * Runs the App's background tasks, reports drain state and pool figures as JSON, and shuts
 * everything down. One stop source drives the tasks: linkSignal ties it to an outside token, and
 * Close requests it directly. The destructor calls Close, so workers are joined before the members
 * they use are destroyed.
 */
#include "meshd/frame/app.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace meshd::frame {

using platform::json::Json;
namespace db = platform::db;

App::~App() { Close(); }

bool App::startWorker(std::string name, std::function<void(std::stop_token)> body) {
  // Close cancels before it takes this lock to collect the workers, so a task
  // added here is either collected and joined or refused.
  std::lock_guard lock(workersMu_);
  std::stop_token stop = backgroundStop();
  if (stop.stop_requested()) return false;
  // An exception leaving a thread function ends the process through std::terminate, so a
  // std::exception is logged here and ends only its own task.
  workers_.emplace_back([name = std::move(name), body = std::move(body), stop]() {
    try {
      body(stop);
    } catch (const std::exception& e) {
      platform::log::error("background task failed", {{"task", name}, {"error", e.what()}});
    }
  });
  return true;
}

Json App::drainSnapshot() const {
  bool d = isDraining();
  return Json::obj({{"draining", d},
                    {"inflight", inflightCount()},
                    {"status", d ? "draining" : "serving"},
                    {"version", cfg.Version},
                    {"build", buildInfoPublicMap(buildInfo())},
                    {"checked_at", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count())}});
}

Json App::dbPoolStatsSnapshot() const {
  Json out = Json::record();
  auto add = [&](const char* name, const std::optional<db::Pool>& p) {
    if (!p) return;
    auto s = p->stats();
    // Counting microseconds first keeps the fraction: 1234 us gives 1.234 ms.
    double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(s.acquire_duration).count()) /
                1000.0;
    out.set(name, Json::obj({{"acquired", s.acquired_conns},
                             {"idle", s.idle_conns},
                             {"total", s.total_conns},
                             {"max", s.max_conns},
                             {"acquire_count", s.acquire_count},
                             {"acquire_duration_ms", ms}}));
  };
  add("hot_api", pool);
  add("admin", adminPool);
  add("sync", syncPool);
  add("background", bgPool);
  return out;
}

void App::Close() {
  // A second caller waits until the first has finished, so Close returns only after the shutdown
  // is done.
  std::call_once(closeOnce_, [this] {
    backgroundCancel();
    // Tasks may still hold pools: join them before anything is freed.
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(workersMu_);
      // Joining happens outside the lock: a task blocked in startWorker can then get the lock, be
      // refused and finish, instead of deadlocking with the join.
      workers.swap(workers_);
    }
    for (auto& w : workers)
      if (w.joinable()) w.join();
    // Destroying the callback waits for a run in progress on another thread.
    signalLink_.reset();
    // Area state (caches, lattix processes) goes before the pools it may use.
    console.reset();
    services.reset();
    zk.reset();
    availability.reset();
    registry.reset();
    replication.reset();
    blocks.reset();
    observability.reset();
    governance.reset();
    nonces.reset();
    settlement.reset();
    ledger.reset();
    wallets.reset();
    chain.reset();
    traffic.reset();
    for (auto* p : {&applierPool, &adminPool, &syncPool, &bgPool}) {
      if (*p) (*p)->close();
    }
    if (pool) pool->close();
  });
}

void App::linkSignal(std::stop_token signalStop) {
  // With a token already stopped, the callback runs inside emplace and cancels at once.
  signalLink_.emplace(signalStop, std::function<void()>([this] { backgroundCancel(); }));
}

}  // namespace meshd::frame
