// A keep-alive HTTP/1.1 GET client on one loopback TCP connection, for load
// runs: it sends a bare request and reads the status line, Content-Length and
// body, so that the client's own cost per request stays near pgbench's and a
// run measures the node rather than the client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace bench {

class leanHTTP {
 public:
  // base: "http://127.0.0.1:PORT" (a loopback IPv4 address and a port).
  explicit leanHTTP(std::string_view base) {
    if (base.starts_with("http://")) base.remove_prefix(7);
    const auto colon = base.rfind(':');
    host_ = std::string(base.substr(0, colon));
    port_ = static_cast<uint16_t>(std::atoi(std::string(base.substr(colon + 1)).c_str()));
  }
  ~leanHTTP() { drop(); }
  leanHTTP(const leanHTTP&) = delete;
  leanHTTP& operator=(const leanHTTP&) = delete;

  // The answer's status (its body in *body when given), or nothing when the
  // exchange failed; the next call connects afresh.
  std::optional<int> get(std::string_view path, std::string* body = nullptr) {
    if (fd_ < 0 && !connectNow()) return std::nullopt;
    request_.assign("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n\r\n");
    if (!sendAll(request_)) return fail();
    buf_.clear();
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return fail();
    const std::string_view head(buf_.data(), headEnd + 2);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail();
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::optional<size_t> length;
    bool close = false;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      const auto sep = line.find(':');
      if (sep == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, sep);
      std::string_view value = line.substr(sep + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (platform::http::iequals(name, "content-length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (platform::http::iequals(name, "connection") && platform::http::iequals(value, "close")) close = true;
    }
    if (!length) return fail();
    const size_t bodyStart = headEnd + 4;
    while (buf_.size() < bodyStart + *length)
      if (!readMore()) return fail();
    if (body) body->assign(buf_, bodyStart, *length);
    if (close) drop();
    return status;
  }

 private:
  bool connectNow() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      drop();
      return false;
    }
    return true;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool readMore() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  std::optional<int> fail() {
    drop();
    return std::nullopt;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string host_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::string request_, buf_;
};

}  // namespace bench
