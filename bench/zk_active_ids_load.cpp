// Storage nodes page the whole paid set: GET /zk/block/active-ids through a
// running meshd over 1 million zk_active_blocks rows at the default page size,
// each page with its cleanup verdict, beside pgbench running the same keyset
// SELECT (-f) with one client on the same server in the same run.
//
//   bench/zk_active_ids.sh                      builds and runs this on a throwaway PostgreSQL
//   zk_active_ids_load [rows] [pgbench seconds] 1000000 and 10 by default; PGBENCH names the binary,
//                                               MESHD_BIN another meshd build (for a before/after pair)
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_db.h"
#include "bench_db_env.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;
using platform::json::Json;

const Json& field(const Json& obj, std::string_view key) {
  static const Json kNull;
  const Json* v = obj.find(key);
  return v ? *v : kNull;
}

struct pass {
  int64_t rows = 0;
  int64_t pages = 0;
  double seconds = 0;
  double parseSeconds = 0;   // the client's share: reading the JSON of the pages
  double serverSeconds = 0;  // the node's own account of its handler time
};

bool hexID(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What a storage node takes from a page: every id, checked and in ascending
// order, and the rest of the answer as JSON. The ids are scanned directly
// rather than built as 50,000 JSON values, which cost the client more than
// the node spends on the page; the envelope still goes through the reader.
struct pageRead {
  Json envelope;
  std::vector<std::string> ids;
};

std::optional<pageRead> readPage(std::string_view body) {
  static constexpr std::string_view kKey = "\"block_ids\":[";
  const size_t key = body.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  pageRead out;
  size_t at = key + kKey.size();
  if (body.substr(at, 1) != "]") {
    out.ids.reserve(body.size() / 19);
    while (true) {
      if (at + 18 > body.size() || body[at] != '"' || body[at + 17] != '"') return std::nullopt;
      std::string_view id = body.substr(at + 1, 16);
      if (!hexID(id) || (!out.ids.empty() && !(out.ids.back() < id))) return std::nullopt;
      out.ids.emplace_back(id);
      at += 18;
      if (at >= body.size()) return std::nullopt;
      if (body[at] == ']') break;
      if (body[at] != ',') return std::nullopt;
      ++at;
    }
  }
  std::string rest;
  rest.reserve(body.size() - (at - key) + 2);
  rest.append(body.substr(0, key + kKey.size()));
  rest.append(body.substr(at));
  auto envelope = platform::json::parse(rest);
  if (!envelope) return std::nullopt;
  out.envelope = std::move(*envelope);
  return out;
}

// One walk from the start to has_more false, as a storage node does it.
pass pageAll(const meshd_test::MeshdProcess& node) {
  pass p;
  std::string cursor;
  const auto t0 = Clock::now();
  while (true) {
    auto a = node.request("GET", "/zk/block/active-ids" + (cursor.empty() ? "" : "?cursor=" + cursor));
    if (a.status != 200) die("page answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
    const auto parseStart = Clock::now();
    auto page = readPage(a.body);
    p.parseSeconds += std::chrono::duration<double>(Clock::now() - parseStart).count();
    if (!page) die("page is not the answer's JSON");
    const Json& body = page->envelope;
    if (!field(body, "count").is_number_text() ||
        field(body, "count").as_number_text() != std::to_string(page->ids.size()))
      die("count differs from the ids of the page");
    p.serverSeconds += std::atof(a.headers.get("X-Meshd-Execution-Time").c_str()) / 1000.0;
    p.rows += static_cast<int64_t>(page->ids.size());
    p.pages += 1;
    if (!field(body, "has_more").is_bool() || !field(body, "has_more").as_bool()) break;
    cursor = field(body, "next_cursor").as_string();
    if (cursor != page->ids.back()) die("next_cursor is not the last id of the page");
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int secs = argc > 2 ? std::atoi(argv[2]) : 10;
  const char* pgbench = std::getenv("PGBENCH") ? std::getenv("PGBENCH") : "pgbench";
  constexpr int64_t kDefaultLimit = 50000;

  const std::string url = bench::freshDatabaseURL("zk_active_ids_load");
  auto pool = bench::openPool(url);
  bench::runScript(
      pool,
      "INSERT INTO zk_active_blocks (block_id, zk_id, signed_at, expires_at, balance, coupon_expires_at,"
      " coupon_created_at, updated_at) SELECT lpad(to_hex(g), 16, '0'), 'BENCHCOUPON1', now(),"
      " now() + interval '7 days', 1, now() + interval '100 days', now() - interval '1 day', now()"
      " FROM generate_series(0, " +
          std::to_string(rows - 1) + ") g",
      900s);
  bench::runScript(pool, "VACUUM ANALYZE zk_active_blocks", 900s);
  // Yesterday billed, so every page's verdict reads the whole billing state, as on a live node.
  bench::runScript(
      pool,
      "INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, finished_at, code_version)"
      " VALUES ('bench', (now() AT TIME ZONE 'UTC')::date - 1, 'success', now(), now(), 'bench')",
      900s);

  auto env = bench::dbEnv(url);
  env["RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED"] = "0";
  env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
  // MESHD_BIN runs another meshd build (an earlier one, for a before/after pair).
  meshd_test::MeshdProcess node(env);
  if (!node.start()) die("meshd did not start\n" + node.log());

  pageAll(node);  // warm: the table's pages and the node's connections
  pass best;
  for (int i = 0; i < 3; ++i) {
    pass p = pageAll(node);
    if (p.rows != rows) die("a walk saw " + std::to_string(p.rows) + " of " + std::to_string(rows) + " rows");
    if (best.seconds == 0 || p.seconds < best.seconds) best = p;
  }
  const double routeRate = static_cast<double>(best.rows) / best.seconds;

  // The route's page statement from a random cursor, one client, same server.
  const std::string script = "/tmp/zk_active_ids_pgbench_" + std::to_string(::getpid()) + ".sql";
  {
    std::ofstream f(script);
    f << "\\set n random(0, " << std::max<int64_t>(rows - kDefaultLimit - 1, 0) << ")\n"
      << "SELECT block_id FROM zk_active_blocks WHERE block_id > lpad(to_hex(:n), 16, '0')"
         " ORDER BY block_id LIMIT "
      << kDefaultLimit + 1 << ";\n";
  }
  const std::string out = "/tmp/zk_active_ids_pgbench_" + std::to_string(::getpid()) + ".out";
  const std::string cmd = std::string(pgbench) + " -n -c 1 -j 1 -T " + std::to_string(secs) + " -f " +
                          script + " '" + url + "' > " + out + " 2>&1";
  if (std::system(cmd.c_str()) != 0) die("pgbench failed: " + cmd);
  double tps = 0;
  {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("tps = ", 0) == 0) {
        tps = std::atof(line.c_str() + 6);
        break;
      }
    }
  }
  std::remove(script.c_str());
  std::remove(out.c_str());
  if (tps <= 0) die("no tps from pgbench");
  const double sqlRate =
      tps * static_cast<double>(kDefaultLimit);  // each transaction returns a full page + 1
  node.signal(SIGTERM);
  node.wait_exit();
  std::printf(
      "zk_active_ids rows=%lld pages=%lld walk_s=%.3f route_rows_per_s=%.0f ms_per_page=%.1f"
      " server_ms_per_page=%.1f client_parse_ms_per_page=%.1f pgbench_tps=%.2f pgbench_rows_per_s=%.0f "
      "ratio=%.3f\n",
      static_cast<long long>(best.rows), static_cast<long long>(best.pages), best.seconds, routeRate,
      1000.0 * best.seconds / static_cast<double>(best.pages),
      1000.0 * best.serverSeconds / static_cast<double>(best.pages),
      1000.0 * best.parseSeconds / static_cast<double>(best.pages), tps, sqlRate, routeRate / sqlRate);
  return 0;
}
