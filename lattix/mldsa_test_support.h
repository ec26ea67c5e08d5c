// Seeded ML-DSA-65 keys and deterministic signatures through the bridge, for the lattix tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lattix/qor_pq_bridge.h"

namespace lattix::testing {

using Bytes = std::vector<uint8_t>;

// Byte i is start + 7i modulo 256, so pattern(3, 250) gives 250, 1, 8; values repeat only after
// 256 bytes.
inline Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

struct MldsaKeys {
  Bytes pk = Bytes(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  Bytes sk = Bytes(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
};

// No length reaches the bridge, so the seed must hold QOR_PQ_MLDSA65_SEED_BYTES bytes.
inline MldsaKeys mldsa_keys(const Bytes& seed) {
  MldsaKeys k;
  // EXPECT, since ASSERT cannot be used in a function returning a value; after a failure the keys
  // are still returned.
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), k.pk.data(), k.sk.data()), 0);
  return k;
}

inline Bytes mldsa_sign(const Bytes& message, const Bytes& sk) {
  Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = 0;
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(message.empty() ? nullptr : message.data(), message.size(),
                                              sk.data(), sig.data(), &len),
            0);
  // The buffer is never trimmed to len, so a differing length must fail the test here.
  EXPECT_EQ(len, sig.size());
  return sig;
}

}  // namespace lattix::testing
