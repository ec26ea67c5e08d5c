// Helpers of the HTTP tests: a server on a loopback port, a raw socket client, a gate.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace platform::http::testing {

using namespace std::chrono_literals;

// A one-way signal between threads.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits at most a generous safety span so that a broken test fails instead of hanging.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Opens the gate when the scope ends, so a failed assertion does not leave
  // a held call waiting out the safety span.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A started server on 127.0.0.1 and an ephemeral port.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions opts = {})
      : server_(std::make_unique<Server>(opts, std::move(handler))) {
    auto st = server_->listen_tcp("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().message();
    auto st2 = server_->start();
    EXPECT_TRUE(st2);
    port_ = port_of(server_->listeners().at(0).address);
  }
  ~TestServer() {
    if (server_) (void)server_->shutdown(10s);
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Destroys the server (waiting for running handlers).
  void reset() { server_.reset(); }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// A blocking socket for talking raw HTTP. Reads give up after a safety span.
class RawConn {
 public:
  static RawConn tcp(std::uint16_t port) {
    RawConn c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connected_ = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    c.set_timeout();
    return c;
  }
  static RawConn unix_socket(const std::string& path) {
    RawConn c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    c.connected_ = ::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    c.set_timeout();
    return c;
  }

  RawConn() = default;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), connected_(o.connected_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
  }
  RawConn& operator=(RawConn&&) = delete;
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  // Ways a client goes away: no more sending (its answer still welcome),
  // closing, and closing with a reset.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes (or the safety span runs out).
  std::string read_all() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the peer closed: true on end of stream or reset, false on data or the safety span.
  bool peer_closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) {
      pending_.push_back(c);
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // One answer: header block and a Content-Length body (none for HEAD when head is set).
  std::string read_response(bool head = false) {
    std::string& data = pending_;
    char buf[4096];
    auto fill = [&]() {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        std::string out = std::move(data);
        data.clear();
        return out;
      }
    }
    end += 4;
    std::size_t length = 0;
    std::string lower;
    for (char ch : data.substr(0, end))
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos && !head) {
      length = std::stoul(lower.substr(p + 17));
    }
    while (data.size() < end + length) {
      if (!fill()) break;
    }
    std::string out = data.substr(0, std::min(data.size(), end + length));
    data.erase(0, out.size());
    return out;
  }

 private:
  void set_timeout() {
    timeval tv{};
    tv.tv_sec = 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

}  // namespace platform::http::testing
