// One refresh of this node's checksum rows (every table of the 18 domains)
// over a million ttx rows and a hundred thousand ZK coupon ledger rows, beside
// a sequential count(*) scan of the same tables in the same run, and each
// table's own checksum time to show where the refresh spends it. Then the
// ttx checksum as a running node computes it (with the App's replication
// state): its first computation, and a refresh after each of a few batches of
// new movements, with the rows it read and the process's resident memory,
// and the ttx domain after the last. On a fresh database of the server named
// by MESHD_TEST_DATABASE_URL.
//
//   checksum_refresh_bench [ttx rows] [zk rows] [new rows per batch...]
//     1000000, 100000 and 100 1000 10000 by default
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_db.h"
#include "meshd/frame/app.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/sync_log.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;
using bench::runScript;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool tableExists(platform::db::Pool& pool, const std::string& table) {
  const auto ctx = platform::Context().with_timeout(60s);
  auto conn = pool.acquire(ctx);
  if (!conn) die(conn.error().message());
  auto rows = conn->query(ctx, "SELECT to_regclass($1) IS NOT NULL", {table});
  return rows && !rows->empty() && (*rows)[0].text(0) == "t";
}

// The process's resident memory in MiB, from smaps_rollup (status and statm
// are summed lazily per CPU and lag in a threaded process).
double residentMiB() {
  std::ifstream status("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Rss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long ttxRows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long zkRows = argc > 2 ? std::atol(argv[2]) : 100000;
  auto pool = bench::freshPool("checksum_refresh_bench");

  const auto fill = Clock::now();
  // Old enough to count (the ttx checksum leaves the last ten minutes out).
  runScript(pool,
            "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
            " SELECT sha256(i::text::bytea), 'sender' || (i % 5000), 'receiver' || (i % 7000), i % 100000,"
            " sha512(i::text::bytea) || sha512((i + 1)::text::bytea), 1700000000000000 + i * 1000,"
            " CASE WHEN i % 3 = 0 THEN 'memo ' || i END FROM generate_series(1, " +
                std::to_string(ttxRows) + ") i");
  runScript(
      pool,
      "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id, billing_day,"
      " block_id) SELECT 'led-' || i, 'zk-' || (i % 2000), CASE WHEN i % 4 = 0 THEN 'topup' ELSE 'charge' "
      "END,"
      " i % 9000, 'ev-' || i, date '2026-01-01' + (i % 300), 'block-' || (i % 5000)"
      " FROM generate_series(1, " +
          std::to_string(zkRows) + ") i");
  runScript(pool, "VACUUM ANALYZE");
  std::printf("filled %ld ttx and %ld zk_coupon_ledger rows in %.1f s\n", ttxRows, zkRows,
              seconds(Clock::now() - fill));

  std::vector<std::string> tables;
  for (const auto& [domain, list] : meshd::replication::relayChecksumDomains())
    for (const auto& t : list)
      if (tableExists(pool, t)) tables.push_back(t);

  // Warm the cache once so that both timings read from memory alike.
  for (const auto& t : tables) runScript(pool, "SELECT count(*) FROM " + t);

  const auto scan = Clock::now();
  for (const auto& t : tables)
    runScript(pool,
              "SET enable_indexscan = off; SET enable_indexonlyscan = off; SET enable_bitmapscan = off;"
              " SELECT count(*) FROM " +
                  t + "; RESET ALL");
  const double scanSeconds = seconds(Clock::now() - scan);

  meshd::frame::App app;
  app.pool = std::move(pool);
  const auto ctx = platform::Context().with_timeout(600s);
  const auto refresh = Clock::now();
  meshd::observability::refreshRelaySyncSelfChecksumRows(app, ctx, "bench-relay", {});
  const double refreshSeconds = seconds(Clock::now() - refresh);

  std::printf("sequential count(*) of the %zu domain tables: %.3f s\n", tables.size(), scanSeconds);
  std::printf("one checksum refresh of the 18 domains:       %.3f s  (%.2fx the scan)\n", refreshSeconds,
              refreshSeconds / scanSeconds);
  std::printf("per table (checksum alone):\n");
  for (const auto& t : tables) {
    const auto one = Clock::now();
    const auto sum = meshd::replication::relayTableChecksum(app, ctx, t);
    const double s = seconds(Clock::now() - one);
    if (s >= 0.005 || sum.rowCount > 0)
      std::printf("  %-28s %9lld rows %8.3f s  %s\n", t.c_str(), static_cast<long long>(sum.rowCount), s,
                  sum.hash.substr(0, 12).c_str());
  }

  std::vector<long> batches;
  for (int i = 3; i < argc; ++i) batches.push_back(std::atol(argv[i]));
  if (argc <= 3) batches = {100, 1000, 10000};
  app.replication = meshd::replication::newState();
  std::printf("ttx as a running node computes it (resident %.0f MiB before):\n", residentMiB());
  auto timed = [&](const char* what) {
    const auto one = Clock::now();
    const auto sum = meshd::replication::relayTableChecksum(app, ctx, "ttx");
    const double s = seconds(Clock::now() - one);
    std::printf("  %-34s %9lld rows %8.3f s  read %9lld  resident %6.0f MiB  %s\n", what,
                static_cast<long long>(sum.rowCount), s, static_cast<long long>(sum.rowsRead), residentMiB(),
                sum.hash.substr(0, 12).c_str());
    return sum;
  };
  timed("first computation");
  timed("no new row");
  long next = ttxRows + 1;
  for (long n : batches) {
    runScript(*app.hotPool(),
        "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
        " SELECT sha256(i::text::bytea), 'sender' || (i % 5000), 'receiver' || (i % 7000), i % 100000,"
        " sha512(i::text::bytea) || sha512((i + 1)::text::bytea), 1700000000000000 + i * 1000,"
        " CASE WHEN i % 3 = 0 THEN 'memo ' || i END FROM generate_series(" +
            std::to_string(next) + ", " + std::to_string(next + n - 1) + ") i");
    next += n;
    timed((std::to_string(n) + " new rows").c_str());
  }
  const auto last = meshd::replication::relayTableChecksum(app, ctx, "ttx");
  const auto whole = meshd::replication::relayTableChecksum(
      app, ctx, "ttx", meshd::replication::relayChecksumForm::Aggregated);
  std::printf("  same as the whole computation: %s\n",
              last.rowCount == whole.rowCount && last.hash == whole.hash ? "yes" : "NO");
  const auto domain = Clock::now();
  meshd::observability::refreshRelaySyncSelfChecksumRows(app, ctx, "bench-relay", {"ttx"});
  std::printf("  ttx domain refresh (three tables) with nothing new: %.3f s\n",
              seconds(Clock::now() - domain));
  return last.hash == whole.hash ? 0 : 1;
}
