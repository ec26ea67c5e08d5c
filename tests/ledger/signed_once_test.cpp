// One signed transfer moves money once, through a running meshd with certified
// finality: the same signed message posted with its signature in four
// encodings and signed again (hedged ML-DSA signing), under other idempotency
// keys too, is applied once and every repost answers with the first tx hash;
// a refused transfer leaves nothing behind, so its honest retry works; the
// multiple route applies one message carried by several items once. Every
// case checks that the projection equals the history and nothing was minted
// or lost.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/seeded_randomness.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/client_gone.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

extern "C" {
#include "ml-dsa-65/api.h"
}

namespace meshd_test {
namespace {

using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;

using meshd::frame::unixNowMicro;

using json_text::text;

std::string str(const Json& v) {
  return v.is_string() ? v.as_string() : text(v);
}

// A signature over the same digest made with signing randomness of its own:
// what a wallet gets when it signs the same transfer again.
std::string hedgedSignatureHex(const TestWallet& w, std::string_view signingText, uint8_t rnd) {
  auto digest = platform::crypto::sha3_256(signingText);
  std::array<uint8_t, 32> randomness;
  randomness.fill(rnd);
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = 0;
  const uint8_t noContext = 0;
  {
    lattix::SeededDraw draw(randomness);
    EXPECT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, digest.data(), digest.size(),
                                                              &noContext, 0, w.secretKey.data()),
              0);
    EXPECT_TRUE(draw.exact());
  }
  sig.resize(len);
  return platform::crypto::hexEncode(sig);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The same signature bytes in every transport form a node decodes.
std::vector<std::pair<std::string, std::string>> encodings(const std::string& hex) {
  auto bytes = platform::crypto::hexDecode(hex);
  EXPECT_TRUE(bytes);
  return {{"hex", hex},
          {"upper-case hex", upper(hex)},
          {"0x hex", "0x" + hex},
          {"base64url", meshd::frame::encodeBase64URLRaw(bytes ? *bytes : platform::crypto::Bytes())}};
}

// An answer's body without its stage timings, which differ at every request.
std::string answerText(const std::string& body) {
  auto parsed = platform::json::parse(body);
  if (!parsed || !parsed->is_object()) return body;
  Json out = Json::object();
  for (const auto& [k, v] : parsed->as_object())
    if (k != "timings") out[k] = v;
  return text(out);
}

// A batch applied, then resent after its window: as sent, with its signatures
// respelled, and its items in another order, it gets the answer a resend
// inside the window got, byte for byte; a batch with a message never applied
// gets the refusal it always got (`refused` tells it), and nothing moves again.
void expectAnAppliedBatchResentAfterItsWindowGetsItsFirstAnswer(
    Relay& relay, const TestWallet& alice, uint8_t seed,
    const std::function<void(const Answer&, const std::string& name)>& refused) {
  auto post = [&](const Json& body) {
    return relay.node->request("POST", "/wallet/transfer/multiple", text(body));
  };
  auto batchOf = [](std::vector<Json> items) {
    Json list = Json::array();
    for (auto& item : items) list.push_back(std::move(item));
    return Json::obj({{"transfers", std::move(list)}});
  };
  const std::string gina = testWallet(seed).walletID, hank = testWallet(seed + 1).walletID,
                    ivan = testWallet(seed + 2).walletID;
  // Signed a little in the past, so that its window closes soon.
  const int64_t at = unixNowMicro() - 3'000'000;
  const Json g = signedTransferBody(alice, gina, "100000000", at);
  const Json h = signedTransferBody(alice, hank, "200000000", at);
  Json gAgain = g;  // the same message in another encoding: one transfer
  gAgain["signature"] = upper(str(member(g, "signature")));
  const Json body = batchOf({g, h, gAgain});
  auto first = post(body);
  ASSERT_EQ(first.status, 200) << first.body;
  auto inside = post(body);
  ASSERT_EQ(inside.status, 200) << inside.body;
  ASSERT_EQ(member(parseBody(inside), "duplicate_noop"), Json(true)) << inside.body;
  const Json never = signedTransferBody(alice, ivan, "100000000", at);
  while (unixNowMicro() < at + 5'500'000) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Json hAgain = h;
  hAgain["signature"] = upper(str(member(h, "signature")));
  for (const auto& [name, resend] : std::vector<std::pair<std::string, Json>>{
           {"as sent", body}, {"respelled", batchOf({gAgain, hAgain, g})}, {"reordered", batchOf({h, gAgain, g})}}) {
    auto again = post(resend);
    ASSERT_EQ(again.status, 200) << name << ": " << again.body;
    EXPECT_EQ(answerText(again.body), answerText(inside.body)) << name;
  }
  // Never applied, alone or beside applied ones: refused as before.
  for (const auto& [name, stale] : std::vector<std::pair<std::string, Json>>{
           {"never sent", batchOf({never})}, {"applied and never sent", batchOf({g, never})},
           {"applied and unsigned", batchOf({g, [&] { Json b = never; b["signature"] = ""; return b; }()})}})
    refused(post(stale), name);
  EXPECT_EQ(relay.q("SELECT count(*) || '|' || COALESCE(sum(amount), 0) FROM ttx WHERE receiver IN ('" + gina +
                    "', '" + hank + "')"),
            "2|300000000");
  EXPECT_EQ(relay.q("SELECT count(*) FROM ttx WHERE receiver = '" + ivan + "'"), "0");
}

struct OnceRelay : Relay {
  OnceRelay() : Relay("signed_once_", "primary", 0x73) {}
};

class SignedOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<OnceRelay>();
    started_ = relay_->database();
    if (!started_) return;
    certifiedNetworkRows(*relay_, *relay_, {relay_.get()}, alice_);
    relay_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    started_ = relay_->start(env);
  }
  static void TearDownTestSuite() { relay_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(started_) << started_.message();
    minted_ = relay_->q("SELECT sum(amount) FROM minting");
  }
  void TearDown() override { expectBooksBalance(); }

  Answer post(const std::string& path, const Json& body) {
    return relay_->node->request("POST", path, text(body));
  }
  std::string q(const std::string& sql) { return relay_->q(sql); }

  // Every projection row is its wallet's history, and the balances add up to
  // what was minted: nothing moved twice, nothing was lost.
  void expectBooksBalance() {
    EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_projection p WHERE p.balance <> "
                "COALESCE((SELECT sum(amount) FROM minting m WHERE m.receiver = p.wallet_id), 0)"
                " + COALESCE((SELECT sum(amount) FROM ttx t WHERE t.receiver = p.wallet_id), 0)"
                " - COALESCE((SELECT sum(amount) FROM ttx t WHERE t.sender = p.wallet_id), 0)"),
              "0");
    EXPECT_EQ(q("SELECT COALESCE(sum(balance), 0) FROM wallet_ledger_projection"), q("SELECT sum(amount) FROM minting"));
  }
  // New units for alice, in her history and (when she has one) her projection row.
  void fund(const std::string& units) {
    const std::string a = "'" + alice_.walletID + "'";
    relay_->exec("INSERT INTO minting (receiver, amount) VALUES (" + a + ", " + units + ");"
                 "UPDATE wallet_ledger_projection SET balance = balance + " + units + " WHERE wallet_id = " + a);
  }
  std::string sent(const std::string& to) {
    return q("SELECT count(*) || '|' || COALESCE(sum(amount), 0) FROM ttx WHERE sender = '" + alice_.walletID +
             "' AND receiver = '" + to + "'");
  }
  static meshd::ledger::walletTransferRequest requestOf(const std::string& to, const std::string& units,
                                                     int64_t at) {
    meshd::ledger::walletTransferRequest r;
    r.FromWalletID = alice_.walletID;
    r.ToWalletID = to;
    r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(units);
    r.Microtimestamp = at;
    return r;
  }

  static std::unique_ptr<OnceRelay> relay_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_;
  std::string minted_;
};
std::unique_ptr<OnceRelay> SignedOnce::relay_;
::testing::AssertionResult SignedOnce::started_ = ::testing::AssertionFailure();
const TestWallet SignedOnce::alice_ = testWallet(0x51);

TEST_F(SignedOnce, OneSignedTransferMovesOnceHoweverItsSignatureIsWrittenOrMade) {
  const std::string bob = testWallet(0x52).walletID;
  const int64_t at = unixNowMicro();
  const Json body = signedTransferBody(alice_, bob, "1500000000", at);
  auto first = post("/wallet/transfer", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string txHash = str(member(parseBody(first), "tx_hash"));
  ASSERT_EQ(txHash.size(), 32u) << first.body;

  const std::string signingText = meshd::ledger::walletTransferSigningText(requestOf(bob, "1500000000", at));
  auto reposts = encodings(str(member(body, "signature")));
  reposts.push_back({"signed again", hedgedSignatureHex(alice_, signingText, 0x5a)});
  reposts.push_back({"signed again, base64url", [&] {
                       auto b = platform::crypto::hexDecode(hedgedSignatureHex(alice_, signingText, 0x5b));
                       return meshd::frame::encodeBase64URLRaw(*b);
                     }()});
  int n = 0;
  for (const auto& [name, signature] : reposts) {
    Json repost = body;
    repost["signature"] = signature;
    for (bool ownKey : {false, true}) {
      // A hostile repost under a key of its own is the same signed message.
      if (ownKey) repost["idempotency_key"] = "other-key-" + std::to_string(++n);
      auto a = post("/wallet/transfer", repost);
      ASSERT_EQ(a.status, 200) << name << ": " << a.body;
      Json answer = parseBody(a);
      EXPECT_EQ(str(member(answer, "tx_hash")), txHash) << name;
      EXPECT_EQ(member(answer, "status"), Json("ok_final")) << name;
      EXPECT_EQ(member(member(answer, "certificate"), "replayed"), Json(true)) << name;
    }
  }
  EXPECT_EQ(sent(bob), "1|1500000000");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_signed_message_uses WHERE sender_wallet_id = '" + alice_.walletID +
              "' AND tx_hash = '" + txHash + "'"),
            "1");
}

TEST_F(SignedOnce, ARefusedTransferLeavesNoMarkSoItsHonestRetryWorks) {
  const std::string carol = testWallet(0x53).walletID;
  const std::string a = "'" + alice_.walletID + "'";
  const std::string balance = q("SELECT (SELECT sum(amount) FROM minting WHERE receiver = " + a +
                                ") - COALESCE((SELECT sum(amount) FROM ttx WHERE sender = " + a + "), 0)");
  // More than alice holds: refused, and nothing of it stays.
  const std::string units = std::to_string(std::stoll(balance) + 10);
  const Json body = signedTransferBody(alice_, carol, units, unixNowMicro());
  const std::string uses = q("SELECT count(*) FROM wallet_signed_message_uses");
  auto refused = post("/wallet/transfer", body);
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(q("SELECT count(*) FROM wallet_signed_message_uses"), uses);
  EXPECT_EQ(sent(carol), "0|0");

  // The funds arrive; the same signed transfer now goes through, once.
  fund("20");
  auto retried = post("/wallet/transfer", body);
  ASSERT_EQ(retried.status, 200) << retried.body;
  auto again = post("/wallet/transfer", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(member(parseBody(again), "tx_hash"), member(parseBody(retried), "tx_hash"));
  EXPECT_EQ(sent(carol), "1|" + units);
}

TEST_F(SignedOnce, MultipleRouteAppliesOneMessageOfSeveralItemsOnce) {
  const std::string dave = testWallet(0x54).walletID, erin = testWallet(0x55).walletID;
  fund("1000000000");
  const int64_t at = unixNowMicro();
  const Json toDave = signedTransferBody(alice_, dave, "300000000", at);
  const Json toErin = signedTransferBody(alice_, erin, "200000000", at);
  auto forms = encodings(str(member(toDave, "signature")));
  Json items = Json::array();
  for (const auto& [name, signature] : forms) {
    Json item = toDave;
    item["signature"] = signature;
    items.push_back(item);
  }
  items.push_back(toErin);
  auto a = post("/wallet/transfer/multiple", Json::obj({{"transfers", items}}));
  ASSERT_EQ(a.status, 200) << a.body;
  Json answer = parseBody(a);
  const auto& results = member(answer, "results");
  ASSERT_TRUE(results.is_array()) << a.body;
  ASSERT_EQ(results.as_array().size(), 5u) << a.body;
  std::string daveHash;
  int duplicates = 0;
  for (const auto& r : results.as_array()) {
    if (str(member(r, "to_wallet_id")) != dave) continue;
    if (daveHash.empty()) daveHash = str(member(r, "tx_hash"));
    EXPECT_EQ(str(member(r, "tx_hash")), daveHash);
    if (member(r, "duplicate_noop") == Json(true)) ++duplicates;
  }
  EXPECT_EQ(duplicates, 3) << a.body;
  EXPECT_EQ(sent(dave), "1|300000000");
  EXPECT_EQ(sent(erin), "1|200000000");

  // The whole list signed again and re-encoded: a replay with the first hashes.
  const std::string daveText = meshd::ledger::walletTransferSigningText(requestOf(dave, "300000000", at));
  const std::string erinText = meshd::ledger::walletTransferSigningText(requestOf(erin, "200000000", at));
  Json again = Json::array();
  Json d = toDave, e = toErin;
  d["signature"] = hedgedSignatureHex(alice_, daveText, 0x61);
  e["signature"] = upper(str(member(toErin, "signature")));
  again.push_back(d);
  again.push_back(e);
  auto b = post("/wallet/transfer/multiple", Json::obj({{"transfers", again}}));
  ASSERT_EQ(b.status, 200) << b.body;
  Json replay = parseBody(b);
  EXPECT_EQ(member(replay, "duplicate_noop"), Json(true)) << b.body;
  for (const auto& r : member(replay, "results").as_array()) {
    if (str(member(r, "to_wallet_id")) == dave) {
      EXPECT_EQ(str(member(r, "tx_hash")), daveHash);
    }
  }

  // One message already applied beside a new one: refused whole.
  const std::string frank = testWallet(0x56).walletID;
  Json mixed = Json::array();
  mixed.push_back(d);
  mixed.push_back(signedTransferBody(alice_, frank, "100000000", at));
  auto c = post("/wallet/transfer/multiple", Json::obj({{"transfers", mixed}}));
  EXPECT_EQ(c.status, 409) << c.body;
  EXPECT_EQ(sent(dave), "1|300000000");
  EXPECT_EQ(sent(frank), "0|0");
}


// Copies of one signed transfer that arrive together, as from a wallet that
// retries over several connections: whatever form each copy takes, every one
// is answered 200 with the tx hash of the one that moved the money, once.
TEST_F(SignedOnce, ConcurrentCopiesOfOneSignedTransferAreAllAnsweredAsTheFirst) {
  constexpr int kCopies = 32;
  fund("100000000000");
  struct Form {
    std::string name;
    // The signature of copy i, given the first copy's hex signature and the signing text.
    std::function<std::string(int, const std::string&, const std::string&)> signature;
  };
  const std::vector<Form> forms = {
      {"the same body", [](int, const std::string& hex, const std::string&) { return hex; }},
      {"upper-case hex",
       [](int i, const std::string& hex, const std::string&) { return i % 2 ? upper(hex) : hex; }},
      {"0x hex", [](int i, const std::string& hex, const std::string&) { return i % 2 ? "0x" + hex : hex; }},
      {"base64url",
       [](int i, const std::string& hex, const std::string&) {
         return i % 2 ? meshd::frame::encodeBase64URLRaw(*platform::crypto::hexDecode(hex)) : hex;
       }},
      {"signed again (hedged)",
       [](int i, const std::string& hex, const std::string& text) {
         return i == 0 ? hex : hedgedSignatureHex(alice_, text, static_cast<uint8_t>(i));
       }},
  };
  uint8_t seed = 0x70;
  for (const auto& form : forms) {
    const std::string to = testWallet(++seed).walletID;
    const int64_t at = unixNowMicro();
    const Json body = signedTransferBody(alice_, to, "100000000", at);
    const std::string hex = str(member(body, "signature"));
    const std::string signingText = meshd::ledger::walletTransferSigningText(requestOf(to, "100000000", at));
    std::vector<std::string> bodies;
    for (int i = 0; i < kCopies; ++i) {
      Json copy = body;
      copy["signature"] = form.signature(i, hex, signingText);
      bodies.push_back(text(copy));
    }
    std::vector<Answer> answers(kCopies);
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < kCopies; ++i)
        senders.emplace_back(
            [&, i] { answers[i] = relay_->node->request("POST", "/wallet/transfer", bodies[i]); });
    }
    std::set<std::string> hashes;
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 200) << form.name << ": " << a.body;
      hashes.insert(str(member(parseBody(a), "tx_hash")));
    }
    EXPECT_EQ(hashes.size(), 1u) << form.name;
    EXPECT_EQ(sent(to), "1|100000000") << form.name;
  }

  // A two-item batch and its copies re-encoded item by item.
  const std::string x = testWallet(++seed).walletID, y = testWallet(++seed).walletID;
  const int64_t at = unixNowMicro();
  const Json toX = signedTransferBody(alice_, x, "200000000", at);
  const Json toY = signedTransferBody(alice_, y, "300000000", at);
  std::vector<std::string> bodies;
  for (int i = 0; i < kCopies; ++i) {
    Json a = toX, b = toY;
    auto forms = encodings(str(member(toX, "signature")));
    auto formsY = encodings(str(member(toY, "signature")));
    a["signature"] = forms[i % forms.size()].second;
    b["signature"] = formsY[(i / 2) % formsY.size()].second;
    Json items = Json::array();
    items.push_back(a);
    items.push_back(b);
    bodies.push_back(text(Json::obj({{"transfers", items}})));
  }
  std::vector<Answer> answers(kCopies);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kCopies; ++i)
      senders.emplace_back(
          [&, i] { answers[i] = relay_->node->request("POST", "/wallet/transfer/multiple", bodies[i]); });
  }
  std::set<std::string> xHashes, yHashes;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << "batch: " << a.body;
    const Json answer = parseBody(a);
    for (const auto& r : member(answer, "results").as_array())
      (str(member(r, "to_wallet_id")) == x ? xHashes : yHashes).insert(str(member(r, "tx_hash")));
  }
  EXPECT_EQ(xHashes.size(), 1u) << answers[0].body;
  EXPECT_EQ(yHashes.size(), 1u) << answers[1].body;
  EXPECT_EQ(sent(x), "1|200000000");
  EXPECT_EQ(sent(y), "1|300000000");
}

// The timestamp window keeps an old signature from moving money; it does not
// keep a resend of an applied transfer from its first answer.
TEST_F(SignedOnce, AnAppliedTransferResentAfterItsWindowGetsItsFirstAnswer) {
  fund("1000000000");
  const std::string gina = testWallet(0x5a).walletID, hank = testWallet(0x5b).walletID;
  const Json body = signedTransferBody(alice_, gina, "100000000", unixNowMicro());
  auto first = post("/wallet/transfer", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json never = signedTransferBody(alice_, hank, "100000000", unixNowMicro());
  std::this_thread::sleep_for(std::chrono::seconds(6));
  Json respelled = body;
  respelled["signature"] = upper(str(member(body, "signature")));
  for (const Json& resend : {body, respelled}) {
    auto again = post("/wallet/transfer", resend);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(member(parseBody(again), "tx_hash"), member(parseBody(first), "tx_hash"));
  }
  auto late = post("/wallet/transfer", never);
  EXPECT_EQ(late.status, 403) << late.body;
  EXPECT_EQ(str(member(member(parseBody(late), "error"), "code")), "WALLET_TRANSFER_TIMESTAMP_INVALID")
      << late.body;
  EXPECT_EQ(sent(gina), "1|100000000");
  EXPECT_EQ(sent(hank), "0|0");
}

// The same for a batch; with early reject off the route refuses a stale
// message itself.
TEST_F(SignedOnce, AnAppliedBatchResentAfterItsWindowGetsItsFirstAnswer) {
  fund("1000000000");
  expectAnAppliedBatchResentAfterItsWindowGetsItsFirstAnswer(
      *relay_, alice_, 0x60, [](const Answer& a, const std::string& name) {
        // Its first item is refused first.
        EXPECT_EQ(a.status, 403) << name << ": " << a.body;
        EXPECT_EQ(str(member(member(parseBody(a), "error"), "code")), "WALLET_TRANSFER_TIMESTAMP_INVALID")
            << name << ": " << a.body;
      });
}

// What a client sends wrong is a 400 naming the field, never a backend
// failure, on the single and the multiple route; nothing moves.
TEST_F(SignedOnce, MalformedFieldsAre400) {
  fund("1000000000");
  const std::string ivan = testWallet(0x5c).walletID;
  struct Case {
    std::string name, key, value;
  } cases[] = {
      {"NUL in reason", "reason", std::string("pay\0me", 6)},
      {"NUL in reference_id", "reference_id", std::string("r\0", 2)},
      {"huge reference_id", "reference_id", std::string(100000, 'r')},
      {"huge idempotency_key", "idempotency_key", std::string(5000, 'k')},
      {"huge signature", "signature", std::string(200000, 'a')},
      {"reference_type with a space", "reference_type", "wallet transfer"},
      {"a faucet grant's reference_type", "reference_type", "wallet_signup_faucet"},
      {"a reward's reference_type", "reference_type", "reward_payout_intent"},
  };
  for (const auto& c : cases) {
    Json body = signedTransferBody(alice_, ivan, "100000000", unixNowMicro());
    body[c.key] = c.value;
    auto a = post("/wallet/transfer", body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body.substr(0, 400);
    Json items = Json::array();
    items.push_back(body);
    auto m = post("/wallet/transfer/multiple", Json::obj({{"transfers", items}}));
    EXPECT_EQ(m.status, 400) << c.name << " (multiple): " << m.body.substr(0, 400);
  }
  EXPECT_EQ(sent(ivan), "0|0");
  // A reference type of the client's own still goes through.
  Json own = signedTransferBody(alice_, ivan, "100000000", unixNowMicro());
  own["reference_type"] = "invoice:2026-12";
  auto ok = post("/wallet/transfer", own);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(sent(ivan), "1|100000000");
}

// A client that goes away while its transfer waits for the database stops the
// transfer's work there and then: the waiting statement is cancelled on the
// server, nothing of the transfer stays, and its resend later moves the money
// once.
TEST_F(SignedOnce, AClientThatGoesAwayStopsItsTransferAndItsResendIsAnsweredOnce) {
  fund("10000000000");
  struct Case {
    std::string name, path;
    std::function<Json(const std::string& to, int64_t at)> body;
  };
  const std::vector<Case> cases = {
      {"transfer", "/wallet/transfer",
       [](const std::string& to, int64_t at) { return signedTransferBody(alice_, to, "400000000", at); }},
      {"multiple", "/wallet/transfer/multiple",
       [](const std::string& to, int64_t at) {
         Json items = Json::array();
         items.push_back(signedTransferBody(alice_, to, "400000000", at));
         return Json::obj({{"transfers", items}});
       }},
  };
  // The single route's hash, or the one of the batch's only item.
  auto txHashOf = [](const Answer& a) {
    const Json answer = parseBody(a);
    const Json& results = member(answer, "results");
    return str(results.is_array() && !results.as_array().empty() ? member(results.as_array()[0], "tx_hash")
                                                                 : member(answer, "tx_hash"));
  };
  uint8_t seed = 0x90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = testWallet(++seed).walletID;
    const std::string body = text(c.body(to, unixNowMicro()));
    const std::string uses = q("SELECT count(*) FROM wallet_signed_message_uses");
    // The money's rows cannot be written while the test holds the table;
    // well inside the route's own deadline (5.5 s) and the applier's (15 s).
    EXPECT_TRUE(stopsWhenItsClientLeaves(*relay_->pool, static_cast<std::uint16_t>(relay_->port), c.path, body,
                                         "LOCK TABLE ttx IN EXCLUSIVE MODE", std::chrono::seconds(3)));
    EXPECT_EQ(sent(to), "0|0");
    EXPECT_EQ(q("SELECT count(*) FROM wallet_signed_message_uses"), uses);
    EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" + to + "'"), "0");

    auto resent = relay_->node->request("POST", c.path, body);
    ASSERT_EQ(resent.status, 200) << resent.body;
    auto again = relay_->node->request("POST", c.path, body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(txHashOf(again), txHashOf(resent));
    EXPECT_EQ(txHashOf(resent).size(), 32u) << resent.body;
    EXPECT_EQ(sent(to), "1|400000000");
  }
}

// The same with early reject on, as relays run: the dispatcher's cheap check
// must not refuse the resend of an applied transfer that the route answers,
// and every refusal of a transfer that never moved money stays the early
// check's own, byte for byte.
TEST(SignedOnceEarlyReject, AnAppliedTransferResentAfterItsWindowGetsItsFirstAnswer) {
  OnceRelay relay;
  ASSERT_TRUE(relay.database());
  const TestWallet alice = testWallet(0x5d);
  certifiedNetworkRows(relay, relay, {&relay}, alice);
  relay.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(relay.start(kCertifiedLedgerSwitches));
  auto post = [&](const Json& body) { return relay.node->request("POST", "/wallet/transfer", text(body)); };
  const std::string early =
      "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Неверные параметры запроса.\","
      "\"reason\":\"microtimestamputc_window\"},\"ok\":false}\n";

  const std::string gina = testWallet(0x5e).walletID, hank = testWallet(0x5f).walletID;
  // Signed a little in the past, so that its window closes soon.
  const int64_t at = unixNowMicro() - 3'000'000;
  const Json body = signedTransferBody(alice, gina, "100000000", at);
  auto first = post(body);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json never = signedTransferBody(alice, hank, "100000000", at);
  while (unixNowMicro() < at + 5'500'000) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Json respelled = body;
  respelled["signature"] = upper(str(member(body, "signature")));
  for (const Json& resend : {body, respelled}) {
    auto again = post(resend);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(member(parseBody(again), "tx_hash"), member(parseBody(first), "tx_hash"));
    EXPECT_EQ(member(member(parseBody(again), "certificate"), "replayed"), Json(true)) << again.body;
  }

  // Never applied: refused by the window first, whatever else is wrong with it.
  struct Case {
    std::string name;
    Json body;
  };
  std::vector<Case> stale = {{"signed, never sent", never}};
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"memo", Json("seventeen-letters")},
           {"signature", Json("")},
           {"to_wallet_id", Json(alice.walletID)},
           {"amount_units", Json("15")},
           {"signature", Json("x=")}}) {
    Json b = never;
    b[key] = value;
    stale.push_back({key + " " + text(value), b});
  }
  Json ahead = signedTransferBody(alice, hank, "100000000", unixNowMicro() + 6'000'000);
  stale.push_back({"ahead of the window", ahead});
  for (const auto& c : stale) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, early) << c.name;
    EXPECT_EQ(a.headers.get("X-Meshd-Overload-Reason"), "early_reject:microtimestamputc_window") << c.name;
  }
  // A repeat of a refused body comes from the negative cache, still the same.
  auto repeat = post(never);
  EXPECT_EQ(repeat.body, early);
  EXPECT_EQ(
      relay.q("SELECT count(*) || '|' || COALESCE(sum(amount), 0) FROM ttx WHERE receiver = '" + gina + "'"),
      "1|100000000");
  EXPECT_EQ(relay.q("SELECT count(*) FROM ttx WHERE receiver = '" + hank + "'"), "0");
}

// The same for a batch with early reject on: the dispatcher leaves a batch
// whose first refused item was signed before the window to the route, which
// answers an applied one and refuses the rest exactly as the dispatcher did.
TEST(SignedOnceEarlyReject, AnAppliedBatchResentAfterItsWindowGetsItsFirstAnswer) {
  OnceRelay relay;
  ASSERT_TRUE(relay.database());
  const TestWallet alice = testWallet(0x64);
  certifiedNetworkRows(relay, relay, {&relay}, alice);
  relay.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(relay.start(kCertifiedLedgerSwitches));
  const std::string early =
      "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Неверные параметры запроса.\","
      "\"reason\":\"microtimestamputc_window\"},\"ok\":false}\n";
  expectAnAppliedBatchResentAfterItsWindowGetsItsFirstAnswer(
      relay, alice, 0x65, [&](const Answer& a, const std::string& name) {
        EXPECT_EQ(a.status, 400) << name << ": " << a.body;
        EXPECT_EQ(a.body, early) << name;
        EXPECT_EQ(a.headers.get("X-Meshd-Overload-Reason"), "early_reject:microtimestamputc_window") << name;
      });
}

}  // namespace
}  // namespace meshd_test
