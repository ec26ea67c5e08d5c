// The sender's key a peer's transfer is checked with: a signed transfer and a
// nonce fee leg, both from the wallet's stored key as the signing-record cache
// carries it decoded. The key answers as the row holds it: a changed row is
// taken once its entry is dropped, a text that does not decode is refused, and
// the carried decoding is the one verified.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/peer_transfer_authority.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/crypto/digest.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using wallets::test_support::TestWallet;
using wallets::test_support::testWallet;

int64_t keysTestNowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PeerTransferKeys : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_peer_transfer_keys");
    app_.wallets = wallets::newState(app_);
    wallets::test_support::enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
    storeKey(alice_.signKey);
  }
  // Alice's stored key text, as a registration or rotation writes it and
  // drops her cache entry.
  void storeKey(const std::string& text) {
    execSQL(app_, "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + alice_.walletID +
                      "', '" + text +
                      "') ON CONFLICT (wallet_id) DO UPDATE SET sign_public_key = EXCLUDED.sign_public_key");
    wallets::forgetWalletSigningRecord(app_, alice_.walletID);
  }

  // A transfer from alice's wallet signed with the signer's key.
  peerTransferClaim transfer(const TestWallet& signer, const std::string& key) {
    walletTransferRequest r = transferRequest(alice_.walletID, bob_, "1000", key);
    r.Microtimestamp = keysTestNowMicro();
    const std::string sig = signer.signDigestOf(walletTransferSigningText(r));
    peerTransferClaim c;
    c.Request = r;
    c.CreatedAtMicro = r.Microtimestamp;
    c.ClientSignature = sig;
    c.Signature = *traffic::decodeMLDSATransport(sig);
    auto hash =
        wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, sig, r.Microtimestamp);
    c.TxHash.assign(hash.begin(), hash.end());
    return c;
  }
  // A read nonce's server fee leg paid by alice's wallet, signed with the signer's key.
  peerTransferClaim feeLeg(const TestWallet& signer, const std::string& nonceID) {
    walletTransferRequest r = transferRequest(alice_.walletID, bob_, "700", "");
    r.Reason = "nonce_read";
    r.ReferenceType = "wallet_nonce";
    r.ReferenceID = nonceID + ":server";
    r.Memo = "n1";
    const int64_t at = keysTestNowMicro();
    const std::string text = nonces::walletNonceReadMessageText("nonce_read", r.FromWalletID, r.ToWalletID,
                                                                r.AmountDecimal, at, r.Memo, "");
    r.IdempotencyKey = nonces::feeLegOnceKey(r.FromWalletID, platform::crypto::sha3_256(text));
    peerTransferClaim c;
    c.Request = r;
    c.CreatedAtMicro = at;
    c.Signature = *traffic::decodeMLDSATransport(signer.signDigestOf(text));
    c.TxHash = ledgerTransferTxHash("fee-" + nonceID);
    return c;
  }
  // The refusal of each claim alone ("" when authorized).
  std::vector<std::string> answers(const TestWallet& signer, const std::string& round) {
    std::vector<std::string> out;
    for (const auto& c : {transfer(signer, "keys-" + round), feeLeg(signer, "nonce-" + round)}) {
      auto st = authorizePeerTransfers(app_, ctx(), {c});
      out.push_back(st ? "" : st.error().message());
    }
    return out;
  }

  TestWallet alice_ = testWallet(0x41), rotated_ = testWallet(0x42);
  std::string bob_ = testWallet(0x43).walletID;
};

const std::vector<std::string> kKeysAuthorized = {"", ""};
const std::vector<std::string> kKeysBadSignature = {"peer transfer signature: signature is invalid",
                                                    "peer transfer refused: fee leg signature is invalid"};
const std::vector<std::string> kKeysUndecodable = {"peer transfer signature: signing key is invalid",
                                                   "peer transfer refused: fee leg payer key is invalid"};

TEST_F(PeerTransferKeys, TheStoredKeyAnswersAsItsRowHoldsIt) {
  EXPECT_EQ(answers(alice_, "1"), kKeysAuthorized);
  EXPECT_EQ(answers(rotated_, "2"), kKeysBadSignature);

  // The row changes: the next check takes the new key, not the old decoding.
  storeKey(rotated_.signKey);
  EXPECT_EQ(answers(rotated_, "3"), kKeysAuthorized);
  EXPECT_EQ(answers(alice_, "4"), kKeysBadSignature);

  // A stored text that does not decode is refused as such, every time.
  storeKey("not a key!");
  EXPECT_EQ(answers(alice_, "5"), kKeysUndecodable);
  EXPECT_EQ(answers(alice_, "6"), kKeysUndecodable);

  storeKey(alice_.signKey);
  EXPECT_EQ(answers(alice_, "7"), kKeysAuthorized);
}

// What is verified is the decoding the cached record carries: the stored text
// is not decoded again per claim.
TEST_F(PeerTransferKeys, TheCarriedDecodingIsTheOneVerified) {
  wallets::walletSigningRecord record{"not a key!", "", ""};
  record.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(
      traffic::decodeMLDSATransport(alice_.signKey));
  wallets::storeWalletSigningRecords(app_, {alice_.walletID}, {{alice_.walletID, record}}, 1h, 1h);
  EXPECT_EQ(answers(alice_, "1"), kKeysAuthorized);
  EXPECT_EQ(answers(rotated_, "2"), kKeysBadSignature);
}

}  // namespace
}  // namespace meshd::ledger
