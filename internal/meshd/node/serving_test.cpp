/*
 * Checks how a request path is mapped to a lane, how lanes and I/O threads are sized, and when an
 * answer is reserved for the I/O thread. The sizing tests run tables through the helpers and read
 * the options built for an App configured partly through the environment. The reservation tests
 * share a fixture that prepares a snapshot, a session and a cached section, then compare a class's
 * admission counters around reserveInlineAnswer. The counters belong to the App's admission
 * shield, so a slot taken in a test has to be given back before a later count relies on it.
 */
#include "meshd/node/serving.h"

#include <gtest/gtest.h>

#include "meshd/console/admin_writer.h"
#include "meshd/console/console.h"
#include "meshd/console/routes/operator_login.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/observability/state.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/traffic.h"

namespace meshd::node {
namespace {

// The near misses guard the switch on path length: "/internal/other" is as long as
// "/internal/drain" (15) and "/internal/drainage" as long as "/internal/inflight" (18), so each
// enters a case, matches nothing there and must still fall through to the class lookup.
TEST(ServerLanes, PathsGoToTheLaneOfTheirClass) {
  struct Case {
    const char* path;
    ServerLane lane;
  } cases[] = {
      {"/healthz", kLaneLive},
      {"/version", kLaneLive},
      {"/internal/drain", kLaneLive},
      {"/internal/drain/start", kLaneLive},
      {"/internal/inflight", kLaneLive},
      {"/readyz", kLaneHealth},
      {"/deploy/readyz", kLaneHealth},
      {"/__meshd/health", kLaneHealth},
      {" /healthz ", kLaneHealth},  // health class by its trimmed path, answered on a thread
      {"/wallet/transfer", kLaneHot},
      {"/batch/wallet/nonce/write", kLaneHot},
      {"/console/api/x", kLaneAdmin},
      {"/console/api", kLaneNormal},
      {"/network/nodes", kLaneSync},
      {"/network/node/x", kLaneSync},
      {"/peer/ping", kLaneSync},
      {"/network/nodes/x", kLaneNormal},
      {"/internal/drainage", kLaneNormal},
      {"/internal/other", kLaneNormal},
      {"/__meshd/routes", kLaneNormal},
      {"/", kLaneNormal},
      {"", kLaneNormal},
  };
  for (const auto& c : cases) EXPECT_EQ(serverLaneForPath(c.path), c.lane) << "'" << c.path << "'";
}

TEST(ServerLanes, EveryClassHasAThreadPerSlotAndAWaitRoom) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_HOT_ROUTE_MAX_IN_FLIGHT", "3");
  env.unset("RELAY_NORMAL_ROUTE_MAX_IN_FLIGHT");
  env.unset("RELAY_ADMIN_ROUTE_MAX_IN_FLIGHT");
  env.set("RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", "0");
  frame::App app;
  app.cfg.HTTP.MaxBodyBytes = 1234;
  app.cfg.HTTP.MaxConnections = 100;
  app.cfg.HTTP.MaxIdleConnections = 10;
  traffic::ensureAdmissionShield(app);
  auto o = serverOptions(app);
  ASSERT_EQ(o.lanes.size(), static_cast<std::size_t>(kLaneCount));
  // A lane's threads are its slots plus the wait room: 3 / 4 rounds down to 0, so the minimum room
  // of 4 applies and hot gets 7.
  EXPECT_EQ(o.lanes[kLaneHot].threads, 3 + 4);
  EXPECT_EQ(o.lanes[kLaneNormal].threads, 128 + 32);
  EXPECT_EQ(o.lanes[kLaneAdmin].threads, 32 + 8);
  // The setting of 0 still yields a usable lane, because serverOptions counts at least one slot
  // and laneWaitRoom gives at least 4.
  EXPECT_EQ(o.lanes[kLaneSync].threads, 1 + 4);
  for (auto l : {kLaneHot, kLaneNormal, kLaneAdmin, kLaneSync}) EXPECT_EQ(o.lanes[l].queue, 0u) << l;
  EXPECT_GT(o.lanes[kLaneHealth].threads, 0);
  EXPECT_EQ(o.lanes[kLaneLive].threads, 0);
  EXPECT_TRUE(o.lane_of);
  EXPECT_TRUE(o.on_lane_full);
  EXPECT_EQ(o.max_body_bytes, 1234u);
  EXPECT_TRUE(o.hand_on_oversized_bodies);
  // Holds only where the soft open-file limit leaves 100 descriptors after the reserve for pools
  // and spare files; with less, serverOptions lowers the value, though never below 16.
  EXPECT_EQ(o.max_connections, 100u);
  EXPECT_EQ(o.max_idle_connections, 10u);
  EXPECT_GT(o.handler_stack_bytes, 0u);

  platform::http::Request r;
  r.decoded_path = "/wallet/nonce/read";
  EXPECT_EQ(o.lane_of(r), static_cast<std::size_t>(kLaneHot));
}

// 16 is the largest limit here still at the minimum, as 16 / 4 is exactly 4; 256 / 4 gives 64, and
// 0 is lifted to 4.
TEST(ServerLanes, WaitRoomIsAQuarterOfTheSlotsAndAtLeastFour) {
  EXPECT_EQ(laneWaitRoom(1), 4u);
  EXPECT_EQ(laneWaitRoom(16), 4u);
  EXPECT_EQ(laneWaitRoom(256), 64u);
  EXPECT_EQ(laneWaitRoom(0), 4u);
}

// The lower bound of 2 applies only to a count derived from the cores, so a setting of 1 stays 1,
// and 3 stays 3 on two cores. A negative setting counts as unset, while the upper bound cuts both
// kinds: 100 becomes 64.
TEST(ServerIOThreads, FollowTheCoresWithinBoundsUnlessSet) {
  struct Case {
    int64_t configured;
    unsigned cores;
    int want;
  } cases[] = {
      {0, 1, 2},
      {0, 2, 2},
      {0, 4, 4},
      {0, 16, 16},
      {0, 64, kMaxIOThreads},
      {0, 512, kMaxIOThreads},
      {-3, 16, 16},
      {1, 16, 1},
      {3, 2, 3},
      {100, 16, kMaxIOThreads},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ioThreadsFor(c.configured, c.cores), c.want) << c.configured << " " << c.cores;
  EXPECT_GE(usableCores(), 1u);

  frame::test_support::EnvGuard env;
  frame::App app;
  traffic::ensureAdmissionShield(app);
  app.cfg.HTTP.IOThreads = 0;
  // The expected value is computed, not fixed, since it depends on the cores of the machine
  // running the test.
  EXPECT_EQ(serverOptions(app).io_threads, ioThreadsFor(0, usableCores()));
  app.cfg.HTTP.IOThreads = 3;
  EXPECT_EQ(serverOptions(app).io_threads, 3);
}

// --- answers at hand, reserved for the I/O thread ---------------------------------

platform::http::Request requestFor(std::string method, std::string target, std::string cookie = {}) {
  platform::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // An EXPECT, because a fatal gtest assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(platform::http::parse_target(r));
  if (!cookie.empty()) r.headers.add("Cookie", cookie);
  return r;
}

// One reading of a limiter. The first two are running totals, while inFlight falls again on
// release, so comparing whole readings also reveals a refusal that was counted.
struct Counts {
  uint64_t accepted, rejected;
  int64_t inFlight;
  bool operator==(const Counts&) const = default;
};
Counts countsOf(const traffic::AdmissionLimiter& l) {
  return {l.accepted.load(), l.rejected.load(), l.inFlight()};
}

// A node with a sync status snapshot, an operator token and one cached console
// section, without a database.
class InlineAnswers : public ::testing::Test {
 protected:
  // The limits of 2 let a test fill a class with two acquires.
  void SetUp() override {
    env.set("RELAY_ADMIN_TOKEN", "inline-answers-operator-token");
    env.set("RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", "2");
    env.set("RELAY_ADMIN_ROUTE_MAX_IN_FLIGHT", "2");
    env.unset("RELAY_ADMISSION_CONTROL_ENABLED");
    env.unset("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED");
    traffic::ensureAdmissionShield(app);
    app.observability = observability::newState();
    app.console = console::newState();
    observability::refreshRelaySyncStatusSnapshot(app, platform::Context());

    const auto ctx = platform::Context();
    auto key = console::adminSessionSecret(app, ctx);
    ASSERT_TRUE(key && !key->empty());
    frame::test_support::FakeWriter w;
    auto issued = console::adminIssueSession(w, platform::http::Request{}, *key);
    ASSERT_TRUE(issued);
    std::string setCookie = w.headers().get("Set-Cookie");
    // Keeps only the name=value pair a client sends back: "a=b; Path=/" becomes "a=b".
    cookie = setCookie.substr(0, setCookie.find(';'));
    auto stats = requestFor("GET", "/console/api/stats-raw", cookie);
    console::adminCachedRead(app, stats, "stats-raw", std::chrono::seconds(30), [] {
      return console::SectionAnswer{platform::json::Json::obj({{"ok", true}}), 200};
    });
  }

  // Declared before app and so destroyed after it, which keeps the guard alive while app is torn
  // down.
  frame::test_support::EnvGuard env;
  frame::App app;
  std::string cookie;
};

TEST_F(InlineAnswers, OnlyAnswersAtHandAreReservedAndEachTakesItsSlotWithoutWaiting) {
  struct Case {
    const char* method;
    const char* target;
    bool withCookie;
    bool reserved;
  } cases[] = {
      {"GET", "/network/relay/sync/status", false, true},
      {"GET", "/sync/status", false, true},
      {"GET", "/network/relay/sync/status?fresh=1", false, false},  // a build asked for
      {"GET", "/network/relay/sync/status?x=1", false, false},      // a query keys the request cache
      {"HEAD", "/network/relay/sync/status", false, false},
      {"POST", "/network/relay/sync/status", false, false},
      {"GET", "/network/relay/sync/peers", false, false},
      {"GET", "/console/api/stats-raw", true, true},
      {"GET", "/console/api/statistics-raw", true, false},  // same section, another key: not cached yet
      {"GET", "/console/api/stats-raw", false, false},      // no session
      {"GET", "/console/api/stats-raw?x=1", true, false},   // not cached
      {"GET", "/console/api/storage", true, false},         // never cached
      {"POST", "/console/api/stats-raw", true, false},
      {"GET", "/healthz", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = requestFor(c.method, c.target, c.withCookie ? cookie : "");
    const std::string cls(traffic::admissionClassForPath(req.decoded_path));
    traffic::AdmissionLimiter& l = traffic::admissionShield(app)->limiterFor(cls);
    const Counts before = countsOf(l);
    EXPECT_EQ(reserveInlineAnswer(app, req), c.reserved);
    EXPECT_EQ(req.inline_state != nullptr, c.reserved);
    if (!c.reserved) {
      // Even the rejected total must stay put, since the request has yet to go through admission
      // on its lane.
      EXPECT_EQ(countsOf(l), before) << "nothing is taken or counted for a request sent to its lane";
      continue;
    }
    const frame::InlinePass* pass = frame::inlinePass(req);
    ASSERT_NE(pass, nullptr);
    EXPECT_TRUE(pass->admitted);
    EXPECT_TRUE(pass->answer.has_value());
    // Starting from {0, 0, 0}, a reservation must read {1, 0, 1}; after the reset below, inFlight
    // is 0 again but accepted stays 1.
    EXPECT_EQ(countsOf(l), (Counts{before.accepted + 1, before.rejected, before.inFlight + 1}));
    // inline_state points at the pass but shares ownership of the whole reservation, so dropping
    // it also destroys the slot, which gives the place back.
    req.inline_state.reset();
    EXPECT_EQ(l.inFlight(), before.inFlight);
  }
}

TEST_F(InlineAnswers, AFullClassOrAMissingAnswerSendsTheRequestToItsLane) {
  traffic::AdmissionLimiter& sync = traffic::admissionShield(app)->sync;
  ASSERT_TRUE(sync.tryAcquire());
  ASSERT_TRUE(sync.tryAcquire());
  const Counts full = countsOf(sync);
  auto status = requestFor("GET", "/network/relay/sync/status");
  // The snapshot is at hand, so the refusal comes from admission alone: both slots are held by the
  // acquires above.
  EXPECT_FALSE(reserveInlineAnswer(app, status));
  EXPECT_EQ(countsOf(sync), full);
  sync.release();
  EXPECT_TRUE(reserveInlineAnswer(app, status));
  status.inline_state.reset();
  // Returns the second direct acquire; the zero expected further down depends on it.
  sync.release();

  // With admission off there is no slot to take.
  env.set("RELAY_ADMISSION_CONTROL_ENABLED", "0");
  auto unlimited = requestFor("GET", "/sync/status");
  EXPECT_TRUE(reserveInlineAnswer(app, unlimited));
  // Checked while the request still holds its reservation: the answer is reserved, yet the limiter
  // counts nothing.
  EXPECT_EQ(sync.inFlight(), 0);
  env.unset("RELAY_ADMISSION_CONTROL_ENABLED");

  // No snapshot to serve: the route builds, on its lane.
  env.set("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED", "0");
  auto building = requestFor("GET", "/network/relay/sync/status");
  EXPECT_FALSE(reserveInlineAnswer(app, building));
  env.unset("RELAY_SYNC_STATUS_SNAPSHOT_ENABLED");

  // Without the operator token the session check reads the stored credential.
  env.unset("RELAY_ADMIN_TOKEN");
  // The cookie is the one that was accepted while the token was set, so only the missing token can
  // turn this request away.
  auto console = requestFor("GET", "/console/api/stats-raw", cookie);
  EXPECT_FALSE(reserveInlineAnswer(app, console));
  EXPECT_EQ(traffic::admissionShield(app)->admin.inFlight(), 0);
}

}  // namespace
}  // namespace meshd::node
