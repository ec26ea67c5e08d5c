// The soak's finalization of the charged days against a node that is still
// billing one: a day the node's catch-up takes up after an older day sent
// back to it, whose run is under way (held at its first coupon) with nothing
// debited yet when the charged days are read. Once the node has billed it,
// every charged day must be in exactly one finalized epoch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "meshd/zk/billing_repository.h"
#include "soak/money_soak.h"

namespace meshd_test::soak {
namespace {

namespace chr = std::chrono;

bool waitFor(const std::function<bool()>& cond, chr::seconds limit) {
  const auto until = chr::steady_clock::now() + limit;
  while (chr::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(chr::milliseconds(50));
  }
  return cond();
}

TEST(MoneySoakBillingDays, ADayStillBeingBilledIsFinalizedOnceItsRunEnds) {
  SoakConfig config;
  config.clients = 2;
  config.wallets = 10;
  Soak s(config);
  ASSERT_TRUE(s.start()) << s.error();
  auto daysBack = [&](int n) {
    return s.q("SELECT ((now() AT TIME ZONE 'UTC')::date - " + std::to_string(n) + ")::text");
  };
  auto newestRun = [&](const std::string& day) {
    return s.q("SELECT COALESCE((SELECT status FROM zk_billing_runs WHERE billing_day = '" + day +
               "' ORDER BY started_at DESC NULLS LAST LIMIT 1), '')");
  };
  // The node's window (the six days up to yesterday) is billed first.
  ASSERT_TRUE(waitFor(
      [&] {
        for (int back = 1; back <= 6; ++back)
          if (newestRun(daysBack(back)) != "success") return false;
        return true;
      },
      chr::seconds(60)));

  // X, outside the window, comes back to the node as a failed run; G, between
  // it and the window and never billed, is billed after it in the same cycle.
  const std::string X = daysBack(8), G = daysBack(7);
  s.exec("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES"
         " ('GapDayCpn001', 'pk-GapDayCpn001', 0.001, now() + interval '1 year', now() - interval '20 days'),"
         " ('HeldDayCpn01', 'pk-HeldDayCpn01', 0.001, now() + interval '1 year', now() - interval '20 days');"
         " INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES"
         " ('seed-GapDayCpn001', 'GapDayCpn001', 'topup', 1000000),"
         " ('seed-HeldDayCpn01', 'HeldDayCpn01', 'topup', 1000000);"
         " INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at, removed_at) VALUES"
         " ('GapDayCpn001', '00000000beef0002', now() - interval '12 days', NULL),"
         " ('HeldDayCpn01', '00000000beef0001', '" + G + " 01:00:00+00', '" + G + " 23:00:00+00')");
  s.seededCoupon("GapDayCpn001", 1'000'000);
  s.seededCoupon("HeldDayCpn01", 1'000'000);
  // G's only other coupon, held here: G's run waits at it with nothing debited.
  const platform::Context ctx = platform::Context().with_timeout(chr::seconds(300));
  auto conn = s.primary().pool->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  auto held = tx->query(ctx, "SELECT 1 FROM zk_coupons WHERE id = $1 FOR UPDATE", {std::string("HeldDayCpn01")});
  ASSERT_TRUE(held) << held.error().message();
  s.exec("INSERT INTO zk_billing_runs (run_id, billing_day, shard_index, shard_count, status, started_at, finished_at,"
         " code_version) VALUES ('" + meshd::zk::zkBillingRunID(X) + "', '" + X +
         "', 0, 1, 'failed', now(), now(), 'soak') ON CONFLICT (billing_day, shard_index, shard_count)"
         " DO UPDATE SET status = 'failed', finished_at = now()");
  ASSERT_TRUE(waitFor([&] { return newestRun(X) == "success" && newestRun(G) == "running"; }, chr::seconds(60)))
      << X << " " << newestRun(X) << ", " << G << " " << newestRun(G);
  ASSERT_EQ(s.q("SELECT count(*) FROM zk_coupon_ledger WHERE billing_day = '" + G + "'"), "0");

  // The run goes on a while after the charged days are first read.
  std::thread release([&] {
    std::this_thread::sleep_for(chr::seconds(3));
    (void)tx->rollback(ctx);
  });
  const ChargedDaysFinalized fin = finalizeChargedDays(s);
  release.join();
  for (const auto& f : fin.faults) ADD_FAILURE() << f;

  ASSERT_TRUE(waitFor([&] { return newestRun(G) == "success"; }, chr::seconds(60))) << G << " " << newestRun(G);
  EXPECT_EQ(s.q("SELECT -sum(amount_min_units) FROM zk_coupon_ledger WHERE billing_day = '" + G + "'"), "2000");
  EXPECT_EQ(s.q("SELECT COALESCE(string_agg(d.day || ' ' || d.units || '/' ||"
                " COALESCE(e.total_charged_units::text, 'none') || '/' || COALESCE(e.status, 'none'), ', '), '')"
                " FROM (SELECT billing_day::text AS day, -sum(amount_min_units) AS units FROM zk_coupon_ledger"
                " WHERE kind = 'storage_daily_debit' GROUP BY 1) d LEFT JOIN storage_lease_billing_epochs e"
                " ON e.epoch_day::text = d.day"
                " WHERE e.total_charged_units IS DISTINCT FROM d.units OR e.status <> 'finalized'"),
            "")
      << "charged days outside every finalized epoch (day debited/epoch/status)";
  EXPECT_EQ(fin.finalized, 2) << X << " and " << G;
}

}  // namespace
}  // namespace meshd_test::soak
