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
// I/O threads read requests and write answers; every complete request is run on a
// separate bounded handler pool, so a handler may block (database, outbound calls).
// A full pool queue answers 503 at once. The handler writes into a buffered
// ResponseWriter; the answer (with Content-Length computed here) goes out when the
// handler returns, or, for a deferred answer, when Deferred::finish() is called.
//
// Timeouts (zero or negative = none):
// - read_header_timeout: from the start of a request (the connection's accept for
//   the first one, the first byte for later ones) to the end of its header;
// - read_timeout: from the same start to the end of its body;
// - write_timeout: for sending one answer;
// - idle_timeout: waiting for the next request on a kept-alive connection.
// A request that times out while being read is dropped without an answer.
//
// Errors answered by the server itself, each closing the connection: 400 for a
// malformed request (request line, headers, chunking, target), 431 for a header
// past max_header_bytes, 413 for a body past max_body_bytes (a declared length
// past it is refused before any body byte is read).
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

struct ServerOptions {
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
  // The most body bytes the server buffers for one request. Route-level limits
  // belong above the server; keep this one larger than those.
  std::uint64_t max_body_bytes = 64ull << 20;
  bool keep_alive = true;
  int io_threads = 2;
  int handler_threads = 16;
  std::size_t handler_queue = 1024;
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

  // Requested when shutdown begins, so long waits can end early.
  std::stop_token stop_token() const;
  // Open connections (idle, reading, handling or writing).
  std::size_t connection_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
