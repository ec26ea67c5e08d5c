// Starting and shutting down the server, and its public face. The rest, by
// concern: listen.cpp (listening, accepting), session_read.cpp,
// session_dispatch.cpp and session_write.cpp (a connection reading requests,
// handing them on, writing answers), io_wait.cpp (a request waiting on its I/O
// thread), shard.cpp (an I/O thread), lanes.cpp (handler threads),
// exchange.cpp and answer_text.cpp (an answer and its wire text).
#include "platform/http/server.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server_impl.h"
#include "platform/log/log.h"

namespace platform::http {

namespace {

// Names the calling thread for ps, top and perf (at most 15 bytes are kept).
void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

Status Server::Impl::start() {
  std::lock_guard lock(mu);
  if (started) return fail(ErrorCode::Conflict, "http server already started");
  if (shutting_down.load()) return fail(ErrorCode::Unavailable, "http server is shut down");
  started = true;
  for (auto& l : lanes) {
    if (l->pool) l->pool->start(l->spec.threads, l->spec.name.c_str(), opts.handler_stack_bytes);
  }
  for (auto& s : shards) s->guard.emplace(s->io.get_executor());
  for (auto& a : acceptors) {
    if (a->tcp_acc) accept_next<tcp>(*a, *a->tcp_acc);
    if (a->unix_acc) accept_next<unix_proto>(*a, *a->unix_acc);
  }
  for (std::size_t i = 0; i < shards.size(); ++i) {
    shards[i]->thread = std::thread([&shard = *shards[i], i] {
      name_thread(fmt::format("http-io-{}", i));
      for (;;) {
        try {
          shard.run();
          return;
        } catch (const std::exception& e) {
          log::error("http io thread caught an exception", {{"error", e.what()}});
        }
      }
    });
  }
  return {};
}

Status Server::Impl::shutdown(Clock::time_point deadline) {
  std::lock_guard once(shutdown_mu);
  if (shutdown_result) return *shutdown_result;
  shutting_down.store(true);
  stop.request_stop();

  bool was_started;
  {
    std::lock_guard lock(mu);
    was_started = started;
  }
  if (!was_started) {
    close_acceptors();
    shutdown_result = Status{};
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
    return *shutdown_result;
  }

  // Acceptors belong to the I/O threads; close them there and wait for it.
  {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(main_io(), [this, &closed] {
      close_acceptors();
      closed.set_value();
    });
    done.wait();
  }
  // Idle connections close now, before the deadline counts: a server with
  // nothing in flight shuts down cleanly even with no time given.
  {
    auto list = session_list();
    auto left = std::make_shared<std::atomic<std::size_t>>(list.size());
    auto all_seen = std::make_shared<std::promise<void>>();
    auto seen = all_seen->get_future();
    if (list.empty()) all_seen->set_value();
    for (auto& s : list) {
      s->on_shutdown([left, all_seen] {
        if (left->fetch_sub(1) == 1) all_seen->set_value();
      });
    }
    seen.wait();
  }

  Status result;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [this] { return sessions.empty(); })) {
      std::size_t left = sessions.size();
      lock.unlock();
      result =
          fail(ErrorCode::Timeout,
               fmt::format("http server shutdown: deadline passed with {} connection(s) still active", left));
      for (auto& s : session_list()) s->force_close();
      lock.lock();
      // Closing is quick work on the I/O threads; the wait is for them to run it.
      cv.wait(lock, [this] { return sessions.empty(); });
    }
  }

  // A handler past the deadline may never return, and a handler that called this
  // cannot wait for itself: then the destructor joins the pool.
  if (result && !is_worker()) {
    stop_lanes(true);
  } else {
    stop_lanes(false);
  }
  stop_io();

  shutdown_result = result;
  std::lock_guard lock(mu);
  stopped = true;
  cv.notify_all();
  return result;
}

void Server::Impl::stop_io() {
  for (auto& s : shards) {
    s->guard.reset();
    s->io.stop();
  }
  for (auto& s : shards) {
    if (s->thread.joinable()) s->thread.join();
  }
}

Server::Impl::~Impl() {
  shutdown(Clock::now());
  stop_lanes(true);
  stop_io();
  close_acceptors();
  {
    std::lock_guard lock(mu);
    sessions.clear();
    acceptors.clear();
  }
  // Destroys the handlers still queued and the sessions they hold, before the
  // members those sessions refer to.
  for (auto& s : shards) s->drop_done();
  shards.clear();
}

// --- Server ---------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

Status Server::listen_tcp(std::string_view host_port) {
  return impl_->listen_tcp(host_port);
}
Status Server::listen_unix(const std::string& path) {
  return impl_->listen_unix(path);
}

std::vector<ListenerInfo> Server::listeners() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ListenerInfo> out;
  for (const auto& a : impl_->acceptors) out.push_back(a->info);
  return out;
}

Status Server::start() {
  return impl_->start();
}

Status Server::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
  return {};
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  return wait();
}

Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

Status Server::shutdown(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  return impl_->shutdown(timeout > std::chrono::nanoseconds::zero()
                             ? now + std::chrono::duration_cast<Clock::duration>(timeout)
                             : now);
}

std::stop_token Server::stop_token() const {
  return impl_->stop.get_token();
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t Server::idle_connection_count() const {
  return impl_->idle_connections.load(std::memory_order_relaxed);
}

std::uint64_t Server::refused_connection_count() const {
  return impl_->refused_connections.load(std::memory_order_relaxed);
}

std::uint64_t Server::lane_full_count() const {
  return impl_->lane_full.load(std::memory_order_relaxed);
}

}  // namespace platform::http
