// How a running meshd serves under load: the admission classes decide how many
// requests run (held hot slots refuse further hot requests with the overload
// answer within the class's queue wait, while liveness and the other classes go
// on), bodies are limited while they are read, and open and idle connections
// are bounded, so that a huge upload and a thousand idle connections leave the
// node's memory within a fixed bound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_util.h"
#include "platform/json/reader.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::body_of;
using platform::http::testing::port_of;
using platform::http::testing::RawConn;
using platform::http::testing::status_line;
using platform::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOverloadedBody =
    "{\"code\":\"RELAY_OVERLOADED\",\"error\":\"Relay перегружен, повторите позже.\",\"ok\":false,"
    "\"reason\":\"queue_timeout\",\"retry_after_ms\":250,\"status\":\"overloaded\"}\n";
constexpr std::string_view kTooLargeBody = "{\"error\":\"request body too large\"}\n";

Json parsed(const Answer& a) {
  auto j = platform::json::parse(a.body);
  EXPECT_TRUE(j) << a.body;
  return j ? *j : Json();
}

int64_t jsonInt(const Json* v) {
  if (!v || !v->is_number()) return -1;
  return std::stoll(v->as_number_text());
}

// Resident memory of a process in KiB (VmRSS, or VmHWM for its peak); -1 when
// it cannot be read.
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The soft open-file limit raised to the hard one; the limit in force.
rlim_t raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

// --- admission decides ----------------------------------------------------------

// The test build of the node holds POST /wallet/transfer (class hot) until the
// test lets it go. With four hot slots all held, every further hot request gets
// the overload answer once the hot queue wait runs out (the wait room's
// requests after waiting it, the rest at once) and not by a slot coming free,
// while /healthz answers and the other classes are not refused at all. Every
// answer here comes while the slots are still held: the holds end only when the
// test has seen them all, and they report that it was the test that ended them.
TEST(ServingOverHTTP, HeldHotSlotsRefuseHotRequestsButNothingElse) {
  constexpr int kSlots = 4, kProbes = 16;
  constexpr double kQueueWaitMs = 100;
  MeshdProcess node(
      {{"RELAY_HOT_ROUTE_MAX_IN_FLIGHT", std::to_string(kSlots)}, {"RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "100"}},
      {meshdTestNodeBinary()});
  ASSERT_TRUE(node.start()) << node.log();

  // Held until this file exists, or for 9 s, short of the client's 10 s.
  const std::string releaseFile = node.workdir() + "/release-holds";
  const std::string holdBody = "{\"hold_ms\":9000,\"release_file\":\"" + releaseFile + "\"}";
  auto letGo = [&] { std::ofstream(releaseFile) << "go\n"; };
  std::vector<std::future<Answer>> holders;
  // Declared after the holders, so that a test that stops early lets them go
  // before it waits for them.
  struct LetGoOnExit {
    std::function<void()> letGo;
    ~LetGoOnExit() { letGo(); }
  } letGoOnExit{letGo};
  for (int i = 0; i < kSlots; ++i) {
    holders.push_back(
        std::async(std::launch::async, [&] { return node.request("POST", "/wallet/transfer", holdBody); }));
  }
  // All four are in their handler, holding their slots.
  int64_t inflight = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until && inflight < kSlots;) {
    inflight = jsonInt(parsed(node.request("GET", "/internal/inflight")).find("inflight"));
    if (inflight < kSlots) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(inflight, kSlots) << node.log();

  auto send = [&](std::string method, std::string path, std::string body) {
    return std::async(std::launch::async,
                      [&node, method, path, body] { return node.request(method, path, body); });
  };
  std::vector<std::future<Answer>> hot, others;
  for (int i = 0; i < kProbes; ++i) hot.push_back(send("POST", "/wallet/transfer", "{\"hold_ms\":0}"));
  for (int i = 0; i < 3; ++i) {
    others.push_back(send("GET", "/healthz", ""));
    others.push_back(send("GET", "/version", ""));
    others.push_back(send("GET", "/readyz", ""));
    others.push_back(send("GET", "/network/overview", ""));           // normal
    others.push_back(send("POST", "/network/node/heartbeat", "{}"));  // sync
    others.push_back(send("GET", "/console/api/anything", ""));       // admin (no console credential: 403)
  }

  int waited = 0;
  for (auto& f : hot) {
    const Answer a = f.get();
    EXPECT_EQ(a.status, 429) << a.body;
    EXPECT_EQ(a.body, kOverloadedBody);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.headers.get("Retry-After"), "1");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission"), "rejected");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission-Class"), "hot");
    EXPECT_EQ(a.headers.get("X-Meshd-Overload-Reason"), "queue_timeout");
    EXPECT_FALSE(a.headers.get("X-Relay-Request-Id").empty());
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
    // Refused at once by the full lane, or after waiting out the whole queue wait.
    const std::string waitText = a.headers.get("X-Meshd-Admission-Wait-Ms");
    const double wait = waitText.empty() ? -1 : std::stod(waitText);
    EXPECT_TRUE(wait == 0 || wait >= kQueueWaitMs) << "waited " << waitText << " ms";
    if (wait >= kQueueWaitMs) ++waited;
  }
  // The wait room let some wait out the queue wait; the rest were refused at once.
  EXPECT_GT(waited, 0);
  EXPECT_LT(waited, kProbes);

  for (auto& f : others) {
    const Answer a = f.get();
    const std::string cls = a.headers.get("X-Meshd-Admission-Class");
    EXPECT_NE(a.status, 429) << cls << " " << a.body;
    EXPECT_NE(a.status, -1) << a.body;
    EXPECT_EQ(a.headers.get("X-Meshd-Admission"), "accepted") << cls << " " << a.body;
  }
  // /healthz, while every hot slot is still held.
  Answer live = node.request("GET", "/healthz");
  EXPECT_EQ(live.status, 200);

  Json health = parsed(node.request("GET", "/__meshd/health"));
  const Json* classes =
      health.find("overload_shield") ? health.find("overload_shield")->find("classes") : nullptr;
  EXPECT_TRUE(classes) << health.is_object();
  if (classes) {
    EXPECT_EQ(jsonInt(classes->find("hot")->find("in_flight")), kSlots);
    EXPECT_EQ(jsonInt(classes->find("hot")->find("rejected")), kProbes);
    EXPECT_EQ(jsonInt(classes->find("hot")->find("queue_timeouts")), kProbes);
    for (const char* c : {"normal", "admin", "sync"})
      EXPECT_EQ(jsonInt(classes->find(c)->find("rejected")), 0) << c;
  }

  letGo();
  for (auto& h : holders) {
    Answer a = h.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"held_ms\":9000,\"ok\":true,\"released\":true}\n")
        << "a hold ran out before the test had seen every answer";
  }
  Answer after = node.request("POST", "/wallet/transfer", "{\"hold_ms\":0}");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.headers.get("X-Meshd-Admission"), "accepted");
}

// A sync status snapshot hit is answered on the I/O thread, so it never waits
// for a handler thread, but it takes its class's slot like any request: with
// every sync slot held it goes to its lane, waits the class's queue wait there
// and is refused; once the slots are free, many at once all get the snapshot,
// each admitted at once and counted once.
TEST(ServingOverHTTP, SnapshotHitsTakeTheirSlotButNoHandlerThread) {
  // As many I/O threads as slots: each thread answers one snapshot at a time,
  // so the burst never finds its class full. With more threads (one per core
  // by default) a slow machine overlapped more answers than slots, and some
  // were queued.
  constexpr int kSlots = 4, kBurst = 64;
  constexpr double kQueueWaitMs = 100;
  MeshdProcess node({{"RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", std::to_string(kSlots)},
                     {"RELAY_SYNC_ROUTE_QUEUE_WAIT_MS", "100"},
                     {"MESHD_IO_THREADS", std::to_string(kSlots)}},
                    {meshdTestNodeBinary()});
  ASSERT_TRUE(node.start()) << node.log();
  const std::string status = "/network/relay/sync/status";
  bool snapshot = false;
  for (auto until = Clock::now() + 20s; Clock::now() < until && !snapshot;) {
    snapshot = node.request("GET", status).headers.get("X-Relay-Cache") == "snapshot-hit";
    if (!snapshot) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(snapshot) << node.log();
  auto syncClass = [&] {
    Json health = parsed(node.request("GET", "/__meshd/health"));
    const Json* classes =
        health.find("overload_shield") ? health.find("overload_shield")->find("classes") : nullptr;
    return classes && classes->find("sync") ? *classes->find("sync") : Json();
  };

  const std::string releaseFile = node.workdir() + "/release-holds";
  const std::string holdBody = "{\"hold_ms\":9000,\"release_file\":\"" + releaseFile + "\"}";
  auto letGo = [&] { std::ofstream(releaseFile) << "go\n"; };
  std::vector<std::future<Answer>> holders;
  struct LetGoOnExit {
    std::function<void()> letGo;
    ~LetGoOnExit() { letGo(); }
  } letGoOnExit{letGo};
  for (int i = 0; i < kSlots; ++i) {
    holders.push_back(std::async(std::launch::async,
                                 [&] { return node.request("POST", "/network/node/heartbeat", holdBody); }));
  }
  int64_t held = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until && held < kSlots;) {
    held = jsonInt(syncClass().find("in_flight"));
    if (held < kSlots) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held, kSlots) << node.log();

  const Answer refused = node.request("GET", status);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.body, kOverloadedBody);
  EXPECT_EQ(refused.headers.get("X-Meshd-Admission-Class"), "sync");
  const std::string waitText = refused.headers.get("X-Meshd-Admission-Wait-Ms");
  EXPECT_GE(waitText.empty() ? -1 : std::stod(waitText), kQueueWaitMs) << "it waited for a slot on its lane";

  letGo();
  for (auto& h : holders) EXPECT_EQ(h.get().status, 200);
  // A holder's slot is given back after its answer is written, so the client
  // can read the answer first: wait until every slot is free again, or the
  // burst's first requests could find the class full.
  for (auto until = Clock::now() + 10s; Clock::now() < until && held > 0;) {
    held = jsonInt(syncClass().find("in_flight"));
    if (held > 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held, 0) << node.log();
  const Json before = syncClass();

  std::vector<std::future<Answer>> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(std::async(std::launch::async, [&] { return node.request("GET", status); }));
  for (auto& f : burst) {
    const Answer a = f.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.get("X-Relay-Cache"), "snapshot-hit");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission"), "accepted");
    EXPECT_EQ(a.headers.get("X-Meshd-Admission-Wait-Ms"), "0.00");
    EXPECT_EQ(a.headers.get("X-Meshd-Route"), status);
    EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_FALSE(a.headers.get("X-Relay-Request-Id").empty());
    EXPECT_NE(a.body.find("\"cache\":{\"status\":\"snapshot\""), std::string::npos) << a.body.substr(0, 300);
  }
  const Json after = syncClass();
  EXPECT_EQ(jsonInt(after.find("accepted")), jsonInt(before.find("accepted")) + kBurst);
  EXPECT_EQ(jsonInt(after.find("rejected")), jsonInt(before.find("rejected")));
  EXPECT_EQ(jsonInt(after.find("rejected")), 1);
  EXPECT_EQ(jsonInt(after.find("in_flight")), 0);
}

// --- bodies are limited while they are read ---------------------------------------

class BodyLimitOverHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new MeshdProcess(std::map<std::string, std::string>{{"MESHD_MAX_BODY_BYTES", "1024"}});
    ASSERT_TRUE(node_->start()) << node_->log();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static RawConn connect() { return RawConn::tcp(port_of(node_->address())); }
  static void expectJSON413(const std::string& r) {
    EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large") << r.substr(0, 300);
    EXPECT_EQ(body_of(r), kTooLargeBody);
    EXPECT_NE(r.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.find("X-Meshd-Route: /wallet/nonce/verify\r\n"), std::string::npos);
    EXPECT_NE(r.find("X-Meshd-Admission-Class: hot\r\n"), std::string::npos);
    EXPECT_NE(r.find("X-Relay-Request-Id: "), std::string::npos);
    EXPECT_NE(r.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
  static MeshdProcess* node_;
};
MeshdProcess* BodyLimitOverHTTP::node_ = nullptr;

TEST_F(BodyLimitOverHTTP, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  RawConn c = connect();
  ASSERT_TRUE(
      c.send("POST /wallet/nonce/verify HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
             "Content-Length: 209715200\r\n\r\n"));
  // Not one body byte sent: the answer comes anyway.
  expectJSON413(c.read_all());
}

TEST_F(BodyLimitOverHTTP, ExpectContinueOverTheLimitGetsTheRefusalInstead) {
  RawConn c = connect();
  ASSERT_TRUE(
      c.send("POST /wallet/nonce/verify HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n"
             "Expect: 100-continue\r\n\r\n"));
  std::string r = c.read_all();
  EXPECT_EQ(r.find("100 Continue"), std::string::npos);
  expectJSON413(r);
}

TEST_F(BodyLimitOverHTTP, ChunkedBodyIsCountedWhileRead) {
  RawConn c = connect();
  std::string chunk(600, 'x');
  ASSERT_TRUE(c.send("POST /wallet/nonce/verify HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(c.send("258\r\n{\"memo\":\"" + chunk.substr(9) + "\r\n"));
  ASSERT_TRUE(c.send("258\r\n" + chunk + "\r\n"));  // past 1024 bytes
  expectJSON413(c.read_all());

  // Within the limit a chunked body is read whole, and the connection stays.
  RawConn ok = connect();
  ASSERT_TRUE(
      ok.send("POST /wallet/nonce/verify HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\n{}\r\n0\r\n\r\n"));
  std::string r = ok.read_response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 400 Bad Request") << r;  // the verify's own refusal of {}
  EXPECT_EQ(r.find("Connection: close"), std::string::npos);
}

// --- connections are bounded ------------------------------------------------------

// A kept-alive connection after one answer, or nullptr when it failed.
std::unique_ptr<RawConn> keptAlive(const MeshdProcess& node) {
  auto c = std::make_unique<RawConn>(RawConn::tcp(port_of(node.address())));
  if (!c->connected() || !c->send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")) return nullptr;
  if (status_line(c->read_response()) != "HTTP/1.1 200 OK") return nullptr;
  return c;
}

// Whether the node still answers on the connection.
bool answers(RawConn& c) {
  return c.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n") &&
         status_line(c.read_response()) == "HTTP/1.1 200 OK";
}

TEST(ConnectionLimitsOverHTTP, ConnectionsPastTheLimitAreClosedAtAccept) {
  MeshdProcess node({{"MESHD_MAX_CONNECTIONS", "8"}, {"MESHD_MAX_IDLE_CONNECTIONS", "100"}});
  ASSERT_TRUE(node.start()) << node.log();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(keptAlive(node));
    ASSERT_TRUE(held.back()) << i;
  }
  RawConn extra = RawConn::tcp(port_of(node.address()));
  (void)extra.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(extra.peer_closed());
  EXPECT_TRUE(node.wait_log("http connection refused: too many open connections")) << node.log();
  for (auto& c : held) EXPECT_TRUE(answers(*c));
  // One gone, one more is taken.
  held.pop_back();
  std::unique_ptr<RawConn> again;
  for (int i = 0; i < 100 && !again; ++i) {
    again = keptAlive(node);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

TEST(ConnectionLimitsOverHTTP, TheOldestIdleConnectionsArePastTheIdleLimitClosed) {
  // Four I/O threads, whatever the cores: each gets a share of the six.
  MeshdProcess node(
      std::map<std::string, std::string>{{"MESHD_MAX_IDLE_CONNECTIONS", "6"}, {"MESHD_IO_THREADS", "4"}});
  ASSERT_TRUE(node.start()) << node.log();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 24; ++i) {
    conns.push_back(keptAlive(node));
    ASSERT_TRUE(conns.back()) << i;
  }
  // Each I/O thread keeps its share of the limit, its newest connections, and
  // connections go round the four I/O threads, so the newest four are kept and
  // at most six in all.
  int open = 0;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    bool alive = answers(*conns[i]);
    if (i + 4 >= conns.size()) {
      EXPECT_TRUE(alive) << i;
    }
    open += alive ? 1 : 0;
  }
  EXPECT_LE(open, 6);
  EXPECT_GE(open, 4);
}

// A 200 MiB upload (declared and chunked) and a thousand idle connections: the
// node's resident memory grows by less than 64 MiB.
TEST(ConnectionLimitsOverHTTP, HugeUploadsAndAThousandIdleConnectionsKeepMemoryBounded) {
  constexpr int kIdle = 1000;
  constexpr long kBoundKiB = 64 * 1024;
  const rlim_t files = raiseFileLimit();
  if (files < kIdle + 200)
    GTEST_SKIP() << "the open-file limit (" << files << ") is too low for " << kIdle << " connections";

  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(node.request("GET", "/network/relay/admin/servers").status, 200);
  const long base = statusKiB(node.pid(), "VmRSS");
  ASSERT_GT(base, 0);
  std::mutex mu;
  long peak = base;
  auto sample = [&] {
    long now = statusKiB(node.pid(), "VmRSS");
    std::lock_guard lock(mu);
    peak = std::max(peak, now);
  };

  constexpr std::size_t kUpload = 200u << 20;
  const std::string piece(64 << 10, 'a');
  auto upload = [&](bool chunked) {
    RawConn c = RawConn::tcp(port_of(node.address()));
    std::string head = "POST /wallet/transfer HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n";
    if (!c.send(head)) return std::string("send failed");
    // Send all it takes; it stops taking once it has answered.
    auto sender = std::async(std::launch::async, [&] {
      std::size_t sent = 0;
      std::string frame = chunked ? "10000\r\n" + piece + "\r\n" : piece;
      while (sent < kUpload && c.send(frame)) {
        sent += piece.size();
        if (sent % (16u << 20) == 0) sample();
      }
      if (chunked && sent >= kUpload) c.send("0\r\n\r\n");
    });
    std::string answer = c.read_response();
    sample();
    // The node closes the connection after its answer, which ends the sending.
    sender.wait_for(60s);
    return answer;
  };
  for (bool chunked : {false, true}) {
    std::string r = upload(chunked);
    EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large")
        << (chunked ? "chunked: " : "declared: ") << r.substr(0, 200);
    EXPECT_EQ(body_of(r), kTooLargeBody);
  }
  sample();
  EXPECT_LT(peak - base, kBoundKiB) << "after the uploads: " << base << " KiB -> " << peak << " KiB";
  const long uploadPeak = peak;

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(keptAlive(node));
    ASSERT_TRUE(idle.back()) << "connection " << i << "\n" << node.log();
  }
  sample();
  const long withIdle = statusKiB(node.pid(), "VmRSS");
  EXPECT_LT(withIdle - base, kBoundKiB)
      << kIdle << " idle connections: " << base << " KiB -> " << withIdle << " KiB";
  EXPECT_LT(peak - base, kBoundKiB);
  std::cout << "[ rss      ] base " << base << " KiB, peak during the uploads " << uploadPeak << " KiB, with "
            << kIdle << " idle connections " << withIdle << " KiB" << std::endl;
  // The node still serves, the idle ones included.
  EXPECT_EQ(node.request("GET", "/healthz").status, 200);
  EXPECT_TRUE(answers(*idle.front()));
  EXPECT_TRUE(answers(*idle.back()));
}

}  // namespace
}  // namespace meshd_test
