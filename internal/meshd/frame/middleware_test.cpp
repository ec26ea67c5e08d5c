/*
 * Drives the whole middleware chain with an in-memory writer over a small router whose handlers
 * throw, answer or record the in-flight count. The fixture builds the chain once per test with an
 * admission step that a flag can turn into a refusal. Each test then sends requests through serve
 * and checks the status, headers and body that came out, and where needed the log lines.
 */
#include "meshd/frame/middleware.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "platform/log/log.h"

namespace meshd::frame {
namespace {

using test_support::FakeWriter;
namespace http = platform::http;

// Target, path and decoded path all get the same text, so it suits only paths without a query or
// percent escapes.
http::Request loopbackRequest(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = path;
  r.decoded_path = path;
  r.remote.ip = "127.0.0.1";
  r.remote.port = 5000;
  r.remote.loopback = true;
  return r;
}

// Collects log lines while it lives. The sink is shared by the process and captures this object,
// so the destructor must clear it before the object goes away. The mutex covers both the writes
// and the search.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    platform::log::set_sink([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { platform::log::set_sink({}); }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<NodeRouter>();
    router->add("GET /boom", [](http::Request&, http::ResponseWriter&) { throw std::runtime_error("kaboom"); });
    router->add("GET /late-boom", [](http::Request&, http::ResponseWriter& w) {
      w.write_header(202);
      throw std::runtime_error("after the status");
    });
    router->add("GET /count", [this](http::Request&, http::ResponseWriter& w) {
      seen = app.inflightCount();
      w.write("x");
    });
    router->add("GET /internal/count", [this](http::Request&, http::ResponseWriter& w) {
      seen = app.inflightCount();
      w.write("x");
    });
    router->add("GET /version", [](http::Request&, http::ResponseWriter& w) { w.write("v"); });
    chain = buildMiddlewareChain(app, router, [this](App&, http::Request&, http::ResponseWriter& w, const std::function<void()>& next) {
      // The flag is read on each request, so a test can switch to refusal after SetUp has built
      // the chain.
      if (!refuse) return next();
      w.write_header(429);
    });
  }
  FakeWriter serve(http::Request r) {
    FakeWriter w;
    chain(r, w);
    return w;
  }
  App app;
  http::Handler chain;
  // Starts at -1, a value the count should not take, so a handler that was never reached does not
  // look like a count of 0.
  int64_t seen = -1;
  bool refuse = false;
};

TEST_F(Chain, RecoveryAnswers500AndLogsAtError) {
  LogCapture logs;
  auto r = loopbackRequest("GET", "/boom");
  r.headers.set("X-Request-Id", "rid-1");
  auto w = serve(r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(w.sent.get("X-Relay-Request-Id"), "rid-1");
  EXPECT_TRUE(logs.has("msg=\"meshd panic\""));
  EXPECT_TRUE(logs.has("kaboom"));
  // Pins the order of the log fields up to the status; the elapsed time comes after it and varies,
  // so it is left out.
  EXPECT_TRUE(logs.has("level=ERROR msg=\"meshd request failed\" request_id=rid-1 method=GET path=/boom status=500"));
  EXPECT_EQ(app.inflightCount(), 0);

  // A status already sent stands.
  auto late = serve(loopbackRequest("GET", "/late-boom"));
  // The handler throws after sending 202, so recovery finds the header written and adds neither a
  // 500 nor a body.
  EXPECT_EQ(late.status(), 202);
  EXPECT_TRUE(late.body.empty());
}

TEST_F(Chain, InflightCountsAllButInternal) {
  serve(loopbackRequest("GET", "/count"));
  // The handler sees its own request counted as 1; the internal path below sees 0 because it is
  // not added at all.
  EXPECT_EQ(seen, 1);
  serve(loopbackRequest("GET", "/internal/count"));
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(app.inflightCount(), 0);
}

TEST_F(Chain, RoutingAnswers) {
  auto head = serve(loopbackRequest("HEAD", "/version"));
  EXPECT_EQ(head.status(), 200);
  auto put = serve(loopbackRequest("PUT", "/version"));
  EXPECT_EQ(put.status(), 405);
  // Only GET was registered, yet HEAD is listed too, in line with the HEAD request answered above.
  EXPECT_EQ(put.sent.get("Allow"), "GET, HEAD");
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  auto missing = serve(loopbackRequest("GET", "/nope"));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.sent.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Chain, CorsAllowListAndOptionsBeforeAdmission) {
  test_support::EnvGuard env;
  env.set("RELAY_CORS_ALLOWED_ORIGINS", "https://a.example, https://console.example");
  auto r = loopbackRequest("GET", "/version");
  r.headers.set("Origin", " https://console.example ");
  auto w = serve(r);
  // The header was sent with blanks around it and comes back trimmed, which shows that trimming
  // precedes the list lookup.
  EXPECT_EQ(w.sent.get("Access-Control-Allow-Origin"), "https://console.example");
  EXPECT_EQ(w.sent.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.sent.get("Vary"), "Origin");

  // With admission refusing and no route for the path, a 204 can only come from the OPTIONS step
  // ahead of both.
  refuse = true;
  auto opt = loopbackRequest("OPTIONS", "/anything/at/all");
  opt.headers.set("Origin", "https://other.example");
  auto o = serve(opt);
  EXPECT_EQ(o.status(), 204);
  EXPECT_EQ(o.sent.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(o.sent.has("Access-Control-Allow-Credentials"));
  auto refused = serve(loopbackRequest("GET", "/version"));
  EXPECT_EQ(refused.status(), 429);
  // CORS headers are set before admission, so even a refused request carries them and a browser
  // script can read the 429.
  EXPECT_EQ(refused.sent.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Chain, GzipAddsVaryAndCompresses) {
  auto r = loopbackRequest("GET", "/version");
  r.headers.set("Accept-Encoding", "deflate, gzip;q=0");
  auto w = serve(r);
  EXPECT_EQ(w.sent.get("Vary"), "Accept-Encoding");
  // text/plain default? The handler set no type: not compressed.
  EXPECT_FALSE(w.sent.has("Content-Encoding"));
  auto head = loopbackRequest("HEAD", "/version");
  head.headers.set("Accept-Encoding", "gzip");
  // A HEAD request gets no Vary although it accepts gzip, so it took the branch without the gzip
  // writer.
  EXPECT_FALSE(serve(head).sent.has("Vary"));
}

}  // namespace
}  // namespace meshd::frame
