// warden onboard against a real meshd behind an HTTPS front: registry
// mutations on and owner signatures required, the join paid from the
// owner's wallet, the challenge proof served by that meshd and verified,
// a second run that only observes, and the heartbeats of the node once
// active, verified by that meshd.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "registry/registry_test_support.h"
#include "support/https_stub.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "warden_harness.h"

namespace meshd_test {
namespace {

using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;

// The meshd, its HTTPS front and the key files are made once and shared by the tests, so rows and
// recorded requests carry over from one test to the next. Tests compare request counts with a
// count taken beforehand for that reason.
class WardenOnboard : public ::testing::Test {
 protected:
  // Each step that can fail stores its result in started_ and returns, which leaves the later
  // members null. SetUp then fails each test with that message before it can touch them.
  static void SetUpTestSuite() {
    // Comes first because the CA, the keys and the files exchanged with meshd are placed in this
    // directory.
    dir_ = std::make_unique<WardenDir>("onboard");
    ca_ = std::make_unique<ThrowawayCA>();
    if (!ca_->make(dir_->path("ca"))) {
      started_ = ::testing::AssertionFailure() << "openssl could not make the throwaway CA";
      return;
    }
    r_ = std::make_unique<Relay>("warden_onboard_", "a", 0x61);
    started_ = r_->database();
    if (!started_) return;
    // The rows and the registry chain are written while meshd is not yet running, so it finds them
    // in the database when it starts.
    certifiedNetworkRows(*r_, *r_, {r_.get()}, owner_);
    started_ = registryPrimaryChain(*r_, "relay_join_fee", "2500000000");
    if (!started_) return;
    // A copy of the shared switches, which the lines below extend for this suite.
    Env env = kCertifiedLedgerSwitches;
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_REGISTRY_MUTATIONS_ENABLED"] = "1";
    env["RELAY_AVAILABILITY_MUTATIONS_ENABLED"] = "1";
    env["DEV_FUND_WALLET_ID"] = devFund_.walletID;
    // The same path under which warden leaves its proof. This is how meshd comes to serve it under
    // /.well-known/orvek/node-challenge.
    env["RELAY_NODE_CHALLENGE_FILE"] = dir_->proofFile();
    env["RELAY_REGISTRY_CHALLENGE_ALLOW_LOOPBACK"] = "1";
    // The node's public address is the front, whose certificate comes from the throwaway CA, so
    // meshd is given that CA for checking the challenge.
    env["RELAY_REGISTRY_CHALLENGE_CA_FILE"] = ca_->caFile();
    env["RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED"] = "0";
    started_ = r_->start(env);
    if (!started_) return;
    // The node's public address and the relay warden calls: one HTTPS front
    // that hands every request to the meshd.
    front_ = std::make_unique<HTTPSStub>(*ca_);
    // Nothing needs capturing, since r_, the mutex and the answers are static members. The method,
    // target and body go on unchanged, but of the headers just the three named below.
    front_->handle([](const StubRequest& req) {
      std::vector<std::pair<std::string, std::string>> headers;
      for (const char* h : {"content-type", "accept", "user-agent"})
        if (auto it = req.headers.find(h); it != req.headers.end()) headers.emplace_back(h, it->second);
      Answer a = r_->node->request(req.method, req.target, req.body, headers);
      if (req.target == "/network/node/heartbeat") {
        // Taken after meshd has answered and held for the push alone. The front is also the node's
        // own address, so a call back to it during a request must not run into a held lock.
        std::lock_guard lock(answersMu_);
        heartbeatAnswers_.push_back(a);
      }
      // The status and body go back to warden; other parts of meshd's answer are not passed on.
      return StubAnswer{a.status, a.body};
    });
    front_->start();
    nodeKey_ = writeKeyFile(dir_->path("node.pem"), 0x62);
    // The seed must equal the one of owner_, 0x63, because warden compares the wallet of this key
    // with the configured owner wallet.
    ownerKey_ = writeKeyFile(dir_->path("owner.pem"), 0x63);
  }
  // Reverse order of creation: the front goes first because its handler uses r_, and the directory
  // last because the others have files in it. After a set-up that stopped early some pointers are
  // null, and resetting those does nothing.
  static void TearDownTestSuite() {
    front_.reset();
    r_.reset();
    ca_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  // The extra entries are applied last, so a test can replace a single setting and keep the rest
  // valid. The readiness URL goes to meshd directly, so those probes do not show up among the
  // front's requests.
  static Env config(const Env& extra = {}) {
    Env e = dir_->env({{"RELAY_NODE_OWNER_WALLET_ID", owner_.walletID},
                       {"RELAY_NODE_BASE_URL", front_->baseURL()},
                       {"RELAY_NODE_BOOTSTRAP_URLS", front_->baseURL()},
                       {"RELAY_NODE_PRIVATE_KEY_FILE", nodeKey_.path},
                       {"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", ownerKey_.path},
                       {"RELAY_NODE_LOCAL_READINESS_URL", r_->node->base_url() + "/readyz"},
                       {"RELAY_NODE_HEARTBEAT_INTERVAL", "10s"},
                       {"SSL_CERT_FILE", ca_->caFile()}});
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Computed on demand because it depends on the front's base URL, which exists only after set-up.
  static std::string nodeID() {
    return expectedNodeID(front_->baseURL(), nodeKey_.walletID, owner_.walletID);
  }

  static std::unique_ptr<WardenDir> dir_;
  static std::unique_ptr<ThrowawayCA> ca_;
  static std::unique_ptr<Relay> r_;
  static std::unique_ptr<HTTPSStub> front_;
  static KeyFile nodeKey_, ownerKey_;
  // Guards heartbeatAnswers_, which the front's handler appends to and the test reads.
  static std::mutex answersMu_;
  static std::vector<Answer> heartbeatAnswers_;
  static ::testing::AssertionResult started_;
  static const TestWallet owner_, devFund_;
};
std::unique_ptr<WardenDir> WardenOnboard::dir_;
std::unique_ptr<ThrowawayCA> WardenOnboard::ca_;
std::unique_ptr<Relay> WardenOnboard::r_;
std::unique_ptr<HTTPSStub> WardenOnboard::front_;
KeyFile WardenOnboard::nodeKey_, WardenOnboard::ownerKey_;
std::mutex WardenOnboard::answersMu_;
std::vector<Answer> WardenOnboard::heartbeatAnswers_;
::testing::AssertionResult WardenOnboard::started_ = ::testing::AssertionFailure();
const TestWallet WardenOnboard::owner_ = testWallet(0x63);  // the wallet of ownerKey_
const TestWallet WardenOnboard::devFund_ = testWallet(0x64);

// Both runs must fail on local checks. The request count is taken once before them and compared
// after each, so a single lookup sent too early would show.
TEST_F(WardenOnboard, AnOwnerKeyOfAnotherWalletFailsBeforeAnyRequest) {
  const KeyFile other = writeKeyFile(dir_->path("other-owner.pem"), 0x65);
  const std::size_t before = front_->requests().size();
  RunResult r = runWarden({"onboard"}, config({{"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", other.path}}));
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(failureText(r.err), "owner signing key does not match RELAY_NODE_OWNER_WALLET_ID") << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(front_->requests().size(), before);
  RunResult unreadable =
      runWarden({"onboard"}, config({{"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", dir_->path("none")}}));
  EXPECT_EQ(unreadable.exit, 1);
  // Compared as a prefix because the text after it comes from openssl.
  EXPECT_TRUE(failureText(unreadable.err)
                  .starts_with("read owner signing key: read ML-DSA public key: openssl failed: "))
      << unreadable.err;
  EXPECT_EQ(front_->requests().size(), before);
}

// The phases build on each other: the join creates the row, the second run finds it, the update
// approves it, and only then is a heartbeat sent.
TEST_F(WardenOnboard, JoinsVerifiesObservesAndThenHeartbeatsAreVerified) {
  // If the two seeds drifted apart, warden would refuse the key, and this says so more plainly
  // than the failed run would.
  ASSERT_EQ(owner_.walletID, ownerKey_.walletID);
  RunResult first = runWarden({"onboard"}, config());
  ASSERT_EQ(first.exit, 0) << first.err << r_->node->log();
  // The first newline must be the last character, so the result is a single line.
  ASSERT_EQ(first.out.find('\n'), first.out.size() - 1) << first.out;
  EXPECT_EQ(keyOrder(first.out), (std::vector<std::string>{"ok", "node_id", "node_status", "challenge_status",
                                                           "relay_url", "action", "next"}));
  auto result = platform::json::parse(first.out);
  ASSERT_TRUE(result);
  EXPECT_EQ(member(*result, "ok"), Json(true));
  EXPECT_EQ(member(*result, "node_id"), Json(nodeID()));
  EXPECT_EQ(member(*result, "challenge_status"), Json("verified"));
  EXPECT_EQ(member(*result, "relay_url"), Json(front_->baseURL()));
  EXPECT_EQ(member(*result, "action"), Json("joined_and_challenge_verified"));
  EXPECT_EQ(member(*result, "next"), Json("wait_governance"));
  // The node status is not fixed here; the row must hold whatever warden reported. The query
  // helper joins the columns with a bar and shows a true comparison as t.
  EXPECT_EQ(r_->q("SELECT status, challenge_status, owner_wallet_id, sign_pubkey = '" + nodeKey_.publicKey +
                  "' FROM network_nodes WHERE node_id = '" + nodeID() + "'"),
            member(*result, "node_status").as_string() + "|verified|" + owner_.walletID + "|t");
  // The join fee left the owner's wallet once.
  EXPECT_EQ(r_->q("SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key ="
                  " 'network-registry-join-fee:node:" +
                  nodeID() + "'"),
            "1");
  // The token as stored, and the proof that meshd serves.
  const std::string token = readWholeFile(dir_->tokenFile());
  // 48 hexadecimal characters and the newline.
  EXPECT_EQ(token.size(), 49u);
  EXPECT_TRUE(token.ends_with("\n"));
  auto served = r_->node->request("GET", "/.well-known/orvek/node-challenge");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(keyOrder(served.body), (std::vector<std::string>{"target_type", "target_id", "owner_wallet_id",
                                                             "challenge_token", "signature"}));
  auto proof = platform::json::parse(served.body);
  ASSERT_TRUE(proof);
  EXPECT_EQ(member(*proof, "target_id"), Json(nodeID()));
  EXPECT_EQ(member(*proof, "challenge_token"), Json(token.substr(0, 48)));

  // The join carried the owner's envelope over the nine keys.
  auto joins = front_->requestsTo("POST", "/network/node/join");
  // Counts the joins of the whole suite so far, so it also covers the runs that had to fail before
  // any request.
  ASSERT_EQ(joins.size(), 1u);
  auto join = platform::json::parse(joins[0].body);
  ASSERT_TRUE(join);
  // Nine keys of the node and six of the envelope: wallet_id, signature, nonce, timestamp_unix,
  // body_hash and signature_payload_version.
  EXPECT_EQ(join->as_object().size(), 15u) << joins[0].body;
  EXPECT_EQ(member(*join, "signature_payload_version"), Json("orvek-governance-v1"));
  EXPECT_EQ(member(*join, "nonce").as_string().size(), 32u);
  EXPECT_EQ(joins[0].headers.at("accept"), "application/json");

  // Again: found and left alone.
  const std::size_t before = front_->requests().size();
  RunResult second = runWarden({"onboard"}, config());
  ASSERT_EQ(second.exit, 0) << second.err;
  auto again = platform::json::parse(second.out);
  ASSERT_TRUE(again);
  EXPECT_EQ(member(*again, "action"), Json("observed"));
  EXPECT_EQ(member(*again, "next"), Json("wait_governance"));
  auto requests = front_->requests();
  // Starts at the count taken before the second run. With GET requests alone, that run sent
  // neither a join nor a verification.
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].method, "GET") << requests[i].target;

  // Approved: the node's heartbeats are accepted with their signature verified.
  r_->exec("UPDATE network_nodes SET status = 'active' WHERE node_id = '" + nodeID() + "'");
  WardenProcess run({"run"}, config());
  // The pattern fits both the accepted and the refused line, so a refusal ends the wait at once
  // and is then reported with its log instead of as a timeout.
  ASSERT_TRUE(run.waitErr("msg=\"Relay heartbeat", 1, std::chrono::seconds(40))) << run.err();
  run.signal(SIGTERM);
  ASSERT_EQ(run.wait(std::chrono::seconds(20)), 0) << run.err();
  EXPECT_NE(run.err().find("msg=\"Relay heartbeat accepted\" relay=" + front_->baseURL()), std::string::npos)
      << run.err() << r_->node->log();
  // The front is still up and its handler writes to the same vector, so the lock is needed even
  // though warden has exited.
  std::lock_guard lock(answersMu_);
  // Stops here on an empty list, which the loop below would pass without checking anything.
  ASSERT_FALSE(heartbeatAnswers_.empty());
  for (const auto& a : heartbeatAnswers_) {
    EXPECT_EQ(a.status, 202) << a.body;
    auto body = platform::json::parse(a.body);
    ASSERT_TRUE(body) << a.body;
    // The log line shows acceptance only; that the signature was checked can be seen in meshd's
    // own answer.
    EXPECT_EQ(member(member(*body, "heartbeat"), "signature_status"), Json("verified")) << a.body;
  }
}

}  // namespace
}  // namespace meshd_test
