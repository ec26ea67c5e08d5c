// Certified transfers per second and their p50/p99 latency with 1, 8 and 32
// concurrent clients, each client moving units between wallets of its own, on
// a fresh database of the server named by MESHD_TEST_DATABASE_URL. Also
// prints where committed transfers (or purchases) spent their transaction on
// average.
// "nonce": certified nonce purchases instead, the purchase's certified leg
// (both fee legs under one certificate) paid from each client's own wallet to
// one storage server and one relay shared by all, as on a real relay; the
// signatures are checked before this leg and are not part of the figure.
// BENCH_SIGNED_DOCUMENTS=1: each transfer carries what a wallet-signed one
// carries into the engine (a 3309-byte signature, its text, the signed
// message), so its rows and documents are as large as the route's; nothing is
// verified, the figure is the engine's alone.
// BENCH_EMPTY_PLANS=1: the ledger is not analysed after the warm-up, so the
// run starts on the plans made for its empty tables.
//
//   bench/certified_transfer.sh         runs this beside pgbench's tpcb-like
//   certified_transfer_bench [seconds] [clients,...] [transfer|nonce]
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
#include "ledger_growth.h"
#include "load_figures.h"
#include "meshd/chain/state.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/nonces/issue/certified_billing.h"
#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/transfer_hash.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::die;

std::string wallet(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "W%031d", i);
  return buf;
}

constexpr int kWalletsPerClient = 4;
const std::string kServer = wallet(900000), kRelay = wallet(900001);

// One certified nonce purchase of the client's n-th nonce; its error text, empty once paid.
std::string purchaseNonce(meshd::frame::App& app, int client, const std::string& nonceID) {
  meshd::nonces::walletNonceReadBasicInput in;
  in.NonceType = "read";
  in.WalletID = wallet(client * kWalletsPerClient);
  in.ServerWalletID = kServer;
  in.RelayWalletID = kRelay;
  in.NonceID = nonceID;
  // Stand-ins for the signatures: distinct, as the legs' tx hashes are taken over them.
  in.Sign = platform::crypto::sha256Hex(nonceID + ":server") + std::string(64, 'a');
  in.SignRelay = platform::crypto::sha256Hex(nonceID + ":relay") + std::string(64, 'a');
  in.MicrotimestampUTC = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  in.ServerFeeUnits = 3;
  in.RelayFeeUnits = 1;
  in.ServerFeeDecimal = meshd::frame::formatUnitsToDecimal9("3");
  in.RelayFeeDecimal = meshd::frame::formatUnitsToDecimal9("1");
  meshd::frame::stageTimings timings(std::chrono::steady_clock::now());
  return meshd::nonces::certifyWalletNonceBillingTimed(app, platform::Context().with_timeout(30s),
                                                       std::to_string(in.MicrotimestampUTC), nonceID, timings,
                                                       in)
      .UserError;
}

// The signature fields of a wallet-signed transfer, as the route hands them to
// the engine: bytes that do not compress, distinct for every transfer.
meshd::ledger::WalletLedgerTransferMetadata signedDocuments(meshd::ledger::walletTransferRequest& r) {
  std::string sig;
  for (int i = 0; sig.size() < 3309; ++i) {
    auto d = platform::crypto::sha3_256(r.IdempotencyKey + "#" + std::to_string(i));
    sig.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  sig.resize(3309);
  const auto bytes = platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
  r.Signature = platform::crypto::hexEncode(bytes);
  r.Microtimestamp = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  meshd::ledger::WalletLedgerTransferMetadata m;
  auto hash = meshd::wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, r.Signature,
                                                 r.Microtimestamp);
  m.TxHash.assign(hash.begin(), hash.end());
  m.Signature.assign(bytes.begin(), bytes.end());
  m.CreatedAtMicro = r.Microtimestamp;
  m.MemoSet = true;
  m.SignedMessage =
      meshd::wallets::signedMessageOf(r.FromWalletID, meshd::ledger::walletTransferMessageHash(r));
  return m;
}

bench::runResult run(meshd::frame::App& app, int clients, std::chrono::seconds duration, int round,
                     bool nonces) {
  const char* signedEnv = std::getenv("BENCH_SIGNED_DOCUMENTS");
  const bool signedDocs = signedEnv && std::string_view(signedEnv) == "1";
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(clients);
  std::vector<int64_t> failed(clients, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          // Around this client's own wallets, so clients share no wallet.
          const int from = c * kWalletsPerClient + static_cast<int>(n % kWalletsPerClient);
          const int to = c * kWalletsPerClient + static_cast<int>((n + 1) % kWalletsPerClient);
          meshd::ledger::walletTransferRequest r;
          r.FromWalletID = wallet(from);
          r.ToWalletID = wallet(to);
          r.AmountUnits = "10";
          r.AmountDecimal = meshd::frame::formatUnitsToDecimal9("10");
          r.Reason = "wallet_transfer";
          r.ReferenceType = "wallet_transfer";
          r.IdempotencyKey =
              "bench-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(n);
          r.ReferenceID = r.IdempotencyKey;
          const meshd::ledger::WalletLedgerTransferMetadata metadata =
              signedDocs && !nonces ? signedDocuments(r) : meshd::ledger::WalletLedgerTransferMetadata{};
          const auto t0 = Clock::now();
          std::string error;
          if (nonces) {
            error = purchaseNonce(app, c, r.IdempotencyKey);
          } else if (auto out = meshd::ledger::executeCertifiedWalletTransfer(
                         app, platform::Context().with_timeout(30s), r, metadata);
                     !out) {
            error = out.error().Message;
          }
          const auto t1 = Clock::now();
          if (!error.empty()) {
            ++failed[c];
            if (failed[c] == 1)
              std::fprintf(stderr, "%s failed: %s\n", nonces ? "purchase" : "transfer", error.c_str());
          } else {
            lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          }
          ++n;
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  return bench::collectRun(start, lat, failed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
  const std::vector<int> clientCounts = bench::clientCountsArg(argc, argv, 2, {1, 8, 32});
  const int maxClients = *std::max_element(clientCounts.begin(), clientCounts.end());
  const bool nonces = argc > 3 && std::string(argv[3]) == "nonce";
  ::setenv("RELAY_PUBLIC_URL", "https://relay-bench.example/", 1);

  const std::string url = bench::freshDatabaseURL("certified_bench");
  meshd::frame::App app;
  app.pool = bench::openPool(url, platform::db::PoolOptions{.max_conns = maxClients + 4});
  // The applier's connection of its own, as a node has it.
  app.applierPool = bench::openPool(url, platform::db::PoolOptions{.max_conns = 1});
  app.chain = meshd::chain::newState(app);
  app.ledger = meshd::ledger::newState(app);
  {
    const int wallets = maxClients * kWalletsPerClient;
    const std::string id = "'W' || lpad(g::text, 31, '0')";
    const std::string n = std::to_string(wallets - 1);
    // Settled before measuring; VACUUM runs outside any transaction block, so by itself.
    for (const std::string& sql :
         {"INSERT INTO wallet_keys (wallet_id) SELECT " + id + " FROM generate_series(0, " + n + ") g",
          "INSERT INTO wallet_keys (wallet_id) VALUES ('" + kServer + "'), ('" + kRelay + "')",
          "INSERT INTO minting (receiver, amount) SELECT " + id + ", 1000000000000 FROM generate_series(0, " +
              n + ") g",
          std::string("VACUUM ANALYZE"), std::string("CHECKPOINT")})
      bench::runScript(*app.pool, sql, 60s);
  }
  // Warm the caches (table existence, network configuration) and the connections.
  run(app, maxClients, 1s, 0, nonces);
  // The statements were planned for the empty tables analysed above: whole-table
  // scans that grow with the ledger until an autovacuum pass, which may or may
  // not come during a run, replans them. Analysed now, they are planned again
  // for a ledger with rows, as a node in service has them. BENCH_EMPTY_PLANS=1
  // leaves them as a node that starts on an empty ledger has them.
  if (const char* e = std::getenv("BENCH_EMPTY_PLANS"); !e || std::string_view(e) != "1")
    bench::runScript(*app.pool, "ANALYZE", 60s);

  int round = 1;
  // BENCH_GROW_TRANSFERS: measured fresh, then again once the ledger holds that many more.
  const int64_t grow = bench::growTransfersArg();
  for (int pass = 0; pass < (grow > 0 ? 2 : 1); ++pass) {
    if (pass == 1 && bench::growLedger(*app.pool, grow) < 0) die("ledger growth failed");
    int64_t height = 0;
    {
      auto conn = app.pool->acquire(platform::Context().with_timeout(30s));
      if (!conn) die(conn.error().message());
      auto rows = conn->query(platform::Context().with_timeout(30s),
                              "SELECT COALESCE(MAX(ledger_height), 0)::text FROM ledger_certificates", {});
      if (!rows) die(rows.error().message());
      height = std::atoll(std::string((*rows)[0].text(0)).c_str());
    }
    for (int clients : clientCounts) {
      auto& s = *app.ledger;
      const int64_t committed0 = s.certifiedApplyCommitted, lookup0 = s.certifiedApplyLookupNanos,
                    build0 = s.certifiedApplyBuildNanos, commit0 = s.certifiedApplyCommitNanos,
                    retries0 = s.certifiedApplyRetries, groups0 = s.certifiedApplierGroups,
                    members0 = s.certifiedApplierMembers;
      bench::runResult r = run(app, clients, duration, round++, nonces);
      const double committed =
          std::max<double>(1, static_cast<double>(s.certifiedApplyCommitted - committed0));
      const int64_t groups = s.certifiedApplierGroups - groups0;
      auto avgMS = [&](int64_t now, int64_t was) { return static_cast<double>(now - was) / committed / 1e6; };
      std::printf(
          "%s clients=%d tps=%.1f p50_ms=%.3f p99_ms=%.3f transfers=%lld failures=%lld retries=%lld"
          " lookup_ms=%.3f build_ms=%.3f commit_ms=%.3f groups=%lld members_per_group=%.1f ledger=%lld\n",
          pass == 0 ? (nonces ? "nonce" : "certified") : (nonces ? "nonce-grown" : "certified-grown"),
          clients, static_cast<double>(r.transfers) / r.seconds, bench::percentile(r.latenciesMS, 0.50),
          bench::percentile(r.latenciesMS, 0.99), static_cast<long long>(r.transfers),
          static_cast<long long>(r.failures), static_cast<long long>(s.certifiedApplyRetries - retries0),
          avgMS(s.certifiedApplyLookupNanos, lookup0), avgMS(s.certifiedApplyBuildNanos, build0),
          avgMS(s.certifiedApplyCommitNanos, commit0), static_cast<long long>(groups),
          groups > 0 ? static_cast<double>(s.certifiedApplierMembers - members0) / static_cast<double>(groups) : 0.0,
          static_cast<long long>(height));
      std::fflush(stdout);
    }
  }
  app.Close();
  return 0;
}
