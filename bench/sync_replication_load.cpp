// Two relays, A and B, each a running meshd over its own database, B naming A
// as its sync peer. Measures, over HTTP:
//   export:  events per second that A serves through its export route, page by page;
//   import:  events per second that B imports through its pull route from A;
//   latency: the time from the commit of one event on A to its row on B, with B
//            pulling back to back (p50 and p99 over the samples).
// Push mode: A and B name each other as peers and nothing pulls by hand; a
// producer commits settlement events on A at a steady rate (outbox rows, as
// the settlement area writes them), A's outbox hands them to its event log and
// wakes B, which pulls them. Measures the time from each commit on A to the
// event's row on B (B's received_at), p50 and p99.
//
//   bench/sync_replication.sh            builds and runs this on a throwaway PostgreSQL
//   sync_replication_load [events] [samples]
//   sync_replication_load push [seconds] [writes per second]
// Writers mode: many writers on A commit at once, each transaction appending a
// sync event and a network event as the producing areas do, while B pulls A
// back to back. First the writers run flat out (their own rate), then paced
// at a total rate: events per second that A's export then serves, and the time
// from each commit on A to its row on B (B's applied_at), p50 and p99.
//   sync_replication_load writers [writers] [seconds] [paced events per second]
// Needs MESHD_TEST_DATABASE_URL (the server) and MESHD_SOURCE_DIR (migrations).
// A wait on B that sees no progress for a minute stops the bench with B's
// conflict reasons, instead of hanging.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "bench_db_env.h"
#include "load_figures.h"
#include "meshd/replication/replication.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;
using platform::json::Json;

platform::Context ctx() {
  return platform::Context().with_timeout(120s);
}

struct relay {
  std::string dbURL;
  std::optional<platform::db::Pool> pool;
  int port = meshd_test::freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::unique_ptr<meshd_test::MeshdProcess> node;

  explicit relay(const std::string& name)
      : dbURL(bench::freshDatabaseURL(name)), pool(bench::openPool(dbURL)) {}
  void start(std::map<std::string, std::string> extra) {
    auto env = bench::dbEnv(dbURL);
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    for (auto& [k, v] : extra) env[k] = v;
    node = std::make_unique<meshd_test::MeshdProcess>(env);
    if (!node->start()) die("meshd did not start\n" + node->log());
  }
  int64_t count(const std::string& sql) {
    auto conn = pool->acquire(ctx());
    if (!conn) die(conn.error().message());
    auto rows = conn->query(ctx(), sql);
    if (!rows || rows->empty()) die("count failed: " + sql);
    return (*rows)[0].get<int64_t>(0).value_or(-1);
  }
  void exec(const std::string& sql, const std::vector<platform::db::Param>& params = {}) {
    auto conn = pool->acquire(ctx());
    if (!conn) die(conn.error().message());
    if (auto st = conn->exec(ctx(), sql, params); !st) die(st.error().message());
  }
};

Json answer(const meshd_test::Answer& a) {
  auto j = platform::json::parse(a.body);
  if (a.status != 200 || !j) die("HTTP " + std::to_string(a.status) + ": " + a.body);
  return *j;
}

// Appends one event of a source B keeps without a projection of its own
// (nothing to check or project), so that the figures are those of the log itself.
platform::Status appendNote(platform::db::Tx& tx, const std::string& id, const std::string& entity,
                            int64_t n) {
  return meshd::replication::appendRelaySyncEventTx(
      ctx(), tx, id, "RELAY_NOTE",
      Json::obj({{"source", "relay_note"}, {"event_type", "RELAY_NOTE"}, {"n", n}}), "relay_note", entity,
      "");
}

// How long a wait on B may go without progress.
constexpr auto kStallLimit = 60s;

// B's open conflict reasons, the commonest first: why it is not taking A's events.
std::string conflictReasons(relay& b) {
  auto conn = b.pool->acquire(ctx());
  if (!conn) return conn.error().message();
  auto rows = conn->query(ctx(),
                          "SELECT reason, count(*) FROM relay_sync_conflicts WHERE status = 'open'"
                          " GROUP BY reason ORDER BY count(*) DESC, reason LIMIT 5");
  if (!rows) return rows.error().message();
  std::string out;
  for (auto r : *rows)
    out += (out.empty() ? "" : ", ") + std::string(r.text(0)) + " x" + std::string(r.text(1));
  return out.empty() ? "none" : out;
}

// Runs step until B holds want rows of the query; the error when the count
// stands still for kStallLimit. The caller returns it, so that the relays'
// nodes are stopped on the way out (an exit would leave them running).
template <typename Step>
std::optional<std::string> untilB(relay& b, const std::string& what, const std::string& countSQL,
                                  int64_t want, Step step) {
  int64_t have = b.count(countSQL), before = have;
  auto moved = Clock::now();
  while (have < want) {
    step();
    have = b.count(countSQL);
    if (have > before) {
      before = have;
      moved = Clock::now();
    } else if (Clock::now() - moved > kStallLimit) {
      return what + ": B holds " + std::to_string(have) + " of " + std::to_string(want) +
             " and took none for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) +
             " s; B's open conflicts: " + conflictReasons(b);
    }
  }
  return std::nullopt;
}

// A stalled wait's error on stderr, as die prints it, for the caller to return.
int stalled(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  return 1;
}

std::string field(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (!v) return "";
  if (v->is_string()) return v->as_string();
  auto s = platform::json::dump(*v);
  return s ? *s : "";
}

}  // namespace

// Push mode; see the head of the file.
int runPush(int seconds, int rate) {
  relay a("sync_push_a"), b("sync_push_b");
  a.start({{"KNOWN_PEERS", b.url}});
  b.start({{"KNOWN_PEERS", a.url}});

  const int64_t total = static_cast<int64_t>(seconds) * rate;
  std::vector<std::pair<std::string, double>> committed;  // batch id, commit time (Unix seconds)
  committed.reserve(static_cast<size_t>(total));
  const auto gap = std::chrono::nanoseconds(1000000000LL / std::max(rate, 1));
  auto next = Clock::now();
  auto conn = a.pool->acquire(ctx());
  if (!conn) die(conn.error().message());
  for (int64_t n = 0; n < total; ++n) {
    std::this_thread::sleep_until(next);
    next += gap;
    const std::string batch = "push_" + std::to_string(n);
    Json payload =
        Json::obj({{"event_type", "settlement_batch_applied"}, {"batch_id", batch}, {"status", "applied"}});
    Json row = Json::obj({{"event_type", "settlement_batch_applied"},
                          {"batch_id", batch},
                          {"state", "applied"},
                          {"payload", payload}});
    auto text = platform::json::dump(row);
    if (!text) die("encode");
    if (auto st = conn->exec(
            ctx(),
            "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json)"
            " VALUES ('settlement', $1, 'settlement_batch_applied', $1, $2::jsonb)",
            {batch, *text});
        !st)
      die(st.error().message());
    committed.emplace_back(
        batch, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  conn->release();

  const auto until = Clock::now() + 60s;
  while (b.count("SELECT count(*) FROM relay_event_log WHERE operation_id LIKE 'push\\_%'") < total) {
    if (Clock::now() > until) die("B did not receive every event within 60 s");
    std::this_thread::sleep_for(50ms);
  }
  std::map<std::string, double> received;
  {
    auto bc = b.pool->acquire(ctx());
    if (!bc) die(bc.error().message());
    auto rows = bc->query(ctx(),
                          "SELECT operation_id, extract(epoch FROM received_at)::text FROM relay_event_log"
                          " WHERE operation_id LIKE 'push\\_%'");
    if (!rows) die(rows.error().message());
    for (auto r : *rows) received[std::string(r.text(0))] = std::atof(std::string(r.text(1)).c_str());
  }
  std::vector<double> latencies;
  for (const auto& [batch, at] : committed) latencies.push_back((received[batch] - at) * 1000.0);
  std::sort(latencies.begin(), latencies.end());
  std::printf("sync push writes=%lld rate_per_s=%d latency_p50_ms=%.2f latency_p99_ms=%.2f max_ms=%.2f\n",
              static_cast<long long>(total), rate, bench::percentile(latencies, 0.50),
              bench::percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back());
  return 0;
}


// Writers mode; see the head of the file.
int runWriters(int writers, int seconds, int rate) {
  relay a("sync_writers_a"), b("sync_writers_b");
  a.start({});
  b.start({{"KNOWN_PEERS", a.url}, {"RELAY_SYNC_EVENT_WORKER_ENABLED", "false"}});

  std::mutex mu;
  std::vector<std::pair<std::string, double>> committed;  // event id, commit time (Unix seconds)
  std::atomic<int64_t> failures{0};
  auto writeFor = [&](std::string tag, std::chrono::seconds span, double perWriterRate, bool record) {
    std::atomic<int64_t> done{0};
    std::vector<std::jthread> threads;
    const auto end = Clock::now() + span;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        auto pool = bench::openPool(a.dbURL);
        const auto gap = perWriterRate > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / perWriterRate))
                                           : std::chrono::nanoseconds(0);
        auto next = Clock::now();
        for (int64_t n = 0; Clock::now() < end; ++n) {
          if (perWriterRate > 0) {
            std::this_thread::sleep_until(next);
            next += gap;
          }
          const std::string id = tag + "_" + std::to_string(w) + "_" + std::to_string(n);
          auto conn = pool.acquire(ctx());
          if (!conn) die(conn.error().message());
          auto tx = conn->begin(ctx());
          if (!tx) die(tx.error().message());
          if (auto st = appendNote(*tx, id, id, n); !st) die(st.error().message());
          if (auto st = tx->exec(ctx(),
                                 "INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id,"
                                 " operation_id, payload, payload_hash) VALUES ($1, 'operation', 'bench', $1,"
                                 " '{}'::jsonb, $1) ON CONFLICT (event_hash) DO NOTHING",
                                 {id});
              !st)
            die(st.error().message());
          if (auto st = tx->commit(ctx()); !st) {
            failures.fetch_add(1);
            continue;
          }
          done.fetch_add(1);
          if (record) {
            std::lock_guard lock(mu);
            committed.emplace_back(id, std::chrono::duration<double>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
          }
        }
      });
    }
    const auto t0 = Clock::now();
    threads.clear();
    return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
  };

  // The writers' own rate, nobody pulling.
  const double ownRate = writeFor("flat", std::chrono::seconds(seconds), 0, false);
  // B takes A's log so far, so that the paced run starts level.
  const std::string flatSQL = "SELECT count(*) FROM relay_sync_events WHERE event_id LIKE 'flat\\_%'";
  const int64_t flat = a.count(flatSQL);
  const auto catchStart = Clock::now();
  if (auto stall = untilB(b, "catch-up", flatSQL, flat, [&] {
        answer(b.node->request("POST", "/network/relay/sync/pull", "{\"limit\":500,\"max_pages\":20}",
                               {{"Content-Type", "application/json"}}));
      }))
    return stalled(*stall);
  const double catchEPS =
      static_cast<double>(flat) / std::chrono::duration<double>(Clock::now() - catchStart).count();

  // Paced writers while B pulls back to back.
  std::atomic<bool> pulling{true};
  std::jthread puller([&] {
    while (pulling.load())
      (void)b.node->request("POST", "/network/relay/sync/pull", "{\"limit\":500,\"max_pages\":20}",
                            {{"Content-Type", "application/json"}});
  });
  const double pacedRate = writeFor("paced", std::chrono::seconds(seconds), static_cast<double>(rate) / writers, true);
  const auto until = Clock::now() + 60s;
  const std::string writtenSQL =
      "SELECT count(*) FROM relay_sync_events WHERE event_id LIKE 'flat\\_%' OR event_id LIKE 'paced\\_%'";
  const int64_t total = a.count(writtenSQL);
  while (b.count(writtenSQL) < total) {
    if (Clock::now() > until) {
      std::printf("B is missing %lld of A's events after 60 s; B's open conflicts: %s\n",
                  static_cast<long long>(total - b.count(writtenSQL)), conflictReasons(b).c_str());
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  pulling = false;
  puller.join();
  std::map<std::string, double> received;
  {
    auto bc = b.pool->acquire(ctx());
    if (!bc) die(bc.error().message());
    auto rows = bc->query(ctx(),
                          "SELECT event_id, extract(epoch FROM COALESCE(applied_at, now()))::text"
                          " FROM relay_sync_events WHERE event_id LIKE 'paced\\_%'");
    if (!rows) die(rows.error().message());
    for (auto r : *rows) received[std::string(r.text(0))] = std::atof(std::string(r.text(1)).c_str());
  }
  std::vector<double> latencies;
  int64_t missing = 0;
  for (const auto& [id, at] : committed) {
    auto it = received.find(id);
    if (it == received.end()) {
      ++missing;
      continue;
    }
    latencies.push_back(std::max(0.0, (it->second - at) * 1000.0));
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "sync writers=%d own_rate_tx_per_s=%.0f catch_up_eps=%.0f paced_rate_per_s=%.0f latency_p50_ms=%.2f"
      " latency_p99_ms=%.2f max_ms=%.2f missing_on_b=%lld commit_failures=%lld\n",
      writers, ownRate, catchEPS, pacedRate, bench::percentile(latencies, 0.50),
      bench::percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(),
      static_cast<long long>(missing), static_cast<long long>(failures.load()));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "writers")
    return runWriters(argc > 2 ? std::atoi(argv[2]) : 16, argc > 3 ? std::atoi(argv[3]) : 10,
                      argc > 4 ? std::atoi(argv[4]) : 500);
  if (argc > 1 && std::string(argv[1]) == "push")
    return runPush(argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 ? std::atoi(argv[3]) : 100);
  const int64_t events = argc > 1 ? std::atoll(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 50;

  relay a("sync_bench_a"), b("sync_bench_b");
  // A's log, appended as a producing area does (in one transaction here).
  {
    auto conn = a.pool->acquire(ctx());
    if (!conn) die(conn.error().message());
    auto tx = conn->begin(ctx());
    if (!tx) die(tx.error().message());
    for (int64_t n = 0; n < events; ++n) {
      char id[32];
      std::snprintf(id, sizeof id, "bench_%09lld", static_cast<long long>(n));
      if (auto st = appendNote(*tx, id, id, n); !st) die(st.error().message());
    }
    if (auto st = tx->commit(ctx()); !st) die(st.error().message());
  }
  a.start({});
  b.start({{"KNOWN_PEERS", a.url}});

  // Export: A's whole log, page after page over HTTP.
  auto t0 = Clock::now();
  std::string cursor;
  int64_t exported = 0;
  for (;;) {
    Json page = answer(a.node->request("POST", "/network/relay/sync/export",
                                       "{\"cursor_event_id\":\"" + cursor + "\",\"limit\":500}",
                                       {{"Content-Type", "application/json"}}));
    exported += std::atoll(field(page, "count").c_str());
    cursor = field(page, "next_cursor");
    if (field(page, "has_more") != "true") break;
  }
  double exportSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Import: B pulls A until it holds the whole log.
  t0 = Clock::now();
  if (auto stall = untilB(
          b, "import", "SELECT count(*) FROM relay_sync_events WHERE event_id ~ '^bench_[0-9]+$'", events,
          [&] {
            answer(b.node->request("POST", "/network/relay/sync/pull", "{\"limit\":500,\"max_pages\":20}",
                                   {{"Content-Type", "application/json"}}));
          }))
    return stalled(*stall);
  double importSecs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Latency: one event committed on A, B pulling until its row is there.
  std::vector<double> latencies;
  for (int i = 0; i < samples; ++i) {
    std::string id = "bench_latency_" + std::to_string(i);
    auto conn = a.pool->acquire(ctx());
    if (!conn) die(conn.error().message());
    auto tx = conn->begin(ctx());
    if (!tx) die(tx.error().message());
    if (auto st = appendNote(*tx, id, "latency", i); !st) die(st.error().message());
    if (auto st = tx->commit(ctx()); !st) die(st.error().message());
    auto committed = Clock::now();
    conn->release();
    if (auto stall = untilB(b, "latency sample " + std::to_string(i),
                            "SELECT count(*) FROM relay_sync_events WHERE event_id = '" + id + "'", 1, [&] {
                              answer(b.node->request("POST", "/network/relay/sync/pull", "{\"limit\":500}",
                                                     {{"Content-Type", "application/json"}}));
                            }))
      return stalled(*stall);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - committed).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "sync events=%lld export_eps=%.0f import_eps=%.0f latency_p50_ms=%.2f latency_p99_ms=%.2f samples=%d\n",
      static_cast<long long>(exported), static_cast<double>(exported) / exportSecs,
      static_cast<double>(events) / importSecs, bench::percentile(latencies, 0.50),
      bench::percentile(latencies, 0.99), samples);
  return 0;
}
