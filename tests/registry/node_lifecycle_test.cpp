// The node lifecycle over a real database, lattix and loopback HTTPS
// readiness answers: the allowed moves and their entries, governance removal,
// the readiness rules of relays and storage nodes, the drain proof, the
// status-report signature, and the heartbeat decorations of listings.
#include "meshd/registry/lifecycle/node_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/store.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/governance/governance_test_support.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/tls_front.h"

namespace meshd::registry {
namespace {

using frame::member;
using frame::test_support::dbTestContext;
using governance::test_support::Signer;
using Json = platform::json::Json;

// A value that cannot be encoded yields a marker string instead of a dereferenced empty result, so
// the comparison in the test fails with readable text.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Malformed input is a non-fatal failure that prints the text. The caller then goes on with a
// default Json, so a typo in a test literal shows up here as well as in the later comparison.
Json parse(std::string_view s) {
  auto v = platform::json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : Json();
}

// Readiness answers by request path, served over one loopback HTTPS front.
class ReadinessServer {
 public:
  // The certificate has to exist before the front starts, and the handler is installed before the
  // first connection can arrive. The handler keeps a pointer to this object, so the object must
  // stay where it is while the front runs.
  bool start() {
    if (!front_.makeCertificate()) return false;
    front_.answerWith([this](const std::string& path) {
      std::lock_guard lock(mu_);
      // Requests to unknown paths are counted too, before the lookup. An unchanged counter
      // therefore means that no request reached the front, not merely that none was answered well.
      ++requests_;
      auto it = answers_.find(path);
      if (it == answers_.end()) return raw(404, "{}");
      return raw(it->second.first, it->second.second);
    });
    return front_.start(idle_);
  }
  // A later call for the same path replaces the earlier answer. Tests use this to turn one
  // endpoint from failing to ready between two probes.
  void set(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, body};
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // A base URL whose probes land under /<name>.
  std::string base(const std::string& name) const {
    // The trailing slash matters to callers that append an endpoint name directly:
    // base("nothing-here") + "readyz" asks for /nothing-here/readyz, the form of key that set()
    // stores.
    return "https://127.0.0.1:" + std::to_string(front_.port()) + "/" + name + "/";
  }
  std::string certFile() const { return front_.certFile(); }

 private:
  static std::string raw(int status, const std::string& body) {
    // Content-Length is computed from the body, so an empty body is announced as 0, and
    // Connection: close ends the exchange after one answer. The reason phrase is a filler.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  meshd_test::MeshdProcess idle_;  // never started: every path is answered here
  meshd_test::TLSFront front_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  int requests_ = 0;
};

class NodeLifecycle : public ::testing::Test {
 protected:
  // One server, with its certificate, serves the whole suite. Its answers and its request counter
  // carry over from test to test, so tests use node ids of their own and compare the counter with
  // an earlier reading rather than with a fixed number.
  static void SetUpTestSuite() {
    server_ = new ReadinessServer();
    serverStarted_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(serverStarted_) << "openssl or the HTTPS front failed";
    env_.set("RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", "1");
    env_.set("RELAY_REGISTRY_CHALLENGE_CA_FILE", server_->certFile());
    // In dev mode an unsigned status report is accepted, so a value inherited from the environment
    // would defeat the signature refusals.
    env_.unset("RELAY_REGISTRY_DEV_MODE");
    frame::test_support::connect(app_, "registry_node_lifecycle");
    // A fatal assertion inside a helper returns only from that helper. Without this check SetUp
    // would go on to build the store on an app that has no database connection.
    if (HasFatalFailure()) return;
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.RequestLimit = std::chrono::seconds(20);
    // The traffic state is built from the configuration, so it comes after the PQ settings are
    // filled in.
    app_.traffic = traffic::newState(app_.cfg);
    store_ = networkRegistryStore(app_);
  }

  // A stored node of the type and status, probed under /<id>.
  NetworkNodeRecord node(const std::string& id, const std::string& status, const std::string& type = "relay",
                         const Signer* key = nullptr) {
    NetworkNodeRecord n;
    n.NodeID = id;
    n.NodeType = type;
    n.OwnerWalletID = std::string(32, 'o');
    // The wallet is 32 characters long and ends in the last character of the id, so "drain-p1" and
    // "drain-p2" get different wallets while ids with the same ending share one. An empty id would
    // make back() undefined.
    n.NodeWalletID = std::string(31, 'n') + id.back();
    // Without a signer the key is only a distinct text per node. Tests that verify signatures must
    // pass a Signer, whose public key is then stored.
    n.SignPubkey = key ? key->key : "key-" + id;
    n.BaseURL = server_->base(id);
    n.ProtocolVersion = "3";
    n.CryptoProfile = "qor-pq-v1";
    n.Status = status;
    n.JoinFeeUnits = "0";
    n.JoinFeeStatus = "dev_bypassed";
    n.ChallengeStatus = "verified";
    n.CreatedAt = 1000;
    // The fixed time 1000 is the mark of an untouched row: later checks for 1000 prove that a
    // refused or needless move wrote nothing.
    n.UpdatedAt = 1000;
    // The helper returns a value, so it cannot use ASSERT. A failed insert is reported but the
    // record is still returned, and the checks that follow may then fail as a consequence.
    auto st = store_->UpsertNode(dbTestContext(), n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // Columns come back joined by "|" and rows by ";", which is the form of the expected strings in
  // the tests.
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  // This reads every status-change entry of the database, not those of one node, so comparing the
  // whole text also proves that no extra entry was written.
  std::string entries() {
    return q(
        "SELECT payload_json->>'from_status', payload_json->>'to_status', signer_wallet_id"
        " FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED' ORDER BY revision");
  }
  // A missing entry hash reads as empty, so an untouched node shows as "pending||1000". The time
  // is floored to whole seconds so that it compares as an integer.
  std::string row(const std::string& id) {
    return q(
        "SELECT status, COALESCE(system_entry_hash, ''), floor(extract(epoch FROM updated_at))::bigint"
        " FROM network_nodes WHERE node_id = '" +
        id + "'");
  }
  void ready(const std::string& id, const std::string& body = R"({"ready":true})") {
    server_->set("/" + id + "/readyz", 200, body);
  }

  static ReadinessServer* server_;
  static bool serverStarted_;
  frame::test_support::EnvGuard env_;
  frame::App app_;
  std::unique_ptr<NetworkRegistryStore> store_;
};
ReadinessServer* NodeLifecycle::server_ = nullptr;
bool NodeLifecycle::serverStarted_ = false;

TEST_F(NodeLifecycle, OnlyTheFourOperationalMovesAreMadeAndEachIsRecordedFirst) {
  struct Case {
    const char* from;
    const char* to;
    bool moves;
  } cases[] = {
      {"syncing", "active", true},   {"active", "draining", true},          {"draining", "offline", true},
      {"offline", "syncing", true},  {"active", "syncing", false},          {"draining", "active", false},
      {"offline", "active", false},  {"syncing", "draining", false},        {"offline", "removed", false},
      {"pending", "syncing", false}, {"approval_pending", "active", false},
  };
  int i = 0;
  // Collects the entries that the allowed moves should leave. Refused moves add nothing, so the
  // comparison after the loop also shows that they left no entry behind.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + "->" + c.to);
    // Each case gets a node of its own, so a move made in one case cannot change the starting
    // status of the next.
    const std::string id = "move-" + std::to_string(i++);
    NetworkNodeRecord n = node(id, c.from);
    // The reason is padded with blanks on purpose: the stored payload below holds "maintenance",
    // so the transition trims it.
    auto moved = transitionNetworkNodeStatus(app_, dbTestContext(), *store_, n, c.to, "  maintenance ",
                                             Json::obj({{"reported_at", 1700000000}}), n.NodeWalletID, 2000);
    if (!c.moves) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().message(),
                std::string("invalid node status transition ") + c.from + " -> " + c.to);
      EXPECT_EQ(row(id), std::string(c.from) + "||1000");
      continue;
    }
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->Status, c.to);
    EXPECT_EQ(moved->UpdatedAt, 2000);
    // The row must carry the hash of the entry that recorded the move. For the first case, syncing
    // to active, it reads "active|<hash>|2000" and the list gains "syncing|active|" followed by
    // the node's wallet.
    EXPECT_EQ(row(id), std::string(c.to) + "|" + moved->SystemEntryHash + "|2000");
    expected += (expected.empty() ? "" : ";") + std::string(c.from) + "|" + c.to + "|" + n.NodeWalletID;
    // The jsonb minus operator drops the evidence key, so the rest of the payload and the evidence
    // are compared separately. PostgreSQL prints jsonb keys by length and then by bytes, which is
    // why "reason" comes first and "from_status" last.
    EXPECT_EQ(q("SELECT payload_json - 'evidence', payload_json->'evidence' FROM system_chain_entries"
                " WHERE entry_hash = '" +
                moved->SystemEntryHash + "'"),
              R"({"reason": "maintenance", "node_id": ")" + id +
                  R"(", "node_type": "relay", "to_status": ")" + c.to + R"(", "from_status": ")" + c.from +
                  R"("}|{"reported_at": 1700000000})");
  }
  EXPECT_EQ(entries(), expected);

  // The target status already held: no entry, the node as it was.
  NetworkNodeRecord same = node("move-same", "draining");
  auto kept = transitionNetworkNodeStatus(app_, dbTestContext(), *store_, same, "draining", "r",
                                          Json::object(), same.NodeWalletID, 3000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->UpdatedAt, 1000);
  EXPECT_EQ(entries(), expected);
}

TEST_F(NodeLifecycle, ARowMovedMeanwhileIsAConflictAfterTheEntry) {
  NetworkNodeRecord n = node("raced", "active");
  // The row moves to offline at 1500 while n still says active. The move asked for below is judged
  // by that stale copy, so active to draining is allowed and its entry is written before the row
  // turns out to be different.
  ASSERT_TRUE(store_->UpdateNodeStatus(dbTestContext(), "raced", "active", "offline", "", 1500));
  auto moved = transitionNetworkNodeStatus(app_, dbTestContext(), *store_, n, "draining", "r", Json::object(),
                                           n.NodeWalletID, 2000);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "network node status changed concurrently");
  EXPECT_EQ(row("raced"), "offline||1500");
  // The entry stays although the row did not follow it. An entry alone is therefore no proof that
  // the node reached the status it names.
  EXPECT_EQ(entries(), "active|draining|" + n.NodeWalletID);
}

TEST_F(NodeLifecycle, GovernanceRemovesOnlyAnOfflineNode) {
  NetworkNodeRecord gone = node("rm-removed", "removed");
  // A node that is already removed comes back unchanged and without an error, so repeating a
  // removal does no harm. The empty entry list checked further down covers this call too.
  auto same = removeOfflineNetworkNode(app_, dbTestContext(), *store_, gone, "r", "vote-1", "signer", 2000);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->UpdatedAt, 1000);
  NetworkNodeRecord active = node("rm-active", "active");
  auto refused =
      removeOfflineNetworkNode(app_, dbTestContext(), *store_, active, "r", "vote-1", "signer", 2000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid governance node removal from status active");
  EXPECT_EQ(entries(), "");

  NetworkNodeRecord off = node("rm-offline", "offline");
  const std::string signer(32, 'g');
  // Offline to removed is refused on the ordinary transition path and succeeds only through this
  // function. The reason and the vote id are trimmed, and the entry is signed for the given
  // wallet, not for the node's own.
  auto removed =
      removeOfflineNetworkNode(app_, dbTestContext(), *store_, off, " abuse ", " vote-9 ", signer, 2500);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(row("rm-offline"), "removed|" + removed->SystemEntryHash + "|2500");
  EXPECT_EQ(entries(), "offline|removed|" + signer);
  EXPECT_EQ(q("SELECT payload_json->>'reason', payload_json->'evidence' FROM system_chain_entries"
              " WHERE entry_type = 'NODE_STATUS_CHANGED'"),
            R"(abuse|{"vote_id": "vote-9"})");
}

// As the cases show, either "ready" or "ok" makes an answer ready. A boolean true or the texts
// "true", "T" and "1" count, while "yes" and the number 1 do not. For sync, "sync_ready" is
// accepted as well, but a "snapshot_consistent" of false or "False" overrules the rest; "maybe"
// and 0 do not overrule it.
TEST(NodeReadinessRules, FlagsOfServingAndSyncAnswers) {
  struct Case {
    const char* answer;
    bool ready;
    bool sync;
  } cases[] = {
      {R"({"ok":"true"})", true, true},
      {R"({"ready":"yes"})", false, false},
      {R"({"ready":"yes","ok":true})", true, true},
      {R"({"ready":"T"})", true, true},
      {R"({"ready":1})", false, false},
      {R"({"sync_ready":"1"})", false, true},
      {R"({"ready":true,"snapshot_consistent":"False"})", true, false},
      {R"({"ready":true,"snapshot_consistent":false})", true, false},
      {R"({"ready":true,"snapshot_consistent":"maybe"})", true, true},
      {R"({"ready":true,"snapshot_consistent":0})", true, true},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    Json a = parse(c.answer);
    EXPECT_EQ(readinessTrue(a), c.ready) << c.answer;
    EXPECT_EQ(syncReadinessTrue(a), c.sync) << c.answer;
  }
}

TEST_F(NodeLifecycle, ReadinessProbesOfRelaysAndStorageNodes) {
  // The answer passes through "ok", since "yes" is no true value. The proof keeps the flags but
  // drops the numeric status and the nested detail, and a relay needs no sync endpoint: none is
  // set here.
  ready("probe-relay", R"({"ok":"true","status":200,"ready":"yes","detail":{"x":1},"sync_ready":false})");
  auto relay = probeNodeReadiness(app_, dbTestContext(), node("probe-relay", "syncing"));
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(text(*relay), R"({"serving":{"ok":"true","ready":"yes","sync_ready":false}})");

  struct Case {
    const char* name;
    int status;
    const char* serving;
    int syncStatus;
    const char* sync;
    bool passes;
  } storage[] = {
      {"st-both", 200, R"({"ready":true,"status":"ok"})", 200, R"({"sync_ready":"true"})", true},
      {"st-maybe", 200, R"({"ready":true})", 200, R"({"ready":true,"snapshot_consistent":"maybe"})", true},
      {"st-inconsistent", 200, R"({"ready":true})", 200, R"({"ready":true,"snapshot_consistent":"False"})",
       false},
      {"st-no-sync", 200, R"({"ready":true})", 503, R"({"ready":true})", false},
      {"st-not-serving", 200, R"({"ready":"yes"})", 200, R"({"ready":true})", false},
      {"st-empty", 204, "", 200, R"({"ready":true})", false},
      {"st-list", 200, R"([{"ready":true}])", 200, R"({"ready":true})", false},
  };
  // A storage node must pass both endpoints. In st-no-sync the 503 decides although its body
  // claims to be ready, and in st-not-serving a good sync answer does not make up for the serving
  // one. An empty 204 and a JSON list fail as well.
  for (const auto& c : storage) {
    SCOPED_TRACE(c.name);
    server_->set(std::string("/") + c.name + "/readyz", c.status, c.serving);
    server_->set(std::string("/") + c.name + "/sync/readyz", c.syncStatus, c.sync);
    auto r = probeNodeReadiness(app_, dbTestContext(), node(c.name, "syncing", "storage"));
    if (c.passes) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->contains("serving"));
      EXPECT_TRUE(r->contains("sync"));
    } else {
      ASSERT_FALSE(r);
      // The probe gives the same message whatever went wrong, so callers cannot tell a bad status
      // from a bad body.
      EXPECT_EQ(r.error().message(), "network node readiness proof is incomplete");
    }
  }
  auto both = probeNodeReadiness(app_, dbTestContext(), node("st-both", "syncing", "storage"));
  ASSERT_TRUE(both);
  EXPECT_EQ(text(*both), R"({"serving":{"ready":true,"status":"ok"},"sync":{"sync_ready":"true"}})");

  // Fetching one endpoint directly does report the HTTP status, unlike the probe that wraps it. No
  // answer was set for this path, so the server replies 404.
  auto notFound = fetchNodeReadiness(app_, dbTestContext(), server_->base("nothing-here") + "readyz");
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(), "readiness endpoint returned HTTP 404");
}

TEST_F(NodeLifecycle, ProbesKeepToTheRegistryAddressRuleAndTheCallersDeadline) {
  ready("rule");
  NetworkNodeRecord n = node("rule", "syncing");
  env_.unset("RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK");
  // The counter is read after the setup and compared at the end, because the server is shared with
  // the other tests.
  const int before = server_->requests();
  auto refused = probeNodeReadiness(app_, dbTestContext(), n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "network node readiness proof is incomplete");
  // Allowing loopback again is not enough for a plain http URL, whose probe still fails.
  n.BaseURL = "http://127.0.0.1:1/plain";
  env_.set("RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", "1");
  EXPECT_FALSE(probeNodeReadiness(app_, dbTestContext(), n));
  EXPECT_EQ(server_->requests(), before);

  // A request whose deadline has passed probes nobody.
  ready("late-a");
  ready("late-b");
  NetworkNodeRecord a = node("late-a", "draining");
  node("late-b", "active");
  // The deadline lies one second in the past. The target and its one active peer both have ready
  // answers, so the refusal can only come from the spent deadline.
  auto spent = platform::Context().with_deadline(platform::Context::Clock::now() - std::chrono::seconds(1));
  auto proof = drainReplicationReady(app_, spent, *store_, a);
  ASSERT_FALSE(proof);
  EXPECT_EQ(server_->requests(), before);
}

TEST_F(NodeLifecycle, DrainProofNeedsEveryOtherActiveNodeOfTheTypeReady) {
  NetworkNodeRecord target = node("drain-t", "draining");
  ready("drain-t");
  // The target itself answers ready here, but there is no active peer, and a proof without peers
  // is refused.
  auto alone = drainReplicationReady(app_, dbTestContext(), *store_, target);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "network node readiness proof is incomplete");

  for (const char* id : {"drain-p1", "drain-p2", "drain-p3"}) node(id, "active");
  node("drain-storage", "active", "storage");  // another type is not asked
  node("drain-syncing", "syncing");            // nor a node that is not active
  ready("drain-p1");
  ready("drain-p2", R"({"ok":"1"})");
  server_->set("/drain-p3/readyz", 503, R"({"ready":false})");
  // Two ready peers out of three are not enough: one peer answering 503 fails the whole proof.
  auto oneDown = drainReplicationReady(app_, dbTestContext(), *store_, target);
  ASSERT_FALSE(oneDown);
  EXPECT_EQ(oneDown.error().message(), "network node readiness proof is incomplete");

  ready("drain-p3");
  // The storage and the syncing node have no answers set, so asking either of them would get a 404
  // and fail the proof. The count of 3 is therefore exactly p1, p2 and p3, with the target left
  // out.
  auto proof = drainReplicationReady(app_, dbTestContext(), *store_, target);
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(member(*proof, "ready_peer_count"), Json(3));
  EXPECT_EQ(text(member(*proof, "target_readiness")), R"({"serving":{"ready":true}})");
  std::string ids;
  for (const Json& p : member(*proof, "ready_peers").as_array())
    ids += member(p, "node_id").as_string() + " ";
  EXPECT_EQ(ids, "drain-p1 drain-p2 drain-p3 ");

  // The target's own readiness is part of the proof, so three ready peers do not help once the
  // target answers 500.
  server_->set("/drain-t/readyz", 500, "{}");
  EXPECT_FALSE(drainReplicationReady(app_, dbTestContext(), *store_, target));
}

TEST_F(NodeLifecycle, ASyncingNodeBecomesActiveOnlyAfterAnOkHeartbeatAndAReadyProbe) {
  // The metadata lacks "replication_ready". Both endpoints are set to answer ready below, so the
  // first refusal comes from the heartbeat and not from the probe.
  NodeHeartbeat hb{"hb-1",
                   "act-storage",
                   "storage",
                   1000,
                   "ok",
                   "verified",
                   parse(R"({"serving_ready":true,"sync_ready":"true"})")};
  NetworkNodeRecord storage = node("act-storage", "syncing", "storage");
  ready("act-storage");
  server_->set("/act-storage/sync/readyz", 200, R"({"ready":true})");
  auto degraded = activateSyncingNode(app_, dbTestContext(), *store_, storage, hb);
  ASSERT_FALSE(degraded);
  EXPECT_EQ(degraded.error().message(), "network node readiness proof is incomplete");
  EXPECT_EQ(row("act-storage"), "syncing||1000");

  // The text "1" counts as true here, as it does in readiness answers. With this third flag the
  // storage heartbeat is complete and the node can move.
  hb.Metadata["replication_ready"] = "1";
  auto active = activateSyncingNode(app_, dbTestContext(), *store_, storage, hb);
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->Status, "active");
  // The entry keeps what justified the move: the heartbeat's id and the proof from the probe. The
  // keys appear in jsonb order, so "sync" stands before "serving".
  EXPECT_EQ(
      q("SELECT payload_json->>'reason', payload_json->'evidence' FROM system_chain_entries"
        " WHERE entry_type = 'NODE_STATUS_CHANGED'"),
      R"(readiness_verified|{"readiness": {"sync": {"ready": true}, "serving": {"ready": true}}, "heartbeat_id": "hb-1"})");
  EXPECT_EQ(entries(), "syncing|active|" + storage.NodeWalletID);

  // Another status is left alone without error.
  auto again = activateSyncingNode(app_, dbTestContext(), *store_, *active, hb);
  ASSERT_TRUE(again);
  EXPECT_EQ(entries(), "syncing|active|" + storage.NodeWalletID);

  // A relay's ok heartbeat counts whatever its metadata; its probe must pass.
  NetworkNodeRecord relay = node("act-relay", "syncing");
  NodeHeartbeat relayBeat{"hb-2", "act-relay", "relay", 1000, "ok", "verified", Json::object()};
  // "yes" is not a true value, so the probe fails and the node stays inactive although the
  // heartbeat is fine. Only the answer changes before the second attempt.
  server_->set("/act-relay/readyz", 200, R"({"ready":"yes"})");
  EXPECT_FALSE(activateSyncingNode(app_, dbTestContext(), *store_, relay, relayBeat));
  ready("act-relay");
  EXPECT_TRUE(activateSyncingNode(app_, dbTestContext(), *store_, relay, relayBeat));
}

// The report signed by the node's key for method and path.
Json signedReport(const Signer& s, Json report, const std::string& method = "POST",
                  const std::string& path = "/network/node/status") {
  // The hash is taken while the report still has no signature field, since a signature cannot
  // cover itself.
  auto hash = nodeStatusReportSigningHash(method, path, report);
  EXPECT_TRUE(hash);
  // The hash arrives as hex text and is decoded first: the signature is made over the raw digest
  // bytes.
  auto digest = platform::crypto::hexDecode(*hash);
  // The buffer has the length of an ML-DSA-65 signature, and len passes that capacity to the
  // signing call.
  std::vector<uint8_t> sig(3309);
  size_t len = sig.size();
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(digest->data(), digest->size(), s.sk.data(), sig.data(), &len),
            0);
  // The report was taken by value, so the caller's copy stays unsigned and can serve as the case
  // without a signature.
  report["signature"] = platform::crypto::hexEncode(sig);
  return report;
}

TEST_F(NodeLifecycle, StatusReportSignatureCoversTheWholeReportMethodAndPath) {
  const Signer key = governance::test_support::signer(0x41), other = governance::test_support::signer(0x42);
  // The record stores the public part of key, and verification uses that record. A report signed
  // with other is therefore refused although it names the same node.
  NetworkNodeRecord n = node("sig-1", "active", "relay", &key);
  const Json report = Json::obj(
      {{"node_id", "sig-1"}, {"status", "draining"}, {"reason", "upgrade"}, {"reported_at", 1700000000}});
  const Json good = signedReport(key, report);
  auto verify = [&](const Json& r, const std::string& path = "/network/node/status") {
    return verifyNodeStatusSignature(app_, dbTestContext(), "POST", path, r, n);
  };
  ASSERT_TRUE(verify(good)) << verify(good).error().message();

  Json added = good;
  // The added field means nothing to the status move, yet it must break the signature, because the
  // hash covers all the fields of the report and not just the known ones.
  added["extra"] = "x";
  Json changedTime = good;
  changedTime["reported_at"] = 1700000001;
  Json noSignature = report;
  Json shortSig = good;
  shortSig["signature"] = "abcd";
  struct Case {
    const char* name;
    Json report;
    std::string path;
  } refused[] = {
      {"a key added after signing", added, "/network/node/status"},
      {"another time", changedTime, "/network/node/status"},
      {"no signature", noSignature, "/network/node/status"},
      {"a short signature", shortSig, "/network/node/status"},
      {"another key's signature", signedReport(other, report), "/network/node/status"},
      {"made for another route", good, "/network/node/heartbeat"},
  };
  for (const auto& c : refused) {
    auto st = verify(c.report, c.path);
    ASSERT_FALSE(st) << c.name;
    // Each kind of refusal gives the same message, so a caller does not learn which part failed.
    EXPECT_EQ(st.error().message(), "registry owner signature is invalid") << c.name;
  }
  NetworkNodeRecord badKey = n;
  // The report is the good one and only the stored key differs, so the refusal depends on the
  // record alone.
  badKey.SignPubkey = "c2hvcnQ";
  EXPECT_FALSE(
      verifyNodeStatusSignature(app_, dbTestContext(), "POST", "/network/node/status", good, badKey));

  // Dev mode comes last, because from here on an unsigned report passes and the refusals above
  // could no longer be shown.
  env_.set("RELAY_REGISTRY_DEV_MODE", "1");
  EXPECT_TRUE(verify(noSignature));
}

TEST_F(NodeLifecycle, ListingsShowTheOperationalStatusOfTheLatestHeartbeat) {
  // The clock is passed in as a fixed value, so ages are exact and the limit can be tested on both
  // sides: 900 seconds is still fresh, 901 is offline.
  const int64_t now = 2000000000;
  // Age follows observed_at, as reported_at is the real current time in each row. For op-old the
  // row h-newer is inserted last but was observed at now - 2000, so the one from now - 901 is the
  // latest and gives the age 901.
  frame::test_support::execSQL(
      app_,
      "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
      " observed_at, status, source, signature_status, raw_payload_hash, metadata_json) VALUES"
      " ('h-fresh', 'op-fresh', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now - 900) +
          "), 'ok', 's', 'verified', 'x', '{}'),"
          " ('h-old', 'op-old', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now - 901) +
          "), 'ok', 's', 'verified', 'x', '{}'),"
          " ('h-unverified', 'op-unverified', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now - 10) +
          "), 'ok', 's', 'unverified', 'x', '{}'),"
          " ('h-paused', 'op-paused', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now - 5000) +
          "), 'ok', 's', 'verified', 'x', '{}'),"
          " ('h-future', 'op-future', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now + 60) +
          "), 'ok', 's', 'verified', 'x', '{}'),"
          " ('h-degraded', 'op-degraded', 'storage', 'w', now(), to_timestamp(" +
          std::to_string(now - 5) +
          "), 'ok', 's', 'verified', 'x', '{\"serving_ready\":true,\"sync_ready\":true}'),"
          " ('h-newer', 'op-old', 'relay', 'w', now(), to_timestamp(" +
          std::to_string(now - 2000) + "), 'ok', 's', 'verified', 'x', '{}')");
  std::vector<NetworkNodeRecord> nodes;
  for (auto [id, status, type] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"op-fresh", "active", "relay"},
           {"op-old", "active", "relay"},
           {"op-unverified", "active", "relay"},
           {"op-paused", "paused", "relay"},
           {"op-future", "active", "relay"},
           {"op-degraded", "active", "storage"},
           {"op-none", "active", "relay"},
           {"op-draining", "draining", "relay"}}) {
    NetworkNodeRecord n;
    n.NodeID = id;
    n.Status = status;
    n.NodeType = type;
    nodes.push_back(n);
  }
  auto decorated = decorateNodeOperationalStatus(app_, dbTestContext(), nodes, now);
  ASSERT_EQ(decorated.size(), nodes.size());
  std::string got;
  for (const auto& n : decorated) {
    got += n.NodeID + "=" + n.OperationalStatus + "/" +
           (n.HeartbeatAgeSeconds ? std::to_string(*n.HeartbeatAgeSeconds) : "-") + "/" +
           (n.HeartbeatVerified ? "v" : "u") + " ";
  }
  // Only active nodes are judged by their heartbeat; paused and draining keep their own status. An
  // unverified beat leaves a node offline even after 10 seconds, a beat 60 seconds in the future
  // counts as age 0, and the storage node is degraded because its metadata lacks
  // "replication_ready".
  EXPECT_EQ(got,
            "op-fresh=heartbeat_fresh/900/v op-old=offline/901/v op-unverified=offline/10/u "
            "op-paused=paused/5000/v op-future=heartbeat_fresh/0/v op-degraded=degraded/5/v "
            "op-none=offline/-/u op-draining=draining/-/u ");
  EXPECT_TRUE(nodes[0].OperationalStatus.empty());  // the input is not changed

  // Without the table every active node is offline.
  frame::test_support::execSQL(app_, "DROP TABLE network_node_heartbeats");
  // The failed lookup is treated like having no heartbeats, so the listing still comes back. Index
  // 0 is op-fresh, which was fresh before, and index 3 is op-paused.
  auto bare = decorateNodeOperationalStatus(app_, dbTestContext(), nodes, now);
  EXPECT_EQ(bare[0].OperationalStatus, "offline");
  EXPECT_EQ(bare[3].OperationalStatus, "paused");
}

TEST_F(NodeLifecycle, HeartbeatMaxAgeComesFromTheSettingsAsAPositiveInteger) {
  // With no setting recorded the limit is the default of 900 seconds.
  EXPECT_EQ(nodeHeartbeatMaxAgeSeconds(app_, dbTestContext()), 900);
  // Selects the database as the source of chain entries, so that the settings appended below are
  // the ones read.
  app_.cfg.SystemChain.Source = "db";
  chain::SQLSystemChainEntryStore chainStore(*app_.hotPool());
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {{"0", 900}, {"-5", 900}, {"\"600\"", 900}, {"600", 600}, {"true", 900}, {"1", 1}};
  int i = 0;
  for (const auto& c : cases) {
    // Each case appends one more settings entry and the latest one decides. After 600 has taken
    // effect, "true" brings back 900, so an unusable value falls to the default and not to the
    // previous setting. The quoted "600" is refused as well, because only a JSON integer counts.
    auto r = chainStore.AppendDrafts(
        dbTestContext(),
        {chain::test_support::draft("fff0000000000000", "SETTINGS_UPDATE",
                                    R"({"vote_id":"v)" + std::to_string(i++) +
                                        R"(","settings":{"network":{"node_heartbeat_max_age_seconds":)" +
                                        c.value + "}}}")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(nodeHeartbeatMaxAgeSeconds(app_, dbTestContext()), c.seconds) << c.value;
  }
}

TEST(NodeRegistrySnapshot, HashOfTheListInItsOrderAndTheNewestUpdate) {
  // An empty registry still has a definite hash, that of an empty nodes list, and its newest
  // update is 0.
  auto empty = networkRegistrySnapshot({});
  EXPECT_EQ(empty.first, *frame::canonicalHash(Json::obj({{"nodes", Json::array()}})));
  EXPECT_EQ(empty.second, 0);
  NetworkNodeRecord a, b;
  a.NodeID = "a";
  a.NodeType = "relay";
  a.BaseURL = "https://a.example";
  a.ProtocolVersion = "3";
  a.CryptoProfile = "qor-pq-v1";
  a.Status = "active";
  a.UpdatedAt = 50;
  b = a;
  b.NodeID = "b";
  b.UpdatedAt = 70;
  b.OperationalStatus = "offline";  // decorations are not part of it
  auto ab = networkRegistrySnapshot({a, b});
  EXPECT_EQ(ab.second, 70);
  // The expected text spells out the seven fields that enter the hash. Adding, dropping or
  // renaming one changes the hash of every non-empty registry.
  EXPECT_EQ(
      ab.first,
      *frame::canonicalHash(parse(
          R"({"nodes":[{"base_url":"https://a.example","crypto_profile":"qor-pq-v1","node_id":"a","node_type":"relay","protocol_version":"3","status":"active","updated_at":50},)"
          R"({"base_url":"https://a.example","crypto_profile":"qor-pq-v1","node_id":"b","node_type":"relay","protocol_version":"3","status":"active","updated_at":70}]})")));
  // The function does not sort, so the same nodes in another order give another hash. Callers who
  // compare snapshots must list nodes in a stable order.
  EXPECT_NE(networkRegistrySnapshot({b, a}).first, ab.first);
  a.UpdatedAt = -3;
  // The newest update never falls below 0, even when the only node carries a negative time.
  EXPECT_EQ(networkRegistrySnapshot({a}).second, 0);
}

}  // namespace
}  // namespace meshd::registry
