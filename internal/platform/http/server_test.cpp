/*
 * Drives the HTTP server end to end over loopback TCP and Unix sockets, checking what goes out on
 * the wire, what happens to the connection and what the server's counters say. Client is used
 * where a parsed answer is enough, and RawConn where exact bytes, pipelining, a half-sent request
 * or the closing of the connection matters. Handlers run on the server's threads, so they report
 * through atomics, promises or mutex-guarded state, and gates hold them at a known point while the
 * test looks at the server. State that a handler captures by reference is declared before the
 * server and therefore outlives it. The last part does the same for requests that wait on their
 * I/O thread, with a pipe as the descriptor they wait for.
 */
#include "platform/http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/test_util.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::Gate;
using testing::RawConn;
using testing::status_line;
using testing::TestServer;

// Echoes what the server made of the request.
void echo(Request& req, ResponseWriter& rw) {
  rw.headers().set("content-type", "text/plain");
  rw.headers().set("x-meshd-db-pool-wait-ms", "0.00");
  rw.headers().set("X-Method", req.method);
  rw.headers().set("X-Path", req.path);
  rw.headers().set("X-Decoded-Path", req.decoded_path);
  rw.headers().set("X-Raw-Query", req.raw_query);
  // Tells a request that announced a body, even one of length zero, from one that announced none;
  // req.body is empty in both cases.
  rw.headers().set("X-Body-Declared", req.body_declared ? "yes" : "no");
  rw.headers().set("X-Remote", req.remote.text());
  rw.headers().set("X-Loopback", req.remote.loopback ? "yes" : "no");
  rw.headers().set("X-Local-Socket", req.remote.local_socket ? "yes" : "no");
  rw.headers().set("X-Local", req.local_address);
  rw.headers().set("X-Version", std::to_string(req.version_major) + "." + std::to_string(req.version_minor));
  std::string q;
  // Writes each parsed pair in brackets, so order, empty values and decoding show in one string:
  // x=1&flag&y=two+words becomes [x=1][flag=][y=two words].
  for (const auto& [k, v] : req.query) q += "[" + k + "=" + v + "]";
  rw.headers().set("X-Query", q);
  rw.headers().set("X-Client-Header", req.header("x-client-header"));
  rw.write(req.body);
}

// Checks how the request reaches the handler and how the answer reaches the client for each
// method. The echo handler puts its view of the request in headers, so even an answer without a
// body, as for HEAD, can be checked.
TEST(Server, GetPostHeadRoundTrips) {
  TestServer ts(echo);
  Client client;

  // The target mixes an escape in the path with a bare key and a plus sign in the query. X-Path
  // must keep %20 as sent while X-Decoded-Path has a space, and the plus turns into a space in the
  // parsed query but stays a plus in the raw one.
  auto get = client.do_request({.method = "GET",
                                .url = ts.url("/wallet/a%20b?x=1&flag&y=two+words"),
                                .headers = Headers{{"X-Client-Header", "hello"}}});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->headers.get("X-Method"), "GET");
  EXPECT_EQ(get->headers.get("X-Path"), "/wallet/a%20b");
  EXPECT_EQ(get->headers.get("X-Decoded-Path"), "/wallet/a b");
  EXPECT_EQ(get->headers.get("X-Raw-Query"), "x=1&flag&y=two+words");
  EXPECT_EQ(get->headers.get("X-Query"), "[x=1][flag=][y=two words]");
  EXPECT_EQ(get->headers.get("X-Body-Declared"), "no");
  EXPECT_EQ(get->headers.get("X-Client-Header"), "hello");
  EXPECT_EQ(get->headers.get("X-Loopback"), "yes");
  EXPECT_EQ(get->headers.get("X-Local-Socket"), "no");
  EXPECT_EQ(get->headers.get("X-Local"), "127.0.0.1:" + std::to_string(ts.port()));
  EXPECT_TRUE(get->headers.get("X-Remote").starts_with("127.0.0.1:"));
  EXPECT_EQ(get->headers.get("X-Version"), "1.1");
  // The handler wrote an empty body, and the server still states its length. Without it a client
  // on a kept-alive connection could not tell where the answer ends.
  EXPECT_EQ(get->headers.get("Content-Length"), "0");
  EXPECT_TRUE(get->headers.has("Date"));
  EXPECT_GT(get->elapsed.count(), 0);

  std::string payload = R"({"amount":"1.5"})";
  auto post = client.do_request({.method = "POST",
                                 .url = ts.url("/wallet/transfer"),
                                 .headers = Headers{{"Content-Type", "application/json"}},
                                 .body = payload});
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, payload);
  EXPECT_EQ(post->headers.get("X-Body-Declared"), "yes");
  EXPECT_EQ(post->headers.get("Content-Length"), std::to_string(payload.size()));

  // An empty POST still declares its (zero) length.
  auto empty_post = client.do_request({.method = "POST", .url = ts.url("/x")});
  ASSERT_TRUE(empty_post);
  EXPECT_EQ(empty_post->headers.get("X-Body-Declared"), "yes");

  auto put = client.do_request({.method = "PUT", .url = ts.url("/p"), .body = "abc"});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->headers.get("X-Method"), "PUT");
  EXPECT_EQ(put->body, "abc");

  auto head = client.do_request({.method = "HEAD", .url = ts.url("/h"), .body = ""});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("X-Method"), "HEAD");
  EXPECT_TRUE(head->body.empty());
}

// A HEAD answer carries the length a GET would have had but no body bytes. When the handler writes
// a body, the length is counted from it (5 for "hello"); when it writes nothing and declares 42,
// the declared length goes out as it is.
TEST(Server, HeadAnswerHasLengthButNoBody) {
  TestServer ts([](Request& req, ResponseWriter& rw) {
    rw.headers().set("Content-Type", "text/plain");
    if (req.path == "/declared") {
      rw.headers().set("Content-Length", "42");  // what a GET would carry
      return;
    }
    rw.write("hello");
  });
  // Needs a raw connection, since body bytes wrongly sent after a HEAD answer have to be visible.
  // Both requests go out at once, and the second asks for the connection to close, which is what
  // lets read_all return.
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send(
      "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\nHEAD /declared HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string all = c.read_all();
  // Two answers, each ending right after its header block.
  auto first_end = all.find("\r\n\r\n");
  // The cut falls right after the first blank line, 4 bytes long. Had the server sent "hello"
  // after the first header block, the second part would begin with it and the status line check
  // below would fail.
  ASSERT_NE(first_end, std::string::npos);
  std::string first = all.substr(0, first_end + 4);
  std::string second = all.substr(first_end + 4);
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos) << first;
  EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
  EXPECT_NE(second.find("Content-Length: 42\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << second;
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos);
}

// Covers what the server does to a handler's headers on the way out: names are put in canonical
// case whatever case was used, values added under one name stay separate lines in order, and a
// name with a space in it is dropped.
TEST(Server, HeaderNamesGoOutCanonicalAndValuesStayOnOneLine) {
  TestServer ts([](Request&, ResponseWriter& rw) {
    rw.headers().set("x-meshd-db-pool-wait-ms", "0.00");
    rw.headers().add("X-MESHD-STAGES", "a");
    rw.headers().add("x-meshd-stages", "b");
    // The CR and the LF are each replaced by a space, so the value arrives as "v", two spaces and
    // the rest, all on one header line.
    rw.headers().set("X-Injected", "v\r\nSet-Cookie: evil=1");
    rw.headers().set("bad name", "dropped");
    rw.headers().set("Transfer-Encoding", "chunked");  // framing stays the server's
    // Replaced by the real length: the handler writes "body", so 4 goes out. A wrong length would
    // make the client wait for more bytes or take the next answer's bytes for this one's.
    rw.headers().set("Content-Length", "999");
    rw.write_header(201);
    rw.write_header(500);  // the first status stands
    rw.write("body");
  });
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string r = c.read_response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created");
  EXPECT_NE(r.find("\r\nX-Meshd-Db-Pool-Wait-Ms: 0.00\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-Meshd-Stages: a\r\nX-Meshd-Stages: b\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-Injected: v  Set-Cookie: evil=1\r\n"), std::string::npos) << r;
  // Searches with the line break in front, because the text Set-Cookie itself does appear, inside
  // the value of X-Injected. Only at the start of a line would it be a header of its own.
  EXPECT_EQ(r.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(r.find("bad name"), std::string::npos);
  EXPECT_EQ(r.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(r.find("\r\nContent-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(body_of(r), "body");
}

// Answers with status 204 and 304 end at their header block, so the written bytes are dropped and
// no Content-Length is sent. Each request asks to close, so read_all returns everything that was
// sent and stray body bytes would show at the end.
TEST(Server, NoBodyStatusesCarryNoLength) {
  TestServer ts([](Request& req, ResponseWriter& rw) {
    rw.write_header(req.path == "/204" ? 204 : 304);
    rw.write("ignored");
  });
  for (std::string path : {"/204", "/304"}) {
    RawConn c = RawConn::tcp(ts.port());
    ASSERT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string r = c.read_all();
    EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
    EXPECT_EQ(r.find("Content-Length"), std::string::npos) << r;
  }
}

// Three sides of connection reuse: a client making requests in turn, requests pipelined on one
// connection, and HTTP/1.0, where staying open has to be asked for.
TEST(Server, KeepAliveReusesTheConnection) {
  TestServer ts(echo);
  Client client;
  std::vector<std::string> remotes;
  for (int i = 0; i < 3; ++i) {
    auto r = client.do_request({.url = ts.url("/k")});
    ASSERT_TRUE(r) << r.error().message();
    remotes.push_back(r->headers.get("X-Remote"));
  }
  // X-Remote holds the client's address with its port. A new connection would come from another
  // port, so equal values show that the same connection carried the requests.
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_EQ(remotes[1], remotes[2]);

  // Pipelined requests on one raw connection are answered in order.
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string r1 = c.read_response();
  std::string r2 = c.read_response();
  EXPECT_NE(r1.find("X-Path: /one"), std::string::npos);
  EXPECT_NE(r2.find("X-Path: /two"), std::string::npos);

  // HTTP/1.0 closes unless asked to keep alive.
  RawConn old = RawConn::tcp(ts.port());
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  std::string r = old.read_all();
  EXPECT_NE(r.find("X-Version: 1.0"), std::string::npos);
  EXPECT_NE(r.find("Connection: close"), std::string::npos);

  RawConn ka = RawConn::tcp(ts.port());
  ASSERT_TRUE(ka.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::string rk = ka.read_response();
  EXPECT_NE(rk.find("Connection: keep-alive"), std::string::npos) << rk;
  // This request does not ask to keep the connection alive, so the server closes after answering
  // it. That is what ends read_all below, and it also shows that the choice is made for each
  // request and not once for the connection.
  ASSERT_TRUE(ka.send("GET /again HTTP/1.0\r\n\r\n"));
  EXPECT_NE(ka.read_all().find("X-Path: /again"), std::string::npos);
}

// The request is HTTP/1.1 and does not ask to close, so it would normally leave the connection
// open. That read_all returns at all comes from the server's keep_alive option being off.
TEST(Server, KeepAliveOffClosesAfterEachAnswer) {
  ServerOptions opts;
  opts.keep_alive = false;
  TestServer ts(echo, opts);
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string r = c.read_all();
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_NE(r.find("X-Path: /a"), std::string::npos);
}

// A Connection: close header set by the handler is more than text for the client: the server acts
// on it and closes, which is what ends read_all.
TEST(Server, HandlerAskingToCloseClosesTheConnection) {
  TestServer ts([](Request&, ResponseWriter& rw) {
    rw.headers().set("Connection", "close");
    rw.write("bye");
  });
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string r = c.read_all();
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(body_of(r), "bye");
}

// Follows a deferred answer from the handler to another thread that completes it. The promise
// carries the handle out of the handler; it can be set only once, so only one /wait request may be
// sent to this server.
TEST(Server, DeferredAnswerFinishedFromAnotherThreadFreesTheHandlerThread) {
  Gate release;
  std::promise<Deferred> handed_over;
  ServerOptions opts;
  opts.handler_threads = 1;  // a deferred wait must not hold the only handler thread
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        if (req.path == "/wait") {
          // Set before defer() on the writer the handler sees, and expected in the final answer:
          // headers, status and body written before and after the handler returned belong to one
          // and the same answer.
          rw.headers().set("X-Before", "set by the handler");
          handed_over.set_value(rw.defer());
          return;
        }
        rw.write("quick");
      },
      opts);

  Client client;
  // do_request blocks until the answer arrives, and that comes only after finish() further down,
  // so the request has to run on a thread of its own.
  auto waiting = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/wait")}); });
  Deferred handle = handed_over.get_future().get();
  ASSERT_TRUE(handle.valid());

  // The one handler thread is free again while /wait is pending.
  auto quick = client.do_request({.url = ts.url("/quick")});
  // Had /wait kept the only handler thread, /quick would stay in the queue, since the deferred
  // answer is finished only after this point.
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");

  // Captures the handle by value, so the thread has a copy that shares the answer. Only this
  // thread uses writer(), which allows one user at a time.
  std::thread finisher([handle] {
    handle.writer().headers().set("Content-Type", "text/plain");
    handle.writer().write_header(202);
    handle.writer().write("done later");
    handle.finish();
    handle.finish();  // a second finish does nothing
  });
  finisher.join();
  // Lets go of the test's own copy. The answer already went out with finish(), so dropping the
  // last copy must neither send it again nor change it.
  handle = Deferred();

  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "done later");
  EXPECT_EQ(r->headers.get("X-Before"), "set by the handler");
}

// Nobody calls finish() here. The answer goes out because the last copy of the handle is
// destroyed, with whatever the handler had written by then.
TEST(Server, DroppedDeferredHandleFinishesTheAnswer) {
  std::promise<Deferred> handed_over;
  TestServer ts([&](Request&, ResponseWriter& rw) {
    rw.write("partial but whole");
    handed_over.set_value(rw.defer());
  });
  Client client;
  auto waiting = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/")}); });
  {
    // Getting the value moves the handle out of the promise's shared state, so h and copy are the
    // only owners left. Both go at the end of this block, and the second one to go finishes the
    // answer; without that, waiting.get() below would not return.
    Deferred h = handed_over.get_future().get();
    Deferred copy = h;  // copies share the answer
  }
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "partial but whole");
}

// A wrapping writer as middleware builds it: forwards everything, defer included.
class CountingWriter final : public ResponseWriter {
 public:
  explicit CountingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override { inner_.write_header(status); }
  std::size_t write(std::string_view d) override {
    // Counts the bytes offered, before the inner writer says how many it took.
    bytes += d.size();
    return inner_.write(d);
  }
  int status() const override { return inner_.status(); }
  bool wrote_header() const override { return inner_.wrote_header(); }
  // Has to be overridden: the base class's defer() does not know the wrapped writer and returns an
  // invalid handle, so a wrapper that leaves it out takes deferring away from the handlers behind
  // it.
  Deferred defer() override { return inner_.defer(); }
  std::size_t bytes = 0;

 private:
  // A reference without ownership. The wrapper lives on the handler's stack, inside the call that
  // was given the inner writer, so the inner writer outlives it.
  ResponseWriter& inner_;
};

// The same kind of wrapper without defer(). It falls back to the base class's default, so its
// handle is invalid although the writer inside could defer.
class NonForwardingWriter final : public ResponseWriter {
 public:
  explicit NonForwardingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override { inner_.write_header(status); }
  std::size_t write(std::string_view d) override { return inner_.write(d); }
  int status() const override { return inner_.status(); }
  bool wrote_header() const override { return inner_.wrote_header(); }

 private:
  ResponseWriter& inner_;
};

// Checks both wrappers. The handler for /nodefer reports in the body whether it got a valid
// handle; the other path checks how status and wrote_header look through a wrapper before and
// after the first write.
TEST(Server, WrappedWritersTrackAndForward) {
  std::atomic<int> seen_status{0};
  TestServer ts([&](Request& req, ResponseWriter& rw) {
    if (req.path == "/nodefer") {
      NonForwardingWriter w(rw);
      Deferred d = w.defer();
      w.write(d.valid() ? "valid" : "invalid");
      return;
    }
    CountingWriter w(rw);
    EXPECT_FALSE(w.wrote_header());
    EXPECT_EQ(w.status(), 200);
    w.write("abc");  // sets 200 first
    // Comes too late: the write above already fixed the status at 200. Both the wrapper's status()
    // and the answer the client gets must still say 200, and seen_status starts at 0, so it also
    // proves that the handler came this far.
    w.write_header(404);
    seen_status = w.status();
    EXPECT_TRUE(w.wrote_header());
    EXPECT_EQ(w.bytes, 3u);
  });
  Client client;
  auto r = client.do_request({.url = ts.url("/")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen_status.load(), 200);
  auto n = client.do_request({.url = ts.url("/nodefer")});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "invalid");
}

// With a limit of 16 bytes, a declared body of 100 is refused by the server itself and one of
// exactly 16 is let through, so the limit is inclusive. The call counter shows that refused
// requests never reach the handler.
TEST(Server, DeclaredBodyOverTheServerLimitIs413WithoutTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.max_body_bytes = 16;
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        ++calls;
        rw.write(req.body);
      },
      opts);
  Client client;
  auto big = client.do_request({.method = "POST", .url = ts.url("/"), .body = std::string(100, 'x')});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(calls.load(), 0);

  auto fits = client.do_request({.method = "POST", .url = ts.url("/"), .body = std::string(16, 'y')});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, std::string(16, 'y'));
  EXPECT_EQ(calls.load(), 1);

  // A chunked body that grows past the limit is cut off the same way.
  RawConn c = RawConn::tcp(ts.port());
  // Each chunk is 10 bytes long (a in hexadecimal). The first fits in the limit of 16, the second
  // would bring the body to 20, so the refusal comes in the middle of the body and not from a
  // declared length.
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

// The handler gets a chunked body joined up, without the chunk framing: 5 bytes "hello" and 6
// bytes " world" make the 11 bytes it echoes. The second half checks the interim answer that a
// client may ask for before it sends its body.
TEST(Server, ChunkedBodyAndExpectContinue) {
  TestServer ts(echo);
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(
      c.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
             "world\r\n0\r\n\r\n"));
  std::string r = c.read_response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("X-Body-Declared: yes"), std::string::npos);
  EXPECT_EQ(body_of(r), "hello world");

  RawConn e = RawConn::tcp(ts.port());
  // Only the header is sent. The client now waits for 100 Continue before sending its 5 bytes, so
  // a server that just waited for the body would leave both sides waiting for each other.
  ASSERT_TRUE(e.send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = e.read_response();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(e.send("12345"));
  std::string final_answer = e.read_response();
  EXPECT_EQ(status_line(final_answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(final_answer), "12345");
}

// A client that sends a chunked body's last chunk first and the end a byte
// later must get its answer; it once made builds with assertions abort.
TEST(Server, LastChunkSentApartFromTheEnd) {
  TestServer ts(echo);
  RawConn c = RawConn::tcp(ts.port());
  // Stops after the line of the last chunk. The empty line that ends the body is still missing, so
  // the request is not complete yet.
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  for (const char* rest : {"\r", "\n"}) {
    // The pause lets the server read what it has before the next byte arrives. Sent without it,
    // the bytes could come in one read and the split ending would not be tried.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send(rest));
  }
  std::string r = c.read_response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(r), "");
}

// Sends one broken request per case and expects the server to answer by itself, with the same JSON
// shape each time, and then close. A request whose framing is in doubt leaves no known place where
// the next one would start, so the connection cannot be kept.
TEST(Server, MalformedRequestsGet400Or431AndTheConnectionCloses) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // Low enough for the two 431 cases to pass it with little data: one has a single value of 4096
  // bytes, the other many short lines.
  opts.max_header_bytes = 1024;
  TestServer ts(
      [&](Request&, ResponseWriter& rw) {
        ++calls;
        rw.write("ok");
      },
      opts);
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"garbage line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte in header", "GET / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: t\r\n";
         // No single line is long here, only the sum: 200 lines of 9 to 11 bytes make 2090 bytes,
         // about twice the limit of 1024.
         for (int i = 0; i < 200; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, because the server closes the one before after its error
    // answer.
    RawConn conn = RawConn::tcp(ts.port());
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    std::string r = conn.read_all();  // ends because the server closes
    EXPECT_EQ(status_line(r), c.status) << c.name << ": " << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << c.name;
    // Answered in the node's JSON error shape, as a handler's refusal would be.
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << c.name << ": " << r;
    // The body follows from the status: the 431 cases name the header size, the rest get the
    // general text. The comparison is exact, including the newline at the end.
    EXPECT_EQ(body_of(r), c.status.ends_with("431 Request Header Fields Too Large")
                              ? "{\"error\":\"request header fields too large\"}\n"
                              : "{\"error\":\"bad request\"}\n")
        << c.name;
  }
  // None of the broken requests got as far as the handler. It is checked before the request below,
  // which does reach it and would raise the count.
  EXPECT_EQ(calls.load(), 0);

  // The server still serves after all that.
  Client client;
  auto ok = client.do_request({.url = ts.url("/")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Two target forms that are not a plain path. The asterisk of OPTIONS reaches the handler as the
// path itself; from an absolute URL, only the path and the query are kept.
TEST(Server, AsteriskAndAbsoluteFormTargets) {
  TestServer ts(echo);
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string r = c.read_response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("X-Path: *\r\n"), std::string::npos) << r;

  ASSERT_TRUE(c.send("GET http://other.test:81/abs/path?q=1 HTTP/1.1\r\nHost: other.test\r\n\r\n"));
  std::string a = c.read_response();
  EXPECT_NE(a.find("X-Path: /abs/path\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("X-Query: [q=1]\r\n"), std::string::npos) << a;
}

// What becomes of a handler that fails: an exception before anything was written becomes a 500, an
// exception after a write drops the connection, and a status that cannot be sent is turned into a
// 500.
TEST(Server, HandlerExceptionsAreTheLastNet) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  // The sink is called from the server's threads, hence the mutex. It refers to locals of this
  // test, so it is taken out again with set_sink(nullptr) before they go.
  log::set_sink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logged.emplace_back(line);
  });
  TestServer ts([](Request& req, ResponseWriter& rw) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    // Not derived from std::exception, so a handler guard that catches only that type would let it
    // through.
    if (req.path == "/throw-int") throw 7;
    if (req.path == "/throw-late") {
      rw.write("half an answer");
      throw std::runtime_error("late boom");
    }
    if (req.path == "/bad-status") {
      rw.write_header(42);
      return;
    }
    rw.write("fine");
  });
  Client client;
  for (std::string path : {"/throw", "/throw-int"}) {
    auto r = client.do_request({.url = ts.url(path)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500) << path;
  }
  // Once part of an answer was written, the connection is dropped instead of
  // passing the part off as the whole answer.
  // (A fresh client: curl retries a GET once on a reused connection that dies.)
  Client fresh;
  // Going through a fresh connection also keeps the count of log lines at the end right: a
  // repeated GET would run the handler again and log a fourth failure.
  auto late = fresh.do_request({.url = ts.url("/throw-late")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::Unavailable) << late.error().message();

  auto bad = client.do_request({.url = ts.url("/bad-status")});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);

  auto fine = client.do_request({.url = ts.url("/")});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  log::set_sink(nullptr);

  std::lock_guard lock(log_mu);
  int failures = 0;
  for (const auto& l : logged) {
    if (l.find("level=ERROR msg=\"http handler failed\"") != std::string::npos) ++failures;
  }
  // One line each for /throw, /throw-int and /throw-late. The impossible status 42 does not throw
  // and is not logged under this message.
  EXPECT_EQ(failures, 3);
}

// One thread and one place in the queue: /block takes the thread, the next request takes the
// place, and the one after that is refused with the built-in 503, as on_lane_full is not set.
TEST(Server, FullHandlerQueueAnswers503) {
  Gate started, release;
  ServerOptions opts;
  opts.handler_threads = 1;
  opts.handler_queue = 1;
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        if (req.path == "/block") {
          started.open();
          release.wait();
        }
        rw.write("done");
      },
      opts);
  Client client;
  auto blocked = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/block")}); });
  // Wait until /block is running on the thread. Until then it might itself be in the queue, and
  // the requests below would find a different number of free places.
  ASSERT_TRUE(started.wait());
  // One of the next two waits in the queue, the other finds it full.
  auto a = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/a")}); });
  auto b = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/b")}); });
  std::future<Result<ClientResponse>>* later = nullptr;
  Result<ClientResponse> refused = fail(ErrorCode::Unknown, "none yet");
  // Which of the two is refused depends on which arrives first, so both are polled. The queued one
  // cannot finish while the gate is closed; the first to be ready is therefore the refused one,
  // and later points to the other.
  while (!later) {
    if (a.wait_for(10ms) == std::future_status::ready) {
      refused = a.get();
      later = &b;
    } else if (b.wait_for(10ms) == std::future_status::ready) {
      refused = b.get();
      later = &a;
    }
  }
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "server busy\n");
  release.open();
  auto queued = later->get();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200);
  auto first = blocked.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
}

// One connection for each way to stall, every one of which must end with the server closing it.
// The limits are short so that the test stays quick.
TEST(Server, ReadAndIdleTimeoutsCloseStalledConnections) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.read_header_timeout = 100ms;
  opts.read_timeout = 200ms;
  opts.idle_timeout = 100ms;
  TestServer ts(
      [&](Request&, ResponseWriter& rw) {
        ++calls;
        rw.write("ok");
      },
      opts);

  // The first request's header time starts at the accept and not at its first byte, so even a
  // client that sends nothing is cut off by read_header_timeout.
  RawConn silent = RawConn::tcp(ts.port());  // never sends anything
  EXPECT_TRUE(silent.peer_closed());

  RawConn partial_header = RawConn::tcp(ts.port());
  ASSERT_TRUE(partial_header.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(partial_header.peer_closed());

  RawConn partial_body = RawConn::tcp(ts.port());
  // The header is complete, so read_header_timeout is met. 3 of the 10 announced bytes arrive, and
  // read_timeout ends the wait for the rest.
  ASSERT_TRUE(partial_body.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(partial_body.peer_closed());

  RawConn idle = RawConn::tcp(ts.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(status_line(idle.read_response()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(idle.peer_closed());
  // Only the last connection sent a whole request; the stalled ones were dropped before a handler
  // ran.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, WriteTimeoutDropsAReaderThatStalls) {
  ServerOptions opts;
  opts.write_timeout = 100ms;
  std::atomic<bool> handled{false};
  TestServer ts(
      [&](Request&, ResponseWriter& rw) {
        // 64 MiB, meant to be far more than the socket buffers on both sides hold, so that sending
        // stalls when the client does not read.
        rw.write(std::string(64 << 20, 'w'));
        // Set once the answer is in the writer's buffer. Sending starts after the handler returns,
        // so the handler itself is not slowed down by the client.
        handled = true;
      },
      opts);
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The connection counts from its accept, which a loaded machine may run
  // after the client's connect returned: wait for the handler first.
  for (int i = 0; i < 2000 && !handled; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handled);
  // Nothing is read, so the answer cannot be sent in time and the connection goes.
  for (int i = 0; i < 2000 && ts.server().connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ts.server().connection_count(), 0u);
  // What the kernel had already taken can still be read after the server closed. It must be less
  // than the body, which shows that the answer was cut off.
  std::string got = c.read_all();
  EXPECT_LT(got.size(), std::size_t{64 << 20});
}

// Listening reports its errors at once and needs no started server. Addresses of the wrong form
// give InvalidArgument, while a well-formed one whose port name cannot be resolved gives Io.
TEST(Server, ListenErrors) {
  Server s({}, echo);
  struct Case {
    std::string addr;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", ErrorCode::InvalidArgument}, {"[::1", ErrorCode::InvalidArgument},
      {"1:2:3", ErrorCode::InvalidArgument},     {"127.0.0.1:", ErrorCode::InvalidArgument},
      {"127.0.0.1:notaport", ErrorCode::Io},
  };
  for (const auto& c : cases) {
    auto st = s.listen_tcp(c.addr);
    ASSERT_FALSE(st) << c.addr;
    EXPECT_EQ(st.error().code(), c.code) << c.addr << ": " << st.error().message();
  }
  // Port 0 asks the system for a free port. The listener reports the port it really got, which
  // makes it the right address for the second server to collide with.
  ASSERT_TRUE(s.listen_tcp("127.0.0.1:0"));
  auto taken = s.listeners().at(0).address;
  Server other({}, echo);
  auto busy = other.listen_tcp(taken);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("listen tcp " + taken), std::string::npos) << busy.error().message();
  EXPECT_TRUE(s.listeners().at(0).network == "tcp");
}

TEST(Server, ListensOnIpv6AndNames) {
  Server s({}, echo);
  ASSERT_TRUE(s.listen_tcp("localhost:0"));
  // A machine may have no IPv6 loopback, so a failure here is not an error; it only lowers the
  // number of listeners expected at the end.
  bool have_v6 = static_cast<bool>(s.listen_tcp("[::1]:0"));
  ASSERT_TRUE(s.start());
  Client client;
  for (const auto& l : s.listeners()) {
    // Cuts at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives
    // "[::1]", brackets kept, as a URL needs them.
    std::string host = l.address.substr(0, l.address.rfind(':'));
    auto r = client.do_request(
        {.url = "http://" + host + ":" + std::to_string(testing::port_of(l.address)) + "/v"});
    ASSERT_TRUE(r) << l.address << ": " << r.error().message();
    EXPECT_EQ(r->headers.get("X-Loopback"), "yes");
    if (host == "[::1]") {
      EXPECT_TRUE(r->headers.get("X-Remote").starts_with("[::1]:"));
    }
  }
  EXPECT_EQ(s.listeners().size(), have_v6 ? 2u : 1u);
  ASSERT_TRUE(s.shutdown(5s));
}

// Gives each test a directory of its own with the socket path in it. The name holds the process id
// and the test's name, so that test programs running side by side do not share a path.
class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("meshd-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "node.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A socket file with nobody listening, as a crashed node leaves it.
  void make_stale_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The struct was zeroed above, so a
    // terminating zero is left in any case.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. Since
    // listen() is never called, a later connect to the path is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::string path_;
};

// Follows a socket path through the server's life: a dead socket file is replaced, the new one
// gets its mode, requests run over it, and the file is gone after the shut-down.
TEST_F(UnixSocketTest, StaleSocketIsReplacedWithMode0660AndRemovedAtShutdown) {
  make_stale_socket();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  // Nobody answers on it.
  EXPECT_FALSE(RawConn::unix_socket(path_).connected());

  Server s({}, echo);
  auto listened = s.listen_unix(path_);
  ASSERT_TRUE(listened) << listened.error().message();
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masks off the file type bits and compares only the permissions: read and write for owner and
  // group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660);
  EXPECT_EQ(s.listeners().at(0).network, "unix");
  EXPECT_EQ(s.listeners().at(0).address, path_);
  ASSERT_TRUE(s.start());

  // The connection goes through the socket path; the URL still needs a host, but no TCP connection
  // is made to it.
  Client client({.unix_socket_path = path_});
  auto r = client.do_request({.url = "http://localhost/over/socket?x=1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("X-Path"), "/over/socket");
  EXPECT_EQ(r->headers.get("X-Local-Socket"), "yes");
  // A Unix socket peer is marked as local_socket and not as loopback, so code that wants to accept
  // both has to ask for both. Such a peer has no address and port, and its text is just "@".
  EXPECT_EQ(r->headers.get("X-Loopback"), "no");
  EXPECT_EQ(r->headers.get("X-Remote"), "@");
  EXPECT_EQ(r->headers.get("X-Local"), path_);

  ASSERT_TRUE(s.shutdown(5s));
  // Looks at the path itself without following a link, so a link left dangling there would still
  // count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
}

// Only a leftover socket may be cleared away. A regular file and a directory at the path are
// refused and must still be there afterwards, with the file's content unchanged.
TEST_F(UnixSocketTest, RegularFileAtThePathIsRefusedAndKept) {
  { std::ofstream(path_) << "precious"; }
  Server s({}, echo);
  auto st = s.listen_unix(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::AlreadyExists);
  std::ifstream in(path_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");

  std::filesystem::create_directory(dir_ / "adir");
  EXPECT_FALSE(s.listen_unix((dir_ / "adir").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "adir"));

  // Three paths that cannot be bound: one in a directory that does not exist, an empty one, and
  // one whose 200-character name does not fit in the socket address, which holds 108 bytes on
  // Linux.
  EXPECT_FALSE(s.listen_unix((dir_ / "missing" / "node.sock").string()));
  EXPECT_FALSE(s.listen_unix(""));
  EXPECT_FALSE(s.listen_unix((dir_ / std::string(200, 'n')).string()));
}

// Graceful shut-down with one idle and one busy connection. The idle one closes at once, while the
// busy one gets its answer first and closes after it.
TEST(ServerShutdown, InFlightRequestFinishesAndIdleConnectionsCloseAtOnce) {
  Gate started, release;
  auto ts = std::make_unique<TestServer>([&](Request& req, ResponseWriter& rw) {
    if (req.path == "/slow") {
      started.open();
      release.wait();
    }
    rw.write("answered " + req.path);
  });
  std::uint16_t port = ts->port();

  // An idle kept-alive connection.
  RawConn idle = RawConn::tcp(port);
  ASSERT_TRUE(idle.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(status_line(idle.read_response()), "HTTP/1.1 200 OK");

  RawConn slow = RawConn::tcp(port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The slow request has to be in its handler before the shut-down starts, otherwise it would not
  // be certain to count as in progress.
  ASSERT_TRUE(started.wait());

  Server& server = ts->server();
  std::stop_token token = server.stop_token();
  EXPECT_FALSE(token.stop_requested());
  // shutdown() blocks until the slow request is answered, and that waits for the gate this test
  // opens later, so the call runs on another thread.
  auto done = std::async(std::launch::async, [&] { return server.shutdown(20s); });

  // The idle connection is closed while the slow handler still runs.
  EXPECT_TRUE(idle.peer_closed());
  // The gate is still closed, so the idle connection was closed while the slow handler was running
  // and not as a result of its end.
  EXPECT_FALSE(release.is_open());
  EXPECT_TRUE(token.stop_requested());
  // No new connections are taken.
  RawConn late = RawConn::tcp(port);
  // Either outcome is right: the connect fails because the listener is gone, or the kernel had
  // still taken the connection and it is then closed.
  EXPECT_TRUE(!late.connected() || late.peer_closed());

  release.open();
  std::string r = slow.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(body_of(r), "answered /slow");
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(server.connection_count(), 0u);
  // A second shutdown reports the first one's result.
  EXPECT_TRUE(server.shutdown(1s));
  // The server is already stopped, so wait() returns at once instead of blocking.
  EXPECT_TRUE(server.wait());
}

TEST(ServerShutdown, DeferredAnswerInFlightIsSentBeforeShutdownCompletes) {
  std::promise<Deferred> handed_over;
  // The handler returns at once, so no handler thread is busy afterwards. What the shut-down waits
  // for is the connection, which stays open until the deferred answer is sent.
  TestServer ts([&](Request&, ResponseWriter& rw) { handed_over.set_value(rw.defer()); });
  RawConn c = RawConn::tcp(ts.port());
  ASSERT_TRUE(c.send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n"));
  Deferred h = handed_over.get_future().get();
  auto done = std::async(std::launch::async, [&] { return ts.server().shutdown(20s); });
  while (!ts.server().stop_token().stop_requested()) std::this_thread::sleep_for(1ms);
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);  // it waits for the pending answer
  // Starts writing only after the shut-down has begun. The server's writer must still take the
  // bytes and send them, or a long poll would lose its answer whenever the server stops.
  h.writer().write("long poll over");
  h.finish();
  std::string r = c.read_all();
  EXPECT_EQ(body_of(r), "long poll over");
  EXPECT_TRUE(done.get());
}

// The handler is held past a deadline of 50 ms. shutdown() then closes the connection by force and
// reports a Timeout, without waiting for the handler to return.
TEST(ServerShutdown, DeadlineShorterThanTheWorkReportsTheOverrun) {
  Gate started, release;
  auto ts = std::make_unique<TestServer>([&](Request&, ResponseWriter& rw) {
    started.open();
    release.wait();
    rw.write("too late");
  });
  Client client;
  auto pending = std::async(std::launch::async, [&] { return client.do_request({.url = ts->url("/work")}); });
  ASSERT_TRUE(started.wait());

  auto st = ts->server().shutdown(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::Timeout);
  EXPECT_NE(st.error().message().find("deadline"), std::string::npos) << st.error().message();
  // Zero as soon as shutdown() returns: after forcing the connections closed, it waits until the
  // last of them is gone from the server's table.
  EXPECT_EQ(ts->server().connection_count(), 0u);

  // The client's connection was force-closed; it gets no answer.
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Unavailable) << r.error().message();

  // Open the gate before destroying the server. The destructor joins the handler threads, and the
  // one held here could not end otherwise; what it writes goes to an answer whose connection is
  // already gone.
  release.open();
  ts->reset();  // waits for the handler that overran
}

// A deadline that has already passed is no error when nothing is in progress, because idle
// connections are closed before the deadline is looked at. The request before leaves one such
// connection behind.
TEST(ServerShutdown, ZeroTimeoutWithNothingInFlightSucceeds) {
  TestServer ts(echo);
  Client client;
  ASSERT_TRUE(client.do_request({.url = ts.url("/")}));  // leaves an idle keep-alive connection
  EXPECT_TRUE(ts.server().shutdown(std::chrono::nanoseconds(0)));
}

// Before start() there are no I/O threads to close the listeners on, so shutdown() closes them
// itself. It is final: neither starting nor listening works after it.
TEST(ServerShutdown, BeforeStartAndWithoutListeners) {
  Server s({}, echo);
  ASSERT_TRUE(s.listen_tcp("127.0.0.1:0"));
  EXPECT_TRUE(s.shutdown(1s));
  EXPECT_FALSE(s.start());
  EXPECT_FALSE(s.listen_tcp("127.0.0.1:0"));
}

// Holds each request for /hold until its stop token is requested or the test
// lets go, and keeps the tokens it saw; other paths answer at once.
class HoldRig {
 public:
  // The handler keeps a plain pointer to the rig, so the rig has to outlive the server that runs
  // it. It serves three kinds of path: /defer keeps the handle, /hold blocks its thread, and the
  // rest are answered at once.
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path == "/defer") {
        {
          // Token and handle are stored under one lock, so a test that was woken by held() for the
          // token finds the handle in take_deferred() as well.
          std::lock_guard lock(mu_);
          tokens_.push_back(r.stop);
          deferred_.push_back(w.defer());
        }
        cv_.notify_all();
        return;
      }
      if (r.path != "/hold") {
        w.write("quick " + r.path);
        return;
      }
      std::unique_lock lock(mu_);
      tokens_.push_back(r.stop);
      cv_.notify_all();
      // Ends on the first of three events: the token is requested, release() was called, or 20
      // seconds have passed. The token wakes the wait by itself, with no notify needed, which is
      // how a handler is meant to notice that its client has gone.
      cv_.wait_for(lock, r.stop, 20s, [this] { return released_; });
      // The body tells the test how the wait ended: "stopped" when the token was requested, "held"
      // when the request was left to run.
      w.write(r.stop.stop_requested() ? "stopped" : "held");
    };
  }
  // The token of the n-th held request (from 1), once it is held.
  std::stop_token held(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return tokens_.size() >= n; });
    // After a timeout it returns an empty token, for which stop_possible() is false, so a test can
    // tell that no request arrived. Otherwise n counts from 1 over the rig's whole life, /defer
    // and /hold together: n = 2 gives tokens_[1].
    return tokens_.size() >= n ? tokens_[n - 1] : std::stop_token();
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      // Never set back, so a /hold request that comes after release() is answered without waiting.
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<Deferred> take_deferred() {
    std::lock_guard lock(mu_);
    // Empties the list and hands the handles to the caller. A caller that ignores the result
    // destroys them right there, which finishes their answers, and does so outside the lock.
    return std::exchange(deferred_, {});
  }

 private:
  std::mutex mu_;
  // The _any kind is needed because only it has waits that take a stop token.
  std::condition_variable_any cv_;
  std::vector<std::stop_token> tokens_;
  std::vector<Deferred> deferred_;
  bool released_ = false;
};

// Sends raw requests and waits until the n-th held one is held: its token.
std::stop_token send_and_hold(HoldRig& rig, RawConn& c, const std::string& raw, std::size_t n = 1) {
  EXPECT_TRUE(c.send(raw));
  return rig.held(n);
}

// Polls for up to 10 seconds, since the I/O thread notices a hang-up a little later than the
// client causes it. Returns as soon as the token is requested, so only a failing test takes the
// full time.
bool stops_soon(const std::stop_token& t) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (t.stop_requested()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A request's own token must be requested however the client leaves: by closing, by closing only
// its sending side, or by a reset. The last case shows that this still works after the handler
// returned with its answer deferred.
TEST(ServerRequestStop, AClientThatGoesAwayStopsItsRequest) {
  struct Case {
    const char* name;
    const char* path;
    void (*leave)(RawConn&);
  };
  const Case cases[] = {
      {"close", "/hold", [](RawConn& c) { c.close(); }},
      {"half-close", "/hold", [](RawConn& c) { c.half_close(); }},
      {"reset", "/hold", [](RawConn& c) { c.reset(); }},
      {"close of a deferred answer", "/defer", [](RawConn& c) { c.close(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HoldRig rig;
    TestServer ts(rig.handler());
    RawConn c = RawConn::tcp(ts.port());
    std::stop_token token = send_and_hold(rig, c, std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // Guards against the empty token that held() returns on a timeout. Without this check, a
    // request that never arrived would look like one that was not stopped.
    ASSERT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    tc.leave(c);
    EXPECT_TRUE(stops_soon(token));
    rig.take_deferred();  // finishes a deferred answer into the closed connection
    rig.release();
    EXPECT_TRUE(ts.server().shutdown(10s));
    EXPECT_EQ(ts.server().connection_count(), 0u);
  }
}

// Compares both kinds of shut-down. The server's own token is requested in either, but the token
// of a single request only when its connection is closed by force.
TEST(ServerRequestStop, AGracefulDrainLetsRequestsRunAndAForcedShutdownStopsThem) {
  HoldRig rig;
  TestServer ts(rig.handler());
  RawConn drained = RawConn::tcp(ts.port());
  std::stop_token token = send_and_hold(rig, drained, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  auto done = std::async(std::launch::async, [&] { return ts.server().shutdown(20s); });
  while (!ts.server().stop_token().stop_requested()) std::this_thread::sleep_for(1ms);
  // Gives a token requested by mistake time to show before the check below.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(token.stop_requested());
  rig.release();
  std::string r = drained.read_all();
  EXPECT_EQ(body_of(r), "held");
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(token.stop_requested());

  HoldRig forced_rig;
  TestServer forced(forced_rig.handler());
  RawConn c = RawConn::tcp(forced.port());
  std::stop_token forced_token = send_and_hold(forced_rig, c, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  auto st = forced.server().shutdown(50ms);
  EXPECT_FALSE(st);
  // Nothing releases this rig, so only the token can end the handler's wait before its 20 seconds
  // are over. It is requested because the deadline of 50 ms passed and the connection was closed
  // by force.
  EXPECT_TRUE(stops_soon(forced_token));
  EXPECT_TRUE(c.peer_closed());
}

// While a request is held, the server watches its connection for a hang-up. Bytes of further
// requests that arrive meanwhile must not be taken for one, nor be lost, and the answers must come
// in the order the requests were sent.
TEST(ServerRequestStop, PipelinedAndKeptAliveRequestsAreUnaffected) {
  HoldRig rig;
  TestServer ts(rig.handler());
  RawConn c = RawConn::tcp(ts.port());
  // A second request waits behind the held one; more bytes arrive while it is held.
  std::stop_token first =
      send_and_hold(rig, c, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\nGET /second HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.send("GET /third HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(first.stop_requested());
  rig.release();
  EXPECT_EQ(body_of(c.read_response()), "held");
  EXPECT_EQ(body_of(c.read_response()), "quick /second");
  EXPECT_EQ(body_of(c.read_response()), "quick /third");
  EXPECT_FALSE(first.stop_requested());
  // Kept alive: the next held request has a token of its own.
  std::stop_token next = send_and_hold(rig, c, "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n", 2);
  EXPECT_EQ(body_of(c.read_response()), "held");
  EXPECT_FALSE(next.stop_requested());
  c.close();
  EXPECT_TRUE(ts.server().shutdown(10s));
  EXPECT_EQ(ts.server().connection_count(), 0u);
  // The connection was closed after this request had been answered. A token belongs to its
  // request, so a later end of the connection must not reach back to it.
  EXPECT_FALSE(first.stop_requested());
}

// serve() blocks its thread until another thread shuts the server down, and then reports success.
TEST(Server, ServeReturnsAfterShutdown) {
  Server s({}, echo);
  ASSERT_TRUE(s.listen_tcp("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return s.serve(); });
  Client client;
  // The address is known as soon as listen_tcp() returns, so it can be read here whether or not
  // the other thread has started the server yet.
  std::string url = "http://" + s.listeners().at(0).address + "/";
  // Wait until the server answers, then stop it.
  Result<ClientResponse> r = fail(ErrorCode::Unknown, "not yet");
  for (int i = 0; i < 200 && !r; ++i) {
    r = client.do_request({.url = url});
    if (!r) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(s.shutdown(5s));
  EXPECT_TRUE(serving.get());
}

// A lane whose threads are all busy refuses at once (on_lane_full answers on
// the I/O thread), while other lanes, and a lane that runs on the I/O thread
// itself, go on serving.
TEST(Server, LanesKeepABlockedLaneFromHoldingUpTheOthers) {
  Gate started, release;
  Gate::OpenOnExit unblock{release};
  std::atomic<int> slow_in{0};
  ServerOptions opts;
  // Two lanes of two threads without a queue, and one of no threads, which runs on the I/O thread.
  // The numbers returned by lane_of below are positions in this list, so the order matters.
  opts.lanes = {HandlerLane{"t-slow", 2, 0}, HandlerLane{"t-other", 2, 0}, HandlerLane{"t-inline", 0, 0}};
  opts.lane_of = [](const Request& r) -> std::size_t {
    if (r.path.starts_with("/slow")) return 0;
    if (r.path == "/inline") return 2;
    return 1;
  };
  std::atomic<int> full_calls{0};
  opts.on_lane_full = [&](Request& r, ResponseWriter& w) {
    ++full_calls;
    w.headers().set("X-Lane-Full", r.path);
    w.write_header(429);
    w.write("full\n");
  };
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        // Linux thread names have at most 15 bytes, plus the terminating zero.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        rw.headers().set("X-Thread", name);
        if (req.path.starts_with("/slow")) {
          // Opens the gate only when the second request is in, since only then are both threads of
          // the lane busy.
          if (++slow_in == 2) started.open();
          release.wait();
        }
        rw.write("ok");
      },
      opts);
  Client client;
  auto a = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/slow/a")}); });
  auto b = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/slow/b")}); });
  ASSERT_TRUE(started.wait());

  // Both threads of the slow lane are taken and it has no queue.
  auto refused = client.do_request({.url = ts.url("/slow/c")});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "full\n");
  EXPECT_EQ(refused->headers.get("X-Lane-Full"), "/slow/c");
  // X-Thread is set only by the normal handler. That it is missing shows that on_lane_full gave
  // this answer and the handler never saw the request.
  EXPECT_TRUE(refused->headers.get("X-Thread").empty());
  EXPECT_EQ(full_calls.load(), 1);
  EXPECT_EQ(ts.server().lane_full_count(), 1u);

  auto other = client.do_request({.url = ts.url("/other")});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->headers.get("X-Thread"), "t-other");
  auto in_io = client.do_request({.url = ts.url("/inline")});
  ASSERT_TRUE(in_io);
  EXPECT_EQ(in_io->status, 200);
  // The number after the prefix depends on which I/O thread got the connection, so only the prefix
  // is compared.
  EXPECT_TRUE(in_io->headers.get("X-Thread").starts_with("http-io-")) << in_io->headers.get("X-Thread");

  release.open();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("X-Thread"), "t-slow");
  }
  // Free again.
  auto later = client.do_request({.url = ts.url("/slow/d")});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// A request that inline_ready claims is answered on the I/O thread even while
// its lane has no thread free, with what the hook reserved in inline_state,
// which is freed as soon as the handler returns; one it declines (or whose hook
// throws) goes to its lane as ever, with no state.
TEST(Server, RequestsClaimedForTheIOThreadSkipTheirLane) {
  Gate started, release;
  Gate::OpenOnExit unblock{release};
  ServerOptions opts;
  // One thread and no queue: while /slow holds the thread, each request bound for this lane is
  // refused. An answer with status 200 then can only have come from the I/O thread.
  opts.lanes = {HandlerLane{"t-lane", 1, 0}};
  std::atomic<int> reserved_alive{0};
  struct Reserved {
    std::atomic<int>& alive;
    // Counts the live objects, so the test can see when the server lets go of what the hook
    // reserved, and not only that it does.
    explicit Reserved(std::atomic<int>& a) : alive(a) { ++alive; }
    ~Reserved() { --alive; }
  };
  opts.inline_ready = [&](Request& r) {
    if (r.path == "/throws") throw std::runtime_error("hook failed");
    if (r.path == "/declined") {
      // A hook that declines is meant to have changed nothing, but this one leaves something
      // behind. The server clears inline_state whenever the request is not claimed, so the lane's
      // handler must not see it.
      r.inline_state = std::make_shared<Reserved>(reserved_alive);  // dropped with the refusal
      return false;
    }
    if (r.path != "/at-hand") return false;
    r.inline_state = std::make_shared<Reserved>(reserved_alive);
    return true;
  };
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        rw.headers().set("X-Thread", name);
        rw.headers().set("X-Reserved", req.inline_state ? std::to_string(reserved_alive.load()) : "none");
        if (req.path == "/slow") {
          started.open();
          release.wait();
        }
        rw.write("ok");
      },
      opts);
  Client client;
  // The lane's one thread is taken.
  auto slow = std::async(std::launch::async, [&] { return client.do_request({.url = ts.url("/slow")}); });
  ASSERT_TRUE(started.wait());

  for (int i = 0; i < 3; ++i) {
    auto r = client.do_request({.url = ts.url("/at-hand")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->headers.get("X-Thread").starts_with("http-io-")) << r->headers.get("X-Thread");
    // Exactly one reservation is alive while the handler runs, so those of the earlier rounds are
    // gone.
    EXPECT_EQ(r->headers.get("X-Reserved"), "1");
    EXPECT_EQ(reserved_alive.load(), 0) << "freed when the handler returned";
  }
  // Declined, or a failing hook: the lane, which is full.
  for (const char* path : {"/declined", "/throws", "/other"}) {
    auto r = client.do_request({.url = ts.url(path)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_EQ(reserved_alive.load(), 0) << path;
  }
  // One for each of the three paths above. It is read before the gate opens, because the retries
  // further down may run into a full lane again and raise the count.
  EXPECT_EQ(ts.server().lane_full_count(), 3u);

  release.open();
  auto done = slow.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->headers.get("X-Thread"), "t-lane");
  EXPECT_EQ(done->headers.get("X-Reserved"), "none");
  for (const char* path : {"/declined", "/throws"}) {
    // The lane's thread sends the slow answer before it is free again, so
    // the first request after it may still find the lane full.
    auto r = client.do_request({.url = ts.url(path)});
    // Tries again for about a second at 5 ms intervals, and only on a 503, so that any other wrong
    // answer fails at once.
    for (int i = 0; i < 200 && r && r->status == 503; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      r = client.do_request({.url = ts.url(path)});
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("X-Thread"), "t-lane") << path;
    EXPECT_EQ(r->headers.get("X-Reserved"), "none") << path;
  }
}

TEST(Server, HandlerThreadsGetTheStackSizeAsked) {
  ServerOptions opts;
  opts.handler_threads = 2;
  opts.handler_stack_bytes = 512 << 10;
  std::atomic<std::size_t> seen{0};
  TestServer ts(
      [&](Request&, ResponseWriter& rw) {
        // Asks for the attributes of the running thread, which include the size its stack really
        // has. When the call fails, size stays 0 and the lower bound below catches it.
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        seen = size;
        rw.write("ok");
      },
      opts);
  Client client;
  auto r = client.do_request({.url = ts.url("/")});
  ASSERT_TRUE(r);
  std::size_t want = 512 << 10;
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the stack is expected to be four times the size asked for, so 512 KiB
  // becomes 2 MiB.
  want *= 4;
#endif
  EXPECT_GE(seen.load(), want);
  // Allows up to 64 KiB above the size asked for, so a size rounded up passes, while a system
  // default of several megabytes does not: 524288 bytes are wanted and the bound is 589824.
  EXPECT_LT(seen.load(), want + (64 << 10));
}

// With hand_on_oversized_bodies the handler answers an over-limit body itself:
// a declared length over the limit is handed on before any body byte is read
// (and without a 100 Continue), a chunked body as soon as it grows past the
// limit; either way the connection closes after the answer.
TEST(Server, OversizedBodiesGoToTheHandlerMarked) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  opts.hand_on_oversized_bodies = true;
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        rw.headers().set("X-Too-Large", req.body_too_large ? "yes" : "no");
        rw.headers().set("X-Declared", req.body_declared ? "yes" : "no");
        rw.write_header(req.body_too_large ? 413 : 200);
        // The brackets make an empty body visible: "[]" differs from an answer in which the
        // handler wrote nothing.
        rw.write("[" + req.body + "]");
      },
      opts);
  {
    RawConn c = RawConn::tcp(ts.port());
    ASSERT_TRUE(
        c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 209715200\r\nExpect: 100-continue\r\n\r\n"));
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large") << r;
    // Inviting the client to send would make it transfer 200 MiB that nobody wants. The final
    // answer has to come in place of the interim one.
    EXPECT_EQ(r.find("100 Continue"), std::string::npos);
    EXPECT_NE(r.find("X-Too-Large: yes"), std::string::npos);
    EXPECT_NE(r.find("X-Declared: yes"), std::string::npos);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body_of(r), "[]");
  }
  {
    RawConn c = RawConn::tcp(ts.port());
    ASSERT_TRUE(
        c.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "a\r\n0123456789\r\na\r\nabcdefghij\r\n"));
    // The chunk that ends the body was never sent, so an answer at this point shows that the
    // server did not wait for the end. The handler gets the first 10 bytes; with the second chunk
    // it would be 20, past the limit of 16.
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large") << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(body_of(r), "[0123456789]");  // what came before the limit was passed
  }
  {
    // Within the limit nothing changes, and the connection stays open.
    RawConn c = RawConn::tcp(ts.port());
    ASSERT_TRUE(c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
    std::string r = c.read_response();
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
    EXPECT_NE(r.find("X-Too-Large: no"), std::string::npos);
    EXPECT_EQ(r.find("Connection: close"), std::string::npos);
    ASSERT_TRUE(c.send("GET /y HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 200 OK");
  }
}

// Three connections fill the limit, and a fourth is closed without an answer and counted. The
// limit is on open connections, so the place becomes free again when one of them goes.
TEST(Server, ConnectionsPastTheLimitAreClosedAtAccept) {
  ServerOptions opts;
  opts.max_connections = 3;
  TestServer ts([](Request&, ResponseWriter& rw) { rw.write("ok"); }, opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(RawConn::tcp(ts.port())));
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Reading the answer proves that the server has accepted and counted this connection before
    // the next one is made.
    EXPECT_EQ(status_line(held.back()->read_response()), "HTTP/1.1 200 OK");
  }
  RawConn extra = RawConn::tcp(ts.port());
  ASSERT_TRUE(extra.connected());  // the kernel takes it; the server closes it
  (void)extra.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(extra.peer_closed());
  EXPECT_EQ(ts.server().refused_connection_count(), 1u);
  // The ones it holds still serve; once one goes, a new one is taken.
  ASSERT_TRUE(held[0]->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(status_line(held[0]->read_response()), "HTTP/1.1 200 OK");
  held.pop_back();
  Result<ClientResponse> r = fail(ErrorCode::Unknown, "not yet");
  Client client;
  // The server learns of the closed connection a little later, and until then it refuses new ones,
  // so the request is repeated for a while. These attempts may raise the refused count, which is
  // why it is checked before and not after.
  for (int i = 0; i < 100 && !(r && r->status == 200); ++i) {
    r = client.do_request({.url = ts.url("/")});
    if (!r) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(Server, TheOldestIdleConnectionsGoPastTheIdleLimit) {
  ServerOptions opts;
  // With two I/O threads, the limit of 2 would be split into one each, and which connections were
  // closed would depend on which thread they landed on.
  opts.io_threads = 1;  // the idle limit is shared out per I/O thread
  opts.max_idle_connections = 2;
  TestServer ts([](Request&, ResponseWriter& rw) { rw.write("ok"); }, opts);
  std::vector<std::unique_ptr<RawConn>> conns;
  // Each connection gets its answer before the next is opened, so they turn idle in this order.
  // The third to turn idle pushes out conns[0], the fourth pushes out conns[1].
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(RawConn::tcp(ts.port())));
    ASSERT_TRUE(conns.back()->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_line(conns.back()->read_response()), "HTTP/1.1 200 OK");
  }
  // The first two were idle longest.
  EXPECT_TRUE(conns[0]->peer_closed());
  EXPECT_TRUE(conns[1]->peer_closed());
  for (int i = 0; i < 50 && ts.server().connection_count() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ts.server().connection_count(), 2u);
  EXPECT_EQ(ts.server().idle_connection_count(), 2u);
  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(conns[i]->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(status_line(conns[i]->read_response()), "HTTP/1.1 200 OK") << i;
  }
}

// Runs call(t, i) per_thread times on each of threads threads; how many said true.
template <class Call>
int on_threads(int threads, int per_thread, Call call) {
  std::atomic<int> good{0};
  {
    // The inner block matters: its end destroys the jthreads, which joins them, so the count is
    // read only after every thread is done. All threads use the same call object, which therefore
    // has to bear calls from several at once.
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      // Takes t by value, since the loop variable changes while the threads are running.
      running.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) good += call(t, i) ? 1 : 0;
      });
    }
  }
  return good.load();
}

TEST(Server, ManyConcurrentClients) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.io_threads = 4;
  opts.handler_threads = 8;
  TestServer ts(
      [&](Request& req, ResponseWriter& rw) {
        ++calls;
        rw.write(req.body);
      },
      opts);
  constexpr int kThreads = 8, kPerThread = 50;
  Client client;
  int good = on_threads(kThreads, kPerThread, [&](int t, int i) {
    // Each request has a body no other has, such as "3:17", so an answer that went to the wrong
    // request is noticed and not just a missing one.
    std::string body = std::to_string(t) + ":" + std::to_string(i);
    auto r = client.do_request({.method = "POST", .url = ts.url("/c"), .body = body});
    return r && r->status == 200 && r->body == body;
  });
  EXPECT_EQ(good, kThreads * kPerThread);
  EXPECT_EQ(calls.load(), kThreads * kPerThread);
}

// --- requests that wait on their I/O thread --------------------------------------

// A pipe standing in for a database socket: the test writes a byte, the
// request's wait reads it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Not blocking, so take() on an empty pipe returns false at once. It is called on the I/O
    // thread, where a blocking read would stop every connection of that thread.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  // A copy would close the same two descriptors a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put() const {
    char c = 'x';
    EXPECT_EQ(::write(w, &c, 1), 1);
  }
  bool take() const {
    char c;
    return ::read(r, &c, 1) == 1;
  }
  // F_GETFD fails on a closed descriptor. The tests use this to check that the server never closes
  // a descriptor it only watches.
  bool open() const { return ::fcntl(r, F_GETFD) != -1 && ::fcntl(w, F_GETFD) != -1; }
};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Until pred holds or the safety span passes.
template <class Pred>
bool eventually(Pred pred) {
  // Tries for about 30 seconds. The condition is evaluated once more for the result, so it must
  // hold steadily and not just for a moment.
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// A server whose start_wait does what the last segment of the path says
// (paths under /full go to a lane of one thread and no queue); the handler
// tells on which thread it ran and whether it saw the wait's state.
class WaitRig {
 public:
  // What a wait keeps in inline_state; counts the ones alive.
  struct Held {
    std::atomic<int>& alive;
    explicit Held(std::atomic<int>& a) : alive(a) { ++alive; }
    ~Held() { --alive; }
  };
  // The same with a pipe of its own, for waits running side by side.
  struct OwnPipe : Held {
    using Held::Held;
    // Tied to the request's state: when the server drops inline_state, the pipe is closed with it.
    Pipe pipe;
  };

  explicit WaitRig(ServerOptions opts = {}) {
    // Replaces whatever lanes the caller passed, because lane_of below relies on these positions;
    // other options, such as io_threads, are kept.
    opts.lanes = {HandlerLane{"t-lane", 2, 64}, HandlerLane{"t-full", 1, 0}};
    opts.lane_of = [](const Request& r) -> std::size_t { return r.path.starts_with("/full/") ? 1 : 0; };
    opts.on_lane_full = [](Request& r, ResponseWriter& w) {
      // Shows whether the state kept by the wait is still there when a resumed request finds its
      // lane full.
      w.headers().set("X-Held", r.inline_state ? "yes" : "none");
      w.write_header(429);
      w.write("full\n");
    };
    opts.start_wait = [this](Request& r, const std::shared_ptr<IoWait>& w) { return start(r, w); };
    ts = std::make_unique<TestServer>(
        [this](Request& r, ResponseWriter& rw) {
          ++handled;
          rw.headers().set("X-Thread", thread_name());
          // The number of states alive at this moment. That is 1 when a single request waits, but
          // it can be more when several run side by side, so the parallel test only checks that it
          // is not "none".
          rw.headers().set("X-Held", r.inline_state ? std::to_string(held.load()) : "none");
          if (r.path == "/full/slow") {
            slow_in.open();
            slow_release.wait();
          }
          rw.write("done " + r.path);
        },
        opts);
  }
  // Runs before the members are destroyed, so a handler still held at the gate is let go before
  // the server is torn down and waits for it.
  ~WaitRig() { slow_release.open(); }

  bool last_wait_gone() {
    std::lock_guard lock(mu);
    // An expired pointer means that the server dropped its own references to the waiter and also
    // the callbacks, which hold it too.
    return last_wait.expired();
  }

  Pipe pipe;
  std::atomic<int> held{0};     // states alive
  std::atomic<int> handled{0};  // handler runs
  std::atomic<int> waits{0};    // waits begun on the shared pipe
  std::atomic<int> stray{0};    // callbacks that ran but never should have
  Gate slow_in, slow_release;
  // Declared after the pipe, the counters and the gates, and so destroyed before them: handlers
  // and callbacks use these for as long as the server runs.
  std::unique_ptr<TestServer> ts;

 private:
  bool start(Request& r, const std::shared_ptr<IoWait>& w) {
    std::string_view p = r.path;
    // Removes "/full" but leaves the slash after it, so "/full/lane" picks the mode "/lane". The
    // lane is chosen elsewhere, from the whole path.
    if (p.starts_with("/full/")) p.remove_prefix(5);
    if (p == "/declined" || p == "/throws") {
      r.inline_state = std::make_shared<Held>(held);  // dropped with the refusal
      if (p == "/throws") throw std::runtime_error("hook failed");
      return false;
    }
    if (p.starts_with("/own/")) return start_own(r, w, p.starts_with("/own/now/"));
    static constexpr std::string_view kModes[] = {"/here",  "/lane",    "/alarm",        "/replaced",
                                                  "/twice", "/at-once", "/at-once-lane", "/silent"};
    // Other paths, such as /plain or /full/slow, do not wait and go straight to their lane, with
    // no state attached.
    if (std::find(std::begin(kModes), std::end(kModes), p) == std::end(kModes)) return false;
    r.inline_state = std::make_shared<Held>(held);
    {
      std::lock_guard lock(mu);
      // Kept as a weak pointer, so that the rig itself does not keep the waiter alive and hide a
      // leak.
      last_wait = w;
    }
    // Counted before the watch is set, so a test that sees the count may write its byte first.
    // Nothing is lost then: a watch also fires for a descriptor that is already readable.
    ++waits;
    auto never = [this] { ++stray; };
    auto on_byte = [this, w](bool here) {
      return [this, w, here] {
        // Reads the byte, so the pipe is empty again for the next request. Finding none would mean
        // that the callback ran without reason, or a second time.
        if (!pipe.take()) ++stray;
        w->resume(here);
      };
    };
    if (p == "/here" || p == "/lane") {
      w->watch(pipe.r, false, on_byte(p == "/here"));
    } else if (p == "/alarm") {
      w->watch(pipe.r, false, never);
      // The watch above never fires, as nothing is written, so the alarm ends the wait. Resuming
      // has to drop the watch that is still pending.
      w->alarm(std::chrono::steady_clock::now() + 20ms, [w] { w->resume(true); });
    } else if (p == "/replaced") {
      w->watch(pipe.r, false, never);
      // Takes the place of the watch set just before. When the byte comes, only this callback may
      // run; the replaced one would count as stray.
      w->watch(pipe.r, false, on_byte(true));
    } else if (p == "/twice") {
      w->watch(pipe.r, false, [this, w, never] {
        if (!pipe.take()) ++stray;
        w->resume(true);
        w->resume(true);
        // Only the first resume counts. Were this one obeyed as well, the request would also be
        // sent to its lane and run twice.
        w->resume(false);
        // Ended: neither is taken.
        w->watch(pipe.r, false, never);
        w->alarm(std::chrono::steady_clock::now(), never);
      });
    } else if (p == "/at-once" || p == "/at-once-lane") {
      // Ends the wait before start_wait has even returned true. The server has to run the request
      // once all the same, here or on its lane.
      w->resume(p == "/at-once");
    } else {  // silent
      w->watch(pipe.r, false, never);
      // Set so far ahead that it never runs in the test. Its callback holds the waiter, so the
      // waiter is freed only if the server drops the callbacks of a wait that is cut off.
      w->alarm(std::chrono::steady_clock::now() + 1h, [this, w] { stray += w ? 1 : 0; });  // holds the waiter
    }
    return true;
  }

  // Its own pipe, readable before the watch (now) or made so by an alarm.
  bool start_own(Request& r, const std::shared_ptr<IoWait>& w, bool now) {
    auto own = std::make_shared<OwnPipe>(held);
    r.inline_state = own;
    // A plain pointer is enough, as the state owns the pipe while the request lives. Capturing the
    // shared pointer would let a leftover callback keep the state alive and spoil the count.
    const Pipe* pp = &own->pipe;  // lives as long as the state
    if (now) pp->put();
    w->watch(pp->r, false, [this, w, pp] {
      if (!pp->take()) ++stray;
      w->resume(true);
    });
    // The time has come already, so the alarm runs at once and writes the byte that makes the
    // watch fire. Alarm and watch are pending side by side here and neither replaces the other.
    if (!now) w->alarm(std::chrono::steady_clock::now(), [pp] { pp->put(); });
    return true;
  }

  std::mutex mu;
  std::weak_ptr<IoWait> last_wait;
};

// Each way a wait ends: the request runs once, on the thread it was resumed
// for, with the state start_wait left (freed after the answer); the waiter is
// gone after it and the pipe was never closed. A request that waits is not
// answered before its byte comes.
TEST(ServerWait, EveryWayAWaitEndsRunsTheRequestOnce) {
  // When the test writes its byte: not at all, before the request is sent, or once the request is
  // seen waiting.
  enum Byte { kNone, kBefore, kWhileWaiting };
  struct Case {
    const char* path;
    Byte byte;
    const char* thread;  // prefix
    bool held;           // the handler sees the state
  };
  const Case cases[] = {
      {"/here", kWhileWaiting, "http-io-", true},
      {"/here", kBefore, "http-io-", true},  // ready before the watch
      {"/lane", kWhileWaiting, "t-lane", true},
      {"/alarm", kNone, "http-io-", true},
      {"/replaced", kWhileWaiting, "http-io-", true},
      {"/replaced", kBefore, "http-io-", true},
      {"/twice", kWhileWaiting, "http-io-", true},
      {"/at-once", kNone, "http-io-", true},
      {"/at-once-lane", kNone, "t-lane", true},
      {"/declined", kNone, "t-lane", false},
      {"/throws", kNone, "t-lane", false},
  };
  // One rig serves all cases, so each has to leave the pipe empty and no state alive. That is
  // checked at the end of each round, and the running counters are compared with their values from
  // before it.
  WaitRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " byte " + std::to_string(c.byte));
    int handled = rig.handled.load(), waits = rig.waits.load();
    if (c.byte == kBefore) rig.pipe.put();
    RawConn conn = RawConn::tcp(rig.ts->port());
    ASSERT_TRUE(conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (c.byte == kWhileWaiting) {
      ASSERT_TRUE(eventually([&] { return rig.waits.load() == waits + 1; }));
      // Long enough for a request that does not really wait to reach its handler and be caught by
      // the check below.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(rig.handled.load(), handled) << "ran before its byte came";
      EXPECT_EQ(rig.held.load(), 1);
      rig.pipe.put();
    }
    std::string r = conn.read_response();
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
    EXPECT_EQ(body_of(r), std::string("done ") + c.path);
    auto at = r.find("X-Thread: ");
    ASSERT_NE(at, std::string::npos) << r;
    // Skips the 10 characters of "X-Thread: " and compares only as many as the expected prefix
    // has, since I/O threads have a number at the end.
    EXPECT_EQ(r.substr(at + 10, std::strlen(c.thread)), c.thread) << r;
    EXPECT_NE(r.find(c.held ? "X-Held: 1\r\n" : "X-Held: none\r\n"), std::string::npos) << r;
    EXPECT_EQ(rig.handled.load(), handled + 1);
    EXPECT_EQ(rig.held.load(), 0) << "the state outlived the answer";
    EXPECT_TRUE(rig.last_wait_gone()) << "the waiter outlived the answer";
    // Nothing left to read means that the callback took the byte, or that the case had none. A
    // byte left over would wake the next case too early.
    EXPECT_FALSE(rig.pipe.take()) << "the byte was not read";
    EXPECT_TRUE(rig.pipe.open());
  }
  // A watch that was replaced, ended or dropped stays quiet when its
  // descriptor turns ready later.
  rig.pipe.put();
  RawConn conn = RawConn::tcp(rig.ts->port());
  ASSERT_TRUE(conn.send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(status_line(conn.read_response()), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.stray.load(), 0);
  // The byte is still in the pipe, so no old watch has read it. Together with the stray count of
  // 0, this shows that none of them is still active.
  EXPECT_TRUE(rig.pipe.take());
  rig.ts->reset();
  EXPECT_TRUE(rig.pipe.open());
}

// Resuming to a lane does not promise a place in it. With the only thread busy and no queue, the
// request is answered by on_lane_full, whether it waited first or was resumed at once.
TEST(ServerWait, AFullLaneAnswersAResumedRequestAsOnLaneFull) {
  WaitRig rig;
  Client client;
  auto slow =
      std::async(std::launch::async, [&] { return client.do_request({.url = rig.ts->url("/full/slow")}); });
  ASSERT_TRUE(rig.slow_in.wait());
  for (const char* path : {"/full/lane", "/full/at-once-lane"}) {
    // Written in advance, so the watch fires as soon as it is set. The other path resumes without
    // a byte, and one written for it would stay in the pipe.
    if (std::string_view(path) == "/full/lane") rig.pipe.put();
    auto r = client.do_request({.url = rig.ts->url(path)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 429) << path;
    EXPECT_EQ(r->body, "full\n");
    EXPECT_EQ(r->headers.get("X-Held"), "yes") << "on_lane_full sees what the wait kept";
    EXPECT_EQ(rig.held.load(), 0);
  }
  EXPECT_EQ(rig.ts->server().lane_full_count(), 2u);
  rig.slow_release.open();
  auto done = slow.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->headers.get("X-Thread"), "t-full");
}

// Requests on one kept-alive connection, one after another and pipelined,
// each wait in turn.
TEST(ServerWait, KeptAliveRequestsWaitInTurn) {
  WaitRig rig;
  RawConn conn = RawConn::tcp(rig.ts->port());
  int waits = 0;
  auto answer_next = [&](const char* path) {
    ++waits;
    // Asks for exactly one more wait than before. Requests sent together must begin their waits
    // one at a time, each only after the answer before it, or they would compete for the same
    // byte.
    ASSERT_TRUE(eventually([&] { return rig.waits.load() == waits; }));
    rig.pipe.put();
    std::string r = conn.read_response();
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
    EXPECT_EQ(body_of(r), std::string("done ") + path);
  };
  for (int i = 0; i < 5; ++i) {
    const char* path = i % 2 == 0 ? "/here" : "/lane";
    ASSERT_TRUE(conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    answer_next(path);
  }
  ASSERT_TRUE(
      conn.send("GET /here HTTP/1.1\r\nHost: t\r\n\r\nGET /lane HTTP/1.1\r\nHost: t\r\n\r\n"
                "GET /replaced HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const char* path : {"/here", "/lane", "/replaced"}) answer_next(path);
  // Five requests sent one by one and three sent together.
  EXPECT_EQ(rig.handled.load(), 8);
  EXPECT_EQ(rig.held.load(), 0);
  EXPECT_EQ(rig.stray.load(), 0);
}

// 1600 requests from 32 threads, each waiting on its own pipe: even ones find the byte already
// there, odd ones get it from an alarm. All resume in place, so the answers must come from I/O
// threads.
TEST(ServerWait, ManyConnectionsResumeOnTheirIOThreads) {
  ServerOptions opts;
  opts.io_threads = 4;
  WaitRig rig(opts);
  constexpr int kThreads = 32, kPerThread = 50;
  Client client;
  int good = on_threads(kThreads, kPerThread, [&](int t, int i) {
    std::string path =
        std::string(i % 2 == 0 ? "/own/now/" : "/own/later/") + std::to_string(t) + "/" + std::to_string(i);
    auto r = client.do_request({.url = rig.ts->url(path)});
    return r && r->status == 200 && r->body == "done " + path &&
           r->headers.get("X-Thread").starts_with("http-io-") && r->headers.get("X-Held") != "none";
  });
  EXPECT_EQ(good, kThreads * kPerThread);
  EXPECT_EQ(rig.handled.load(), kThreads * kPerThread);
  EXPECT_EQ(rig.held.load(), 0);
  EXPECT_EQ(rig.stray.load(), 0);
}

// A request that is only waiting holds no handler thread, but it counts as in progress: a graceful
// shut-down keeps its connection and its watch going until it is answered.
TEST(ServerShutdown, WaitsForAWaitingRequestToAnswer) {
  WaitRig rig;
  RawConn conn = RawConn::tcp(rig.ts->port());
  ASSERT_TRUE(conn.send("GET /here HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return rig.waits.load() == 1; }));
  Server& server = rig.ts->server();
  auto done = std::async(std::launch::async, [&] { return server.shutdown(20s); });
  ASSERT_TRUE(eventually([&] { return server.stop_token().stop_requested(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(done.wait_for(0s), std::future_status::ready) << "it did not wait for the request";
  EXPECT_EQ(rig.handled.load(), 0);
  rig.pipe.put();
  std::string r = conn.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_EQ(body_of(r), "done /here");
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(rig.held.load(), 0);
}

// A wait on a connection that is force-closed ends without running its
// request, dropping what it kept and its callbacks (one of which holds the
// waiter) and leaving the descriptor open.
TEST(ServerShutdown, ForceClosingAWaitingRequestDropsItsWait) {
  // Two ways to force the connection closed: by a deadline that passes, and by destroying the
  // server while the request waits. Both must leave nothing of the wait behind.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "server destroyed" : "shutdown deadline passed");
    WaitRig rig;
    RawConn conn = RawConn::tcp(rig.ts->port());
    ASSERT_TRUE(conn.send("GET /silent HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return rig.waits.load() == 1; }));
    EXPECT_EQ(rig.held.load(), 1);
    EXPECT_FALSE(rig.last_wait_gone());
    if (destroy) {
      rig.ts->reset();
    } else {
      auto st = rig.ts->server().shutdown(50ms);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code(), ErrorCode::Timeout);
      EXPECT_EQ(rig.ts->server().connection_count(), 0u);
    }
    EXPECT_EQ(rig.held.load(), 0) << "the state outlived its connection";
    EXPECT_TRUE(rig.last_wait_gone()) << "the waiter outlived its connection";
    // The connection ends without a single byte, neither an answer nor an error.
    EXPECT_EQ(conn.read_all(), "");
    EXPECT_TRUE(rig.pipe.open());
    rig.pipe.put();  // no watch is left to wake
    std::this_thread::sleep_for(20ms);
    // Takes the server away before the last checks, so nothing can still run and change the
    // counters after they are read.
    rig.ts->reset();
    EXPECT_EQ(rig.handled.load(), 0);
    EXPECT_EQ(rig.stray.load(), 0);
    EXPECT_TRUE(rig.pipe.open());
  }
}

}  // namespace
}  // namespace platform::http
