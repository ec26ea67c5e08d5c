// What the certificate reconciler costs on a long ledger: a chain of N applied
// certificates (default 100000) in a fresh database of the server named by
// MESHD_TEST_DATABASE_URL. Prints the time of a run that finds the projection
// sound (the lock-free snapshot look only), of a run that repairs a few
// tampered rows (the look, then the walk again under the table locks and the
// rewrite), how long a writer of ledger_applied_txs waited during each, and of
// the look a sync batch takes over the last 100 heights alone.
//
//   certificate_reconciler_bench [rows] [tampered rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "bench_db.h"
#include "meshd/frame/app.h"
#include "meshd/ledger/certificate_reconciler.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One reconciliation, with a writer that starts the given time into it and
// inserts an applied row: (run ms, writer's wait ms, repaired rows).
struct measured {
  double runMS = 0, writerMS = 0;
  int64_t repaired = 0;
};

measured measure(meshd::frame::App& app, platform::db::Pool& pool, int tag,
                 std::chrono::milliseconds writerDelay) {
  const platform::Context ctx = platform::Context().with_timeout(600s);
  auto writer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(writerDelay);
    auto conn = pool.acquire(ctx);
    if (!conn) die(conn.error().message());
    const auto t0 = Clock::now();
    auto done =
        conn->exec(ctx,
                   "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
                   " VALUES ($1, 0, 'side', '{}')",
                   {"writer-" + std::to_string(tag)});
    if (!done) die(done.error().message());
    return ms(Clock::now() - t0);
  });
  const auto t0 = Clock::now();
  auto repaired = meshd::ledger::reconcileLedgerCertificateProjection(app, ctx);
  const double run = ms(Clock::now() - t0);
  if (!repaired) die(repaired.error().message());
  measured m{run, writer.get(), *repaired};
  auto conn = pool.acquire(ctx);
  if (conn) (void)conn->exec(ctx, "DELETE FROM ledger_applied_txs WHERE ledger_height = 0", {});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const long tampered = argc > 2 ? std::atol(argv[2]) : 10;
  meshd::frame::App app;
  app.pool = bench::freshPool("certificate_reconciler_bench", platform::db::PoolOptions{.max_conns = 4});
  app.ledger = meshd::ledger::newState(app);
  const platform::Context ctx = platform::Context().with_timeout(600s);
  {
    const std::string n = std::to_string(rows);
    for (const std::string& sql :
         {"INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
          " SELECT 'tx' || g, g, 'c' || g, jsonb_build_object('certificate_hash', 'c' || g, 'ledger_height', "
          "g,"
          " 'prev_ledger_hash', 'c' || (g - 1), 'round_id', 'r' || g)"
          " FROM generate_series(1, " +
              n + ") g",
          std::string("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
                      " SELECT ledger_height, 'r' || ledger_height, certificate_hash, payload FROM "
                      "ledger_applied_txs"),
          // The genesis row the first certificate names, which anchors the chain.
          std::string("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
                      " VALUES (0, '', 'c0', '{\"ledger_height\": 0, \"certificate_hash\": \"c0\"}')"),
          std::string("VACUUM ANALYZE"), std::string("CHECKPOINT")})
      bench::runScript(*app.pool, sql, 600s);
  }
  const measured sound = measure(app, *app.pool, 1, 20ms);
  // After a sync batch: the chain from the tip down to the batch's 100 heights.
  double segmentMS = 0;
  {
    const auto t0 = Clock::now();
    auto none = meshd::ledger::reconcileLedgerCertificateProjectionFrom(app, ctx, rows - 99);
    segmentMS = ms(Clock::now() - t0);
    if (!none) die(none.error().message());
  }
  {
    auto conn = app.pool->acquire(ctx);
    if (!conn) die(conn.error().message());
    if (auto st = conn->exec(ctx,
                             "UPDATE ledger_certificates SET payload = payload || '{\"forged\": true}'"
                             " WHERE ledger_height % ($1::bigint / $2::bigint) = 0",
                             {static_cast<int64_t>(rows), static_cast<int64_t>(tampered)});
        !st)
      die(st.error().message());
  }
  // The writer comes once the lock-free look is over, during the locked walk.
  const measured repair =
      measure(app, *app.pool, 2, std::chrono::milliseconds(static_cast<int64_t>(sound.runMS) + 30));
  std::printf(
      "reconciler rows=%ld sound_run_ms=%.1f sound_writer_wait_ms=%.1f repair_run_ms=%.1f"
      " repair_writer_wait_ms=%.1f repaired=%lld locked_phase_ms~=%.1f sound_last_100_heights_ms=%.1f\n",
      rows, sound.runMS, sound.writerMS, repair.runMS, repair.writerMS,
      static_cast<long long>(repair.repaired), repair.runMS - sound.runMS, segmentMS);
  app.Close();
  return 0;
}
