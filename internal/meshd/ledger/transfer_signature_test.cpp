/*
 * Exercises the checks a wallet transfer passes before it is accepted: the text that gets signed,
 * the receiver scope of a delegated spend rule, the full verdict on a signed request, and the
 * reading of metadata from a certified payload. The fixture connects an App to a database and
 * registers signing keys there; its helpers build a request, sign it and flatten the verdict to
 * one string. Current time is passed in as a parameter, so window edges are tested to the
 * microsecond. Requests must be complete before signing, and the order in which rules are added
 * matters, because the newest usable one decides.
 */
#include "meshd/ledger/transfer_signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::ledger {
namespace {

using wallets::test_support::TestWallet;
using wallets::test_support::testWallet;

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pins the exact signed text, since signer and verifier must build the same bytes. The amount
// comes from AmountDecimal; AmountUnits is not set here and does not appear. An empty memo still
// leaves its "memo=" field in place.
TEST(WalletTransferSigningText, CoversTheDelegateKeyWhenThereIsOne) {
  walletTransferRequest req;
  req.FromWalletID = std::string(32, 'A');
  req.ToWalletID = std::string(32, 'B');
  req.AmountDecimal = "1.500000000";
  req.Microtimestamp = 1700000000123456;
  EXPECT_EQ(walletTransferSigningText(req),
            "QORv3|op=transfer|sender=" + req.FromWalletID + "|receiver=" + req.ToWalletID +
                "|amount=1.500000000|microtimestamputc=1700000000123456|memo=");
  // The delegate key goes last and only when set, so requests without one keep the shorter text.
  // The message hash is SHA3-256 over the whole text, delegate part included.
  req.Memo = "abc";
  req.DelegatePubkey = "KEY";
  EXPECT_TRUE(walletTransferSigningText(req).ends_with("|memo=abc|delegate_pubkey=KEY"));
  EXPECT_EQ(walletTransferMessageHash(req), platform::crypto::sha3_256(walletTransferSigningText(req)));
}

// An empty scope counts as "any", and scope names are matched after trimming and without regard to
// case. Only "whitelist" looks at the list here, and it refuses unless the list is a JSON array
// holding the receiver; list entries are trimmed as well. Empty text, broken JSON and a JSON
// object are all refusals, not errors.
TEST(WalletTransferDSRScopeAllows, Table) {
  const std::string b(32, 'B');
  struct Case {
    const char* scope;
    const char* allowed;
    bool want;
  } cases[] = {
      {"", "", true},
      {" ANY ", "", true},
      {"relay_only", "[]", true},
      {"whitelist", R"([" BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB "])", true},
      {"whitelist", R"(["CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"])", false},
      {"whitelist", "not json", false},
      {"whitelist", "", false},
      {"whitelist", R"({"a":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walletTransferDSRScopeAllows(c.scope, c.allowed, b), c.want) << c.scope << " " << c.allowed;
  }
}

// Only sender_ and odd_ get a row in wallet_keys. receiver_ stays out so that it can play the
// unregistered sender, and delegate_ stays out because a delegate's key travels in the request.
class TransferSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the App is connected, so a value from the developer's shell cannot influence
    // the results.
    env_.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
    wallets::test_support::connectWithState(app_, "ledger_transfer_signature");
    wallets::test_support::enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
    register_(sender_, "ML-DSA-65");
    register_(odd_, "ML-DSA-87");
  }
  // The trailing underscore is needed because "register" is a reserved word. The algorithm is only
  // a label on the row: odd_'s key is made the same way as the others, so its refusal comes from
  // the label.
  void register_(const TestWallet& w, const std::string& algorithm) {
    test_support::execSQL(app_,
                          "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm)"
                          " VALUES ('" +
                              w.walletID + "', '" + w.signKey + "', '" + algorithm + "')");
  }
  // Both amount fields state the same sum: 1500000000 units at nine decimals is 1.500000000. A
  // case that changes one should change the other. The result is unsigned until it goes through
  // signedBy.
  walletTransferRequest request(const TestWallet& from, int64_t at, std::string delegate = "") {
    walletTransferRequest r;
    r.FromWalletID = from.walletID;
    r.ToWalletID = receiver_.walletID;
    r.AmountUnits = "1500000000";
    r.AmountDecimal = "1.500000000";
    r.Microtimestamp = at;
    r.DelegatePubkey = std::move(delegate);
    return r;
  }
  // The request signed by the key over its own signing text.
  walletTransferRequest signedBy(const TestWallet& key, walletTransferRequest r) {
    // Signing has to be the last step, as a later change to a field in the signing text
    // invalidates it. The request is taken by value, so the caller's copy stays unsigned.
    r.Signature = key.signDigestOf(walletTransferSigningText(r));
    return r;
  }
  // Gives "ok" or "status code message", so one comparison covers all three parts of an error.
  std::string outcome(const walletTransferRequest& r, int64_t now) {
    auto m = publicWalletTransferMetadata(app_, test_support::ctx(), r, now);
    if (m) return "ok";
    return std::to_string(m.error().Status) + " " + m.error().Code + " " + m.error().Message;
  }
  // allowed and single go into the SQL as they are, so callers pass NULL or bring their own
  // quotes; scope and status are quoted here. Each call raises created while updated stays at 1,
  // which makes the latest rule the newest by creation time.
  void addRule(const std::string& scope, const std::string& allowed, const std::string& single,
               const std::string& status = "active", int canTransfer = 1) {
    test_support::execSQL(
        app_,
        "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated,"
        " can_transfer, transfer_scope, allowed_wallets, single_tx_limit) VALUES ('" +
            sender_.walletID + "', '" + delegate_.signKey + "', '" + status + "', " +
            std::to_string(++created_) + ", 1, " + std::to_string(canTransfer) + ", '" + scope + "', " +
            allowed + ", " + single + ")");
  }

  // Declared before app_, so it is destroyed after it and the environment guard covers the App's
  // whole life.
  frame::test_support::EnvGuard env_;
  frame::App app_;
  TestWallet sender_ = testWallet(1), receiver_ = testWallet(2), delegate_ = testWallet(3),
             odd_ = testWallet(4);
  int64_t created_ = 0;
};

TEST_F(TransferSignatureTest, OwnerSignedTransfers) {
  const int64_t t = nowMicro();
  walletTransferRequest good = signedBy(sender_, request(sender_, t));
  auto m = publicWalletTransferMetadata(app_, test_support::ctx(), good, t);
  ASSERT_TRUE(m) << m.error().Message;
  // The hash is recomputed from the request's own fields, signature included, so the same transfer
  // signed differently can get another hash.
  auto hash =
      wallets::walletTransferHash(good.FromWalletID, good.ToWalletID, good.AmountDecimal, good.Signature, t);
  EXPECT_EQ(m->TxHash, Bytes(hash.begin(), hash.end()));
  // The decoded length of an ML-DSA-65 signature in bytes, whereas the request carries it as text.
  EXPECT_EQ(m->Signature.size(), 3309u);
  EXPECT_EQ(m->CreatedAtMicro, t);
  EXPECT_TRUE(m->MemoSet);
  EXPECT_EQ(m->DSRRuleID, 0);
  EXPECT_EQ(m->DelegatePubkey, "");

  // Keeps the signature made for 1.5 while asking for 2.5.
  walletTransferRequest otherAmount = good;
  otherAmount.AmountUnits = "2500000000";
  otherAmount.AmountDecimal = "2.500000000";
  walletTransferRequest unsigned_ = request(sender_, t);
  // Properly signed over timestamp 0, so the signature cannot be what gets it refused.
  walletTransferRequest zero = signedBy(sender_, request(sender_, 0));
  walletTransferRequest garbled = good;
  garbled.Signature = "!!";
  walletTransferRequest unregistered = signedBy(receiver_, request(receiver_, t));
  // Changed after signing, yet the expected error is about registration: the sender's key is
  // looked up before the signature counts.
  unregistered.ToWalletID = sender_.walletID;
  walletTransferRequest otherAlgorithm = signedBy(odd_, request(odd_, t));
  // The time window is inclusive on both sides: 5,000,000 microseconds away from the signing time
  // passes, 5,000,001 does not.
  struct Case {
    const char* name;
    walletTransferRequest req;
    int64_t now;
    std::string want;
  } cases[] = {
      {"exactly 5 s after signing", good, t + 5'000'000, "ok"},
      {"exactly 5 s before signing", good, t - 5'000'000, "ok"},
      {"one microsecond late", good, t + 5'000'001,
       "403 WALLET_TRANSFER_TIMESTAMP_INVALID signature expired: microtimestamputc must be within +/-5 "
       "seconds"},
      {"6 s old", good, t + 6'000'000,
       "403 WALLET_TRANSFER_TIMESTAMP_INVALID signature expired: microtimestamputc must be within +/-5 "
       "seconds"},
      {"signed for another amount", otherAmount, t,
       "403 WALLET_SIGNATURE_INVALID wallet transfer signature is invalid"},
      {"no signature", unsigned_, t, "403 WALLET_SIGNATURE_REQUIRED wallet transfer signature is required"},
      {"timestamp zero", zero, t,
       "400 WALLET_TRANSFER_TIMESTAMP_INVALID microtimestamputc must be a positive integer"},
      {"signature not decodable", garbled, t,
       "403 WALLET_SIGNATURE_INVALID wallet transfer signature is invalid"},
      {"sender not registered", unregistered, t,
       "403 WALLET_SIGNATURE_INVALID sender is not registered in PQ runtime"},
      {"sender key of another algorithm", otherAlgorithm, t,
       "403 WALLET_SIGNATURE_INVALID sender is not registered in PQ runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.req, c.now), c.want) << c.name;
}

// The request is correctly signed, so a failure can only come from the verifier. It must then be a
// 503 and not a 403, or callers would take an outage for a bad signature.
TEST_F(TransferSignatureTest, VerifierTroubleIsNeverARefusal) {
  const int64_t t = nowMicro();
  walletTransferRequest good = signedBy(sender_, request(sender_, t));
  app_.cfg.PQ.Path = "/nonexistent/lattix";
  EXPECT_EQ(outcome(good, t),
            "503 WALLET_SIGNATURE_VERIFIER_UNAVAILABLE wallet signature verifier is not configured");
  // A program that exists but does not answer as lattix does.
  app_.cfg.PQ.Path = "/bin/false";
  EXPECT_EQ(outcome(good, t), "503 WALLET_SIGNATURE_VERIFIER_UNAVAILABLE wallet signature verifier failed");
}

// Rules pile up through this test, and each step relies on the last one added outranking those
// before it.
TEST_F(TransferSignatureTest, DelegateSignedTransfersFollowTheNewestActiveRule) {
  const int64_t t = nowMicro();
  // Rule, scope and limits are checked before the signature: this one is not even valid.
  walletTransferRequest unchecked = request(sender_, t, delegate_.signKey);
  unchecked.Signature = std::string(64, 'a');
  walletTransferRequest good = signedBy(delegate_, request(sender_, t, delegate_.signKey));
  // The text names the delegate, but the owner's key signed it.
  walletTransferRequest byOwner = signedBy(sender_, request(sender_, t, delegate_.signKey));
  const std::string notAllowed = "403 DSR_TRANSFER_NOT_ALLOWED active DSR transfer rule not found";

  EXPECT_EQ(outcome(unchecked, t), notAllowed);
  addRule("any", "NULL", "NULL", "paused");
  addRule("any", "NULL", "NULL", "active", 0);
  EXPECT_EQ(outcome(unchecked, t), notAllowed) << "paused and non-transfer rules grant nothing";

  // Lists only the sender, so the receiver falls outside it.
  addRule("whitelist", "'[\"" + sender_.walletID + "\"]'", "NULL");
  EXPECT_EQ(outcome(unchecked, t),
            "403 DSR_TRANSFER_SCOPE_DENIED DSR transfer scope does not allow receiver wallet");
  // Now the receiver is listed, with padding that gets trimmed, so the check moves on to the
  // limit: 1500000000 units against 1000000000.
  addRule("whitelist", "'[\" " + receiver_.walletID + " \"]'", "1000000000");
  EXPECT_EQ(outcome(unchecked, t),
            "403 DSR_TRANSFER_LIMIT_EXCEEDED Превышен лимит на одну транзакцию: 1.500000000 > 1.000000000");
  // A limit equal to the amount is enough. Reaching the signature error shows that rule, scope and
  // limit all passed.
  addRule("relay_only", "NULL", "1500000000");
  EXPECT_EQ(outcome(unchecked, t), "403 WALLET_SIGNATURE_INVALID wallet transfer signature is invalid");
  EXPECT_EQ(outcome(byOwner, t), "403 WALLET_SIGNATURE_INVALID wallet transfer signature is invalid")
      << "the owner's key does not sign for a delegate";

  auto m = publicWalletTransferMetadata(app_, test_support::ctx(), good, t);
  ASSERT_TRUE(m) << m.error().Message;
  // The rule added last has the highest id, and it is the one recorded.
  EXPECT_EQ(m->DSRRuleID,
            std::stoll(test_support::rowsText(*app_.hotPool(), "SELECT max(id) FROM delegated_spend_rules")));
  EXPECT_EQ(m->DelegatePubkey, delegate_.signKey);
  EXPECT_EQ(m->TxHash.size(), 16u);

  walletTransferRequest badKey = good;
  // No rule exists for this key, yet the answer is not the missing-rule error, so the key's
  // encoding is checked before rules are looked up.
  badKey.DelegatePubkey = "%%";
  EXPECT_EQ(outcome(badKey, t), "403 WALLET_SIGNATURE_INVALID delegate_pubkey is invalid");
}

// Accepts a number given as text and trims strings. The memo comes from the request and the hash
// from the argument, as this payload has neither.
TEST(CertifiedWalletTransferMetadataFromPayload, ReadsThePayloadLoosely) {
  walletTransferRequest req;
  req.Memo = "m1";
  auto m = certifiedWalletTransferMetadataFromPayload(Json::obj({{"created_at_micro", "17"},
                                                                 {"dsr_rule_id", 4},
                                                                 {"delegate_pubkey", " K "},
                                                                 {"balance_hold_id", " h "}}),
                                                      Bytes{1, 2}, Bytes{3}, req);
  EXPECT_TRUE(m.MemoSet);
  EXPECT_EQ(m.Memo, "m1");
  EXPECT_EQ(m.CreatedAtMicro, 17);
  EXPECT_EQ(m.DSRRuleID, 4);
  EXPECT_EQ(m.DelegatePubkey, "K");
  EXPECT_EQ(m.BalanceHoldID, "h");
  EXPECT_EQ(m.TxHash, (Bytes{1, 2}));
}

}  // namespace
}  // namespace meshd::ledger
