// Storage servers consuming nonces on running relays: two relays, each over
// its own database, that know each other and one storage node from their
// registries. The storage node signs its verify calls with its registered key
// (the peer-signature scheme); the relays sign the verifies they forward.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"
#include "support/peer_headers.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives POST /wallet/nonce/verify on two live relays and checks both the answer and the rows it
// leaves in each database. The suite starts the relays once and gives both databases the same
// three registry rows. A test then inserts its nonces with nonce(), signs and sends with verify(),
// and reads refusals through errorCode() and errorMessage(). Rows outlive the test that wrote
// them, so every test uses nonce ids of its own.
const std::string kStorageURL = "https://storage-1.example/";
// S fills the wallet registered for storage-1. X fills a wallet that no registry row carries, so a
// nonce sold to it belongs to a server other than the one calling.
const std::string kStorageWallet(32, 'S'), X(32, 'X');

using json_text::text;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A registered node's key: its seed, public key and the key file a relay reads.
struct NodeKey {
  std::vector<uint8_t> seed;
  meshd::traffic::NodeSigningKey key;
  std::string file;
  // The seed is 32 copies of one byte, so a node has the same key in every run and a different
  // byte gives a different key.
  explicit NodeKey(uint8_t b, const std::string& name) : seed(32, b) {
    key = std::move(*meshd::traffic::nodeKeyFromSeed(seed));
    // The process id in the name keeps test processes running side by side from overwriting or
    // removing each other's key files.
    file = (std::filesystem::temp_directory_path() /
            ("nonce_verify_" + name + "_" + std::to_string(::getpid()) + ".pem"))
               .string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a relay is started with its path.
    std::ofstream(file) << *meshd::traffic::encodeNodeKeyPEM(seed);
  }
  ~NodeKey() { std::filesystem::remove(file); }
  // Unpadded base64url, the form written to sign_pubkey in both registries.
  std::string pub() const { return meshd::frame::encodeBase64URLRaw(key.publicKey); }
};

struct RelaySide {
  // Must stay above url: members are initialised in the order they are declared, and url is built
  // from port.
  int port = freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  MeshdDbFixture db;
};

class NonceVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both sides and all keys exist before the first relay starts, because each database receives
    // rows for both relays and the storage node, with their URLs and public keys.
    a_ = std::make_unique<RelaySide>();
    b_ = std::make_unique<RelaySide>();
    keyA_ = std::make_unique<NodeKey>(0x61, "a");
    keyB_ = std::make_unique<NodeKey>(0x62, "b");
    storage_ = std::make_unique<NodeKey>(0x63, "storage");
    stranger_ = std::make_unique<NodeKey>(0x64, "stranger");
    struct Plan {
      RelaySide* side;
      NodeKey* key;
      const char* name;
    } plan[] = {{a_.get(), keyA_.get(), "nonce_verify_a"}, {b_.get(), keyB_.get(), "nonce_verify_b"}};
    for (auto& p : plan) {
      // RELAY_PUBLIC_URL is the same string from which verify() derives the receiver id it signs,
      // so the two have to change together.
      started_ = p.side->db.start(p.name, {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                           {"MESHD_LISTEN", "127.0.0.1:" + std::to_string(p.side->port)},
                                           {"RELAY_PUBLIC_URL", p.side->url},
                                           {"RELAY_NODE_PRIVATE_KEY_FILE", p.key->file},
                                           {"RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "off"},
                                           {"MESHD_PQ_TIMEOUT_MS", "10000"}});
      // Stopping at the first failure keeps its message in started_; going on would let the second
      // relay's result overwrite it.
      if (!started_) return;
      // Both relays and the storage node as the registry lists them.
      p.side->db.exec(node("relay-a", "relay", std::string(32, 'A'), keyA_->pub(), a_->url) +
                      node("relay-b", "relay", std::string(32, 'B'), keyB_->pub(), b_->url) +
                      node("storage-1", "storage", kStorageWallet, storage_->pub(), kStorageURL));
    }
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  // A fatal failure here skips the test body, so no test runs against a relay that did not start.
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::string node(const std::string& id, const std::string& type, const std::string& wallet,
                          const std::string& key, const std::string& url) {
    // One wallet fills both the owner and the node column. The trailing semicolon lets the caller
    // join several rows into one exec, and values are spliced in as they are, so none may contain
    // a single quote.
    return "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
           "base_url,"
           " status, challenge_status) VALUES ('" +
           id + "', '" + type + "', '" + wallet + "', '" + wallet + "', '" + key + "', '" + url +
           "', 'active', 'verified');";
  }
  // A paid nonce of the server wallet, issued now (or `age` seconds ago).
  static void nonce(RelaySide& r, const std::string& id, const std::string& type, int blocks,
                    int64_t bytes = 0, const std::string& server = kStorageWallet, bool pending = false,
                    int age = 0) {
    // The age is taken off the database's own clock: 361 stores a creation time of six minutes and
    // one second ago. billing_pending is what separates an unpaid nonce from a paid one.
    r.db.exec(
        "INSERT INTO wallet_nonce (nonce_id, wallet_id, server_id, relay_id, pre_sign_hash, pre_sign, type,"
        " created, blocks_count, total_bytes, server_fee_total, relay_fee_total, billing_pending) VALUES ('" +
        id + "', 'payer', '" + server + "', 'relay', md5('" + id + "'), 'sig', '" + type +
        "', now() - interval '" + std::to_string(age) + " seconds', " + std::to_string(blocks) + ", " +
        std::to_string(bytes) + ", 0, 0, " + (pending ? "true" : "false") + ")");
  }
  // The verify as `by` signs it for the relay it calls.
  static Answer verify(RelaySide& to, const Json& body, const NodeKey* by, Headers extra = {}) {
    // Serialised once, so that the bytes signed below are exactly the bytes sent.
    const std::string b = text(body);
    Headers h = {{"Content-Type", "application/json"}};
    // A null signer sends the request with no peer proof at all.
    if (by) {
      auto nonce = meshd::traffic::newPeerRequestNonce();
      // The peer id is the storage node's whichever key signs. Passing stranger_ therefore claims
      // to be storage-1 with a key that does not match its registry row.
      auto signed_ = meshd::traffic::signPeerRequest(by->seed,
                                                     {.peerID = meshd::frame::stableRelayPeerID(kStorageURL),
                                                      .receiverID = meshd::frame::stableRelayPeerID(to.url),
                                                      .method = "POST",
                                                      .pathAndQuery = "/wallet/nonce/verify",
                                                      .timestamp = unixNow(),
                                                      .nonce = *nonce},
                                                     b);
      EXPECT_TRUE(signed_) << signed_.error().message();
      h = peerProofHeaders(*signed_);
    }
    // Extra headers join after signing and are not among the values handed to signPeerRequest.
    for (auto& e : extra) h.push_back(e);
    return to.db.node().request("POST", "/wallet/nonce/verify", b, h);
  }
  static Json readBody(const std::string& id, int blocks) {
    Json ids = Json::array();
    // Ids count from zero: three blocks give blk0, blk1 and blk2.
    for (int i = 0; i < blocks; ++i) ids.push_back("blk" + std::to_string(i));
    return Json::obj({{"nonce_id", id}, {"scope", "read"}, {"block_ids", ids}});
  }
  static std::string errorCode(const Answer& a) {
    // Gives JSON text rather than the bare string, which is why expected values are also passed
    // through text(Json(...)).
    return text(member(member(parseBody(a), "error"), "code"));
  }
  static std::string errorMessage(const Answer& a) {
    return text(member(member(parseBody(a), "error"), "message"));
  }

  // A verify on A of a nonce that only B holds. A forward that ran out of its
  // deadline on a loaded machine reads as a miss (404), so a miss is tried again
  // with a fresh nonce; the id the answer belongs to is returned with it.
  static std::pair<std::string, Answer> verifyHeldByB(const std::string& prefix, const std::string& server) {
    std::pair<std::string, Answer> out;
    // Five tries at most; a fifth 404 is returned as it is and fails the caller's status check.
    for (int attempt = 0; attempt < 5; ++attempt) {
      out.first = prefix + "-" + std::to_string(attempt);
      // Each try needs its own row, since B may have consumed the previous one although A stopped
      // waiting for the answer.
      nonce(*b_, out.first, "read", 1, 0, server);
      out.second = verify(*a_, readBody(out.first, 1), storage_.get());
      // Any other status ends the loop, refusals included, so the 403 for a foreign nonce comes
      // back on the try that got it.
      if (out.second.status != 404) break;
    }
    return out;
  }

  static std::unique_ptr<RelaySide> a_, b_;
  static std::unique_ptr<NodeKey> keyA_, keyB_, storage_, stranger_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<RelaySide> NonceVerify::a_, NonceVerify::b_;
std::unique_ptr<NodeKey> NonceVerify::keyA_, NonceVerify::keyB_, NonceVerify::storage_,
    NonceVerify::stranger_;
::testing::AssertionResult NonceVerify::started_ = ::testing::AssertionFailure();

TEST_F(NonceVerify, ReadNonceIsConsumedOnceAndThenUnknownEverywhere) {
  // Two blocks are paid and one is asked for: asking for fewer is accepted, and the whole row
  // goes, with nothing kept for the second block.
  nonce(*a_, "read-once", "read", 2);
  auto first = verify(*a_, readBody("read-once", 1), storage_.get());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a_->db.query("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'read-once'"), "0");
  // Neither relay holds it now: the second relay is asked and misses too.
  auto second = verify(*a_, readBody("read-once", 1), storage_.get());
  EXPECT_EQ(second.status, 404) << second.body;
  EXPECT_EQ(errorCode(second), text(Json("NONCE_INVALID")));
  EXPECT_EQ(errorMessage(second), text(Json("nonce_id не найден или уже использован")));
}

TEST_F(NonceVerify, OnlyTheNoncesStorageNodeMayConsumeAPaidNonce) {
  nonce(*a_, "guarded", "read", 1);
  nonce(*a_, "foreign", "read", 1, 0, X);
  nonce(*a_, "unpaid", "read", 1, 0, kStorageWallet, true);
  struct Case {
    std::string id;
    const NodeKey* by;
    int status;
    std::string code;
  } cases[] = {
      {"guarded", nullptr, 403, "NO_RIGHTS"},          // no signature at all
      {"guarded", stranger_.get(), 403, "NO_RIGHTS"},  // a key the registry does not hold for that node
      {"foreign", storage_.get(), 403, "NO_RIGHTS"},   // bought for another storage server
      {"unpaid", storage_.get(), 409, "NONCE_NOT_PAID"},
  };
  // The refusals run first, because the last step needs "guarded" to have survived two of them.
  for (const auto& c : cases) {
    auto a = verify(*a_, readBody(c.id, 1), c.by);
    EXPECT_EQ(a.status, c.status) << c.id << " " << a.body;
    EXPECT_EQ(errorCode(a), text(Json(c.code))) << c.id;
  }
  EXPECT_EQ(
      a_->db.query("SELECT string_agg(nonce_id, ',' ORDER BY nonce_id) FROM wallet_nonce WHERE nonce_id IN"
                   " ('guarded', 'foreign', 'unpaid')"),
      "foreign,guarded,unpaid");
  // Its own storage node, signing, takes it.
  auto ok = verify(*a_, readBody("guarded", 1), storage_.get());
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(NonceVerify, ANonceHeldByThePeerIsForwardedWithTheCallersServers) {
  auto [id, a] = verifyHeldByB("held-by-b", kStorageWallet);
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  EXPECT_EQ(text(member(body, "forwarded")), "true");
  EXPECT_EQ(text(member(body, "forwarded_relay")), text(Json(b_->url)));
  EXPECT_EQ(b_->db.query("SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + id + "'"), "0");
  // The peer holds the forwarding relay to the storage node it proved.
  auto [foreign, refused] = verifyHeldByB("b-foreign", X);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(b_->db.query("SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + foreign + "'"), "1");
  // A verify marked as forwarded is not asked of the peers again.
  nonce(*b_, "not-asked", "read", 1);
  // Without the mark this is the same request that A passed on to B above; with it A answers from
  // its own database alone, and B's row stays.
  auto marked =
      verify(*a_, readBody("not-asked", 1), storage_.get(), {{"X-Orvek-Relay-Nonce-Verify-Forwarded", "1"}});
  EXPECT_EQ(marked.status, 404) << marked.body;
  EXPECT_EQ(b_->db.query("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'not-asked'"), "1");
}

TEST_F(NonceVerify, AppendVerifyIsIdempotentByCommitHash) {
  nonce(*a_, "append-1", "append", 2, 1000);
  const std::string hash(64, 'a');
  auto body = [&](const std::string& commit, int64_t bytes) {
    return Json::obj({{"nonce_id", "append-1"},
                      {"scope", "append"},
                      {"block_ids", Json::arr({"blk1", "blk2"})},
                      {"commit_hash", commit},
                      {"total_bytes", bytes}});
  };
  // Sent before the good verify to show that a byte mismatch does not use the nonce up: the next
  // call still gets 200.
  auto wrongBytes = verify(*a_, body(hash, 999), storage_.get());
  EXPECT_EQ(wrongBytes.status, 400);
  EXPECT_EQ(errorMessage(wrongBytes), text(Json("total_bytes=999, nonce.total_bytes=1000")));
  auto first = verify(*a_, body(hash, 1000), storage_.get());
  ASSERT_EQ(first.status, 200) << first.body;
  // The first success leaves a record with the commit hash and an expiry more than nine minutes
  // ahead; the query joins the two columns with a bar, t meaning true.
  EXPECT_EQ(
      a_->db.query("SELECT commit_hash, expires_at > now() + interval '9 minutes' FROM wallet_nonce_consumed"
                   " WHERE nonce_id = 'append-1'"),
      hash + "|t");
  // The hash is compared without regard to case, so 64 capital A's match the stored small ones,
  // and a repeat that gives no hash is accepted too.
  for (const std::string& again : {std::string(64, 'A'), std::string()}) {
    auto repeat = verify(*a_, body(again, 1000), storage_.get());
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.body, "{\"idempotent\":true,\"status\":\"ok\"}\n");
  }
  // A different hash gets 409 and not the 404 of a consumed read nonce, as the append's use is
  // still on record.
  auto other = verify(*a_, body(std::string(64, 'b'), 1000), storage_.get());
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorCode(other), text(Json("NONCE_ALREADY_USED")));
}

TEST_F(NonceVerify, RefusalsOfTheRequestAndOfTheNonce) {
  nonce(*a_, "two-blocks", "read", 2);
  // 361 seconds is one past the six-minute limit (360) that the expected message names.
  nonce(*a_, "old-nonce", "read", 1, 0, kStorageWallet, false, 361);
  struct Case {
    Json body;
    int status;
    std::string code, message;  // message empty: not looked at
  } cases[] = {
      {readBody("two-blocks", 3), 400, "BLOCKS_COUNT_EXCEEDED", "запрошено блоков 3, оплачено 2"},
      {readBody("old-nonce", 1), 404, "NONCE_EXPIRED", "nonce истёк (TTL 6 мин)"},
      {Json::obj({{"nonce_id", "xxxx"}, {"scope", "READ"}, {"block_ids", Json::arr({"blk1"})}}), 400,
       "INVALID_REQUEST", "nonce_id и scope обязателены (read|append)"},
      {Json::obj({{"nonce_id", "xxxx"}, {"scope", "read"}, {"block_ids", Json::arr({" ", Json()})}}), 400,
       "INVALID_REQUEST", "block_ids не пустой"},
  };
  // The last two cases show that scope is matched with its case, "READ" being refused, and that a
  // blank id and a null do not count as block ids.
  for (const auto& c : cases) {
    auto a = verify(*a_, c.body, storage_.get());
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(errorCode(a), text(Json(c.code))) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(errorMessage(a), text(Json(c.message)));
    }
  }
  // Asking for too many blocks leaves the nonce usable, while the verify of the expired one
  // removes its row.
  EXPECT_EQ(
      a_->db.query(
          "SELECT string_agg(nonce_id, ',') FROM wallet_nonce WHERE nonce_id IN ('two-blocks', 'old-nonce')"),
      "two-blocks");
  // A verify that carries billing fields is refused before anything else.
  Json billing = readBody("two-blocks", 1);
  // The field's presence is what counts: an amount of zero is refused as well.
  billing["amount"] = 0;
  // Sent unsigned on purpose: the answer is 501 and not 403, so the billing check comes ahead of
  // the signature check.
  auto money = verify(*a_, billing, nullptr);
  EXPECT_EQ(money.status, 501) << money.body;
  EXPECT_EQ(text(member(member(parseBody(money), "error"), "reason")),
            text(Json("wallet_nonce_verify_money_flow_not_migrated")));
}

}  // namespace
}  // namespace meshd_test
