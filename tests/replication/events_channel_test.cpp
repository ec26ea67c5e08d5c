// The network event channel between three running relays A, B and C, each over
// its own database, with the sync event worker on a 1 s interval: the long poll
// and entity tag of the pull route, a settlement of A reaching B and C by
// wakeup and pull, the anti-entropy routes, operations handed over once, a
// restarted relay catching up by itself, and refused network events.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

using json_text::text;

using meshd::frame::unixNowMicro;

// Polls the relay's database until the query answers want (a generous limit for a loaded machine).
bool eventually(Relay& r, const std::string& sql, const std::string& want, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (r.q(sql) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return r.q(sql) == want;
}

void appendEventOn(Relay& r, const std::string& id) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", r.url);
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = r.pool->acquire(ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(meshd::replication::appendRelaySyncEventTx(
      ctx, *tx, id, "RELAY_NOTE", Json::obj({{"source", "relay_note"}, {"event_type", "RELAY_NOTE"}}),
      "relay_note", id, ""));
  ASSERT_TRUE(tx->commit(ctx));
}

const std::map<std::string, std::string>& relaySwitches() {
  static const std::map<std::string, std::string> env = [] {
    auto e = kCertifiedLedgerSwitches;
    e["RELAY_SYNC_EVENT_WORKER_INTERVAL"] = "1s";
    // Short cluster leases (their timeouts plus 2 s), which a restarted relay
    // waits out before its first cycle.
    e["RELAY_SYNC_EVENT_WORKER_TIMEOUT"] = "5s";
    e["RELAY_SYNC_EVENT_MAINTENANCE_TIMEOUT"] = "5s";
    // Periodic anti-entropy stays out of the way unless a test asks for it, so
    // that what arrives quickly arrived by wakeup.
    e["RELAY_SYNC_PULL_IDLE_INTERVAL"] = "10m";
    return e;
  }();
  return env;
}

class EventsChannelThreeRelays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = std::make_unique<Relay>("events_ch_", "a", 0x91);
    b_ = std::make_unique<Relay>("events_ch_", "b", 0x92);
    c_ = std::make_unique<Relay>("events_ch_", "c", 0x93);
    for (Relay* r : {a_.get(), b_.get(), c_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *a_, all(), alice_);
    }
    a_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (Relay* r : {a_.get(), b_.get(), c_.get()}) {
      started_ = r->start(relaySwitches());
      if (!started_) return;
    }
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    c_.reset();
  }
  static std::vector<const Relay*> all() { return {a_.get(), b_.get(), c_.get()}; }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static Answer post(Relay& r, const std::string& path, const Json& body, Headers h = {}) {
    if (h.empty()) h = {{"Content-Type", "application/json"}};
    return r.node->request("POST", path, text(body), h);
  }
  // A POST that `from` signs for `to`.
  static Answer signedPost(Relay& from, Relay& to, const std::string& path, const Json& body) {
    return post(to, path, body, signedPeerHeaders(from, to, path, text(body)));
  }
  // A hand-over as a peer sends it: a receiver that could not record the
  // operation inside its deadline says so (503, nothing stored) and the sender
  // tries again; the operation id makes the retry the same operation.
  static Answer handOver(Relay& from, Relay& to, const std::string& path, const Json& body) {
    Answer r = signedPost(from, to, path, body);
    for (int tries = 1;
         tries < 3 && r.status == 503 && r.body.find("RELAY_OPERATION_NOT_PERSISTED") != std::string::npos;
         ++tries)
      r = signedPost(from, to, path, body);
    return r;
  }

  static std::unique_ptr<Relay> a_, b_, c_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_;
};
std::unique_ptr<Relay> EventsChannelThreeRelays::a_;
std::unique_ptr<Relay> EventsChannelThreeRelays::b_;
std::unique_ptr<Relay> EventsChannelThreeRelays::c_;
::testing::AssertionResult EventsChannelThreeRelays::started_ = ::testing::AssertionFailure();
const TestWallet EventsChannelThreeRelays::alice_ = testWallet(0x61);

TEST_F(EventsChannelThreeRelays, PullLongPollsAnEmptyDomainAndAnswersACurrentTagAtOnce) {
  const Json body = Json::obj({{"domains", Json::arr({"config"})}, {"wait_ms", 300}});
  auto t0 = Clock::now();
  auto waited = post(*c_, "/network/relay/events/pull", body);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(waited.status, 204) << waited.body;
  EXPECT_TRUE(waited.body.empty());
  EXPECT_GE(took, 300ms);
  const std::string tag = waited.headers.get("ETag");
  const std::string head = waited.headers.get("X-Orvek-Head-Hash");
  EXPECT_TRUE(head.starts_with("relay_events_head_")) << head;
  EXPECT_EQ(tag, "\"" + head + "\"");
  EXPECT_EQ(waited.headers.get("X-Meshd-Route-State"), "long-poll");
  EXPECT_FALSE(waited.headers.get("X-Meshd-Intentional-Wait-Ms").empty());
  EXPECT_TRUE(waited.headers.get("X-Meshd-Stages").starts_with("long_poll_wait="))
      << waited.headers.get("X-Meshd-Stages");

  // The current tag: 304 without waiting (no intentional wait reported),
  // however far behind the cursor is.
  auto cached = post(*c_, "/network/relay/events/pull", body,
                     {{"Content-Type", "application/json"}, {"If-None-Match", tag}});
  EXPECT_EQ(cached.status, 304) << cached.body;
  EXPECT_EQ(cached.headers.get("ETag"), tag);
  EXPECT_EQ(cached.headers.get("X-Orvek-Head-Hash"), head);
  EXPECT_TRUE(cached.headers.get("X-Meshd-Intentional-Wait-Ms").empty());
}

// A long poll waits without a handler thread: many of them at once leave the
// sync routes free, an event arriving ends the wait early, and a pull that
// does not wait answers without the long-poll headers.
TEST_F(EventsChannelThreeRelays, LongPollsHoldNoThreadAndEndWhenAnEventArrives) {
  // A pull that does not wait, however it says so, is a plain pull: it answers
  // without any of the four long-poll headers.
  struct NoWait {
    const char* name;
    std::string target;
    Json body;
  } noWaits[] = {
      {"body 0", "/network/relay/events/pull",
       Json::obj({{"domains", Json::arr({"longpoll_none"})}, {"wait_ms", 0}})},
      {"body text 0", "/network/relay/events/pull",
       Json::obj({{"domains", Json::arr({"longpoll_none"})}, {"wait_ms", "0"}})},
      {"query 0", "/network/relay/events/pull?wait_ms=0",
       Json::obj({{"domains", Json::arr({"longpoll_none"})}})},
      {"negative", "/network/relay/events/pull",
       Json::obj({{"domains", Json::arr({"longpoll_none"})}, {"wait_ms", -5}})},
      {"none", "/network/relay/events/pull", Json::obj({{"domains", Json::arr({"longpoll_none"})}})},
  };
  for (const auto& c : noWaits) {
    auto plain = post(*c_, c.target, c.body);
    EXPECT_EQ(plain.status, 204) << c.name << " " << plain.body;
    for (const char* h : {"X-Meshd-Intentional-Wait-Ms", "X-Meshd-Stages", "X-Meshd-Handler-Ms"})
      EXPECT_TRUE(plain.headers.get(h).empty()) << c.name << " " << h << ": " << plain.headers.get(h);
    EXPECT_NE(plain.headers.get("X-Meshd-Route-State"), "long-poll") << c.name;
    EXPECT_FALSE(plain.headers.get("ETag").empty()) << c.name;
  }

  // More waiting polls than the sync class has slots (16).
  // They arrive a little apart: what is measured is many polls waiting at
  // once, not a burst of arrivals, which a loaded machine may queue past the
  // sync class's admission wait.
  std::vector<std::jthread> polls;
  std::atomic<int> noContent{0};
  std::mutex otherMu;
  std::string other;  // the answers that were not 204, guarded by otherMu
  for (int i = 0; i < 24; ++i) {
    polls.emplace_back([&] {
      auto r = post(*c_, "/network/relay/events/pull",
                    Json::obj({{"domains", Json::arr({"longpoll_idle"})}, {"wait_ms", 3000}}));
      if (r.status == 204) {
        ++noContent;
      } else {
        std::lock_guard lock(otherMu);
        other += std::to_string(r.status) + " " + r.body + "\n";
      }
    });
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  auto exported = c_->node->request("GET", "/network/relay/sync/export?limit=1");
  auto head = c_->node->request("GET", "/network/relay/events/head");
  EXPECT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(head.status, 200) << head.body;
  EXPECT_LT(Clock::now() - t0, 2s);
  polls.clear();
  EXPECT_EQ(noContent.load(), 24) << other;

  // An event of the polled domain ends the wait well before its end.
  Answer woken;
  std::jthread waiter([&] {
    woken = post(*c_, "/network/relay/events/pull",
                 Json::obj({{"domains", Json::arr({"longpoll_probe"})}, {"wait_ms", 5000}}));
  });
  std::this_thread::sleep_for(300ms);
  const auto written = Clock::now();
  c_->exec(
      "INSERT INTO relay_event_log (event_hash, event_domain, payload, payload_hash)"
      " VALUES ('longpoll_probe_1', 'longpoll_probe', '{}', 'p')");
  waiter.join();
  EXPECT_LT(Clock::now() - written, 4s);
  ASSERT_EQ(woken.status, 200) << woken.body;
  EXPECT_NE(woken.body.find("longpoll_probe_1"), std::string::npos) << woken.body;
  EXPECT_EQ(woken.headers.get("X-Meshd-Route-State"), "long-poll");
}

TEST_F(EventsChannelThreeRelays, SettlementOfAReachesBAndCByWakeupAndTheHeadsAdvance) {
  const std::string bob = testWallet(0x62).walletID;
  auto sent = post(*a_, "/wallet/transfer", signedTransferBody(alice_, bob, "1250000000", unixNowMicro()));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string fromA =
      "SELECT count(*) > 0 FROM relay_event_log WHERE event_domain = 'settlement'"
      " AND source_peer_id = '" +
      a_->peerID() + "'";
  ASSERT_TRUE(eventually(*a_, fromA, "t"));
  const auto written = Clock::now();
  // No call from the test: A's wakeup makes B and C pull it.
  EXPECT_TRUE(eventually(*b_, fromA, "t")) << b_->node->log();
  EXPECT_TRUE(eventually(*c_, fromA, "t")) << c_->node->log();
  const auto arrived = Clock::now() - written;
  EXPECT_LT(arrived, 60s);
  std::printf("settlement event of A on B and C after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(arrived).count()));

  // A's own head is its log's id of its latest settlement event; B's and C's
  // head for A reach it and stay ids of A's log.
  const std::string headOfA = "SELECT last_event_id FROM relay_event_heads WHERE peer_id = '" + a_->peerID() +
                              "' AND event_domain = 'settlement'";
  const std::string ownHead = a_->q(headOfA);
  EXPECT_EQ(ownHead, a_->q("SELECT max(event_id) FROM relay_event_log WHERE event_domain = 'settlement'"
                           " AND source_peer_id = '" +
                           a_->peerID() + "'"));
  for (Relay* r : {b_.get(), c_.get()}) {
    const std::string reached = "SELECT COALESCE(max(last_event_id), 0) >= " + ownHead +
                                " FROM relay_event_heads WHERE peer_id = '" + a_->peerID() +
                                "' AND event_domain = 'settlement'";
    // A wakeup is best effort: one lost on a loaded machine (the event then
    // reaches this relay through the other one) is made good by the next
    // anti-entropy run of A, asked for here instead of waiting out the idle interval.
    if (!eventually(*r, reached, "t", 20s))
      (void)post(*r, "/network/relay/anti-entropy/run?dry_run=false", Json::obj({{"peer_url", a_->url}}));
    EXPECT_TRUE(eventually(*r, reached, "t")) << r->name << " head " << r->q(headOfA) << "\n"
                                              << r->node->log();
    EXPECT_EQ(a_->q("SELECT count(*) FROM relay_event_log WHERE event_id = " + r->q(headOfA)), "1")
        << r->name;
  }

  auto status = b_->node->request("GET", "/network/relay/anti-entropy/status");
  ASSERT_EQ(status.status, 200) << status.body;
  Json doc = parseBody(status);
  EXPECT_EQ(member(doc, "schema"), Json("orvek.relay.anti_entropy.status.v1"));
  bool converged = false;
  for (const Json& run : member(doc, "runs").as_array()) {
    if (member(run, "peer_url") == Json(a_->url) && member(run, "status") == Json("converged") &&
        text(member(run, "pulled_events")) != "0")
      converged = true;
  }
  EXPECT_TRUE(converged) << status.body;
  EXPECT_EQ(text(member(member(doc, "counts"), "relay_event_ranges")), "0");
  EXPECT_TRUE(member(doc, "heads").is_array());

  auto head = b_->node->request("GET", "/network/relay/events/head");
  ASSERT_EQ(head.status, 200) << head.body;
  Json h = parseBody(head);
  EXPECT_EQ(member(h, "schema"), Json("orvek.relay.events.head.v1"));
  EXPECT_EQ(member(h, "local_peer"), Json(b_->url));
  EXPECT_NE(text(member(member(h, "event_counts"), "relay_event_log")), "0");
}

TEST_F(EventsChannelThreeRelays, AntiEntropyRunRouteNeedsAKnownPeerAndADryRunCallsNobody) {
  auto none = post(*a_, "/network/relay/anti-entropy/run", Json::object());
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(text(parseBody(none)), R"({"error":"peer is required","ok":false})");
  auto stranger =
      post(*a_, "/network/relay/anti-entropy/run", Json::obj({{"peer", "http://198.51.100.20/"}}));
  EXPECT_EQ(stranger.status, 400) << stranger.body;
  EXPECT_EQ(member(parseBody(stranger), "ok"), Json(false));
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_anti_entropy_runs WHERE peer_url = 'http://198.51.100.20/'"),
            "0");

  // A dry run of a peer that is down: planned, never a failed call, and not recorded.
  Relay down("events_ch_", "down", 0x94);
  for (Relay* r : {a_.get()})
    r->exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('down', 'relay', '" +
        std::string(32, 'O') + "', '" + std::string(32, 'O') + "', 'k', '" + down.url +
        "', 'active', 'verified')");
  auto planned = post(*a_, "/network/relay/anti-entropy/run", Json::obj({{"peer_url", down.url}}));
  ASSERT_EQ(planned.status, 202) << planned.body;
  Json p = parseBody(planned);
  EXPECT_EQ(member(p, "status"), Json("planned"));
  EXPECT_EQ(member(p, "dry_run"), Json(true));
  EXPECT_EQ(member(p, "destructive_sync"), Json(false));
  EXPECT_EQ(text(member(p, "pulled_events")), "0");
  EXPECT_TRUE(member(p, "run_id").is_null()) << planned.body;
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_anti_entropy_runs WHERE peer_url = '" + down.url + "'"), "0");
  // The same for real: the call fails and says so.
  auto real = post(*a_, "/network/relay/anti-entropy/run?dry_run=false", Json::obj({{"peer_url", down.url}}));
  ASSERT_EQ(real.status, 202) << real.body;
  EXPECT_EQ(member(parseBody(real), "status"), Json("failed")) << real.body;
  EXPECT_EQ(
      a_->q(
          "SELECT status, dry_run, pulled_events, conflicts FROM relay_anti_entropy_runs WHERE peer_url = '" +
          down.url + "' ORDER BY run_id"),
      "failed|f|0|1");
  a_->exec("DELETE FROM network_nodes WHERE node_id = 'down'");
}

TEST_F(EventsChannelThreeRelays, OperationsAreHandedOverOnceAndARestartedRelayCatchesUp) {
  const std::string path = "/network/relay/operation/ingest";
  const Json op = Json::obj({{"operation", "spend_ticket_use"}, {"wallet_id", alice_.walletID}, {"n", 1}});
  for (int i = 0; i < 2; ++i) {
    auto r = handOver(*a_, *b_, path, op);
    ASSERT_EQ(r.status, 202) << r.body;
    Json body = parseBody(r);
    EXPECT_EQ(member(body, "persisted"), Json(true)) << r.body;
    EXPECT_EQ(member(body, "origin_peer_id"), Json(a_->peerID()));
    EXPECT_EQ(member(body, "status"), Json("accepted_pending"));
  }
  const std::string id = *meshd::frame::stablePayloadID("operation", op);
  EXPECT_EQ(b_->q("SELECT count(*), min(origin_peer_id), min(operation_type) FROM relay_operations"
                  " WHERE operation_id = '" +
                  id + "'"),
            "1|" + a_->peerID() + "|spend_ticket_use");
  // No peer carries out a spend ticket's use: B keeps the record, serves no event of it.
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_event_log WHERE operation_id = '" + id + "'"), "0");
  // Unsigned: refused, nothing stored.
  auto refused = post(*b_, path, Json::obj({{"operation_id", "forged-op"}}));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_operations WHERE operation_id = 'forged-op'"), "0");

  // B is down while A takes a hundred operations from C and writes a hundred
  // sync events. Operations of a type no peer carries out are never served,
  // so B opens no conflict for them, and only the sync events arrive.
  b_->node->signal(SIGTERM);
  ASSERT_EQ(b_->node->wait_exit(), 0) << b_->node->log();
  for (int i = 0; i < 100; ++i) {
    auto r = handOver(
        *c_, *a_, path,
        Json::obj({{"operation_id", "catchup-" + std::to_string(i)}, {"operation", "spend_ticket_use"}}));
    ASSERT_EQ(r.status, 202) << r.body;
    appendEventOn(*a_, "catchup_" + std::to_string(i));
  }
  // The stopped process's cluster leases run out first (30 s for anti-entropy).
  auto env = relaySwitches();
  env["RELAY_SYNC_PULL_IDLE_INTERVAL"] = "1s";
  ASSERT_TRUE(b_->start(env));
  EXPECT_TRUE(eventually(*b_, "SELECT count(*) FROM relay_sync_events WHERE event_id LIKE 'catchup\\_%'",
                         "100", 150s));
  // B's head for A follows whatever A does serve in that domain (nothing at all when
  // A served no operation event: then B holds no head above 0 for it).
  const std::string lastOfA =
      a_->q("SELECT COALESCE(max(event_id), 0) FROM relay_event_log WHERE event_domain = 'operation'");
  EXPECT_TRUE(eventually(*b_,
                         "SELECT COALESCE(max(last_event_id), 0) FROM relay_event_heads WHERE peer_id = '" +
                             a_->peerID() + "' AND event_domain = 'operation'",
                         lastOfA, 150s))
      << "A's last operation event " << lastOfA << "\n" << b_->node->log();
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_event_log WHERE operation_id LIKE 'catchup-%'"), "0");
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_operations WHERE operation_id LIKE 'catchup-%'"), "0");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_event_log WHERE operation_id LIKE 'catchup-%'"), "0");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_operations WHERE operation_id LIKE 'catchup-%'"), "100");
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_conflicts WHERE entity_type = 'relay_network_event'"
                  " AND status = 'open'"),
            "0");
}

TEST_F(EventsChannelThreeRelays, EventsApplyRefusesHashesThatAreNotTheContents) {
  const std::string path = "/network/relay/events/apply";
  const Json payload = Json::obj({{"event_type", "settlement_batch_applied"}, {"batch_id", "apply-mend-1"}});
  const std::string payloadHash = *meshd::frame::stablePayloadID("settlement_payload", payload);
  const std::string eventHash =
      *meshd::frame::stablePayloadID("settlement_event", Json::obj({{"type", "settlement_batch_applied"},
                                                                    {"batch_id", "apply-mend-1"},
                                                                    {"payload_hash", payloadHash}}));
  Json genuine = Json::obj({{"event_id", 7},
                            {"event_hash", eventHash},
                            {"event_domain", "settlement"},
                            {"source_peer_id", a_->peerID()},
                            {"operation_id", "apply-mend-1"},
                            {"payload_hash", payloadHash},
                            {"payload", payload}});
  // The genuine event's hash over another payload: refused, so the genuine one still lands.
  Json forged = genuine;
  forged["payload"] = Json::obj({{"event_type", "settlement_batch_applied"}, {"batch_id", "other"}});
  Json wrongPayloadHash = genuine;
  wrongPayloadHash["payload_hash"] = "payload_000000000000000000000000";
  Json body = Json::obj({{"items", Json::arr({forged, wrongPayloadHash, "not an object"})}});
  auto refused = signedPost(*a_, *c_, path, body);
  EXPECT_EQ(refused.status, 409) << refused.body;
  Json r = parseBody(refused);
  EXPECT_EQ(member(r, "ok"), Json(false));
  EXPECT_EQ(member(member(r, "result"), "status"), Json("conflict"));
  EXPECT_EQ(text(member(member(r, "result"), "conflicts")), "3");
  EXPECT_EQ(c_->q("SELECT count(*) FROM relay_event_log WHERE event_hash = '" + eventHash + "'"), "0");

  body = Json::obj({{"items", Json::arr({genuine, genuine})}});
  auto applied = signedPost(*a_, *c_, path, body);
  ASSERT_EQ(applied.status, 202) << applied.body;
  Json result = member(parseBody(applied), "result");
  EXPECT_EQ(text(result), R"({"applied":2,"conflicts":0,"duplicates":1,"received":2,"status":"applied"})");
  EXPECT_EQ(
      c_->q("SELECT count(*), min(payload_hash) FROM relay_event_log WHERE event_hash = '" + eventHash + "'"),
      "1|" + payloadHash);
  // An item's event_id is the serving relay's: the apply moves no head.
  EXPECT_EQ(c_->q("SELECT count(*) FROM relay_event_heads WHERE last_event_id = 7"), "0");

  auto unsigned_ = post(*c_, path, body);
  EXPECT_EQ(unsigned_.status, 403) << unsigned_.body;

  // An event whose effect this node cannot carry out is stored but refused,
  // and so is every later delivery of it: a puller's head must not move past it.
  const Json stuckPayload =
      Json::obj({{"event_type", "settlement_kind_unknown_here"}, {"batch_id", "apply-mend-2"}});
  const std::string stuckPayloadHash = *meshd::frame::stablePayloadID("settlement_payload", stuckPayload);
  Json stuck =
      Json::obj({{"event_id", 8},
                 {"event_hash", *meshd::frame::stablePayloadID(
                                    "settlement_event", Json::obj({{"type", "settlement_kind_unknown_here"},
                                                                   {"batch_id", "apply-mend-2"},
                                                                   {"payload_hash", stuckPayloadHash}}))},
                 {"event_domain", "settlement"},
                 {"source_peer_id", a_->peerID()},
                 {"operation_id", "apply-mend-2"},
                 {"payload_hash", stuckPayloadHash},
                 {"payload", stuckPayload}});
  for (int delivery = 1; delivery <= 2; ++delivery) {
    SCOPED_TRACE(delivery);
    auto again = signedPost(*a_, *c_, path, Json::obj({{"items", Json::arr({stuck})}}));
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(text(member(member(parseBody(again), "result"), "conflicts")), "1") << again.body;
  }
}

// Network events a proven peer (B) hands C that C has no check for, or that
// are a genuine event relayed with a field the peer chose: each refused or a
// repeat, no row of them in any relay's log, no operation record changed,
// and an open conflict on C for each refusal.
TEST_F(EventsChannelThreeRelays, EventsWithoutACheckAreRefusedAndGenuineOnesAreNotCopied) {
  const std::string path = "/network/relay/events/apply";
  // A genuine settlement of A's, on C.
  const std::string bob = testWallet(0x63).walletID;
  ASSERT_EQ(post(*a_, "/wallet/transfer", signedTransferBody(alice_, bob, "1260000000", unixNowMicro())).status,
            200);
  const std::string certified = "SELECT payload::text FROM relay_event_log WHERE event_domain = 'settlement'"
                                " AND payload->>'event_type' = 'certified_wallet_transfer_applied'"
                                " AND payload->>'to_wallet_id' = '" + bob + "'";
  ASSERT_TRUE(eventually(*c_, "SELECT count(*) FROM (" + certified + ") s", "1", 90s)) << c_->node->log();
  auto settlement = platform::json::parse(c_->q(certified));
  ASSERT_TRUE(settlement && settlement->is_object());
  // A genuine operation on C, handed over by A.
  const std::string genuineOp = "genuine-op-" + std::to_string(unixNowMicro());
  ASSERT_EQ(handOver(*a_, *c_, "/network/relay/operation/ingest",
                     Json::obj({{"operation_id", genuineOp}, {"operation", "spend_ticket_use"}, {"n", 1}}))
                .status,
            202);
  const std::string opRow = "SELECT origin_peer_id || '|' || lifecycle_state || '|' || payload_hash FROM"
                            " relay_operations WHERE operation_id = '" + genuineOp + "'";
  const std::string opBefore = c_->q(opRow);
  ASSERT_NE(opBefore, "");

  auto item = [](const std::string& domain, const std::string& op, const std::string& source, const Json& p,
                 const std::string& state = "") {
    Json it = Json::obj({{"event_domain", domain}, {"source_peer_id", source}, {"payload", p}});
    if (!op.empty()) it["operation_id"] = op;
    if (!state.empty()) it["lifecycle_state"] = state;
    return it;
  };
  struct Case {
    std::string name;
    Json item;
    std::string reason;  // the refusal's, empty for a repeat of the genuine event
  };
  const Json identity = Json::obj({{"operation_type", "wallet_identity_registered"},
                                   {"wallet_id", alice_.walletID},
                                   {"sign_public_key", alice_.signKey}});
  const std::vector<Case> cases = {
      {"an operation type carried out nowhere, new id",
       item("operation", "forged-op-new", b_->peerID(), Json::obj({{"operation", "spend_ticket_use"}, {"n", 9}})),
       "operation_not_carried_out"},
      {"an operation type carried out nowhere, the genuine operation's id",
       item("operation", genuineOp, a_->peerID(), Json::obj({{"operation", "spend_ticket_use"}, {"x", "pwned"}}),
            "rejected"),
       "operation_not_carried_out"},
      {"an identity under another operation's id", item("operation", genuineOp, a_->peerID(), identity),
       "operation_id_not_the_record"},
      {"an identity in a state its writer never writes",
       item("operation", "wallet_identity:" + alice_.walletID, a_->peerID(), identity, "rejected"),
       "operation_lifecycle_not_the_origin"},
      {"governance", item("governance", "vote-x", b_->peerID(), Json::obj({{"result_hash", "r"}})),
       "event_domain_not_carried_out"},
      {"config", item("config", "cfg-x", b_->peerID(), Json::obj({{"certificate_id", "c"}})),
       "event_domain_not_carried_out"},
      {"an unknown domain", item("zzz", "z", b_->peerID(), Json::obj({{"k", "v"}})),
       "event_domain_not_carried_out"},
      {"the genuine settlement without its operation id", item("settlement", "", b_->peerID(), *settlement), ""},
      {"the genuine settlement under another operation id",
       item("settlement", "another-batch", b_->peerID(), *settlement), ""},
  };
  std::vector<std::string> forged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = meshd::replication::relayNetworkEventIdentityOf(
        member(c.item, "event_domain").as_string(),
        member(c.item, "operation_id").is_string() ? member(c.item, "operation_id").as_string() : "",
        member(c.item, "source_peer_id").as_string(), member(c.item, "payload"));
    ASSERT_TRUE(id);
    auto r = signedPost(*b_, *c_, path, Json::obj({{"items", Json::arr({c.item})}}));
    const Json result = member(parseBody(r), "result");
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(text(member(result, "duplicates")), "1") << r.body;
      EXPECT_EQ(c_->q("SELECT count(*) FROM relay_event_log WHERE payload_hash = '" + id->payloadHash + "'"), "1");
      continue;
    }
    forged.push_back(id->eventHash);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(text(member(result, "refused")), "1") << r.body;
    EXPECT_EQ(c_->q("SELECT status || '|' || reason FROM relay_sync_conflicts WHERE event_id = 'network_event_" +
                    id->eventHash + "'"),
              "open|" + c.reason);
  }
  // Whatever C took would reach A and B with their next pulls of C.
  for (Relay* r : {a_.get(), b_.get()})
    (void)post(*r, "/network/relay/anti-entropy/run?dry_run=false", Json::obj({{"peer_url", c_->url}}));
  for (Relay* r : {a_.get(), b_.get(), c_.get()}) {
    SCOPED_TRACE(r->name);
    for (const auto& h : forged)
      EXPECT_EQ(r->q("SELECT count(*) FROM relay_event_log WHERE event_hash = '" + h + "'"), "0") << h;
    EXPECT_EQ(r->q("SELECT count(*) FROM relay_event_log WHERE event_domain NOT IN ('operation', 'settlement')"
                   " AND source_peer_id = '" + b_->peerID() + "'"),
              "0");
    EXPECT_EQ(r->q("SELECT count(*) FROM relay_operations WHERE operation_id = 'forged-op-new'"), "0");
  }
  EXPECT_EQ(c_->q(opRow), opBefore);
}

}  // namespace
// A replica that only pulls on its own (wakeups ignored) and idles 20 s
// between runs: after a run that pulled events it looks again soon, so an
// event written just after it arrives within seconds, not an idle interval.
TEST(EventsChannelIdlePull, ARunThatPulledEventsIsFollowedSoonByAnother) {
  Relay a("events_idle_", "a", 0xa1);
  Relay b("events_idle_", "b", 0xa2);
  const TestWallet alice = testWallet(0x71);
  std::vector<const Relay*> both{&a, &b};
  for (Relay* r : {&a, &b}) {
    auto db = r->database();
    ASSERT_TRUE(db) << db.message();
    certifiedNetworkRows(*r, a, both, alice);
  }
  a.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  auto env = relaySwitches();
  env["RELAY_SYNC_PULL_IDLE_INTERVAL"] = "20s";
  auto up = a.start(env);
  ASSERT_TRUE(up) << up.message();
  env["RELAY_SYNC_WAKEUP_PULL_ENABLED"] = "0";
  up = b.start(env);
  ASSERT_TRUE(up) << up.message();
  const std::string bob = testWallet(0x72).walletID;
  auto settledOn = [&](Relay& r, int64_t n) {
    return "SELECT count(*) >= " + std::to_string(n) +
           " FROM relay_event_log WHERE event_domain = 'settlement' AND source_peer_id = '" + a.peerID() +
           "'";
  };
  auto transfer = [&](const std::string& amount) {
    auto sent = a.node->request("POST", "/wallet/transfer",
                                text(signedTransferBody(alice, bob, amount, unixNowMicro())),
                                {{"Content-Type", "application/json"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
  };
  const std::string ofA =
      "SELECT count(*) FROM relay_event_log WHERE event_domain = 'settlement'"
      " AND source_peer_id = '" +
      a.peerID() + "'";
  transfer("1250000000");
  ASSERT_TRUE(eventually(a, settledOn(a, 1), "t"));
  const int64_t first = std::stoll(a.q(ofA));
  ASSERT_TRUE(eventually(b, settledOn(b, first), "t", 90s)) << b.node->log();
  // Just after B's run took the first transfer's events.
  transfer("1250000010");
  ASSERT_TRUE(eventually(a, settledOn(a, first + 1), "t"));
  const auto written = Clock::now();
  EXPECT_TRUE(eventually(b, settledOn(b, std::stoll(a.q(ofA))), "t", 60s)) << b.node->log();
  const auto took = Clock::now() - written;
  EXPECT_LT(took, 12s) << "the second transfer's events reached B only after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A relay whose peer sends it no wakeups and whose anti-entropy idles ten
// minutes between runs: its head probe finds the peer's own head above the
// one it recorded and pulls the peer at once, within about a head interval.
TEST(EventsChannelHeadProbe, ARelayPullsAPeerWhoseHeadRoseWithoutAWakeup) {
  Relay a("events_head_", "a", 0xa3);
  Relay b("events_head_", "b", 0xa4);
  const TestWallet alice = testWallet(0x73);
  std::vector<const Relay*> both{&a, &b};
  for (Relay* r : {&a, &b}) {
    auto db = r->database();
    ASSERT_TRUE(db) << db.message();
    certifiedNetworkRows(*r, a, both, alice);
  }
  a.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  auto env = relaySwitches();
  env["RELAY_SYNC_WAKEUP_ENABLED"] = "0";
  auto up = a.start(env);
  ASSERT_TRUE(up) << up.message();
  env["RELAY_SYNC_HEAD_INTERVAL"] = "1s";
  up = b.start(env);
  ASSERT_TRUE(up) << up.message();

  const std::string fromA =
      " FROM relay_event_log WHERE event_domain = 'settlement' AND source_peer_id = '" + a.peerID() + "'";
  const std::string ofA = "SELECT count(*)" + fromA;
  auto sent = a.node->request(
      "POST", "/wallet/transfer",
      text(signedTransferBody(alice, testWallet(0x74).walletID, "1250000000", unixNowMicro())),
      {{"Content-Type", "application/json"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(eventually(a, "SELECT count(*) > 0" + fromA, "t"));
  const std::string held = a.q(ofA);
  EXPECT_TRUE(eventually(b, ofA, held, 30s)) << b.node->log();
  // B's head for A is A's own head, an id of A's log.
  const std::string headOfA = "SELECT COALESCE(max(last_event_id), 0) FROM relay_event_heads WHERE peer_id = '" +
                              a.peerID() + "' AND event_domain = 'settlement'";
  EXPECT_TRUE(eventually(b, headOfA, a.q(headOfA), 30s)) << b.node->log();
}

}  // namespace meshd_test
