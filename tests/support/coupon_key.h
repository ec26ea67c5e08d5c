// A ZK coupon's ML-DSA-65 key for tests, made by lattix's library: signs the
// 32-byte SHA3-256 digest of "<coupon id>|<block ids joined by |>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "lattix/seeded_randomness.h"
#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"

extern "C" {
#include "ml-dsa-65/api.h"
}

namespace meshd_test {

// Derives an ML-DSA-65 key pair from one repeated seed byte, so a given byte yields the same
// coupon key in every run. Both signing methods build the text with signedText and sign its
// SHA3-256 digest; they differ just in the randomness used. The key and the signatures leave as
// base64url text.
struct CouponKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  explicit CouponKey(uint8_t seedByte) {
    std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, seedByte);
    EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  }
  std::string pub() const { return meshd::frame::encodeBase64URLRaw(pk); }
  // The bar after the coupon id is there even with no blocks: "c1" with blocks "a" and "b" gives
  // "c1|a|b", and with none "c1|".
  static std::string signedText(const std::string& zk, const std::vector<std::string>& blocks) {
    std::string t = zk + "|";
    for (size_t i = 0; i < blocks.size(); ++i) t += (i ? "|" : "") + blocks[i];
    return t;
  }
  std::string sign(const std::string& zk, const std::vector<std::string>& blocks) const {
    auto d = platform::crypto::sha3_256(std::string_view(signedText(zk, blocks)));
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = sig.size();
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(d.data(), d.size(), sk.data(), sig.data(), &len), 0);
    sig.resize(len);
    return meshd::frame::encodeBase64URLRaw(sig);
  }
  // Hedged signing: the same list signed with fresh randomness gives another signature.
  std::string signHedged(const std::string& zk, const std::vector<std::string>& blocks,
                         uint8_t rndByte) const {
    auto d = platform::crypto::sha3_256(std::string_view(signedText(zk, blocks)));
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = 0;
    const std::vector<uint8_t> rnd(32, rndByte);
    // The context length passed is 0, so this byte is not part of what is signed; it only gives
    // the call a real pointer.
    const uint8_t noContext[1] = {0};
    // Has to exist before the signing call, which takes its 32 random bytes from it.
    lattix::SeededDraw draw(rnd);
    EXPECT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, d.data(), d.size(), noContext,
                                                              0, sk.data()),
              0);
    EXPECT_TRUE(draw.exact());
    sig.resize(len);
    return meshd::frame::encodeBase64URLRaw(sig);
  }
};

}  // namespace meshd_test
