// Three running relays, A the primary: many writers of every kind commit on A
// at once, in transactions that overlap, while B and C pull A's sync log and
// its network event log. Afterwards B and C hold exactly A's events and ledger,
// with no conflict: no reader skipped an event that committed late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/markets/field_rules.h"
#include "meshd/replication/replication.h"
#include "meshd/wallets/wallets.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Clock = std::chrono::steady_clock;

std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A wallet of its own for every number (testWallet has 256 seeds only).
TestWallet walletNumber(uint32_t n) {
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, 0x33), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  TestWallet w{meshd::frame::encodeBase64URLRaw(pk), "", sk};
  auto id = meshd::wallets::deriveWalletIDFromSignPublicKey(w.signKey, "ML-DSA-65");
  EXPECT_TRUE(id);
  if (id) w.walletID = *id;
  return w;
}

// A sanitizer build writes and catches up several times slower: half the
// writing keeps its catch-up within the test's time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultRunSeconds = 30;
#else
constexpr int kDefaultRunSeconds = 60;
#endif

std::chrono::seconds runSeconds() {
  const char* s = std::getenv("MESHD_THREE_RELAYS_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : kDefaultRunSeconds);
}

class ThreeRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Relay>("three_relays_", "a", 0x91);
    b_ = std::make_unique<Relay>("three_relays_", "b", 0x92);
    c_ = std::make_unique<Relay>("three_relays_", "c", 0x93);
    std::vector<const Relay*> all = {a_.get(), b_.get(), c_.get()};
    for (Relay* r : {a_.get(), b_.get(), c_.get()}) {
      ASSERT_TRUE(r->database());
      certifiedNetworkRows(*r, *a_, all, alice_);
    }
    a_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (Relay* r : {a_.get(), b_.get(), c_.get()}) {
      auto extra = kCertifiedLedgerSwitches;
      // A's peers pull A; A pulls nobody (the test drives the pulls).
      extra["KNOWN_PEERS"] = r == a_.get() ? std::string() : a_->url;
      extra["RELAY_SYNC_WAKEUP_ENABLED"] = "0";
      ASSERT_TRUE(r->start(extra));
    }
  }

  // MESHD_THREE_RELAYS_LOG_DIR keeps each relay's log of a failed run.
  void TearDown() override {
    const char* dir = std::getenv("MESHD_THREE_RELAYS_LOG_DIR");
    if (!HasFailure() || !dir || !*dir) return;
    for (Relay* r : {a_.get(), b_.get(), c_.get()})
      if (r->node)
        std::ofstream(std::filesystem::path(dir) / (r->name + "_" + std::to_string(::getpid()) + ".log"))
            << r->node->log();
  }

  // The ledger and the two logs' events of A's origin, as text to compare.
  static std::string syncEvents(Relay& r, const Relay& origin) {
    return r.q("SELECT event_id || ':' || payload_hash FROM relay_sync_events WHERE origin_node_id = '" +
               origin.peerID() + "' ORDER BY 1");
  }
  static std::string networkEvents(Relay& r, const Relay& origin) {
    return r.q("SELECT event_domain || ':' || event_hash FROM relay_event_log WHERE source_peer_id = '" +
               origin.peerID() + "' AND event_domain IN ('operation', 'settlement') ORDER BY 1");
  }
  static std::string ledger(Relay& r) {
    return r.q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id");
  }
  static void pullOnce(Relay& from, Relay& by) {
    (void)by.node->request("POST", "/network/relay/sync/pull",
                           text(Json::obj({{"peer_id", from.peerID()}, {"max_pages", 20}})),
                           {{"Content-Type", "application/json"}});
    (void)by.node->request("POST", "/network/relay/anti-entropy/run",
                           text(Json::obj({{"peer_url", from.url}, {"dry_run", false}})),
                           {{"Content-Type", "application/json"}});
  }

  meshd::frame::test_support::EnvGuard env_;
  std::unique_ptr<Relay> a_, b_, c_;
  const TestWallet alice_ = testWallet(0x61);
};

TEST_F(ThreeRelays, ReplicasEndWithExactlyThePrimarysEventsUnderOverlappingWriters) {
  env_.set("RELAY_PUBLIC_URL", a_->url);  // the producers below write as A
  const std::string bob = testWallet(0x62).walletID;
  const auto until = Clock::now() + runSeconds();
  std::atomic<int64_t> written[4] = {0, 0, 0, 0};
  std::atomic<int64_t> refused{0};
  std::mutex refusalMu;
  std::string refusal;  // the first refused answer, guarded by refusalMu
  auto refuse = [&](const std::string& why) {
    ++refused;
    std::lock_guard lock(refusalMu);
    if (refusal.empty()) refusal = why;
  };
  // A pause between a writer's transactions keeps the catch-up of a minute's
  // writes within the test's time on a loaded machine.
  constexpr auto kGap = 30ms;

  // Each writer holds its transaction open for a moment after the event, so
  // that commits come in another order than the events' places.
  auto heldTx = [&](int w, auto&& body) {
    std::mt19937 rng(static_cast<uint32_t>(w));
    std::uniform_int_distribution<int> pause(0, 6);
    auto pool = platform::db::Pool::create(a_->dbURL);
    ASSERT_TRUE(pool);
    for (int64_t n = 0; Clock::now() < until; ++n) {
      auto ctx = platform::Context().with_timeout(30s);
      auto conn = pool->acquire(ctx);
      ASSERT_TRUE(conn) << conn.error().message();
      auto tx = conn->begin(ctx);
      ASSERT_TRUE(tx) << tx.error().message();
      auto wrote = body(ctx, *tx, n);
      ASSERT_TRUE(wrote) << "writer " << w << " transaction " << n << ": " << wrote.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      if (auto committed = tx->commit(ctx)) {
        ++written[w % 4];
      } else {
        refuse("commit refused: " + committed.error().message());
      }
      std::this_thread::sleep_for(kGap);
    }
  };
  std::vector<std::jthread> writers;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      switch (w % 4) {
        case 0:  // transfers on A's route: settlement events on both logs
          for (int64_t n = 0; Clock::now() < until; ++n) {
            auto r = a_->node->request(
                "POST", "/wallet/transfer",
                text(signedTransferBody(alice_, bob, std::to_string(1000 + w), nowMicro() + w)),
                {{"Content-Type", "application/json"}});
            if (r.status == 200) {
              ++written[0];
            } else {
              refuse("transfer " + std::to_string(r.status) + " " + r.body);
            }
            std::this_thread::sleep_for(kGap);
          }
          break;
        case 1:  // wallet identities signed up on A: operation events
          for (uint32_t n = 0; Clock::now() < until; ++n) {
            TestWallet fresh = walletNumber(static_cast<uint32_t>(w) << 20 | n);
            auto r = a_->node->request("POST", "/wallet/signup",
                                       text(meshd::wallets::test_support::signupPayload(fresh)),
                                       {{"Content-Type", "application/json"}});
            if (r.status == 200) {
              ++written[1];
            } else {
              refuse("signup " + std::to_string(r.status) + " " + r.body);
            }
            std::this_thread::sleep_for(kGap);
          }
          break;
        case 2:  // sync events of a producing area
          heldTx(w, [&](const platform::Context& ctx, platform::db::Tx& tx, int64_t n) {
            // Events of a source the replicas keep without projecting.
            const std::string id = "three_note_" + std::to_string(w) + "_" + std::to_string(n);
            return meshd::replication::appendRelaySyncEventTx(
                ctx, tx, id, "RELAY_NOTE",
                Json::obj({{"source", "relay_note"}, {"event_type", "RELAY_NOTE"}, {"w", w}, {"n", n}}),
                "relay_note", id, "");
          });
          break;
        case 3:  // relay operations: operation events with their head
          heldTx(w, [&](const platform::Context& ctx, platform::db::Tx& tx, int64_t n) -> platform::Status {
            // Wallet identities, the operation the replicas check and carry out.
            const TestWallet fresh = walletNumber(static_cast<uint32_t>(w) << 20 | static_cast<uint32_t>(n));
            auto done = meshd::replication::persistRelayOperationTx(
                ctx, tx, "wallet_identity:" + fresh.walletID, a_->peerID(),
                Json::obj({{"operation_type", "wallet_identity_registered"},
                           {"wallet_id", fresh.walletID},
                           {"sign_public_key", fresh.signKey}}),
                Json::obj({{"config_epoch", 3}}));
            if (!done) return platform::fail(std::move(done.error()));
            return {};
          });
          break;
      }
    });
  }
  // B and C pull A back to back meanwhile.
  std::vector<std::jthread> pullers;
  for (Relay* by : {b_.get(), c_.get()})
    pullers.emplace_back([&, by] {
      while (Clock::now() < until) pullOnce(*a_, *by);
    });
  writers.clear();
  pullers.clear();
  for (const auto& n : written) EXPECT_GT(n.load(), 0) << refused.load() << " refused, first: " << refusal;

  // The last writes settle on A (its outbox hands transfers to the logs), then
  // B and C catch up; they must end level with A.
  // The wait ends early only when the replicas stop gaining events: a skipped
  // event shows as a stall, a slow machine only as a longer catch-up.
  std::string wantSync, wantEvents;
  const auto settle = Clock::now() + 200s;
  auto progress = [&] {
    std::string seen;
    for (Relay* by : {b_.get(), c_.get()})
      seen += by->q(
                  "SELECT (SELECT count(*) FROM relay_sync_events) || ':' || (SELECT count(*) FROM "
                  "relay_event_log)") +
              ";";
    return seen;
  };
  std::string seen = progress();
  const auto settleStart = Clock::now();
  auto lastGain = settleStart;
  bool level = false;
  while (!level && Clock::now() < settle && Clock::now() - lastGain < 30s) {
    std::this_thread::sleep_for(500ms);
    wantSync = syncEvents(*a_, *a_);
    wantEvents = networkEvents(*a_, *a_);
    for (Relay* by : {b_.get(), c_.get()}) pullOnce(*a_, *by);
    level = wantSync == syncEvents(*a_, *a_) && wantEvents == networkEvents(*a_, *a_);
    for (Relay* by : {b_.get(), c_.get()})
      level = level && syncEvents(*by, *a_) == wantSync && networkEvents(*by, *a_) == wantEvents &&
              ledger(*by) == ledger(*a_);
    if (std::string now = progress(); now != seen) {
      seen = now;
      lastGain = Clock::now();
    }
  }
  // How the wait ended, for a failure's reading: level, stalled or out of time.
  const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settleStart);
  const std::string ending = std::string(level ? "level" : "not level") + " after " +
                             std::to_string(settled.count()) + " ms of catch-up, replicas' counts " + seen;
  for (Relay* by : {b_.get(), c_.get()}) {
    SCOPED_TRACE(by->name + ", " + ending);
    EXPECT_EQ(syncEvents(*by, *a_), wantSync);
    EXPECT_EQ(networkEvents(*by, *a_), wantEvents);
    EXPECT_EQ(ledger(*by), ledger(*a_));
    // A try that failed under load and was taken on a later one leaves its
    // conflict resolved; none may stay open.
    EXPECT_EQ(by->q("SELECT count(*) FROM relay_sync_conflicts WHERE status <> 'resolved'"), "0")
        << by->q("SELECT event_id, reason, status FROM relay_sync_conflicts WHERE status <> 'resolved' LIMIT 5");
    // Every stored event of A is projected (or skipped) here.
    EXPECT_EQ(by->q("SELECT count(*) FROM relay_sync_events WHERE applied_at IS NULL"), "0")
        << by->q("SELECT event_id, event_type, origin_node_id FROM relay_sync_events WHERE applied_at IS NULL"
                 " ORDER BY occurred_at LIMIT 5");
  }
  EXPECT_FALSE(wantSync.empty());
  EXPECT_FALSE(wantEvents.empty());
  RecordProperty("written", std::to_string(written[0] + written[1] + written[2] + written[3]));
}

}  // namespace
}  // namespace meshd_test
