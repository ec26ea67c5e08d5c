// The dashboard's daily series over a real database on a fixed clock: the day
// range, the explorer's figures, traffic from hour rows or nonce bytes, and
// the cache entry.
#include "meshd/metrics/dashboard_daily.h"

#include <gtest/gtest.h>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/metrics/metrics_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::metrics {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::EnvGuard;
using frame::test_support::execSQL;
using platform::json::Json;
using namespace std::chrono_literals;
using test_support::kMetricsTestNow;

// Goes through the JSON text form so that numeric counts and amounts of any JSON type can be
// joined into one expected line.
std::string dailyText(const Json& v) {
  return platform::json::default_text(v);
}

// "date=traffic_bytes/traffic/tx_count/tx_amount" per day, joined by ";".
std::string dailyRows(const Json& list) {
  std::string out;
  for (const Json& d : list.as_array()) {
    if (!out.empty()) out += ";";
    out += frame::member(d, "date").as_string() + "=" + dailyText(frame::member(d, "traffic_bytes")) + "/" +
           frame::member(d, "traffic").as_string() + "/" + dailyText(frame::member(d, "tx_count")) + "/" +
           dailyText(frame::member(d, "tx_amount"));
  }
  return out;
}

// The lambdas made by explorer() write their call count and last payload into the fixture, so they
// must not outlive the test that made them. GoogleTest builds a new fixture for each test, which
// starts the counter at 0.
class DashboardDailyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value set in the shell that runs the tests would replace the 60 s default that the cache
    // test counts on.
    env.unset("RELAY_ADMIN_DAILY_CACHE_TTL");
    frame::test_support::connect(app, "metrics_daily");
  }
  // An explorer series that counts its calls and keeps the last payload.
  explorerDailySeriesRead explorer(Json answer) {
    // Captures a copy of the answer, so the same function can be called again and give the same
    // list.
    return
        [this, answer](frame::App&, const platform::Context&, const Json& payload) -> platform::Result<Json> {
          ++explorerCalls;
          explorerPayload = payload;
          // A null answer selects the failing read. Json() therefore means an error, while
          // Json::array() means a successful read without days.
          if (answer.is_null()) return std::unexpected(platform::Error("explorer read failed"));
          return answer;
        };
  }
  // The time is passed without a zone and "+00" is appended here, so the row falls on the intended
  // UTC day whatever zone the database session uses.
  void hour(const std::string& node, const std::string& at, int64_t rx, int64_t tx) {
    execSQL(
        app,
        "INSERT INTO relay_metrics_1h (bucket_ts, node_id, network_rx_bytes, network_tx_bytes) VALUES ('" +
            at + "+00', '" + node + "', " + std::to_string(rx) + ", " + std::to_string(tx) + ")");
  }
  EnvGuard env;
  frame::App app;
  int explorerCalls = 0;
  Json explorerPayload;
};

TEST_F(DashboardDailyTest, DayRangeIsClampedAndCachedUnderTheRequestedCount) {
  // The last day is the day of the fixed clock and counts as one of the days asked for: 30 days
  // back from 2026-03-05 start on 2026-02-04, not on 2026-02-03. Requests of 0 and -3 become 1
  // day, and 365 becomes 90.
  struct Case {
    int64_t days;
    size_t count;
    const char* first;
    int64_t asked;  // of the explorer
  } cases[] = {
      {0, 1, "2026-03-05", 1},    {-3, 1, "2026-03-05", 1},    {30, 30, "2026-02-04", 30},
      {90, 90, "2025-12-06", 90}, {365, 90, "2025-12-06", 90},
  };
  for (const auto& c : cases) {
    // The requested counts all differ and so do their cache keys. No case is served from an
    // earlier one, and explorerPayload belongs to the case at hand.
    Json list =
        adminDashboardDailyCached(app, dbTestContext(), c.days, explorer(Json::array()), kMetricsTestNow);
    ASSERT_TRUE(list.is_array()) << c.days;
    ASSERT_EQ(list.size(), c.count) << c.days;
    EXPECT_EQ(frame::member(list.as_array().front(), "date").as_string(), c.first) << c.days;
    EXPECT_EQ(frame::member(list.as_array().back(), "date").as_string(), "2026-03-05") << c.days;
    // The explorer is asked for the clamped count, so a request for 365 reaches it as 90.
    EXPECT_EQ(dailyText(frame::member(explorerPayload, "days")), std::to_string(c.asked)) << c.days;
    // Every day is complete, with the defaults.
    EXPECT_EQ(dailyRows(list).substr(0, 30), std::string(c.first) + "=0/0 B/0/0.000000000") << c.days;
    // The key keeps the count as requested: "dashboard-daily:365" holds 90 days. The lookup uses
    // the fixed test time, because against the real clock the entry's age would depend on when the
    // test runs.
    auto entry = app.adminCache.load("dashboard-daily:" + std::to_string(c.days),
                                     frame::AdminCacheClock::time_point(kMetricsTestNow.time_since_epoch()));
    ASSERT_TRUE(entry) << c.days;
    EXPECT_EQ(entry->Status, 200);
    EXPECT_EQ(frame::member(entry->Payload, "daily").size(), c.count) << c.days;
  }
  // Days in order, one apiece.
  Json list = adminDashboardDaily(app, dbTestContext(), 3, explorer(Json::array()), kMetricsTestNow);
  EXPECT_EQ(dailyRows(list),
            "2026-03-03=0/0 B/0/0.000000000;2026-03-04=0/0 B/0/0.000000000;2026-03-05=0/0 B/0/0.000000000");
}

TEST_F(DashboardDailyTest, ExplorerFiguresAreCopiedForShownDaysOnly) {
  // The padded date still matches its day, the January entry lies outside the three days, the bare
  // string is skipped as it is no object, and the count "7" given as text is read as the number 7.
  Json answer = *platform::json::parse(
      R"([{"date":" 2026-03-04 ","count":3,"amount":"1.500000000"},{"date":"2026-01-01","count":9,"amount":"9.000000000"},
          "not a day",{"date":"2026-03-05","count":"7","amount":"0.000000001"}])");
  EXPECT_EQ(dailyRows(adminDashboardDaily(app, dbTestContext(), 3, explorer(answer), kMetricsTestNow)),
            "2026-03-03=0/0 B/0/0.000000000;2026-03-04=0/0 B/3/1.500000000;2026-03-05=0/0 B/7/0.000000001");
  // A failed read leaves the defaults.
  EXPECT_EQ(dailyRows(adminDashboardDaily(app, dbTestContext(), 2, explorer(Json()), kMetricsTestNow)),
            "2026-03-04=0/0 B/0/0.000000000;2026-03-05=0/0 B/0/0.000000000");
}

TEST_F(DashboardDailyTest, TrafficIsTheSumOfEachNodesHourlyIncreases) {
  // Node a: the hour before the first shown day is only a base; a restart adds
  // nothing; a gap's increase lands on the day of the next row.
  hour("a", "2026-03-02 23:00:00", 1000, 0);
  // Received and sent bytes are added before comparing: 1500 + 100 is 600 above the base of 1000,
  // all of it counted on 2026-03-03.
  hour("a", "2026-03-03 00:00:00", 1500, 100);
  // 200 is below 1600, so the row adds 0 and becomes the new base. The next row then gives 1200 -
  // 200 = 1000 for 2026-03-04.
  hour("a", "2026-03-03 01:00:00", 200, 0);
  hour("a", "2026-03-04 05:00:00", 1200, 0);
  // Node b writes only for the last hours; its first row is its base.
  hour("b", "2026-03-05 10:00:00", 5000, 0);
  // 6336 + 200 - 5000 = 1536 for 2026-03-05.
  hour("b", "2026-03-05 11:00:00", 6336, 200);
  // Days before the window's predecessor day are not read.
  hour("c", "2026-02-01 00:00:00", 0, 0);
  // With the February row left unread this is the first row seen of node c, so it is a base. Were
  // the older row read, 999999 bytes would land on 2026-03-03.
  hour("c", "2026-03-03 02:00:00", 999999, 0);
  const auto first = std::chrono::sys_days(std::chrono::year(2026) / 3 / 3);
  auto traffic = adminRelayMetricTrafficDaily(app, dbTestContext(), first);
  std::string got;
  // The map is ordered by its date text, and for YYYY-MM-DD that is also the order of time.
  for (const auto& [day, bytes] : traffic) got += day + "=" + std::to_string(bytes) + ";";
  EXPECT_EQ(got, "2026-03-03=600;2026-03-04=1000;2026-03-05=1536;");
  // With four days the window opens on 2026-03-02. Node a's 23:00 row now lies on a shown day but
  // is still its first row, so that day stays at 0.
  EXPECT_EQ(dailyRows(adminDashboardDaily(app, dbTestContext(), 4, explorer(Json::array()), kMetricsTestNow)),
            "2026-03-02=0/0 B/0/0.000000000;2026-03-03=600/600 B/0/0.000000000;"
            "2026-03-04=1000/1000 B/0/0.000000000;2026-03-05=1536/1.5 KB/0/0.000000000");
}

TEST_F(DashboardDailyTest, NonceBytesStandInWhenTheHourRowsGiveNoDay) {
  // The created, micro and bytes arguments are pasted in as SQL expressions, which lets a caller
  // pass NULL. This is why the created texts bring their own quotes.
  auto nonce = [&](const std::string& id, const std::string& created, const std::string& micro,
                   const std::string& bytes) {
    execSQL(
        app,
        "INSERT INTO wallet_nonce (nonce_id, wallet_id, server_id, pre_sign_hash, pre_sign, type, created,"
        " microtimestamputc, total_bytes, server_fee_total, relay_fee_total) VALUES ('" +
            id + "', 'w', 's', '" + id + "', 'p', 'read', " + created + ", " + micro + ", " + bytes +
            ", 0, 0)");
  };
  // The micro timestamp wins over the created time.
  nonce("n1", "'2026-03-05 01:00:00+00'", std::to_string(int64_t{1772618400} * 1000000),
        "100");  // 2026-03-04 10:00
  // Without a micro timestamp the created time decides the day, so these 50 bytes count for
  // 2026-03-05. The next row has NULL bytes and adds nothing to them.
  nonce("n2", "'2026-03-05 01:00:00+00'", "NULL", "50");
  nonce("n3", "'2026-03-05 02:00:00+00'", "NULL", "NULL");
  // Lies before the three days, so its 7000 bytes must not show up.
  nonce("n4", "'2026-01-01 00:00:00+00'", "NULL", "7000");
  EXPECT_EQ(
      dailyRows(adminDashboardDaily(app, dbTestContext(), 3, explorer(Json::array()), kMetricsTestNow)),
      "2026-03-03=0/0 B/0/0.000000000;2026-03-04=100/100 B/0/0.000000000;2026-03-05=50/50 B/0/0.000000000");
  // Any hour row in the window takes over, even one that adds nothing.
  hour("a", "2026-03-05 10:00:00", 5, 5);
  // The single hour row is a base without an increase, yet the 100 and 50 nonce bytes are gone
  // from both days: the two sources are not mixed.
  EXPECT_EQ(dailyRows(adminDashboardDaily(app, dbTestContext(), 2, explorer(Json::array()), kMetricsTestNow)),
            "2026-03-04=0/0 B/0/0.000000000;2026-03-05=0/0 B/0/0.000000000");
  // Without the table the traffic is 0.
  execSQL(app, "DROP TABLE relay_metrics_1h; DROP TABLE wallet_nonce CASCADE");
  {
    // The calls above may have stored that the tables exist. Without clearing the cache, under its
    // mutex, the next read could still go to the dropped tables.
    std::lock_guard lock(app.hotCaches.tableExistsCacheMu);
    app.hotCaches.tableExistsCache.clear();
  }
  // The result is an empty map and not a row of zero days; filling in the defaults is left to the
  // day list.
  EXPECT_TRUE(
      adminTrafficDaily(app, dbTestContext(), 3, std::chrono::sys_days(std::chrono::year(2026) / 3 / 3))
          .empty());
}

TEST_F(DashboardDailyTest, CachedSeriesIsAnIndependentCopyUntilItsLifetimeEnds) {
  auto read = explorer(*platform::json::parse(R"([{"date":"2026-03-05","count":2,"amount":"2.000000000"}])"));
  Json first = adminDashboardDailyCached(app, dbTestContext(), 30, read, kMetricsTestNow);
  Json second = adminDashboardDailyCached(app, dbTestContext(), 30, read, kMetricsTestNow + 59s);
  EXPECT_EQ(explorerCalls, 1);
  EXPECT_EQ(platform::json::default_text(first), platform::json::default_text(second));
  // Changes the list returned by a cache hit. If it shared storage with the entry, the third read
  // would show 99 instead of 2.
  second.as_array().back()["tx_count"] = int64_t{99};
  Json third = adminDashboardDailyCached(app, dbTestContext(), 30, read, kMetricsTestNow + 59s);
  EXPECT_EQ(dailyText(frame::member(third.as_array().back(), "tx_count")), "2");
  // Another requested count is another entry.
  (void)adminDashboardDailyCached(app, dbTestContext(), 31, read, kMetricsTestNow);
  // 31 days at the same instant miss the entry for 30, so the explorer is called a second time.
  EXPECT_EQ(explorerCalls, 2);
  // Past the lifetime it is computed again.
  (void)adminDashboardDailyCached(app, dbTestContext(), 30, read, kMetricsTestNow + 60s);
  // The end of the lifetime is exclusive: at 59 s the entry still answers, at exactly 60 s it does
  // not.
  EXPECT_EQ(explorerCalls, 3);

  struct Setting {
    const char* value;
    std::chrono::seconds want;
  } settings[] = {{"5s", 5s}, {"2m", 120s}, {"0s", 60s}, {"-5s", 60s}, {"abc", 60s}, {"250", 60s}, {"", 60s}};
  // The setting is read at each call, so a change takes effect at once. "0s" and "-5s" are
  // durations but not positive, and "250" lacks a unit; they fall back to 60 s.
  for (const auto& s : settings) {
    env.set("RELAY_ADMIN_DAILY_CACHE_TTL", s.value);
    EXPECT_EQ(adminDashboardDailyCacheTTL(), s.want) << s.value;
  }
}

}  // namespace
}  // namespace meshd::metrics
