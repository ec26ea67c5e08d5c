/*
 * Runs tasks after a delay, each on its own thread. after() files a task in due_, ordered by due
 * time, and the first call starts the one worker that runs loop(). The loop sleeps until the
 * earliest due time, takes the ready tasks out under mu_ and starts them with it released. On stop
 * it joins the running tasks; those still in due_ are not run.
 */
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "meshd/replication/events_state.h"
#include "platform/log/log.h"

namespace meshd::replication {

using Clock = std::chrono::steady_clock;

void relayDelayedTasks::after(frame::App& app, frame::Duration delay, Task task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now() + delay, std::move(task));
    start = !started_;
    started_ = true;
  }
  cv_.notify_all();
  if (start) app.startWorker("relay delayed tasks", [this](std::stop_token stop) { loop(stop); });
}

void relayDelayedTasks::loop(std::stop_token stop) {
  struct running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<running> active;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
    } else {
      const auto next = due_.begin()->first;
      // Wakes early just for a task due before the one waited for.
      cv_.wait_until(lock, stop, next, [&] { return !due_.empty() && due_.begin()->first < next; });
    }
    if (stop.stop_requested()) break;
    std::vector<Task> ready;
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      ready.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    lock.unlock();
    active.remove_if([](const running& r) { return r.done->load(); });  // joins the finished ones
    for (auto& task : ready) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      active.push_back({done, std::jthread([task = std::move(task), done](std::stop_token st) {
                          try {
                            task(st);
                          } catch (const std::exception& e) {
                            platform::log::error("relay delayed task failed", {{"error", e.what()}});
                          }
                          // Set last, so that the loop's clean-up joins a thread that is about to
                          // end, not one still working.
                          done->store(true);
                        })});
    }
    lock.lock();
  }
  lock.unlock();
  // All are asked to stop before the first join, so they wind down together.
  for (auto& r : active) r.thread.request_stop();
  active.clear();
}

}  // namespace meshd::replication
