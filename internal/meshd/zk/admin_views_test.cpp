// The console documents of coupon billing over seeded PostgreSQL rows on a
// fixed clock: the plan with its due days and previews, the latest ten runs,
// the per-status totals, and the four cards.
#include "meshd/zk/routes/admin_views.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;
using frame::test_support::dbTestContext;

// A value that cannot be encoded becomes a marker text, so the comparison fails with something
// readable instead of reading an empty result. Comparing text also tells "1000" from 1000 and pins
// the key order.
std::string dumped(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Text that does not parse is reported as a failure but does not stop the test, which goes on with
// a default Json.
Json parsed(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// 2025-03-10 12:00 UTC.
const UtcTime kNow = UtcTime(chr::sys_days(chr::year(2025) / 3 / 10)) + chr::hours(12);

// Each test gets its own App, connected before its rows are seeded. The clock is passed in as
// kNow, so the expected days do not depend on when the test runs.
class ConsoleViews : public ::testing::Test {
 public:
  void SetUp() override {
    frame::test_support::connect(app_, "zk_console_views");
    configure(true, false, "2025-03-05");
  }
  // Replaces the whole billing config, so a test can flip the switches between two calls over the
  // same rows. The 2 comes back as grace_days and the 300 seconds as run_interval_seconds.
  void configure(bool enabled, bool dryRun, std::string backfill) {
    app_.cfg.ZKBilling =
        frame::normalizeZKBillingConfig(enabled, dryRun, std::move(backfill), 30, "1000", "1000", 2,
                                        chr::seconds(300), "storage_block_day_v1");
  }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  // Runs of twelve days up to 2025-03-07: the last failed and unfinished.
  void seedRuns() {
    // The counter carries over the month end: 28 gives 2025-02-28, 29 gives 2025-03-01 and 35
    // gives 2025-03-07. It is also stored as the processed and charged counts, which tells the
    // rows apart.
    for (int d = 24; d <= 35; ++d) {
      const std::string day =
          d <= 28 ? fmt::format("2025-02-{:02d}", d) : fmt::format("2025-03-{:02d}", d - 28);
      const bool last = d == 35;
      exec(
          fmt::format("INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at,"
                      " code_version, processed_events, charged_events, skipped_events)"
                      " VALUES ('run-{0}', '{0}', '{1}', '{0} 00:05:00+00', {2}, 'dev', {3}, {3}, 0)",
                      day, last ? "failed" : "success", last ? "NULL" : "'" + day + " 00:06:00.5+00'", d));
    }
  }
  // One coupon keeping two blocks since March 1st, and three events.
  void seedCouponAndEvents() {
    // The balance is 10000 units. Two blocks at 1000 units cost 2000 a day, so the coupon can pay
    // and the preview lists no insufficient coupon.
    exec(
        "INSERT INTO zk_coupons (id, public_key, balance, created_at, expires_at)"
        " VALUES ('CONSOLE00001', 'pk-console', 0.00001, '2025-01-01 00:00:00+00', '2026-01-01 00:00:00+00');"
        "INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at) VALUES"
        " ('CONSOLE00001', '00000000000000c1', '2025-03-01 00:00:00+00'),"
        " ('CONSOLE00001', '00000000000000c2', '2025-03-01 00:00:00+00');");
    const char* statuses[] = {"charged", "pending_insufficient_funds", "charged"};
    // The events cost 1000, 2000 and 3000 units on March 1st, 2nd and 3rd. The first and third are
    // charged, which makes 4000 charged and 2000 pending.
    for (int i = 0; i < 3; ++i) {
      exec(fmt::format(
          "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id,"
          " amount_min_units, status, selected_by_rule, payload_hash)"
          " VALUES ('console-ev-{0}', '2025-03-0{1}', 'CONSOLE00001', '00000000000000c1', 'r', {2},"
          " '{3}', 'x', 'h')",
          i, i + 1, 1000 * (i + 1), statuses[i]));
    }
  }

  frame::App app_;
};

TEST_F(ConsoleViews, PlanShowsDueDaysPreviewsRunsAndTotals) {
  seedRuns();
  seedCouponAndEvents();
  Json plan = adminZKBillingPlan(app_, dbTestContext(), kNow);
  EXPECT_EQ(dumped(frame::member(plan, "status")), R"("live_enabled")");
  EXPECT_EQ(dumped(frame::member(plan, "live_billing")), "true");
  EXPECT_EQ(dumped(frame::member(plan, "worker_enabled")), "true");
  EXPECT_EQ(dumped(frame::member(plan, "rate_per_block_day_units")), R"("1000")");
  // The same 1000 units written with nine decimals: 1000 / 1000000000.
  EXPECT_EQ(dumped(frame::member(plan, "rate_per_block_day")), R"("0.000001000")");
  EXPECT_EQ(dumped(frame::member(plan, "run_interval_seconds")), "300");
  EXPECT_EQ(dumped(frame::member(plan, "today_utc_day")), R"("2025-03-10")");
  EXPECT_EQ(dumped(frame::member(plan, "last_closed_utc_day")), R"("2025-03-09")");
  EXPECT_EQ(dumped(frame::member(plan, "current_utc_day_complete")), "false");
  // From the backfill start: the two successful days are done, the failed one and the two unbilled ones are
  // due.
  EXPECT_EQ(dumped(frame::member(plan, "due_days")), R"(["2025-03-07","2025-03-08","2025-03-09"])");
  EXPECT_EQ(dumped(frame::member(plan, "next_due_day")), R"("2025-03-07")");
  // The plan previews the last closed day, March 9th, although the next due day is March 7th. Two
  // blocks at 1000 units make 2000. An empty insufficient list is [] here, while
  // zkBillingDaySummaryJSON writes null.
  EXPECT_EQ(
      dumped(frame::member(plan, "next_billing_plan")),
      R"({"billing_day":"2025-03-09","coupons":1,"covered_blocks":2,"billable_events":2,)"
      R"("amount_total":"0.000002000","amount_total_units":"2000","would_charge":[{"zk_id":"CONSOLE00001",)"
      R"("blocks":2,"amount":"0.000002000","amount_units":"2000"}],"incomplete_utc_day":false,)"
      R"("insufficient_coupons":[]})");
  // The clock stands at noon, so the preview of March 10th must be marked as incomplete.
  EXPECT_EQ(dumped(frame::member(frame::member(plan, "today_preview"), "billing_day")), R"("2025-03-10")");
  EXPECT_EQ(dumped(frame::member(frame::member(plan, "today_preview"), "incomplete_utc_day")), "true");

  const Json& runs = frame::member(plan, "latest_runs");
  ASSERT_TRUE(runs.is_array());
  // This has to be an ASSERT, because the lines below index into the array. Twelve runs are seeded
  // and ten come back.
  ASSERT_EQ(runs.size(), 10u) << dumped(runs);
  EXPECT_EQ(dumped(runs.as_array().front()),
            R"({"billing_day":"2025-03-07","status":"failed","processed_events":35,"charged_events":35,)"
            R"("skipped_events":0,"started_at":"2025-03-07T00:05:00+00:00","finished_at":null})");
  // Newest first, ten days back from March 7th: seven in March, then February 28th, 27th and 26th.
  EXPECT_EQ(dumped(frame::member(runs.as_array().back(), "billing_day")), R"("2025-02-26")");
  // The run was seeded as finished at 00:06:00.5, and the half second is dropped in the output.
  EXPECT_EQ(dumped(frame::member(runs.as_array()[1], "finished_at")), R"("2025-03-06T00:06:00+00:00")");

  EXPECT_EQ(
      dumped(frame::member(plan, "event_status")),
      R"([{"status":"charged","events":2,"amount":"0.000004000","amount_units":"4000"},)"
      R"({"status":"pending_insufficient_funds","events":1,"amount":"0.000002000","amount_units":"2000"}])");
  EXPECT_FALSE(plan.is_record() && frame::member(plan, "error").is_string()) << dumped(plan);
}

TEST_F(ConsoleViews, PlanStatusFollowsTheSwitchesAndNothingDueIsTheLastClosedDay) {
  // The dry run switch wins over live billing: with both switches on, the status is
  // dry_run_enabled and live_billing is false.
  struct Case {
    bool enabled, dryRun;
    const char* status;
    const char* live;
  } cases[] = {{false, false, "worker_disabled", "false"},
               {true, true, "dry_run_enabled", "false"},
               {true, false, "live_enabled", "true"}};
  // Without a backfill start only yesterday can be due; a successful run of it leaves nothing.
  exec(
      "INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at, code_version)"
      " VALUES ('r', '2025-03-09', 'success', '2025-03-10 00:01:00+00', '2025-03-10 00:02:00+00', 'dev')");
  for (const auto& c : cases) {
    configure(c.enabled, c.dryRun, "");
    Json plan = adminZKBillingPlan(app_, dbTestContext(), kNow);
    EXPECT_EQ(dumped(frame::member(plan, "status")), std::string("\"") + c.status + "\"");
    EXPECT_EQ(dumped(frame::member(plan, "live_billing")), c.live);
    EXPECT_EQ(dumped(frame::member(plan, "due_days")), "[]");
    // With an empty due list, next_due_day falls back to the last closed day instead of being
    // null.
    EXPECT_EQ(dumped(frame::member(plan, "next_due_day")), R"("2025-03-09")");
    // Empty pages are enough here, since the third card takes its status from the plan.
    Json cards = adminZKCards(Json::object(), Json::object(), plan);
    EXPECT_EQ(dumped(frame::member(cards.as_array()[2], "status")), std::string("\"") + c.status + "\"");
  }
}

TEST_F(ConsoleViews, PlanWithoutDatabaseIsUnavailable) {
  // This App was never connected, so it has no database. The config is copied over because the
  // plan still reports settings such as grace_days from it.
  frame::App bare;
  bare.cfg.ZKBilling = app_.cfg.ZKBilling;
  Json plan = adminZKBillingPlan(bare, dbTestContext(), kNow);
  EXPECT_EQ(dumped(frame::member(plan, "status")), R"("unavailable")");
  EXPECT_EQ(dumped(frame::member(plan, "error")), R"("zk billing schema is unavailable")");
  EXPECT_EQ(dumped(frame::member(plan, "grace_days")), "2");
  EXPECT_TRUE(frame::member(plan, "latest_runs").is_null());
  // The two list functions answer with an empty array, where the plan carries an error text.
  EXPECT_EQ(dumped(adminZKBillingRuns(bare, dbTestContext())), "[]");
  EXPECT_EQ(dumped(adminZKBillingEventStatus(bare, dbTestContext())), "[]");
}

TEST(ConsoleCards, TotalsAndMetricsCopiedFromThePages) {
  // A pagination total wins over the number of items: 120 against 3. Without a total the items are
  // counted, and items that are not an array count as 0. A pagination that is not a record is
  // ignored.
  struct TotalCase {
    const char* page;
    int64_t total;
  } totals[] = {
      {R"({"items":[1,2,3]})", 3},
      {R"({"items":[1,2,3],"pagination":{"total":120}})", 120},
      {R"({"items":[1,2],"pagination":{"page":1}})", 2},
      {R"({"items":"x"})", 0},
      {R"({"pagination":"x","items":[1]})", 1},
  };
  for (const auto& c : totals) EXPECT_EQ(adminPaginationTotal(parsed(c.page)), c.total) << c.page;

  // This plan has a today_preview_error and no today_preview, so the last card must show null for
  // blocks and amount while keeping its preview status.
  const Json plan = parsed(
      R"({"status":"live_enabled","next_due_day":"2025-03-07","next_billing_plan":{"billable_events":2,)"
      R"("amount_total":"0.000002000"},"today_preview_error":"boom"})");
  // The first total is counted from three items. The second is 120 from the pagination, although
  // that page has no items.
  const Json cards = adminZKCards(parsed(R"({"items":[1,2,3]})"),
                                  parsed(R"({"items":[],"pagination":{"total":120}})"), plan);
  EXPECT_EQ(
      dumped(cards),
      R"([{"id":"zk_coupons","title":"ZK купоны","status":"active","metrics":{"total":3}},)"
      R"({"id":"zk_active_blocks","title":"Активные блоки","status":"active","metrics":{"total":120}},)"
      R"({"id":"zk_billing","title":"План списаний","status":"live_enabled","metrics":{"day":"2025-03-07",)"
      R"("blocks":2,"amount":"0.000002000"}},)"
      R"({"id":"zk_today","title":"Сегодня UTC","status":"preview","metrics":{"blocks":null,"amount":null}}])");
}

}  // namespace
}  // namespace meshd::zk
