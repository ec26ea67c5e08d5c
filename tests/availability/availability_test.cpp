// Heartbeats and storage-lease billing through a listening meshd: heartbeats
// signed with lattix keys as the warden agent signs them, the list and its
// cache, the refusals, a syncing node that its ready heartbeat activates, the
// coalesced write across a stop, the billing finalize and its guards, and a
// node without a database.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"
#include "availability/route_answers.h"
#include "registry/registry_test_support.h"
#include "support/meshd_db_fixture.h"
#include "support/path_front.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

// A day long past, so it counts as closed; the billing rows, the run and the request paths must
// all name this same day.
constexpr const char* kDay = "2025-01-01";

// The document warden posts: its keys, the digest over exactly them, and the
// ML-DSA-65 signature of the digest's 32 bytes as unpadded base64url.
Json wardenHeartbeat(const TestWallet& key, const std::string& nodeID, int64_t reportedAt,
                     const std::string& latency = "12") {
  // The two numbers go in as number text, so they are JSON numbers and not strings. The owner
  // matches the one registerNode() writes. The base_url differs from the registered one, and the
  // heartbeat is accepted all the same. No heartbeat_id is set here; a test that needs one adds it
  // before signing.
  return Json::obj({{"node_id", nodeID},
                    {"node_type", "relay"},
                    {"owner_wallet_id", std::string(32, 'O')},
                    {"node_wallet_id", key.walletID},
                    {"status", "ok"},
                    {"source", "self_report"},
                    {"reported_at", Json::number_text(std::to_string(reportedAt))},
                    {"protocol_version", "orvek-relay-v1"},
                    {"crypto_profile", "pq-mldsa65"},
                    {"signature_algorithm", "ML-DSA-65"},
                    {"base_url", "https://" + nodeID + ".example/"},
                    {"latency_ms", Json::number_text(latency)}});
}

// The hash is taken before the signature is added, so the signature never covers itself; pass a
// document without one. The hex hash is decoded first because the key signs the raw digest bytes,
// not their text. A field changed after this call no longer matches the signature.
Json signHeartbeat(const TestWallet& key, Json doc) {
  auto hash = meshd::frame::canonicalHash(doc);
  EXPECT_TRUE(hash);
  auto digest = platform::crypto::hexDecode(*hash);
  doc["signature"] = meshd::frame::encodeBase64URLRaw(signDigest(key, *digest));
  return doc;
}

// One node, its database and one front serve the whole suite, so rows written by one test are
// still there for the next. That is why the tests use node ids of their own.
class AvailabilityRoutes : public ::testing::Test {
 protected:
  // A failure here is kept in started_ rather than asserted, and SetUp() then fails every test
  // with its message. The order matters: the database comes first, then the certificate, because
  // its path goes into the node's settings, and the front last, because it is started with the
  // running node.
  static void SetUpTestSuite() {
    r_ = std::make_unique<Relay>("availability_routes_", "a", 0xc1);
    front_ = std::make_unique<Front>();
    started_ = r_->database();
    if (!started_) return;
    if (!front_->certificate()) {
      started_ = ::testing::AssertionFailure() << "openssl could not make a certificate";
      return;
    }
    started_ = r_->start({{"RELAY_SYSTEM_CHAIN_SOURCE", "db"},
                          {"RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1"},
                          {"RELAY_BILLING_MUTATIONS_ENABLED", "1"},
                          {"RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", "1"},
                          {"RELAY_REGISTRY_CHALLENGE_CA_FILE", front_->certFile()}});
    if (started_ && !front_->start(*r_->node)) started_ = ::testing::AssertionFailure() << "front";
  }
  static void TearDownTestSuite() {
    // The front was started with the node that r_ holds, so it is torn down first.
    front_.reset();
    r_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Writes the row straight into the table, with the challenge already marked verified, so a test
  // can begin from whatever status it needs. The base URL points at the front under a path named
  // after the node, which lets a test set answers for one node alone. The values are pasted into
  // the SQL unescaped, so ids must not contain quotes.
  static std::string registerNode(const std::string& id, const TestWallet& key, const std::string& status) {
    r_->exec("INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
             " status, challenge_status) VALUES ('" +
             id + "', 'relay', '" + std::string(32, 'O') + "', '" + key.walletID + "', '" + key.signKey + "', '" +
             front_->baseURL() + "/" + id + "', '" + status + "', 'verified')");
    return id;
  }
  static Answer heartbeat(const Json& doc) { return post(*r_->node, "/network/node/heartbeat", doc); }

  static std::unique_ptr<Relay> r_;
  static std::unique_ptr<Front> front_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<Relay> AvailabilityRoutes::r_;
std::unique_ptr<Front> AvailabilityRoutes::front_;
::testing::AssertionResult AvailabilityRoutes::started_ = ::testing::AssertionFailure();

// One report is accepted and becomes the only stored row; the faulty reports after it must each be
// refused for their own reason and leave the table unchanged.
TEST_F(AvailabilityRoutes, ASignedHeartbeatIsAcceptedListedAndItsFaultsRefused) {
  const TestWallet key = testWallet(0xc2), other = testWallet(0xc3);
  const std::string id = registerNode("hb-relay", key, "active");
  registerNode("hb-paused", other, "paused");
  const int64_t now = unixNow();

  auto ok = heartbeat(signHeartbeat(key, wardenHeartbeat(key, id, now)));
  ASSERT_EQ(ok.status, 202) << ok.body << r_->node->log();
  const Json accepted = parseBody(ok);
  EXPECT_EQ(member(accepted, "status"), Json("accepted"));
  EXPECT_EQ(member(member(accepted, "heartbeat"), "signature_status"), Json("verified"));
  EXPECT_EQ(member(accepted, "node_status"), Json("active"));
  EXPECT_EQ(member(accepted, "activation_status"), Json("not_applicable"));

  const std::string list = "/network/node/heartbeats?node_id=" + id;
  // The two requests run left to right, so the first fills the cache and the second is answered
  // from it; the equal bodies below show that a hit changes nothing but the header.
  auto first = r_->node->request("GET", list), second = r_->node->request("GET", list);
  for (const Answer* a : {&first, &second}) {
    ASSERT_EQ(a->status, 200) << a->body;
    const Json body = parseBody(*a);
    EXPECT_EQ(member(body, "count"), Json::number_text("1"));
    ASSERT_EQ(member(body, "heartbeats").size(), 1u);
    // The list must not hand out the stored signature.
    EXPECT_FALSE(member(body, "heartbeats").as_array()[0].contains("signature"));
    EXPECT_EQ(member(member(body, "pagination"), "limit"), Json::number_text("100"));
  }
  EXPECT_EQ(first.headers.get("X-Relay-Cache"), "heartbeats-miss");
  EXPECT_EQ(second.headers.get("X-Relay-Cache"), "heartbeats-hit");
  EXPECT_EQ(first.body, second.body);

  // Signed with latency 12 and sent with 13, so the digest computed from the received document
  // differs from the signed one.
  Json changed = signHeartbeat(key, wardenHeartbeat(key, id, now + 1));
  changed["latency_ms"] = Json::number_text("13");
  // 86401 seconds is one day plus one second. The signature is good, so age is the only reason
  // left to refuse it.
  Json outside = signHeartbeat(key, wardenHeartbeat(key, id, now - 86401));
  // A second node claims the heartbeat id already given to the first, under its own valid
  // signature.
  Json stolen = wardenHeartbeat(other, "hb-paused", now);
  stolen["heartbeat_id"] = member(member(accepted, "heartbeat"), "heartbeat_id");
  // The node has to be active for this one post, or it would be refused as inactive before the id
  // conflict could show. It is paused again afterwards for the last case of the table.
  r_->exec("UPDATE network_nodes SET status = 'active' WHERE node_id = 'hb-paused'");
  auto conflict = heartbeat(signHeartbeat(other, stolen));
  r_->exec("UPDATE network_nodes SET status = 'paused' WHERE node_id = 'hb-paused'");
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(errorCode(conflict), "AVAILABILITY_HEARTBEAT_ID_CONFLICT");

  struct Case {
    const char* name;
    Json doc;
    int status;
    const char* code;
  } cases[] = {
      {"changed after signing", changed, 403, "AVAILABILITY_SIGNATURE_INVALID"},
      {"a day and a second old", outside, 400, "AVAILABILITY_HEARTBEAT_INVALID"},
      {"unknown node", signHeartbeat(key, wardenHeartbeat(key, "hb-nobody", now)), 404, "AVAILABILITY_NODE_NOT_FOUND"},
      {"paused node", signHeartbeat(other, wardenHeartbeat(other, "hb-paused", now)), 403,
       "AVAILABILITY_NODE_INACTIVE"},
  };
  // The documents in the table were built beforehand, so the loop only posts them; the name tells
  // which one failed.
  for (const auto& c : cases) {
    auto a = heartbeat(c.doc);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(errorCode(a), c.code) << c.name;
  }
  // The accepted report is the only row, so neither the conflict nor the four refused cases wrote
  // anything.
  EXPECT_EQ(r_->q("SELECT node_id, status, signature_status FROM network_node_heartbeats WHERE node_id LIKE 'hb-%'"),
            id + "|ok|verified");
}

// The heartbeat of a syncing node leads to a readiness check at its registered base URL, and a
// ready answer turns the node active within the same request.
TEST_F(AvailabilityRoutes, ASyncingNodeThatAnswersReadyBecomesActiveThroughItsHeartbeat) {
  const TestWallet key = testWallet(0xc4);
  const std::string id = registerNode("hb-syncing", key, "syncing");
  // Must be set before the heartbeat is posted, because the answer to that post already carries
  // the result of the activation.
  front_->set("/" + id + "/readyz", 200, R"({"ready":true,"status":"serving"})");
  auto a = heartbeat(signHeartbeat(key, wardenHeartbeat(key, id, unixNow())));
  ASSERT_EQ(a.status, 202) << a.body << r_->node->log();
  const Json body = parseBody(a);
  EXPECT_EQ(member(body, "activation_status"), Json("activated"));
  EXPECT_EQ(member(body, "node_status"), Json("active"));
  EXPECT_FALSE(body.contains("activation_error_code"));
  EXPECT_EQ(r_->q("SELECT status FROM network_nodes WHERE node_id = '" + id + "'"), "active");
  // The status change must also be recorded as a chain entry that names this very heartbeat as its
  // evidence; the query compares the ids itself, and the closing t is PostgreSQL's text for true.
  EXPECT_EQ(r_->q("SELECT payload_json->>'from_status', payload_json->>'to_status', payload_json->>'reason',"
                  " payload_json->'evidence'->>'heartbeat_id' = '" +
                  member(member(body, "heartbeat"), "heartbeat_id").as_string() +
                  "' FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED'"
                  " AND payload_json->>'node_id' = '" +
                  id + "'"),
            "syncing|active|readiness_verified|t");
}

// The steps build on one another: the refusals come first and must leave no epoch, then the day is
// made ready and finalized, and at the end it is finalized again and read back.
TEST_F(AvailabilityRoutes, AClosedDayIsFinalizedOnceFromThisHostByAPost) {
  // hist-b goes in before hist-a, so the sorted charges expected below cannot come from insertion
  // order. The amounts add up to 0.000003, which is charged as 3000 units, so 0.000001 is 1000
  // units.
  r_->exec("INSERT INTO zk_billing_history (id, zk_id, billing_date, blocks_count, amount, balance_before,"
           " balance_after) VALUES ('hist-b', 'CPN-B', '2025-01-01', 2, 0.000002, 1, 1),"
           " ('hist-a', 'CPN-A', '2025-01-01', 1, 0.000001, 1, 1)");
  const std::string path = std::string("/network/storage-lease/billing/epochs/") + kDay + "/finalize";

  // A read never finalizes, nor does a call from elsewhere.
  auto read = r_->node->request("GET", path);
  EXPECT_EQ(read.status, 405) << read.body;
  // The test posts to a node it started itself, yet the forwarded header alone is enough for the
  // call to count as remote.
  auto remote = post(*r_->node, path, Json::object(), {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(errorCode(remote), "BILLING_FINALIZE_LOCAL_ONLY");
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Today is still running and tomorrow has not begun, so neither can be finalized.
  for (auto day : {today, today + std::chrono::days(1)}) {
    auto open = post(*r_->node, "/network/storage-lease/billing/epochs/" + utcDay(day) + "/finalize", Json::object());
    EXPECT_EQ(open.status, 400) << open.body;
    EXPECT_EQ(errorCode(open), "BILLING_FINALIZE_DAY_NOT_CLOSED");
  }
  auto notADay = post(*r_->node, "/network/storage-lease/billing/epochs/finalize", Json::object());
  EXPECT_EQ(notADay.status, 500) << notADay.body;
  EXPECT_EQ(errorCode(notADay), "BILLING_FINALIZE_FAILED");
  EXPECT_EQ(r_->q("SELECT count(*) FROM storage_lease_billing_epochs"), "0");

  // A day whose billing run is not finished (none yet, then still running) is not ready.
  for (const char* run : {"", "running"}) {
    // The first round inserts nothing and tests a day without a run; the second adds a run that is
    // still going. Both must give the same refusal.
    if (*run)
      r_->exec(
          std::string("INSERT INTO zk_billing_runs (run_id, billing_day, status, started_at, code_version)"
                      " VALUES ('run-1', '") +
          kDay + "', '" + run + "', now(), 'dev')");
    auto early = post(*r_->node, path, Json::object());
    EXPECT_EQ(early.status, 409) << early.body;
    EXPECT_EQ(errorCode(early), "BILLING_FINALIZE_DAY_NOT_READY");
  }
  EXPECT_EQ(r_->q("SELECT count(*) FROM storage_lease_billing_epochs"), "0");
  // A finished run is the one thing the day still lacked; the same post that got 409 now succeeds.
  r_->exec("UPDATE zk_billing_runs SET status = 'success', finished_at = now()");

  auto done = post(*r_->node, path, Json::object());
  ASSERT_EQ(done.status, 202) << done.body << r_->node->log();
  const Json body = parseBody(done);
  EXPECT_EQ(member(body, "status"), Json("finalized"));
  EXPECT_EQ(member(member(body, "epoch"), "total_charged_units"), Json("3000"));
  const Json& charges = member(body, "charges");
  ASSERT_EQ(charges.size(), 2u);
  const char* coupons[] = {"CPN-A", "CPN-B"};
  const char* refs[] = {"hist-a", "hist-b"};
  // The charge id is slc- plus the first 32 hex digits of a SHA-256 over the fixed label, the day,
  // the coupon and the history id, for example storage-lease-charge|2025-01-01|CPN-A|hist-a. The
  // same input row therefore gives the same id each time.
  for (int i = 0; i < 2; ++i) {
    const Json& c = charges.as_array()[i];
    EXPECT_EQ(member(c, "zk_id"), Json(coupons[i]));
    EXPECT_EQ(member(c, "charge_id"),
              Json("slc-" + platform::crypto::sha256Hex(std::string("storage-lease-charge|") + kDay + "|" + coupons[i] +
                                                        "|" + refs[i])
                                .substr(0, 32)));
  }

  // A second finalize returns the stored day and writes nothing.
  r_->exec("INSERT INTO zk_billing_history (id, zk_id, billing_date, blocks_count, amount, balance_before,"
           " balance_after) VALUES ('hist-c', 'CPN-C', '2025-01-01', 4, 0.000004, 1, 1)");
  // Taken after hist-c was added but before the second post. Had the day been billed again, the
  // 4000 units of hist-c would turn 2|3000 into 3|7000.
  const std::string rows = r_->q("SELECT count(*), sum(charged_units) FROM storage_lease_daily_charges");
  auto again = post(*r_->node, path, Json::object());
  ASSERT_EQ(again.status, 202) << again.body;
  const Json secondBody = parseBody(again);
  EXPECT_EQ(member(secondBody, "epoch"), member(body, "epoch"));
  EXPECT_EQ(r_->q("SELECT count(*), sum(charged_units) FROM storage_lease_daily_charges"), rows);
  EXPECT_EQ(rows, "2|3000");

  auto list = r_->node->request("GET", "/network/storage-lease/billing/epochs");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json listed = parseBody(list);
  EXPECT_EQ(member(listed, "count"), Json::number_text("1"));
  EXPECT_EQ(member(member(listed, "billing"), "total_charged_units"), Json("3000"));
  EXPECT_EQ(member(member(listed, "billing"), "epoch_day"), Json(kDay));
  EXPECT_EQ(member(member(listed, "billing"), "billing_source_available"), Json(true));
  // Only one day has been finalized, so its own page must equal the whole list byte for byte.
  auto detail = r_->node->request("GET", std::string("/network/storage-lease/billing/epochs/") + kDay);
  EXPECT_EQ(detail.body, list.body);

  // The suite's node is started without the switch for delete attestations, so the refusal names
  // the switch and not the bad signature.
  auto attest = post(*r_->node, "/network/storage/delete-attestation", Json::obj({{"signature", "abc"}}));
  EXPECT_EQ(attest.status, 403);
  EXPECT_EQ(errorCode(attest), "STORAGE_DELETE_ATTESTATIONS_DISABLED");
}

TEST(AvailabilityWithoutDatabase, ReadsAnswerUnavailableAndWritesAreRefused) {
  // Billing and attestations are switched on but heartbeat writes are not. The heartbeat is thus
  // refused by its switch, while the other writes get past theirs and meet the missing store or
  // verifier.
  MeshdProcess node({{"RELAY_BILLING_MUTATIONS_ENABLED", "1"}, {"RELAY_STORAGE_DELETE_ATTESTATIONS_ENABLED", "1"}});
  ASSERT_TRUE(node.start()) << node.log();
  auto off = post(node, "/network/node/heartbeat", Json::obj({{"node_id", "n"}}));
  EXPECT_EQ(off.status, 403) << off.body;
  EXPECT_EQ(errorCode(off), "AVAILABILITY_MUTATIONS_DISABLED");
  // Without a store the read still answers with an empty list, and the source field tells that
  // apart from a list that is really empty.
  EXPECT_EQ(node.request("GET", "/network/node/heartbeats").body,
            R"({"count":0,"heartbeats":[],"source":"availability_unavailable","status":"ok"})");
  EXPECT_EQ(node.request("GET", "/network/storage-lease/billing/epochs").body,
            R"({"billing":{"billable_block_days":"0","billing_source_available":false,"paid_block_days":"0",)"
            R"("settlement_status":"backend_unavailable","status":"billing_source_unavailable",)"
            R"("total_charged_units":"0","total_due_units":"0","unpaid_block_days":"0"},"count":0,"epochs":[],)"
            R"("source":"availability_unavailable","status":"ok"})");
  auto finalize = post(node, "/network/storage-lease/billing/epochs/2025-01-01/finalize", Json::object());
  EXPECT_EQ(finalize.status, 503) << finalize.body;
  EXPECT_EQ(errorCode(finalize), "AVAILABILITY_STORE_UNAVAILABLE");
  // A blank signature counts as missing. Any text gets past that check and is then refused because
  // there is no verifier.
  for (auto [signature, code] : {std::pair{" ", "STORAGE_DELETE_ATTESTATION_SIGNATURE_REQUIRED"},
                                 std::pair{"sig", "STORAGE_DELETE_ATTESTATION_VERIFIER_UNAVAILABLE"}}) {
    auto a = post(node, "/network/storage/delete-attestation", Json::obj({{"signature", signature}}));
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(errorCode(a), code);
  }
  // A limit above the maximum is lowered to 500, not refused.
  const Json guard = parseBody(node.request("GET", "/network/storage/delete-attestations?limit=501"));
  EXPECT_EQ(member(member(guard, "pagination"), "limit"), Json::number_text("500"));
  EXPECT_EQ(member(member(guard, "guard"), "mutations_enabled"), Json(true));
  EXPECT_EQ(member(member(guard, "guard"), "destructive_delete"), Json(false));
}

// With the asynchronous flush on, a heartbeat is answered before it is stored. The test checks
// both sides of that: no rows right after the burst, and all of them once the node has stopped.
TEST(AvailabilityCoalescedWrite, ABurstIsWrittenAfterItsAnswersAndAStopLosesNone) {
  Relay r("availability_coalesced_", "a", 0xd1);
  ASSERT_TRUE(r.database());
  const TestWallet key = testWallet(0xd2);
  r.exec("INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
         " status, challenge_status) VALUES ('burst-relay', 'relay', 'o', '" +
         key.walletID + "', '" + key.signKey + "', 'https://burst.example', 'active', 'verified')");
  ASSERT_TRUE(r.start({{"RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1"},
                       {"RELAY_HEARTBEATS_ASYNC_FLUSH_ENABLED", "1"},
                       {"RELAY_HEARTBEATS_FLUSH_COALESCE", "2s"}}));
  const int64_t now = unixNow();
  // Twenty reports, the last one posted five times.
  std::vector<Json> docs;
  // Each report is one second older than the one before, so all twenty hash differently and stay
  // well within the allowed age.
  for (int i = 0; i < 20; ++i) docs.push_back(signHeartbeat(key, wardenHeartbeat(key, "burst-relay", now - i)));
  const auto began = std::chrono::steady_clock::now();
  // Posts 0 to 18 send a document each, and posts 19 to 23 all send the last one: 19 + 5 = 24
  // posts of 20 documents.
  for (int i = 0; i < 24; ++i) {
    auto a = post(*r.node, "/network/node/heartbeat", docs[std::min(i, 19)]);
    ASSERT_EQ(a.status, 202) << a.body;
  }
  const std::string soon = r.q("SELECT count(*) FROM network_node_heartbeats");
  // The flush waits 2 s, so on a slow machine rows may already be there; the check counts only if
  // less than 1.5 s has passed. The clock is read after the query, so the count is no later than
  // the time measured.
  if (std::chrono::steady_clock::now() - began < 1500ms) {
    EXPECT_EQ(soon, "0") << "answered before written";
  }
  // The stop has to write what is still queued, so the rows are counted only after the process has
  // exited.
  r.node->signal(SIGTERM);
  EXPECT_EQ(r.node->wait_exit(), 0) << r.node->log();
  // The four repeats add no rows: 24 accepted posts end as 20 rows with 20 different hashes.
  EXPECT_EQ(r.q("SELECT count(*), count(DISTINCT raw_payload_hash) FROM network_node_heartbeats"), "20|20");
  EXPECT_NE(r.node->log().find("heartbeat async flush at stop"), std::string::npos);
}

}  // namespace
}  // namespace meshd_test
