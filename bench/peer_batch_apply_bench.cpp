// A peer's certified batch of 100 client-signed transfers applied on a
// receiving relay (B): the event as the origin publishes it, applied through
// applyCertifiedWalletTransferBatchEvent on a fresh database of the server
// named by MESHD_TEST_DATABASE_URL, with lattix as B's verifier. Every round
// is a new batch with new signatures, so no verification is a cache hit.
//
//   peer_batch_apply_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.h"
#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/state.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/peer_batch_apply.h"
#include "meshd/ledger/peer_event_origin.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/wallets.h"
#include "peer_bench_support.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using bench::die;

using Key = bench::peerKey;

constexpr int kItems = 100;
// Each batch is a closed ring: item 9 pays from key 9 to key 0, item 10 from key 0 to key 1. Over
// 100 items every key sends ten transfers and receives ten, so balances end each round where they
// began and the minted funds last for any number of rounds.
constexpr int kSenders = 10;
const std::string kOrigin = "https://origin-bench.example/";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const char* lattix = std::getenv("LATTIX_PATH");
  if (!lattix || !*lattix) die("LATTIX_PATH must name the lattix program");
  ::setenv("RELAY_PUBLIC_URL", "https://relay-b-bench.example/", 1);
  meshd::frame::App app;
  bench::openPeerBenchApp(app, bench::freshDatabaseURL("peer_batch_apply_bench"), lattix);

  // Seed 0x60 is the origin and 0x61 to 0x6A are the senders, so no two keys coincide and each run
  // uses the same ones.
  const Key origin = bench::peerKeyOf(0x60);
  std::vector<Key> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(bench::peerKeyOf(static_cast<uint8_t>(0x61 + i)));
  // Has to precede the first batch: these rows hold the validator policy, the origin's key and the
  // senders' keys and balances.
  bench::runScript(*app.pool, bench::trustOriginSQL(kOrigin, origin, senders), 60s);

  const meshd::frame::TextList validators{meshd::frame::normalizeRelayBaseURL(kOrigin)};
  double total = 0;
  int applied = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<meshd::ledger::walletTransferRequest> requests;
    std::vector<meshd::ledger::WalletLedgerTransferMetadata> metas;
    // Read once per round, so all items of a batch share one timestamp; the idempotency key, such
    // as r3-17, and the memo tell them apart.
    const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (int i = 0; i < kItems; ++i) {
      auto [r, m] = bench::signedBenchTransfer(senders[i % kSenders], senders[(i + 1) % kSenders].walletID, "10",
                                               "r" + std::to_string(round) + "-" + std::to_string(i),
                                               "m" + std::to_string(i), at);
      requests.push_back(std::move(r));
      metas.push_back(std::move(m));
    }
    auto items = meshd::ledger::certifiedWalletPrepareBatch(requests, metas);
    if (!items) die(items.error().message());
    // The pair {3, 1} must match the configuration epoch and membership epoch that trustOriginSQL
    // writes as active.
    platform::json::Json event = meshd::ledger::buildCertifiedWalletBatchCertificate(
        {3, 1}, *items, "intent_bench_" + std::to_string(round), 100 + round, "", validators, 1);
    bench::signAsCertifier(event, validators[0], origin);
    // Set after signing, so the text that signAsCertifier signed was computed without this field.
    event["event_type"] = "certified_wallet_transfer_batch_applied";
    const platform::Context ctx = platform::Context().with_timeout(60s);
    // The clock covers the apply call alone; key setup, client signatures and the certificate are
    // finished by now.
    const auto start = Clock::now();
    const bool ok = meshd::ledger::applyCertifiedWalletTransferBatchEvent(
        app, ctx, event, meshd::ledger::peerEventOrigin::fromPulledPeer(kOrigin));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) die("batch of round " + std::to_string(round) + " was refused");
    if (round > 0) {  // the first round starts the verifier daemons
      total += ms;
      ++applied;
    }
  }
  // The count printed leaves out round 0: the default 20 rounds report 19. If those took 1900 ms
  // in total, the line shows a mean of 100 ms and 10 batches per second.
  std::printf("peer batch apply items=%d rounds=%d mean_ms=%.2f batches_per_s=%.2f\n", kItems, applied,
              total / applied, 1000.0 * applied / total);
  app.Close();
  return 0;
}
