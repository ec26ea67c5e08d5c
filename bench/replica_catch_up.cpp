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
// B's ten costliest statements of each third.
// Needs MESHD_TEST_DATABASE_URL (the server) and MESHD_SOURCE_DIR (migrations).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using Clock = std::chrono::steady_clock;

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
int64_t argOr(int index, int64_t fallback) {
  const auto& args = ::testing::internal::GetArgvs();
  return static_cast<size_t>(index) < args.size() ? std::atoll(args[static_cast<size_t>(index)].c_str())
                                                  : fallback;
}
int64_t count(Relay& r, const std::string& table) {
  const std::string n = r.q("SELECT count(*) FROM " + table);
  return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) ? std::stoll(n) : -1;
}

TEST(ReplicaCatchUp, ThirdsOfTheCatchUp) {
  const int64_t transfers = argOr(1, 30000);
  const int clients = static_cast<int>(argOr(2, 16));
  ASSERT_GT(transfers, 0);
  ASSERT_GT(clients, 0);
  meshd::frame::test_support::EnvGuard env;
  Relay a("replica_catch_up_", "a", 0xc1), b("replica_catch_up_", "b", 0xc2);
  const TestWallet alice = testWallet(0xc5);
  const std::string bob = testWallet(0xc6).walletID;
  // One sender wallet per client, so that no client waits on another's wallet.
  std::vector<TestWallet> senders;
  for (int i = 0; i < clients; ++i) senders.push_back(testWallet(static_cast<uint8_t>(0x10 + i)));
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database(clients + 8));
    certifiedNetworkRows(*r, a, {&a, &b}, alice);
    std::string rows;
    for (const TestWallet& s : senders)
      rows += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.walletID + "', '" +
              s.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + s.walletID +
              "', 50000000000);";
    r->exec(rows);
  }
  a.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  for (Relay* r : {&a, &b}) {
    auto extra = kCertifiedLedgerSwitches;
    extra["KNOWN_PEERS"] = (r == &a ? b : a).url;
    ASSERT_TRUE(r->start(extra));
  }
  // What the primary holds that no replica takes (its genesis certificate).
  const int64_t primaryOnly = count(a, "ledger_certificates") - count(b, "ledger_certificates");
  const bool profile = std::getenv("CATCH_UP_PROFILE") && std::string(std::getenv("CATCH_UP_PROFILE")) == "1";
  const std::string bDB = b.q("SELECT oid FROM pg_database WHERE datname = current_database()");
  if (profile) b.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");

  b.node->signal(SIGSTOP);
  std::cout << "replica catch-up: B stopped; A takes " << transfers << " transfers from " << clients
            << " clients (" << loadAverage() << ")" << std::endl;
  std::atomic<int64_t> tickets{0}, answered{0}, refused{0};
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
            auto r =
                a.node->request("POST", "/wallet/transfer",
                                platform::json::dump(signedTransferBody(senders[static_cast<size_t>(i)], bob,
                                                                        std::to_string(amount), nowMicro()))
                                    .value_or(""),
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
              ADD_FAILURE() << "A refused a transfer 20 times: " << r.status << " " << r.body.substr(0, 300);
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
  ASSERT_FALSE(::testing::Test::HasFailure());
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

  if (profile) b.exec("SELECT pg_stat_statements_reset(0, " + bDB + ", 0)");
  b.node->signal(SIGCONT);
  const auto resumed = Clock::now();
  const int64_t from = count(b, "ledger_certificates");
  const int64_t toTake = target - from;
  ASSERT_GT(toTake, 0);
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
  int64_t last = from;
  auto lastGain = Clock::now();
  while (reached.size() < 4 && Clock::now() - lastGain < 120s) {
    std::this_thread::sleep_for(250ms);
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
  ASSERT_EQ(reached.size(), 4u) << "B stopped gaining certificates at " << last << " of " << target;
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
}

}  // namespace
}  // namespace meshd_test
