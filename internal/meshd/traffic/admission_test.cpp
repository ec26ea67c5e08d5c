#include "meshd/traffic/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/middleware.h"
#include "meshd/frame/route_registry.h"
#include "meshd/traffic/state.h"
#include "platform/json/reader.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using frame::App;
using frame::test_support::EnvGuard;
using frame::test_support::FakeWriter;
using platform::json::Json;
namespace http = platform::http;

constexpr std::string_view kOverloadBody =
    "{\"code\":\"RELAY_OVERLOADED\",\"error\":\"Relay перегружен, повторите позже.\",\"ok\":false,"
    "\"reason\":\"queue_timeout\",\"retry_after_ms\":250,\"status\":\"overloaded\"}\n";

http::Request makeRequest(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = path;
  r.decoded_path = path;
  r.remote.ip = "127.0.0.1";
  r.remote.loopback = true;
  return r;
}

frame::AreaState<State> stateWith(const AdmissionLimits& limits) {
  return frame::AreaState<State>(new State(limits), [](State* s) { delete s; });
}

// Environment keys the shield reads, cleared so each test starts from the defaults.
void clearAdmissionEnv(EnvGuard& env) {
  for (const char* k :
       {"RELAY_HOT_ROUTE_MAX_IN_FLIGHT", "RELAY_NORMAL_ROUTE_MAX_IN_FLIGHT",
        "RELAY_ADMIN_ROUTE_MAX_IN_FLIGHT", "RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", "RELAY_HOT_ROUTE_QUEUE_WAIT_MS",
        "RELAY_NORMAL_ROUTE_QUEUE_WAIT_MS", "RELAY_ADMIN_ROUTE_QUEUE_WAIT_MS",
        "RELAY_SYNC_ROUTE_QUEUE_WAIT_MS", "RELAY_ADMISSION_CONTROL_ENABLED", "RELAY_OVERLOAD_RETURN_CODE",
        "RELAY_NEGATIVE_CACHE_ENABLED", "RELAY_EARLY_REJECT_ENABLED"})
    env.unset(k);
}

// Polls a condition that another thread makes true; no timing is asserted.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(AdmissionClass, PathsInOrder) {
  struct Case {
    std::string_view path, cls;
  } cases[] = {
      {"/readyz", "health"},
      {"/healthz", "health"},
      {"/version", "health"},
      {"/__meshd/health", "health"},
      {"/deploy/readyz", "health"},
      {"  /healthz\t", "health"},
      {"/Healthz", "normal"},
      {"/healthz/x", "normal"},
      {"/block/validate", "hot"},
      {"/wallet/transfer", "hot"},
      {"/wallet/transfer/multiple", "hot"},
      {"/wallet/nonce/read", "hot"},
      {"/wallet/nonce/write", "hot"},
      {"/wallet/nonce/append", "hot"},
      {"/wallet/nonce/verify", "hot"},
      {"/wallet/nonce/read/batch", "hot"},
      {"/wallet/nonce/append/batch", "hot"},
      {"/batch/block/validate", "hot"},
      {"/batch/wallet/nonce/read", "hot"},
      {"/batch/wallet/nonce/write", "hot"},
      {"/wallet/transfer/", "normal"},
      {"/wallet/balance", "normal"},
      {"/console/api", "normal"},
      {"/console/api/", "admin"},
      {"/console/api/x", "admin"},
      {"/sync/status", "sync"},
      {"/sync", "normal"},
      {"/peer/list", "sync"},
      {"/network/relay/x", "sync"},
      {"/network/node/x", "sync"},
      {"/network/nodes", "sync"},
      {"/network/nodes/x", "normal"},
      {"/host/keep-alive", "sync"},
      {"/host/keep-alive-status", "sync"},
      {"/host/list", "normal"},
      {"/", "normal"},
      {"", "normal"},
  };
  for (const auto& c : cases) EXPECT_EQ(admissionClassForPath(c.path), c.cls) << "'" << c.path << "'";
}

// The hot list names registry rows; a renamed row would silently fall to normal.
TEST(AdmissionClass, EveryHotPathIsAPostRegistryRow) {
  auto reg = frame::NewRouteRegistry();
  int hot = 0;
  for (const auto& row : reg.routes()) {
    if (admissionClassForPath(row.Path) != kClassHot) continue;
    ++hot;
    EXPECT_EQ(row.Method, "POST") << row.Path;
    EXPECT_FALSE(row.isPrefix()) << row.Path;
  }
  EXPECT_EQ(hot, 12);
  for (auto p : {"/console/api/*", "/sync/*", "/host/keep-alive"}) {
    bool found =
        std::any_of(reg.routes().begin(), reg.routes().end(), [&](const auto& r) { return r.Path == p; });
    if (found) {
      EXPECT_NE(admissionClassForPath(p), kClassNormal) << p;
    }
  }
}

TEST(AdmissionLimitsEnv, ReadAtBuildWithFloorOfOne) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t hot;
  } cases[] = {{nullptr, 256}, {"", 256}, {"abc", 256}, {"0", 1}, {"-5", 1}, {"7", 7}, {" 9 ", 9}};
  for (const auto& c : cases) {
    EnvGuard env;
    clearAdmissionEnv(env);
    if (c.value) env.set("RELAY_HOT_ROUTE_MAX_IN_FLIGHT", c.value);
    env.set("RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", "0");
    auto l = AdmissionLimits::fromEnv();
    EXPECT_EQ(l.hot, c.hot) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(l.normal, 128);
    EXPECT_EQ(l.admin, 32);
    EXPECT_EQ(l.sync, 1);
    AdmissionShield shield(l);
    EXPECT_EQ(shield.hot.limit(), c.hot);
    EXPECT_EQ(shield.sync.limit(), 1);
  }
}

TEST(AdmissionSettings, QueueWaitsAndOverloadCode) {
  EnvGuard env;
  clearAdmissionEnv(env);
  EXPECT_EQ(admissionQueueWait("hot"), 25ms);
  EXPECT_EQ(admissionQueueWait("normal"), 100ms);
  EXPECT_EQ(admissionQueueWait("admin"), 50ms);
  EXPECT_EQ(admissionQueueWait("sync"), 50ms);
  env.set("RELAY_NORMAL_ROUTE_QUEUE_WAIT_MS", "7");
  EXPECT_EQ(admissionQueueWait("health"), 7ms);
  EXPECT_EQ(admissionQueueWait("other"), 7ms);
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "-3");
  EXPECT_LE(admissionQueueWait("hot"), 0ms);

  struct Case {
    const char* value;
    int code;
  } codes[] = {{nullptr, 429}, {"503", 503}, {"400", 400}, {"599", 599},
               {"200", 429},   {"600", 429}, {"x", 429}};
  for (const auto& c : codes) {
    if (c.value) {
      env.set("RELAY_OVERLOAD_RETURN_CODE", c.value);
    } else {
      env.unset("RELAY_OVERLOAD_RETURN_CODE");
    }
    EXPECT_EQ(overloadReturnCode(), c.code) << (c.value ? c.value : "(unset)");
  }
}

TEST(AdmissionLimiterTest, NoWaitRefusesAtOnceAndCounts) {
  AdmissionLimiter l("hot", 1);
  auto a = l.acquire(0ms);
  EXPECT_TRUE(a.acquired);
  EXPECT_FALSE(a.queued);
  EXPECT_EQ(a.waitMs, 0);
  auto b = l.acquire(0ms);
  EXPECT_FALSE(b.acquired);
  EXPECT_FALSE(b.queued);
  EXPECT_EQ(b.waitMs, 0);
  EXPECT_EQ(l.inFlight(), 1);
  l.release();
  EXPECT_EQ(l.inFlight(), 0);
  EXPECT_TRUE(l.acquire(-1ms).acquired);
  EXPECT_EQ(l.accepted.load(), 2u);
  EXPECT_EQ(l.rejected.load(), 1u);
  EXPECT_EQ(l.queueTimeout.load(), 1u);
  EXPECT_EQ(l.queued.load(), 0u);
}

TEST(AdmissionLimiterTest, WaitEndsWithoutASlot) {
  AdmissionLimiter l("normal", 1);
  ASSERT_TRUE(l.acquire(0ms).acquired);
  auto r = l.acquire(20ms);
  EXPECT_FALSE(r.acquired);
  EXPECT_TRUE(r.queued);
  EXPECT_GE(r.waitMs, 20.0);
  EXPECT_EQ(l.waiting(), 0);
  EXPECT_EQ(l.rejected.load(), 1u);
  EXPECT_EQ(l.queueTimeout.load(), 1u);
}

TEST(AdmissionLimiterTest, WaiterGetsTheSlotThatFrees) {
  AdmissionLimiter l("hot", 1);
  ASSERT_TRUE(l.acquire(0ms).acquired);
  auto waiter = std::async(std::launch::async, [&] { return l.acquire(60s); });
  ASSERT_TRUE(eventually([&] { return l.waiting() == 1; }));
  l.release();
  auto r = waiter.get();
  EXPECT_TRUE(r.acquired);
  EXPECT_TRUE(r.queued);
  EXPECT_GT(r.waitMs, 0.0);
  EXPECT_EQ(l.inFlight(), 1);
  EXPECT_EQ(l.queued.load(), 1u);
  EXPECT_EQ(l.accepted.load(), 2u);
}

// Many takers with long waits: never more holders than slots, and nobody is lost.
TEST(AdmissionLimiterTest, ConcurrentTakersNeverExceedTheLimit) {
  constexpr int kLimit = 3, kThreads = 12, kRounds = 200;
  AdmissionLimiter l("sync", kLimit);
  std::atomic<int> holders{0}, worst{0}, got{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = l.acquire(60s);
        if (!r.acquired) continue;
        ++got;
        int now = ++holders;
        int prev = worst.load();
        while (now > prev && !worst.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --holders;
        l.release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.load(), kThreads * kRounds);
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_EQ(l.inFlight(), 0);
  EXPECT_EQ(l.accepted.load(), static_cast<uint64_t>(kThreads * kRounds));
}

TEST(AdmissionSlotTest, GivesBackOnceWhenMovedAndReset) {
  AdmissionLimiter l("hot", 2);
  ASSERT_TRUE(l.acquire(0ms).acquired);
  {
    AdmissionSlot a(&l);
    AdmissionSlot b(std::move(a));
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
    AdmissionSlot c;
    c = std::move(b);
    EXPECT_EQ(l.inFlight(), 1);
  }
  EXPECT_EQ(l.inFlight(), 0);
}

TEST(AdmissionReasons, TopCountsAndUnknown) {
  AdmissionReasonStats s;
  for (int i = 1; i <= 10; ++i)
    for (int k = 0; k < i; ++k) s.add("r" + std::to_string(i));
  s.add("  ");
  s.add("");
  auto top = s.top(8);
  ASSERT_EQ(top.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(top.as_array()[i].find("reason")->as_string(), "r" + std::to_string(10 - i));
    EXPECT_EQ(top.as_array()[i].find("count")->as_uint(), static_cast<uint64_t>(10 - i));
  }
  auto all = s.top(0);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_NE(std::find(all.as_array().begin(), all.as_array().end(),
                      Json::obj({{"reason", "unknown"}, {"count", 2u}})),
            all.as_array().end());
  EXPECT_EQ(all.as_array().back(), Json::obj({{"reason", "r1"}, {"count", 1u}}));
  EXPECT_EQ(s.top(50).size(), 11u);
  EXPECT_EQ(AdmissionReasonStats().top(8), Json::array());
}

TEST(AdmissionHash, CompactSortedSha256) {
  auto parsed = [](std::string_view text) {
    auto j = platform::json::parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
  };
  struct Case {
    std::string_view route, payload, hash;
  } cases[] = {
      {"/wallet/transfer", R"({"a":"abc"})",
       "fda0e2b3a8095854975c8cb8faeb310f87ee461b1a8e5b36875e6b00308c2e53"},
      {"/wallet/transfer", R"({ "z" : "x<y/", "a" : [1, 2.50, {"c": true, "b": null}] })",
       "4dc9334e2bca58fd3d97eb4ab9affc0410618c7e6fe532f9c44902a3eca01580"},
      {"/x", "{}", "b220cb5c5fe9423bf62f6161156ca59e4b707831e963b865c255011699f8c98a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admissionRequestHash(c.route, parsed(c.payload)), c.hash) << c.payload;
  EXPECT_NE(admissionRequestHash("/wallet/transfer", parsed(R"({"a":"abc "})")),
            admissionRequestHash("/wallet/transfer", parsed(R"({"a":"abc"})")));
  EXPECT_NE(admissionRequestHash("/block/validate", parsed(R"({"a":"abc"})")),
            admissionRequestHash("/wallet/transfer", parsed(R"({"a":"abc"})")));
  EXPECT_EQ(admissionRequestHash("/x", Json::obj({{"n", std::numeric_limits<double>::infinity()}})), "");
}

TEST(AdmissionSnapshotTest, ShapeAndCounters) {
  EnvGuard env;
  clearAdmissionEnv(env);
  EXPECT_EQ(admissionSnapshot(nullptr), Json::obj({{"enabled", false}}));
  App app;
  EXPECT_EQ(admissionSnapshot(&app), Json::obj({{"enabled", false}}));
  app.traffic = stateWith({4, 3, 2, 1});
  auto& pq = app.traffic->admission.pq;
  pq.totalMicro = 3000;
  pq.samples = 2;
  pq.failed = 1;
  app.traffic->admission.reasons.add("queue_timeout");
  env.set("RELAY_EARLY_REJECT_ENABLED", "off");

  auto s = admissionSnapshot(&app);
  EXPECT_EQ(*s.find("admission_enabled"), Json(true));
  EXPECT_EQ(*s.find("early_reject_enabled"), Json(false));
  EXPECT_EQ(*s.find("negative_cache_enabled"), Json(true));
  EXPECT_EQ(*s.find("classes")->find("sync"), Json::obj({{"limit", 1},
                                                         {"in_flight", 0},
                                                         {"accepted", 0u},
                                                         {"queued", 0u},
                                                         {"rejected", 0u},
                                                         {"queue_timeouts", 0u},
                                                         {"db_pressure", 0u}}));
  EXPECT_EQ(s.find("classes")->size(), 4u);
  EXPECT_EQ(*s.find("reject_reasons"), Json::arr({Json::obj({{"reason", "queue_timeout"}, {"count", 1u}})}));
  EXPECT_EQ(*s.find("pq_verify"), Json::obj({{"pq_verify_skipped_early_reject_total", 0u},
                                             {"pq_verify_started_total", 0u},
                                             {"pq_verify_failed_total", 1u},
                                             {"pq_verify_avg_ms", 1.5},
                                             {"pq_verify_samples", 2u},
                                             {"invalid_signature_negative_cache_hit_total", 0u}}));
  EXPECT_EQ(*s.find("db_pool_pressure"), Json::obj({{"hot", Json::obj({{"configured", false}})},
                                                    {"admin", Json::obj({{"configured", false}})},
                                                    {"sync", Json::obj({{"configured", false}})},
                                                    {"bg", Json::obj({{"configured", false}})},
                                                    {"cut_p3", false}}));
  EXPECT_TRUE(s.find("negative_cache")->find("hit_rate"));
  EXPECT_EQ(*AdmissionPQStats().snapshot().find("pq_verify_avg_ms"), Json(0.0));
}

// The shield inside the real middleware chain, with a hot route that blocks
// until the test lets it go.
class ShieldChain : public ::testing::Test {
 protected:
  void SetUp() override {
    clearAdmissionEnv(env);
    auto router = std::make_shared<frame::NodeRouter>();
    router->add("POST /wallet/transfer", [this](http::Request&, http::ResponseWriter& w) {
      {
        std::unique_lock lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
      }
      w.write("done");
    });
    router->add("POST /wallet/nonce/read",
                [](http::Request&, http::ResponseWriter&) { throw std::runtime_error("handler failed"); });
    router->add("GET /healthz", [](http::Request&, http::ResponseWriter& w) { w.write("ok"); });
    router->add("GET /sync/status", [](http::Request&, http::ResponseWriter& w) { w.write("sync"); });
    build({1, 1, 1, 1});
    handler = frame::buildMiddlewareChain(app, router, admissionHook(app));
  }
  void TearDown() override { letGo(); }

  void build(const AdmissionLimits& limits) { app.traffic = stateWith(limits); }
  AdmissionShield& shield() { return app.traffic->admission; }

  FakeWriter serve(std::string method, std::string path) {
    auto r = makeRequest(std::move(method), std::move(path));
    FakeWriter w;
    handler(r, w);
    return w;
  }
  // A hot request that stays in its handler until letGo(); the test lets it go
  // before the future goes out of scope.
  std::future<FakeWriter> holdHotSlot() {
    int before = enteredCount();
    auto f = std::async(std::launch::async, [this] { return serve("POST", "/wallet/transfer"); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered > before; });
    return f;
  }
  int enteredCount() {
    std::lock_guard lock(mu);
    return entered;
  }
  void letGo() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

  EnvGuard env;
  App app;
  http::Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

TEST_F(ShieldChain, FullHotClassGetsTheOverloadAnswer) {
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "0");
  auto held = holdHotSlot();
  EXPECT_EQ(shield().hot.inFlight(), 1);

  auto refused = serve("POST", "/wallet/transfer");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body, kOverloadBody);
  EXPECT_EQ(refused.sent.get("X-Meshd-Admission"), "rejected");
  EXPECT_EQ(refused.sent.get("X-Meshd-Admission-Class"), "hot");
  EXPECT_EQ(refused.sent.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  EXPECT_EQ(refused.sent.get("X-Meshd-Overload-Reason"), "queue_timeout");
  EXPECT_EQ(refused.sent.get("Retry-After"), "1");
  EXPECT_EQ(refused.sent.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.sent.get("X-Meshd"), "1");
  // The CORS step ran first, so browsers can read the admission headers.
  EXPECT_NE(refused.sent.get("Access-Control-Expose-Headers").find("X-Meshd-Overload-Reason"),
            std::string::npos);

  const Json snap = admissionSnapshot(&app);
  const Json* classes = snap.find("classes");
  ASSERT_NE(classes, nullptr);
  EXPECT_EQ(*classes->find("hot")->find("rejected"), Json(1u));
  EXPECT_EQ(*classes->find("hot")->find("queue_timeouts"), Json(1u));
  EXPECT_EQ(*classes->find("hot")->find("in_flight"), Json(1));
  EXPECT_EQ(shield().reasons.top(0), Json::arr({Json::obj({{"reason", "queue_timeout"}, {"count", 1u}})}));

  // Health passes without a slot even while every class is full.
  auto sync = serve("GET", "/sync/status");  // takes and gives back the one sync slot
  EXPECT_EQ(sync.status(), 200);
  for (const char* path : {"/healthz", "/__meshd/health"}) {
    auto h = serve("GET", path);
    EXPECT_NE(h.status(), 429) << path;
    EXPECT_EQ(h.sent.get("X-Meshd-Admission"), "accepted") << path;
    EXPECT_EQ(h.sent.get("X-Meshd-Admission-Wait-Ms"), "0.00") << path;
    EXPECT_EQ(h.sent.get("X-Meshd-Admission-Class"), "health") << path;
  }

  letGo();
  auto first = held.get();
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.sent.get("X-Meshd-Admission"), "accepted");
  EXPECT_EQ(first.sent.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  // The slot went back when the chain returned: the next hot request passes.
  EXPECT_EQ(shield().hot.inFlight(), 0);
  EXPECT_EQ(serve("POST", "/wallet/transfer").status(), 200);
}

TEST_F(ShieldChain, QueuedRequestPassesWhenTheSlotFrees) {
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "60000");
  auto held = holdHotSlot();
  auto waiting = std::async(std::launch::async, [this] { return serve("POST", "/wallet/transfer"); });
  ASSERT_TRUE(eventually([&] { return shield().hot.waiting() == 1; }));
  letGo();
  auto first = held.get();
  auto second = waiting.get();
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(second.status(), 200);
  EXPECT_EQ(second.sent.get("X-Meshd-Admission"), "queued");
  double wait = std::strtod(second.sent.get("X-Meshd-Admission-Wait-Ms").c_str(), nullptr);
  EXPECT_GT(wait, 0.0);
  EXPECT_EQ(shield().hot.queued.load(), 1u);
  EXPECT_EQ(shield().hot.inFlight(), 0);
}

TEST_F(ShieldChain, SlotReturnsAfterAHandlerFailure) {
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "0");
  for (int i = 0; i < 3; ++i) {
    auto w = serve("POST", "/wallet/nonce/read");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.sent.get("X-Meshd-Admission"), "accepted");
    EXPECT_EQ(shield().hot.inFlight(), 0);
  }
  // Answers of the router itself (404, 405) hold and give back slots too.
  EXPECT_EQ(serve("GET", "/wallet/transfer").status(), 405);
  EXPECT_EQ(serve("GET", "/nothing-here").status(), 404);
  EXPECT_EQ(shield().hot.inFlight(), 0);
  EXPECT_EQ(shield().normal.inFlight(), 0);
  EXPECT_EQ(shield().hot.accepted.load(), 4u);
}

TEST_F(ShieldChain, AdmissionOffLetsEverythingPass) {
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "0");
  auto held = holdHotSlot();
  env.set("RELAY_ADMISSION_CONTROL_ENABLED", "off");
  auto w = serve("GET", "/sync/status");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent.get("X-Meshd-Admission"), "accepted");
  EXPECT_EQ(w.sent.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  EXPECT_EQ(w.sent.get("X-Meshd-Admission-Class"), "sync");
  EXPECT_EQ(shield().sync.accepted.load(), 0u);
  // A second hot request also passes the shield (it then waits in the route like the first).
  auto second = std::async(std::launch::async, [this] { return serve("POST", "/wallet/transfer"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered == 2; });
  }
  letGo();
  EXPECT_EQ(held.get().status(), 200);
  EXPECT_EQ(second.get().status(), 200);
}

TEST_F(ShieldChain, OverloadStatusFollowsTheSetting) {
  env.set("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", "0");
  auto held = holdHotSlot();
  struct Case {
    const char* value;
    int status;
  } cases[] = {{"503", 503}, {"200", 429}, {"600", 429}};
  for (const auto& c : cases) {
    env.set("RELAY_OVERLOAD_RETURN_CODE", c.value);
    EXPECT_EQ(serve("POST", "/wallet/transfer").status(), c.status) << c.value;
  }
  EXPECT_EQ(shield().hot.rejected.load(), 3u);
  letGo();
  EXPECT_EQ(held.get().status(), 200);
}

TEST(AdmissionHookTest, BuildsTheShieldWhenAbsent) {
  EnvGuard env;
  clearAdmissionEnv(env);
  env.set("RELAY_NORMAL_ROUTE_MAX_IN_FLIGHT", "5");
  App app;
  auto hook = admissionHook(app);
  ASSERT_TRUE(app.traffic);
  EXPECT_EQ(app.traffic->admission.normal.limit(), 5);
  State* before = app.traffic.get();
  EXPECT_EQ(&ensureAdmissionShield(app), before);
  EXPECT_NE(admissionPQStats(app), nullptr);
}

TEST(AdmissionMiddlewareTest, WrapsNextAndGivesTheSlotBack) {
  EnvGuard env;
  clearAdmissionEnv(env);
  env.set("RELAY_ADMIN_ROUTE_QUEUE_WAIT_MS", "0");
  App app;
  app.traffic = stateWith({4, 4, 1, 4});
  auto& admin = app.traffic->admission.admin;
  auto req = makeRequest("GET", "/console/api/x");

  int ran = 0;
  FakeWriter w;
  admissionMiddleware(app, req, w, [&] {
    ++ran;
    EXPECT_EQ(admin.inFlight(), 1);
    FakeWriter inner;
    bool innerRan = false;
    admissionMiddleware(app, req, inner, [&] { innerRan = true; });
    EXPECT_FALSE(innerRan);
    EXPECT_EQ(inner.status(), 429);
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(admin.inFlight(), 0);

  FakeWriter failing;
  EXPECT_THROW(admissionMiddleware(app, req, failing, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(admin.inFlight(), 0);
}

// Pool pressure needs real pools with connections held.
class PoolPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("MESHD_TEST_DATABASE_URL");
    ASSERT_TRUE(url && *url) << "MESHD_TEST_DATABASE_URL is not set";
    url_ = url;
    clearAdmissionEnv(env);
    env.set("RELAY_ADMIN_ROUTE_QUEUE_WAIT_MS", "0");
  }
  platform::db::Pool makePool(int32_t max) {
    platform::db::PoolOptions o;
    o.max_conns = max;
    auto p = platform::db::Pool::create(url_, o);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  void hold(platform::db::Pool& p, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = p.acquire(platform::Context().with_timeout(30s));
      ASSERT_TRUE(c) << c.error().message();
      held_.push_back(std::move(*c));
    }
  }
  void TearDown() override { held_.clear(); }

  EnvGuard env;
  std::string url_;
  // The App closes its pools when destroyed, which waits for leased
  // connections: they go back in TearDown, before it.
  App app;
  std::vector<platform::db::Conn> held_;
};

TEST_F(PoolPressure, HotPoolNearlyFullRefusesAdminAndSyncOnly) {
  app.traffic = stateWith({4, 4, 4, 4});
  app.pool = makePool(20);
  EXPECT_EQ(admissionPoolPressureReason(app, "admin"), "");
  hold(*app.pool, 19);  // 95 %

  struct Case {
    std::string_view cls, reason;
  } cases[] = {{"admin", "db_pool_pressure"},
               {"sync", "db_pool_pressure"},
               {"normal", ""},
               {"hot", ""},
               {"health", ""}};
  for (const auto& c : cases) EXPECT_EQ(admissionPoolPressureReason(app, c.cls), c.reason) << c.cls;

  auto req = makeRequest("GET", "/console/api/status");
  FakeWriter w;
  auto d = admitRequest(app, req, w);
  EXPECT_FALSE(d.passed);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.sent.get("X-Meshd-Overload-Reason"), "db_pool_pressure");
  EXPECT_EQ(w.sent.get("X-Meshd-Admission-Wait-Ms"), "0.00");
  EXPECT_NE(w.body.find("\"reason\":\"db_pool_pressure\""), std::string::npos);
  auto& admin = app.traffic->admission.admin;
  EXPECT_EQ(admin.rejected.load(), 1u);
  EXPECT_EQ(admin.dbPressure.load(), 1u);
  EXPECT_EQ(admin.queueTimeout.load(), 0u);
  EXPECT_EQ(admin.inFlight(), 0);

  auto snap = admissionSnapshot(&app);
  auto hot = *snap.find("db_pool_pressure")->find("hot");
  EXPECT_EQ(*hot.find("configured"), Json(true));
  EXPECT_EQ(*hot.find("acquired"), Json(19));
  EXPECT_EQ(*hot.find("max"), Json(20));
  EXPECT_EQ(*hot.find("pressure"), Json(true));
  EXPECT_EQ(*snap.find("db_pool_pressure")->find("cut_p3"), Json(true));

  hold(*app.pool, 1);  // 100 %: now normal is refused too, hot never
  EXPECT_EQ(admissionPoolPressureReason(app, "normal"), "db_pool_pressure");
  EXPECT_EQ(admissionPoolPressureReason(app, "hot"), "");
  auto hotReq = makeRequest("POST", "/wallet/transfer");
  FakeWriter hw;
  EXPECT_TRUE(admitRequest(app, hotReq, hw).passed);
}

TEST_F(PoolPressure, SeparatePoolsRefuseTheirOwnClass) {
  app.traffic = stateWith({4, 4, 4, 4});
  app.pool = makePool(10);
  app.syncPool = makePool(2);
  app.adminPool = makePool(2);
  hold(*app.syncPool, 2);
  EXPECT_EQ(admissionPoolPressureReason(app, "sync"), "db_pool_pressure");
  EXPECT_EQ(admissionPoolPressureReason(app, "admin"), "");
  EXPECT_EQ(admissionPoolPressureReason(app, "normal"), "");
  hold(*app.adminPool, 1);  // 50 %: below 99 %
  EXPECT_EQ(admissionPoolPressureReason(app, "admin"), "");
  hold(*app.adminPool, 1);
  EXPECT_EQ(admissionPoolPressureReason(app, "admin"), "db_pool_pressure");
  EXPECT_FALSE(poolPressure(nullptr, 0.5));
  auto sync = *admissionSnapshot(&app).find("db_pool_pressure")->find("sync");
  EXPECT_EQ(*sync.find("acquired"), Json(2));
  EXPECT_EQ(*sync.find("pressure"), Json(true));
}

}  // namespace
}  // namespace meshd::traffic
