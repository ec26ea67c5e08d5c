// Signed transfers end to end: HTTP POST /wallet/transfer to a running meshd
// (the release build), which verifies each ML-DSA-65 signature through its
// lattix pool, applies it through the certified engine and commits. Every
// client signs its own transfers as a wallet does (fresh microtimestamp, so no
// two bodies and no two signatures are alike) over senders of its own, so
// clients share no wallet. Prints transfers per second and the p50/p99 latency
// of the answers for each client count, and the p50/p99 of the node's own time
// for them (its answers' "timings"), so what the connection adds shows apart.
//
//   bench/transfer_route.sh             runs this beside the engine alone and pgbench
//   transfer_route_load [seconds] [clients,...] [senders per client]
// Needs MESHD_TEST_DATABASE_URL (the server) and MESHD_SOURCE_DIR (migrations);
// starts the meshd and lattix of its own build.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_binaries.h"
#include "bench_db.h"
#include "bench_db_env.h"
#include "lattix/qor_pq_bridge.h"
#include "ledger_growth.h"
#include "load_figures.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/http/client.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

struct wallet {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string id;

  explicit wallet(int n) {
    std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0);
    for (size_t i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
    seed[31] = 0x5a;
    if (qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()) != 0) die("key generation");
    uint8_t out[33] = {};
    if (qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), out) != 0) die("wallet id");
    id.assign(reinterpret_cast<const char*>(out), 32);
  }
  std::string sign(const std::string& text) const {
    auto digest = platform::crypto::sha3_256(std::string_view(text));
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = sig.size();
    if (qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), sk.data(), sig.data(), &len) != 0)
      die("signing");
    sig.resize(len);
    return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
  }
};

int64_t unixMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The node's own time for an answer: "total_ms" of its "timings"; negative when absent.
double nodeTotalMS(const std::string& body) {
  auto at = body.find("\"timings\"");
  if (at == std::string::npos) return -1;
  at = body.find("\"total_ms\":", at);
  if (at == std::string::npos) return -1;
  return std::strtod(body.c_str() + at + 11, nullptr);
}

struct routeRun {
  bench::runResult run;
  std::vector<double> nodeMS;  // sorted
};

routeRun run(const std::string& baseURL, const std::vector<wallet>& wallets, int clients, int perClient,
             std::chrono::seconds duration) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(clients), node(clients);
  std::vector<int64_t> failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        platform::http::Client http;
        for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
          const wallet& from = wallets[c * perClient + static_cast<int>(n % perClient)];
          const wallet& to = wallets[c * perClient + static_cast<int>((n + 1) % perClient)];
          const int64_t at = unixMicro();
          const std::string signature =
              from.sign("QORv3|op=transfer|sender=" + from.id + "|receiver=" + to.id +
                        "|amount=0.000000010|microtimestamputc=" + std::to_string(at) + "|memo=");
          platform::http::ClientRequest r;
          r.method = "POST";
          r.url = baseURL + "/wallet/transfer";
          r.timeout = 10s;
          r.headers.add("Content-Type", "application/json");
          r.body = R"({"from_wallet_id":")" + from.id + R"(","to_wallet_id":")" + to.id +
                   R"(","amount_units":"10","microtimestamputc":)" + std::to_string(at) +
                   R"(,"signature":")" + signature + R"("})";
          const auto t0 = Clock::now();
          auto res = http.do_request(r);
          const auto t1 = Clock::now();
          if (!res || res->status != 200) {
            if (++failed[c] == 1)
              std::fprintf(stderr, "transfer failed: %s\n",
                           res ? (std::to_string(res->status) + " " + res->body.substr(0, 300)).c_str()
                               : res.error().message().c_str());
            continue;
          }
          lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          if (double ms = nodeTotalMS(res->body); ms >= 0) node[c].push_back(ms);
          // BENCH_SHOW_TIMINGS=N: the stage timings of client 0's N-th answer (0: its first).
          if (const char* show = std::getenv("BENCH_SHOW_TIMINGS"); c == 0 && show && n == std::atoll(show)) {
            auto at = res->body.find("\"timings\"");
            std::fprintf(stderr, "one answer's timings: %s\n",
                         at == std::string::npos ? "none" : res->body.substr(at).c_str());
          }
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  routeRun out{bench::collectRun(start, lat, failed), {}};
  for (auto& v : node) out.nodeMS.insert(out.nodeMS.end(), v.begin(), v.end());
  std::sort(out.nodeMS.begin(), out.nodeMS.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  const std::vector<int> clientCounts = bench::clientCountsArg(argc, argv, 2, {8, 32});
  const int perClient = argc > 3 ? std::max(2, std::atoi(argv[3])) : 16;
  const int maxClients = *std::max_element(clientCounts.begin(), clientCounts.end());

  std::vector<wallet> wallets;
  for (int i = 0; i < maxClients * perClient; ++i) wallets.emplace_back(i);

  const std::string url = bench::freshDatabaseURL("transfer_route_load");
  const int port = meshd_test::freeLoopbackPort();
  if (port == 0) die("no free port");
  const std::string baseURL = "http://127.0.0.1:" + std::to_string(port);
  {
    auto pool = bench::openPool(url);
    // This node is the primary and the one financial validator; a genesis
    // certificate lets production finality begin.
    std::string sql =
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (1, 'bench', '{}', '{\"financial_validators\": [\"" +
        baseURL +
        "/\"], \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (1, 'bench');"
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g');";
    for (const auto& w : wallets) {
      sql += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + w.id + "', '" +
             platform::crypto::hexEncode(platform::crypto::ByteView(w.pk)) +
             "'); INSERT INTO minting (receiver, amount) VALUES ('" + w.id + "', 1000000000000);";
    }
    bench::runScript(pool, sql, 120s);
    for (const char* s : {"VACUUM ANALYZE", "CHECKPOINT"}) bench::runScript(pool, s, 120s);
  }

  auto env = bench::dbEnv(url);
  env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["RELAY_PUBLIC_URL"] = baseURL + "/";
  env["LATTIX_PATH"] = bench::lattixBinary();
  env["RELAY_LEDGER_PRODUCTION_FINALITY"] = "1";
  env["RELAY_LEDGER_CERTIFIED_WRITES"] = "1";
  env["RELAY_LEDGER_CERTIFIED_APPLY_ENGINE"] = "1";
  env["RELAY_LEDGER_QUORUM_REQUIRED"] = "1";
  env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
  // The applier's and the pools' settings reach the node as the bench was given them.
  for (const char* key : {"RELAY_CERTIFIED_APPLIER", "RELAY_CERTIFIED_APPLIER_GROUP_MAX",
                          "RELAY_CERTIFIED_APPLIER_SET_WISE", "MESHD_DB_MAX_CONNS", "RELAY_DB_HOT_MAX_CONNS",
                          "MESHD_PQ_POOL_SIZE", "RELAY_HOT_ROUTE_MAX_IN_FLIGHT"})
    if (const char* v = std::getenv(key)) env[key] = v;
  meshd_test::MeshdProcess node(env);
  if (!node.start()) die("meshd did not start\n" + node.log());

  // Warm the node: caches, pools and lattix processes.
  run(baseURL, wallets, maxClients, perClient, 2s);
  // As the engine bench does: the node's statements were planned for the
  // empty ledger analysed above, whole-table scans that grow with the ledger
  // until an autovacuum pass, which may or may not come during a run.
  // Analysed now, they are planned again for a ledger with rows, as a node in
  // service has them (the engine and the route are measured alike).
  {
    auto analysePool = bench::openPool(url);
    bench::runScript(analysePool, "ANALYZE", 120s);
  }
  // BENCH_GROW_TRANSFERS: measured fresh, then again once the ledger holds that many more.
  const int64_t grow = bench::growTransfersArg();
  std::optional<platform::db::Pool> pool;
  if (grow > 0) pool.emplace(bench::openPool(url));
  for (int pass = 0; pass < (grow > 0 ? 2 : 1); ++pass) {
    if (pass == 1) {
      if (bench::growLedger(*pool, grow) < 0) die("ledger growth failed");
      run(baseURL, wallets, maxClients, perClient, 2s);  // warm again
    }
    for (int clients : clientCounts) {
      routeRun rr = run(baseURL, wallets, clients, perClient, duration);
      const bench::runResult& r = rr.run;
      // node_p50/p99: the node's own time from request start to answer, so what
      // the connection and the client add is the difference.
      std::printf(
          "%s clients=%d tps=%.1f p50_ms=%.3f p99_ms=%.3f transfers=%lld failures=%lld senders=%d"
          " node_p50_ms=%.3f node_p99_ms=%.3f\n",
          pass == 0 ? "route" : "route-grown", clients, static_cast<double>(r.transfers) / r.seconds,
          bench::percentile(r.latenciesMS, 0.50), bench::percentile(r.latenciesMS, 0.99),
          static_cast<long long>(r.transfers), static_cast<long long>(r.failures), clients * perClient,
          bench::percentile(rr.nodeMS, 0.50), bench::percentile(rr.nodeMS, 0.99));
      std::fflush(stdout);
    }
  }
  return 0;
}
