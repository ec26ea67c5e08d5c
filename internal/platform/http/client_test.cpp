/*
 * Runs the HTTP client against live loopback and Unix-socket servers and checks either the error
 * code it reports or what the server echoed back. Ordinary answers come from TestServer or Server
 * handlers, while OneShotServer plays raw byte scripts on its own thread for broken, chunked or
 * TLS connections. HeldAnswers keeps requests unanswered so that timeouts and cancellation can
 * take effect. Handlers run on other threads and capture locals by reference, so those locals are
 * declared before the server that uses them. The TLS test generates its own certificate and offers
 * it to three differently configured clients.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/test_util.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A loopback listener that serves exactly one connection with a fixed script.
class OneShotServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached accept yet. Whatever serve captures by reference must
  // outlive this object.
  explicit OneShotServer(std::function<void(int fd)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The port was left at 0, so the kernel picked a free one; getsockname reads back which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses fd_ as soon as it runs.
    thread_ = std::jthread([this, serve = std::move(serve)] {
      int c = ::accept(fd_, nullptr, nullptr);
      // The accept also fails when the destructor shuts the listener down; the script is then
      // skipped.
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // Joined before the close, so the descriptor number cannot be reused while the thread may
    // still be in accept on it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Reads one request header block.
  static void read_request(int fd) {
    std::string data;
    char buf[1024];
    // A header block may arrive in several pieces, so the search runs over everything collected so
    // far. A peer that closes early ends the wait without an error.
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // client that hung up into an error return instead of a SIGPIPE that would kill the test
      // process.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Keeps deferred answers open until the test lets them go.
class HeldAnswers {
 public:
  void hold(Deferred d) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(d));
  }
  void release_all() {
    std::lock_guard lock(mu_);
    // Finishing under the lock keeps a handler thread from adding to the vector while it is being
    // walked.
    for (auto& d : held_) d.finish();
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Deferred> held_;
};

TEST(Client, TimeoutIsReportedAsTimeout) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  HeldAnswers held;
  TestServer ts([&](Request&, ResponseWriter& rw) { held.hold(rw.defer()); });
  Client client;
  // The handler returns but its answer stays deferred, so only the 100 ms limit can end this call.
  auto r = client.do_request({.url = ts.url("/never"), .timeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout) << r.error().message();
  // The message must name the URL, so that a log line alone tells which call timed out.
  EXPECT_NE(r.error().message().find(ts.url("/never")), std::string::npos);
  held.release_all();
}

TEST(Client, ResponseSizeLimit) {
  TestServer ts(
      [](Request& req, ResponseWriter& rw) { rw.write(std::string(req.path == "/big" ? 10000 : 10, 'z')); });
  Client client;
  // The server declares a length of 10000 here, well over the limit of 100.
  auto big = client.do_request({.url = ts.url("/big"), .max_response_bytes = 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), ErrorCode::TooLarge) << big.error().message();

  // The limit is inclusive: a body of exactly 10000 bytes passes a limit of 10000.
  auto exact = client.do_request({.url = ts.url("/big"), .max_response_bytes = 10000});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 10000u);

  // The handle that hit the limit is fine for the next call.
  auto small = client.do_request({.url = ts.url("/small"), .max_response_bytes = 100});
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->body, std::string(10, 'z'));

  // Without a declared length the limit cuts the transfer off while it streams.
  OneShotServer chunked([](int fd) {
    OneShotServer::read_request(fd);
    OneShotServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1000, 'c');
    for (int i = 0; i < 50; ++i) {
      // The chunk size is hexadecimal: 3e8 is 1000 bytes. Five chunks reach the limit of 5000
      // exactly and the sixth exceeds it, long before the 50 chunks are through.
      OneShotServer::send_all(fd, "3e8\r\n" + chunk + "\r\n");
    }
    OneShotServer::send_all(fd, "0\r\n\r\n");
  });
  auto streamed = client.do_request(
      {.url = "http://127.0.0.1:" + std::to_string(chunked.port()) + "/", .max_response_bytes = 5000});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().code(), ErrorCode::TooLarge) << streamed.error().message();
}

TEST(Client, PinnedNamesGoToTheGivenAddressOnly) {
  // Echoing Host shows that the URL's name is sent, not the address it was pinned to.
  TestServer ts([](Request& req, ResponseWriter& rw) { rw.write(req.header("Host")); });
  Client client;
  const std::string port = std::to_string(ts.port());
  const std::string url = "http://pinned.invalid:" + port + "/x";
  // An entry reads host:port:address. The .invalid domain is reserved and does not resolve, so the
  // call can succeed only through the pin.
  auto pinned = client.do_request({.url = url, .resolve = {"pinned.invalid:" + port + ":127.0.0.1"}});
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->body, "pinned.invalid:" + port);
  // The pin lived with that request only.
  auto unpinned = client.do_request({.url = url, .timeout = 5s});
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().code(), ErrorCode::Unavailable) << unpinned.error().message();
}

TEST(Client, ConnectionFailuresAreUnavailable) {
  // A port that was just free: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With nothing listening on the noted port after the close, the connection attempt is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Client client;
  auto r = client.do_request({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Unavailable) << r.error().message();

  // Here the connection succeeds and the request is read, but the server closes without sending a
  // byte.
  OneShotServer hangs_up([](int fd2) { OneShotServer::read_request(fd2); });
  auto nothing = client.do_request({.url = "http://127.0.0.1:" + std::to_string(hangs_up.port()) + "/"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code(), ErrorCode::Unavailable) << nothing.error().message();

  auto missing_socket =
      client.do_request({.url = "http://localhost/", .unix_socket_path = "/nonexistent/meshd.sock"});
  ASSERT_FALSE(missing_socket);
  EXPECT_EQ(missing_socket.error().code(), ErrorCode::Unavailable) << missing_socket.error().message();
}

TEST(Client, RefusesBadInputBeforeSending) {
  Client client;
  // The name is printed on failure, since the cases share the same assertions.
  struct Case {
    std::string name;
    ClientRequest req;
  };
  std::vector<Case> cases;
  // The loopback port 1 is a target where a connection attempt would normally be refused and give
  // Unavailable. InvalidArgument therefore shows that the request was rejected before connecting.
  cases.push_back({"header value with line break",
                   {.url = "http://127.0.0.1:1/", .headers = Headers{{"X-A", "v\r\nX-Forged: 1"}}}});
  cases.push_back(
      {"header name with space", {.url = "http://127.0.0.1:1/", .headers = Headers{{"Bad Name", "v"}}}});
  cases.push_back({"method with space", {.method = "GET /evil", .url = "http://127.0.0.1:1/"}});
  cases.push_back({"empty url", {.url = ""}});
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed.
  cases.push_back({"not a url", {.url = "http://[::1"}});
  // libcurl itself can handle file and ftp URLs, so refusing them has to be the client's own rule.
  cases.push_back({"other protocol", {.url = "file:///etc/passwd"}});
  cases.push_back({"ftp", {.url = "ftp://127.0.0.1/"}});
  for (const auto& c : cases) {
    auto r = client.do_request(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument) << c.name << ": " << r.error().message();
  }
}

TEST(Client, SendsHeadersAsGivenAndNoneOfCurlsDefaults) {
  TestServer ts([](Request& req, ResponseWriter& rw) {
    std::string seen;
    // One name=value line per header lets the checks match a whole entry, including one with an
    // empty value.
    for (const auto& f : req.headers) seen += f.name + "=" + f.value + "\n";
    rw.write(seen);
  });
  Client client;
  auto r = client.do_request({.method = "POST",
                              .url = ts.url("/h"),
                              .headers = Headers{{"x-orvek-peer-id", "peer-1"}, {"X-Empty", ""}},
                              .body = "payload"});
  ASSERT_TRUE(r) << r.error().message();
  // The name was given in lower case; the server's view of it has canonical capitals.
  EXPECT_NE(r->body.find("X-Orvek-Peer-Id=peer-1\n"), std::string::npos) << r->body;
  // An empty value must still be sent: libcurl takes a plain "Name:" line as an order to leave the
  // header out.
  EXPECT_NE(r->body.find("X-Empty=\n"), std::string::npos) << r->body;
  // By default libcurl labels a POST body as form data, and it may add Expect: 100-continue;
  // neither was asked for.
  EXPECT_EQ(r->body.find("Content-Type"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Expect"), std::string::npos) << r->body;
  // The body "payload" is 7 bytes long.
  EXPECT_NE(r->body.find("Content-Length=7\n"), std::string::npos) << r->body;
}

TEST(Client, RedirectsOnlyWhenAsked) {
  TestServer ts([](Request& req, ResponseWriter& rw) {
    if (req.path == "/from") {
      rw.headers().set("Location", "/to");
      rw.headers().set("X-Hop", "first");
      rw.write_header(302);
      return;
    }
    rw.write("arrived at " + req.path);
  });
  Client client;
  auto stay = client.do_request({.url = ts.url("/from")});
  ASSERT_TRUE(stay);
  // Without the flag a 302 is a normal successful result, and the caller gets its Location to act
  // on.
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->headers.get("Location"), "/to");

  auto follow = client.do_request({.url = ts.url("/from"), .follow_redirects = true});
  ASSERT_TRUE(follow) << follow.error().message();
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "arrived at /to");
  EXPECT_FALSE(follow->headers.has("X-Hop"));  // headers are the final answer's
}

TEST(Client, UnixSocketPerClientAndPerRequest) {
  // The process id in the directory name keeps test runs going on at the same time from using each
  // other's sockets.
  auto dir = std::filesystem::temp_directory_path() / ("meshd-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string a = (dir / "a.sock").string(), b = (dir / "b.sock").string();
  Server sa({}, [](Request&, ResponseWriter& rw) { rw.write("a"); });
  Server sb({}, [](Request&, ResponseWriter& rw) { rw.write("b"); });
  ASSERT_TRUE(sa.listen_unix(a));
  ASSERT_TRUE(sb.listen_unix(b));
  ASSERT_TRUE(sa.start());
  ASSERT_TRUE(sb.start());

  // This path is the client's default; a path in the request overrides it for that call.
  Client client({.unix_socket_path = a});
  auto ra = client.do_request({.url = "http://localhost/"});
  ASSERT_TRUE(ra) << ra.error().message();
  EXPECT_EQ(ra->body, "a");
  auto rb = client.do_request({.url = "http://localhost/", .unix_socket_path = b});
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(rb->body, "b");
  // Asking again without a path must reach the first server, which shows that the override did not
  // stick to the client or its reused connection.
  auto again = client.do_request({.url = "http://localhost/"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "a");

  ASSERT_TRUE(sa.shutdown(5s));
  ASSERT_TRUE(sb.shutdown(5s));
  std::filesystem::remove_all(dir);
}

// --- TLS verification against a self-signed loopback server ---------------------

struct TlsMaterial {
  std::string cert_pem, key_pem;
};

TlsMaterial make_self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("meshd test"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    std::string e(ext);
    auto eq = e.find('=');
    X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &ctx, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(cert, x, -1);
    X509_EXTENSION_free(x);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());

  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data;
    // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
    // freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  TlsMaterial m;
  m.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  m.key_pem =
      to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return m;
}

// Answers one TLS connection with a fixed 200; a client that refuses the
// certificate just ends the handshake.
void serve_tls_once(int fd, const TlsMaterial& m) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // These BIOs read straight from the strings in m without copying, so m must stay alive and
  // unchanged until they are freed.
  BIO* cb = BIO_new_mem_buf(m.cert_pem.data(), static_cast<int>(m.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(m.key_pem.data(), static_cast<int>(m.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, which is why both are still
  // freed at the end.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* ssl = SSL_new(ctx);
  // The descriptor is not handed over: SSL_free leaves it open and OneShotServer closes it.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // Content-Length 6 matches the body "secure".
    std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  SSL_CTX_free(ctx);
}

TEST(Client, TlsIsVerifiedByDefault) {
  TlsMaterial m = make_self_signed();
  auto dir = std::filesystem::temp_directory_path() / ("meshd-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string ca_file = (dir / "ca.pem").string();
  {
    // The certificate alone is written out; the private key stays in memory.
    FILE* f = std::fopen(ca_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(m.cert_pem.data(), 1, m.cert_pem.size(), f);
    std::fclose(f);
  }
  auto url = [](std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };

  {
    // A OneShotServer takes a single connection, so every client below gets its own.
    OneShotServer srv([&](int fd) { serve_tls_once(fd, m); });
    Client strict;
    auto r = strict.do_request({.url = url(srv.port()), .timeout = 20s});
    ASSERT_FALSE(r) << "an unknown certificate must be refused";
    EXPECT_EQ(r.error().code(), ErrorCode::Unavailable) << r.error().message();
  }
  {
    OneShotServer srv([&](int fd) { serve_tls_once(fd, m); });
    // The same certificate is accepted once it is given as the CA file, with the address in it
    // matching the URL.
    Client trusting({.ca_file = ca_file});
    auto r = trusting.do_request({.url = url(srv.port()), .timeout = 20s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "secure");
  }
  {
    OneShotServer srv([&](int fd) { serve_tls_once(fd, m); });
    // No CA file here: the certificate is as unknown as it was to the strict client, and only the
    // switched-off check lets it through.
    Client lax({.verify_tls = false});
    auto r = lax.do_request({.url = url(srv.port()), .timeout = 20s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "secure");
  }
  std::filesystem::remove_all(dir);
}

TEST(Client, PartialAnswersKeepStatusHeadersAndTheFirstBytes) {
  TestServer ts([](Request& req, ResponseWriter& rw) {
    rw.headers().set("X-Kind", "big");
    rw.write(std::string(req.path == "/big" ? 10000 : 10, 'z'));
  });
  Client client;
  auto big =
      client.do_request({.url = ts.url("/big"), .max_response_bytes = 100, .keep_partial_answer = true});
  // With keep_partial_answer the call counts as a success once a head has arrived; the reason the
  // body is short moves to body_error.
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->headers.get("X-Kind"), "big");
  // Of the 10000 bytes exactly the first 100 are kept, as many as the limit allows.
  EXPECT_EQ(big->body, std::string(100, 'z'));
  ASSERT_TRUE(big->body_error.has_value());
  EXPECT_EQ(big->body_error->code(), ErrorCode::TooLarge) << big->body_error->message();

  auto fits =
      client.do_request({.url = ts.url("/big"), .max_response_bytes = 10000, .keep_partial_answer = true});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 10000u);
  EXPECT_FALSE(fits->body_error.has_value());
  // The head is complete no later than the whole answer.
  EXPECT_LE(fits->head_elapsed, fits->elapsed);

  // A body that breaks off after the head: the answer with what came.
  OneShotServer cut([](int fd) {
    OneShotServer::read_request(fd);
    // The head promises 50 bytes but only the 4 of "half" follow before the connection closes.
    OneShotServer::send_all(
        fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\nX-Why: busy\r\n\r\nhalf");
  });
  auto partial = client.do_request({.url = "http://127.0.0.1:" + std::to_string(cut.port()) + "/",
                                    .max_response_bytes = 1000,
                                    .keep_partial_answer = true});
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->status, 503);
  EXPECT_EQ(partial->headers.get("X-Why"), "busy");
  EXPECT_EQ(partial->body, "half");
  ASSERT_TRUE(partial->body_error.has_value());
  EXPECT_EQ(partial->body_error->code(), ErrorCode::Unavailable) << partial->body_error->message();

  // Without an answer head there is nothing to keep.
  OneShotServer hangs_up([](int fd) { OneShotServer::read_request(fd); });
  auto none = client.do_request(
      {.url = "http://127.0.0.1:" + std::to_string(hangs_up.port()) + "/", .keep_partial_answer = true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::Unavailable) << none.error().message();
}

TEST(Client, StopTokenEndsTheExchange) {
  HeldAnswers held;
  TestServer ts([&](Request&, ResponseWriter& rw) { held.hold(rw.defer()); });
  Client client;
  std::stop_source before;
  before.request_stop();
  // The token is already stopped when the call begins, so no later stop event can be relied on to
  // end it.
  auto early = client.do_request({.url = ts.url("/x"), .stop = before.get_token()});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), ErrorCode::Canceled) << early.error().message();

  std::stop_source src;
  // The stop comes after about 200 ms, far inside the 20 s timeout, so the expected Canceled
  // cannot be mistaken for a timeout. The thread is declared after src and joins before src is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto r = client.do_request({.url = ts.url("/never"), .timeout = 20s, .stop = src.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Canceled) << r.error().message();
  held.release_all();
}

TEST(Client, RequestTargetIsWhatGoesOnTheWire) {
  std::mutex mu;
  std::string seen;
  // The handler runs on a server thread, so the mutex guards seen between it and the test.
  TestServer ts([&](Request& req, ResponseWriter& rw) {
    std::lock_guard lock(mu);
    seen = req.target;
    rw.write("ok");
  });
  Client client;
  // Covers the spots where a URL and its request target can differ: an empty path, dot segments, a
  // fragment, a double slash and percent escapes that must not be decoded.
  const std::string suffixes[] = {"",         "/",           "/a/b?x=1&y=%20z", "/a/./b/../c?q",
                                  "/%7Euser", "/p?x=1#frag", "/a//b/",          "/n%2Fo?e="};
  for (const auto& suffix : suffixes) {
    const std::string url = ts.url(suffix);
    auto target = request_target(url);
    ASSERT_TRUE(target) << url << ": " << target.error().message();
    auto r = client.do_request({.url = url});
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    // Taken only after the call has returned and released at the end of each pass; held across
    // do_request, it would block the handler that has to answer.
    std::lock_guard lock(mu);
    EXPECT_EQ(*target, seen) << url;
  }
  // The ".." removes "/a", which leaves "/b", and the query is kept as it is.
  EXPECT_EQ(*request_target("http://h.example/a/../b?k=v"), "/b?k=v");
  EXPECT_EQ(*request_target("https://h.example"), "/");
  EXPECT_FALSE(request_target("http://[::1"));
}

}  // namespace
}  // namespace platform::http
