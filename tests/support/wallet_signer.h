// A wallet whose ML-DSA-65 key is made from a seed by lattix's library, for
// integration tests that send signed requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "platform/crypto/digest.h"

namespace meshd_test {

struct Signer {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string walletID;

  explicit Signer(std::uint8_t seedByte) : Signer(std::vector<std::uint8_t>(QOR_PQ_MLDSA65_SEED_BYTES, seedByte)) {}
  // From a whole 32-byte seed, for tests that need more than 256 wallets.
  explicit Signer(const std::vector<std::uint8_t>& seed) {
    EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
    std::uint8_t id[33] = {};
    EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), id), 0);
    walletID.assign(reinterpret_cast<const char*>(id), 32);
  }
  std::string keyHex() const { return platform::crypto::hexEncode(platform::crypto::ByteView(pk)); }
  // The hex signature over the SHA3-256 of the text.
  std::string sign(const std::string& text) const {
    auto digest = platform::crypto::sha3_256(std::string_view(text));
    std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = sig.size();
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), sk.data(), sig.data(), &len),
              0);
    sig.resize(len);
    return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
  }
};

}  // namespace meshd_test
