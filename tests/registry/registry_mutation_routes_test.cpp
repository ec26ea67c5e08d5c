// The registry's mutation routes on running relays: a service join in the dev
// mode and its ownership proof over loopback HTTPS; every route refused with
// mutations off; the signed and paid service join on the primary and its
// forward from a second relay; and a node's own signed status reports with
// their time, replay, transition and drain-proof refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"
#include "platform/crypto/digest.h"
#include "registry/registry_test_support.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "support/path_front.h"
#include "support/tls_front.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

// Appended to a service's base URL to make its challenge URL, and also the path at which the front
// is told what to answer.
constexpr const char* kServiceChallengePath = "/.well-known/orvek/service-challenge";

Json serviceBody(const TestWallet& owner, const TestWallet& service, const std::string& baseURL) {
  // The values are untidy on purpose: " Storage-Gateway " must come back as "storage-gateway", and
  // the blank capability must be dropped, leaving ["gateway","s3"]. slots is a JSON number, so it
  // must be shown as 12 and not as "12".
  return Json::obj({{"service_type", " Storage-Gateway "},
                    {"owner_wallet_id", owner.walletID},
                    {"service_wallet_id", service.walletID},
                    {"base_url", baseURL},
                    {"sign_pubkey", service.signKey},
                    {"public_metadata", Json::obj({{"region", "eu"}, {"slots", Json::number_text("12")}})},
                    {"capabilities", Json::arr({"gateway", " ", "s3"})}});
}

// The service's proof: its key's signature over the four challenge values.
Json serviceProof(const TestWallet& key, const std::string& owner, const std::string& serviceID,
                  const std::string& token) {
  // The target type is one of the hashed values, so a signature made for a node's challenge does
  // not fit a service's, even with the same id and token.
  auto hash = meshd::frame::canonicalHash(Json::obj({{"challenge_token", token},
                                                     {"owner_wallet_id", owner},
                                                     {"target_id", serviceID},
                                                     {"target_type", "service"}}));
  // The signature is written as hex here, while the node proofs of the join test use base64url.
  // The signed suite below has this form verified by the relay.
  return Json::obj(
      {{"target_type", "service"},
       {"target_id", serviceID},
       {"owner_wallet_id", owner},
       {"challenge_token", token},
       {"signature", platform::crypto::hexEncode(signDigest(key, *platform::crypto::hexDecode(*hash)))}});
}

TEST(RegistryMutationsOff, EveryMutationRouteIsRefused) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("registry_routes_off"));
  const TestWallet alice = testWallet(0xa1), svc = testWallet(0xa2);
  // The ids "n" and "s" belong to nothing. Getting 403 and not 404 shows that the switch is tested
  // before the target is looked up.
  const std::pair<const char*, Json> routes[] = {
      {"/network/service/join", serviceBody(alice, svc, "https://svc.example")},
      {"/network/node/status", Json::obj({{"node_id", "n"}, {"status", "draining"}, {"reason", "r"}})},
      {"/network/node/challenge/verify", Json::obj({{"node_id", "n"}})},
      {"/network/service/challenge/verify", Json::obj({{"service_id", "s"}})},
  };
  for (const auto& [path, body] : routes) {
    auto r = post(db.node(), path, body);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(
        r.body,
        R"({"error_code":"REGISTRY_MUTATIONS_DISABLED","message":"registry mutations are disabled","status":"error"})")
        << path;
  }
}

// One relay in the dev mode, with an HTTPS front that plays the service agent.
class RegistryRoutesDev : public ::testing::Test {
 protected:
  // The certificate has to exist before the relay starts, because its path is part of the
  // environment; the front starts afterwards, since it needs the running node. A failed step stays
  // in started_, which SetUp asserts before each test.
  static void SetUpTestSuite() {
    r_ = std::make_unique<Relay>("registry_routes_dev_", "a", 0xa3);
    front_ = std::make_unique<Front>();
    started_ = r_->database();
    if (!started_) return;
    if (!front_->certificate()) {
      started_ = ::testing::AssertionFailure() << "openssl could not make a certificate";
      return;
    }
    started_ = r_->start({{"RELAY_SYSTEM_CHAIN_SOURCE", "db"},
                          {"RELAY_REGISTRY_MUTATIONS_ENABLED", "1"},
                          {"RELAY_REGISTRY_DEV_MODE", "1"},
                          {"RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK", "1"},
                          {"RELAY_REGISTRY_CHALLENGE_CA_FILE", front_->certFile()}});
    // The front is started only if the relay came up, so the relay's own failure message is not
    // replaced by the front's.
    if (started_ && !front_->start(*r_->node)) started_ = ::testing::AssertionFailure() << "front";
  }
  static void TearDownTestSuite() {
    front_.reset();
    r_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // Shared by the suite's tests together with the database behind it, so services and nodes of one
  // test are still registered in the next. Each test uses wallets or ids of its own.
  static std::unique_ptr<Relay> r_;
  static std::unique_ptr<Front> front_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<Relay> RegistryRoutesDev::r_;
std::unique_ptr<Front> RegistryRoutesDev::front_;
::testing::AssertionResult RegistryRoutesDev::started_ = ::testing::AssertionFailure();

TEST_F(RegistryRoutesDev, ServiceJoinThenItsProofOverHTTPSMovesItToApprovalPending) {
  const TestWallet alice = testWallet(0xa4), svc = testWallet(0xa5);
  // The slash at the end must not be doubled in the challenge URL, which is checked below against
  // the front's plain base URL plus the path.
  const Json body = serviceBody(alice, svc, front_->baseURL() + "/");
  auto joined = post(*r_->node, "/network/service/join", body);
  ASSERT_EQ(joined.status, 201) << joined.body;
  const Json created = parseBody(joined);
  const Json& rec = member(created, "service");
  const std::string serviceID = member(rec, "service_id").as_string();
  EXPECT_TRUE(serviceID.starts_with("service-"));
  // "service-" is 8 characters and 24 more follow, so an id is 32 characters long.
  EXPECT_EQ(serviceID.size(), 8u + 24u);
  EXPECT_EQ(member(rec, "service_type"), Json("storage-gateway"));
  EXPECT_EQ(member(rec, "status"), Json("pending"));
  EXPECT_EQ(member(rec, "challenge_status"), Json("pending"));
  EXPECT_EQ(text(member(rec, "capabilities")), R"(["gateway","s3"])");
  EXPECT_EQ(text(member(rec, "public_metadata")), R"({"region":"eu","slots":12})");
  for (std::string_view key : {"verification_status", "settlement_status", "join_fee_status"})
    EXPECT_EQ(member(created, key), Json("dev_bypassed")) << key;
  const Json& challenge = member(rec, "challenge");
  EXPECT_EQ(member(challenge, "http_url"), Json(front_->baseURL() + kServiceChallengePath));
  EXPECT_EQ(member(challenge, "target_type"), Json("service"));
  const std::string entryHash = member(created, "entry_hash").as_string();
  EXPECT_EQ(member(rec, "system_entry_hash"), Json(entryHash));
  // The service id is read from inside the entry's payload, so the chain entry itself names the
  // service and does not depend on the registry table. Its signer is the owner's wallet.
  EXPECT_EQ(r_->q("SELECT entry_type, signer_wallet_id, payload_json->'service'->>'service_id'"
                  " FROM system_chain_entries WHERE entry_hash = '" +
                  entryHash + "'"),
            "SERVICE_JOIN_REQUEST|" + alice.walletID + "|" + serviceID);
  // The join used no nonce and paid no fee. Both counts cover whole tables, which works because no
  // test of this suite signs a request or pays.
  EXPECT_EQ(r_->q("SELECT count(*) FROM governance_request_nonces"), "0");
  EXPECT_EQ(r_->q("SELECT count(*) FROM wallet_ledger_transfers"), "0");

  // Unlike a node's join in the dev mode, which answers a repeated body with 200, a service that
  // already exists is refused with 409.
  auto again = post(*r_->node, "/network/service/join", body);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(
      again.body,
      R"({"error_code":"REGISTRY_DUPLICATE_SERVICE","message":"network service already exists","status":"error"})");

  auto verify = [&](const Json& b) { return post(*r_->node, "/network/service/challenge/verify", b); };
  // Nothing served yet: the agent's 404 is the answer's cause.
  front_->set(kServiceChallengePath, 404, "{}");
  // The agent's 404 must not look like the relay's own: the caller gets 502, with the agent's
  // status only in the message. The challenge is stored as failed, yet the same one is verified
  // below, so a failure can be retried.
  auto missing = verify(Json::obj({{"service_id", serviceID}}));
  EXPECT_EQ(missing.status, 502) << missing.body;
  EXPECT_EQ(member(parseBody(missing), "message"), Json("challenge endpoint returned HTTP 404"));
  EXPECT_EQ(r_->q("SELECT status, error_code FROM network_registry_challenges WHERE target_id = '" +
                  serviceID + "'"),
            "failed|REGISTRY_HTTP_CHALLENGE_FAILED");

  // The dev mode takes a proof without a valid signature.
  Json proof = serviceProof(svc, alice.walletID, serviceID, member(challenge, "challenge_token").as_string());
  // Only the signature is spoilt; the four challenge values stay correct, so this shows just the
  // signature check being passed over.
  proof["signature"] = "not-a-signature";
  front_->set(kServiceChallengePath, 200, text(proof));
  auto verified = verify(Json::obj({{"service_id", serviceID}}));
  ASSERT_EQ(verified.status, 200) << verified.body << r_->node->log();
  const Json v = parseBody(verified);
  EXPECT_EQ(member(v, "verification_status"), Json("dev_bypassed"));
  EXPECT_EQ(member(member(v, "challenge"), "status"), Json("verified"));
  // The error code stored by the failed attempt must be gone from the challenge once it is
  // verified.
  EXPECT_FALSE(member(v, "challenge").contains("error_code"));
  EXPECT_EQ(
      r_->q("SELECT status, challenge_status FROM network_services WHERE service_id = '" + serviceID + "'"),
      "approval_pending|verified");
}

TEST_F(RegistryRoutesDev, ChallengeVerifyNeedsATargetAndAChallengeThatHasNotRunOut) {
  // A target id of one blank counts as missing and gives 400, while a well-formed id that is not
  // registered gives 404.
  auto none = post(*r_->node, "/network/node/challenge/verify", Json::obj({{"target_id", " "}}));
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(member(parseBody(none), "message"), Json("target_id is required"));
  auto unknown = post(*r_->node, "/network/node/challenge/verify", Json::obj({{"node_id", "no-such-node"}}));
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(member(parseBody(unknown), "error_code"), Json("REGISTRY_CHALLENGE_NOT_FOUND"));

  const TestWallet alice = testWallet(0xa6), svc = testWallet(0xa7);
  auto joined =
      post(*r_->node, "/network/service/join", serviceBody(alice, svc, front_->baseURL() + "/late"));
  ASSERT_EQ(joined.status, 201) << joined.body;
  const std::string serviceID = member(member(parseBody(joined), "service"), "service_id").as_string();
  // The expiry is moved one second into the past in the database, so the test does not have to
  // wait for the challenge to run out.
  r_->exec(
      "UPDATE network_registry_challenges SET expires_at = now() - interval '1 second' WHERE target_id = '" +
      serviceID + "'");
  auto expired = post(*r_->node, "/network/service/challenge/verify", Json::obj({{"target_id", serviceID}}));
  EXPECT_EQ(expired.status, 409) << expired.body;
  EXPECT_EQ(
      expired.body,
      R"({"error_code":"REGISTRY_CHALLENGE_EXPIRED","message":"registry challenge expired","status":"error"})");
  // The expiry is also recorded on the challenge, while the service below stays pending: running
  // out ends the challenge and does not change the service's own status.
  EXPECT_EQ(r_->q("SELECT status, error_code FROM network_registry_challenges WHERE target_id = '" +
                  serviceID + "'"),
            "failed|REGISTRY_CHALLENGE_EXPIRED");
  EXPECT_EQ(r_->q("SELECT status FROM network_services WHERE service_id = '" + serviceID + "'"), "pending");
}

// A storage node: an active relay in the registry would be the primary this
// relay hands the change to.
TEST_F(RegistryRoutesDev, ADevStatusReportNeedsNoSignatureAndTakesTheReceiversTime) {
  // The row is written straight into the table, since a node that joins would still have to be
  // verified and approved before it is active. Its sign_pubkey is just 'k', which no signature
  // could match, so an accepted report shows that none was checked.
  r_->exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status) VALUES ('dev-status', 'storage', 'o', 'dev-node-wallet', 'k',"
      " 'https://dev-status.example', 'active', 'verified')");
  // Taken before the request is sent. The body has no reported_at, so the time in the chain entry
  // must be the relay's own and cannot be earlier than this.
  const int64_t before = unixNow();
  auto r = post(*r_->node, "/network/node/status",
                Json::obj({{"node_id", "dev-status"}, {"status", "Draining"}, {"reason", "upgrade"}}));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(member(parseBody(r), "status"), Json("accepted"));
  // The report said "Draining"; the stored status is in lower case.
  EXPECT_EQ(member(member(parseBody(r), "node"), "status"), Json("draining"));
  const std::string at = r_->q(
      "SELECT payload_json->'evidence'->>'reported_at' FROM system_chain_entries WHERE entry_type ="
      " 'NODE_STATUS_CHANGED' AND payload_json->>'node_id' = 'dev-status'");
  // Must stop the test, because std::stoll throws on an empty string.
  ASSERT_FALSE(at.empty());
  EXPECT_GE(std::stoll(at), before);
}

// Two relays in the signature-guarded mode over the certified ledger: r_ is
// the wallet-ledger primary, b_ forwards to it. One HTTPS front on r_ plays
// the service agent and the readiness documents of registered nodes.
class RegistryRoutesSigned : public ::testing::Test {
 protected:
  // Databases and wallet keys come first, then the certificate and the fee chain, then both relays
  // with one environment, and the front last. Each failure ends the set-up and reaches the tests
  // through started_.
  static void SetUpTestSuite() {
    r_ = std::make_unique<Relay>("registry_routes_signed_", "a", 0xb1);
    b_ = std::make_unique<Relay>("registry_routes_signed_", "b", 0xb2);
    front_ = std::make_unique<Front>();
    for (Relay* r : {r_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *r_, {r_.get(), b_.get()}, alice_);
      // broke_ needs its key on record so that its signature can be checked. With that its join
      // passes as a signed request and fails only when the fee is due, which is what its test is
      // about.
      r->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + broke_.walletID + "', '" +
              broke_.signKey + "')");
    }
    if (!front_->certificate()) {
      started_ = ::testing::AssertionFailure() << "openssl could not make a certificate";
      return;
    }
    // Set up on the primary alone and before it starts; b_ settles nothing and hands joins on.
    started_ = registryPrimaryChain(*r_, "service_join_fee", kFee);
    if (!started_) return;
    std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_REGISTRY_MUTATIONS_ENABLED"] = "1";
    env["DEV_FUND_WALLET_ID"] = devFund_.walletID;
    env["RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK"] = "1";
    env["RELAY_REGISTRY_CHALLENGE_CA_FILE"] = front_->certFile();
    for (Relay* r : {r_.get(), b_.get()}) {
      started_ = r->start(env);
      if (!started_) return;
    }
    if (!front_->start(*r_->node)) started_ = ::testing::AssertionFailure() << "front";
  }
  static void TearDownTestSuite() {
    front_.reset();
    b_.reset();
    r_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // An active node of the type registered on the primary, its key the
  // wallet's, its readiness documents under /<id> of the front.
  static std::string registerNode(const std::string& id, const TestWallet& key, const std::string& status,
                                  const std::string& type = "relay") {
    // Written only to r_'s database, past the join, its fee and the approval, so the node starts
    // in whatever status a test asks for. Since b_ does not know the node, a report sent to b_ can
    // only succeed on the primary. The base URL ends in the id, so each node has readiness paths
    // of its own on the shared front.
    r_->exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status, challenge_status) VALUES ('" +
        id + "', '" + type + "', '" + std::string(32, 'O') + "', '" + key.walletID + "', '" + key.signKey +
        "', '" + front_->baseURL() + "/" + id + "', '" + status + "', 'verified')");
    return id;
  }
  // The node's report, signed with its key for POST /network/node/status.
  static Json report(const TestWallet& key, Json body, const std::string& path = "/network/node/status") {
    // The hash covers method, path and body and is taken before the signature is added. The path
    // can be changed so that a test can sign a report for one route and send it to another. body
    // is a copy, so the caller's value stays unsigned.
    auto hash = meshd::registry::nodeStatusReportSigningHash("POST", path, body);
    EXPECT_TRUE(hash);
    body["signature"] =
        meshd::frame::encodeBase64URLRaw(signDigest(key, *platform::crypto::hexDecode(*hash)));
    return body;
  }
  // at is in Unix seconds, the same scale as unixNow(), and becomes part of what report() signs.
  static Json statusBody(const std::string& id, const std::string& status, int64_t at) {
    return Json::obj({{"node_id", id}, {"status", status}, {"reason", "maintenance"}, {"reported_at", at}});
  }
  static std::string statusEntries(const std::string& id) {
    // One "from|to|signer" per status change, in chain order and joined by ";". For a node without
    // changes the result is empty, which the tests use to show that a refused report wrote
    // nothing.
    return r_->q(
        "SELECT payload_json->>'from_status', payload_json->>'to_status', signer_wallet_id FROM"
        " system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED' AND payload_json->>'node_id' = '" +
        id + "' ORDER BY revision");
  }

  static constexpr const char* kFee = "1500000000";
  static std::unique_ptr<Relay> r_, b_;
  static std::unique_ptr<Front> front_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_, devFund_, broke_;
};
std::unique_ptr<Relay> RegistryRoutesSigned::r_;
std::unique_ptr<Relay> RegistryRoutesSigned::b_;
std::unique_ptr<Front> RegistryRoutesSigned::front_;
::testing::AssertionResult RegistryRoutesSigned::started_ = ::testing::AssertionFailure();
const TestWallet RegistryRoutesSigned::alice_ = testWallet(0xb3);
const TestWallet RegistryRoutesSigned::devFund_ = testWallet(0xb4);
const TestWallet RegistryRoutesSigned::broke_ = testWallet(0xb5);

TEST_F(RegistryRoutesSigned, ServiceJoinIsSignedPaidOnceAndItsSignedProofVerified) {
  const TestWallet svc = testWallet(0xb6);
  const Json body = serviceBody(alice_, svc, front_->baseURL());
  auto unsigned_ = post(*r_->node, "/network/service/join", body);
  EXPECT_EQ(unsigned_.status, 401) << unsigned_.body;
  EXPECT_EQ(
      unsigned_.body,
      R"({"error_code":"REGISTRY_OWNER_SIGNATURE_REQUIRED","message":"registry owner signature envelope is required","status":"error"})");

  // The route is passed to signedBody because the envelope is made for the path it will be sent
  // to; the service join has a path of its own.
  auto joined = post(*r_->node, "/network/service/join",
                     signedBody(alice_, body, "nonce-svc-join-0001", "/network/service/join"));
  ASSERT_EQ(joined.status, 201) << joined.body << r_->node->log();
  const Json created = parseBody(joined);
  const Json& rec = member(created, "service");
  const std::string serviceID = member(rec, "service_id").as_string();
  EXPECT_EQ(member(created, "verification_status"), Json("verified"));
  EXPECT_EQ(member(created, "settlement_status"), Json("paid_to_devfund"));
  EXPECT_EQ(member(rec, "join_fee_units"), Json(kFee));
  EXPECT_FALSE(member(rec, "join_fee_tx_hash").as_string().empty());
  // The key has "service:" where a node's fee has "node:", so the two kinds of join cannot share a
  // transfer.
  const std::string key = "network-registry-join-fee:service:" + serviceID;
  EXPECT_EQ(r_->q("SELECT count(*), min(amount_units)::text, min(sender), min(receiver), min(reference_type)"
                  " FROM wallet_ledger_transfers WHERE idempotency_key = '" +
                  key + "'"),
            "1|" + std::string(kFee) + "|" + alice_.walletID + "|" + devFund_.walletID +
                "|network_registry_service");

  // A fresh envelope over the same service is a duplicate, and pays nothing.
  auto dup = post(*r_->node, "/network/service/join",
                  signedBody(alice_, body, "nonce-svc-join-0002", "/network/service/join"));
  // A new nonce gets the request past the replay check, so it is the existing service that stops
  // it.
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(member(parseBody(dup), "error_code"), Json("REGISTRY_DUPLICATE_SERVICE"));
  // Counted over all transfers to the fund wallet, so it must come before any other paid join on
  // r_. The forwarding test pays too and has to stay after this one.
  EXPECT_EQ(
      r_->q("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" + devFund_.walletID + "'"),
      "1");

  // The proof must carry the service key's signature in this mode.
  const std::string token = member(member(rec, "challenge"), "challenge_token").as_string();
  // Signed by the service's owner, with all four values correct. Even the owner cannot stand in
  // for the service's own key.
  front_->set(kServiceChallengePath, 200, text(serviceProof(alice_, alice_.walletID, serviceID, token)));
  auto wrongKey =
      post(*r_->node, "/network/service/challenge/verify", Json::obj({{"service_id", serviceID}}));
  EXPECT_EQ(wrongKey.status, 403) << wrongKey.body;
  EXPECT_EQ(member(parseBody(wrongKey), "error_code"), Json("REGISTRY_CHALLENGE_SIGNATURE_INVALID"));
  // The same challenge with the right key. The refused proof before it did not use the challenge
  // up.
  front_->set(kServiceChallengePath, 200, text(serviceProof(svc, alice_.walletID, serviceID, token)));
  auto verified =
      post(*r_->node, "/network/service/challenge/verify", Json::obj({{"service_id", serviceID}}));
  ASSERT_EQ(verified.status, 200) << verified.body << r_->node->log();
  EXPECT_EQ(member(parseBody(verified), "verification_status"), Json("signature_required"));
  EXPECT_EQ(
      r_->q("SELECT status, challenge_status FROM network_services WHERE service_id = '" + serviceID + "'"),
      "approval_pending|verified");
}

TEST_F(RegistryRoutesSigned, AnOwnerWhoCannotPayLeavesTheRegistryUnchanged) {
  const Json body = serviceBody(broke_, testWallet(0xb7), "https://broke.example");
  auto r = post(*r_->node, "/network/service/join",
                signedBody(broke_, body, "nonce-svc-broke-001", "/network/service/join"));
  // The fee is settled before anything is stored, or the join is undone as a whole: after the 402
  // neither a service row nor a chain entry may remain for this owner.
  EXPECT_EQ(r.status, 402) << r.body;
  EXPECT_EQ(member(parseBody(r), "error_code"), Json("REGISTRY_JOIN_FEE_SETTLEMENT_FAILED"));
  EXPECT_EQ(r_->q("SELECT count(*) FROM network_services WHERE owner_wallet_id = '" + broke_.walletID + "'"),
            "0");
  EXPECT_EQ(
      r_->q("SELECT count(*) FROM system_chain_entries WHERE signer_wallet_id = '" + broke_.walletID + "'"),
      "0");
  // The nonce was used up by the admitted request.
  EXPECT_EQ(r_->q("SELECT count(*) FROM governance_request_nonces WHERE nonce = 'nonce-svc-broke-001'"), "1");
}

TEST_F(RegistryRoutesSigned, ASecondRelayHandsMutationsToThePrimaryOnce) {
  const Json body = signedBody(alice_, serviceBody(alice_, testWallet(0xb8), "https://forwarded-svc.example"),
                               "nonce-svc-forward-01", "/network/service/join");
  // Marked as already forwarded, so b_ must answer for itself and not send the request on a second
  // time.
  auto marked = post(*b_->node, "/network/service/join", body, {{"X-Orvek-Registry-Forwarded", "1"}});
  EXPECT_EQ(marked.status, 409) << marked.body;
  EXPECT_EQ(
      marked.body,
      R"({"error_code":"NOT_WALLET_LEDGER_PRIMARY","message":"this Relay is not the registry mutation primary","status":"error"})");

  // The same envelope is sent again without the mark and accepted, so the refusal above did not
  // consume its nonce.
  auto sent = post(*b_->node, "/network/service/join", body);
  ASSERT_EQ(sent.status, 201) << sent.body << b_->node->log();
  const Json a = parseBody(sent);
  EXPECT_EQ(member(a, "forwarded"), Json(true));
  // The answer names the primary by its normalized URL, so the relay's own URL is normalized
  // before comparing.
  EXPECT_EQ(member(a, "forwarded_relay"), Json(meshd::frame::normalizeRelayBaseURL(r_->url)));
  const std::string serviceID = member(member(a, "service"), "service_id").as_string();
  EXPECT_EQ(r_->q("SELECT join_fee_status FROM network_services WHERE service_id = '" + serviceID + "'"),
            "paid_to_devfund");
  EXPECT_EQ(b_->q("SELECT count(*) FROM network_services WHERE service_id = '" + serviceID + "'"), "0");

  // A node's status report goes the same way, its signature checked on the primary.
  const TestWallet key = testWallet(0xb9);
  // Registered on r_ only; the status change is therefore read back from r_'s database.
  registerNode("fwd-node", key, "active");
  auto status =
      post(*b_->node, "/network/node/status", report(key, statusBody("fwd-node", "draining", unixNow())));
  ASSERT_EQ(status.status, 202) << status.body;
  EXPECT_EQ(member(parseBody(status), "forwarded"), Json(true));
  EXPECT_EQ(r_->q("SELECT status FROM network_nodes WHERE node_id = 'fwd-node'"), "draining");
}

TEST_F(RegistryRoutesSigned, NodeStatusReportsAreSignedFreshAndFollowTheLifecycle) {
  const TestWallet key = testWallet(0xba), other = testWallet(0xbb);
  const std::string id = registerNode("status-node", key, "active");
  auto send = [&](const Json& b) { return post(*r_->node, "/network/node/status", b); };
  // Read once, so all report times below are fixed distances from one moment and their order does
  // not depend on how fast the test runs.
  const int64_t now = unixNow();

  // Each case breaks one rule and expects that rule's code. The first lacks both reason and time
  // and is told about the missing fields, so these are checked before the time. "ACTIVE" shows
  // that case is ignored and that no node may declare itself active. The last is signed with the
  // right key for the heartbeat route, so a signature is good for one route only.
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* code;
    const char* message;
  } refused[] = {
      {"fields missing", report(key, Json::obj({{"node_id", id}, {"status", "draining"}})), 400,
       "REGISTRY_INVALID_REQUEST", "node_id, status and reason are required"},
      {"ACTIVE", report(key, statusBody(id, "ACTIVE", now)), 409, "REGISTRY_READINESS_REQUIRED",
       "syncing nodes become active only after a verified ready heartbeat"},
      {"unknown node", report(key, statusBody("no-such-node", "draining", now)), 404,
       "REGISTRY_NODE_NOT_FOUND", "network node not found"},
      {"301 s old", report(key, statusBody(id, "draining", now - 301)), 400,
       "REGISTRY_STATUS_TIMESTAMP_INVALID", "reported_at is outside accepted window"},
      {"without its time",
       report(key, Json::obj({{"node_id", id}, {"status", "draining"}, {"reason", "maintenance"}})), 400,
       "REGISTRY_STATUS_TIMESTAMP_INVALID", "reported_at is outside accepted window"},
      {"another key", report(other, statusBody(id, "draining", now)), 403, "REGISTRY_OWNER_SIGNATURE_INVALID",
       "registry owner signature is invalid"},
      {"signed for another route", report(key, statusBody(id, "draining", now), "/network/node/heartbeat"),
       403, "REGISTRY_OWNER_SIGNATURE_INVALID", "registry owner signature is invalid"},
  };
  for (const auto& c : refused) {
    auto r = send(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const Json j = parseBody(r);
    EXPECT_EQ(member(j, "error_code"), Json(c.code)) << c.name;
    EXPECT_EQ(member(j, "message"), Json(c.message)) << c.name;
  }
  // None of the refused reports may have written a status change.
  EXPECT_EQ(statusEntries(id), "");

  // An old report inside the window is taken (far enough from its edge that the
  // seconds this test takes cannot push its replays out of the window).
  const Json draining = report(key, statusBody(id, "draining", now - 250));
  // 250 seconds old is accepted where 301 was refused. This report's time also becomes the mark
  // that the following ones are measured against.
  auto accepted = send(draining);
  ASSERT_EQ(accepted.status, 202) << accepted.body << r_->node->log();
  const Json a = parseBody(accepted);
  EXPECT_EQ(member(a, "status"), Json("accepted"));
  EXPECT_EQ(member(member(a, "node"), "status"), Json("draining"));
  // The chain entry is signed for by the node's own wallet, whereas a join names the owner's.
  EXPECT_EQ(statusEntries(id), "active|draining|" + key.walletID);
  EXPECT_EQ(r_->q("SELECT status, system_entry_hash = '" +
                  member(member(a, "node"), "system_entry_hash").as_string() +
                  "' FROM network_nodes WHERE node_id = '" + id + "'"),
            "draining|t");
  // The evidence keeps the time the node signed, not the time of arrival. The blank after the
  // colon is how PostgreSQL prints jsonb.
  EXPECT_EQ(r_->q("SELECT payload_json->'evidence' FROM system_chain_entries WHERE entry_type = "
                  "'NODE_STATUS_CHANGED' AND payload_json->>'node_id' = '" +
                  id + "'"),
            R"({"reported_at": )" + std::to_string(now - 250) + "}");

  // The captured report is worthless now, and so is another one of its time.
  for (const Json& again : {draining, report(key, statusBody(id, "syncing", now - 250))}) {
    // Both reports are correctly signed and inside the window. They are refused because their time
    // is not later than that of the last accepted report, so even a different status at the same
    // second is a replay.
    auto replay = send(again);
    EXPECT_EQ(replay.status, 409) << replay.body;
    EXPECT_EQ(member(parseBody(replay), "error_code"), Json("REGISTRY_STATUS_REPORT_REPLAY"));
  }

  // The status it holds changes nothing; a pair outside the lifecycle is refused.
  auto same = send(report(key, statusBody(id, "draining", now - 200)));
  // Accepted because its time is newer, but the node is already draining, so no chain entry is
  // added; the last check of this test still finds a single change.
  EXPECT_EQ(same.status, 202) << same.body;
  // 100 seconds old is later than every report before it, so the time is in order and only the
  // step from draining back to syncing is refused.
  auto back = send(report(key, statusBody(id, "syncing", now - 100)));
  EXPECT_EQ(back.status, 409) << back.body;
  EXPECT_EQ(parseBody(back), Json::obj({{"status", "error"},
                                        {"error_code", "REGISTRY_STATUS_TRANSITION_REJECTED"},
                                        {"message", "invalid node status transition draining -> syncing"}}));

  // Offline needs every other active relay ready: the two relays of this
  // network answer plain HTTP on loopback, which the probe does not reach.
  front_->set("/" + id + "/readyz", 200, R"({"ready":true})");
  // The node's own readiness document is in place and draining to offline is an allowed step, so
  // what is missing from the proof is the other relays.
  auto offline = send(report(key, statusBody(id, "offline", now - 50)));
  EXPECT_EQ(offline.status, 409) << offline.body;
  EXPECT_EQ(parseBody(offline), Json::obj({{"status", "error"},
                                           {"error_code", "REGISTRY_DRAIN_NOT_READY"},
                                           {"message", "network node readiness proof is incomplete"}}));
  // Still the one change from active to draining: the repeated status and both refused steps left
  // no entry.
  EXPECT_EQ(statusEntries(id), "active|draining|" + key.walletID);
}

TEST_F(RegistryRoutesSigned, AStorageNodeGoesOfflineWithADrainProofAndComesBackSyncing) {
  const TestWallet key = testWallet(0xbc), peerKey = testWallet(0xbd);
  // The node starts as draining, the status from which it may go offline. Both nodes are of the
  // storage type, so the proof rests on the storage peer and not on the relays that stopped the
  // previous test.
  const std::string id = registerNode("drain-storage", key, "draining", "storage");
  const std::string peer = registerNode("drain-storage-peer", peerKey, "active", "storage");
  for (const std::string& n : {id, peer}) {
    // Two documents per node are served, one for serving and one for sync. sync_ready is the text
    // "true" and snapshot_consistent a real boolean, so the probe has to take both forms.
    front_->set("/" + n + "/readyz", 200, R"({"ready":true,"status":"serving","uptime":12})");
    front_->set("/" + n + "/sync/readyz", 200, R"({"sync_ready":"true","snapshot_consistent":true})");
  }
  const int64_t now = unixNow();
  auto offline = post(*r_->node, "/network/node/status", report(key, statusBody(id, "offline", now)));
  ASSERT_EQ(offline.status, 202) << offline.body << r_->node->log();
  EXPECT_EQ(member(member(parseBody(offline), "node"), "status"), Json("offline"));
  // The accepted proof is kept in the chain entry: one ready peer, named by its id, and the
  // target's own readiness. Of the served document only ready and status are kept; uptime is
  // dropped.
  EXPECT_EQ(r_->q("SELECT payload_json->'evidence'->'drain_proof'->>'ready_peer_count',"
                  " payload_json->'evidence'->'drain_proof'->'ready_peers'->0->>'node_id',"
                  " payload_json->'evidence'->'drain_proof'->'target_readiness'->'serving'"
                  " FROM system_chain_entries WHERE entry_type = 'NODE_STATUS_CHANGED'"
                  " AND payload_json->>'node_id' = '" +
                  id + "'"),
            "1|" + peer + R"(|{"ready": true, "status": "serving"})");

  // One second later than the offline report, because a report with the same time would be refused
  // as a replay. From offline the way back leads to syncing, not straight to active.
  auto syncing = post(*r_->node, "/network/node/status", report(key, statusBody(id, "syncing", now + 1)));
  ASSERT_EQ(syncing.status, 202) << syncing.body;
  // Both changes in chain order, joined by ";", each starting from the status in which the one
  // before it ended.
  EXPECT_EQ(statusEntries(id), "draining|offline|" + key.walletID + ";offline|syncing|" + key.walletID);
}

}  // namespace
}  // namespace meshd_test
