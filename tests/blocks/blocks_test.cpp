// Storage blocks on running meshd nodes over one database: a legacy node
// (billing as plain fee rows) and a production node (certified billing).
// Block keys sign the SHA3-512 proofs of commit and validate; the payer signs
// the two fee legs of a billing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/json/writer.h"
#include "support/hedged_signer.h"
#include "support/meshd_db_fixture.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// The receivers of the server leg and the relay leg. R sorts before S, which fixes the row order
// in queries that sort by receiver.
const std::string S(32, 'S'), R(32, 'R');

// The tests compare JSON text, so a string value keeps its quotes here. A value that cannot be
// dumped gives an empty string.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "";
}

// Wall-clock time, because the stamp is signed into each leg and judged for age by another
// process; a steady clock has no epoch the two would share.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A block key: signs the raw 64-byte SHA3-512 digest of a proof text.
struct BlockKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  // The key pair follows from the seed byte alone, so one byte gives the same key on each run. The
  // tests share a database and therefore take different bytes.
  explicit BlockKey(uint8_t b) {
    std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, b);
    EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  }
  std::string pub() const { return meshd::frame::encodeBase64URLRaw(pk); }
  std::string signRaw(const std::vector<uint8_t>& msg) const {
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    // Goes in as the room in the buffer and comes back as the length written, to which the
    // signature is then cut before it is hex encoded.
    size_t len = sig.size();
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(msg.data(), msg.size(), sk.data(), sig.data(), &len), 0);
    sig.resize(len);
    return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
  }
  // The proof is a plain concatenation without separators: block and nonce for a commit, block,
  // nonce id and nonce for a validate.
  std::string signProof(const std::string& proof) const {
    auto d = platform::crypto::sha3_512(std::string_view(proof));
    return signRaw(std::vector<uint8_t>(d.begin(), d.end()));
  }
};

// The billing keys of a payer's order, both legs signed now.
Json billing(const Signer& payer, const std::string& amount, const std::string& relayAmount, int64_t at = 0) {
  // Zero means now. A test that needs old signatures passes its own time in microseconds, and both
  // legs as well as the sent field use that one value.
  const int64_t t = at ? at : nowMicros();
  // The two signed texts differ only in receiver and amount. The amount is signed as the text that
  // is sent, with nine decimals: "0.000002000" is booked as 2000 units.
  auto leg = [&](const std::string& to, const std::string& a) {
    return payer.sign("QORv3|op=nonce_read|sender=" + payer.walletID + "|receiver=" + to + "|amount=" + a +
                      "|microtimestamputc=" + std::to_string(t) + "|memo=blk");
  };
  return Json::obj({{"op", "read"},
                    {"wallet_id", payer.walletID},
                    {"server_wallet_id", S},
                    {"relay_wallet_id", R},
                    {"amount", amount},
                    {"relay_amount", relayAmount},
                    {"blocks_count", 1},
                    {"memo", "blk"},
                    {"microtimestamputc", t},
                    {"sign", leg(S, amount)},
                    {"sign_relay", leg(R, relayAmount)}});
}

// Keys of b replace those of a. The first argument is taken by value, so the caller's object stays
// as it was.
Json merged(Json a, const Json& b) {
  for (const auto& [k, v] : b.as_object()) a[k] = v;
  return a;
}

// Three nodes run over one database for the whole suite. Rows outlive the test that made them, so
// each test brings its own keys and payers and filters its queries by wallet, block or nonce.
class Blocks : public ::testing::Test {
 protected:
  // The values are passed to db_->node() as indexes, so they must follow the order in which
  // SetUpTestSuite starts the nodes.
  enum Node { Legacy = 0, Certified = 1, CertifiedShort = 2 };

  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    // The same map is extended between the starts, so a later node inherits the earlier settings:
    // the third one has certified billing as well as the short deadline.
    std::map<std::string, std::string> env = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                              {"RELAY_PUBLIC_URL", "https://relay-a.example/"},
                                              {"RELAY_BLOCK_PUBKEY_NEGATIVE_CACHE_TTL", "1ms"}};
    started_ = db_->start("blocks", env);
    // Stops at the first node that fails. SetUp then fails each test with the stored message
    // instead of letting it talk to a node that is not there.
    if (!started_) return;
    env["RELAY_LEDGER_PRODUCTION_FINALITY"] = "1";
    started_ = db_->startAnother(env);
    if (!started_) return;
    // The shortest validate deadline the node takes.
    env["RELAY_BLOCK_VALIDATE_TIMEOUT"] = "500ms";
    started_ = db_->startAnother(env);
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static std::string q(const std::string& sql) { return db_->query(sql); }
  static Answer post(Node n, const std::string& path, const Json& body) {
    return db_->node(n).request("POST", path, text(body));
  }
  // Registers the wallet's public key and credits it through a minting row. The key insert may be
  // repeated, but a second call mints again. The 100000 units most tests use are 0.000100000 in an
  // order's amount.
  static void fund(const Signer& s, int64_t units) {
    db_->exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.walletID + "', '" +
              s.keyHex() + "') ON CONFLICT DO NOTHING; INSERT INTO minting (receiver, amount) VALUES ('" +
              s.walletID + "', " + std::to_string(units) + ")");
  }
  // A fresh block bound to the key on the node; its id.
  static std::string boundBlock(Node n, const BlockKey& key) {
    auto init = post(n, "/block/init", Json::object());
    // Expectations, not assertions: gtest's fatal assertions need a void function, and this one
    // returns the id. A failed step is recorded and the helper goes on.
    EXPECT_EQ(init.status, 200) << init.body;
    std::string id = member(parseBody(init), "block_id").as_string();
    auto bind = post(n, "/block/bind", Json::obj({{"block_id", id}, {"pub_key", key.pub()}}));
    EXPECT_EQ(bind.status, 200) << bind.body;
    return id;
  }
  // A committed nonce of the block (with the extra keys, such as a billing); its nonce id.
  static std::string committed(Node n, const BlockKey& key, const std::string& block,
                               const std::string& nonce, const Json& extra = Json::object()) {
    // The extra keys are merged last, so one that shares a name with a base key replaces it. A
    // billing passed this way is stored with the nonce, and a later validate need not send it.
    Json body = merged(
        Json::obj({{"block_id", block}, {"nonce", nonce}, {"signature", key.signProof(block + nonce)}}),
        extra);
    auto a = post(n, "/block/commit", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return member(parseBody(a), "nonce_id").as_string();
  }
  // The body carries the nonce id but not the nonce, which enters only the signed proof, so the
  // node has to take the nonce from its own row. The answer is returned unchecked because many
  // tests expect a refusal.
  static Answer validate(Node n, const BlockKey& key, const std::string& block, const std::string& nonceID,
                         const std::string& nonce, const Json& extra = Json::object()) {
    return post(n, "/block/validate",
                merged(Json::obj({{"block_id", block},
                                  {"nonce_id", nonceID},
                                  {"signature", key.signProof(block + nonceID + nonce)}}),
                       extra));
  }
  // Gives the member as JSON text: a string comes with its quotes and is compared with
  // text(Json("ok")), while a boolean compares with a bare "true".
  static std::string field(const Answer& a, const char* key) { return text(member(parseBody(a), key)); }

  static std::unique_ptr<MeshdDbFixture> db_;
  // Starts as a failure, so tests cannot pass when the suite's set-up never reached the first
  // start.
  static ::testing::AssertionResult started_;
};
std::unique_ptr<MeshdDbFixture> Blocks::db_;
::testing::AssertionResult Blocks::started_ = ::testing::AssertionFailure();

// Walks a block through its whole life on the direct node. The refused steps in between must leave
// the state untouched, since the next accepted step builds on it.
TEST_F(Blocks, InitBindCommitValidateWithSignedProofsAndTheKeyEvent) {
  const BlockKey key(0x51);
  auto init = post(Legacy, "/block/init", Json::obj({{"meta", true}}));
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_TRUE(member(parseBody(init), "block_id").as_string().starts_with("fffc"));

  const std::string block = boundBlock(Legacy, key);
  // Binding is not idempotent: even the same key sent a second time is a conflict.
  auto again = post(Legacy, "/block/bind", Json::obj({{"block_id", block}, {"pub_key", key.pub()}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(field(again, "code"), text(Json("BLOCK_ALREADY_BOUND")));
  // The event id is derived from this payload, so the test rebuilds it field by field; another
  // value in one of them would give another id.
  Json payload = Json::obj({{"source", "block_pubkey"},
                            {"event_type", "block_pubkey_bound"},
                            {"block_id", block},
                            {"pub_key", key.pub()},
                            {"pub_key_algorithm", "ML-DSA-65"},
                            {"crypto_profile", "qor-pq-v1"}});
  // The query helper gives the columns of a row joined by a bar, hence the expected id followed by
  // "|block_pubkey".
  EXPECT_EQ(q("SELECT event_id, entity_type FROM relay_sync_events WHERE entity_id = '" + block + "'"),
            *meshd::frame::stablePayloadID("block_pubkey_bound", payload) + "|block_pubkey");

  // Signed over the hex text of the digest instead of its bytes: refused.
  auto d = platform::crypto::sha3_512(std::string_view(block + "n-1"));
  // 128 hex characters in place of 64 bytes. The signature is valid for that other message, so the
  // 403 shows which form the proof has to take.
  const std::string hexDigest = platform::crypto::hexEncode(platform::crypto::ByteView(d));
  auto badSig =
      post(Legacy, "/block/commit",
           Json::obj({{"block_id", block},
                      {"nonce", "n-1"},
                      {"signature", key.signRaw(std::vector<uint8_t>(hexDigest.begin(), hexDigest.end()))}}));
  EXPECT_EQ(badSig.status, 403) << badSig.body;

  // The id is sent in upper case while the proof is signed over the lower-case form, so the node
  // must normalise the id before it checks the signature.
  std::string upper = block;
  // The cast to unsigned char keeps the argument within the range std::toupper is defined for.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The blanks around the nonce are part of it: they are signed, stored and needed again in the
  // proof of the validate. Trimming them anywhere would break the signature.
  auto commit = post(
      Legacy, "/block/commit",
      Json::obj({{"block_id", upper}, {"nonce", " n-1 "}, {"signature", key.signProof(block + " n-1 ")}}));
  ASSERT_EQ(commit.status, 200) << commit.body;
  const std::string nonceID = member(parseBody(commit), "nonce_id").as_string();
  EXPECT_EQ(nonceID.size(), 16u);
  EXPECT_EQ(q("SELECT block_id, nonce FROM block_nonce WHERE nonce_id = '" + nonceID + "'"),
            block + "| n-1 ");

  auto ok = validate(Legacy, key, block, nonceID, " n-1 ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(field(ok, "status"), text(Json("ok")));
  // A successful validate deletes the nonce, so the very same request finds nothing the second
  // time and gets 404, not a second "ok".
  auto twice = validate(Legacy, key, block, nonceID, " n-1 ");
  EXPECT_EQ(twice.status, 404) << twice.body;
  EXPECT_EQ(field(twice, "code"), text(Json("NONCE_INVALID")));
}

TEST_F(Blocks, DirectBillingIsChargedOnceWhateverBillingIdItComesUnder) {
  const BlockKey key(0x52);
  const Signer payer(0x53);
  fund(payer, 100000);
  const std::string block = boundBlock(Legacy, key);
  const Json order = billing(payer, "0.000002000", "0.000001000");
  // The billing travels with the commit and is stored beside the nonce. The validate below sends
  // no billing and is still charged from what was stored.
  const std::string stored = committed(Legacy, key, block, "paid", order);
  auto charged = validate(Legacy, key, block, stored, "paid");
  ASSERT_EQ(charged.status, 200) << charged.body;
  EXPECT_EQ(field(charged, "billing_status"), text(Json("settled")));
  EXPECT_EQ(field(charged, "money_path"), text(Json("direct_ledger")));
  // 0.000001000 to the relay wallet is 1000 units and 0.000002000 to the server wallet is 2000,
  // each leg in a row of its own.
  EXPECT_EQ(q("SELECT receiver, amount FROM ttx WHERE sender = '" + payer.walletID + "' ORDER BY receiver"),
            R + "|1000;" + S + "|2000");
  EXPECT_EQ(q("SELECT billed_at IS NOT NULL FROM block_nonce_billing WHERE nonce_id = '" + stored + "'"),
            "t");

  // The same signed legs sent inline under a fresh billing nonce id move nothing.
  const std::string plain = committed(Legacy, key, block, "replay");
  // Only the billing nonce id is new. The signatures and their stamp are the ones already paid, so
  // the node must recognise the legs themselves and not the id they come under.
  Json inline_ = order;
  inline_["billing_nonce_id"] = "fresh-id-1";
  auto replay = validate(Legacy, key, block, plain, "replay", inline_);
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(field(replay, "billing_status"), text(Json("already_settled")));
  EXPECT_EQ(field(replay, "duplicate_noop"), "true");
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2");
  // The replay moves no money but is still a valid validate, so its nonce is consumed.
  EXPECT_EQ(q("SELECT count(*) FROM block_nonce WHERE nonce_id = '" + plain + "'"), "0");

  // Old signatures are not taken inline.
  const std::string late = committed(Legacy, key, block, "late");
  // Six seconds old, in microseconds. The new stamp makes these legs differ from the paid ones, so
  // the refusal comes from their age and not from a replay.
  Json stale = billing(payer, "0.000002000", "0.000001000", nowMicros() - 6'000'000);
  stale["billing_nonce_id"] = "fresh-id-2";
  auto refused = validate(Legacy, key, block, late, "late", stale);
  EXPECT_EQ(refused.status, 400) << refused.body;
  // A refusal must not consume the nonce; its row is still there for another attempt.
  EXPECT_EQ(q("SELECT count(*) FROM block_nonce WHERE nonce_id = '" + late + "'"), "1");
}

TEST_F(Blocks, TooLittleBalanceAnswers402AndKeepsTheNonce) {
  const BlockKey key(0x54);
  const Signer poor(0x55);
  // 1000 units would cover the relay leg alone but not the 3000 of both. That no row appears below
  // shows the legs are charged together or not at all.
  fund(poor, 1000);
  const std::string block = boundBlock(Legacy, key);
  const std::string nonceID =
      committed(Legacy, key, block, "poor", billing(poor, "0.000002000", "0.000001000"));
  auto a = validate(Legacy, key, block, nonceID, "poor");
  EXPECT_EQ(a.status, 402) << a.body;
  EXPECT_EQ(field(a, "code"), text(Json("INSUFFICIENT_FUNDS")));
  EXPECT_EQ(q("SELECT count(*) FROM block_nonce WHERE nonce_id = '" + nonceID + "'"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE sender = '" + poor.walletID + "'"), "0");
  // The failed attempt leaves no idempotency row either, so it does not count as a charge already
  // made.
  EXPECT_EQ(q("SELECT count(*) FROM validate_billing_idempotency WHERE billing_nonce_id = '" + nonceID + "'"),
            "0");
}

TEST_F(Blocks, CertifiedBillingMovesMoneyOnceThroughTheEngine) {
  const BlockKey key(0x56);
  const Signer payer(0x57);
  fund(payer, 100000);
  const std::string block = boundBlock(Certified, key);
  // The relay amount is zero, which drops that leg: one settlement is expected, not two.
  const Json order = billing(payer, "0.000002000", "0.000000000");
  const std::string stored = committed(Certified, key, block, "cert", order);
  auto a = validate(Certified, key, block, stored, "cert");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(field(a, "billing_status"), text(Json("certified")));
  EXPECT_EQ(field(a, "money_path"), text(Json("certified_settlement")));
  EXPECT_EQ(member(parseBody(a), "settlements").as_array().size(), 1u);  // no relay leg of 0
  // The engine's reference is the billing nonce id with the leg's role added, here the stored
  // nonce id and ":server".
  EXPECT_EQ(q("SELECT reference_id, amount_units FROM wallet_ledger_transfers WHERE sender = '" +
              payer.walletID + "'"),
            stored + ":server|2000");

  // The same signed leg comes back on a new nonce and under a new billing nonce id. That must not
  // become a second transfer, although the id part of its reference would differ.
  const std::string plain = committed(Certified, key, block, "cert-replay");
  Json inline_ = order;
  inline_["billing_nonce_id"] = "fresh-cert-id";
  auto replay = validate(Certified, key, block, plain, "cert-replay", inline_);
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(field(replay, "billing_status"), text(Json("already_certified")));
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers WHERE sender = '" + payer.walletID + "'"), "1");
}

// A billing whose two legs name one wallet at one fee is one signed text for
// both legs: both are charged, each with a ledger row of its own, and the
// payer's projection equals its history.
TEST_F(Blocks, BillingLegsNamingOneWalletChargeBothLegs) {
  std::uint8_t seed = 0xa0;  // keys and payers of no other test
  // The seed runs on through the loop: 0xa0 and 0xa1 for the direct node, 0xa2 and 0xa3 for the
  // certified one. The database is shared, so reused payers would spoil the sums.
  for (Node n : {Legacy, Certified}) {
    const BlockKey key(seed++);
    const Signer payer(seed++);
    fund(payer, 100000);
    const std::string block = boundBlock(n, key);
    Json order = billing(payer, "0.000002000", "0.000002000");
    order["relay_wallet_id"] = S;
    // billing() signed the relay leg for R, so it has to be signed anew once S is the receiver.
    // With equal amounts and the stamp taken from the order, one signature serves both legs.
    order["sign_relay"] = order["sign"] = payer.sign("QORv3|op=nonce_read|sender=" + payer.walletID +
                                                     "|receiver=" + S + "|amount=0.000002000|microtimestamputc=" +
                                                     text(member(order, "microtimestamputc")) + "|memo=blk");
    const std::string nonce = "one-wallet-" + std::to_string(n);
    const std::string stored = committed(n, key, block, nonce, order);
    auto a = validate(n, key, block, stored, nonce);
    ASSERT_EQ(a.status, 200) << "node " << n << ": " << a.body;
    // Counting distinct hashes shows that the two rows do not collapse into one although their
    // signed text is identical; 2 x 2000 gives 4000.
    EXPECT_EQ(q("SELECT count(DISTINCT tx_hash), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"),
              "2|4000")
        << "node " << n;
    // 100000 minted less the 4000 charged.
    EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + payer.walletID + "'"),
              "96000")
        << "node " << n;
    const std::string projected =
        q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + payer.walletID + "'");
    // The projection may hold no row for this payer. Its balance is compared only when there is
    // one.
    if (!projected.empty()) EXPECT_EQ(projected, "96000") << "node " << n;
  }
}

// Many validates of one billed nonce at once: one consumes it and charges,
// every other answers that the nonce is gone, and the money moves once.
TEST_F(Blocks, ConcurrentValidatesOfOneBilledNonceChargeOnce) {
  const BlockKey key(0x58);
  const Signer payer(0x59);
  fund(payer, 100000);
  const std::string block = boundBlock(Legacy, key);
  const std::string nonceID =
      committed(Legacy, key, block, "race", billing(payer, "0.000002000", "0.000001000"));
  constexpr int kRacers = 6;
  // Sized before the threads start, so each racer writes an element of its own and no lock is
  // needed; the vector must not grow while they run.
  std::vector<int> statuses(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    racers.emplace_back([&, i] { statuses[i] = validate(Legacy, key, block, nonceID, "race").status; });
  }
  for (auto& t : racers) t.join();
  // Exactly one 200 and five 404. Two successes would mean the nonce was consumed twice, and
  // another status that a loser failed for some other reason.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), kRacers - 1);
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2|3000");
}

// An inline billing names its billing nonce id itself: it is charged under
// its own signed legs and never touches the stored billing of the nonce it names.
TEST_F(Blocks, InlineBillingNamingAnotherNonceLeavesItsStoredBillingAlone) {
  const BlockKey key(0x5c);
  const Signer payer(0x5d);
  fund(payer, 100000);
  const std::string block = boundBlock(Legacy, key);
  const std::string stored = committed(Legacy, key, block, "victim", billing(payer, "0.000002000", "0.000001000"));
  const std::string plain = committed(Legacy, key, block, "decoy");
  // One unit to the server and nothing to the relay, so this billing adds a single row and cannot
  // be confused with the stored one of 3000 units.
  Json tiny = billing(payer, "0.000000001", "0.000000000");
  // Claims the id of the nonce that still has its own unpaid billing, while the validate itself
  // names the other nonce.
  tiny["billing_nonce_id"] = stored;
  auto a = validate(Legacy, key, block, plain, "decoy", tiny);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(field(a, "billing_status"), text(Json("settled")));
  EXPECT_EQ(q("SELECT billed_at IS NULL FROM block_nonce_billing WHERE nonce_id = '" + stored + "'"), "t");
  // The stored billing must still settle in full, even though its nonce id has already served as
  // the billing nonce id of another charge.
  auto b = validate(Legacy, key, block, stored, "victim");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(field(b, "billing_status"), text(Json("settled")));
  // One row of 1 unit and the stored legs of 2000 and 1000 make three rows and 3001 units.
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "3|3001");
}

// A certified billing commits in the engine's own transaction, before the
// validate records it. When the record then waits past the validate's
// deadline (on a lock the test holds), the charge is still answered as
// charged. When the record fails outright (its connection is cut), the
// validate sent again after the signatures' window is answered as that
// charge. Charged once either way; old signatures that never paid stay refused.
TEST_F(Blocks, ACommittedChargeIsAnsweredAsChargedEvenPastTheDeadline) {
  const BlockKey key(0x76);
  const Signer payer(0x77);
  fund(payer, 100000);
  const std::string block = boundBlock(CertifiedShort, key);
  // Gives count and sum as one text. Without the COALESCE a payer with no transfers would give
  // null for the whole text instead of "0|0".
  const std::string charged =
      "SELECT count(*) || '|' || COALESCE(sum(amount_units), 0) FROM wallet_ledger_transfers WHERE sender = "
      "'" +
      payer.walletID + "'";
  // Holds the table a charge's record goes to; cut: once the node's record
  // waits for it, its connection is ended. Else held for `hold`.
  auto holdRecords = [&](std::chrono::milliseconds hold, bool cut) {
    // The hold time and the flag are captured by value because the thread outlives the call that
    // receives them. A failed ASSERT inside leaves only this thread's function.
    return std::thread([this, hold, cut] {
      auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
      auto conn = db_->pool()->acquire(ctx);
      ASSERT_TRUE(conn);
      auto tx = conn->begin(ctx);
      ASSERT_TRUE(tx);
      // In PostgreSQL this mode blocks inserts into the table but lets plain reads pass, so just
      // the writing of the record has to wait.
      ASSERT_TRUE(tx->exec(ctx, "LOCK TABLE validate_billing_idempotency IN EXCLUSIVE MODE"));
      // When cutting, ten seconds are only the upper bound of the wait for the node's insert to
      // show up; the loop normally ends as soon as a connection was terminated.
      const auto until = std::chrono::steady_clock::now() + (cut ? std::chrono::milliseconds(10000) : hold);
      while (std::chrono::steady_clock::now() < until) {
        // Looks for a session that waits on a lock with the record's insert and ends it. The count
        // stays "0" until one is found, and the lock is released right after.
        if (cut &&
            db_->query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event_type ="
                       " 'Lock' AND query LIKE 'INSERT INTO validate_billing_idempotency%'") != "0")
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      (void)tx->rollback(ctx);
    });
  };
  int n = 0;
  for (bool cut : {false, true}) {
    const std::string nonce = "deadline-" + std::to_string(++n);
    const std::string plain = committed(CertifiedShort, key, block, nonce);
    Json order = billing(payer, "0.000002000", "0.000001000");
    order["billing_nonce_id"] = "deadline-bill-" + std::to_string(n);
    // 900 ms outlast the node's 500 ms deadline even after the head start below: the validate
    // begins at about 100 ms and its deadline falls near 600 ms.
    std::thread holder = holdRecords(std::chrono::milliseconds(900), cut);
    // Gives the holder time to take the lock first. Otherwise the record could be written before
    // the table is held and nothing would be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto first = validate(CertifiedShort, key, block, plain, nonce, order);
    // Joined before the checks, so the lock is gone, and also because destroying a joinable
    // std::thread ends the program.
    holder.join();
    // Totals over both rounds, as the payer is the same: "2|3000" after the first and "4|6000"
    // after the second.
    const std::string after = std::to_string(2 * n) + "|" + std::to_string(3000 * n);
    EXPECT_EQ(q(charged), after);
    if (!cut) {
      EXPECT_EQ(first.status, 200) << first.body;
      EXPECT_EQ(field(first, "billing_status"), text(Json("certified"))) << first.body;
      continue;
    }
    // The client sees a failure although the transfers above are already committed. This is the
    // state the repeated validate has to resolve.
    EXPECT_EQ(first.status, 503) << first.body;
    // Lets the signatures grow older than the window for inline billings, so only the charge
    // already made can explain why the repeat is accepted.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // Sent again to the node of the same database with the usual deadline: on
    // a loaded machine the signature checks alone can take the short one.
    auto again = validate(Certified, key, block, plain, nonce, order);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(field(again, "finality"), text(Json("certified"))) << again.body;
    EXPECT_EQ(q(charged), after);
    EXPECT_EQ(q("SELECT count(*) FROM block_nonce WHERE nonce_id = '" + plain + "'"), "0");
  }
  // The counterpart: signatures just as old, but with no charge behind them, are refused. Age is
  // forgiven only for a billing that has been paid.
  const std::string stale = committed(CertifiedShort, key, block, "never-paid");
  Json old = billing(payer, "0.000002000", "0.000001000", nowMicros() - 6'000'000);
  old["billing_nonce_id"] = "never-paid-bill";
  auto refused = validate(CertifiedShort, key, block, stale, "never-paid", old);
  EXPECT_EQ(refused.status, 400) << refused.body;
}

// One signed pair presented again with its legs in each other's roles (the
// relay leg as "sign" and the receivers swapped) is the same two signed
// texts: charged once, on the direct and the certified billing alike.
TEST_F(Blocks, SwappedRolesOfOneSignedPairChargeOnce) {
  for (Node n : {Legacy, Certified}) {
    // Node numbers 0 and 1 give keys 0x70 and 0x71 and payers 0x72 and 0x73, so the two rounds
    // share nothing in the database.
    const BlockKey key(static_cast<uint8_t>(0x70 + n));
    const Signer payer(static_cast<uint8_t>(0x72 + n));
    fund(payer, 100000);
    const std::string block = boundBlock(n, key);
    // The amounts must be equal. The swap below leaves the amount fields alone, and with different
    // amounts the signatures would no longer fit their texts.
    const Json order = billing(payer, "0.000001000", "0.000001000");
    const std::string stored = committed(n, key, block, "swap", order);
    auto first = validate(n, key, block, stored, "swap");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string sent =
        "SELECT count(*) || '|' || sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'";
    ASSERT_EQ(q(sent), "2|2000");

    // Each signature moves together with its receiver, so both still verify; what changes is which
    // one is called server and which relay.
    Json swapped = order;
    swapped["server_wallet_id"] = R;
    swapped["relay_wallet_id"] = S;
    swapped["sign"] = member(order, "sign_relay");
    swapped["sign_relay"] = member(order, "sign");
    swapped["billing_nonce_id"] = "swap-fresh-" + std::to_string(n);
    const std::string plain = committed(n, key, block, "swap-again");
    auto again = validate(n, key, block, plain, "swap-again", swapped);
    // Either answer is accepted, a no-op or a conflict. What the test insists on is that the
    // payer's rows stay at two and 2000 units.
    EXPECT_TRUE(again.status == 200 || again.status == 409) << again.body;
    if (again.status == 200) {
      EXPECT_EQ(field(again, "duplicate_noop"), "true") << again.body;
    }
    EXPECT_EQ(q(sent), "2|2000") << "node " << n;
  }
}

// A signed leg pays once, as a nonce purchase or as a block billing, in any
// encoding and signed again: the second use moves nothing.
TEST_F(Blocks, PurchaseAndBillingShareTheOnceOfASignedLeg) {
  const BlockKey key(0x5e);
  const Signer payer(0x5f), other(0x60);
  fund(payer, 100000);
  fund(other, 100000);
  // With projection rows, so that the charges must move them exactly as their rows.
  for (const Signer* s : {&payer, &other})
    db_->exec("INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height) VALUES ('" + s->walletID +
              "', 100000, 0) ON CONFLICT DO NOTHING");
  const std::string block = boundBlock(Legacy, key);
  // Presents the legs of a billing as a nonce purchase. The request has no amounts, so it fits
  // only orders signed at the price the node itself applies, 0.000001000 for each leg here.
  auto purchase = [&](const Json& order, const std::string& nonceID) {
    return post(Legacy, "/wallet/nonce/read",
                Json::obj({{"wallet_id", member(order, "wallet_id")},
                           {"server_wallet_id", S},
                           {"relay_wallet_id", R},
                           {"nonce_id", nonceID},
                           {"microtimestamputc", member(order, "microtimestamputc")},
                           {"memo", "blk"},
                           {"sign", member(order, "sign")},
                           {"sign_relay", member(order, "sign_relay")}}));
  };

  // Bought first: the same legs as a billing, re-encoded or signed again, are duplicates.
  const Json bought = billing(payer, "0.000001000", "0.000001000");
  ASSERT_EQ(purchase(bought, "shared-1").status, 200);
  const int64_t at = member(bought, "microtimestamputc").as_int();
  // Signs exactly the text that billing() signed, stamp included, but with a salt, so that the
  // signature bytes may differ while the meaning stays the same.
  auto resigned = [&](const Signer& s, const std::string& to, uint8_t salt) {
    return signHedged(s, "QORv3|op=nonce_read|sender=" + s.walletID + "|receiver=" + to +
                             "|amount=0.000001000|microtimestamputc=" + std::to_string(at) + "|memo=blk",
                      salt);
  };
  // Three disguises of the same legs: unchanged, the hex in another spelling (upper case, or with
  // a 0x prefix), and fresh signatures over the same texts.
  struct Case {
    std::string name, sign, signRelay;
  } cases[] = {{"same", member(bought, "sign").as_string(), member(bought, "sign_relay").as_string()},
               {"upper case", upperHex(member(bought, "sign").as_string()), "0x" + member(bought, "sign_relay").as_string()},
               {"signed again", resigned(payer, S, 3), resigned(payer, R, 4)}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string nonce = "dup-" + std::to_string(i);
    // Each case gets its own nonce and its own billing nonce id, so neither of them can be what
    // marks the billing as a duplicate.
    const std::string id = committed(Legacy, key, block, nonce);
    Json order = bought;
    order["sign"] = c.sign;
    order["sign_relay"] = c.signRelay;
    order["billing_nonce_id"] = "shared-billing-" + std::to_string(i++);
    auto a = validate(Legacy, key, block, id, nonce, order);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(field(a, "billing_status"), text(Json("already_settled"))) << c.name;
  }
  // Still only the two rows of the purchase: 1000 units for each leg, nothing from the three
  // billings.
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + payer.walletID + "'"), "2|2000");

  // Billed first: the same legs as a purchase are refused and leave nothing.
  const Json billed = billing(other, "0.000001000", "0.000001000");
  const std::string id = committed(Legacy, key, block, "billed-first");
  Json order = billed;
  order["billing_nonce_id"] = "billed-first";
  ASSERT_EQ(validate(Legacy, key, block, id, "billed-first", order).status, 200);
  // The opposite order answers differently: a billing that repeats a purchase is a successful
  // no-op, while a purchase that repeats a billing is refused with 403.
  auto refused = purchase(billed, "shared-2");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(field(refused, "error"), text(Json("Nonce с таким pre_sign уже существует")));
  // A nonce row here would mean the buyer obtained a nonce without paying for it.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'shared-2'"), "0");
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM ttx WHERE sender = '" + other.walletID + "'"), "2|2000");

  for (const Signer* s : {&payer, &other}) {
    // The stored projection must equal the balance computed from history; 100000 less one paid
    // pair of 2000 leaves both payers at 98000.
    EXPECT_EQ(q("SELECT p.balance = h.units FROM wallet_ledger_projection p JOIN wallet_history_balances h"
                " USING (wallet_id) WHERE wallet_id = '" + s->walletID + "'"),
              "t");
    EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + s->walletID + "'"), "98000");
  }
}

// The batch twins: one key lookup, one signature batch, one transaction; a
// pair named twice is consumed once.
TEST_F(Blocks, BatchCommitAndValidate) {
  const BlockKey key(0x5a);
  const std::string block = boundBlock(Legacy, key);
  // Two good items, a block that does not exist and an element of the wrong type. The bad ones
  // must neither stop the good ones nor shift the order of the results.
  Json items = Json::arr(
      {Json::obj({{"block_id", block}, {"nonce", "b-1"}, {"signature", key.signProof(block + "b-1")}}),
       Json::obj(
           {{"id", 7}, {"block_id", block}, {"nonce", "b-2"}, {"signature", key.signProof(block + "b-2")}}),
       Json::obj({{"block_id", "00000000000000ff"}, {"nonce", "b-3"}, {"signature", "ab"}}),
       Json("not an object")});
  auto commit = post(Legacy, "/batch/block/commit", Json::obj({{"items", items}}));
  ASSERT_EQ(commit.status, 200) << commit.body;
  // Kept in a named value because r refers into it; a temporary would be gone after the statement.
  const Json committedBody = parseBody(commit);
  const auto& r = member(committedBody, "results").as_array();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(text(member(r[1], "id")), "7");
  // The error is a string that itself holds JSON, so the expected text is wrapped in Json and
  // encoded a second time. The malformed element below gets a plain sentence instead.
  EXPECT_EQ(text(member(r[2], "error")),
            text(Json(R"({"code":"BLOCK_NOT_FOUND","message":"block_id не найден","details":{}})")));
  EXPECT_EQ(text(member(r[3], "error")), text(Json("Элемент batch должен быть объектом")));
  const std::string n1 = member(member(r[0], "data"), "nonce_id").as_string();
  const std::string n2 = member(member(r[1], "data"), "nonce_id").as_string();
  EXPECT_NE(n1, n2);

  auto item = [&](const std::string& nonceID, const std::string& nonce) {
    return Json::obj(
        {{"block_id", block}, {"nonce_id", nonceID}, {"signature", key.signProof(block + nonceID + nonce)}});
  };
  // The first item's pair again, now with a broken signature. The answer expected is NONCE_INVALID
  // and not a signature refusal, because the pair has already been taken by the first item.
  Json twice = item(n1, "b-1");
  twice["signature"] = "00";
  auto v = post(Legacy, "/batch/block/validate",
                Json::obj({{"items", Json::arr({item(n1, "b-1"), item(n2, "b-2"), twice})}}));
  ASSERT_EQ(v.status, 200) << v.body;
  const Json validatedBody = parseBody(v);
  const auto& vr = member(validatedBody, "results").as_array();
  ASSERT_EQ(vr.size(), 3u);
  EXPECT_EQ(text(member(vr[0], "success")), "true") << v.body;
  EXPECT_EQ(text(member(vr[1], "success")), "true") << v.body;
  EXPECT_EQ(text(member(vr[2], "error")),
            text(Json(R"({"code":"NONCE_INVALID","message":"Nonce не найден","details":{}})")));
  // Both committed nonces are consumed, and the refused items of the commit left no row behind for
  // this block.
  EXPECT_EQ(q("SELECT count(*) FROM block_nonce WHERE block_id = '" + block + "'"), "0");
}

}  // namespace
}  // namespace meshd_test
