/*
 * Tests the install authorization rules from the plain checks on domains, origins, shape and
 * canonical text, through real ML-DSA-65 verification with the lattix binary, to the JSON form.
 * The larger tests are tables: an entry changes one good record and names the error it must give,
 * so the wording and the choice of rule are both fixed. Records start from sampleAuthorization,
 * which the verification fixture completes and signs before each test. Expiry is judged against
 * fixed times, so the results do not depend on the clock.
 */
#include "meshd/release/install_auth.h"

#include <gtest/gtest.h>

#include "meshd/frame/encoding.h"
#include "meshd/release/release_test_support.h"
#include "platform/json/writer.h"

namespace meshd::release {
namespace {

using namespace std::chrono_literals;
using testing::Signer;

TEST(InstallAuthRules, RelayDomains) {
  struct Case {
    const char* in;
    const char* domain;  // nullptr: rejected
  } cases[] = {
      {"Relay.Example", "relay.example"},
      {"  relay.example.org ", "relay.example.org"},
      {"localhost", nullptr},
      {"10.0.0.1", nullptr},
      {"relay.example:443", nullptr},
      {"https://relay.example", nullptr},
      {"relay example.org", nullptr},
      {"relay%2e.example", nullptr},
      {"[::1].example", nullptr},
      {"user@relay.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validateRelayDomain(c.in);
    if (c.domain) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->Domain, c.domain);
      EXPECT_EQ(got->Origin, std::string("https://") + c.domain);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "domain must be a DNS FQDN") << c.in;
    }
  }
}

TEST(InstallAuthRules, HTTPSOrigins) {
  struct Case {
    const char* in;
    const char* origin;  // nullptr: rejected
  } cases[] = {
      {"https://boot.example/", "https://boot.example"},
      {"https://boot.example:8443/", "https://boot.example:8443"},
      {"HTTPS://Boot.example", "HTTPS://Boot.example"},
      {"http://boot.example", nullptr},
      {"https://user@boot.example", nullptr},
      {"https://boot.example/path", nullptr},
      {"https://boot.example/?q=1", nullptr},
      {"https://boot.example/#x", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validateHTTPSOrigin(c.in, kBootstrapRelayLabel);
    if (c.origin) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.origin);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "bootstrap Relay must be an HTTPS origin") << c.in;
    }
  }
}

// The good record that the tests change. Its "00" key and signature are non-empty, which satisfies
// the shape rules, but they are not an ML-DSA-65 pair, so verification needs them replaced first.
InstallAuthorization sampleAuthorization() {
  InstallAuthorization a;
  a.Schema = "orvek.install-authorization.v1";
  a.Service = "relay";
  a.Domain = "relay.example";
  a.BootstrapRelay = "https://boot.example";
  a.IssuedAt = "2026-12-14T18:30:00Z";
  a.ExpiresAt = "2027-12-14T18:30:00Z";
  a.Nonce = "abcdefghijklmnopqrstuvwxyz012345";
  a.AllowedChannel = "stable";
  a.AllowedPackage = "orvek-relay";
  a.OwnerPubkey = "00";
  a.SignatureAlgorithm = "ML-DSA-65";
  a.CryptoProfile = "qor-pq-v1";
  a.Signature = "00";
  return a;
}

// Each entry breaks at most one rule. An expiry equal to now still passes, while
// 2027-01-01T02:00:00+03:00 is 2026-12-31T23:00:00Z, one hour before now, and so counts as
// expired. The issue time is checked for its form but not against now: 2030 passes.
TEST(InstallAuthRules, ShapeRulesInOrder) {
  const SysTime now = *parseRFC3339("2027-01-01T00:00:00Z");
  struct Case {
    const char* name;
    std::function<void(InstallAuthorization&)> change;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"sample", [](auto&) {}, nullptr},
      {"schema", [](auto& a) { a.Schema = "Orvek.install-authorization.v1"; }, "install authorization schema is not supported"},
      {"service", [](auto& a) { a.Service = "storage"; }, "install authorization service must be relay"},
      {"package", [](auto& a) { a.AllowedPackage = ""; }, "install authorization package must be orvek-relay"},
      {"upper-case domain", [](auto& a) { a.Domain = "Relay.example"; }, nullptr},
      {"domain with blank first", [](auto& a) { a.Domain = " relay.example"; }, "install authorization domain is invalid"},
      {"domain with slash", [](auto& a) { a.Domain = "relay.example/x"; }, "install authorization domain is invalid"},
      {"nonce", [](auto& a) { a.Nonce = "  "; }, "install authorization nonce is required"},
      {"wallet of 31", [](auto& a) { a.OwnerWalletID = std::string(31, 'A'); }, "install authorization owner_wallet_id is invalid"},
      {"wallet with hyphen", [](auto& a) { a.OwnerWalletID = std::string(31, 'A') + "-"; }, "install authorization owner_wallet_id is invalid"},
      {"wallet of 32", [](auto& a) { a.OwnerWalletID = std::string(32, 'b'); }, nullptr},
      {"pubkey", [](auto& a) { a.OwnerPubkey = ""; }, "install authorization owner_pubkey is required"},
      {"signature", [](auto& a) { a.Signature = ""; }, "install authorization signature is required"},
      {"algorithm", [](auto& a) { a.SignatureAlgorithm = "ml-dsa-65"; }, "install authorization signature_algorithm must be ML-DSA-65"},
      {"profile", [](auto& a) { a.CryptoProfile = "v2"; }, "install authorization crypto_profile must be qor-pq-v1"},
      {"expires_at form", [](auto& a) { a.ExpiresAt = "2027-12-14"; }, "install authorization expires_at must be RFC3339: "},
      {"expired", [](auto& a) { a.ExpiresAt = "2026-12-31T23:59:59Z"; }, "install authorization is expired"},
      {"expires exactly now", [](auto& a) { a.ExpiresAt = "2027-01-01T00:00:00Z"; }, nullptr},
      {"offset expiry", [](auto& a) { a.ExpiresAt = "2027-01-01T02:00:00+03:00"; }, "install authorization is expired"},
      {"issued_at form", [](auto& a) { a.IssuedAt = "yesterday"; }, "install authorization issued_at must be RFC3339: "},
      {"issued in the future", [](auto& a) { a.IssuedAt = "2030-01-01T00:00:00Z"; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh sample per case keeps one change from leaking into the next.
    InstallAuthorization a = sampleAuthorization();
    c.change(a);
    auto st = ValidateInstallAuthShape(now, a);
    if (!c.error) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // The expected text is compared as a prefix, because the two RFC3339 errors go on with the
      // parser's own detail.
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.name << ": " << st.error().message();
    }
  }
  // A zero time skips the expiry test.
  InstallAuthorization old = sampleAuthorization();
  // This expiry lies long before the fixed now above, so it would fail with any real time passed
  // in.
  old.ExpiresAt = "2000-01-01T00:00:00Z";
  EXPECT_TRUE(ValidateInstallAuthShape(SysTime{}, old));
}

// Signer and verifier must build the same bytes, so the domain is lowered and blanks around values
// are dropped: " n1 " is signed as n1. An empty allowed_version keeps its name in the message, and
// operator_note has no place in it, so the note can change without a new signature.
TEST(InstallAuthRules, CanonicalMessageTrimsAndLowersTheDomain) {
  InstallAuthorization a = sampleAuthorization();
  a.Domain = "Relay.Example";
  a.Nonce = " n1 ";
  a.OperatorNote = "not signed";
  EXPECT_EQ(CanonicalInstallAuthMessage(a),
            "OrvekInstallAuthV1|service=relay|domain=relay.example|bootstrap_relay=https://boot.example"
            "|issued_at=2026-12-14T18:30:00Z|expires_at=2027-12-14T18:30:00Z|nonce=n1"
            "|allowed_package=orvek-relay|allowed_channel=stable|allowed_version=");
}

// Decoding keeps the entries as written, so " b " stays with its blanks. An empty list is a valid
// result, whereas a bare text, a number inside the array and broken JSON all give the same error.
TEST(InstallAuthRules, OwnerKeyListForms) {
  struct Case {
    const char* doc;
    std::vector<std::string> keys;
    bool ok;
  } cases[] = {
      {R"(["a", " b "])", {"a", " b "}, true},
      {R"({"keys": ["c"]})", {"c"}, true},
      {R"({"keys": []})", {}, true},
      {"{}", {}, true},
      {"null", {}, true},
      {R"("a")", {}, false},
      {R"([1])", {}, false},
      {"not json", {}, false},
  };
  for (const auto& c : cases) {
    auto got = decodeOwnerKeys(c.doc);
    ASSERT_EQ(bool(got), c.ok) << c.doc;
    if (c.ok) {
      EXPECT_EQ(*got, c.keys) << c.doc;
    } else {
      EXPECT_EQ(got.error().message(), "decode owner public keys file: expected JSON array or {\"keys\": [...]}");
    }
  }
  // A blank path is refused with its own text, apart from the error for a file that cannot be
  // read.
  EXPECT_EQ(readOwnerKeys(" ").error().message(), "owner public keys file is required");
  EXPECT_TRUE(readOwnerKeys("/nonexistent/keys.json").error().message().starts_with("read owner public keys file: "));
  // The searched text is trimmed before comparing, but letter case counts: " k " finds k, and K
  // does not.
  EXPECT_TRUE(stringInList(" k ", {"x", "k"}));
  EXPECT_FALSE(stringInList("K", {"k"}));
}

class InstallAuthVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ML-DSA-65 public key has 1952 bytes, so 3904 hex digits. A failure here ends SetUp, and
    // the test body is then skipped.
    ASSERT_EQ(signer.publicKeyHex.size(), 3904u);
    signedAuth = sampleAuthorization();
    signedAuth.OwnerPubkey = signer.publicKeyHex;
    signedAuth.OwnerWalletID = walletIDOfTransportKey(signer.publicKeyHex);
    // Signed last, once the fields that enter the canonical message are in place; a later change
    // to one of those fields breaks the signature.
    signedAuth.Signature = signer.signDigestOf(CanonicalInstallAuthMessage(signedAuth));
  }
  platform::Status verify(const InstallAuthorization& a, const std::vector<std::string>& keys,
                          const std::string& lattix = LATTIX_BINARY_PATH) {
    // The ten second limit bounds the lattix run.
    return VerifyInstallAuthorization(platform::Context().with_timeout(10s), a, keys, lattix, now);
  }
  Signer signer;
  InstallAuthorization signedAuth;
  SysTime now = *parseRFC3339("2027-01-01T00:00:00Z");
};

TEST_F(InstallAuthVerify, SignedDigestVerifiesAndEveryTamperingFails) {
  EXPECT_EQ(signedAuth.OwnerWalletID.size(), 32u);
  // The matching key stands second in the list with blanks around it, so the search must go past
  // the first entry and trim the entries it compares.
  auto ok = verify(signedAuth, {"other", " " + signer.publicKeyHex + " "});
  EXPECT_TRUE(ok) << ok.error().message();

  // The same key in its other transport encoding. List membership compares texts, not decoded
  // keys, so an owner key listed in base64url does not match one given in hex.
  const auto pkBytes = platform::crypto::hexDecode(signer.publicKeyHex).value();
  const std::string pkB64 = frame::encodeBase64URLRaw(std::span<const std::uint8_t>(pkBytes.data(), pkBytes.size()));
  struct Case {
    const char* name;
    std::function<void(InstallAuthorization&, std::vector<std::string>&)> change;
    std::string error;
  } cases[] = {
      {"one nonce byte", [](auto& a, auto&) { a.Nonce[0] = 'X'; }, "install authorization signature is invalid"},
      {"empty key list", [](auto&, auto& k) { k.clear(); }, "install authorization owner key list is empty"},
      {"key listed in base64url", [&](auto&, auto& k) { k = {pkB64}; },
       "install authorization owner_pubkey is not in allowed owner key list"},
      {"key not transport", [](auto& a, auto& k) { a.OwnerPubkey = "zz!"; k = {"zz!"}; },
       "install authorization owner_pubkey is not valid ML-DSA-65 transport"},
      {"signature not transport", [](auto& a, auto&) { a.Signature = "!!"; },
       "install authorization signature is not valid ML-DSA-65 transport"},
      {"owner wallet of another key", [](auto& a, auto&) { a.OwnerWalletID = std::string(32, 'Q'); },
       "install authorization owner_wallet_id does not match owner_pubkey"},
      {"signature over the text itself",
       [&](auto& a, auto&) { a.Signature = signer.sign(CanonicalInstallAuthMessage(a)); },
       "install authorization signature is invalid"},
      {"domain changed", [](auto& a, auto&) { a.Domain = "relay2.example"; }, "install authorization signature is invalid"},
  };
  // Verification stops at the first failing step, so a case must pass the earlier ones to show its
  // own error. That is why "zz!" is also put in the key list, and why the foreign wallet id has 32
  // letters and so a valid shape. The signature over the text itself comes from the right key, yet
  // fails because the digest of the message is what must be signed.
  for (const auto& c : cases) {
    InstallAuthorization a = signedAuth;
    std::vector<std::string> keys = {signer.publicKeyHex};
    c.change(a, keys);
    auto st = verify(a, keys);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  // Upper-case letters in the domain are signed over its lower-case form;
  // the note is not signed; an empty owner wallet id is allowed.
  InstallAuthorization upper = signedAuth;
  upper.Domain = "Relay.EXAMPLE";
  upper.OperatorNote = "changed";
  upper.OwnerWalletID = "";
  // Passing with the old signature also shows that the owner wallet id is not part of the signed
  // message.
  EXPECT_TRUE(verify(upper, {signer.publicKeyHex}));

  // Record and key list are good here, so the failure comes from starting lattix and must not read
  // as a bad signature.
  auto missing = verify(signedAuth, {signer.publicKeyHex}, "/nonexistent/lattix");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lattix is not configured");
}

TEST(InstallAuthRecord, JSONRoundTripAndWrongTypes) {
  InstallAuthorization a = sampleAuthorization();
  a.AllowedVersion = "";
  auto text = platform::json::dump(installAuthorizationJSON(a)).value();
  // Empty optional members are left out altogether, not written as empty texts.
  EXPECT_EQ(text.find("allowed_version"), std::string::npos);
  EXPECT_EQ(text.find("operator_note"), std::string::npos);
  EXPECT_LT(text.find("\"schema\""), text.find("\"signature\""));
  auto back = decodeInstallAuthorization(text);
  ASSERT_TRUE(back);
  // Comparing canonical messages checks the signed fields in one step, and an absent
  // allowed_version must read back as empty for them to agree.
  EXPECT_EQ(CanonicalInstallAuthMessage(*back), CanonicalInstallAuthMessage(a));
  EXPECT_FALSE(decodeInstallAuthorization(R"({"nonce": 5})"));
  EXPECT_TRUE(decodeInstallAuthorization(R"({"nonce": "x", "unknown": 5})"));
}

}  // namespace
}  // namespace meshd::release
