// Billing days that leave the node's window unfinished, after the clients: a
// day whose run is killed with SIGKILL and a day with a coupon whose cache is
// negative, both older than the node's backfill window. The node's daily task
// must finish both, and then every day the node charged is finalized: each
// charged block-day's money is in exactly one finalized epoch.
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "meshd/zk/billing_repository.h"
#include "soak/money_soak.h"

namespace meshd_test::soak {

namespace {

namespace chr = std::chrono;

std::string daysBack(int back) {
  const chr::year_month_day ymd{chr::floor<chr::days>(chr::system_clock::now()) - chr::days(back)};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

bool waitFor(const std::function<bool()>& cond, chr::seconds limit,
             chr::milliseconds poll = chr::milliseconds(100)) {
  const auto until = chr::steady_clock::now() + limit;
  while (chr::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

// The day handed back to the node's daily task as a failed run (as a run the
// task gave up on leaves it).
void sendBack(Soak& s, const std::string& day) {
  s.exec("INSERT INTO zk_billing_runs (run_id, billing_day, shard_index, shard_count, status, started_at, finished_at,"
         " code_version) VALUES ('" + meshd::zk::zkBillingRunID(day) + "', '" + day +
         "', 0, 1, 'failed', now(), now(), 'soak') ON CONFLICT (billing_day, shard_index, shard_count)"
         " DO UPDATE SET status = 'failed', finished_at = now()");
}

std::string newestRun(Soak& s, const std::string& day) {
  return s.q("SELECT COALESCE((SELECT status FROM zk_billing_runs WHERE billing_day = '" + day +
             "' ORDER BY started_at DESC NULLS LAST LIMIT 1), '')");
}

}  // namespace

ChargedDaysFinalized finalizeChargedDays(Soak& s) {
  ChargedDaysFinalized out;
  // Every day the node charged is finished and then finalized: its epoch
  // holds exactly the day's debits. The node is done with billing once no
  // day's newest run is under way or failed (the node takes both up again),
  // no charged day's run is short of success, and the run rows stay as they
  // are over more than two of its one-second cycles: a catch-up cycle bills
  // the days it listed one after another, and a day it has not reached yet
  // (or whose run has debited nothing yet) shows in no debit.
  const std::string busy =
      "SELECT COALESCE(string_agg(billing_day::text || ' ' || status, ', ' ORDER BY billing_day), '') FROM"
      " (SELECT DISTINCT ON (billing_day) billing_day, status FROM zk_billing_runs"
      " ORDER BY billing_day, started_at DESC NULLS LAST) r WHERE status IN ('running', 'failed')"
      " OR (status <> 'success' AND billing_day IN (SELECT DISTINCT billing_day FROM zk_coupon_ledger"
      " WHERE kind = 'storage_daily_debit'))";
  const std::string runs =
      "SELECT COALESCE(string_agg(billing_day::text || ' ' || COALESCE(status, '') || ' ' ||"
      " COALESCE(started_at::text, '') || ' ' || COALESCE(finished_at::text, ''), ', '"
      " ORDER BY billing_day, started_at), '') FROM zk_billing_runs";
  auto settled = [&] {
    if (!s.q(busy).empty()) return false;
    const std::string before = s.q(runs);
    std::this_thread::sleep_for(chr::milliseconds(2500));
    return s.q(busy).empty() && s.q(runs) == before;
  };
  // The charged days are read and finalized only once billing has settled, in
  // rounds until a settled round finds no new day.
  const std::string daysSQL =
      "SELECT COALESCE(string_agg(d, ',' ORDER BY d), '') FROM (SELECT DISTINCT billing_day::text AS d"
      " FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit') x";
  std::set<std::string> done;
  for (int round = 0; round < 5; ++round) {
    if (!waitFor(settled, chr::seconds(120), chr::milliseconds(100)))
      out.faults.push_back("the node's billing never settled (days under way, failed or short of success): " +
                           s.q(busy));
    const std::string days = s.q(daysSQL);
    bool fresh = false;
    for (size_t at = 0; at < days.size();) {
      size_t end = days.find(',', at);
      if (end == std::string::npos) end = days.size();
      const std::string day = days.substr(at, end - at);
      at = end + 1;
      if (!done.insert(day).second) continue;
      fresh = true;
      Reply r = s.post("/network/rewards/epochs/" + day + "/finalize", Json::object());
      if (r.status != 202) {
        out.faults.push_back(day + " not finalized: " + std::to_string(r.status) + " " + r.text.substr(0, 200));
        continue;
      }
      ++out.finalized;
    }
    if (!fresh) break;
  }
  const std::string outside = s.q(
      "SELECT COALESCE(string_agg(d.day || ' ' || d.units || '/' || COALESCE(e.total_charged_units::text, 'none') ||"
      " '/' || COALESCE(e.status, 'none'), ', '), '') FROM (SELECT billing_day::text AS day,"
      " -sum(amount_min_units) AS units FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit' GROUP BY 1) d"
      " LEFT JOIN storage_lease_billing_epochs e ON e.epoch_day::text = d.day"
      " WHERE e.total_charged_units IS DISTINCT FROM d.units OR e.status <> 'finalized'");
  if (!outside.empty())
    out.faults.push_back("charged block-days not in exactly one finalized epoch (day debited/epoch/status): " +
                         outside);
  return out;
}

std::string billUnfinishedDays(Soak& s) {
  // Outside the node's backfill window of six days, inside its catch-up bound.
  const std::string killed = daysBack(9), negative = daysBack(8);
  constexpr int kCoupons = 200;
  std::string coupons, ledger, coverage;
  for (int i = 0; i < kCoupons; ++i) {
    char id[32], block[32];
    std::snprintf(id, sizeof id, "KillDayCp%03d", i);
    std::snprintf(block, sizeof block, "%016llx", 0xdead0000ULL + static_cast<unsigned long long>(i));
    coupons += std::string(coupons.empty() ? "" : ",") + "('" + id + "', 'pk-" + id +
               "', 0.001, now() + interval '1 year', now() - interval '20 days')";
    ledger += std::string(ledger.empty() ? "" : ",") + "('seed-" + id + "', '" + id + "', 'topup', 1000000)";
    coverage += std::string(coverage.empty() ? "" : ",") + "('" + id + "', '" + block + "', now() - interval '12 days')";
    s.seededCoupon(id, 1'000'000);
  }
  // The negative coupon keeps a block on its day only; its cache reads -5000
  // units (a ledger of 1000) while that day is billed.
  s.exec("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES " + coupons +
         ", ('NegDayCpn001', 'pk-NegDayCpn001', -0.000005, now() + interval '1 year', now() - interval '20 days')"
         "; INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES " + ledger +
         ", ('seed-NegDayCpn001', 'NegDayCpn001', 'topup', 1000)"
         "; INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at) VALUES " + coverage +
         "; INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at, removed_at) VALUES ('NegDayCpn001',"
         " '00000000deadffff', '" + negative + " 00:00:00+00'::timestamptz + interval '1 hour', '" + negative +
         " 00:00:00+00'::timestamptz + interval '23 hours')");
  s.seededCoupon("NegDayCpn001", 1000);
  std::string report = "unfinished billing days:";

  // The killed day: handed back, killed once its first events are written.
  const std::string killedEvents =
      "SELECT count(*) FROM zk_billing_events WHERE zk_id LIKE 'KillDayCp%' AND billing_day = '" + killed + "'";
  sendBack(s, killed);
  std::string before = "0";
  waitFor([&] { return (before = s.q(killedEvents)) != "0"; }, chr::seconds(60), chr::milliseconds(2));
  if (const std::string err = s.killAndRestart(); !err.empty()) {
    s.violation("unfinished_days", err);
    return report + " " + err;
  }
  const std::string runAfterKill = newestRun(s, killed);
  if (!waitFor([&] { return newestRun(s, killed) == "success"; }, chr::seconds(60)))
    s.violation("unfinished_days", killed + " (killed while " + runAfterKill + ") ended " + newestRun(s, killed));
  report += " " + killed + " killed at " + before + " of " + std::to_string(kCoupons) + " events (run " +
            runAfterKill + "), " + s.q(killedEvents) + " after (run " + newestRun(s, killed) + ");";

  // The negative coupon's day: its events expire or wait, the others are charged.
  sendBack(s, negative);
  if (!waitFor([&] { return newestRun(s, negative) == "success"; }, chr::seconds(60)))
    s.violation("unfinished_days", negative + " with a negative coupon ended " + newestRun(s, negative));
  const std::string negEvents =
      s.q("SELECT COALESCE(string_agg(status, ','), '') FROM zk_billing_events WHERE zk_id = 'NegDayCpn001'");
  if (negEvents.find("charged") != std::string::npos)
    s.violation("unfinished_days", "the negative coupon was charged: " + negEvents);
  report += " " + negative + " with a negative coupon (its events " + negEvents + ", run " +
            newestRun(s, negative) + ");";
  // Its cache is the ledger's again, as a rebuild leaves it.
  s.exec("UPDATE zk_coupons SET balance = (SELECT sum(amount_min_units) FROM zk_coupon_ledger WHERE zk_id ="
         " 'NegDayCpn001')::numeric / 1000000000 WHERE id = 'NegDayCpn001'");

  const ChargedDaysFinalized fin = finalizeChargedDays(s);
  for (const auto& f : fin.faults) s.violation("unfinished_days", f);
  report += " " + std::to_string(fin.finalized) + " charged days finalized";
  return report;
}

}  // namespace meshd_test::soak
