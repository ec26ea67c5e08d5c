/*
 * Tests the manifest record from decoding to signing. The shape, canonical text and verification
 * tests each start from the same valid sample and change a few fields, so an expected error or
 * text can be traced to that change. Verification uses real signatures: the Signer fixture runs
 * the built lattix program on the canonical text's digest, and the code under test must accept the
 * result. The seed tests cover the accepted forms of a seed file, then compare
 * signManifestWithSeed with the fixture's own signature.
 */
#include "meshd/release/release_manifest.h"

#include <gtest/gtest.h>

#include "meshd/release/install_auth.h"
#include "meshd/release/release_test_support.h"
#include "platform/json/writer.h"

namespace meshd::release {
namespace {

using namespace std::chrono_literals;
using testing::Signer;
using testing::TempRoot;

// The baseline must pass the shape check, or the cases built on it would fail for the wrong
// reason. Signature and NotBefore stay empty and the digest is just "AB12", so the sample also
// shows that the shape check asks for neither a signature nor a full-length digest.
ReleaseManifest sampleManifest() {
  ReleaseManifest m;
  m.Schema = "orvek.relay.release.v1";
  m.Service = "relay";
  m.Channel = "stable";
  m.Version = "1.2.0";
  m.Commit = "abc123";
  m.Deb.Path = "pool/orvek-relay_1.2.0.deb";
  m.Deb.SHA256 = "AB12";
  m.ProtocolVersion = "3";
  m.CryptoProfile = "qor-pq-v1";
  m.MinSupportedPeerVersion = "1.1.0";
  m.SchemaVersion = "42";
  m.MigrationMode = "online";
  return m;
}

// Expected messages are compared in full, so rewording an error in the validator means changing
// this table too. The schema is trimmed but case-sensitive: surrounding spaces pass, a capital O
// fails. With the deb digest gone, a top-level "ff" is enough to pass.
TEST(ReleaseManifestShape, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(ReleaseManifest&)> change;
    const char* error;  // nullptr: passes; "" any error
  } cases[] = {
      {"sample", [](auto&) {}, nullptr},
      {"schema with spaces", [](auto& m) { m.Schema = "  orvek.relay.release.v1 "; }, nullptr},
      {"schema capitalised", [](auto& m) { m.Schema = "Orvek.relay.release.v1"; }, "release manifest schema is not supported"},
      {"service", [](auto& m) { m.Service = "Relay"; }, "release manifest service must be relay"},
      {"channel", [](auto& m) { m.Channel = " "; }, "release manifest channel is required"},
      {"version", [](auto& m) { m.Version = ""; }, "release manifest version is required"},
      {"commit", [](auto& m) { m.Commit = ""; }, "release manifest commit is required"},
      {"no digest", [](auto& m) { m.Deb.SHA256 = ""; }, "release manifest deb sha256 is required"},
      {"top-level digest only", [](auto& m) { m.Deb.SHA256 = ""; m.SHA256 = "ff"; }, nullptr},
      {"no url or path", [](auto& m) { m.Deb.Path = ""; }, "release manifest deb url or path is required"},
      {"protocol", [](auto& m) { m.ProtocolVersion = ""; }, "release manifest protocol_version is required"},
      {"schema version", [](auto& m) { m.SchemaVersion = ""; }, "release manifest schema_version is required"},
      {"migration mode", [](auto& m) { m.MigrationMode = ""; }, "release manifest migration_mode is required"},
      {"not_before", [](auto& m) { m.NotBefore = "tomorrow"; }, ""},
      {"not_before valid", [](auto& m) { m.NotBefore = "2026-01-01T00:00:00Z"; }, nullptr},
      {"negative window", [](auto& m) { m.RolloutWindowSec = -1; }, "release manifest rollout_window_sec must be non-negative"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    ReleaseManifest m = sampleManifest();
    c.change(m);
    auto st = ValidateReleaseManifestShape(m);
    if (!c.error) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      if (*c.error) {
        EXPECT_EQ(st.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST(ReleaseManifestText, CanonicalMessage) {
  ReleaseManifest m = sampleManifest();
  // With the deb digest empty the text falls back to the top-level one, trimmed: " ff00 " is
  // written as deb_sha256=ff00.
  m.Deb.SHA256 = "";
  m.SHA256 = " ff00 ";
  const std::string want =
      "OrvekRelayReleaseV1|service=relay|channel=stable|version=1.2.0|commit=abc123"
      "|deb_path=pool/orvek-relay_1.2.0.deb|deb_url=|deb_sha256=ff00|protocol_version=3|crypto_profile=qor-pq-v1"
      "|min_supported_peer_version=1.1.0|schema_version=42|migration_mode=online|not_before=|rollout_window_sec=0"
      "|requires_coordinated_restart=false|security_hotfix=false";
  EXPECT_EQ(CanonicalReleaseManifestMessage(m), want);

  // Fields outside the text leave it alone; case and inner spaces do not.
  ReleaseManifest same = m;
  same.BuildTime = "now";
  same.Deb.Size = 99;
  same.Deb.AptRepository = "x";
  // Unlike the three fields above, the channel is part of the text; it leaves the text unchanged
  // because outer spaces are trimmed.
  same.Channel = " stable ";
  EXPECT_EQ(CanonicalReleaseManifestMessage(same), want);
  ReleaseManifest other = m;
  other.SHA256 = "FF00";
  EXPECT_NE(CanonicalReleaseManifestMessage(other), want);
  other = m;
  other.Channel = "sta ble";
  EXPECT_NE(CanonicalReleaseManifestMessage(other), want);
}

TEST(ReleaseManifestRecord, DecodeAndWrite) {
  // Service, channel and others are missing here, yet decoding succeeds: required fields are the
  // shape check's business, not the decoder's.
  auto m = decodeReleaseManifest(
      R"({"schema":"orvek.relay.release.v1","version":"1","rollout_window_sec":30,"security_hotfix":true,)"
      R"("deb":{"url":"https://x/y.deb","size":5},"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RolloutWindowSec, 30);
  EXPECT_TRUE(m->SecurityHotfix);
  EXPECT_EQ(m->Deb.Size, 5);
  EXPECT_FALSE(decodeReleaseManifest(R"({"version": 1})"));
  EXPECT_FALSE(decodeReleaseManifest(R"({"security_hotfix": "yes"})"));
  auto text = platform::json::dump(releaseManifestJSON(*m)).value();
  // An empty build_time is dropped, but an empty signature is still written as a key with an empty
  // string.
  EXPECT_EQ(text.find("build_time"), std::string::npos);
  EXPECT_NE(text.find("\"signature\":\"\""), std::string::npos);
}

TEST(ReleaseManifestVerify, FirstMatchingKeyOfTheList) {
  Signer owner;
  ReleaseManifest m = sampleManifest();
  // The signature can be filled in after the text is built because the canonical text does not
  // contain it.
  m.Signature = owner.signDigestOf(CanonicalReleaseManifestMessage(m));
  const auto ctx = platform::Context().with_timeout(20s);
  // A malformed key is passed over rather than ending the search, so the good key behind it still
  // decides.
  auto ok = VerifyReleaseManifest(ctx, {"not-a-key!", owner.publicKeyHex}, LATTIX_BINARY_PATH, m);
  EXPECT_TRUE(ok) << ok.error().message();

  // The errors keep the causes apart: an empty key list, a blank signature and an undecodable one
  // each have their own message, while unusable keys, a foreign key and altered signed content all
  // end as "invalid".
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::function<void(ReleaseManifest&)> change;
    const char* error;
  } cases[] = {
      {"only malformed keys", {"!!", "??"}, [](auto&) {}, "release manifest signature is invalid"},
      {"another key", {Signer('3').publicKeyHex}, [](auto&) {}, "release manifest signature is invalid"},
      {"empty list", {}, [](auto&) {}, "release manifest owner key list is empty"},
      {"unsigned", {owner.publicKeyHex}, [](auto& x) { x.Signature = " "; }, "release manifest signature is required"},
      {"not transport", {owner.publicKeyHex}, [](auto& x) { x.Signature = "!!"; },
       "release manifest signature is not valid ML-DSA transport"},
      {"changed version", {owner.publicKeyHex}, [](auto& x) { x.Version = "1.2.1"; }, "release manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    ReleaseManifest x = m;
    c.change(x);
    auto st = VerifyReleaseManifest(ctx, c.keys, LATTIX_BINARY_PATH, x);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  // Fields outside the text do not break the signature.
  ReleaseManifest carried = m;
  carried.BuildTime = "2026-12-17";
  carried.Deb.Size = 1234;
  EXPECT_TRUE(VerifyReleaseManifest(ctx, {owner.publicKeyHex}, LATTIX_BINARY_PATH, carried));
  // The manifest and key are good here, so the error can only come from the empty program path.
  EXPECT_EQ(VerifyReleaseManifest(ctx, {owner.publicKeyHex}, "", m).error().message(), "lattix is not configured");
}

// A seed file may hold a JSON object, hex text or raw bytes. For JSON, "0XAB CD EF" loses its
// prefix and blanks and is lowercased to "abcdef"; a blank seed_hex is skipped in favour of
// signing_seed_hex, and a number counts as no seed at all.
TEST(ReleaseManifestSeed, SeedFileForms) {
  TempRoot dir;
  const std::string hex32 = std::string(64, 'a');
  // Exactly 32 characters (26 lower-case and 6 upper-case letters), most of them not hex digits,
  // so the content cannot be taken for hex text and must come back as 64 hex digits.
  const std::string raw32 = "zyxwvutsrqponmlkjihgfedcbaZYXWVU";
  struct Case {
    const char* name;
    std::string content;
    std::string seed;   // expected when error is empty
    std::string error;
  } cases[] = {
      {"json seed with prefix and blanks", R"({"seed": "0XAB CD EF"})", "abcdef", ""},
      {"json first usable key", R"({"seed_hex": " ", "signing_seed_hex": "0a0b"})", "0a0b", ""},
      {"json number only", R"({"seed_hex": 5})", "", "manifest signing seed JSON does not contain seed_hex"},
      {"json odd hex", R"({"seed": "abc"})", "", "manifest signing seed must be even-length hex"},
      {"plain hex", "  0x" + hex32 + "\n", hex32, ""},
      {"raw bytes", raw32, platform::crypto::hexEncode(std::string_view(raw32)), ""},
      {"blank", " \n ", "", "manifest signing seed is empty"},
  };
  for (const auto& c : cases) {
    // The case name becomes part of the file name, which gives each case its own file.
    const std::string path = dir.write(std::string("seed-") + c.name, c.content);
    auto got = readManifestSigningSeed(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.seed) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // Two characters pass the even-length rule, so this reaches the separate check for hex digits.
  EXPECT_EQ(normalizeManifestSigningSeed("zz").error().message(), "manifest signing seed must be hex");
  EXPECT_TRUE(readManifestSigningSeed(dir.at("missing")).error().message().starts_with("read manifest signing seed: "));
}

// Comparing whole signatures works only while lattix gives the same bytes for the same seed and
// digest. It also shows that signManifestWithSeed signs the 32 digest bytes as given, without
// hashing them again, because owner.sign does no hashing either.
TEST(ReleaseManifestSeed, SigningGoesThroughLattixStandardInput) {
  Signer owner;
  const std::string digest(32, '\x11');
  auto sig = signManifestWithSeed(platform::Context(), LATTIX_BINARY_PATH, digest, owner.seedHex);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, owner.sign(digest));
  EXPECT_EQ(signManifestWithSeed(platform::Context(), " ", digest, owner.seedHex).error().message(),
            "pq cli path is required");
  // "abcd" is well-formed hex but only two bytes long; the test asks for a failure with some
  // message and leaves the wording open.
  auto shortSeed = signManifestWithSeed(platform::Context(), LATTIX_BINARY_PATH, digest, "abcd");
  ASSERT_FALSE(shortSeed);
  EXPECT_FALSE(shortSeed.error().message().empty());
  EXPECT_FALSE(signManifestWithSeed(platform::Context(), "/nonexistent/lattix", digest, owner.seedHex));
}

}  // namespace
}  // namespace meshd::release
