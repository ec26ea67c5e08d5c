// A pool of PostgreSQL connections. Creating one never connects: connections are made on demand
// and, up to the minimum, in the background; idle ones are checked every health-check period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/options.h"
#include "platform/error.h"

namespace platform::db {

namespace detail {
class PoolCore;
}

struct PoolStats {
  int64_t acquire_count = 0;                     // successful acquires since the pool was made
  std::chrono::nanoseconds acquire_duration{0};  // their total wait
  int64_t empty_acquire_count = 0;               // successful acquires that found no idle connection
  int64_t canceled_acquire_count = 0;            // acquires ended by the caller's deadline or stop
  int32_t total_conns = 0;                       // being opened + in use + idle
  int32_t constructing_conns = 0;
  int32_t idle_conns = 0;
  int32_t acquired_conns = 0;
  int32_t max_conns = 0;
};

class Pool {
 public:
  // Fails only on options or a connection string that cannot be used, never because the server is
  // unreachable.
  static Result<Pool> create(std::string_view conn_string, PoolOptions options = {});

  Pool() = default;
  Pool(Pool&&) noexcept = default;
  Pool& operator=(Pool&& other) noexcept;
  ~Pool();

  // A free connection, a new one when under the maximum, or the next one returned; waits up to the
  // context's deadline (Timeout) or stop (Canceled).
  Result<Conn> acquire(const Context& ctx);
  // An idle connection when one is there now; never waits and never connects.
  // None when every connection is leased or being made, or the pool is closed.
  std::optional<Conn> try_acquire();
  PoolStats stats() const;
  // Refuses new acquires, waits until every leased connection is back, closes them all and stops the
  // background task. Idempotent.
  void close();
  bool closed() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace platform::db
