// The shared state behind a Pool and its leases. Internal to platform_db.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/db/connection.h"
#include "platform/db/pool.h"

namespace platform::db::detail {

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::shared_ptr<const ConnSettings> settings, PoolOptions options);
  ~PoolCore();

  void start();
  Result<Conn> acquire(const Context& ctx);
  std::optional<Conn> try_acquire();
  void release(std::unique_ptr<Connection> conn);
  PoolStats stats() const;
  void close();
  bool closed() const;

 private:
  // A new connection with the after-connect hook run on it.
  Result<std::unique_ptr<Connection>> connect(const Context& ctx);
  // The most recently used idle connection still alive, counted as acquired;
  // the dead ones on the way are dropped. None once no idle one is left or the
  // pool is closed. Unlocks lk while it looks.
  std::unique_ptr<Connection> take_idle(std::unique_lock<std::mutex>& lk);
  void background(std::stop_token stop);
  void health_check(std::stop_token stop);
  void fill_minimum(std::stop_token stop);
  // Wakes the callers waiting on cv_, if any; called with mu_ held. Most
  // releases find nobody waiting and then make no system call.
  void wake_waiters();

  const std::shared_ptr<const ConnSettings> settings_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;                // callers of acquire() and close()
  int waiters_ = 0;                               // how many of them wait on cv_ now
  std::condition_variable_any background_cv_;     // the health-check thread alone
  std::deque<std::unique_ptr<Connection>> idle_;  // most recently used at the back
  int total_ = 0;
  int constructing_ = 0;
  int acquired_ = 0;
  int checking_ = 0;  // idle connections taken out for a health check
  bool closed_ = false;
  bool closing_done_ = false;
  int64_t acquire_count_ = 0;
  std::chrono::nanoseconds acquire_duration_{0};
  int64_t empty_acquire_count_ = 0;
  int64_t canceled_acquire_count_ = 0;

  std::jthread worker_;
};

}  // namespace platform::db::detail
