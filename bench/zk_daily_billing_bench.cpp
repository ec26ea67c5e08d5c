// One UTC day of ZK billing as the daily task runs it: the day's candidates in
// one query, then one short transaction per block-day charge (event row,
// coupon balance, ledger debit, history, two sync events), on a fresh database
// of the server named by MESHD_TEST_DATABASE_URL.
//
//   bench/zk_daily_billing.sh            runs this beside pgbench's tpcb-like
//   zk_daily_billing_bench [coupons] [blocks per coupon]     10000 and 10 by default
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_db.h"
#include "meshd/frame/config.h"
#include "meshd/zk/routes/billing_service.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

std::string scalar(platform::db::Pool& pool, const std::string& sql) {
  const auto ctx = platform::Context().with_timeout(600s);
  auto conn = pool.acquire(ctx);
  if (!conn) die(conn.error().message());
  auto rows = conn->query(ctx, sql);
  if (!rows) die(rows.error().message());
  return rows->empty() ? "" : std::string((*rows)[0].text(0));
}

}  // namespace

int main(int argc, char** argv) {
  const int coupons = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int perCoupon = argc > 2 ? std::atoi(argv[2]) : 10;
  ::setenv("RELAY_PUBLIC_URL", "https://relay-bench.example/", 1);

  auto pool = bench::freshPool("zk_billing_bench");
  {
    const std::string n = std::to_string(coupons - 1), m = std::to_string(perCoupon - 1);
    const std::string id = "'C' || lpad(g::text, 11, '0')";
    // Every coupon covers its blocks since two days ago and holds enough for all of them.
    for (const std::string& sql :
         {"INSERT INTO zk_coupons (id, public_key, balance, created_at, expires_at) SELECT " + id +
              ", 'pk' || g, 1, now() - interval '3 days', now() + interval '100 days'"
              " FROM generate_series(0, " +
              n + ") g",
          "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) SELECT 'seed' || g, " +
              id + ", 'topup', 1000000000 FROM generate_series(0, " + n + ") g",
          "INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at, last_seen_at, current) SELECT " +
              id + ", lpad(to_hex(g * " + std::to_string(perCoupon) +
              " + b), 16, '0'), now() - interval '2 days', now() - interval '2 days', true"
              " FROM generate_series(0, " +
              n + ") g, generate_series(0, " + m + ") b",
          std::string("VACUUM ANALYZE"), std::string("CHECKPOINT")})
      bench::runScript(pool, sql, 600s);
  }
  const std::string day = scalar(pool, "SELECT ((now() AT TIME ZONE 'UTC')::date - 1)::text");

  meshd::frame::ZKBillingConfig cfg = meshd::frame::normalizeZKBillingConfig(
      true, false, "", 30, "1000", "1000", 0, std::chrono::seconds(300), "storage_block_day_v1");
  auto repo = std::make_shared<meshd::zk::SQLZKBillingRepository>(&pool, "bench-peer");
  meshd::zk::ZKBillingService service = meshd::zk::NewZKBillingService(repo, "bench-peer", cfg);

  const auto ctx = platform::Context().with_timeout(3600s);
  const auto t0 = Clock::now();
  auto plan = service.buildDay(ctx, day);
  const auto t1 = Clock::now();
  if (!plan) die(plan.error().message());
  meshd::zk::ZKBillingDayResult billed = service.BillDay(ctx, day);
  const auto t2 = Clock::now();
  if (billed.Error) die(billed.Error->message());

  const double planSeconds = std::chrono::duration<double>(t1 - t0).count();
  const double billSeconds = std::chrono::duration<double>(t2 - t1).count();
  const auto& s = billed.Summary;
  const std::string debits =
      scalar(pool, "SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'");
  std::printf("zk_billing events=%lld charged=%lld debits=%s coupons=%lld plan_s=%.2f bill_s=%.2f events_per_sec=%.1f\n",
              static_cast<long long>(s.BillableEvents), static_cast<long long>(s.ChargedEvents), debits.c_str(),
              static_cast<long long>(s.Coupons), planSeconds, billSeconds,
              static_cast<double>(s.ChargedEvents) / billSeconds);
  return s.ChargedEvents == static_cast<int64_t>(coupons) * perCoupon ? 0 : 1;
}
