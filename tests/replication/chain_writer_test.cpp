// Who may extend the system chain between running relays. A is the governance
// primary, B a replica, C an active relay of both registries that does not
// run: the test signs C's calls with C's node key. B takes a new entry only
// when A's node key signed it as its writer; a heartbeat that would activate a
// syncing node moves it on A alone, so heartbeats to both relays leave one chain.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/entry_writer.h"
#include "meshd/chain/sync.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync_log.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/path_front.h"
#include "support/relay_node.h"
#include "registry/registry_test_support.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

std::string dumped(const Json& v) {
  return platform::json::dump(v).value_or("{}");
}

// The writer keys as a relay of that base URL signs them with that key.
void signAsWriter(Json& payload, const std::string& writerURL, const Relay& signer, const std::string& hash) {
  const std::string url = meshd::frame::normalizeRelayBaseURL(writerURL);
  const std::string text = meshd::chain::entryWriterSigningText(url, hash);
  auto sig = meshd::traffic::signMLDSA65(
      signer.key.secretKey, meshd::traffic::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sig) << sig.error().message();
  payload[std::string(meshd::chain::kEntryWriterRelayKey)] = url;
  payload[std::string(meshd::chain::kEntryWriterSignatureKey)] =
      platform::crypto::hexEncode(platform::crypto::ByteView(*sig));
}

class ChainWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front_.certificate());
    for (Relay* r : {&a_, &b_}) {
      ASSERT_TRUE(r->database());
      certifiedNetworkRows(*r, a_, {&a_, &b_, &c_}, alice_);
      if (!namedPrimary_)
        r->exec("UPDATE network_config_records SET policy_json = '{}';"
                " DELETE FROM network_nodes WHERE node_id = '" + c_.name + "'");
    }
    env_ = {{"RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1"},
            {"RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", "1"},
            {"RELAY_REGISTRY_CHALLENGE_CA_FILE", front_.certFile()}};
    if (!source_.empty()) env_["RELAY_SYSTEM_CHAIN_SOURCE"] = source_;
    env_.insert(extraEnv_.begin(), extraEnv_.end());
    ASSERT_TRUE(a_.start(env_));
    ASSERT_TRUE(b_.start(env_));
    ASSERT_TRUE(front_.start(*a_.node));
  }

  // B's chain, entry by entry.
  std::string chainOf(Relay& r) {
    return r.q("SELECT revision, entry_type, entry_hash FROM system_chain_entries ORDER BY revision");
  }
  std::string nodesOf(Relay& r) {
    return r.q("SELECT node_id, status FROM network_nodes ORDER BY node_id");
  }
  // An entry of that kind at B's head + 1, sealed as a writer would.
  meshd::chain::SystemChainEntry onBHead(const std::string& kind, const Json& payload, int64_t later = 0) {
    const std::string head = b_.q("SELECT revision || ' ' || entry_hash FROM system_chain_entries"
                                  " ORDER BY revision DESC LIMIT 1");
    int64_t revision = 1;
    std::optional<std::string> prev;
    if (!head.empty()) {
      revision = std::stoll(head.substr(0, head.find(' '))) + 1;
      prev = head.substr(head.find(' ') + 1);
    }
    auto e = meshd::chain::BuildSystemChainEntry("fff0000000000000", kind, revision, payload, prev,
                                                 unixNow() + later, unixNow() + later, std::nullopt, std::nullopt,
                                                 "active");
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : meshd::chain::SystemChainEntry{};
  }
  // The entry's replication event as `origin` names itself, its payload
  // shaped by `writer`, handed to B under the peer proof of `from`.
  // Entries handed to B in one batch under the peer proof of `from`, each
  // event named by `origin` and its payload shaped by its writer.
  struct Handed {
    meshd::chain::SystemChainEntry entry;
    const Relay* origin;
    std::function<void(Json&)> writer;
  };
  Answer handBatchToB(const Relay& from, const std::vector<Handed>& batch) {
    Json events = Json::array();
    for (const Handed& h : batch) {
      const auto& e = h.entry;
      Json payload = Json::obj({{"source", "system_chain"},
                                {"event_type", std::string(meshd::chain::kSystemChainEventType)},
                                {"entry", meshd::chain::systemChainSyncEntryJSON(e)}});
      h.writer(payload);
      meshd::replication::relaySyncEvent ev;
      ev.EventID = "system_chain_" + e.EntryHash;
      ev.EventType = std::string(meshd::chain::kSystemChainEventType);
      ev.EntityType = std::string(meshd::chain::kSystemChainEntityType);
      ev.EntityID = e.EntryHash;
      ev.Payload = payload;
      ev.PayloadHash = *meshd::frame::canonicalHash(payload);
      ev.OriginNodeID = h.origin->peerID();
      ev.OriginSignature = e.EntryHash;
      ev.SchemaVersion = 1;
      events.push_back(meshd::replication::relaySyncEventJSON(ev));
    }
    const std::string path = "/network/relay/sync/apply";
    const std::string body = dumped(Json::obj({{"events", events}}));
    return b_.node->request("POST", path, body, signedPeerHeaders(from, b_, path, body));
  }
  Answer handToB(const Relay& from, const Relay& origin, const meshd::chain::SystemChainEntry& e,
                 const std::function<void(Json&)>& writer) {
    Json payload = Json::obj({{"source", "system_chain"},
                              {"event_type", std::string(meshd::chain::kSystemChainEventType)},
                              {"entry", meshd::chain::systemChainSyncEntryJSON(e)}});
    writer(payload);
    meshd::replication::relaySyncEvent ev;
    ev.EventID = "system_chain_" + e.EntryHash;
    ev.EventType = std::string(meshd::chain::kSystemChainEventType);
    ev.EntityType = std::string(meshd::chain::kSystemChainEntityType);
    ev.EntityID = e.EntryHash;
    ev.Payload = payload;
    ev.PayloadHash = *meshd::frame::canonicalHash(payload);
    ev.OriginNodeID = origin.peerID();
    ev.OriginSignature = e.EntryHash;
    ev.SchemaVersion = 1;
    const std::string path = "/network/relay/sync/apply";
    const std::string body =
        dumped(Json::obj({{"events", Json::arr({meshd::replication::relaySyncEventJSON(ev)})}}));
    return b_.node->request("POST", path, body, signedPeerHeaders(from, b_, path, body));
  }

  // A syncing node of both registries whose readiness the front answers, and
  // its signed heartbeat to a relay.
  TestWallet syncingNode(const std::string& id) {
    const TestWallet key = testWallet(0xa5);
    for (Relay* r : {&a_, &b_})
      r->exec("INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
              " base_url, status, challenge_status) VALUES ('" +
              id + "', 'relay', '" + std::string(32, 'O') + "', '" + key.walletID + "', '" + key.signKey + "', '" +
              front_.baseURL() + "/" + id + "', 'syncing', 'verified')");
    front_.set("/" + id + "/readyz", 200, R"({"ready":true,"status":"serving"})");
    return key;
  }
  Answer heartbeatTo(Relay& r, const std::string& id, const TestWallet& key) {
    Json doc = Json::obj({{"node_id", id},
                          {"node_type", "relay"},
                          {"owner_wallet_id", std::string(32, 'O')},
                          {"node_wallet_id", key.walletID},
                          {"status", "ok"},
                          {"source", "self_report"},
                          {"reported_at", Json::number_text(std::to_string(unixNow()))},
                          {"protocol_version", "orvek-relay-v1"},
                          {"crypto_profile", "pq-mldsa65"},
                          {"signature_algorithm", "ML-DSA-65"},
                          {"base_url", "https://" + id + ".example/"},
                          {"latency_ms", Json::number_text("12")}});
    auto digest = platform::crypto::hexDecode(*meshd::frame::canonicalHash(doc));
    doc["signature"] = meshd::frame::encodeBase64URLRaw(signDigest(key, *digest));
    return post(*r.node, "/network/node/heartbeat", doc);
  }
  // Heartbeats to `replica` and then, in a later second, to `primary`: only
  // the primary moves the node, and the replica's pull leaves one chain.
  void heartbeatsLeaveOneChain(Relay& primary, Relay& replica) {
    const std::string id = "hb-primary-node";
    const TestWallet key = syncingNode(id);
    Answer toReplica = heartbeatTo(replica, id, key);
    ASSERT_EQ(toReplica.status, 202) << toReplica.body;
    EXPECT_EQ(member(parseBody(toReplica), "activation_status"), Json("waiting_readiness")) << toReplica.body;
    EXPECT_EQ(member(parseBody(toReplica), "activation_error_code"), Json("NODE_ACTIVATION_ON_PRIMARY"));
    const int64_t second = unixNow();
    while (unixNow() == second) std::this_thread::sleep_for(20ms);
    Answer toPrimary = heartbeatTo(primary, id, key);
    ASSERT_EQ(toPrimary.status, 202) << toPrimary.body;
    EXPECT_EQ(member(parseBody(toPrimary), "activation_status"), Json("activated"))
        << toPrimary.body << primary.node->log();
    EXPECT_EQ(replica.q("SELECT count(*) FROM system_chain_entries"), "0");

    Answer pulled = pullThatRan(*replica.node, dumped(Json::obj({{"peer_id", primary.peerID()}})));
    ASSERT_EQ(pulled.status, 200) << pulled.body;
    EXPECT_EQ(chainOf(replica), chainOf(primary));
    EXPECT_EQ(primary.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED'"), "1");
    EXPECT_EQ(replica.q("SELECT status FROM network_nodes WHERE node_id = '" + id + "'"), "active");
    EXPECT_EQ(replica.q("SELECT count(*) FROM relay_sync_conflicts"), "0")
        << replica.q("SELECT event_id, reason FROM relay_sync_conflicts");
  }

  bool namedPrimary_ = true;
  std::string source_ = "db";  // "" leaves the chain source at its default
  std::map<std::string, std::string> extraEnv_;
  Relay a_{"chain_writer_", "a", 0xa1}, b_{"chain_writer_", "b", 0xa2}, c_{"chain_writer_", "c", 0xa3};
  TestWallet alice_ = testWallet(0xa4);
  Front front_;
  std::map<std::string, std::string> env_;
};

// Forged entries of every kind a relay could use to steer the others: each
// sent by C, written under C's own id and under the primary's, signed by C's
// key or not at all. B refuses each one as a conflict and changes nothing; the
// same status change signed by A's key is taken.
TEST_F(ChainWriter, AnEntryIsTakenOnlyWithThePrimarysWriterSignature) {
  const Json node = Json::obj({{"node_id", "forged-node"},
                               {"node_type", "relay"},
                               {"owner_wallet_id", std::string(32, 'O')},
                               {"node_wallet_id", std::string(32, 'O')},
                               {"base_url", "https://forged.example/"},
                               {"status", "active"},
                               {"challenge_status", "verified"}});
  struct Kind {
    const char* kind;
    Json payload;
  } kinds[] = {
      {"NODE_STATUS_CHANGED", Json::obj({{"node_id", a_.name},
                                         {"node_type", "relay"},
                                         {"from_status", "active"},
                                         {"to_status", "draining"},
                                         {"reason", "forged"},
                                         {"evidence", Json::object()}})},
      {"NODE_JOIN_REQUEST", Json::obj({{"node", node}})},
      {"VOTE_FINALIZED", Json::obj({{"vote_id", "vote-forged"},
                                    {"result", Json::obj({{"vote_id", "vote-forged"}, {"status", "passed"}})}})},
      {"SETTINGS_UPDATE", Json::obj({{"settings", Json::obj({{"storage_read_per_block_units", "1"}})}})},
  };
  struct Writer {
    const char* name;
    const Relay* origin;
    std::function<void(Json&, const std::string&)> sign;
  } writers[] = {
      {"C under its own id", &c_, [&](Json& p, const std::string& h) { signAsWriter(p, c_.url, c_, h); }},
      {"C under the primary's id", &a_, [&](Json& p, const std::string& h) { signAsWriter(p, a_.url, c_, h); }},
      {"no writer under the primary's id", &a_, [](Json&, const std::string&) {}},
  };
  const std::string chainBefore = chainOf(b_), nodesBefore = nodesOf(b_);
  int refusals = 0;
  for (const auto& k : kinds) {
    for (const auto& w : writers) {
      const auto e = onBHead(k.kind, k.payload, refusals);
      Answer a = handToB(c_, *w.origin, e, [&](Json& p) { w.sign(p, e.EntryHash); });
      ASSERT_EQ(a.status, 200) << k.kind << " / " << w.name << ": " << a.body;
      ++refusals;
      EXPECT_EQ(chainOf(b_), chainBefore) << k.kind << " / " << w.name;
      EXPECT_EQ(nodesOf(b_), nodesBefore) << k.kind << " / " << w.name;
      EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_conflicts WHERE event_id = 'system_chain_" + e.EntryHash +
                     "' AND status = 'open' AND reason LIKE 'system_chain_writer_unverified:%'"),
                "1")
          << k.kind << " / " << w.name << "\n"
          << b_.q("SELECT event_id, reason FROM relay_sync_conflicts");
    }
  }
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_conflicts WHERE reason LIKE 'system_chain_writer_unverified:%'"),
            std::to_string(refusals));

  // The primary's own signature is what B takes, whoever hands the event on.
  const auto real = onBHead(kinds[0].kind, kinds[0].payload);
  Answer taken = handToB(c_, a_, real, [&](Json& p) { signAsWriter(p, a_.url, a_, real.EntryHash); });
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(b_.q("SELECT entry_hash FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED'"),
            real.EntryHash)
      << taken.body;
  EXPECT_EQ(b_.q("SELECT status FROM network_nodes WHERE node_id = '" + a_.name + "'"), "draining");
}

// Forged entries among the primary's in one batch, each at a revision the
// primary also writes: B applies the batch's entries together and refuses the
// forged ones as it does one at a time, taking every entry of the primary's.
TEST_F(ChainWriter, ForgedEntriesAmidThePrimarysInOneBatchAreRefusedAlone) {
  const std::string chainBefore = chainOf(b_);
  auto above = [&](const std::optional<meshd::chain::SystemChainEntry>& below, const std::string& note) {
    if (!below) return onBHead("SETTINGS_UPDATE", Json::obj({{"settings", Json::obj({{"note", note}})}}));
    auto e = meshd::chain::BuildSystemChainEntry(below->ChainID, "SETTINGS_UPDATE", below->Revision + 1,
                                                 Json::obj({{"settings", Json::obj({{"note", note}})}}),
                                                 below->EntryHash, unixNow(), unixNow(), std::nullopt,
                                                 std::nullopt, "active");
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : meshd::chain::SystemChainEntry{};
  };
  auto byA = [&](const meshd::chain::SystemChainEntry& e) {
    return Handed{e, &a_, [&, h = e.EntryHash](Json& p) { signAsWriter(p, a_.url, a_, h); }};
  };
  const auto r1 = above(std::nullopt, "one");
  const auto r2 = above(r1, "two");
  const auto r3 = above(r2, "three");
  const auto r4 = above(r3, "four");
  const auto forgedByC = above(r1, "forged by C");
  const auto unsigned3 = above(r2, "no writer");
  const auto underA = above(r3, "C under the primary's id");
  const std::vector<Handed> batch = {
      byA(r1), {forgedByC, &c_, [&, h = forgedByC.EntryHash](Json& p) { signAsWriter(p, c_.url, c_, h); }},
      byA(r2), {unsigned3, &a_, [](Json&) {}},
      byA(r3), {underA, &a_, [&, h = underA.EntryHash](Json& p) { signAsWriter(p, a_.url, c_, h); }},
      byA(r4),
  };
  Answer a = handBatchToB(c_, batch);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string want = chainBefore;
  for (const auto* e : {&r1, &r2, &r3, &r4})
    want += (want.empty() ? "" : ";") + std::to_string(e->Revision) + "|SETTINGS_UPDATE|" + e->EntryHash;
  EXPECT_EQ(chainOf(b_), want) << a.body;
  for (const auto* e : {&forgedByC, &unsigned3, &underA}) {
    const std::string id = "system_chain_" + e->EntryHash;
    EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + id + "'"), "0");
    EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_conflicts WHERE event_id = '" + id +
                   "' AND status = 'open' AND reason LIKE 'system_chain_writer_unverified:%'"),
              "1")
        << b_.q("SELECT event_id, reason FROM relay_sync_conflicts");
  }
  EXPECT_EQ(
      b_.q("SELECT count(*) FROM relay_sync_events WHERE event_id LIKE 'system_chain_%' AND applied_at IS NOT"
           " NULL AND entity_id IN ('" +
           r1.EntryHash + "', '" + r2.EntryHash + "', '" + r3.EntryHash + "', '" + r4.EntryHash + "')"),
      "4");
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_conflicts"), "3")
      << b_.q("SELECT event_id, reason FROM relay_sync_conflicts");
}

// What A appends carries A's writer signature, and B takes it by its pull.
TEST_F(ChainWriter, ThePrimarysAppendsReachTheReplica) {
  ASSERT_NO_FATAL_FAILURE(heartbeatsLeaveOneChain(a_, b_));
}

// B lags across a change of primary: epoch 3 named A until 100 s ago, epoch 4
// names C since. Of the entries B receives late, each is judged by the
// configuration in force when it was written: A's older ones and C's newer
// ones are taken, C's older ones and A's newer ones refused, and so is one of
// A's dated back to before the change but built on an entry of C's.
class ChainWriterPrimaryChange : public ChainWriter {
 protected:
  void SetUp() override {
    extraEnv_["RELAY_HOT_CONFIG_CACHE_TTL"] = "1ms";
    ChainWriter::SetUp();
  }
};

TEST_F(ChainWriterPrimaryChange, EachEntryIsJudgedByThePrimaryOfItsTime) {
  const std::string now = std::to_string(unixNow());
  b_.exec("UPDATE network_config_records SET activated_at = to_timestamp(" + now + " - 1000);"
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status,"
          " activated_at) SELECT 4, 'h4', jsonb_build_object('wallet_ledger_primary_url', '" + c_.url + "'),"
          " membership_json, 'active', to_timestamp(" + now + " - 100) FROM network_config_records"
          " WHERE config_epoch = 3;"
          "UPDATE network_config_active SET config_epoch = 4, config_hash = 'h4',"
          " activated_at = to_timestamp(" + now + " - 100)");
  std::this_thread::sleep_for(50ms);
  struct Case {
    const char* name;
    const Relay* writer;
    int64_t later;
    bool taken;
  } cases[] = {
      {"A before the change", &a_, -200, true},
      {"C before the change", &c_, -150, false},
      {"A after the change", &a_, -10, false},
      {"C after the change", &c_, -5, true},
      // A former primary dating an entry back into its period, above C's
      // entry: judged at the time of that entry, not at its own.
      {"A dated back above C's entry", &a_, -200, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto e = onBHead("SETTINGS_UPDATE",
                           Json::obj({{"settings", Json::obj({{"note", std::string(c.name)}})}}), c.later);
    Answer a = handToB(c_, *c.writer, e, [&](Json& p) { signAsWriter(p, c.writer->url, *c.writer, e.EntryHash); });
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_hash = '" + e.EntryHash + "'"),
              c.taken ? "1" : "0")
        << c.name << "\n" << b_.q("SELECT event_id, reason FROM relay_sync_conflicts");
    if (!c.taken)
      EXPECT_EQ(b_.q("SELECT reason FROM relay_sync_conflicts WHERE event_id = 'system_chain_" + e.EntryHash + "'"),
                "system_chain_writer_unverified:writer is not the governance primary")
          << c.name;
    n += c.taken ? 1 : 0;
  }
  EXPECT_EQ(b_.q("SELECT count(*) FROM system_chain_entries"), std::to_string(n));
}

// At the default chain source the relays append through a store of their own,
// which signs as well: B takes what A appends.
class ChainWriterDefaultSource : public ChainWriter {
 protected:
  void SetUp() override {
    source_.clear();
    ChainWriter::SetUp();
  }
};

TEST_F(ChainWriterDefaultSource, ThePrimarysAppendsReachTheReplica) {
  ASSERT_NO_FATAL_FAILURE(heartbeatsLeaveOneChain(a_, b_));
}

// A configuration that names no primary: the first relay of the registry both
// relays hold is the primary, so the other one moves no node by itself either.
class ChainWriterUnnamedPrimary : public ChainWriter {
 protected:
  void SetUp() override {
    namedPrimary_ = false;
    ChainWriter::SetUp();
  }
};

TEST_F(ChainWriterUnnamedPrimary, TheRegistrysFirstRelayAloneMovesANode) {
  const bool aFirst = meshd::frame::normalizeRelayBaseURL(a_.url) < meshd::frame::normalizeRelayBaseURL(b_.url);
  ASSERT_NO_FATAL_FAILURE(heartbeatsLeaveOneChain(aFirst ? a_ : b_, aFirst ? b_ : a_));
}

}  // namespace
}  // namespace meshd_test
