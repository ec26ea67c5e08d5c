// The public explorer over 1 million ttx rows through a running meshd: the
// unfiltered first transaction page, a wallet-filtered page and the summary,
// each in requests per second and p99 with several clients, beside pgbench
// running the same SELECTs (-f, prepared) with as many clients on the same
// server in the same run; then transaction details whose client signatures
// are checked through the node's lattix pool, first views and repeated ones.
// The HTTP clients are bare keep-alive sockets (lean_http.h), as light per
// request as pgbench's own, so that the ratio compares the node with the server.
//
//   bench/explorer.sh                                  builds and runs this on a throwaway PostgreSQL
//   explorer_load [rows] [seconds] [clients]           1000000, 10 and 4 by default; PGBENCH names the binary
//   MESHD_BIN=<another meshd> explorer_load ...         that build of the node (a before/after pair)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_binaries.h"
#include "bench_db.h"
#include "bench_db_env.h"
#include "lattix/qor_pq_bridge.h"
#include "lean_http.h"
#include "load_figures.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

using bench::runScript;

std::string walletID(char prefix, int64_t n) {
  std::string digits = std::to_string(n);
  return std::string(1, prefix) + std::string(31 - digits.size(), '0') + digits;
}

// One GET; its latency in ms when it answered status (and holds want, when given), else nothing.
std::optional<double> timedGet(bench::leanHTTP& http, const std::string& path, const char* want, int status = 200) {
  thread_local std::string body;
  const auto t0 = Clock::now();
  auto got = http.get(path, &body);
  const auto t1 = Clock::now();
  if (!got || *got != status || (want && body.find(want) == std::string::npos)) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      std::fprintf(stderr, "request failed: %s\n",
                   got ? (std::to_string(*got) + " " + body.substr(0, 600)).c_str() : "no answer");
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// clients threads asking for paths (round robin) for the duration.
bench::runResult load(const std::string& baseURL, const std::vector<std::string>& paths, int clients,
                      std::chrono::seconds duration, int status = 200) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(clients);
  std::vector<int64_t> failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        bench::leanHTTP http(baseURL);
        for (size_t n = static_cast<size_t>(c); !stop.load(std::memory_order_relaxed); n += clients) {
          if (auto ms = timedGet(http, paths[n % paths.size()], nullptr, status))
            lat[c].push_back(*ms);
          else
            ++failed[c];
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  return bench::collectRun(start, lat, failed);
}

// Every path once, split over the clients: the rate of first views.
bench::runResult once(const std::string& baseURL, const std::vector<std::string>& paths, int clients) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<int64_t> failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        bench::leanHTTP http(baseURL);
        for (size_t n = static_cast<size_t>(c); n < paths.size(); n += clients) {
          if (auto ms = timedGet(http, paths[n], "\"verified\""))
            lat[c].push_back(*ms);
          else
            ++failed[c];
        }
      });
    }
  }
  return bench::collectRun(start, lat, failed);
}

struct pgbenchFigures {
  double tps = 0;
  double p99ms = 0;
};

// pgbench -M prepared with the script, its per-transaction log for the p99. The defines become
// pgbench variables (-D), so that the script can pass texts as parameters the way the route does.
pgbenchFigures pgbench(const std::string& url, const std::string& name, const std::string& sql, int clients,
                       int secs, const std::vector<std::string>& defines = {}) {
  const char* bin = std::getenv("PGBENCH") ? std::getenv("PGBENCH") : "pgbench";
  const std::string dir = "/tmp/explorer_pgbench_" + std::to_string(::getpid()) + "_" + name;
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/script.sql", out = dir + "/out.txt";
  {
    std::ofstream f(script);
    f << sql;
  }
  std::string vars;
  for (const auto& d : defines) vars += " -D '" + d + "'";
  const std::string cmd = std::string(bin) + " -n -M prepared" + vars + " -c " + std::to_string(clients) +
                          " -j " + std::to_string(clients) + " -T " + std::to_string(secs) +
                          " -l --log-prefix=" + dir + "/log -f " + script + " '" + url + "' > " + out +
                          " 2>&1";
  if (std::system(cmd.c_str()) != 0) die("pgbench failed: " + cmd);
  pgbenchFigures fig;
  {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("tps = ", 0) == 0) fig.tps = std::atof(line.c_str() + 6);
  }
  std::vector<double> lat;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("log", 0) != 0) continue;
    std::ifstream f(e.path());
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream s(line);
      long long client = 0, tx = 0, us = 0;
      if (s >> client >> tx >> us) lat.push_back(static_cast<double>(us) / 1000.0);
    }
  }
  std::sort(lat.begin(), lat.end());
  fig.p99ms = bench::percentile(lat, 0.99);
  std::filesystem::remove_all(dir);
  if (fig.tps <= 0) die("no tps from pgbench for " + name);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int secs = argc > 2 ? std::atoi(argv[2]) : 10;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  constexpr int kWallets = 1000;
  constexpr int kSignedDetails = 200;

  const std::string url = bench::freshDatabaseURL("explorer_load");
  auto pool = bench::openPool(url);

  // ttx: senders S..0 to S..999, receivers R..0 to R..999, one second apart.
  runScript(pool,
            "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
            " SELECT decode(lpad(to_hex(g), 64, '0'), 'hex'), 'S' || lpad((g % 1000)::text, 31, '0'),"
            " 'R' || lpad(((g * 7) % 1000)::text, 31, '0'), g % 100000 + 1, '\\x00', 1700000000000000 + "
            "g::bigint * 1000000,"
            " CASE WHEN g % 10 = 0 THEN 'bench memo' END FROM generate_series(1, " +
                std::to_string(rows) + ") g");
  runScript(pool,
            "INSERT INTO wallet_balance_cache (wallet_id, balance) SELECT 'R' || lpad(g::text, 31, '0'), g"
            " FROM generate_series(0, " +
                std::to_string(kWallets - 1) + ") g");

  // Details with client signatures over the nonce_read text, by one registered key.
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0x61), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  if (qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()) != 0) die("keypair");
  uint8_t idBytes[33] = {};
  if (qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), idBytes) != 0) die("wallet id");
  const std::string signer(reinterpret_cast<const char*>(idBytes), 32);
  const std::string receiver = walletID('R', 1);
  runScript(pool,
            "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
            " VALUES ('" +
                signer + "', '" + platform::crypto::hexEncode(platform::crypto::ByteView(pk)) +
                "', 'ML-DSA-65', 'qor-pq-v1')");
  std::vector<std::string> detailPaths;
  {
    std::string sql = "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES ";
    for (int i = 0; i < kSignedDetails; ++i) {
      const int64_t micros = 1800000000000000 + i;
      const std::string text = "QORv3|op=nonce_read|sender=" + signer + "|receiver=" + receiver +
                               "|amount=0.000000100|microtimestamputc=" + std::to_string(micros) + "|memo=detail";
      const auto digest = platform::crypto::sha3_256(std::string_view(text));
      std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
      size_t len = sig.size();
      if (qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), sk.data(), sig.data(), &len) != 0)
        die("sign");
      sig.resize(len);
      const std::string hash = platform::crypto::sha256Hex(text);
      detailPaths.push_back("/explorer/transactions/" + hash);
      if (i) sql += ", ";
      sql += "(decode('" + hash + "', 'hex'), '" + signer + "', '" + receiver + "', 100, decode('" +
             platform::crypto::hexEncode(platform::crypto::ByteView(sig)) + "', 'hex'), " + std::to_string(micros) +
             ", 'detail')";
    }
    runScript(pool, sql);
  }
  runScript(pool, "VACUUM ANALYZE ttx");
  runScript(pool, "VACUUM ANALYZE wallet_balance_cache");

  auto env = bench::dbEnv(url);
  env["RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED"] = "0";
  env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
  env["RELAY_WALLET_CACHE_RECONCILE_ENABLED"] = "0";
  env["LATTIX_PATH"] = bench::lattixBinary();
  // MESHD_BIN runs another meshd build (an earlier one, for a before/after pair).
  meshd_test::MeshdProcess node(env);
  if (!node.start()) die("meshd did not start\n" + node.log());

  const std::string W = walletID('S', 42);
  const std::string txSelect =
      "SELECT LOWER(encode(tx_hash, 'hex')) AS tx_hash_hex, sender, receiver, amount::text AS amount_text,"
      " created_at::text AS created_text, BTRIM(COALESCE(memo, '')) AS memo_text FROM ttx ";
  // The lists send the page size, the offset and every filter value as parameters
  // of a prepared statement, so the server plans each page for its values; the
  // scripts pass them the same way (pgbench variables become parameters under
  // -M prepared). The first page is also measured with the values written into
  // the text, which the server plans once (literal).
  const std::string firstPage =
      "SELECT LOWER(encode(tx_hash, 'hex')) AS tx_hash_hex, sender, receiver, amount::text AS amount_text,"
      " created_at::text AS created_text, BTRIM(COALESCE(memo, '')) AS memo_text,"
      " (SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass('ttx')) AS ttx_estimate FROM ttx"
      " ORDER BY created_at DESC, tx_hash DESC LIMIT ";
  const std::string pageVars = "\\set per_page 25\n\\set offset 0\n";
  struct scenario {
    const char* name;
    std::string path;
    std::string sql;
    std::vector<std::string> defines;
    std::string literalSQL;
  };
  const std::vector<scenario> scenarios = {
      {"transactions_first_page",
       "/explorer/transactions",
       pageVars + firstPage + ":per_page OFFSET :offset;\n",
       {},
       firstPage + "25 OFFSET 0;\n"},
      {"transactions_wallet_page",
       "/explorer/transactions?wallet_id=" + W,
       pageVars + txSelect +
           "WHERE (sender = :wallet OR receiver = :wallet) ORDER BY created_at DESC, tx_hash DESC"
           " LIMIT :per_page OFFSET :offset;\n"
           "SELECT COUNT(*) FROM ttx WHERE (sender = :wallet OR receiver = :wallet);\n",
       {"wallet=" + W},
       ""},
      {"summary",
       "/explorer/summary",
       "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;\n"
       "SELECT COALESCE(SUM(amount), 0)::text FROM minting;\n"
       "SELECT cache_height, canonical_height, cache_total::text, canonical_total::text, status, "
       "updated_at::text"
       " FROM wallet_balance_cache_state WHERE id = 1;\n"
       "SELECT (SELECT positive_units::text FROM wallet_history_totals WHERE id = 1),"
       " (SELECT COALESCE(SUM(units), 0)::text FROM wallet_history_balances WHERE units < 0);\n"
       "SELECT COALESCE(SUM(amount_units), 0)::text FROM wallet_balance_holds WHERE status = 'active';\n"
       "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass('ttx');\n"
       "SELECT COUNT(*) FROM wallet_balance_cache;\n"
       "SELECT COALESCE(MAX(created_at), 0)::text FROM ttx;\n"
       "SELECT COUNT(*) FROM delegated_spend_rules;\n"
       "SELECT COUNT(*) FROM zk_coupons;\n"
       "SELECT COUNT(*) FROM zk_active_blocks;\n"
       "COMMIT;\n",
       {},
       ""},
  };
  // The node's floors: a direct route, and a registry row answered by the
  // dispatcher itself (the disabled explorer catch-all), without the database.
  for (const auto& [floor, path, status] : {std::tuple{"http_floor_direct", "/version", 200},
                                             std::tuple{"http_floor_registry_row", "/explorer/nope", 410}}) {
    load(node.base_url(), {path}, clients, 1s, status);
    const bench::runResult r = load(node.base_url(), {path}, clients, std::chrono::seconds(secs), status);
    std::printf("explorer %s clients=%d rps=%.1f p50_ms=%.3f p99_ms=%.3f failures=%lld\n", floor, clients,
                static_cast<double>(r.transfers) / r.seconds, bench::percentile(r.latenciesMS, 0.50),
                bench::percentile(r.latenciesMS, 0.99), static_cast<long long>(r.failures));
  }
  for (const auto& s : scenarios) {
    load(node.base_url(), {s.path}, clients, 1s);  // warm
    const bench::runResult r = load(node.base_url(), {s.path}, clients, std::chrono::seconds(secs));
    const pgbenchFigures pg = pgbench(url, s.name, s.sql, clients, secs, s.defines);
    const double rps = static_cast<double>(r.transfers) / r.seconds;
    std::string literal;
    if (!s.literalSQL.empty()) {
      const pgbenchFigures lit = pgbench(url, std::string(s.name) + "_literal", s.literalSQL, clients, secs);
      literal = fmt::format(" pgbench_literal_tps={:.1f} ratio_literal={:.3f}", lit.tps, rps / lit.tps);
    }
    std::printf(
        "explorer %s clients=%d rps=%.1f p50_ms=%.3f p99_ms=%.3f failures=%lld pgbench_tps=%.1f"
        " pgbench_p99_ms=%.3f ratio=%.3f%s\n",
        s.name, clients, rps, bench::percentile(r.latenciesMS, 0.50), bench::percentile(r.latenciesMS, 0.99),
        static_cast<long long>(r.failures), pg.tps, pg.p99ms, rps / pg.tps, literal.c_str());
  }

  // Details: every signed transaction once (each a lattix pool check), then the
  // same ones again while the verify cache holds them.
  const bench::runResult cold = once(node.base_url(), detailPaths, clients);
  const bench::runResult warm = load(node.base_url(), detailPaths, clients, std::chrono::seconds(std::min(secs, 10)));
  std::printf("explorer transaction_detail clients=%d first_view_rps=%.1f first_view_p99_ms=%.3f"
              " cached_rps=%.1f cached_p99_ms=%.3f failures=%lld\n",
              clients, static_cast<double>(cold.transfers) / cold.seconds, bench::percentile(cold.latenciesMS, 0.99),
              static_cast<double>(warm.transfers) / warm.seconds, bench::percentile(warm.latenciesMS, 0.99),
              static_cast<long long>(cold.failures + warm.failures));
  node.signal(SIGTERM);
  node.wait_exit();
  return 0;
}
