// Fast-path nonce issues per second against a fresh database of the server
// named by MESHD_TEST_DATABASE_URL: single-item calls and 64-item pipelined
// batches, with 1 and 8 concurrent clients, each client paying from a wallet
// of its own. Signatures are not part of this figure (they are checked before
// the database call). The payees are one storage server and one relay for all
// clients, as on a real relay, or ("own") a pair per client, which shows what
// the shared payee rows cost.
//
//   fast_nonce_bench [seconds] [clients,...] [shared|own]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_db.h"
#include "meshd/frame/app.h"
#include "meshd/nonces/issue/fast_issue.h"
#include "meshd/nonces/issue/issue_input.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

std::string wallet(char kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%031d", kind, i);
  return buf;
}

bool ownPayees = false;

meshd::nonces::walletNonceFastCommand command(int client, const std::string& nonceID) {
  meshd::nonces::walletNonceReadBasicInput in;
  in.NonceType = "read";
  in.WalletID = wallet('P', client);
  in.ServerWalletID = wallet('S', ownPayees ? client : 0);
  in.RelayWalletID = wallet('R', ownPayees ? client : 0);
  in.NonceID = nonceID;
  in.Sign = "sign-" + nonceID;
  in.SignRelay = "relay-" + nonceID;
  in.MicrotimestampUTC = 1'800'000'000'000'000;
  in.ServerFeeUnits = 1000;
  in.RelayFeeUnits = 1000;
  in.ServerFeeDecimal = "0.000001000";
  in.RelayFeeDecimal = "0.000001000";
  return meshd::nonces::buildWalletNonceFastCommand({}, meshd::nonces::walletNoncePreSignHash(in), in);
}

struct runResult {
  int64_t nonces = 0, failures = 0;
  double seconds = 0;
};

runResult run(platform::db::Pool& pool, int clients, int batch, std::chrono::seconds duration, int round) {
  std::atomic<bool> stop{false};
  std::vector<int64_t> issued(clients, 0), failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
          std::vector<meshd::nonces::walletNonceFastCommand> cmds;
          for (int k = 0; k < batch; ++k) {
            cmds.push_back(command(c, "b" + std::to_string(round) + "-" + std::to_string(c) + "-" +
                                          std::to_string(n) + "-" + std::to_string(k)));
          }
          auto out =
              meshd::nonces::issueWalletNonceFastBatch(platform::Context().with_timeout(30s), pool, cmds);
          bool ok = out && out->size() == cmds.size() &&
                    std::all_of(out->begin(), out->end(), [](const auto& r) { return r.Status == "ok"; });
          if (!ok) {
            if (++failed[c] == 1)
              std::fprintf(stderr, "issue failed: %s\n", out ? "status" : out.error().message().c_str());
          } else {
            issued[c] += batch;
          }
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  runResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int c = 0; c < clients; ++c) {
    r.nonces += issued[c];
    r.failures += failed[c];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  const std::vector<int> clientCounts = bench::clientCountsArg(argc, argv, 2, {1, 8});
  ownPayees = argc > 3 && std::string(argv[3]) == "own";
  const int maxClients = *std::max_element(clientCounts.begin(), clientCounts.end());
  auto pool = bench::freshPool("fast_nonce_bench", platform::db::PoolOptions{.max_conns = maxClients + 2});
  {
    const std::string id = "'P' || lpad(g::text, 31, '0')";
    const std::string n = std::to_string(maxClients - 1);
    for (const std::string& sql :
         {"INSERT INTO wallet_keys (wallet_id) SELECT " + id + " FROM generate_series(0, " + n + ") g",
          "INSERT INTO minting (receiver, amount) SELECT " + id +
              ", 1000000000000000 FROM generate_series(0, " + n + ") g",
          std::string("VACUUM ANALYZE"), std::string("CHECKPOINT")})
      bench::runScript(pool, sql, 60s);
  }
  run(pool, maxClients, 1, 1s, 0);  // warm the connections and the projection rows
  int round = 1;
  for (int batch : {1, 64}) {
    for (int clients : clientCounts) {
      runResult r = run(pool, clients, batch, duration, round++);
      std::printf("fast_nonce payees=%s batch=%d clients=%d nonces_per_s=%.1f nonces=%lld failures=%lld\n",
                  ownPayees ? "own" : "shared", batch, clients, static_cast<double>(r.nonces) / r.seconds,
                  static_cast<long long>(r.nonces), static_cast<long long>(r.failures));
      std::fflush(stdout);
    }
  }
  return 0;
}
