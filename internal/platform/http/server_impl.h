// The server's shared state: its I/O threads, its lanes of handler threads,
// its listeners and its open connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/exchange.h"
#include "platform/http/handoff_pool.h"
#include "platform/http/io_types.h"
#include "platform/http/server.h"
#include "platform/http/shard.h"
#include "platform/log/log.h"

namespace platform::http {

using server_internal::Exchange;
using server_internal::SessionBase;
using server_internal::Shard;

// One lane of handler threads; no pool for a lane whose handlers run on the
// I/O thread.
struct Lane {
  HandlerLane spec;
  std::unique_ptr<HandOffPool<std::shared_ptr<Exchange>>> pool;
};

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    int n = std::max(opts.io_threads, 1);
    for (int i = 0; i < n; ++i) {
      auto shard = std::make_unique<Shard>();
      if (opts.max_idle_connections > 0) {
        std::size_t cap = opts.max_idle_connections;
        auto shards_n = static_cast<std::size_t>(n), at = static_cast<std::size_t>(i);
        shard->idle_cap = cap / shards_n + (at < cap % shards_n ? 1 : 0);
      }
      shard->idle_total = &idle_connections;
      shards.push_back(std::move(shard));
    }
    if (opts.lanes.empty()) {
      opts.lanes.push_back(
          HandlerLane{"http-handler", std::max(opts.handler_threads, 1), opts.handler_queue});
    }
    for (const auto& spec : opts.lanes) {
      auto lane = std::make_unique<Lane>();
      lane->spec = spec;
      if (spec.threads > 0) {
        lane->pool = std::make_unique<HandOffPool<std::shared_ptr<Exchange>>>(
            spec.queue, [this](std::shared_ptr<Exchange>& ex) { run_exchange(ex); });
      }
      lanes.push_back(std::move(lane));
    }
  }
  ~Impl();

  struct Acceptor {
    ListenerInfo info;
    std::unique_ptr<tcp::acceptor> tcp_acc;
    std::unique_ptr<unix_proto::acceptor> unix_acc;
    std::unique_ptr<asio::steady_timer> retry;
    std::string unix_path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Status listen_tcp(std::string_view host_port);
  Status listen_unix(const std::string& path);
  Status start();
  Status shutdown(Clock::time_point deadline);
  void close_acceptors();
  template <class Proto>
  void accept_next(Acceptor& a, typename Proto::acceptor& acc);
  void add_session(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
    open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  void remove_session(SessionBase* s) {
    std::shared_ptr<SessionBase> keep;  // released outside the lock
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(s);
      if (it == sessions.end()) return;
      keep = std::move(it->second);
      sessions.erase(it);
      open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
  // Whether a new connection must be closed at once; counts it then.
  bool refuse_connection() {
    if (opts.max_connections == 0 || open_connections.load(std::memory_order_relaxed) < opts.max_connections)
      return false;
    std::uint64_t n = refused_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first one, then one line per thousand, so a flood does not flood the log.
    if (n == 1 || n % 1000 == 0) {
      log::warn(
          "http connection refused: too many open connections",
          {{"max_connections", static_cast<std::uint64_t>(opts.max_connections)}, {"refused_total", n}});
    }
    return true;
  }
  // Whether inline_ready claims the request for the I/O thread; a failing hook
  // claims nothing and sends the request on to its lane.
  bool claim_inline(Request& r) {
    bool claimed = false;
    try {
      claimed = opts.inline_ready(r);
    } catch (const std::exception& e) {
      log::error("http inline check failed", {{"error", e.what()}, {"path", r.path}});
    } catch (...) {
      log::error("http inline check failed", {{"error", "unknown exception"}, {"path", r.path}});
    }
    if (!claimed) r.inline_state.reset();
    return claimed;
  }
  // Whether start_wait began a wait for the request; a failing hook began none.
  bool begin_wait(Request& r, const std::shared_ptr<IoWait>& wait) {
    try {
      return opts.start_wait(r, wait);
    } catch (const std::exception& e) {
      log::error("http wait start failed", {{"error", e.what()}, {"path", r.path}});
    } catch (...) {
      log::error("http wait start failed", {{"error", "unknown exception"}, {"path", r.path}});
    }
    return false;
  }
  Lane& lane_for(const Request& r) {
    std::size_t i = opts.lane_of ? opts.lane_of(r) : 0;
    return *lanes[std::min(i, lanes.size() - 1)];
  }
  // Runs the handler (or another one) on the calling thread; the answer goes
  // to the connection unless the handler deferred it.
  void run_exchange(std::shared_ptr<Exchange>& task, const Handler& h);
  bool is_worker() const {
    return std::any_of(lanes.begin(), lanes.end(),
                       [](const auto& l) { return l->pool && l->pool->is_worker(); });
  }
  std::vector<std::shared_ptr<SessionBase>> session_list() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    out.reserve(sessions.size());
    for (auto& [_, s] : sessions) out.push_back(s);
    return out;
  }
  void run_exchange(std::shared_ptr<Exchange>& task) { run_exchange(task, handler); }
  // The I/O thread of the next connection: round robin.
  Shard& next_shard() { return *shards[shard_turn.fetch_add(1, std::memory_order_relaxed) % shards.size()]; }
  asio::io_context& main_io() { return shards.front()->io; }
  void stop_io();
  void stop_lanes(bool join);

  ServerOptions opts;
  Handler handler;
  // Before the lanes, so that they go after them: handlers hand answers to shards.
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> shard_turn{0};
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> idle_connections{0};
  std::atomic<std::uint64_t> refused_connections{0};
  std::atomic<std::uint64_t> lane_full{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> sessions;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> shutting_down{false};
  std::stop_source stop;

  std::mutex shutdown_mu;  // one shut-down at a time
  std::optional<Status> shutdown_result;
};

}  // namespace platform::http
