// A request kept waiting on its I/O thread for what its handler needs (see
// ServerOptions::start_wait), with no handler thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/http/exchange.h"
#include "platform/http/io_types.h"
#include "platform/http/server.h"

namespace platform::http::server_internal {

// The IoWait of one request (see ServerOptions::start_wait), used only on its
// I/O thread. Its connection holds it until the wait ends; its own callbacks
// hold it weakly. Once ended it holds no asio object, no callback and no
// exchange, so whoever keeps it longer may drop it on any thread, after the
// server is gone too.
class Waiter final : public IoWait, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(asio::io_context& io, std::shared_ptr<Exchange> ex, std::weak_ptr<SessionBase> session, Lane& lane)
      : io_(io), ex_(std::move(ex)), session_(std::move(session)), lane_(lane) {}
  ~Waiter() override { release_fd(); }

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void watch(int fd, bool write, std::function<void()> fn) override;
  void alarm(Clock::time_point t, std::function<void()> fn) override;
  void resume(bool here) override;
  bool ended() const override { return ended_; }

  // The connection closes (or start_wait declined): the wait ends without
  // running the request, and what the hook kept for it goes with it.
  void drop();

 private:
  void queue_wait(std::uint64_t gen);

  // Whether the watched descriptor is ready (or failed, or hung up) now.
  bool ready();
  void on_watch(std::uint64_t gen);
  void on_alarm(std::uint64_t gen);
  void release_fd();

  // Cancels what is pending (the completions then find ended_), gives back the
  // descriptor and drops the callbacks, which may hold this waiter.
  void end();

  using Descriptor = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  asio::io_context& io_;
  std::shared_ptr<Exchange> ex_;
  std::weak_ptr<SessionBase> session_;
  Lane& lane_;
  bool ended_ = false;
  bool write_ = false;  // what the watch waits for
  std::optional<Descriptor> fd_;
  std::optional<Timer> timer_;
  std::function<void()> watch_fn_;
  std::function<void()> alarm_fn_;
  std::uint64_t watch_gen_ = 0;
  std::uint64_t alarm_gen_ = 0;
};

}  // namespace platform::http::server_internal
