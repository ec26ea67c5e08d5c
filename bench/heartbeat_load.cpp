// Signed node heartbeats through a running meshd: 1,000 registered relay
// nodes, each heartbeat a fresh document signed as the warden agent signs it
// (ML-DSA-65 over the 32 bytes of its canonical hash), posted by 32 clients to
// POST /network/node/heartbeat; once with every heartbeat written inside its
// request, once with the coalesced write. The heartbeats are signed before the
// clock starts, so the figures are the node's. Beside each run, the lattix
// pool's own rate (batches of one, as heartbeats arrive, from as many threads
// as clients, the same pool size) on the very signatures the run posted.
//
//   bench/heartbeat_load.sh
//   heartbeat_load [seconds] [clients] [nodes]      MESHD_BIN=<another meshd>
// Needs MESHD_TEST_DATABASE_URL (the server) and MESHD_SOURCE_DIR (migrations);
// starts the meshd and lattix of its own build.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_binaries.h"
#include "bench_db.h"
#include "bench_db_env.h"
#include "lattix/qor_pq_bridge.h"
#include "load_figures.h"
#include "meshd/frame/app.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;
using platform::json::Json;

struct nodeKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string id;
};

nodeKey makeKey(int n) {
  nodeKey k;
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0);
  for (size_t i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x4b;
  if (qor_pq_mldsa65_keypair_from_seed(seed.data(), k.pk.data(), k.sk.data()) != 0) die("key generation");
  k.id = "bench-relay-" + std::to_string(n);
  return k;
}

struct signedHeartbeat {
  std::string body;
  size_t node = 0;
  std::vector<uint8_t> digest, signature;
};

signedHeartbeat signHeartbeat(const nodeKey& k, size_t node, int64_t reportedAt) {
  Json doc = Json::obj({{"node_id", k.id},
                        {"node_type", "relay"},
                        {"owner_wallet_id", std::string(32, 'O')},
                        {"node_wallet_id", std::string(32, 'W')},
                        {"status", "ok"},
                        {"source", "self_report"},
                        {"reported_at", Json::number_text(std::to_string(reportedAt))},
                        {"protocol_version", "orvek-relay-v1"},
                        {"crypto_profile", "pq-mldsa65"},
                        {"signature_algorithm", "ML-DSA-65"},
                        {"base_url", "https://" + k.id + ".example/"},
                        {"latency_ms", Json::number_text("7")}});
  auto hash = meshd::frame::canonicalHash(doc);
  if (!hash) die(hash.error().message());
  auto digest = platform::crypto::hexDecode(*hash);
  if (!digest) die("digest");
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  if (qor_pq_mldsa65_sign_deterministic(digest->data(), digest->size(), k.sk.data(), sig.data(), &len) != 0)
    die("signing");
  sig.resize(len);
  doc["signature"] = meshd::frame::encodeBase64URLRaw(sig);
  auto body = platform::json::dump(doc);
  if (!body) die("encoding");
  return {*body, node, std::move(*digest), std::move(sig)};
}

// Every node's heartbeats of reported times base - 0, base - 1, ...: as many
// as the run can post, signed on every core before the clock starts.
std::vector<signedHeartbeat> signAll(const std::vector<nodeKey>& keys, int perNode, int64_t base) {
  std::vector<signedHeartbeat> out(keys.size() * static_cast<size_t>(perNode));
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < out.size(); i += threads) {
        // Node-major interleaving: consecutive heartbeats come from different nodes.
        const size_t node = i % keys.size(), round = i / keys.size();
        out[i] = signHeartbeat(keys[node], node, base - static_cast<int64_t>(round));
      }
    });
  }
  return out;
}

// CPU seconds (user and system) a process has used so far; 0 once it is gone.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> f;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::set<pid_t> childPids(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;) out.insert(c);
  }
  return out;
}

// The CPU a process and its children (the lattix daemons) used between two readings.
struct cpuReading {
  double self = 0;
  std::map<pid_t, double> children;
};

cpuReading readCPU(pid_t pid) {
  cpuReading r{cpuSeconds(pid), {}};
  for (pid_t c : childPids(pid)) r.children[c] = cpuSeconds(c);
  return r;
}

struct cpuUse {
  double self = 0, children = 0;
};

cpuUse cpuBetween(const cpuReading& a, const cpuReading& b) {
  cpuUse u{b.self - a.self, 0};
  for (const auto& [c, t] : b.children) {
    auto before = a.children.find(c);
    u.children += t - (before == a.children.end() ? 0 : before->second);
  }
  return u;
}

struct routeRun {
  bench::runResult figures;
  std::vector<size_t> posted;  // indexes of the heartbeats that were answered 202
};

routeRun postAll(const std::string& baseURL, const std::vector<signedHeartbeat>& beats, int clients,
                 std::chrono::seconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::vector<size_t>> done(clients);
  std::vector<int64_t> failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        platform::http::Client http;
        while (!stop.load(std::memory_order_relaxed)) {
          const size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= beats.size()) break;
          platform::http::ClientRequest r;
          r.method = "POST";
          r.url = baseURL + "/network/node/heartbeat";
          r.timeout = 10s;
          r.headers.add("Content-Type", "application/json");
          r.body = beats[i].body;
          const auto t0 = Clock::now();
          auto res = http.do_request(r);
          const auto t1 = Clock::now();
          if (!res || res->status != 202) {
            if (++failed[c] == 1)
              std::fprintf(stderr, "heartbeat failed: %s\n",
                           res ? (std::to_string(res->status) + " " + res->body.substr(0, 300)).c_str()
                               : res.error().message().c_str());
            continue;
          }
          lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          done[c].push_back(i);
        }
      });
    }
    const auto until = start + duration;
    while (Clock::now() < until && next.load() < beats.size()) std::this_thread::sleep_for(20ms);
    stop = true;
  }
  routeRun out;
  out.figures = bench::collectRun(start, lat, failed);
  for (auto& d : done) out.posted.insert(out.posted.end(), d.begin(), d.end());
  return out;
}

// The pool alone on the same signatures: batches of one from `clients` threads.
double poolRate(meshd::frame::App& app, const std::vector<nodeKey>& keys, const std::vector<signedHeartbeat>& beats,
                const std::vector<size_t>& which, int clients) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> bad{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (size_t n = next.fetch_add(1); n < which.size(); n = next.fetch_add(1)) {
          const auto& b = beats[which[n]];
          const meshd::traffic::mldsaVerifyItem item{b.digest, b.signature, keys[b.node].pk};
          auto r = meshd::traffic::verifyMLDSA65Batch(app, platform::Context().with_timeout(60s),
                                                      std::span<const meshd::traffic::mldsaVerifyItem>(&item, 1));
          if (!r || r->size() != 1 || !r->front()) bad.fetch_add(1);
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (bad.load() != 0) die(std::to_string(bad.load()) + " signatures did not verify in the pool");
  return static_cast<double>(which.size()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  const int nodes = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000;
  const char* poolEnv = std::getenv("MESHD_PQ_POOL_SIZE");
  const int poolSize = poolEnv && *poolEnv ? std::atoi(poolEnv) : 8;
  // Enough heartbeats for the run at up to this many per second.
  const int64_t ceiling = std::getenv("HEARTBEAT_LOAD_CEILING") ? std::atoll(std::getenv("HEARTBEAT_LOAD_CEILING"))
                                                               : 4000;
  const int perNode = static_cast<int>(std::max<int64_t>(1, ceiling * duration.count() / nodes + 1));

  std::vector<nodeKey> keys;
  for (int i = 0; i < nodes; ++i) keys.push_back(makeKey(i));

  const std::string url = bench::freshDatabaseURL("heartbeat_load");
  {
    auto pool = bench::openPool(url);
    std::string sql;
    for (const auto& k : keys) {
      sql += "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
             " status, challenge_status) VALUES ('" +
             k.id + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'W') + "', '" +
             meshd::frame::encodeBase64URLRaw(k.pk) + "', 'https://" + k.id + ".example/', 'active', 'verified');";
    }
    bench::runScript(pool, sql, 120s);
    bench::runScript(pool, "VACUUM ANALYZE", 120s);
  }

  // The pool measured on its own, in this process, with the node's settings.
  meshd::frame::App verifier;
  verifier.cfg.PQ.Path = bench::lattixBinary();
  verifier.cfg.PQ.Configured = true;
  verifier.cfg.PQ.Daemon = true;
  verifier.cfg.PQ.PoolSize = poolSize;
  verifier.cfg.PQ.RequestLimit = 60s;
  ::setenv("RELAY_MLDSA_VERIFY_CACHE_TTL", "1ns", 1);
  meshd::traffic::ensureAdmissionShield(verifier);
  verifier.traffic->mldsa.ensureMLDSAVerifierPool(verifier.cfg.PQ)->prewarm(platform::Context().with_timeout(60s));

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t base = now;
  for (const char* flush : {"0", "1"}) {
    const int port = meshd_test::freeLoopbackPort();
    const std::string baseURL = "http://127.0.0.1:" + std::to_string(port);
    auto env = bench::dbEnv(url);
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = baseURL + "/";
    env["LATTIX_PATH"] = bench::lattixBinary();
    env["MESHD_PQ_POOL_SIZE"] = std::to_string(poolSize);
    env["RELAY_MLDSA_VERIFY_CACHE_TTL"] = "1ns";
    env["RELAY_AVAILABILITY_MUTATIONS_ENABLED"] = "1";
    env["RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED"] = flush;
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    // Heartbeats are sync-class routes (16 slots by default): every client gets one.
    env["RELAY_SYNC_ROUTE_MAX_IN_FLIGHT"] = std::to_string(std::max(16, clients));
    env["MESHD_DB_MAX_CONNS"] = std::to_string(std::max(16, clients + 8));
    // MESHD_BIN runs another meshd build (an earlier one, for a before/after pair).
    meshd_test::MeshdProcess node(env);
    if (!node.start()) die("meshd did not start\n" + node.log());

    // Warm up on heartbeats of their own, then the measured run.
    auto warm = signAll(keys, 1, base);
    base -= 1;
    postAll(baseURL, warm, clients, 3s);
    auto beats = signAll(keys, perNode, base);
    base -= perNode;
    const cpuReading nodeBefore = readCPU(node.pid());
    routeRun run = postAll(baseURL, beats, clients, duration);
    const cpuUse nodeCPU = cpuBetween(nodeBefore, readCPU(node.pid()));
    node.signal(SIGTERM);
    node.wait_exit();
    const cpuReading poolBefore = readCPU(::getpid());
    const double rate = poolRate(verifier, keys, beats, run.posted, clients);
    const cpuUse poolCPU = cpuBetween(poolBefore, readCPU(::getpid()));
    const auto& f = run.figures;
    // CPU milliseconds per accepted heartbeat (meshd; its lattix daemons) and per
    // pool verification (the calling threads; the pool's daemons). PostgreSQL and
    // the HTTP clients are not counted.
    const double accepted = std::max<double>(1, static_cast<double>(run.posted.size()));
    std::printf(
        "heartbeats flush=%s clients=%d nodes=%d accepted_per_s=%.1f p50_ms=%.3f p99_ms=%.3f accepted=%lld"
        " failures=%lld pool_verify_per_s=%.1f ratio=%.2f cpu_ms meshd=%.3f lattix=%.3f"
        " pool_callers=%.3f pool_lattix=%.3f\n",
        std::string(flush) == "1" ? "coalesced" : "direct", clients, nodes,
        static_cast<double>(f.transfers) / f.seconds, bench::percentile(f.latenciesMS, 0.50),
        bench::percentile(f.latenciesMS, 0.99), static_cast<long long>(f.transfers),
        static_cast<long long>(f.failures), rate, static_cast<double>(f.transfers) / f.seconds / rate,
        1000 * nodeCPU.self / accepted, 1000 * nodeCPU.children / accepted, 1000 * poolCPU.self / accepted,
        1000 * poolCPU.children / accepted);
    std::fflush(stdout);
    if (run.posted.size() == beats.size())
      std::fprintf(stderr, "heartbeat_load: every signed heartbeat was posted; raise HEARTBEAT_LOAD_CEILING\n");
  }
  return 0;
}
