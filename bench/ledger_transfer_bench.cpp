// One direct ledger transfer over a history of 10 thousand and of 1 million
// movements, beside the full aggregation of the history that the balance
// snapshot used to run on every money movement.
//
//   bench/ledger_transfer.sh        starts a throwaway PostgreSQL and runs this
//   MESHD_TEST_DATABASE_URL=... build/release/bench/ledger_transfer_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_db.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;

platform::Context ctx() {
  return platform::Context().with_timeout(600s);
}

std::string wallet(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "W%031d", i);
  return buf;
}

// A migrated database whose ttx (and transaction index) holds `rows` movements
// between 1000 funded wallets; made once per size.
platform::db::Pool& ledgerWithHistory(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<platform::db::Pool>> pools;
  auto& slot = pools[rows];
  if (slot) return *slot;
  slot = std::make_unique<platform::db::Pool>(bench::freshPool("ledger_bench_" + std::to_string(rows)));
  const std::string id = "'W' || lpad((g % 1000)::text, 31, '0')";
  const std::string next = "'W' || lpad(((g + 1) % 1000)::text, 31, '0')";
  bench::runScript(
      *slot,
      "INSERT INTO wallet_keys (wallet_id) SELECT " + id + " FROM generate_series(0, 999) g;" +
          "INSERT INTO minting (receiver, amount) SELECT " + id +
          ", 1000000000000 FROM generate_series(0, 999) g;"
          "INSERT INTO ttx SELECT decode(lpad(to_hex(g), 16, '0'), 'hex'), " +
          id + ", " + next + ", 1 + g % 7, '\\x00', 1700000000000000 + g, NULL" +
          " FROM generate_series(1, " + std::to_string(rows) + ") g;" +
          "INSERT INTO wallet_transaction_index SELECT sender, tx_hash, 'out', sender, receiver,"
          " receiver, amount, created_at, memo FROM ttx;"
          "INSERT INTO wallet_transaction_index SELECT receiver, tx_hash, 'in', sender, receiver,"
          " sender, amount, created_at, memo FROM ttx",
      600s);
  // Settled before measuring: no autovacuum or checkpoint of the load runs beside the transfers.
  bench::runScript(*slot, "VACUUM ANALYZE", 600s);
  bench::runScript(*slot, "CHECKPOINT", 600s);
  return *slot;
}

void BM_DirectTransfer(benchmark::State& state) {
  auto& pool = ledgerWithHistory(state.range(0));
  meshd::ledger::SQLWalletLedgerRepository store(&pool, true);
  static int64_t serial = 0;
  for (auto _ : state) {
    ++serial;
    auto r = store.Transfer(ctx(), wallet(static_cast<int>(serial % 1000)),
                            wallet(static_cast<int>((serial + 500) % 1000)), "1", "bench", "", "bench",
                            "bench:" + std::to_string(state.range(0)) + ":" + std::to_string(serial));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetLabel(std::to_string(state.range(0)) + " history rows");
}
BENCHMARK(BM_DirectTransfer)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// What each money movement paid before: the four figures aggregated over the whole history.
void BM_FullHistoryAggregate(benchmark::State& state) {
  auto& pool = ledgerWithHistory(state.range(0));
  auto conn = pool.acquire(ctx());
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    auto rows = conn->query(ctx(),
                            "WITH m AS (SELECT receiver AS w, amount::numeric AS d FROM ttx"
                            " UNION ALL SELECT sender, -amount::numeric FROM ttx"
                            " UNION ALL SELECT receiver, amount::numeric FROM minting),"
                            " b AS (SELECT w, SUM(d) AS u FROM m GROUP BY w)"
                            " SELECT COALESCE((SELECT u FROM b WHERE w = $1), 0)::text,"
                            " COALESCE((SELECT u FROM b WHERE w = $2), 0)::text,"
                            " (SELECT COALESCE(SUM(amount), 0) FROM minting)::text,"
                            " COALESCE((SELECT SUM(u) FROM b WHERE u > 0), 0)::text",
                            {wallet(1), wallet(2)});
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
  }
  state.SetLabel(std::to_string(state.range(0)) + " history rows");
}
BENCHMARK(BM_FullHistoryAggregate)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
