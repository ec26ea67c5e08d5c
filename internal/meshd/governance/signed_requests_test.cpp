// Signed governance requests end to end over PostgreSQL, with keys and
// signatures made by lattix's library and checks run by the lattix verifier:
// the nonce rule, the clock window, the envelope checks and whose registry key
// may sign for a wallet.
#include "meshd/governance/signed_requests.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/governance_test_support.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"

namespace meshd::governance {
namespace {

using Clock = std::chrono::system_clock;
using frame::test_support::execSQL;

using test_support::Signer;
using test_support::signer;

// Handed both to the signing helper and to the verifier, so the two sides describe the same
// request and a refusal comes from the one thing a test changed.
constexpr std::string_view kPath = "/network/vote/cast";

// The body plus an envelope signed by `by` for `walletID`.
Json signedPayload(const Signer& by, const std::string& walletID, const std::string& nonce, int64_t timestamp,
                   Json body = Json::obj({{"vote_id", "vote-1"}, {"option", "YES"}})) {
  return test_support::signedPayload(by, walletID, nonce, timestamp, std::move(body), kPath);
}

// Each test starts with a connected App and two signers, alice and bob, whose wallet keys are on
// record. Any further signer has no key row until the test adds one, which the last test relies
// on.
class SignedRequests : public ::testing::Test {
 protected:
  // The order counts: the database connection and the PQ settings come first, because the traffic,
  // wallet and governance states are built from app_ and its config, and the key rows need the
  // connection.
  void SetUp() override {
    frame::test_support::connect(app_, "governance_signed");
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.RequestLimit = std::chrono::seconds(20);
    app_.traffic = traffic::newState(app_.cfg);
    app_.wallets = wallets::newState(app_);
    app_.governance = newState(app_);
    alice_ = signer(1);
    bob_ = signer(2);
    for (const auto* s : {&alice_, &bob_}) {
      execSQL(app_, test_support::walletKeyRow(*s));
    }
  }
  // The clock is a parameter, so a test can place a request exactly on the edge of the window. The
  // steps default to none, and a test passes its own to make a request fail after its signature
  // has been verified.
  platform::Result<GovernanceSignedRequest> verify(const Json& payload, Clock::time_point now,
                                                   GovernanceSignedRequestSteps steps = {}) {
    return verifyGovernanceSignedRequest(app_, frame::test_support::dbTestContext(), "POST", kPath, payload,
                                         now, steps);
  }
  // Folds both outcomes into one text so that a single EXPECT_EQ can check either. Each call is a
  // full verification, so an "accepted" also uses up the nonce in the payload.
  std::string refusal(const Json& payload, Clock::time_point now) {
    auto r = verify(payload, now);
    return r ? std::string("accepted") : r.error().message();
  }
  // The key is a separate argument from the wallet, so a test can register a node whose key does
  // not belong to the wallet it names. The same wallet is written as owner and as node wallet.
  void addNode(const std::string& id, const std::string& walletID, const std::string& key) {
    execSQL(app_,
            "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
            "base_url,"
            " status) VALUES ('" +
                id + "', 'relay', '" + walletID + "', '" + walletID + "', '" + key + "', 'https://" + id +
                ".example/', 'active')");
  }

  frame::App app_;
  Signer alice_, bob_;
};

// 22 bytes long, inside the 16 to 128 that WindowEdgesAndNonceLengths shows to be accepted.
const std::string kNonce = "nonce-0123456789abcdef";

TEST_F(SignedRequests, AcceptedOnceThenReplay) {
  auto now = Clock::now();
  // Whole seconds, rounded down, so `now` lies less than one second past the signed timestamp and
  // well inside the window.
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto first = verify(signedPayload(alice_, alice_.wallet, kNonce, ts), now);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Envelope.WalletID, alice_.wallet);
  // Built and signed afresh with the same wallet, nonce and time. What refuses it is the nonce row
  // stored by the first acceptance, not anything in the payload.
  EXPECT_EQ(refusal(signedPayload(alice_, alice_.wallet, kNonce, ts), now), kErrGovernanceNonceReplay);
  // Another wallet may use the same nonce.
  EXPECT_EQ(refusal(signedPayload(bob_, bob_.wallet, kNonce, ts), now), "accepted");
  // Two acceptances leave two rows for two wallets, and the refused replay adds none. The last
  // column shows that a nonce is marked used at the moment its row is created.
  EXPECT_EQ(frame::test_support::rowsText(
                *app_.hotPool(),
                "SELECT count(*), count(DISTINCT wallet_id), bool_and(used_at = created_at)"
                " FROM governance_request_nonces"),
            "2|2|t");

  // A refusal after verification leaves the nonce unused, so the request may come again.
  const std::string other = "nonce-retry-after-refusal";
  // The callback stands in for a later step that cannot go ahead. It turns a request that would
  // otherwise pass into a refusal, and the identical request is then accepted without it.
  auto refused = verify(
      signedPayload(alice_, alice_.wallet, other, ts), now,
      {[] { return platform::Status(platform::fail(platform::ErrorCode::Unavailable, "not ready")); }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(verify(signedPayload(alice_, alice_.wallet, other, ts), now).has_value());

  // A body changed after signing.
  Json tampered = signedPayload(alice_, alice_.wallet, "nonce-tampered-body-1", ts);
  // The envelope still carries the hash of the body with "YES", so the hash recomputed over "NO"
  // differs and is reported as such rather than as a bad signature.
  tampered["option"] = "NO";
  EXPECT_EQ(refusal(tampered, now), kErrGovernanceBodyHashMismatch);
  // Signed by another key than the wallet's.
  EXPECT_EQ(refusal(signedPayload(bob_, alice_.wallet, "nonce-wrong-signer-1", ts), now),
            kErrGovernanceSignatureInvalid);
  // A payload with no envelope fields at all gets its own error, distinct from a signature that is
  // present but wrong.
  EXPECT_EQ(refusal(Json::obj({{"vote_id", "vote-1"}}), now), kErrGovernanceSignatureRequired);
}

TEST_F(SignedRequests, WindowEdgesAndNonceLengths) {
  const int64_t second = 2000000000;
  const auto onTheSecond = Clock::time_point(std::chrono::seconds(second));
  // The half second shows that the window is measured against the full clock, not whole seconds. A
  // timestamp 300 s ahead is then 299.5 s away and passes, 301 s ahead is 300.5 s away and fails,
  // and 300 s behind is 300.5 s away and fails, though it passes when the clock is on the second.
  const auto halfPast = onTheSecond + std::chrono::milliseconds(500);
  struct Case {
    const char* name;
    int64_t offset;
    Clock::time_point now;
    size_t nonceBytes;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {"300 s ahead", 300, halfPast, 20, ""},
      {"301 s ahead", 301, halfPast, 20, kErrGovernanceSignatureClock},
      {"300 s behind, clock past the second", -300, halfPast, 20, kErrGovernanceSignatureClock},
      {"300 s behind, clock on the second", -300, onTheSecond, 20, ""},
      {"299 s behind", -299, halfPast, 20, ""},
      {"timestamp 0", -second, halfPast, 20, kErrGovernanceSignatureClock},
      {"15-byte nonce", 0, halfPast, 15, kErrGovernanceSignatureInvalid},
      {"16-byte nonce", 0, halfPast, 16, ""},
      {"128-byte nonce", 0, halfPast, 128, ""},
      {"129-byte nonce", 0, halfPast, 129, kErrGovernanceSignatureInvalid},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case number makes each nonce distinct; otherwise the accepted 20-byte cases would refuse
    // one another as replays. Padding fills it to the wanted length: case 7 is "7" plus 14 n's, 15
    // bytes. nonceBytes must not be below the digit count, or the unsigned subtraction wraps.
    std::string nonce = std::to_string(++n);
    nonce += std::string(c.nonceBytes - nonce.size(), 'n');
    auto r = verify(signedPayload(alice_, alice_.wallet, nonce, second + c.offset), c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT, because reading error() from an accepted result is not allowed. A failure here
      // ends the whole test, so the remaining cases do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Exercises only the parsing and hashing helpers, so nothing is signed here and short dummy values
// are enough.
TEST_F(SignedRequests, EnvelopeReading) {
  Json p = Json::obj({{"signature_envelope", Json::obj({{"wallet_id", "from-envelope"},
                                                        {"signature", "ab"},
                                                        {"nonce", "n"},
                                                        {"body_hash", "ABC"},
                                                        {"timestamp_unix", Json::number_text("5")}})},
                      {"wallet_id", "top"},
                      {"timestamp", Json::number_text("7")}});
  auto env = governanceSignatureEnvelopeFromPayload(p);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->WalletID, "from-envelope");
  EXPECT_EQ(env->BodyHash, "abc");
  EXPECT_EQ(env->TimestampUnix, 5);  // the top-level timestamp is not read when the envelope is nested
  // The payload names no version, so this value is filled in by the reader.
  EXPECT_EQ(env->SignaturePayloadVersion, "orvek-governance-v1");
  // The top-level wallet_id never counts in the body hash; timestamp does.
  EXPECT_EQ(governanceRequestBodyHash(p).value(),
            frame::canonicalHash(Json::obj({{"timestamp", Json::number_text("7")}})).value());
  // An envelope under a text is read from the top level.
  Json top = Json::obj({{"signature_envelope", "x"},
                        {"wallet_id", Json::number_text("12345678901234567890123456789012")},
                        {"signature", "ab"},
                        {"nonce", "n"},
                        {"body_hash", "abc"},
                        {"timestamp", Json::number_text("9")},
                        {"timestamp_unix", Json::number_text("5")}});
  env = governanceSignatureEnvelopeFromPayload(top);
  ASSERT_TRUE(env);
  // The 32 digits exceed a 64-bit integer, so the number must be carried over as text, digit for
  // digit.
  EXPECT_EQ(env->WalletID, "12345678901234567890123456789012");
  // When both fields are at the top level, timestamp wins over timestamp_unix.
  EXPECT_EQ(env->TimestampUnix, 9);
  // Letter case is ignored, but the lengths must agree: 63 matching characters do not match 64.
  EXPECT_TRUE(governanceBodyHashMatches(std::string(64, 'a'), std::string(64, 'A')));
  EXPECT_FALSE(governanceBodyHashMatches(std::string(64, 'a'), std::string(63, 'a')));
}

TEST_F(SignedRequests, RegistryKeysSignOnlyForTheirOwnWallet) {
  auto now = Clock::now();
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Signer carol = signer(3);  // a node's wallet without a wallet key record
  Signer mallory = signer(4);
  addNode("node-carol", carol.wallet, carol.key);
  // With no wallet key record, the active node row alone supplies the key.
  EXPECT_EQ(refusal(signedPayload(carol, carol.wallet, "nonce-carol-node-key", ts), now), "accepted");

  // A node that names a wallet its key does not derive to cannot sign for it.
  Signer dave = signer(5);
  // Mallory's signature is genuine under the key in this row, so only the check that the key
  // derives to the wallet can refuse it.
  addNode("node-mallory", dave.wallet, mallory.key);
  EXPECT_EQ(refusal(signedPayload(mallory, dave.wallet, "nonce-claimed-wallet", ts), now),
            kErrGovernanceSignatureInvalid);

  // Two active rows with different keys for one wallet: no key at all.
  addNode("node-carol-2", carol.wallet, mallory.key);
  // Carol signs with the same key that was accepted above and with a new nonce; the second row is
  // all that changed.
  EXPECT_EQ(refusal(signedPayload(carol, carol.wallet, "nonce-carol-two-keys", ts), now),
            kErrGovernanceSignatureInvalid);
}

}  // namespace
}  // namespace meshd::governance
