// Signatures of a Signer's key made with fresh signing randomness, as a
// wallet that signs the same text again sends them: valid, and other bytes
// than the deterministic signature of that text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lattix/seeded_randomness.h"
#include "meshd/frame/encoding.h"
#include "support/wallet_signer.h"

extern "C" int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(uint8_t* sig, size_t* siglen, const uint8_t* m,
                                                               size_t mlen, const uint8_t* ctx, size_t ctxlen,
                                                               const uint8_t* sk);

namespace meshd_test {

// The hex signature over a message as it stands (a governance request hash
// is signed as its bytes) with the secret key `sk`, hedged with 32 bytes made
// of `salt` (not 0) repeated. One salt gives one signature: a caller that
// signs one text many times draws salts from a wide range.
inline std::string signHedgedBytes(const std::vector<std::uint8_t>& sk, std::span<const std::uint8_t> message,
                                   std::uint64_t salt) {
  std::array<std::uint8_t, 32> rnd;
  for (size_t i = 0; i < rnd.size(); ++i) rnd[i] = static_cast<std::uint8_t>(salt >> (8 * (i % 8)));
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  const std::uint8_t noContext = 0;
  int rc = 0;
  bool exact = false;
  {
    lattix::SeededDraw draw(rnd);
    rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, message.data(), message.size(),
                                                         &noContext, 0, sk.data());
    exact = draw.exact();
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(exact);
  sig.resize(len);
  return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
}

// The same over the SHA3-256 of the text, with the Signer's key.
inline std::string signHedged(const Signer& s, const std::string& text, std::uint64_t salt) {
  auto digest = platform::crypto::sha3_256(std::string_view(text));
  return signHedgedBytes(s.sk, std::span<const std::uint8_t>(digest.data(), digest.size()), salt);
}

// Other spellings of one hex signature: upper case, "0x" prefix, unpadded base64url.
inline std::string upperHex(std::string hex) {
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}
inline std::string base64urlOfHex(const std::string& hex) {
  auto bytes = platform::crypto::hexDecode(hex);
  return bytes ? meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(*bytes)) : std::string();
}

}  // namespace meshd_test
