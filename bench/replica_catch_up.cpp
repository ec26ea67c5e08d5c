// A stopped replica's catch-up as the ledger grows. Two relays, each a running
// meshd over its own database: A the wallet-ledger primary, B its replica
// (each names the other as its peer, workers at their defaults). B is stopped
// with SIGSTOP while clients send A N certified transfers; then B resumes and
// takes them by itself. Prints A's commit rate, B's catch-up rate over each
// third of the N certificates (first, middle, last) and last ÷ first, with the
// load average beside each figure.
//
//   bench/replica_catch_up.sh [transfers] [clients]     PRESET=release
//   replica_catch_up [transfers] [clients]              (30000, 16)
// CATCH_UP_PROFILE=1 (with pg_stat_statements loaded, as the script does):
// B's twelve costliest statements of each third.
// Needs MESHD_TEST_DATABASE_URL (the server) and MESHD_SOURCE_DIR (migrations).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_binaries.h"
#include "bench_db.h"
#include "bench_db_env.h"
#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/outbound/node_key.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "support/meshd_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

// A client's wallet: its key from a seed, and transfers it signs.
struct wallet {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string id;

  explicit wallet(int n) {
    std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0x6c);
    for (size_t i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
    if (qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()) != 0) die("key generation");
    uint8_t out[33] = {};
    if (qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), out) != 0) die("wallet id");
    id.assign(reinterpret_cast<const char*>(out), 32);
  }
  std::string transferBody(const std::string& to, int64_t units, int64_t at) const {
    meshd::ledger::walletTransferRequest r;
    r.FromWalletID = id;
    r.ToWalletID = to;
    r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(units));
    r.Microtimestamp = at;
    auto digest = platform::crypto::sha3_256(std::string_view(meshd::ledger::walletTransferSigningText(r)));
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = sig.size();
    if (qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), sk.data(), sig.data(), &len) != 0)
      die("signing");
    sig.resize(len);
    return R"({"from_wallet_id":")" + id + R"(","to_wallet_id":")" + to + R"(","amount_units":")" +
           std::to_string(units) + R"(","microtimestamputc":)" + std::to_string(at) + R"(,"signature":")" +
           platform::crypto::hexEncode(platform::crypto::ByteView(sig)) + R"("})";
  }
};

// One relay: its own database, node key, loopback address and meshd process.
struct relay {
  std::string name;
  int port = meshd_test::freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string publicKey, keyFile, dbURL;
  std::optional<platform::db::Pool> pool;
  std::unique_ptr<meshd_test::MeshdProcess> node;

  relay(const std::string& n, uint8_t seedByte) : name("replica_catch_up_" + n) {
    const std::vector<uint8_t> seed(32, seedByte);
    auto key = meshd::traffic::nodeKeyFromSeed(seed);
    auto pem = meshd::traffic::encodeNodeKeyPEM(seed);
    if (!key || !pem) die("node key");
    publicKey = meshd::frame::encodeBase64URLRaw(key->publicKey);
    keyFile = (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".pem"))
                  .string();
    std::ofstream(keyFile) << *pem;
    dbURL = bench::freshDatabaseURL(name);
    pool.emplace(bench::openPool(dbURL, platform::db::PoolOptions{.max_conns = 8}));
  }
  ~relay() {
    node.reset();
    std::filesystem::remove(keyFile);
  }
  void exec(const std::string& sql) { bench::runScript(*pool, sql, 120s); }
  // The rows of a query, ";" between rows and "|" between columns.
  std::string q(const std::string& sql) {
    const auto ctx = platform::Context().with_timeout(120s);
    auto conn = pool->acquire(ctx);
    if (!conn) return "";
    auto rows = conn->query(ctx, sql);
    if (!rows) return "";
    std::string out;
    for (auto row : *rows) {
      if (!out.empty()) out += ";";
      for (int col = 0; col < row.columns(); ++col) out += (col ? "|" : "") + std::string(row.text(col));
    }
    return out;
  }
  void start(const std::string& peer) {
    auto env = bench::dbEnv(dbURL);
    env["MESHD_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    env["RELAY_PUBLIC_URL"] = url;
    env["RELAY_NODE_PRIVATE_KEY_FILE"] = keyFile;
    env["LATTIX_PATH"] = bench::lattixBinary();
    env["MESHD_PQ_TIMEOUT_MS"] = "10000";
    env["RELAY_LEDGER_PRODUCTION_FINALITY"] = "1";
    env["RELAY_LEDGER_CERTIFIED_WRITES"] = "1";
    env["RELAY_LEDGER_CERTIFIED_APPLY_ENGINE"] = "1";
    env["RELAY_LEDGER_QUORUM_REQUIRED"] = "1";
    env["RELAY_PEER_CAPABILITY_PREWARM_ENABLED"] = "off";
    env["RELAY_OUTBOX_WORKER_INTERVAL"] = "25ms";
    env["KNOWN_PEERS"] = peer;
    node = std::make_unique<meshd_test::MeshdProcess>(env);
    if (!node->start()) die(name + " did not start\n" + node->log());
  }
};

int64_t number(const std::string& n) {
  return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) ? std::stoll(n) : -1;
}
int64_t count(relay& r, const std::string& table) {
  return number(r.q("SELECT count(*) FROM " + table));
}
// The highest certificate a relay holds: one probe of the key, where a count
// reads every row and would grow with the ledger it measures.
int64_t topHeight(relay& r) {
  return number(r.q("SELECT COALESCE(max(ledger_height), 0) FROM ledger_certificates"));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t transfers = argc > 1 ? std::atoll(argv[1]) : 30000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  if (transfers <= 0 || clients <= 0) die("usage: replica_catch_up [transfers] [clients]");
  relay a("a", 0xc1), b("b", 0xc2);
  // One sender wallet per client, so that no client waits on another's wallet.
  std::vector<wallet> senders;
  for (int i = 0; i < clients; ++i) senders.emplace_back(i);
  const std::string bob = wallet(1 << 20).id;
  // The network both see: A the primary, both relays financial validators
  // with a threshold of 1, the senders' keys and funds.
  for (relay* r : {&a, &b}) {
    std::string rows =
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (3, 'h3', '{\"wallet_ledger_primary_url\": \"" +
        a.url +
        "\"}', '{\"membership_epoch\": 1, \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');";
    for (relay* n : {&a, &b})
      rows +=
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
          " base_url, status, challenge_status) VALUES ('" +
          n->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
          n->publicKey + "', '" + n->url + "', 'active', 'verified');";
    for (const wallet& s : senders)
      rows += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.id + "', '" +
              platform::crypto::hexEncode(platform::crypto::ByteView(s.pk)) +
              "'); INSERT INTO minting (receiver, amount) VALUES ('" + s.id + "', 50000000000);";
    r->exec(rows);
  }
  a.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  a.start(b.url);
  b.start(a.url);
  // What the primary holds that no replica takes (its genesis certificate).
  const int64_t primaryOnly = count(a, "ledger_certificates") - count(b, "ledger_certificates");
  const bool profile = std::getenv("CATCH_UP_PROFILE") && std::string(std::getenv("CATCH_UP_PROFILE")) == "1";
  const std::string bDB = b.q("SELECT oid FROM pg_database WHERE datname = current_database()");
  if (profile) b.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");

  b.node->signal(SIGSTOP);
  std::cout << "replica catch-up: B stopped; A takes " << transfers << " transfers from " << clients
            << " clients (" << loadAverage() << ")" << std::endl;
  std::atomic<int64_t> tickets{0}, answered{0}, refused{0};
  std::atomic<bool> failed{false};
  std::mutex refusalMu;
  std::map<int, int64_t> refusals;         // by status, under refusalMu
  std::map<int, std::string> refusalText;  // the first of each status, under refusalMu
  const auto began = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        int64_t amount = 1000;  // whole quanta of the public precision
        while (tickets.fetch_add(1) < transfers) {
          for (int attempt = 0;; ++attempt) {
            auto r = a.node->request("POST", "/wallet/transfer",
                                     senders[static_cast<size_t>(i)].transferBody(bob, amount, nowMicro()),
                                     {{"Content-Type", "application/json"}});
            if (r.status == 200) {
              amount += 10;
              break;
            }
            ++refused;
            {
              std::lock_guard lock(refusalMu);
              if (++refusals[r.status] == 1) refusalText[r.status] = r.body.substr(0, 200);
            }
            if (attempt == 20) {
              failed = true;
              return;
            }
            std::this_thread::sleep_for(100ms);
          }
          if (int64_t n = ++answered; n % 5000 == 0)
            std::cout << "replica catch-up: A answered " << n << " in " << secondsSince(began) << " s ("
                      << loadAverage() << ")" << std::endl;
        }
      });
  }
  const double loadFor = secondsSince(began);
  // A's certificates settle (its applier may still be committing the last).
  int64_t held = count(a, "ledger_certificates");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    const int64_t now = count(a, "ledger_certificates");
    if (now == held) break;
    held = now;
  }
  const int64_t target = held - primaryOnly;
  std::cout << "replica catch-up: primary committed " << answered << " transfers in " << loadFor
            << " s: " << answered / loadFor << " per s, " << refused << " refused and sent again; A holds "
            << held << " certificates (" << loadAverage() << ")" << std::endl;
  for (const auto& [status, n] : refusals)
    std::cout << "replica catch-up: " << n << " answered " << status << ", first: " << refusalText[status]
              << std::endl;
  // Returned, not exited, so that the relays' nodes are stopped on the way out.
  if (failed) {
    std::cerr << "replica_catch_up: A refused a transfer 20 times" << std::endl;
    b.node->signal(SIGCONT);
    return 1;
  }

  if (profile) b.exec("SELECT pg_stat_statements_reset(0, " + bDB + ", 0)");
  b.node->signal(SIGCONT);
  const auto resumed = Clock::now();
  const int64_t from = count(b, "ledger_certificates");
  const int64_t toTake = target - from;
  if (toTake <= 0) die("B holds as many certificates as A before its catch-up");
  // The time B reached each third of what it had to take.
  std::vector<double> reached = {0};
  std::vector<std::string> loads = {loadAverage()};
  auto topStatements = [&](size_t third) {
    if (!profile) return;
    std::string rows =
        b.q("SELECT round(total_exec_time) || ' ms | ' || calls || ' | ' || round((total_exec_time / "
            "calls)::numeric, 3)"
            " || ' ms | ' || rows || ' | ' || left(regexp_replace(query, '[\\s;]+', ' ', 'g'), 200)"
            " FROM pg_stat_statements WHERE dbid = " +
            bDB + " ORDER BY total_exec_time DESC LIMIT 12");
    for (char& c : rows)
      if (c == ';') c = '\n';
    std::cout << "replica catch-up: B's costliest statements of third " << third
              << " (total, calls, mean, rows, statement):\n"
              << rows << std::endl;
    b.exec("SELECT pg_stat_statements_reset(0, " + bDB + ", 0)");
  };
  int64_t last = from, top = topHeight(b);
  auto lastGain = Clock::now();
  while (reached.size() < 4 && Clock::now() - lastGain < 120s) {
    std::this_thread::sleep_for(250ms);
    // Heights are distinct, so B holds no more certificates than its top
    // height: the exact count is read only once that could reach the next third.
    const int64_t high = topHeight(b);
    if (high > top) {
      top = high;
      lastGain = Clock::now();
    }
    if (top < from + toTake * static_cast<int64_t>(reached.size()) / 3) continue;
    const int64_t now = count(b, "ledger_certificates");
    if (now > last) {
      last = now;
      lastGain = Clock::now();
    }
    while (reached.size() < 4 && last - from >= toTake * static_cast<int64_t>(reached.size()) / 3) {
      reached.push_back(secondsSince(resumed));
      loads.push_back(loadAverage());
      topStatements(reached.size() - 1);
    }
  }
  if (reached.size() != 4) {
    std::cerr << "replica_catch_up: B stopped gaining certificates at " << last << " of " << target
              << std::endl;
    return 1;
  }
  const char* names[] = {"", "first", "middle", "last"};
  std::vector<double> rates;
  for (size_t i = 1; i < 4; ++i) {
    const int64_t span = toTake * static_cast<int64_t>(i) / 3 - toTake * static_cast<int64_t>(i - 1) / 3;
    const double took = reached[i] - reached[i - 1];
    rates.push_back(took > 0 ? static_cast<double>(span) / took : 0);
    std::cout << "replica catch-up: " << names[i] << " " << span << " certificates (B holding "
              << from + toTake * static_cast<int64_t>(i - 1) / 3 << " to "
              << from + toTake * static_cast<int64_t>(i) / 3 << ") in " << took << " s: " << rates.back()
              << " per s (" << loads[i] << ")" << std::endl;
  }
  std::cout << "replica catch-up: " << toTake << " certificates in " << reached[3]
            << " s: " << toTake / reached[3] << " per s, " << toTake / reached[3] / (answered / loadFor)
            << " x the primary's rate; last / first " << (rates[0] > 0 ? rates[2] / rates[0] : 0)
            << std::endl;
  return 0;
}
