/*
 * Tests the key parser on hand-built DER and the signer without a working openssl. The small
 * builders nest tag, length and content, so each refused key can differ from the good one in a
 * chosen spot. The signer test points TMPDIR and PATH at places of its own, then looks at error
 * texts and leftover files.
 */
#include "signer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace warden {
namespace {

// Lengths from 0x80 up take two bytes after 0x82, so n must fit in 16 bits: 1953 becomes 82 07 a1.
// The long contents built here all exceed 0xff, where two bytes are the shortest form.
std::string wardenDERLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  return std::string{static_cast<char>(0x82), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

std::string wardenTLV(unsigned char tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + wardenDERLength(content.size()) + content;
}

const std::string kOID("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x03\x12", 11);

// bits must start with the unused-bits count, which the callers put before the key.
std::string spki(const std::string& alg, const std::string& bits) {
  return wardenTLV(0x30, wardenTLV(0x30, alg) + wardenTLV(0x03, bits));
}

TEST(WardenSubjectPublicKeyInfo, OnlyTheWholeML_DSA_65StructureIsAccepted) {
  const std::string key(kMLDSA65PublicKeySize, '\x5a');
  const std::string good = spki(kOID, std::string(1, '\0') + key);
  auto ok = subjectPublicKeyInfo(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, Bytes(key.begin(), key.end()));

  std::string otherOID = kOID;
  // Only the last byte changes, so the lengths still fit and the OID comparison alone refuses it.
  otherOID.back() = '\x11';  // ML-DSA-44
  struct Case {
    const char* name;
    std::string der;
  } refused[] = {
      {"bytes after the structure", good + std::string(1, '\0')},
      {"another algorithm", spki(otherOID, std::string(1, '\0') + key)},
      {"algorithm parameters", spki(kOID + std::string("\x05\x00", 2), std::string(1, '\0') + key)},
      {"a key one byte short", spki(kOID, std::string(1, '\0') + key.substr(1))},
      {"unused bits", spki(kOID, std::string(1, '\x01') + key)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"empty", ""},
  };
  // The short key has its lengths rebuilt and fails on size, whereas the cut one fails because its
  // outer length runs past the end.
  for (const auto& c : refused) {
    auto got = subjectPublicKeyInfo(c.der);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "OpenSSL key is not a valid ML-DSA-65 SubjectPublicKeyInfo") << c.name;
  }
}

TEST(WardenSigner, AMessageThatIsNotA32ByteHashFailsBeforeAnyFileIsMade) {
  // The process id keeps this directory apart from other runs, so the emptiness check below sees
  // only this test's files.
  const std::string tmp =
      (std::filesystem::temp_directory_path() / ("warden_signer_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("PATH", "/nonexistent", 1);  // no openssl: nothing may be run
  // Zero seconds selects the default timeout in run, not an immediate expiry.
  opensslMLDSASigner signer("/nonexistent/key.pem", std::chrono::seconds(0));
  for (std::size_t n : {31u, 33u, 0u}) {
    auto got = signer.Sign(platform::Context(), Bytes(n, 1));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error().message(), "ML-DSA protocol message must be a 32-byte SHA3-256 hash") << n;
  }
  // A 32-byte message gets as far as openssl, and its input file goes again.
  auto ran = signer.Sign(platform::Context(), Bytes(32, 1));
  ASSERT_FALSE(ran);
  // The prefix shows both layers: Sign's wrapping, then the text from run.
  EXPECT_TRUE(ran.error().message().starts_with("sign ML-DSA protocol message: openssl failed: "))
      << ran.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace warden
