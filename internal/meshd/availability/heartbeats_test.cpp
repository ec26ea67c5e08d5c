// Heartbeat acceptance over a real PostgreSQL with a stand-in verifier: the
// checks in their order, what is stored, replays, another node's id, service
// heartbeats, the dev mode and a syncing node that is not ready.
#include "meshd/availability/routes/heartbeats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "meshd/availability/routes/heartbeat_cache.h"
#include "meshd/availability/availability_test_support.h"
#include "meshd/availability/routes/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/relay_values.h"
#include "platform/crypto/digest.h"

namespace meshd::availability {
namespace {

using frame::member;
using frame::test_support::dbTestContext;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A "signature" that is the digest itself: the stand-in verifier accepts
// exactly that, so any change after signing fails as a real check would.
Json signedDoc(Json doc) {
  // The signature cannot cover itself, so it is removed before hashing. This also lets a document
  // that was signed before be signed again.
  doc.as_object().erase("signature");
  auto hash = frame::canonicalHash(doc);
  EXPECT_TRUE(hash) << hash.error().message();
  // EXPECT_TRUE does not stop the function, so a failed hash is replaced by valid hex. The test is
  // then reported as failed instead of dereferencing an error.
  auto digest = platform::crypto::hexDecode(hash ? *hash : std::string("00"));
  doc["signature"] = frame::encodeBase64URLRaw(*digest);
  return doc;
}

// An unsigned document that passes the field checks when reportedAt is within the window. The time
// is a JSON number on purpose, since a time sent as text is taken as now. The protocol version
// stands only in the metadata, from where the accepted heartbeat gets its own field.
Json relayDoc(const std::string& node, int64_t reportedAt) {
  return Json::obj({{"node_id", node},
                    {"node_type", "relay"},
                    {"status", "ok"},
                    {"source", "self_report"},
                    {"reported_at", Json::number_text(std::to_string(reportedAt))},
                    {"signature_algorithm", "ML-DSA-65"},
                    {"latency_ms", Json::number_text("12")},
                    {"metadata", Json::obj({{"protocol_version", "v3"}})}});
}

class Heartbeats : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::connectWithCheckPool(app_, check_, "availability_heartbeats");
    if (HasFatalFailure()) return;
    app_.availability = newState();
    env_.set("RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1");
    // Both are unset so that a value in the environment of the test run cannot skip the signature
    // check or delay the writes.
    env_.unset("RELAY_AVAILABILITY_DEV_MODE");
    env_.unset("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED");
    // This node is relay-a, the registry's first relay and so the primary that
    // moves a syncing node.
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.invalid");
    // relay-p and svc-p are there to be refused as not active, relay-b to claim an id of relay-a,
    // and store-s to stay syncing. Nodes and services live in two tables, so both lookups are
    // covered.
    exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
        " status, challenge_status) VALUES"
        " ('relay-a', 'relay', 'owner-a', 'wallet-a', 'abababab', 'https://relay-a.invalid', 'active', 'verified'),"
        " ('relay-b', 'relay', 'owner-b', 'wallet-b', 'cdcdcdcd', 'https://relay-b.invalid', 'active', 'verified'),"
        " ('relay-p', 'relay', 'owner-p', 'wallet-p', 'abababab', 'https://relay-p.invalid', 'paused', 'verified'),"
        " ('store-s', 'storage', 'owner-s', 'wallet-s', 'abababab', 'https://127.0.0.1:1', 'syncing', 'verified');"
        "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, base_url,"
        " sign_pubkey, status, challenge_status) VALUES"
        " ('svc-a', 'owner-v', 'svc-wallet', 'gateway', 'https://svc.invalid', 'abababab', 'active', 'verified'),"
        " ('svc-p', 'owner-v', 'svc-wallet-p', 'gateway', 'https://svcp.invalid', 'abababab', 'pending', 'pending')");
  }

  HeartbeatAnswer post(const Json& doc) { return acceptNodeHeartbeat(app_, dbTestContext(), doc, verifier_); }
  // Reads through a pool of its own, which outlives the App's.
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*check_, sql); }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }
  // Gives an empty string when the answer has no error, so a comparison with an expected code
  // fails plainly instead of throwing.
  static std::string code(const HeartbeatAnswer& a) {
    return member(member(a.Body, "error"), "code").is_string() ? member(member(a.Body, "error"), "code").as_string()
                                                               : std::string();
  }
  static std::string message(const HeartbeatAnswer& a) {
    const Json& m = member(member(a.Body, "error"), "message");
    return m.is_string() ? m.as_string() : std::string();
  }

  // Declared before app_ and so destroyed after it.
  std::optional<platform::db::Pool> check_;
  frame::App app_;
  frame::test_support::EnvGuard env_;
  int calls_ = 0;
  bool verifierFails_ = false;
  // Accepts an item when its signature equals its message, with one result per item in the same
  // order. An error means that nothing could be checked and leads to 503, while a false result
  // leads to 403. The two members are read on each call, so a test can change them between posts.
  HeartbeatVerifier verifier_ = [this](const platform::Context&, std::span<const traffic::mldsaVerifyItem> items)
      -> platform::Result<std::vector<bool>> {
    ++calls_;
    if (verifierFails_) return platform::fail(platform::ErrorCode::Unavailable, "lattix is not configured");
    std::vector<bool> out;
    for (const auto& i : items) out.push_back(i.Signature == i.Message);
    return out;
  };
};

// Most rows carry a second fault that a later check would catch. The expected answer is that of
// the earlier check, so swapping two checks makes a row fail even though the document is still
// refused.
TEST_F(Heartbeats, ChecksRunInTheirOrderAndTheFirstFailureAnswers) {
  const int64_t now = unixNow();
  // Changes a good document of relay-a and signs it afterwards, so the change itself is covered by
  // the signature. With sign set to false the row leaves the signature out or brings one of its
  // own.
  auto doc = [&](std::function<void(Json&)> change, bool sign = true) {
    Json d = relayDoc("relay-a", now);
    change(d);
    return sign ? signedDoc(std::move(d)) : d;
  };
  struct Case {
    const char* name;
    Json doc;
    int status;
    std::string code;
    std::string message;
    // The two flags default to false, so only the rows about the switch and the verifier name
    // them.
    bool switchOff = false;
    bool verifierFails = false;
  };
  const Case cases[] = {
      {"switch off before anything else", doc([](Json& d) { d["node_id"] = ""; }), 403,
       "AVAILABILITY_MUTATIONS_DISABLED", "availability mutations are disabled", true},
      {"node id blank, status bad too", doc([](Json& d) { d["node_id"] = " "; d["status"] = "sleeping"; }), 400,
       "AVAILABILITY_HEARTBEAT_INVALID", "node_id and node_type are required"},
      {"node type unknown", doc([](Json& d) { d["node_type"] = "gateway"; }), 400,
       "AVAILABILITY_HEARTBEAT_INVALID", "node_id and node_type are required"},
      {"status bad, source bad too", doc([](Json& d) { d["status"] = "sleeping"; d["source"] = "guess"; }), 400,
       "AVAILABILITY_HEARTBEAT_INVALID", "status must be ok, degraded, down or invalid"},
      {"source bad, time bad too",
       doc([&](Json& d) { d["source"] = "guess"; d["reported_at"] = Json::number_text(std::to_string(now - 90000)); }),
       400, "AVAILABILITY_HEARTBEAT_INVALID", "source must be self_report, probe or dev_bypass"},
      {"a day and a second old, no signature too",
       doc([&](Json& d) { d["reported_at"] = Json::number_text(std::to_string(now - 86401)); }, false), 400,
       "AVAILABILITY_HEARTBEAT_INVALID", "reported_at is outside accepted window"},
      {"301 s ahead", doc([&](Json& d) { d["reported_at"] = Json::number_text(std::to_string(now + 301)); }), 400,
       "AVAILABILITY_HEARTBEAT_INVALID", "reported_at is outside accepted window"},
      {"no signature, a float too", doc([](Json& d) { d["latency_ms"] = Json::number_text("1.5"); }, false), 403,
       "AVAILABILITY_SIGNATURE_REQUIRED", "availability heartbeat signature is required"},
      {"no canonical form, unknown node too",
       doc([](Json& d) { d["node_id"] = "nobody"; d["latency_ms"] = Json::number_text("1.5"); d["signature"] = "ab"; },
           false),
       400, "AVAILABILITY_HEARTBEAT_INVALID", std::string(frame::kCanonicalFloatError)},
      {"unknown node, bad signature too", doc([](Json& d) { d["node_id"] = "nobody"; d["signature"] = "zz"; }, false),
       404, "AVAILABILITY_NODE_NOT_FOUND", "availability node not found"},
      {"paused node", doc([](Json& d) { d["node_id"] = "relay-p"; }), 403, "AVAILABILITY_NODE_INACTIVE",
       "availability node is not active"},
      {"pending service", doc([](Json& d) { d["node_id"] = "svc-p"; d["node_type"] = "service"; }), 403,
       "AVAILABILITY_NODE_INACTIVE", "availability node is not active"},
      {"undecodable signature", doc([](Json& d) { d["signature"] = "%%%"; }, false), 403,
       "AVAILABILITY_SIGNATURE_INVALID", "availability heartbeat signature is invalid"},
      {"changed after signing",
       [&] {
         // Signed with a latency of 12 and then set to 13, so the digest computed on arrival no
         // longer equals the signature.
         Json d = doc([](Json&) {});
         d["latency_ms"] = Json::number_text("13");
         return d;
       }(),
       403, "AVAILABILITY_SIGNATURE_INVALID", "availability heartbeat signature is invalid"},
      {"verifier down", doc([](Json&) {}), 503, "AVAILABILITY_SIGNATURE_VERIFIER_UNAVAILABLE",
       "availability signature verifier is unavailable", false, true},
  };
  for (const auto& c : cases) {
    // Set again in each round, so the row that turns the switch off does not change the answers of
    // those after it.
    c.switchOff ? env_.set("RELAY_AVAILABILITY_MUTATIONS_ENABLED", "0")
                : env_.set("RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1");
    verifierFails_ = c.verifierFails;
    auto a = post(c.doc);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(code(a), c.code) << c.name;
    EXPECT_EQ(message(a), c.message) << c.name;
    // A refusal holds the error and nothing else, with no part of the heartbeat beside it.
    EXPECT_EQ(a.Body.as_object().size(), 1u) << c.name;
  }
  // One count after all rows is enough: a single refused heartbeat that had been stored would make
  // it differ from 0.
  EXPECT_EQ(q("SELECT count(*) FROM network_node_heartbeats"), "0");

  // Without a database there is no store, whatever the document.
  frame::App bare;
  // The node id is empty here too, so 503 instead of 400 shows that the missing store is noticed
  // before the fields are checked.
  auto none = acceptNodeHeartbeat(bare, dbTestContext(), relayDoc("", now), verifier_);
  EXPECT_EQ(none.Status, 503);
  EXPECT_EQ(code(none), "AVAILABILITY_STORE_UNAVAILABLE");
}

TEST_F(Heartbeats, AnAcceptedHeartbeatIsStoredAsVerifiedWithTheWindowEndsIncluded) {
  const int64_t now = unixNow();
  // The old end gets 5 seconds of slack, because the clock moves on before the heartbeat is
  // checked and one exactly a day old could then be 86401 seconds old. The end ahead needs none,
  // since waiting only brings it nearer.
  for (int64_t at : {now - 86400 + 5, now + 300}) {
    Json d = relayDoc("relay-a", at);
    // The type is trimmed and put in lower case for the lookup and the row, while the signature
    // covers the text as it was sent. Hashing the cleaned value instead would refuse this
    // document.
    d["node_type"] = " Relay ";
    auto a = post(signedDoc(d));
    ASSERT_EQ(a.Status, 202) << at << " " << frame::relayString(a.Body);
    const Json& hb = member(a.Body, "heartbeat");
    EXPECT_EQ(member(hb, "signature_status"), Json("verified"));
    EXPECT_EQ(member(hb, "node_wallet_id"), Json("wallet-a"));
    EXPECT_EQ(member(hb, "protocol_version"), Json("v3"));
    EXPECT_EQ(member(a.Body, "activation_status"), Json("not_applicable"));
    EXPECT_EQ(member(a.Body, "node_status"), Json("active"));
    EXPECT_EQ(member(a.Body, "source"), Json("availability_sql"));
    EXPECT_TRUE(member(hb, "heartbeat_id").as_string().starts_with("hb-"));
    // Without an id in the document, the id is "hb-" and the first 24 characters of the payload
    // hash. The same document therefore gets the same id each time, and posting it again meets its
    // own row.
    EXPECT_EQ(member(hb, "heartbeat_id").as_string(), "hb-" + member(hb, "raw_payload_hash").as_string().substr(0, 24));
  }
  // Two rows, because the differing times give different hashes and so different ids.
  EXPECT_EQ(q("SELECT node_type, signature_status, status, source, latency_ms, protocol_version, node_wallet_id"
              " FROM network_node_heartbeats ORDER BY reported_at"),
            "relay|verified|ok|self_report|12|v3|wallet-a;relay|verified|ok|self_report|12|v3|wallet-a");

  // A reported_at sent as text counts as now; the digest still covers it.
  Json asText = relayDoc("relay-a", 0);
  // Read as a time, "1" would lie far outside the window and be refused, so the 202 shows that the
  // text was not parsed.
  asText["reported_at"] = "1";
  auto text = post(signedDoc(asText));
  ASSERT_EQ(text.Status, 202);
  // The server reads its clock after now was taken, so its value may be later but not earlier.
  EXPECT_GE(member(member(text.Body, "heartbeat"), "reported_at").as_int(), now);
}

TEST_F(Heartbeats, AReplayChangesNothingAndAReusedIdNeedsANewerReport) {
  const int64_t now = unixNow();
  Json first = relayDoc("relay-a", now - 100);
  first["heartbeat_id"] = "hb-reused";
  first = signedDoc(first);
  ASSERT_EQ(post(first).Status, 202);
  // Moves observed_at to a fixed old date. Both posts may fall within the same second, and without
  // this a wrong refresh could go unnoticed.
  exec("UPDATE network_node_heartbeats SET observed_at = '2020-01-01 00:00:00+00'");
  const std::string stored = q("SELECT observed_at, status, signature, reported_at, raw_payload_hash"
                               " FROM network_node_heartbeats");

  // The captured heartbeat posted again: same row, nothing refreshed.
  ASSERT_EQ(post(first).Status, 202);
  // The answer is 202 for a replay as well, so only the row can show that nothing was written.
  EXPECT_EQ(q("SELECT observed_at, status, signature, reported_at, raw_payload_hash FROM network_node_heartbeats"),
            stored);

  // The node's own newer report under the same id moves status and time only.
  Json second = relayDoc("relay-a", now - 50);
  second["heartbeat_id"] = "hb-reused";
  second["status"] = "degraded";
  second = signedDoc(second);
  ASSERT_EQ(post(second).Status, 202);
  // The last two columns compare the row with the first report: its signature and payload hash
  // stay, although the status now comes from the second.
  EXPECT_EQ(q("SELECT status, observed_at > now() - interval '1 minute', signature = '" +
              first["signature"].as_string() + "', raw_payload_hash = '" + *frame::canonicalHash([&] {
                // Works on a copy, because first must keep its signature for the replay below.
                Json d = first;
                d.as_object().erase("signature");
                return d;
              }()) +
              "' FROM network_node_heartbeats"),
            "degraded|t|t|t");

  // Replaying either report now changes nothing.
  exec("UPDATE network_node_heartbeats SET observed_at = '2020-01-01 00:00:00+00'");
  // The two replays are stopped by different guards. The first has the stored hash and is also
  // older. The second has a hash the row never took over, so only the time stops it: now - 50 is
  // not later than the last reported time of now - 50.
  for (const Json* replay : {&first, &second}) {
    ASSERT_EQ(post(*replay).Status, 202);
    EXPECT_EQ(q("SELECT status, observed_at FROM network_node_heartbeats"), "degraded|2020-01-01 00:00:00+00");
  }
  EXPECT_EQ(q("SELECT count(*) FROM network_node_heartbeats"), "1");
}

TEST_F(Heartbeats, AnotherNodesHeartbeatIdIsRefusedWhetherWrittenAtOnceOrCoalesced) {
  const int64_t now = unixNow();
  Json mine = relayDoc("relay-a", now);
  mine["heartbeat_id"] = "hb-shared";
  ASSERT_EQ(post(signedDoc(mine)).Status, 202);
  const std::string row = q("SELECT node_id, status, observed_at, raw_payload_hash FROM network_node_heartbeats");

  // The task has to run for the round with flush "1", because without it nothing is taken into the
  // pending set.
  startHeartbeatFlushWorker(app_);
  // The answer must not depend on how writes are made. A coalesced write happens after the answer
  // is sent, so the conflict has to be found before the heartbeat is queued.
  for (const char* flush : {"0", "1"}) {
    env_.set("RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", flush);
    Json theirs = relayDoc("relay-b", now);
    theirs["heartbeat_id"] = "hb-shared";
    theirs["status"] = "down";
    auto a = post(signedDoc(theirs));
    EXPECT_EQ(a.Status, 409) << "flush " << flush;
    EXPECT_EQ(code(a), "AVAILABILITY_HEARTBEAT_ID_CONFLICT");
    EXPECT_EQ(message(a), "heartbeat_id belongs to another node");
    // Comparing observed_at and the hash as well shows that the refused heartbeat left no trace in
    // the row.
    EXPECT_EQ(q("SELECT node_id, status, observed_at, raw_payload_hash FROM network_node_heartbeats"), row);
  }

  // A pending heartbeat's id is taken as well, before it is written.
  env_.set("RELAY_HEARTBEATS_FLUSH_COALESCE", "2s");
  // The switch is still "1" from the last round, so this heartbeat is queued and answered before
  // its row is written.
  Json queued = relayDoc("relay-a", now);
  queued["heartbeat_id"] = "hb-queued";
  ASSERT_EQ(post(signedDoc(queued)).Status, 202);
  Json thief = relayDoc("relay-b", now);
  thief["heartbeat_id"] = "hb-queued";
  EXPECT_EQ(post(signedDoc(thief)).Status, 409);
  // Closing runs the last pass, so the row can be read at once. It must name relay-a, the node
  // that was first to use the id.
  app_.Close();
  EXPECT_EQ(q("SELECT node_id FROM network_node_heartbeats WHERE heartbeat_id = 'hb-queued'"), "relay-a");
}

// A document of type service is looked up in network_services, and the wallet in the answer comes
// from service_wallet_id.
TEST_F(Heartbeats, ServicesSignWithTheirRegisteredKey) {
  Json d = relayDoc("svc-a", unixNow());
  d["node_type"] = "service";
  auto a = post(signedDoc(d));
  ASSERT_EQ(a.Status, 202) << frame::relayString(a.Body);
  EXPECT_EQ(member(a.Body, "node_status"), Json("active"));
  EXPECT_EQ(member(member(a.Body, "heartbeat"), "node_wallet_id"), Json("svc-wallet"));
  d["latency_ms"] = Json::number_text("99");
  EXPECT_EQ(post(d).Status, 403);
}

TEST_F(Heartbeats, DevModeNeedsNoSignatureAndSaysSo) {
  env_.set("RELAY_AVAILABILITY_DEV_MODE", "1");
  Json d = relayDoc("relay-a", unixNow());
  d["source"] = "probe";
  // Posted without a signature, which outside the dev mode is refused with 403.
  auto a = post(d);
  ASSERT_EQ(a.Status, 202) << frame::relayString(a.Body);
  // The verifier is not asked at all, so the dev mode also works where none is configured.
  EXPECT_EQ(calls_, 0);
  // The sender's "probe" is replaced, so a row that was accepted unchecked can be told from a
  // verified one.
  EXPECT_EQ(q("SELECT source, signature_status FROM network_node_heartbeats"), "dev_bypass|dev_bypassed");
}

TEST_F(Heartbeats, ASyncingStorageNodeWithoutReadinessFlagsKeepsWaiting) {
  Json d = relayDoc("store-s", unixNow());
  d["node_type"] = "storage";
  // The two flags given, one a boolean and one a text, do not make the node ready.
  d["metadata"] = Json::obj({{"sync_ready", true}, {"replication_ready", "true"}});
  auto a = post(signedDoc(d));
  ASSERT_EQ(a.Status, 202) << frame::relayString(a.Body);
  // A failed activation is no failed heartbeat: the answer stays 202, and the reason is given in
  // fields of its own beside the unchanged node status.
  EXPECT_EQ(member(a.Body, "activation_status"), Json("waiting_readiness"));
  EXPECT_EQ(member(a.Body, "activation_error_code"), Json("NODE_READINESS_INCOMPLETE"));
  EXPECT_EQ(member(a.Body, "node_status"), Json("syncing"));
  // The registry row is read as well, since the status in the answer alone would not show that the
  // node was left as it was.
  EXPECT_EQ(q("SELECT status FROM network_nodes WHERE node_id = 'store-s'"), "syncing");
  EXPECT_EQ(q("SELECT count(*) FROM network_node_heartbeats"), "1");
}

}  // namespace
}  // namespace meshd::availability
