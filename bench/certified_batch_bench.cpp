// Certified transfers per second through the batch engine (batches of 1, 10
// and 100 transfers) beside the one-transfer engine, with the given numbers of
// concurrent clients, each client moving units between wallets of its own, on
// a fresh database of the server named by MESHD_TEST_DATABASE_URL.
//
//   certified_batch_bench [seconds] [clients,...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "meshd/chain/state.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

std::string wallet(int i) {
  char buf[40];
  // Gives 32 characters: 7 becomes W, thirty zeros and 7. The SQL in main builds the same ids with
  // lpad, and the two must agree or the transfers name wallets that were never funded.
  std::snprintf(buf, sizeof buf, "W%031d", i);
  return buf;
}

// Client c owns wallets c * 8 to c * 8 + 7, so client 2 has 16 to 23. The seeding in main covers
// this range for the largest client count.
constexpr int kWalletsPerClient = 8;

meshd::ledger::walletTransferRequest request(int from, int to, const std::string& key) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = wallet(from);
  r.ToWalletID = wallet(to);
  r.AmountUnits = "10";
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9("10");
  r.Reason = "wallet_transfer";
  r.ReferenceType = "wallet_transfer";
  r.IdempotencyKey = key;
  r.ReferenceID = key;
  return r;
}

// Transfers per second with `size` transfers per call (0: the one-transfer engine).
double run(meshd::frame::App& app, int clients, int size, std::chrono::seconds duration, int round) {
  std::atomic<bool> stop{false};
  // One slot per client, written by that client's thread alone and summed after the joins, so
  // plain integers are enough.
  std::vector<int64_t> done(clients, 0);
  const auto start = Clock::now();
  {
    // Declared inside this block so that its end joins the threads before the counts are read.
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
          const auto ctx = platform::Context().with_timeout(60s);
          // Round, client and call number, such as b3-0-17, keep the keys distinct across the
          // whole run; n also advances after a failed call.
          const std::string prefix =
              "b" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(n);
          if (size == 0) {
            // The wallets form a ring: call 0 pays from the client's first to its second, call 7
            // from the eighth back to the first.
            const int from = c * kWalletsPerClient + static_cast<int>(n % kWalletsPerClient);
            const int to = c * kWalletsPerClient + static_cast<int>((n + 1) % kWalletsPerClient);
            if (meshd::ledger::executeCertifiedWalletTransfer(app, ctx, request(from, to, prefix), {}))
              done[c] += 1;
            continue;
          }
          std::vector<meshd::ledger::walletTransferRequest> list;
          for (int i = 0; i < size; ++i) {
            // The same ring, walked by position in the batch: a batch of 1 uses the first pair
            // each time, while in a batch of 10 the last two transfers repeat the first two pairs.
            const int from = c * kWalletsPerClient + i % kWalletsPerClient;
            const int to = c * kWalletsPerClient + (i + 1) % kWalletsPerClient;
            list.push_back(request(from, to, prefix + "-" + std::to_string(i)));
          }
          auto out = meshd::ledger::executeCertifiedWalletTransferBatch(
              app, ctx, list, std::vector<meshd::ledger::WalletLedgerTransferMetadata>(list.size()));
          if (out) {
            done[c] += size;
          } else if (n == 0) {
            // Reported for a client's first call only, so a failure that persists does not flood
            // stderr.
            std::fprintf(stderr, "batch failed: %s\n", out.error().Message.c_str());
          }
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  // Read after the joins, so calls still in progress when stop was set add both their transfers
  // and their time.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t total = 0;
  for (int64_t d : done) total += d;
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  std::vector<int> clientCounts{1, 8};
  if (argc > 2) {
    clientCounts.clear();
    // For "1,8" the first pass takes 1 and leaves "8"; the second finds no comma, takes the rest
    // and empties the list, which ends the loop.
    for (std::string list = argv[2]; !list.empty();) {
      auto comma = list.find(',');
      clientCounts.push_back(std::atoi(list.substr(0, comma).c_str()));
      list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
  }
  const int maxClients = *std::max_element(clientCounts.begin(), clientCounts.end());
  ::setenv("RELAY_PUBLIC_URL", "https://relay-bench.example/", 1);
  meshd::frame::App app;
  app.pool =
      bench::freshPool("certified_batch_bench", platform::db::PoolOptions{.max_conns = maxClients + 4});
  app.chain = meshd::chain::newState(app);
  app.ledger = meshd::ledger::newState(app);
  {
    const std::string id = "'W' || lpad(g::text, 31, '0')";
    // generate_series includes its upper bound, hence the minus one: 8 clients need wallets 0 to
    // 63.
    const std::string n = std::to_string(maxClients * kWalletsPerClient - 1);
    // VACUUM cannot run inside a transaction block, so each statement is a script of its own.
    for (const std::string& sql :
         {"INSERT INTO wallet_keys (wallet_id) SELECT " + id + " FROM generate_series(0, " + n + ") g",
          "INSERT INTO minting (receiver, amount) SELECT " + id + ", 1000000000000 FROM generate_series(0, " +
              n + ") g",
          std::string("VACUUM ANALYZE"), std::string("CHECKPOINT")})
      bench::runScript(*app.pool, sql, 60s);
  }
  // Takes round 0, while the measured runs count from 1, so their keys do not collide with these.
  run(app, maxClients, 10, 1s, 0);  // warm caches and connections
  int round = 1;
  for (int clients : clientCounts) {
    for (int size : {0, 1, 10, 100}) {
      const double tps = run(app, clients, size, duration, round++);
      std::printf("certified clients=%d %s=%d transfers_per_s=%.1f\n", clients,
                  size == 0 ? "single" : "batch", size == 0 ? 1 : size, tps);
      std::fflush(stdout);
    }
  }
  app.Close();
  return 0;
}
