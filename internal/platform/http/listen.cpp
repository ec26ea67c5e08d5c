/*
 * Opens the server's TCP and Unix listening sockets, accepts connections on them and closes them
 * again. listen_tcp and listen_unix each build an Acceptor and add it to acceptors under mu; on a
 * started server they also arm its first accept. From there accept_next keeps itself going: its
 * handler arms the next accept, at once or after a pause when accepting failed. Listening sockets
 * and retry timers use main_io(), while an accepted socket belongs to a shard's io.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/addresses.h"
#include "platform/http/server_impl.h"
#include "platform/http/session.h"
#include "platform/log/log.h"

namespace platform::http {

using server_internal::endpoint_text;
using server_internal::Session;
using server_internal::split_host_port;

// Resolves the name, which blocks the caller, then tries the addresses in order and keeps the
// first that can be opened, bound and listened on. If none can, the last address's error is the
// one reported.
Status Server::Impl::listen_tcp(std::string_view host_port) {
  auto hp = split_host_port(host_port);
  if (!hp) return fail(hp.error().wrap(fmt::format("listen tcp {}", host_port)));
  auto& [host, port] = *hp;
  if (port.empty())
    return fail(ErrorCode::InvalidArgument, fmt::format("listen tcp {}: missing port", host_port));
  try {
    tcp::resolver resolver(main_io());
    sys_error ec;
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail(ErrorCode::Io,
                  fmt::format("listen tcp {}: {}", host_port, ec ? ec.message() : "no address"));
    }
    // For a name, prefer IPv4 as the usual resolver order does; for no host, the
    // IPv6 wildcard that also takes IPv4.
    std::vector<tcp::endpoint> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    const bool no_host = host.empty();  // a structured binding is not captured before clang 16
    std::stable_sort(eps.begin(), eps.end(), [&](const tcp::endpoint& a, const tcp::endpoint& b) {
      return no_host ? (a.address().is_v6() && !b.address().is_v6())
                     : (a.address().is_v4() && !b.address().is_v4());
    });
    std::string last_error;
    for (const auto& ep : eps) {
      auto acc = std::make_unique<tcp::acceptor>(main_io());
      acc->open(ep.protocol(), ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
      acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      auto a = std::make_unique<Acceptor>();
      a->info.network = "tcp";
      // Read back from the socket, so a request for port 0 shows the port the system chose.
      a->info.address = endpoint_text(acc->local_endpoint());
      a->tcp_acc = std::move(acc);
      a->retry = std::make_unique<asio::steady_timer>(main_io());
      std::lock_guard lock(mu);
      // Checked under mu, which close_acceptors also takes, so no acceptor is added while its loop
      // runs.
      if (shutting_down.load()) return fail(ErrorCode::Unavailable, "listen: server is shutting down");
      acceptors.push_back(std::move(a));
      if (started) accept_next<tcp>(*acceptors.back(), *acceptors.back()->tcp_acc);
      return {};
    }
    return fail(ErrorCode::Io, fmt::format("listen tcp {}: {}", host_port, last_error));
  } catch (const std::exception& e) {
    return fail(ErrorCode::Io, fmt::format("listen tcp {}: {}", host_port, e.what()));
  }
}

Status Server::Impl::listen_unix(const std::string& path) {
  if (path.empty()) return fail(ErrorCode::InvalidArgument, "listen unix: empty socket path");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused here even when it points to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(ErrorCode::AlreadyExists,
                  fmt::format("listen unix {}: a file that is not a socket is in the way", path));
    }
    ::unlink(path.c_str());  // a stale socket; if it stays, bind says so
  }
  try {
    auto acc = std::make_unique<unix_proto::acceptor>(main_io());
    sys_error ec;
    // The endpoint constructor throws for a path too long for a socket address; the catch below
    // turns that into an Io error.
    unix_proto::endpoint ep(path);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorCode::Io, fmt::format("listen unix {}: {}", path, ec.message()));
    if (::chmod(path.c_str(), 0660) != 0) {
      // Saved first, since close and unlink may change errno.
      int err = errno;
      acc->close(ec);
      ::unlink(path.c_str());
      return fail(ErrorCode::Io, fmt::format("listen unix {}: chmod: {}", path, std::strerror(err)));
    }
    auto a = std::make_unique<Acceptor>();
    // Device and inode identify the file bind made; close_acceptors compares them before it
    // unlinks the path.
    if (::lstat(path.c_str(), &st) == 0) {
      a->dev = st.st_dev;
      a->ino = st.st_ino;
    }
    a->info.network = "unix";
    a->info.address = path;
    a->unix_path = path;
    a->unix_acc = std::move(acc);
    a->retry = std::make_unique<asio::steady_timer>(main_io());
    std::lock_guard lock(mu);
    if (shutting_down.load()) return fail(ErrorCode::Unavailable, "listen: server is shutting down");
    acceptors.push_back(std::move(a));
    if (started) accept_next<unix_proto>(*acceptors.back(), *acceptors.back()->unix_acc);
    return {};
  } catch (const std::exception& e) {
    return fail(ErrorCode::Io, fmt::format("listen unix {}: {}", path, e.what()));
  }
}

template <class Proto>
void Server::Impl::accept_next(Acceptor& a, typename Proto::acceptor& acc) {
  Shard& shard = next_shard();
  // The handler holds a and acc by reference, so the Acceptor must outlive it; acceptors holds it
  // by unique_ptr, so its address stays the same when the vector grows.
  acc.async_accept(shard.io.get_executor(),
                   [this, &a, &acc, &shard](sys_error ec, typename Session<Proto>::Socket sock) {
                     if (ec == asio::error::operation_aborted || !acc.is_open()) return;
                     if (ec) {
                       // Out of descriptors and the like: back off a little instead of spinning.
                       log::warn("http accept failed", {{"addr", a.info.address}, {"error", ec.message()}});
                       a.retry->expires_after(std::chrono::milliseconds(50));
                       a.retry->async_wait([this, &a, &acc](sys_error tec) {
                         // cancel cannot stop a wait that has already expired and whose handler is
                         // queued, so the acceptor is checked as well as the error.
                         if (!tec && acc.is_open()) accept_next<Proto>(a, acc);
                       });
                       return;
                     }
                     if (shutting_down.load()) {
                       sys_error ig;
                       sock.close(ig);
                       return;
                     }
                     // Only this connection is dropped; the next accept is armed as usual.
                     if (refuse_connection()) {
                       sys_error ig;
                       sock.close(ig);
                       accept_next<Proto>(a, acc);
                       return;
                     }
                     auto s = std::make_shared<Session<Proto>>(*this, shard, std::move(sock), a.info.address);
                     add_session(s);
                     s->start();
                     accept_next<Proto>(a, acc);
                   });
}

// The closed acceptors stay in the vector, because handlers still queued refer to them. A second
// call does no harm: the path is cleared by the first, so a later file there is left alone.
void Server::Impl::close_acceptors() {
  std::lock_guard lock(mu);
  for (auto& a : acceptors) {
    sys_error ig;
    if (a->tcp_acc) a->tcp_acc->close(ig);
    if (a->unix_acc) a->unix_acc->close(ig);
    if (a->retry) a->retry->cancel();
    if (!a->unix_path.empty()) {
      // Remove the socket file only while it is still the one we made.
      struct stat st {};
      if (::lstat(a->unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == a->dev &&
          st.st_ino == a->ino) {
        ::unlink(a->unix_path.c_str());
      }
      a->unix_path.clear();
    }
  }
}

// Both versions are generated here, so callers need only the template's declaration.
template void Server::Impl::accept_next<tcp>(Acceptor&, tcp::acceptor&);
template void Server::Impl::accept_next<unix_proto>(Acceptor&, unix_proto::acceptor&);

}  // namespace platform::http
