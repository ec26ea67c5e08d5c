// HTTP/1.1 server over Boost.Asio/Beast.
//
// Shape of use:
//
//   http::Server server(options, handler);
//   if (auto st = server.listen_tcp("127.0.0.1:9081"); !st) ...   // or listen_unix(path)
//   server.start();                       // I/O threads and handler pool run from here
//   ... server.wait() on some thread      // returns once shut down (or serve() = start + wait)
//   auto st = server.shutdown(timeout);   // graceful; an error when the deadline passed first
//
// I/O threads read requests and write answers; every complete request is run on
// one of the handler lanes: a set of threads of its own (so that a handler may
// block on a database or an outbound call) with a bounded queue, or, for a lane
// of no threads, right on the I/O thread (only for handlers that never block).
// The lane of a request is picked by lane_of on the I/O thread; one lane, made
// of handler_threads and handler_queue, serves all when no lanes are given.
// Before a request goes to a lane of threads, inline_ready may claim it for
// the I/O thread: a request whose answer needs no blocking work (a cached
// answer) is then answered there, without two thread wake-ups. A
// request whose lane is full is answered at once on the I/O thread by
// on_lane_full, else with a plain-text 503. The handler writes into a buffered
// ResponseWriter; the answer (with Content-Length computed here) goes out when
// the handler returns, or, for a deferred answer, when Deferred::finish() is
// called.
//
// Each request handled off its I/O thread (on a lane, kept waiting, or
// deferred) carries a stop token of its own in Request::stop, requested when
// its client goes away meanwhile (the I/O thread watches the connection for a
// hang-up, closing, half-closing or reset, without reading pipelined bytes)
// or when a forced shut-down closes the connection; a graceful drain lets it
// run. Server::stop_token, by contrast, is requested as soon as any shut-down
// begins.
//
// Timeouts (zero or negative = none):
// - read_header_timeout: from the start of a request (the connection's accept for
//   the first one, the first byte for later ones) to the end of its header;
// - read_timeout: from the same start to the end of its body;
// - write_timeout: for sending one answer;
// - idle_timeout: waiting for the next request on a kept-alive connection.
// A request that times out while being read is dropped without an answer.
//
// Connections: past max_connections open ones a new connection is closed as
// soon as it is accepted; past max_idle_connections kept-alive connections
// waiting for their next request, the one that has waited longest is closed.
//
// Errors answered by the server itself, each closing the connection: 400 for a
// malformed request (request line, headers, chunking, target), 431 for a header
// past max_header_bytes, 413 for a body past max_body_bytes (a declared length
// past it is refused before any body byte is read; a chunked body as soon as it
// grows past it). With hand_on_oversized_bodies the over-limit request goes to
// its handler instead, marked body_too_large, so that the application answers it
// in its own form; its connection closes after that answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A request kept waiting on its I/O thread, with no handler thread, for what
// its handler will need (a database answer read without blocking): see
// ServerOptions::start_wait. Every call is made on that I/O thread.
class IoWait {
 public:
  virtual ~IoWait() = default;
  // fn runs once, on the I/O thread, when fd is ready to read (to write, when
  // write is true) or has failed or hung up. One watch at a time: a new one
  // replaces one still pending, whose fn then never runs. The descriptor stays
  // the caller's: the server never closes it.
  virtual void watch(int fd, bool write, std::function<void()> fn) = 0;
  // fn runs once, on the I/O thread, at t (at once when t has passed). One
  // alarm at a time, as for watch.
  virtual void alarm(std::chrono::steady_clock::time_point t, std::function<void()> fn) = 0;
  // Ends the wait, once (later calls do nothing), dropping a pending watch and
  // alarm: the request runs now on this thread as one that inline_ready
  // claimed (here), or goes to its lane (a full lane answers as on_lane_full).
  virtual void resume(bool here) = 0;
  // Whether the wait has ended (resumed, or dropped with its connection).
  virtual bool ended() const = 0;
};

// A set of handler threads with its own queue.
struct HandlerLane {
  std::string name{"http-handler"};  // thread name (at most 15 bytes are kept)
  // 0: handlers of this lane run on the I/O thread, so they must never block.
  int threads = 16;
  // Requests that may wait for a thread of this lane while all of them are busy;
  // 0: none waits, a request is taken only when a thread is free for it.
  std::size_t queue = 1024;
};

struct ServerOptions {
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
  // The most body bytes the server reads for one request.
  std::uint64_t max_body_bytes = 64ull << 20;
  // See above: the handler answers an over-limit body, not the server.
  bool hand_on_oversized_bodies = false;
  bool keep_alive = true;
  int io_threads = 2;
  // Open connections (0: no limit) and kept-alive ones waiting for their next
  // request (0: no limit). The idle limit is shared out evenly among the I/O
  // threads, each of which closes its own longest-waiting connection first.
  std::size_t max_connections = 0;
  std::size_t max_idle_connections = 0;
  // The one lane used when lanes is empty.
  int handler_threads = 16;
  std::size_t handler_queue = 1024;
  std::vector<HandlerLane> lanes{};
  // The lane of a complete request (an index into lanes; a larger one means the
  // last lane). Runs on the I/O thread: keep it cheap, it must not block.
  std::function<std::size_t(const Request&)> lane_of{};
  // Runs on the I/O thread for a request bound for a lane of threads: true when
  // the handler can answer it there without blocking, with whatever that needs
  // reserved in the request's inline_state (freed as soon as the handler
  // returns); false, having changed nothing, sends it to its lane. It must
  // not block, and a handler it claims a request for must neither block nor defer.
  std::function<bool(Request&)> inline_ready{};
  // Runs on the I/O thread for a request bound for a lane of threads that
  // inline_ready did not claim: true when it has begun a wait for what the
  // request's handler needs (kept in inline_state), which it ends with
  // resume; false, having changed nothing, sends the request to its lane. It
  // must not block. The request counts as in progress while it waits (a
  // graceful shut-down waits for it); a connection force-closed meanwhile
  // ends the wait without running the request, dropping its callbacks and
  // the request, inline_state with it.
  std::function<bool(Request&, const std::shared_ptr<IoWait>&)> start_wait{};
  // Answers, on the I/O thread, a request whose lane is full; it must not block.
  // Unset: a plain-text 503 "server busy".
  Handler on_lane_full{};
  // Stack of each handler thread; 0: the system's default.
  std::size_t handler_stack_bytes = 0;
};

struct ListenerInfo {
  std::string network{};  // "tcp" or "unix"
  std::string address{};  // "127.0.0.1:9081" (the bound port when 0 was asked) or the socket path
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Force-closes whatever is still open and waits for running handlers to return.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" ("127.0.0.1:9081", "[::1]:0", "localhost:8080",
  // ":9081" for every interface).
  Status listen_tcp(std::string_view host_port);
  // Listens on a Unix socket: a stale socket file at the path is removed first (any
  // other kind of file is refused), the new socket gets mode 0660 and is removed
  // again when the server shuts down.
  Status listen_unix(const std::string& path);
  std::vector<ListenerInfo> listeners() const;

  // Starts the I/O threads and the handler pool and begins accepting. Once only.
  Status start();
  // Blocks until the server has shut down (then returns success).
  Status wait();
  // start() and wait().
  Status serve();

  // Graceful shut-down: stop accepting, close idle connections at once, let
  // requests in progress (deferred ones included) finish and send their answers,
  // each on a connection that then closes. When the deadline passes first, the
  // remaining connections are force-closed and a Timeout error is returned.
  // A later call returns the first call's result. Called from a handler, it waits
  // for that handler's own request too, so run it elsewhere.
  Status shutdown(std::chrono::steady_clock::time_point deadline);
  Status shutdown(std::chrono::nanoseconds timeout);

  // Requested when shutdown begins, so long waits can end early (the work of
  // one request stops on its own Request::stop instead).
  std::stop_token stop_token() const;
  // Open connections (idle, reading, handling or writing).
  std::size_t connection_count() const;
  // Kept-alive connections waiting for their next request.
  std::size_t idle_connection_count() const;
  // Connections closed at accept because max_connections were open.
  std::uint64_t refused_connection_count() const;
  // Requests answered by on_lane_full (or the plain 503) because their lane was full.
  std::uint64_t lane_full_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
