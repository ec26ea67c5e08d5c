#include "meshd/frame/worker_leases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/env_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::frame {
namespace {

using namespace std::chrono_literals;

platform::Context ctx() {
  return platform::Context().with_timeout(30s);
}

TEST(RelayPostgresInterval, RoundsToWholeSecondsAtLeastOne) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {300ms, "1 seconds"}, {1600ms, "2 seconds"}, {1500ms, "2 seconds"}, {1499ms, "1 seconds"},
      {0ms, "1 seconds"},   {-5s, "1 seconds"},    {90s, "90 seconds"},   {2min + 400ms, "120 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayPostgresInterval(c.in), c.want) << c.in.count();
}

TEST(RelayBackgroundWorkerHolder, SlotPidAndHost) {
  test_support::EnvGuard env;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string tail = ":" + std::to_string(::getpid()) + "@" + host;
  env.unset("RELAY_SLOT");
  EXPECT_EQ(relayBackgroundWorkerHolder(), "noslot" + tail);
  env.set("RELAY_SLOT", "  ");
  EXPECT_EQ(relayBackgroundWorkerHolder(), "noslot" + tail);
  env.set("RELAY_SLOT", "blue");
  EXPECT_EQ(relayBackgroundWorkerHolder(), "blue" + tail);
}

class WorkerLeaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto url = platform::db::testing::freshDatabase("frame_leases");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    url_ = *url;
  }
  void SetUp() override {
    auto p = platform::db::Pool::create(url_);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    app_.pool = std::move(*p);
    env_.unset("RELAY_BACKGROUND_WORKER_LEASES_ENABLED");
    env_.set("RELAY_SLOT", "slot-a");
  }
  std::string one(const std::string& sql) {
    auto conn = app_.pool->acquire(ctx());
    if (!conn) return "acquire: " + conn.error().message();
    auto rows = conn->query(ctx(), sql);
    if (!rows) return "query: " + rows.error().message();
    if (rows->empty()) return "<no row>";
    return (*rows)[0].is_null(0) ? "NULL" : std::string((*rows)[0].text(0));
  }

  // The database clock, as text a later statement reads back.
  std::string dbClock() { return one("SELECT clock_timestamp()::text"); }
  // "t" when the lease of the name ends the interval after a moment between
  // the two readings of the database clock. Compared with the clock of a later
  // statement instead, the check would depend on how long the test took.
  std::string leaseEndsWithin(const std::string& name, const std::string& before, const std::string& after,
                              const std::string& interval) {
    return one("SELECT lease_until >= '" + before + "'::timestamptz + interval '" + interval +
               "' AND lease_until <= '" + after + "'::timestamptz + interval '" + interval +
               "' FROM relay_background_worker_leases WHERE worker_name = '" + name + "'");
  }

  static inline std::string url_;
  test_support::EnvGuard env_;
  App app_;
};

TEST_F(WorkerLeaseTest, HolderRenewsOthersWaitForExpiry) {
  const std::string holderA = relayBackgroundWorkerHolder();
  std::string before = dbClock();
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "  relay_test_work  ", 30s));
  std::string after = dbClock();
  EXPECT_EQ(one("SELECT holder FROM relay_background_worker_leases WHERE worker_name = 'relay_test_work'"),
            holderA);
  EXPECT_EQ(leaseEndsWithin("relay_test_work", before, after, "30 seconds"), "t");

  // The same holder asking again moves its lease forward.
  ASSERT_EQ(one("UPDATE relay_background_worker_leases SET lease_until = now() + interval '1 second'"
                " WHERE worker_name = 'relay_test_work' RETURNING 1"),
            "1");
  const std::string shortLease =
      one("SELECT lease_until FROM relay_background_worker_leases WHERE worker_name = 'relay_test_work'");
  before = dbClock();
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_test_work", 30s));
  after = dbClock();
  EXPECT_EQ(one("SELECT lease_until > '" + shortLease +
                "'::timestamptz FROM relay_background_worker_leases WHERE worker_name = 'relay_test_work'"),
            "t");
  EXPECT_EQ(leaseEndsWithin("relay_test_work", before, after, "30 seconds"), "t");

  // Another process (another slot) waits while the lease runs; a second ask does not change it.
  env_.set("RELAY_SLOT", "slot-b");
  const std::string holderB = relayBackgroundWorkerHolder();
  ASSERT_NE(holderA, holderB);
  EXPECT_FALSE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_test_work", 30s));
  EXPECT_FALSE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_test_work", 30s));
  EXPECT_EQ(one("SELECT holder FROM relay_background_worker_leases WHERE worker_name = 'relay_test_work'"),
            holderA);
  // Other names are independent.
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_other_work", 30s));

  // Once the lease has run out the other holder takes the work over.
  ASSERT_EQ(one("UPDATE relay_background_worker_leases SET lease_until = now() - interval '1 second'"
                " WHERE worker_name = 'relay_test_work' RETURNING 1"),
            "1");
  before = dbClock();
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_test_work", 300ms));
  after = dbClock();
  EXPECT_EQ(one("SELECT holder FROM relay_background_worker_leases WHERE worker_name = 'relay_test_work'"),
            holderB);
  // A length under a second is written as one second.
  EXPECT_EQ(leaseEndsWithin("relay_test_work", before, after, "1 second"), "t");
  // The new holder's lease keeps the first one out. It is made longer here, as
  // its second could be over before the check on a busy machine.
  ASSERT_EQ(one("UPDATE relay_background_worker_leases SET lease_until = now() + interval '1 hour'"
                " WHERE worker_name = 'relay_test_work' RETURNING 1"),
            "1");
  env_.set("RELAY_SLOT", "slot-a");
  EXPECT_FALSE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_test_work", 30s));
}

TEST_F(WorkerLeaseTest, RunsWithoutALeaseWhereNoneCanBeTaken) {
  env_.set("RELAY_SLOT", "slot-holder");
  ASSERT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_held_work", 60s));
  env_.set("RELAY_SLOT", "slot-other");
  ASSERT_FALSE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_held_work", 60s));

  // Switched off: every process runs, and no row is written.
  env_.set("RELAY_BACKGROUND_WORKER_LEASES_ENABLED", "0");
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_held_work", 60s));
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_unwritten_work", 60s));
  EXPECT_EQ(
      one("SELECT count(*) FROM relay_background_worker_leases WHERE worker_name = 'relay_unwritten_work'"),
      "0");
  // Any other value leaves leases on.
  env_.set("RELAY_BACKGROUND_WORKER_LEASES_ENABLED", "false");
  EXPECT_FALSE(tryRelayBackgroundWorkerLease(app_, ctx(), "relay_held_work", 60s));
  env_.unset("RELAY_BACKGROUND_WORKER_LEASES_ENABLED");

  // A blank name has no lease.
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(app_, ctx(), "   ", 60s));
  EXPECT_EQ(one("SELECT count(*) FROM relay_background_worker_leases WHERE btrim(worker_name) = ''"), "0");

  // No database at all.
  App bare;
  EXPECT_TRUE(tryRelayBackgroundWorkerLease(bare, ctx(), "relay_held_work", 60s));
}

TEST(WorkerLeaseSchema, MissingOrBrokenTableLetsTheWorkRun) {
  test_support::EnvGuard env;
  env.unset("RELAY_BACKGROUND_WORKER_LEASES_ENABLED");
  auto url = platform::db::testing::emptyDatabase("frame_leases_missing");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  {
    App app;
    auto p = platform::db::Pool::create(*url);
    ASSERT_TRUE(p.has_value());
    app.pool = std::move(*p);
    for (const char* slot : {"slot-a", "slot-b"}) {
      env.set("RELAY_SLOT", slot);
      EXPECT_TRUE(tryRelayBackgroundWorkerLease(app, ctx(), "relay_anti_entropy", 30s)) << slot;
    }
  }
  // A table without the lease columns makes the statement fail: the work runs.
  App app;
  auto p = platform::db::Pool::create(*url);
  ASSERT_TRUE(p.has_value());
  app.pool = std::move(*p);
  auto conn = app.pool->acquire(ctx());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->exec_script(ctx(), "CREATE TABLE relay_background_worker_leases (worker_name text PRIMARY KEY)"));
  conn->release();
  for (const char* slot : {"slot-a", "slot-b"}) {
    env.set("RELAY_SLOT", slot);
    EXPECT_TRUE(tryRelayBackgroundWorkerLease(app, ctx(), "relay_anti_entropy", 30s)) << slot;
  }
}

}  // namespace
}  // namespace meshd::frame
