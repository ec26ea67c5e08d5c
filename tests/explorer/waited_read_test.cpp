// The first transactions page read by the I/O thread itself: which requests it
// begins a read for, and that the answer made from that read, here or on the
// lane, is byte for byte the answer of the usual read.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meshd/explorer/reads/reads.h"
#include "meshd/explorer/reads/waited_read.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/route_registry.h"
#include "meshd/node/handler.h"
#include "meshd/node/serving.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/traffic.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/db/tx.h"
#include "support/app_database.h"

namespace meshd_test {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// An I/O thread's wait, driven by the test: the watch runs when poll says its
// socket is ready, the alarm when the test fires it.
class DrivenWait : public http::IoWait {
 public:
  void watch(int fd, bool write, std::function<void()> fn) override {
    fd_ = fd;
    write_ = write;
    watch_ = std::move(fn);
    ++watches;
  }
  void alarm(std::chrono::steady_clock::time_point t, std::function<void()> fn) override {
    alarmAt = t;
    alarm_ = std::move(fn);
  }
  void resume(bool here) override {
    if (ended_) return;
    ended_ = true;
    ++resumes;
    resumedHere = here;
    drop();
  }
  bool ended() const override { return ended_; }

  // Runs the watch each time its socket is ready, until the wait ends.
  ::testing::AssertionResult drive() {
    while (!ended_) {
      if (!watch_) return ::testing::AssertionFailure() << "waiting with no watch";
      pollfd p{fd_, static_cast<short>(write_ ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, 10000) != 1) return ::testing::AssertionFailure() << "the socket never got ready";
      auto fn = std::move(watch_);
      watch_ = nullptr;
      fn();
    }
    return ::testing::AssertionSuccess();
  }
  void fireAlarm() {
    auto fn = std::move(alarm_);
    alarm_ = nullptr;
    if (fn) fn();
  }
  // The callbacks hold the wait itself: dropped when a test leaves it open.
  void drop() {
    watch_ = nullptr;
    alarm_ = nullptr;
  }

  int resumes = 0;
  int watches = 0;
  bool resumedHere = false;
  std::chrono::steady_clock::time_point alarmAt{};

 private:
  int fd_ = -1;
  bool write_ = false;
  bool ended_ = false;
  std::function<void()> watch_;
  std::function<void()> alarm_;
};

http::Request requestFor(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(http::parse_target(r));
  return r;
}

struct Answered {
  int status = 0;
  std::string body;
  std::string admission;
};

class WaitedTransactionsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = platform::db::testing::freshDatabase("waited_page");
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
  }

  void SetUp() override {
    ASSERT_FALSE(url_.empty());
    db_ = std::make_unique<AppDatabase>(url_);
    meshd::frame::App& a = db_->app();
    a.routes = meshd::frame::NewRouteRegistry();
    meshd::explorer::registerHandlers(a.handlers);
    meshd::traffic::ensureAdmissionShield(a);
    handler_ = meshd::node::Handler(a);
    auto found = a.routes.Find("GET", "/explorer/transactions");
    ASSERT_TRUE(found);
    row_ = *found;
    if (!seeded_) {
      // 40 rows a second apart, with texts that need escaping.
      db_->exec(
          "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
          " SELECT sha256(i::text::bytea), 'sender' || (i % 3), 'receiver' || (i % 5), i * 7, '\\x00',"
          " 1714564800000000 + i * 1000000, CASE WHEN i % 4 = 0 THEN 'memo \"' || i || '\" <b>' END"
          " FROM generate_series(1, 40) i");
      db_->exec("ANALYZE ttx");
      seeded_ = true;
    }
    // As the route itself would have: ttx is known to be there.
    ASSERT_TRUE(meshd::frame::tableExistsCached(&a, platform::Context().with_timeout(10s), "ttx"));
  }

  meshd::frame::App& app() { return db_->app(); }

  Answered run(http::Request& req) {
    meshd::frame::test_support::FakeWriter w;
    handler_(req, w);
    req.inline_state.reset();
    const std::string* adm = w.sent.find("X-Meshd-Admission");
    return {w.status(), w.body, adm ? *adm : ""};
  }

  // The answer of the usual read, as a lane's thread gives it.
  Answered usual(const std::string& target) {
    auto req = requestFor("GET", target);
    return run(req);
  }

  static inline std::string url_;
  static inline bool seeded_ = false;
  std::unique_ptr<AppDatabase> db_;
  http::Handler handler_;
  meshd::frame::RouteSpec row_;
};

TEST_F(WaitedTransactionsPage, AnsweredOnTheIOThreadWithTheUsualBytes) {
  struct Case {
    std::string target;
    bool here;  // answered where the read finished, with no lane
  };
  const std::vector<Case> cases = {
      {"/explorer/transactions", true},
      {"/explorer/transactions?per_page=7&page=2", true},
      {"/explorer/transactions?per_page=5&sort=created_at_asc", true},
      {"/explorer/transactions?per_page=4&page=3&sort=date&dir=asc", true},
      // Past the rows: the total then needs its own statement, on the lane.
      {"/explorer/transactions?per_page=10&page=9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answered want = usual(c.target);
    ASSERT_EQ(want.status, 200) << want.body;
    auto wait = std::make_shared<DrivenWait>();
    auto req = requestFor("GET", c.target);
    ASSERT_TRUE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
    ASSERT_NE(meshd::frame::inlinePass(req), nullptr);
    EXPECT_TRUE(meshd::frame::inlinePass(req)->admitted);
    EXPECT_GT(wait->alarmAt, std::chrono::steady_clock::now());
    ASSERT_TRUE(wait->drive());
    EXPECT_EQ(wait->resumes, 1);
    EXPECT_EQ(wait->resumedHere, c.here);
    const Answered got = run(req);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.admission, "accepted");
    EXPECT_EQ(app().hotPool()->stats().acquired_conns, 0) << "the read's connection went back";
  }
}

TEST_F(WaitedTransactionsPage, OnlyAnUnfilteredPageInTimeOrderIsBegunHere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/explorer/transactions?wallet_id=receiver1"},
      {"GET", "/explorer/transactions?memo=x"},
      {"GET", "/explorer/transactions?sort=amount"},
      {"GET", "/explorer/transactions?direction=out"},            // the route's 400
      {"GET", "/explorer/transactions?per_page=100&page=100000"},  // past the offset limit
      {"GET", "/explorer/transactions/"},
      {"GET", "/explorer/transactions/daily"},
      {"GET", "/explorer/wallets"},
      {"HEAD", "/explorer/transactions"},
      {"POST", "/explorer/transactions"},
  };
  meshd::traffic::AdmissionLimiter& hot = meshd::traffic::admissionShield(app())->limiterFor("hot");
  meshd::traffic::AdmissionLimiter& normal = meshd::traffic::admissionShield(app())->limiterFor("normal");
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    auto wait = std::make_shared<DrivenWait>();
    auto req = requestFor(method, target);
    EXPECT_FALSE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
    EXPECT_EQ(req.inline_state, nullptr);
    EXPECT_EQ(wait->watches, 0);
    EXPECT_EQ(hot.inFlight() + normal.inFlight(), 0) << "no slot is kept";
    EXPECT_EQ(app().hotPool()->stats().acquired_conns, 0) << "no connection is kept";
  }
}

TEST_F(WaitedTransactionsPage, WhatTheThreadCannotHaveNowSendsTheRequestToItsLane) {
  const std::string target = "/explorer/transactions?per_page=3";
  auto refused = [&](const char* why) {
    SCOPED_TRACE(why);
    auto wait = std::make_shared<DrivenWait>();
    auto req = requestFor("GET", target);
    EXPECT_FALSE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
    EXPECT_EQ(req.inline_state, nullptr);
  };

  // Every hot connection leased: the thread never waits for one, nor makes one.
  {
    const auto before = app().hotPool()->stats();
    std::vector<platform::db::Conn> held;
    for (int i = 0; i < before.max_conns; ++i) {
      auto c = app().hotPool()->acquire(platform::Context().with_timeout(10s));
      ASSERT_TRUE(c) << c.error().message();
      held.push_back(std::move(*c));
    }
    refused("no idle connection");
  }

  // The class has no slot free.
  {
    const std::string cls(meshd::traffic::admissionClassForPath("/explorer/transactions"));
    meshd::traffic::AdmissionLimiter& l = meshd::traffic::admissionShield(app())->limiterFor(cls);
    int taken = 0;
    while (l.tryAcquire()) ++taken;
    const auto before = app().hotPool()->stats();
    refused("a full class");
    EXPECT_EQ(app().hotPool()->stats().acquire_count, before.acquire_count) << "no read was begun";
    for (int i = 0; i < taken; ++i) l.release();
  }

  // The route is held back while the node drains.
  app().startDrain();
  refused("draining");
  app().draining.store(false);

  // Whether ttx is there is not known without asking the database.
  {
    AppDatabase other(url_);
    other.app().routes = meshd::frame::NewRouteRegistry();
    meshd::traffic::ensureAdmissionShield(other.app());
    auto wait = std::make_shared<DrivenWait>();
    auto req = requestFor("GET", target);
    EXPECT_FALSE(meshd::node::beginWaitedAnswer(other.app(), row_, req, wait));
  }
}

TEST_F(WaitedTransactionsPage, AtTheDeadlineTheLaneFinishesTheSameRead) {
  const std::string target = "/explorer/transactions?per_page=6&page=2";
  const Answered want = usual(target);
  // The page's rows are held back by a lock until the alarm has fired: an
  // answer already whole at the first look would rightly be taken here.
  auto other = platform::db::Pool::create(url_);
  ASSERT_TRUE(other) << other.error().message();
  const auto ctx = platform::Context().with_timeout(10s);
  auto conn = other->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto lock = conn->begin(ctx);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->exec(ctx, "LOCK TABLE ttx IN ACCESS EXCLUSIVE MODE"));
  auto wait = std::make_shared<DrivenWait>();
  auto req = requestFor("GET", target);
  ASSERT_TRUE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
  EXPECT_EQ(wait->resumes, 0) << "the rows are locked: the read cannot be whole yet";
  wait->fireAlarm();
  EXPECT_EQ(wait->resumes, 1);
  EXPECT_FALSE(wait->resumedHere);
  ASSERT_TRUE(lock->commit(ctx));
  // The lane's thread waits for what is still to come.
  const Answered got = run(req);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, want.body);
}

TEST_F(WaitedTransactionsPage, AReadDroppedUnfinishedGivesBackItsSlotAndNoHalfReadConnection) {
  const std::string cls(meshd::traffic::admissionClassForPath("/explorer/transactions"));
  meshd::traffic::AdmissionLimiter& l = meshd::traffic::admissionShield(app())->limiterFor(cls);
  const int64_t inFlight = l.inFlight();
  {
    auto wait = std::make_shared<DrivenWait>();
    auto req = requestFor("GET", "/explorer/transactions");
    ASSERT_TRUE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
    EXPECT_EQ(l.inFlight(), inFlight + 1);
    // The connection closed under the wait: the request goes without running.
    wait->drop();
  }
  EXPECT_EQ(l.inFlight(), inFlight);
  EXPECT_EQ(app().hotPool()->stats().acquired_conns, 0);
  // Every connection handed out after it answers its own statements only.
  for (int i = 0; i < 4; ++i) {
    const Answered a = usual("/explorer/transactions?per_page=2");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  EXPECT_EQ(usual("/explorer/transactions").body, usual("/explorer/transactions").body);
}

TEST_F(WaitedTransactionsPage, AnEstimateThatCannotHoldThePageIsCountedOnTheLane) {
  db_->exec("UPDATE pg_class SET reltuples = 0 WHERE oid = 'ttx'::regclass");
  const std::string target = "/explorer/transactions?per_page=10";
  const Answered want = usual(target);
  auto wait = std::make_shared<DrivenWait>();
  auto req = requestFor("GET", target);
  ASSERT_TRUE(meshd::node::beginWaitedAnswer(app(), row_, req, wait));
  ASSERT_TRUE(wait->drive());
  EXPECT_FALSE(wait->resumedHere);
  const Answered got = run(req);
  EXPECT_EQ(got.body, want.body);
  EXPECT_NE(got.body.find("\"total\":40,\"total_mode\":\"exact\""), std::string::npos) << got.body;
  db_->exec("ANALYZE ttx");
}

}  // namespace
}  // namespace meshd_test
