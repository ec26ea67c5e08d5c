// A replica's apply of a peer's certified transfers: N client-signed single
// transfers, each certified and signed by the origin as its settlement event
// ("certified_wallet_transfer_applied") reaches a replica, applied on a fresh
// database through the sync apply (replication::applyRelaySyncEvents) in
// pages as a pull delivers them, with lattix as the replica's verifier.
// Beside it, on databases of their own: the same events applied one by one
// through the peer certified apply alone, in runs of a page through the run
// apply (where the tree has it), and the two signature checks alone.
// Events per second of each, so that the sync apply's own share shows.
//
//   bench/peer_sync_apply.sh [events] [page]
//   peer_sync_apply_bench [events] [page]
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
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/ledger/certified_peer_run.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/peer_transfer_authority.h"
#include "meshd/ledger/state.h"
#include "meshd/node/relay_sync_hooks.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/sync_log.h"
#include "meshd/settlement/settlement.h"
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
using platform::json::Json;

using Key = bench::peerKey;

constexpr int kSenders = 10;
const std::string kOrigin = "https://origin-bench.example/";

platform::Context ctx() {
  return platform::Context().with_timeout(120s);
}

// A replica App over a fresh database that trusts the origin as its one
// financial validator and knows the senders' keys and funds.
struct replica {
  meshd::frame::App app;
  replica(const std::string& name, const char* lattix, const Key& origin, const std::vector<Key>& senders) {
    bench::openPeerBenchApp(app, bench::freshDatabaseURL(name), lattix);
    meshd::node::installRelaySyncState(app);
    bench::runScript(*app.pool, bench::trustOriginSQL(kOrigin, origin, senders), 120s);
  }
  ~replica() { app.Close(); }
};

// The origin's certified transfers at heights 1..n, chained, each signed by
// its sender and its certificate by the origin.
std::vector<Json> certifiedEvents(int n, const Key& origin, const std::vector<Key>& senders) {
  const meshd::frame::TextList validators{meshd::frame::normalizeRelayBaseURL(kOrigin)};
  std::vector<Json> out;
  std::string prev;
  const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (int i = 0; i < n; ++i) {
    auto [r, m] = bench::signedBenchTransfer(senders[i % kSenders], senders[(i + 1) % kSenders].walletID, "10",
                                             "k" + std::to_string(i), "m" + std::to_string(i), at + i);
    const std::string txHash = platform::crypto::hexEncode(m.TxHash);
    Json event = meshd::ledger::buildCertifiedWalletCertificate({3, 1}, "intent_" + txHash, txHash, i + 1, 1, r,
                                                                m, prev, validators);
    prev = meshd::frame::relayString(event["certificate_hash"]);
    bench::signAsCertifier(event, validators[0], origin);
    event["event_type"] = meshd::ledger::kCertifiedTransferAppliedEvent;
    out.push_back(std::move(event));
  }
  return out;
}

double perSecond(int n, Clock::time_point start) {
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// One event first, so that the verifier daemons are running before the clock starts.
void warm(meshd::frame::App& app, const Json& event) {
  if (!meshd::ledger::applyCertifiedWalletTransferEvent(app, ctx(), event)) die("warm-up event was refused");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 600;
  const int page = argc > 2 ? std::atoi(argv[2]) : 100;
  const char* lattix = std::getenv("LATTIX_PATH");
  if (!lattix || !*lattix) die("LATTIX_PATH must name the lattix program");
  ::setenv("RELAY_PUBLIC_URL", "https://relay-b-bench.example/", 1);
  const Key origin = bench::peerKeyOf(0x60);
  std::vector<Key> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(bench::peerKeyOf(static_cast<uint8_t>(0x61 + i)));
  const std::vector<Json> events = certifiedEvents(n + 1, origin, senders);

  double checks = 0, direct = 0, run = 0, sync = 0, repeat = 0;
  {
    replica b("peer_sync_apply_checks", lattix, origin, senders);
    warm(b.app, events[0]);
    auto read = meshd::ledger::certifiedWalletValidatorsChecked(b.app, ctx());
    if (!read) die("validators: " + read.error().message());
    const auto& validators = read->first;
    const auto start = Clock::now();
    for (int i = 1; i <= n; ++i) {
      const Json& e = events[i];
      if (!meshd::ledger::verifyLedgerCertificateSigner(b.app, ctx(), e, validators)) die("signer refused");
      meshd::ledger::peerTransferClaim c;
      c.Request.FromWalletID = meshd::frame::relayString(meshd::frame::member(e, "from_wallet_id"));
      c.Request.ToWalletID = meshd::frame::relayString(meshd::frame::member(e, "to_wallet_id"));
      c.Request.AmountUnits = meshd::frame::relayString(meshd::frame::member(e, "amount_units"));
      c.Request.AmountDecimal = meshd::frame::relayString(meshd::frame::member(e, "amount"));
      c.Request.Reason = meshd::frame::relayString(meshd::frame::member(e, "reason"));
      c.Request.ReferenceType = meshd::frame::relayString(meshd::frame::member(e, "reference_type"));
      c.Request.ReferenceID = meshd::frame::relayString(meshd::frame::member(e, "reference_id"));
      c.Request.IdempotencyKey = meshd::frame::relayString(meshd::frame::member(e, "idempotency_key"));
      c.Request.Memo = meshd::frame::relayString(meshd::frame::member(e, "memo"));
      c.CreatedAtMicro = meshd::frame::relayInt(meshd::frame::member(e, "created_at_micro"));
      c.ClientSignature = meshd::frame::relayString(meshd::frame::member(e, "client_signature"));
      c.Signature = meshd::ledger::certifiedEventSignatureBytes(meshd::frame::relayString(meshd::frame::member(e, "signature_hex")));
      c.TxHash = *platform::crypto::hexDecode(meshd::frame::relayString(meshd::frame::member(e, "tx_hash")));
      if (!meshd::ledger::authorizePeerTransfers(b.app, ctx(), {c})) die("transfer refused");
    }
    checks = perSecond(n, start);
  }
  {
    replica b("peer_sync_apply_direct", lattix, origin, senders);
    warm(b.app, events[0]);
    const auto start = Clock::now();
    for (int i = 1; i <= n; ++i)
      if (!meshd::ledger::applyCertifiedWalletTransferEvent(b.app, ctx(), events[i])) die("event refused");
    direct = perSecond(n, start);
  }
  {
    replica b("peer_sync_apply_run", lattix, origin, senders);
    warm(b.app, events[0]);
    const auto start = Clock::now();
    for (int first = 1; first <= n; first += page) {
      std::vector<Json> batch(events.begin() + first, events.begin() + std::min(first + page, n + 1));
      for (bool ok : meshd::ledger::applyCertifiedWalletTransferEvents(b.app, ctx(), batch))
        if (!ok) die("run member refused");
    }
    run = perSecond(n, start);
  }
  {
    replica b("peer_sync_apply_sync", lattix, origin, senders);
    std::vector<meshd::replication::relaySyncEvent> all;
    for (int i = 0; i <= n; ++i) {
      // Under the batch id the origin writes it with (the round id), the one
      // a replica checks the event id against.
      auto built = meshd::settlement::buildSettlementRelaySyncEvent(
          meshd::ledger::kCertifiedTransferAppliedEvent,
          meshd::replication::relaySettlementEventBatchID(events[i]), events[i]);
      if (!built.ok) die("sync event of a certificate");
      all.push_back(std::move(built.event));
    }
    const meshd::replication::relaySyncApplyOrigin from{"origin", kOrigin};
    auto applyPage = [&](size_t first, size_t count) {
      std::vector<meshd::replication::relaySyncEvent> batch(all.begin() + first, all.begin() + first + count);
      meshd::replication::relaySyncApplySummary summary;
      if (auto st = meshd::replication::applyRelaySyncEvents(b.app, ctx(), batch, from, summary); !st)
        die(st.error().message());
      if (summary.Projected != static_cast<int64_t>(count)) {
        // The node's first reason, so that a refusal names itself.
        std::string why;
        if (summary.Errors.size() > 0)
          why = ": " + meshd::frame::relayString(meshd::frame::member(summary.Errors.as_array()[0], "error"));
        die("page at " + std::to_string(first) + " projected " + std::to_string(summary.Projected) + " of " +
            std::to_string(count) + " (invalid " + std::to_string(summary.Invalid) + ", conflicts " +
            std::to_string(summary.Conflicts) + ", skipped " + std::to_string(summary.ProjectionSkipped) +
            why + ")");
      }
    };
    applyPage(0, 1);
    const auto start = Clock::now();
    for (int first = 1; first <= n; first += page) applyPage(first, std::min(page, n + 1 - first));
    sync = perSecond(n, start);
    // The same pages from a second peer, as every relay serves what it took.
    const auto again = Clock::now();
    for (int first = 1; first <= n; first += page) applyPage(first, std::min(page, n + 1 - first));
    repeat = perSecond(n, again);
  }
  std::printf(
      "peer certified transfers n=%d page=%d: signature checks alone %.1f/s, peer apply one by one %.1f/s,"
      " run apply in pages %.1f/s, sync apply in pages %.1f/s, the same pages again %.1f/s\n",
      n, page, checks, direct, run, sync, repeat);
  return 0;
}
