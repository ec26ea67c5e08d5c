// The billing store on a real PostgreSQL: what one application of a billing
// event writes in each case, which days are due, the paying coupon of a block,
// the day lock, concurrent runs, and the paid-block table.
#include "meshd/zk/billing_repository.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/zk/active_blocks.h"
#include "meshd/zk/routes/billing_service.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;
using frame::test_support::dbTestContext;

// The billing day that event() stamps on its events. DueDays sets its clock to 05:00 on the
// following day, so there this day is yesterday, the newest day that can be due.
constexpr std::string_view kDay = "2025-03-09";
constexpr std::string_view kPeer = "peer-test";

// Parses a time literal for the tests. It uses EXPECT because gtest's ASSERT macros need a
// function returning void, so a bad literal is reported and the test goes on with a default
// UtcTime.
UtcTime utc(std::string_view text) {
  auto t = frame::explorerParseDBTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : UtcTime{};
}

// Pads to nine digits, so an ID has 12 characters: couponID(500) is CPN000000500. The concurrency
// test relies on this padding when it selects its four coupons with LIKE 'CPN0000005%'.
std::string couponID(int n) {
  return fmt::format("CPN{:09d}", n);
}
// Adds n to a fixed base and prints 16 lowercase hex digits, so blockID(10) is b10c00000000000a.
// Different n give different blocks, which keeps cases in one database apart as long as their
// numbers do not overlap.
std::string blockID(int n) {
  return fmt::format("{:016x}", 0xb10c000000000000ull + static_cast<unsigned>(n));
}

class BillingStore : public ::testing::Test {
 public:
  // Runs before each TEST_F body, so rows do not carry over from one test to the next. A failed
  // ASSERT here makes gtest skip the body, which could not work without repo_. The streamed error
  // text is evaluated only when its check fails, so error() is not read on success.
  void SetUp() override {
    auto url = platform::db::testing::freshDatabase("zk_billing_store");
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
    auto pool = platform::db::Pool::create(url_);
    ASSERT_TRUE(pool) << pool.error().message();
    app_.pool = std::move(*pool);
    repo_ = std::make_shared<SQLZKBillingRepository>(app_.hotPool(), std::string(kPeer));
  }
  // Another store on the same database through a pool of its own: another process.
  std::shared_ptr<SQLZKBillingRepository> otherStore() {
    // Call this at most once in a test: emplace destroys the pool of an earlier call, and a store
    // returned by that call would still point at it. A failed connection gives nullptr, which
    // callers must check before use.
    auto pool = platform::db::Pool::create(url_);
    EXPECT_TRUE(pool) << pool.error().message();
    if (!pool) return nullptr;
    otherPool_.emplace(std::move(*pool));
    return std::make_shared<SQLZKBillingRepository>(&*otherPool_, "peer-two");
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  // A coupon whose balance is backed by one top-up ledger row of the same units.
  void coupon(const std::string& id, int64_t units, const std::string& graceStarted = "NULL",
              const std::string& expires = "'2026-06-01 00:00:00+00'", const std::string& created = "now()") {
    // Balances are stored as a decimal with nine places while the tests count in units, hence the
    // division: 5000 units become 0.000005000. The expiry, grace start and creation time are
    // pasted in as SQL expressions, so a caller must bring its own quotes for a literal and can
    // pass NULL or now() - interval '1 day' as they are.
    exec(fmt::format("INSERT INTO zk_coupons (id, public_key, balance, expires_at, grace_started_at, created_at)"
                     " VALUES ('{0}', 'pk-{0}', {1}::numeric / 1000000000, {2}, {3}, {4});",
                     id, units, expires, graceStarted, created));
    // A coupon of 0 units gets no ledger row, and the balance check at the end of the outcome test
    // reads a missing sum as 0. A negative amount is seeded as an adjustment, so -1 also agrees
    // with its ledger.
    if (units != 0) {
      exec(fmt::format("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units)"
                       " VALUES ('seed-{0}', '{0}', '{2}', {1})",
                       id, units, units > 0 ? "topup" : "adjustment"));
    }
  }
  static ZKBillingEvent event(const std::string& zk, const std::string& block, int64_t grace = 0,
                              std::string_view amount = "1000", std::string_view expires = "2026-06-01 00:00:00+00") {
    // The default expiry equals the default in coupon(), and day, rate and peer are fixed. Two
    // calls with the same arguments therefore describe the same event, which the duplicate case
    // needs; changing just the coupon or the expiry for a block produces the conflict cases.
    ZKBillingEvent e =
        newZKBillingEvent(kDay, zk, block, "storage_block_day_v1", amount, utc(expires), std::string(kPeer));
    e.GraceDays = grace;
    return e;
  }

  std::string url_;
  frame::App app_;
  std::optional<platform::db::Pool> otherPool_;
  // The store keeps a raw pointer to the pool of app_. Members are destroyed in reverse order of
  // declaration, so repo_ must stay below app_ for the store to go before its pool.
  std::shared_ptr<SQLZKBillingRepository> repo_;
};

// One row of the outcome table. The index of the case is passed as n to setup and event, which
// derive coupon and block from it, so the cases can share one database without touching each
// other's rows.
struct ApplyCase {
  std::string name;
  std::function<void(BillingStore&, int)> setup;  // coupons and earlier applications of case n
  std::function<ZKBillingEvent(int)> event;
  // Outcome: status, the one flag that must be set ("" for an error), balance after.
  std::string status, flag, balanceAfter;
  // Expected rows are text: columns joined by |, rows by ;, booleans as t or f, SQL nulls as NULL,
  // and an empty string for no rows. Besides the placeholders named here, {c2} stands for the
  // coupon numbered n + 1000 and {l} for the ledger ID derived from the event.
  std::vector<std::pair<std::string, std::string>> checks;  // SQL with {c} {b} {e} -> rows
};

TEST_F(BillingStore, ApplyBillingEventOutcomes) {
  // Applies an event as part of a setup and demands success. The ASSERT leaves just this lambda,
  // not the test, so the loop below has to look for a fatal failure after setup.
  auto prior = [this](const ZKBillingEvent& e) {
    auto r = repo_->ApplyBillingEvent(dbTestContext(), e);
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::string couponRow = "SELECT balance, last_billing_date, grace_started_at IS NOT NULL FROM zk_coupons"
                                " WHERE id = '{c}'";
  const std::string eventRow =
      "SELECT status, COALESCE(error_code, '-'), charged_at IS NOT NULL FROM zk_billing_events WHERE block_id = '{b}'";
  // Filtering by the source event leaves out the seeded top-ups, which carry none. A result of
  // 1|-1000 thus means exactly one debit for this event, and 0|0 means that none was written.
  const std::string debits =
      "SELECT count(*), COALESCE(sum(amount_min_units), 0) FROM zk_coupon_ledger WHERE source_event_id = '{e}'";
  const std::string history =
      "SELECT blocks_count, amount, balance_before, balance_after FROM zk_billing_history WHERE zk_id = '{c}'";
  // A charge announces two rows, the event and its ledger entry, which have different IDs; both
  // are looked up here. An event that expires or waits has no ledger entry and so gives just one
  // sync event.
  const std::string events = "SELECT event_type FROM relay_sync_events WHERE entity_id IN ('{e}', '{l}')"
                             " ORDER BY event_type";

  // With the charge at 1000 units, 5000 leaves 4000, 1000 leaves 0, and 500 is short. A short
  // event waits while its grace lasts and otherwise expires: with 2 grace days, a coupon whose
  // grace starts now is pending, while one whose grace began 3 days ago is expired. Neither
  // outcome changes the balance.
  std::vector<ApplyCase> cases = {
      {"balance covers the charge",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 5000); },
       [](int n) { return event(couponID(n), blockID(n)); },
       "charged", "charged", "4000",
       {{couponRow, "0.000004000|2025-03-09|f"},
        {eventRow, "charged|-|t"},
        {debits, "1|-1000"},
        {history, "1|0.000001000|0.000005000|0.000004000"},
        {events, "ZK_BILLING_EVENT_UPSERT;ZK_COUPON_LEDGER_UPSERT"}}},
      {"balance equal to the charge keeps the grace start",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 1000, "now() - interval '1 day'"); },
       [](int n) { return event(couponID(n), blockID(n), 30); },
       "charged", "charged", "0",
       {{couponRow, "0.000000000|2025-03-09|t"}, {debits, "1|-1000"}}},
      {"short balance without grace days expires at once",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 500); },
       [](int n) { return event(couponID(n), blockID(n)); },
       "expired_unpaid", "expired", "500",
       {{couponRow, "0.000000500|NULL|f"},
        {eventRow, "expired_unpaid|ZK_GRACE_EXPIRED|f"},
        {debits, "0|0"},
        {history, ""},
        {events, "ZK_BILLING_EVENT_UPSERT"}}},
      {"short balance with grace days stays pending and starts the grace",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 500); },
       [](int n) { return event(couponID(n), blockID(n), 2); },
       "pending_insufficient_funds", "pending", "500",
       {{couponRow, "0.000000500|NULL|t"}, {eventRow, "pending_insufficient_funds|ZK_INSUFFICIENT_FUNDS|f"},
        {debits, "0|0"}}},
      {"a grace period that ran out expires without a charge",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 500, "now() - interval '3 days'"); },
       [](int n) { return event(couponID(n), blockID(n), 2); },
       "expired_unpaid", "expired", "500",
       {{eventRow, "expired_unpaid|ZK_GRACE_EXPIRED|f"}, {debits, "0|0"}}},
      {"the same event again is a duplicate: one debit, one history step",
       [prior](BillingStore& s, int n) {
         // The first application takes 5000 down to 4000. The repeat must report the stored status
         // "charged" with the duplicate flag and an empty balance, and leave the coupon, the
         // single debit and the single history step as they were.
         s.coupon(couponID(n), 5000);
         prior(event(couponID(n), blockID(n)));
       },
       [](int n) { return event(couponID(n), blockID(n)); },
       "charged", "duplicate", "",
       {{couponRow, "0.000004000|2025-03-09|f"}, {debits, "1|-1000"},
        {history, "1|0.000001000|0.000005000|0.000004000"}}},
      {"another paying coupon against a stored pending event is a conflict",
       [prior](BillingStore& s, int n) {
         s.coupon(couponID(n), 500);
         // The second coupon could pay, with 5000 units, but the stored event for this day and
         // block names the first. The pending row is turned into a conflict and the second coupon
         // keeps its 0.000005000, so funds alone do not let another coupon take over an event.
         s.coupon(couponID(n + 1000), 5000);
         prior(event(couponID(n), blockID(n), 2));
       },
       [](int n) { return event(couponID(n + 1000), blockID(n), 2); },
       "conflict", "conflict", "",
       {{eventRow, "conflict|ZK_BILLING_PAYLOAD_CONFLICT|f"},
        {"SELECT balance FROM zk_coupons WHERE id = '{c2}'", "0.000005000"}}},
      {"another coupon expiry against a stored charge leaves the charge",
       [prior](BillingStore& s, int n) {
         s.coupon(couponID(n), 5000);
         // Here the stored event is already charged. The caller still gets a conflict for the
         // differing expiry, but the row must stay "charged": overwriting it, as is done with a
         // pending row, would leave a debit without a charged event.
         prior(event(couponID(n), blockID(n)));
       },
       [](int n) { return event(couponID(n), blockID(n), 0, "1000", "2026-07-01 00:00:00+00"); },
       "conflict", "conflict", "",
       {{eventRow, "charged|-|t"}, {couponRow, "0.000004000|2025-03-09|f"}, {debits, "1|-1000"}}},
      {"a pending event is charged once the coupon is funded",
       [prior](BillingStore& s, int n) {
         s.coupon(couponID(n), 500);
         prior(event(couponID(n), blockID(n), 2));
         // The ledger and the cached balance must rise together, or the closing comparison over
         // all coupons would fail. 500 + 1000 gives 1500, and the retry takes 1000, leaving 500.
         // With funds left the grace start is cleared, whereas the case that ends at exactly 0
         // keeps it.
         s.exec(fmt::format("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units)"
                            " VALUES ('more-{0}', '{0}', 'topup', 1000);"
                            "UPDATE zk_coupons SET balance = balance + 0.000001 WHERE id = '{0}'",
                            couponID(n)));
       },
       [](int n) { return event(couponID(n), blockID(n), 2); },
       "charged", "charged", "500",
       {{couponRow, "0.000000500|2025-03-09|f"}, {eventRow, "charged|-|t"}, {debits, "1|-1000"}}},
      {"a debit already recorded elsewhere is a duplicate, never a second charge",
       [prior](BillingStore& s, int n) {
         s.coupon(couponID(n), 500);
         auto e = event(couponID(n), blockID(n), 2);
         prior(e);
         // Plants the debit under the ledger ID the store itself would derive, while the event row
         // is still pending. The ledger sums to 500 - 1000 + 2000 = 1500 and the cached balance is
         // raised by 1000 to the same 1500. The store must find the debit and report a duplicate,
         // without taking another 1000 although the coupon could now pay.
         s.exec(fmt::format("INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id)"
                            " VALUES ('{1}', '{0}', 'storage_daily_debit', -1000, '{2}');"
                            "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units)"
                            " VALUES ('more-{0}', '{0}', 'topup', 2000);"
                            "UPDATE zk_coupons SET balance = balance + 0.000001 WHERE id = '{0}'",
                            couponID(n), zkBillingLedgerID(e.BillingEventID), e.BillingEventID));
       },
       [](int n) { return event(couponID(n), blockID(n), 2); },
       "pending_insufficient_funds", "duplicate", "1500",
       {{couponRow, "0.000001500|NULL|t"}, {debits, "1|-1000"}, {history, ""}}},
      {"a negative cached balance is a coupon without funds: expired without grace",
       [](BillingStore& s, int n) { s.coupon(couponID(n), -1); },
       [](int n) { return event(couponID(n), blockID(n)); },
       "expired_unpaid", "expired", "-1",
       {{eventRow, "expired_unpaid|ZK_GRACE_EXPIRED|f"}, {debits, "0|0"}}},
      {"a negative cached balance waits in grace like any short one",
       [](BillingStore& s, int n) { s.coupon(couponID(n), -1); },
       [](int n) { return event(couponID(n), blockID(n), 2); },
       "pending_insufficient_funds", "pending", "-1",
       {{eventRow, "pending_insufficient_funds|ZK_INSUFFICIENT_FUNDS|f"}, {debits, "0|0"}}},
      {"a missing coupon fails the event and writes nothing",
       [](BillingStore&, int) {},
       [](int n) { return event(couponID(n), blockID(n)); },
       "", "", "",
       {{eventRow, ""}}},
      {"an amount of 0 is refused before anything is written",
       [](BillingStore& s, int n) { s.coupon(couponID(n), 5000); },
       [](int n) { return event(couponID(n), blockID(n), 0, "0"); },
       "", "", "",
       {{eventRow, ""}, {couponRow, "0.000005000|NULL|f"}}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(i);
    c.setup(*this, n);
    // A failed ASSERT inside a setup returns from the helper alone, so without this check the case
    // would go on with half of its rows in place.
    if (HasFatalFailure()) return;
    const ZKBillingEvent e = c.event(n);
    auto r = repo_->ApplyBillingEvent(dbTestContext(), e);
    // An empty flag marks a case that must fail. Its SQL checks still run below, and they prove
    // that the refused event left no row and did not change the coupon.
    if (c.flag.empty()) {
      EXPECT_FALSE(r) << "applied with status " << (r ? r->Status : "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Status, c.status);
      // The flags are bools, so their sum counts how many are set. Checking for exactly 1 catches
      // a result that claims two outcomes at once, which the check of the wanted flag alone would
      // miss.
      const int flags = r->Charged + r->Pending + r->Expired + r->Duplicate + r->Conflict;
      EXPECT_EQ(flags, 1);
      // The last branch takes whatever is not one of the four names above as a conflict, so a
      // misspelt flag in the table would be compared with Conflict.
      const bool want = c.flag == "charged"   ? r->Charged
                        : c.flag == "pending" ? r->Pending
                        : c.flag == "expired" ? r->Expired
                        : c.flag == "duplicate" ? r->Duplicate
                                                : r->Conflict;
      EXPECT_TRUE(want) << c.flag;
      EXPECT_EQ(r->BalanceAfter, c.balanceAfter);
    }
    for (const auto& [sqlTemplate, want] : c.checks) {
      std::string sql = sqlTemplate;
      auto sub = [&](std::string_view key, const std::string& value) {
        // Replaces until the key is gone, which ends only because no value contains its own key.
        // The braces are part of the key, so {c} does not match inside {c2}.
        for (size_t p; (p = sql.find(key)) != std::string::npos;) sql.replace(p, key.size(), value);
      };
      sub("{c2}", couponID(n + 1000));
      sub("{c}", e.ZKID);
      sub("{b}", e.BlockID);
      sub("{e}", e.BillingEventID);
      sub("{l}", zkBillingLedgerID(e.BillingEventID));
      EXPECT_EQ(q(sql), want) << sql;
    }
  }
  // Over every case: each cached balance equals its ledger, no event was debited twice.
  EXPECT_EQ(q("SELECT count(*) FROM zk_coupons z WHERE z.balance * 1000000000 <>"
              " COALESCE((SELECT sum(l.amount_min_units) FROM zk_coupon_ledger l WHERE l.zk_id = z.id), 0)"),
            "0");
  // Demands exactly one ledger row per charged event, so a charge without a debit is caught as
  // well. The case with a planted debit is not counted here, because its event stays pending.
  EXPECT_EQ(q("SELECT count(*) FROM zk_billing_events e WHERE e.status = 'charged' AND"
              " (SELECT count(*) FROM zk_coupon_ledger l WHERE l.source_event_id = e.billing_event_id) <> 1"),
            "0");
}

TEST_F(BillingStore, DueDays) {
  const UtcTime now = utc("2025-03-10T05:00:00Z");
  auto due = [&](int64_t catchup, std::string_view from, int64_t grace = 0) {
    // The 300 seconds are the age from which a run counts as stale, and the run cases below are
    // chosen around that limit. The days come back joined by commas, with an empty string when
    // none is due.
    auto days = repo_->ListDueDays(dbTestContext(), now, catchup, from, chr::seconds(300), grace);
    EXPECT_TRUE(days) << days.error().message();
    std::string out;
    if (days)
      for (const auto& d : *days) out += (out.empty() ? "" : ",") + d;
    return out;
  };
  auto run = [&](const std::string& status, int ageSeconds, bool finished) {
    // Runs and events are cleared between cases but coupons are kept. The last case depends on
    // this: its pending event uses GRACESHUT001, which the case before it inserted, so the order
    // of the table matters.
    exec("DELETE FROM zk_billing_runs; DELETE FROM zk_billing_events;");
    exec(fmt::format("INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at, code_version)"
                     " VALUES ('r', '2025-03-09', '{0}', '2025-03-10T05:00:00Z'::timestamptz - interval '{1} seconds',"
                     " {2}, 'dev')",
                     status, ageSeconds,
                     finished ? fmt::format("'2025-03-10T05:00:00Z'::timestamptz - interval '{} seconds'", ageSeconds)
                              : "NULL"));
  };

  // No run row exists yet, and with an empty backfill start just yesterday is offered.
  EXPECT_EQ(due(30, ""), "2025-03-09");
  // The catch-up limit counts days ending with yesterday: 21 days from 8 to 28 February and 9 in
  // March make 30, hence the 29 commas. The earlier backfill start is cut off by the limit.
  auto window = due(30, "2025-01-01");
  EXPECT_TRUE(window.starts_with("2025-02-08,2025-02-09,")) << window;
  EXPECT_TRUE(window.ends_with(",2025-03-09")) << window;
  EXPECT_EQ(std::count(window.begin(), window.end(), ','), 29);
  // A backfill start after yesterday leaves nothing due, while a catch-up of 0 days still yields
  // yesterday. A day without its leading zeros is an error rather than an empty list.
  EXPECT_EQ(due(30, "2025-03-10"), "");
  EXPECT_EQ(due(0, "2025-01-01"), "2025-03-09");
  EXPECT_FALSE(repo_->ListDueDays(dbTestContext(), now, 30, "2025-3-1", chr::seconds(300), 0));

  // One earlier run of the day and whether it makes the day due again. The age is in seconds
  // before the test's clock and applies to the start and, if finished, the end. An age of 100 is
  // recent; 300 equals the limit and already counts as stale.
  struct RunCase {
    const char* name;
    std::string status;
    int age;
    bool finished;
    std::string pendingSetup;  // SQL run after the run row
    // Decides whether a pending coupon can still be retried. With 2 days, a grace begun at noon on
    // 9 March runs to noon on 11 March and is open at the test's clock, while one begun on 1 March
    // closed on the 3rd. A partial day with just closed graces has to wait until its run is stale.
    int64_t grace;
    std::string want;
  } cases[] = {
      {"success is done", "success", 100, true, "", 0, ""},
      {"failed comes back", "failed", 100, true, "", 0, "2025-03-09"},
      {"a young running run is left alone", "running", 100, false, "", 0, ""},
      {"a stale running run is taken up", "running", 300, false, "", 0, "2025-03-09"},
      {"partial with nothing pending left", "partial", 100, true, "", 0, "2025-03-09"},
      {"partial with a coupon inside its grace window", "partial", 100, true,
       "INSERT INTO zk_coupons (id, public_key, expires_at, grace_started_at) VALUES ('GRACEOPEN001', 'g1',"
       " '2026-01-01', '2025-03-09T12:00:00Z') ON CONFLICT (id) DO NOTHING;"
       "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
       " status, selected_by_rule, payload_hash) VALUES ('p1', '2025-03-09', 'GRACEOPEN001', 'b1', 'r', 1000,"
       " 'pending_insufficient_funds', 'x', 'h')",
       2, "2025-03-09"},
      {"partial whose grace windows closed, recent run", "partial", 100, true,
       "INSERT INTO zk_coupons (id, public_key, expires_at, grace_started_at) VALUES ('GRACESHUT001', 'g2',"
       " '2026-01-01', '2025-03-01T12:00:00Z') ON CONFLICT (id) DO NOTHING;"
       "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
       " status, selected_by_rule, payload_hash) VALUES ('p2', '2025-03-09', 'GRACESHUT001', 'b2', 'r', 1000,"
       " 'pending_insufficient_funds', 'x', 'h')",
       2, ""},
      {"partial whose grace windows closed, stale run", "partial", 300, true,
       "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
       " status, selected_by_rule, payload_hash) VALUES ('p3', '2025-03-09', 'GRACESHUT001', 'b3', 'r', 1000,"
       " 'pending_insufficient_funds', 'x', 'h')",
       2, "2025-03-09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This must come before the pending setup, since it deletes the events that the setup inserts.
    run(c.status, c.age, c.finished);
    if (!c.pendingSetup.empty()) exec(c.pendingSetup);
    EXPECT_EQ(due(30, "", c.grace), c.want);
  }
}

TEST_F(BillingStore, CandidatesPickOnePayerPerBlock) {
  // Coverage rows on 2025-03-09 [00:00, 24:00).
  coupon("EXPJUNE00001", 0, "NULL", "'2025-06-01 00:00:00+00'", "'2025-01-01 00:00:00+00'");
  // Shares its block with EXPJUNE00001 and wins it, because the coupon that expires later pays.
  coupon("EXPJULY00001", 0, "NULL", "'2025-07-01 00:00:00+00'", "'2025-01-01 00:00:00+00'");
  coupon("000000000010", 7000, "NULL", "'2025-07-01 00:00:00+00'", "'2025-01-01 00:00:00+00'");
  // Ties with 000000000010 on expiry and creation time, so the smaller ID decides. It wins with a
  // balance of 0 against 7000: funds play no part in choosing the payer and are judged when the
  // event is applied.
  coupon("000000000002", 0, "NULL", "'2025-07-01 00:00:00+00'", "'2025-01-01 00:00:00+00'");
  // This coupon is created at the very end of the day and the next one expires at its very start.
  // Neither is valid within the day, so their blocks have no candidate.
  coupon("LATECOUPON01", 0, "NULL", "'2025-07-01 00:00:00+00'", "'2025-03-10 00:00:00+00'");
  coupon("GONECOUPON01", 0, "NULL", "'2025-03-09 00:00:00+00'", "'2025-01-01 00:00:00+00'");
  // The coverage rows probe both edges of the day. A block removed at 00:00:00 is not billed, one
  // removed a second later is, and one first seen at the following midnight belongs to the next
  // day.
  exec("INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at, last_seen_at, current, removed_at) VALUES"
       " ('EXPJUNE00001', 'aaaaaaaaaaaaaaa1', '2025-03-01 00:00:00+00', '2025-03-01 00:00:00+00', true, NULL),"
       " ('EXPJULY00001', 'aaaaaaaaaaaaaaa1', '2025-03-01 00:00:00+00', '2025-03-01 00:00:00+00', true, NULL),"
       " ('000000000010', 'aaaaaaaaaaaaaaa2', '2025-03-01 00:00:00+00', '2025-03-01 00:00:00+00', true, NULL),"
       " ('000000000002', 'aaaaaaaaaaaaaaa2', '2025-03-01 00:00:00+00', '2025-03-01 00:00:00+00', true, NULL),"
       " ('000000000010', 'aaaaaaaaaaaaaaa3', '2025-03-01 00:00:00+00', '2025-03-09 00:00:00+00', false, '2025-03-09 00:00:00+00'),"
       " ('000000000010', 'aaaaaaaaaaaaaaa4', '2025-03-10 00:00:00+00', NULL, true, NULL),"
       " ('000000000010', 'aaaaaaaaaaaaaaa5', '2025-03-08 00:00:00+00', '2025-03-09 00:00:01+00', false, '2025-03-09 00:00:01+00'),"
       " ('LATECOUPON01', 'aaaaaaaaaaaaaaa6', '2025-03-01 00:00:00+00', NULL, true, NULL),"
       " ('GONECOUPON01', 'aaaaaaaaaaaaaaa7', '2025-03-01 00:00:00+00', NULL, true, NULL)");
  auto got = repo_->ListBillingCandidates(dbTestContext(), kDay);
  ASSERT_TRUE(got) << got.error().message();
  std::string text;
  for (const auto& c : *got)
    text += c.BlockID + ":" + c.ZKID + ":" + c.BalanceUnits + ":" + frame::rfc3339NanoUTC(c.CouponExpiresAt) + ";";
  EXPECT_EQ(text,
            "aaaaaaaaaaaaaaa1:EXPJULY00001:0:2025-07-01T00:00:00Z;"
            "aaaaaaaaaaaaaaa2:000000000002:0:2025-07-01T00:00:00Z;"
            "aaaaaaaaaaaaaaa5:000000000010:7000:2025-07-01T00:00:00Z;");
  EXPECT_FALSE(repo_->ListBillingCandidates(dbTestContext(), "2025-13-01"));
}

TEST_F(BillingStore, DayLockIsOneSessionsAcrossPools) {
  auto other = otherStore();
  ASSERT_TRUE(other);
  SQLZKBillingRepository& second = *other;

  auto a = repo_->TryBestEffortBillingLock(dbTestContext(), kDay);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Acquired);
  EXPECT_EQ(a->Key, "zk_daily_billing:2025-03-09");
  // Being refused is not an error: the call succeeds with Acquired false. A caller must therefore
  // check both the result and the flag before it treats the day as its own.
  auto b = second.TryBestEffortBillingLock(dbTestContext(), kDay);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Acquired);
  // The key contains the day, so holding one day does not block another.
  EXPECT_TRUE(second.TryBestEffortBillingLock(dbTestContext(), "2025-03-08")->Acquired);
  repo_->ReleaseBestEffortBillingLock(dbTestContext(), *a);
  // The same store that was refused above now gets the day, which shows that the release reached
  // the database and did not merely change the lock object.
  auto c = second.TryBestEffortBillingLock(dbTestContext(), kDay);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Acquired);
  second.ReleaseBestEffortBillingLock(dbTestContext(), *c);
}

// Two runs of one day that overlap despite the lock charge every block once.
TEST_F(BillingStore, ConcurrentRunsChargeEachBlockOnce) {
  auto second = otherStore();
  ASSERT_TRUE(second);
  std::vector<ZKBillingEvent> events;
  for (int c = 0; c < 4; ++c) {
    coupon(couponID(500 + c), 6000);
    // The offset c * 8 gives each coupon eight blocks of its own, 500 to 531 in all, so the
    // threads compete for the same events and balances and no block has two payers.
    for (int b = 0; b < 8; ++b) events.push_back(event(couponID(500 + c), blockID(500 + c * 8 + b)));
  }
  auto applyAll = [&](std::shared_ptr<SQLZKBillingRepository> repo, bool reverse) {
    // Each thread sorts its own copy, so the shared list is only read while they run. It has to
    // outlive the threads, which the joins below ensure.
    std::vector<ZKBillingEvent> order = events;
    if (reverse) std::reverse(order.begin(), order.end());
    for (const auto& e : order) {
      auto r = repo->ApplyBillingEvent(dbTestContext(), e);
      EXPECT_TRUE(r) << r.error().message();
    }
  };
  // The forward and reversed orders make the runs meet on the same coupons from opposite ends,
  // both through one pool and across two. Which six blocks get paid depends on timing, so the
  // checks compare counts and totals and not block IDs.
  std::thread t1(applyAll, repo_, false), t2(applyAll, second, true), t3(applyAll, repo_, true);
  t1.join();
  t2.join();
  t3.join();
  // 6000 units pay 6 of each coupon's 8 blocks; the other 2 expire unpaid.
  EXPECT_EQ(q("SELECT id, balance, (SELECT count(*) FROM zk_coupon_ledger l WHERE l.zk_id = z.id"
              " AND kind = 'storage_daily_debit') FROM zk_coupons z WHERE id LIKE 'CPN0000005%' ORDER BY id"),
            "CPN000000500|0.000000000|6;CPN000000501|0.000000000|6;CPN000000502|0.000000000|6;"
            "CPN000000503|0.000000000|6");
  // The three runs make 96 applications of 32 events: 4 coupons with 6 paid and 2 unpaid blocks
  // give 24 and 8. More than 24 charged would mean that some coupon was overdrawn.
  EXPECT_EQ(q("SELECT status, count(*) FROM zk_billing_events WHERE zk_id LIKE 'CPN0000005%' GROUP BY 1 ORDER BY 1"),
            "charged|24;expired_unpaid|8");
  // All charges of a coupon for the day are gathered in one history row: the amount and the count
  // add up, the balance before stays that of the first charge, and the balance after is that of
  // the last.
  EXPECT_EQ(q("SELECT blocks_count, amount, balance_before, balance_after FROM zk_billing_history"
              " WHERE zk_id = 'CPN000000500'"),
            "6|0.000006000|0.000006000|0.000000000");
}

TEST_F(BillingStore, ConcurrentCacheRefreshesAllSucceed) {
  auto second = otherStore();
  ASSERT_TRUE(second);
  // The refresh is given no time to judge by, so the expiry is set relative to now().
  coupon("REFRESHCPN01", 5000, "NULL", "now() + interval '100 days'");
  for (int b = 0; b < 200; ++b)
    exec(fmt::format("INSERT INTO zk_block_subscriptions (block_id, zk_id, present_today, present_next,"
                     " last_signed_at, sign_deadline_at) VALUES ('{}', 'REFRESHCPN01', 1, 1, now(),"
                     " now() + interval '1 hour')",
                     blockID(900 + b)));
  // Two nodes billing at once each rebuild the whole cache.
  auto refresh = [](std::shared_ptr<SQLZKBillingRepository> repo) {
    for (int i = 0; i < 100; ++i) {
      // Every refresh must succeed, so a rebuild may not fail because the other node is writing
      // the same 200 rows. The count at the end shows that the overlap neither lost nor doubled a
      // block.
      auto st = repo->RefreshActiveBlockCache(dbTestContext(), 0);
      EXPECT_TRUE(st) << st.error().message();
    }
  };
  std::thread t1(refresh, repo_), t2(refresh, second);
  t1.join();
  t2.join();
  EXPECT_EQ(q("SELECT count(*) FROM zk_active_blocks"), "200");
}

TEST_F(BillingStore, PaidBlocksAndPayers) {
  coupon("PAIDCOUPON01", 5000, "NULL", "now() + interval '100 days'");
  coupon("PAIDCOUPON02", 5000, "NULL", "now() + interval '200 days'");
  // Two coupons without funds, on either side of a grace of 2 days: this one began 1 day ago and
  // still keeps its block active, the next began 3 days ago and does not.
  coupon("GRACEOPEN002", 0, "now() - interval '1 day'", "now() + interval '300 days'");
  coupon("GRACESHUT002", 0, "now() - interval '3 days'", "now() + interval '300 days'");
  coupon("EXPIREDCPN01", 5000, "NULL", "now() - interval '1 day'");
  auto sub = [&](const std::string& zk, const std::string& block, int next) {
    exec(fmt::format("INSERT INTO zk_block_subscriptions (block_id, zk_id, present_today, present_next,"
                     " last_signed_at, sign_deadline_at) VALUES ('{}', '{}', 1, {}, now(), now() + interval '1 hour')",
                     block, zk, next));
    // The first block is subscribed by two coupons, so its second insert meets an existing row and
    // has to be ignored.
    exec(fmt::format("INSERT INTO zk_blocks (block_id, signed_at, expires_at) VALUES ('{}', now(), now())"
                     " ON CONFLICT DO NOTHING",
                     block));
  };
  sub("PAIDCOUPON01", "cccccccccccccc01", 1);
  sub("PAIDCOUPON02", "cccccccccccccc01", 1);  // the later expiry pays
  sub("GRACEOPEN002", "cccccccccccccc02", 1);
  sub("GRACESHUT002", "cccccccccccccc03", 1);
  sub("EXPIREDCPN01", "cccccccccccccc04", 1);
  sub("PAIDCOUPON01", "cccccccccccccc05", 0);  // dropped from the latest list

  ASSERT_TRUE(repo_->RefreshActiveBlockCache(dbTestContext(), 2));
  EXPECT_EQ(q("SELECT block_id, zk_id FROM zk_active_blocks ORDER BY block_id"),
            "cccccccccccccc01|PAIDCOUPON02;cccccccccccccc02|GRACEOPEN002");
  // Without grace days the block of GRACEOPEN002 must disappear, so a full refresh also removes
  // rows that no longer qualify.
  ASSERT_TRUE(repo_->RefreshActiveBlockCache(dbTestContext(), 0));
  EXPECT_EQ(q("SELECT block_id, zk_id FROM zk_active_blocks ORDER BY block_id"), "cccccccccccccc01|PAIDCOUPON02");

  // The refresh of given blocks touches only those rows.
  exec("UPDATE zk_coupons SET balance = 0 WHERE id = 'PAIDCOUPON02'");
  {
    auto conn = app_.hotPool()->acquire(dbTestContext());
    ASSERT_TRUE(conn);
    auto tx = conn->begin(dbTestContext());
    ASSERT_TRUE(tx);
    const BlockIDs all = {"cccccccccccccc01", "cccccccccccccc02", "cccccccccccccc03", "cccccccccccccc04",
                          "cccccccccccccc05"};
    // The block ID is given in upper case and must still match the stored lower-case one, and a
    // negative grace must not make the call fail. PAIDCOUPON02 now has no balance and no grace
    // start, so the block passes to PAIDCOUPON01 despite its earlier expiry.
    ASSERT_TRUE(zkRefreshActiveBlocksForBlocks(dbTestContext(), *tx, {"CCCCCCCCCCCCCC01"}, -3));
    // Payers follow a different rule from active blocks. The block dropped from the latest list
    // still gets PAIDCOUPON01 because it is present today, and the coupon in grace pays for
    // nothing because it has no balance.
    ASSERT_TRUE(zkRefreshWinnersForBlocks(dbTestContext(), *tx, all));
    // Both refreshes work in the caller's transaction, so their rows become visible to the queries
    // below only with this commit.
    ASSERT_TRUE(tx->commit(dbTestContext()));
  }
  EXPECT_EQ(q("SELECT block_id, zk_id FROM zk_active_blocks ORDER BY block_id"), "cccccccccccccc01|PAIDCOUPON01");
  // Payers: present today, unexpired, at least one price of balance.
  EXPECT_EQ(q("SELECT block_id, COALESCE(zk_id, '-') FROM zk_blocks WHERE block_id LIKE 'cccc%' ORDER BY block_id"),
            "cccccccccccccc01|PAIDCOUPON01;cccccccccccccc02|-;cccccccccccccc03|-;cccccccccccccc04|-;"
            "cccccccccccccc05|PAIDCOUPON01");
}

TEST_F(BillingStore, RunRowsAndBalanceRebuild) {
  auto runID = repo_->RecordRunStart(dbTestContext(), " 2025-03-07 ");
  ASSERT_TRUE(runID);
  EXPECT_EQ(*runID, "zk-billing-run:2025-03-07:0:1");
  ZKBillingDaySummary s;
  s.BillableEvents = 5;
  s.ChargedEvents = 3;
  s.PendingEvents = 1;
  s.SkippedEvents = 1;
  // One pending event makes the run partial. The stored skipped count is 2 because it adds the
  // pending event to the skipped one.
  ASSERT_TRUE(repo_->RecordRunFinish(dbTestContext(), *runID, s, nullptr));
  EXPECT_EQ(q("SELECT status, processed_events, charged_events, skipped_events, peer_id, code_version,"
              " finished_at IS NOT NULL FROM zk_billing_runs WHERE run_id = 'zk-billing-run:2025-03-07:0:1'"),
            "partial|5|3|2|peer-test|dev|t");
  // The run ID depends on the day alone, so a second start reuses the row, sets it back to running
  // and clears its finish time instead of adding another.
  ASSERT_TRUE(repo_->RecordRunStart(dbTestContext(), "2025-03-07"));
  EXPECT_EQ(q("SELECT count(*), min(status), bool_and(finished_at IS NULL) FROM zk_billing_runs"
              " WHERE billing_day = '2025-03-07'"),
            "1|running|t");
  platform::Error failure(platform::ErrorCode::Database, "boom");
  // An error takes precedence over the counts: the same summary that gave partial now gives
  // failed, with the message stored.
  ASSERT_TRUE(repo_->RecordRunFinish(dbTestContext(), *runID, s, &failure));
  EXPECT_EQ(q("SELECT status, error FROM zk_billing_runs WHERE billing_day = '2025-03-07'"), "failed|boom");
  s.PendingEvents = 0;
  // With nothing pending the run is a success, even though one event was skipped, and the earlier
  // error text is cleared.
  ASSERT_TRUE(repo_->RecordRunFinish(dbTestContext(), *runID, s, nullptr));
  EXPECT_EQ(q("SELECT status, error FROM zk_billing_runs WHERE billing_day = '2025-03-07'"), "success|NULL");

  coupon("REBUILD00001", 0);
  coupon("REBUILD00002", 2500);
  // Sets both cached balances to a wrong value so that the rebuild has something to correct. The
  // coupon without ledger rows must go to 0 and not keep its 9, and the other must return to its
  // 2500 units.
  exec("UPDATE zk_coupons SET balance = 9 WHERE id IN ('REBUILD00001', 'REBUILD00002')");
  auto rebuilt = repo_->RebuildBalancesFromLedger(dbTestContext());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Balances["REBUILD00001"], "0.000000000");
  EXPECT_EQ(rebuilt->Balances["REBUILD00002"], "0.000002500");
  EXPECT_EQ(rebuilt->UpdatedCoupons, static_cast<int64_t>(rebuilt->Balances.size()));
}

// A plain TEST, since no database is needed: the store is built on a null pool and has to answer
// with errors instead of using the pointer.
TEST(BillingStoreWithoutPool, EveryOperationSaysTheSchemaIsUnavailable) {
  SQLZKBillingRepository repo(nullptr, "p");
  const auto ctx = dbTestContext();
  EXPECT_EQ(repo.ListDueDays(ctx, UtcTime{}, 30, "", chr::seconds(300), 0).error().message(),
            "zk billing schema is unavailable");
  EXPECT_EQ(repo.TryBestEffortBillingLock(ctx, "2025-03-09").error().message(), "zk billing schema is unavailable");
  ZKBillingLock lock{"2025-03-09", "zk_daily_billing:2025-03-09", true, nullptr};
  repo.ReleaseBestEffortBillingLock(ctx, lock);  // does nothing
  // The amount of "0" is chosen to show the order of the checks: the event is validated before the
  // pool is needed, so the error is about the amount and not about the schema.
  auto e = newZKBillingEvent("2025-03-09", "AAAAAAAAAAAA", "0123456789abcdef", "r", "0", UtcTime{}, "p");
  EXPECT_EQ(repo.ApplyBillingEvent(ctx, e).error().message(), "ledger amount must be a positive integer unit string");
}

}  // namespace
}  // namespace meshd::zk
