/*
 * Tests the outbound call path from URL splitting up to whole calls against a loopback server. The
 * pure helpers are checked through tables of cases, and doRelayOutbound through a scripted Peer
 * that keeps the requests it received. The calls pass no App, so they share one process-wide
 * scheduler whose circuits and counts outlast a single test. Tests that depend on environment
 * variables set or unset them through an EnvGuard first.
 */
#include "meshd/traffic/outbound/outbound.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/traffic.h"
#include "platform/http/test_util.h"
#include "platform/json/value.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
namespace http = platform::http;

// The upper cases give a target and a path, the lower ones must give two empty strings. They pin
// that the scheme is lowered while the host keeps its case, that query, fragment and user info
// vanish, and that an existing "%20" is not escaped twice.
TEST(OutboundTarget, Parsing) {
  struct Case {
    const char* url;
    const char* target;
    const char* path;
  } cases[] = {
      {"http://peer.example:8080/network/relay/events/pull?since=3", "http://peer.example:8080",
       "/network/relay/events/pull"},
      {"HTTPS://Peer.Example/x", "https://Peer.Example", "/x"},
      {"https://peer.example", "https://peer.example", ""},
      {"https://user:pw@peer.example/a", "https://peer.example", "/a"},
      {"http://[::1]:9081/p#frag", "http://[::1]:9081", "/p"},
      {"http://h/a%20b", "http://h", "/a%20b"},
      {"http://h/a b", "http://h", "/a%20b"},
      {"http://h/ü", "http://h", "/%C3%BC"},
      {"http://h:/x", "http://h:", "/x"},
      // Not usable.
      {"peer.example/network/relay/events/pull", "", ""},
      {"node-a:8443/peer/ping", "", ""},
      {"/relative/path", "", ""},
      {"", "", ""},
      {"http:///nohost", "", ""},
      {"http://h:port/x", "", ""},
      {"http://h/%zz", "", ""},
      {"http://h/%2", "", ""},
      {"http://h o/x", "", ""},
      {"http://h/x\n", "", ""},
      {"http://[::1/x", "", ""},
      {"1http://h/x", "", ""},
  };
  for (const auto& c : cases) {
    auto t = relayOutboundTarget(c.url);
    EXPECT_EQ(t.target, c.target) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(Outbound, HashesAndRecordingRule) {
  // Even an empty body has a hash, so a call without one still gets a payload hash for its keys.
  EXPECT_EQ(relayBytesHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(relayBytesHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  frame::test_support::EnvGuard env;
  // Unset first, because a value from the surrounding environment would turn recording on and make
  // the false cases fail.
  env.unset(std::string(kOutboundTraceAllEnv));
  struct Case {
    const char* cls;
    const char* group;
    bool record;
  } cases[] = {
      {"P0", "generic", true},
      {"P1", "nonce_verify", true},
      {"P2", "events_pull", false},
      {"P3", "checksums", false},
      {"P2", "events_wakeup", true},
      {"P3", "transfer_forward", true},
      {"P2", "wallet_signup_forward", true},
      {"p1", "generic", false},
      {"", "generic", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayShouldPersistSuccessfulOutbound(c.cls, c.group), c.record) << c.cls << " " << c.group;
  }
  // The switch overrides class and group. A word that is no boolean, such as "maybe", falls back
  // to the default of false instead of counting as on.
  env.set(std::string(kOutboundTraceAllEnv), "yes");
  EXPECT_TRUE(relayShouldPersistSuccessfulOutbound("P2", "events_pull"));
  env.set(std::string(kOutboundTraceAllEnv), "maybe");
  EXPECT_FALSE(relayShouldPersistSuccessfulOutbound("P2", "events_pull"));
}

TEST(Outbound, InternalHeaders) {
  frame::test_support::EnvGuard env;
  // With no URL variable set the node has no base URL, so its id is that of "local"; with no name
  // variable set that id is also its name.
  for (auto k : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL", "RELAY_NODE_NAME", "HOSTNAME"}) env.unset(k);

  auto h = relayInternalHeaders("P1", "nonce_verify", "idem-1", nullptr);
  const std::string localID = frame::stableRelayPeerID("local");
  EXPECT_EQ(h.size(), 9u);
  EXPECT_EQ(h.get("X-Orvek-Role"), "relay");
  EXPECT_EQ(h.get("User-Agent"), "Orvek-Relay/dev node=" + localID + " role=relay");
  EXPECT_EQ(h.get("X-Orvek-Node-ID"), localID);
  EXPECT_EQ(h.get("X-Orvek-Node-Name"), localID);
  EXPECT_EQ(h.get("X-Orvek-Request-Class"), "P1");
  EXPECT_EQ(h.get("X-Orvek-Route-Group"), "nonce_verify");
  EXPECT_EQ(h.get("X-Orvek-Idempotency-Key"), "idem-1");
  // Presence and value are checked apart: the origin header has to be sent even when its value is
  // empty.
  EXPECT_TRUE(h.has("X-Orvek-Origin-Base-URL"));
  EXPECT_EQ(h.get("X-Orvek-Origin-Base-URL"), "");
  EXPECT_TRUE(h.get("X-Orvek-Trace-ID").starts_with("trace_")) << h.get("X-Orvek-Trace-ID");
  // The prefix "trace_" takes 6 characters and the id after it 24.
  EXPECT_EQ(h.get("X-Orvek-Trace-ID").size(), 6u + 24u);

  env.set("RELAY_PUBLIC_URL", "Relay-A.example:8443/peer/ping");
  env.set("HOSTNAME", "host-1");
  frame::App app;
  app.cfg.Version = "abc123";
  h = relayInternalHeaders("P2", "events_pull", "k", &app);
  const std::string origin = "https://Relay-A.example:8443/";
  EXPECT_EQ(h.get("X-Orvek-Origin-Base-URL"), origin);
  EXPECT_EQ(h.get("X-Orvek-Node-ID"), frame::stableRelayPeerID(origin));
  EXPECT_EQ(h.get("X-Orvek-Node-Name"), "host-1");
  EXPECT_EQ(h.get("User-Agent"),
            "Orvek-Relay/abc123 node=" + frame::stableRelayPeerID(origin) + " role=relay");
  // RELAY_NODE_NAME goes before HOSTNAME and keeps its outer spaces. Once it is blank it counts as
  // unset, and "host-1" from HOSTNAME returns.
  env.set("RELAY_NODE_NAME", " name with spaces ");
  EXPECT_EQ(relayInternalHeaders("P2", "g", "k", &app).get("X-Orvek-Node-Name"), " name with spaces ");
  env.set("RELAY_NODE_NAME", "   ");
  EXPECT_EQ(relayInternalHeaders("P2", "g", "k", &app).get("X-Orvek-Node-Name"), "host-1");
}

// A loopback peer that answers from a script and keeps what it was sent.
class Peer {
 public:
  using Script = std::function<void(http::Request&, http::ResponseWriter&)>;
  // The request is stored before the script runs, and the lock is released in between, so a script
  // does not hold up a test that calls seen().
  explicit Peer(Script script)
      : server_([this, script = std::move(script)](http::Request& req, http::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
          }
          script(req, w);
        }) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  // Returns a copy made under the lock, so a test can go on reading it while the server adds
  // further requests.
  std::vector<http::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<http::Request> seen_;
  // Declared last so that it is built after the mutex and the list and destroyed before them,
  // since its handler uses both.
  http::testing::TestServer server_;
};

TEST(Outbound, HeadersBodyAndCallerOverrides) {
  frame::test_support::EnvGuard env;
  env.unset("RELAY_PUBLIC_URL");
  Peer peer([](http::Request&, http::ResponseWriter& w) {
    w.headers().set("X-Answer", "yes");
    w.write("{\"ok\":true}");
  });
  relayOutboundRequest req;
  req.Method = "POST";
  req.URL = peer.url("/network/relay/sync/checksums?domain=a");
  req.Body = "{\"a\":1}";
  req.RequestClass = "P3";
  // Two of these replace headers the call sets itself, Accept and the route group, and the third
  // is new. The peer must see the caller's values for all three.
  req.Headers = {{"Accept", "text/plain"}, {"X-Orvek-Route-Group", "mine"}, {"X-Extra", "1"}};
  auto r = doRelayOutbound(nullptr, platform::Context().with_timeout(10s), req);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.outcome, "success");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(r.headers.get("X-Answer"), "yes");
  EXPECT_GE(r.elapsedMS, 0);

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& got = seen[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/network/relay/sync/checksums?domain=a");
  EXPECT_EQ(got.body, req.Body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Accept"), "text/plain");
  EXPECT_EQ(got.header("X-Orvek-Route-Group"), "mine");
  EXPECT_EQ(got.header("X-Orvek-Request-Class"), "P3");
  EXPECT_EQ(got.header("X-Extra"), "1");
  // Rebuilds the derived key from the same four fields the call uses. The target holds the
  // server's port, so the expected value cannot be a fixed string.
  const auto [target, path] = relayOutboundTarget(req.URL);
  EXPECT_EQ(got.header("X-Orvek-Idempotency-Key"),
            *frame::stablePayloadID("outbound", Json::obj({{"method", "POST"},
                                                           {"target", target},
                                                           {"path", path},
                                                           {"payload_hash", relayBytesHash(req.Body)}})));

  // A GET without a body sends no Content-Type; a given content type is kept.
  relayOutboundRequest get;
  get.URL = peer.url("/peer/ping");
  // Set although there is no body, to show that the content type is then left out and not sent on
  // its own.
  get.ContentType = "text/csv";
  r = doRelayOutbound(nullptr, platform::Context().with_timeout(10s), get);
  ASSERT_FALSE(r.error) << r.error->message();
  relayOutboundRequest csv;
  csv.Method = "PUT";
  csv.URL = peer.url("/x");
  csv.Body = "a,b";
  csv.ContentType = "text/csv";
  r = doRelayOutbound(nullptr, platform::Context().with_timeout(10s), csv);
  ASSERT_FALSE(r.error) << r.error->message();
  seen = peer.seen();
  // The peer's list spans the whole test: index 0 is the POST, 1 the GET and 2 the PUT.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_FALSE(seen[1].headers.has("Content-Type"));
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].header("Content-Type"), "text/csv");
}

// Each case must fail before anything is sent, which the status 0, the elapsed time 0 and the
// empty outcome show.
TEST(Outbound, RequestsThatCannotBeFormed) {
  auto& sched = outboundScheduler(nullptr);
  struct Case {
    relayOutboundRequest req;
    std::string outcome;
    std::string error;
  };
  relayOutboundRequest bare;
  bare.URL = "peer.example/network/relay/events/pull";
  relayOutboundRequest badMethod;
  badMethod.Method = "GET /evil";
  badMethod.URL = "http://127.0.0.1:1/x";
  relayOutboundRequest badHeader;
  badHeader.URL = "http://127.0.0.1:1/x";
  // The CR LF inside the value would end its line and add "X-Forged" as a header of its own.
  badHeader.Headers = {{"X-A", "v\r\nX-Forged: 1"}};
  const Case cases[] = {
      {bare, "", "invalid outbound URL: peer.example/network/relay/events/pull"},
      {badMethod, "", "invalid method \"GET /evil\""},
      {badHeader, "", "invalid header field value for \"X-A\""},
  };
  for (const auto& c : cases) {
    auto r = doRelayOutbound(nullptr, platform::Context(), c.req);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elapsedMS, 0);
    EXPECT_EQ(r.outcome, c.outcome);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
  }
  // Nothing stays counted.
  EXPECT_EQ(sched.inFlight("http://127.0.0.1:1", "generic").global, 0);
  EXPECT_EQ(sched.inFlight("http://127.0.0.1:1", "generic").perPeer, 0);
}

// Two 503 answers open the circuit, and the third call must be refused without reaching the peer.
TEST(Outbound, CallsWithoutAnAppShareTheProcessCircuits) {
  frame::test_support::EnvGuard env;
  // Lowers the number of failures that opens a circuit to 2, so that the two calls of the loop are
  // just enough.
  env.set("RELAY_TRAFFIC_CIRCUIT_OPEN_AFTER", "2");
  Peer peer([](http::Request&, http::ResponseWriter& w) { w.write_header(503); });
  relayOutboundRequest req;
  // No route group is given, so it is derived from the path; the snapshot below asks for it under
  // the name "observability".
  req.URL = peer.url("/network/relay/sync/status?shared=1");
  for (int i = 0; i < 2; ++i) {
    auto r = doRelayOutbound(nullptr, platform::Context().with_timeout(10s), req);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.outcome, "retry_wait");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "HTTP 503");
  }
  const auto [target, path] = relayOutboundTarget(req.URL);
  // The circuit is looked up by target and group, so it belongs to this server's port and not to
  // the peers of other tests.
  auto c = outboundScheduler(nullptr).circuitSnapshot(target, "observability");
  EXPECT_EQ(c.Failures, 2);
  EXPECT_GT(c.OpenUntil, std::chrono::system_clock::now());
  // No deadline is needed, as the open circuit turns the call away before any transfer. The
  // outcome is "retry_wait" as for a 503, but the error text names the circuit.
  auto refused = doRelayOutbound(nullptr, platform::Context(), req);
  EXPECT_EQ(refused.outcome, "retry_wait");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(
      refused.error->message().starts_with("outbound circuit open for " + target + "/observability until "))
      << refused.error->message();
  // Still 2 requests after three calls: the refused one was not sent.
  EXPECT_EQ(peer.seen().size(), 2u);
}

}  // namespace
}  // namespace meshd::traffic
