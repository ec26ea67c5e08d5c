// Loopback HTTPS servers for clients that must check certificates: a
// throwaway CA (made once with the openssl command) that signs a server
// certificate for localhost and 127.0.0.1, and a stub server that speaks TLS
// 1.3 only, reads each request whole (head and body), records it and answers
// what its handler says.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace meshd_test {

// Creates a test CA with a server certificate and serves HTTPS from them on a free loopback port.
// The CA's make must succeed before an HTTPSStub is built, because the stub's constructor loads
// the files; start then begins accepting. Each connection gets a thread that reads one request,
// records it and sends the handler's answer. The handler, the recorded requests and the thread
// list are shared between threads under one mutex.
class ThrowawayCA {
 public:
  // False when openssl failed; the files stay until the object goes.
  bool make(const std::string& dir) {
    // Set before openssl runs, so the destructor also cleans up after a failed attempt. The
    // destructor removes this directory with everything in it, so give it one that holds nothing
    // else.
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    // Each command needs the files of those before it, and && stops at the first that fails.
    return run("openssl req -x509" + ec +
               " -days 2 -subj /CN=throwaway-test-ca -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
               dir_ + "/ca.key -out " + caFile() + quiet) &&
           run("openssl req" + ec + " -subj /CN=localhost -keyout " + keyFile() + " -out " + dir_ +
               "/server.csr" + quiet) &&
           run("openssl x509 -req -in " + dir_ + "/server.csr -CA " + caFile() + " -CAkey " + dir_ +
               "/ca.key -CAcreateserial -days 2 -extfile " + dir_ + "/server.ext -out " + certFile() + quiet);
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server.key"; }
  ~ThrowawayCA() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string dir_;
};

struct StubRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// The cast to unsigned char is needed because tolower is undefined for negative char values other
// than EOF.
inline std::string stubLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class HTTPSStub {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  // Throws if the certificate files cannot be loaded. The socket already listens when this
  // returns, so the port is known before start, and clients that connect early wait in the
  // backlog.
  explicit HTTPSStub(const ThrowawayCA& ca) {
    // A client that offers TLS 1.2 at most fails in the handshake and never reaches the handler.
    SSL_CTX_set_min_proto_version(ssl_.native_handle(), TLS1_3_VERSION);
    ssl_.use_certificate_chain_file(ca.certFile());
    ssl_.use_private_key_file(ca.keyFile(), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  // Can be swapped while the stub runs. Requests that find no handler get a 404.
  void handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Call it once: assigning over a thread that is still running ends the process.
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Compares exactly, query included: "/a" does not find a request for "/a?x=1". It filters a
  // copy, so the lock is not held meanwhile.
  std::vector<StubRequest> requestsTo(const std::string& method, const std::string& target) const {
    std::vector<StubRequest> out;
    for (auto& r : requests())
      if (r.method == method && r.target == target) out.push_back(r);
    return out;
  }
  // Shutting the listening socket down wakes accept. The accept thread is joined first so that
  // connections_ is complete, then each connection is waited for, as it still uses the members.
  ~HTTPSStub() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
  }

 private:
  // Each connection on its own thread: a handler that calls back into a
  // node which then fetches from this stub must not wait behind itself.
  void serve() {
    while (!stopping_) {
      // Shared ownership lets the thread's lambda be copied and still move the socket itself out
      // into answer.
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, socket] { answer(std::move(*socket)); });
    }
  }

  void answer(boost::asio::ip::tcp::socket socket) {
    timeval limit{10, 0};  // a client that stalls does not hold the stub
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(socket), ssl_);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::asio::streambuf buf;
    // The read may go past the blank line; the bytes after headLen are the first part of the body.
    std::size_t headLen = boost::asio::read_until(tls, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    StubRequest req;
    std::string head = all.substr(0, headLen);
    req.body = all.substr(headLen);
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    req.method = line.substr(0, line.find(' '));
    req.target = line.substr(line.find(' ') + 1);
    req.target = req.target.substr(0, req.target.find(' '));
    // Starts after the request line and takes one line at a time. "Host: a:1" splits at its first
    // colon into "host" and "a:1". The closing blank line has no colon and is skipped, and a
    // repeated name keeps its last value.
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
      std::size_t end = head.find("\r\n", pos);
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[stubLower(h.substr(0, colon))] = value;
    }
    std::size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    // Asks for no more than the bytes still missing. If the client goes away first, the request is
    // dropped, neither recorded nor answered.
    while (req.body.size() < want) {
      char chunk[8192];
      std::size_t n =
          tls.read_some(boost::asio::buffer(chunk, std::min(sizeof(chunk), want - req.body.size())), ec);
      if (ec) return;
      req.body.append(chunk, n);
    }
    // The handler is copied so that it runs without the lock and may call requests(). Several
    // connections can be in it at once, so it must be thread-safe.
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      h = handler_;
    }
    StubAnswer a = h ? h(req) : StubAnswer{404, R"({"status":"error"})"};
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.contentType +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\n\r\n" + a.body;
    // An error here is ignored, as the client may have left and the request is already recorded.
    boost::asio::write(tls, boost::asio::buffer(out), ec);
    tls.shutdown(ec);
  }

  // Declared before acceptor_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  // Atomic because the destructor sets it while the accept thread reads it without the lock.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<StubRequest> seen_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace meshd_test
