/*
 * These tests drive the per-thread draw queue, directly and through the PQClean ML-DSA-65 calls.
 * Each one builds a SeededDraw, lets randombytes() take from it, then asks exact() whether what
 * was taken matches what was queued. Where a draw matches, the same keys or signature must also
 * come out of the bridge function. The queue belongs to the thread, so a draw and its check must
 * stay in one scope.
 */
#include "lattix/seeded_randomness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "lattix/qor_pq_bridge.h"

extern "C" {
#include "ml-dsa-65/api.h"
#include "randombytes.h"
}

namespace lattix {
namespace {

// Neighbouring bytes differ, so a wrong offset or order shows up: n = 10 gives 0x40 to 0x49.
std::vector<uint8_t> seed_bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  return b;
}

TEST(SeededDraw, HandsOutExactlyTheQueuedBytesInOrder) {
  const std::vector<uint8_t> bytes = seed_bytes(10);
  SeededDraw draw(bytes);
  uint8_t a[4], b[6];
  EXPECT_EQ(randombytes(a, 4), 0);
  EXPECT_FALSE(draw.exact());  // bytes left over
  EXPECT_EQ(randombytes(b, 6), 0);
  EXPECT_TRUE(draw.exact());
  EXPECT_EQ(std::memcmp(a, bytes.data(), 4), 0);
  EXPECT_EQ(std::memcmp(b, bytes.data() + 4, 6), 0);
  uint8_t c[1] = {0x77};
  // All ten bytes are taken, so 1 > 10 - 10 marks the queue overdrawn; that flag keeps exact()
  // false although taken still equals size.
  EXPECT_EQ(randombytes(c, 1), -1);  // one byte more than queued
  EXPECT_FALSE(draw.exact());
}

TEST(SeededDraw, EmptyQueueAcceptsOnlyEmptyDraws) {
  SeededDraw draw({});
  EXPECT_TRUE(draw.exact());
  // A draw of zero bytes never touches the output pointer, so null is fine here.
  EXPECT_EQ(randombytes(nullptr, 0), 0);
  EXPECT_TRUE(draw.exact());
  uint8_t one[1];
  EXPECT_EQ(randombytes(one, 1), -1);
  EXPECT_FALSE(draw.exact());
}

// The library's key generation draws its 32-byte seed once; a queue of any other size is a mismatch.
TEST(SeededDraw, RefusesAKeyGenerationThatDrawsOtherThanTheQueue) {
  std::vector<uint8_t> pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  for (size_t n : {0u, 16u, 31u, 33u, 64u}) {
    const std::vector<uint8_t> bytes = seed_bytes(n);
    SeededDraw draw(bytes);
    // The library reports success even when its draw failed, so only exact() reveals the mismatch:
    // 16 queued bytes are overdrawn, while 64 leave 32 over.
    ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data()), 0);
    EXPECT_FALSE(draw.exact()) << n;
  }
  const std::vector<uint8_t> seed = seed_bytes(32);
  {
    SeededDraw draw(seed);
    ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data()), 0);
    EXPECT_TRUE(draw.exact());
  }
  std::vector<uint8_t> bridge_pk(pk.size()), bridge_sk(sk.size());
  ASSERT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), bridge_pk.data(), bridge_sk.data()), 0);
  EXPECT_EQ(bridge_pk, pk);
  EXPECT_EQ(bridge_sk, sk);
}

// Signing draws rnd (32 bytes) once, whatever the number of rejection rounds.
TEST(SeededDraw, RefusesASignatureThatDrawsOtherThanTheQueue) {
  const std::vector<uint8_t> seed = seed_bytes(32);
  std::vector<uint8_t> pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  ASSERT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = 0;
  const uint8_t msg[3] = {1, 2, 3};
  for (size_t n : {0u, 31u, 33u}) {
    const std::vector<uint8_t> zeros(n, 0);
    SeededDraw draw(zeros);
    ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig.data(), &len, msg, 3, sk.data()), 0);
    EXPECT_FALSE(draw.exact()) << n;
  }
  // Matching the bridge's signature below shows that deterministic signing uses 32 zero bytes as
  // rnd.
  const std::array<uint8_t, 32> zeros{};
  {
    SeededDraw draw(zeros);
    ASSERT_EQ(PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(sig.data(), &len, msg, 3, sk.data()), 0);
    EXPECT_TRUE(draw.exact());
  }
  std::vector<uint8_t> bridge_sig(sig.size());
  size_t bridge_len = 0;
  ASSERT_EQ(qor_pq_mldsa65_sign_deterministic(msg, 3, sk.data(), bridge_sig.data(), &bridge_len), 0);
  EXPECT_EQ(bridge_sig, sig);
}

TEST(SeededDraw, NestedScopesRestoreTheOuterQueue) {
  const std::vector<uint8_t> outer = seed_bytes(4), inner = seed_bytes(2);
  SeededDraw a(outer);
  uint8_t buf[4];
  ASSERT_EQ(randombytes(buf, 1), 0);
  {
    // The constructor saves the outer queue with one byte already taken, and the destructor puts
    // it back at that position.
    SeededDraw b(inner);
    ASSERT_EQ(randombytes(buf, 2), 0);
    EXPECT_TRUE(b.exact());
  }
  EXPECT_FALSE(a.exact());
  ASSERT_EQ(randombytes(buf, 3), 0);
  EXPECT_EQ(buf[0], outer[1]);
  EXPECT_TRUE(a.exact());
}

TEST(SeededDrawDeathTest, ADrawOutsideAnyScopeAborts) {
  // This style runs the death test in a freshly executed process instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[32];
  EXPECT_DEATH(randombytes(buf, sizeof buf), "outside a seeded draw");
  std::vector<uint8_t> pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  EXPECT_DEATH(PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk.data(), sk.data()), "outside a seeded draw");
}

}  // namespace
}  // namespace lattix
