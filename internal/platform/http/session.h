// One connection, on its I/O thread: reading requests (session_read.cpp),
// handing them to the I/O thread's answers, a wait or a lane
// (session_dispatch.cpp), and writing the answers (session_write.cpp). The
// members are instantiated there for TCP and Unix sockets.
#pragma once

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/exchange.h"
#include "platform/http/io_types.h"
#include "platform/http/io_wait.h"
#include "platform/http/request_parser.h"
#include "platform/http/server_impl.h"
#include "platform/http/shard.h"

namespace platform::http::server_internal {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long and how much a closing connection keeps reading what the client still
// sends, so that the kernel does not reset the connection under our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;
// How often a connection with pipelined bytes unread is looked at for a
// client that went away while its request is handled.
constexpr auto kPeerRecheck = std::chrono::milliseconds(100);

inline std::optional<Clock::time_point> after(Clock::time_point start, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

inline std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class Proto>
class Session final : public SessionBase {
 public:
  using Socket = typename Proto::socket::template rebind_executor<asio::io_context::executor_type>::other;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  Session(Server::Impl& srv, Shard& shard, Socket sock, std::string local)
      : srv_(srv),
        shard_(shard),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        accepted_at_(Clock::now()),
        peer_timer_(sock_.get_executor()),
        local_(std::move(local)) {}

  void start() override {
    asio::post(sock_.get_executor(), [self = self()] { self->open(); });
  }

  void on_shutdown(std::function<void()> done) override {
    asio::post(sock_.get_executor(), [self = self(), done = std::move(done)] {
      if (self->state_ == State::Idle) self->close();
      done();
    });
  }

  void force_close() override {
    asio::post(sock_.get_executor(), [self = self()] { self->close(); });
  }

  void deliver(std::shared_ptr<Exchange> ex) override { shard_.push_done(std::move(ex), shared_from_this()); }

  void close_idle() override {
    if (state_ == State::Idle) close();
  }

  void resume_wait(std::shared_ptr<Exchange> ex, Lane& lane, bool here) override;
  void on_exchange_done(std::shared_ptr<Exchange> ex) override;

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing, Closed };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Reading (session_read.cpp).
  void open();
  void arm(std::optional<Clock::time_point> deadline);
  void schedule(Clock::time_point at);
  void on_timer(sys_error ec, std::uint64_t gen);
  void await_request();
  void begin_read(Clock::time_point start);
  void pump();
  bool on_header();
  void start_read();
  void on_read(sys_error ec, std::size_t n);
  void on_read_error(sys_error ec);
  void reject(int status, std::string_view text);

  // To the I/O thread's answer, a wait or a lane (session_dispatch.cpp).
  void dispatch();
  bool try_wait(const std::shared_ptr<Exchange>& ex, Lane& lane);
  void to_lane(std::shared_ptr<Exchange>& ex, Lane& lane);
  void watch_peer();
  void watch_if_pending(const std::shared_ptr<Exchange>& ex);
  void arm_watch(std::uint64_t gen);
  void on_peer_event(sys_error ec, std::uint64_t gen);
  void stop_watch();

  // Writing (session_write.cpp).
  void start_write(bool close_after);
  void on_written();
  void finish_close();
  void linger();
  void close();

  Server::Impl& srv_;
  Shard& shard_;
  Socket sock_;
  Timer timer_;
  std::optional<Clock::time_point> deadline_;
  bool timer_pending_ = false;
  Clock::time_point timer_at_{};
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buf_;
  std::shared_ptr<Exchange> ex_;  // the request being read
  std::optional<RequestParser> parser_;
  bool header_done_ = false;
  std::optional<Clock::time_point> body_deadline_;
  State state_ = State::Idle;
  bool first_request_ = true;
  bool fully_read_ = true;
  bool close_after_ = false;
  Clock::time_point accepted_at_;
  std::shared_ptr<Exchange> current_;
  std::shared_ptr<Waiter> waiting_;  // the wait current_ is in, if any
  bool watching_ = false;            // for the peer going away while current_ is handled
  std::uint64_t watch_gen_ = 0;
  Timer peer_timer_;
  std::shared_ptr<Exchange> sending_;  // owns what parts_ points into
  std::shared_ptr<Exchange> spare_;    // the last one, for the next request
  std::array<asio::const_buffer, 3> parts_{};
  std::string out_;
  std::array<char, 8192> scratch_{};
  std::size_t lingered_ = 0;
  PeerAddress remote_;
  std::string local_;
};

}  // namespace platform::http::server_internal
