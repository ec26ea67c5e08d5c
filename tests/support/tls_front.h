// An HTTPS front on loopback for one plain-HTTP meshd: a throwaway
// self-signed certificate for localhost and 127.0.0.1 (made with the openssl
// command), and a thread that answers each TLS connection's one GET with what
// meshd answers at the same path.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/meshd_process.h"

namespace meshd_test {

class TLSFront {
 public:
  // Certificate files under a fresh directory; false when openssl failed.
  bool makeCertificate() {
    dir_ = (std::filesystem::temp_directory_path() / ("tls_front_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        keyFile() + " -out " + certFile() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::string certFile() const { return dir_ + "/cert.pem"; }
  std::string keyFile() const { return dir_ + "/key.pem"; }

  // Listens on a free loopback port and forwards to the node.
  bool start(const MeshdProcess& node) {
    node_ = &node;
    ssl_.use_certificate_chain_file(certFile());
    ssl_.use_private_key_file(keyFile(), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  int port() const { return port_; }
  // Until cleared, the whole answer (head and body) for a request path, given
  // instead of meshd's when it is not empty.
  void answerWith(std::function<std::string(const std::string& path)> raw) {
    std::lock_guard lock(mu_);
    raw_ = std::move(raw);
  }
  std::string baseURL() const { return "https://localhost:" + std::to_string(port_); }

  ~TLSFront() {
    stopping_ = true;
    // Wakes the accept that blocks in the serving thread.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      timeval limit{10, 0};  // a client that stalls does not hold the front
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(socket), ssl_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::asio::streambuf buf;
      boost::asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::function<std::string(const std::string&)> raw;
      {
        std::lock_guard lock(mu_);
        raw = raw_;
      }
      if (std::string given = raw ? raw(path) : std::string(); !given.empty()) {
        boost::asio::write(tls, boost::asio::buffer(given), ec);
        tls.shutdown(ec);
        continue;
      }
      Answer a = node_->request("GET", path);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      boost::asio::write(tls, boost::asio::buffer(out), ec);
      tls.shutdown(ec);
    }
  }

  std::string dir_;
  const MeshdProcess* node_ = nullptr;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::function<std::string(const std::string&)> raw_;
  std::thread thread_;
};

}  // namespace meshd_test
