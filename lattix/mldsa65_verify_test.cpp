#include "lattix/mldsa65_verify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lattix/mldsa65_sampler_x4.h"
#include "lattix/mldsa_test_support.h"
#include "lattix/qor_pq_bridge.h"

// PQClean's own verify and sampler are the reference. Its parameter macros (K, L, N, ...) follow; the code
// below uses none of those names.
extern "C" {
#include "ml-dsa-65/poly.h"
#include "ml-dsa-65/sign.h"
}

namespace lattix::mldsa65 {
namespace {

using testing::Bytes;
using testing::MldsaKeys;

constexpr uint8_t kEmpty[1] = {0};
constexpr size_t kHintBytes = 61;  // omega + k: the hint positions, then the running counts

int reference_verify(const Bytes& message, const Bytes& signature, const Bytes& public_key) {
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(),
                                                      message.empty() ? kEmpty : message.data(),
                                                      message.size(), kEmpty, 0, public_key.data());
}

std::vector<Sampler> samplers() {
  std::vector<Sampler> out{Sampler::Portable};
  if (avx2_supported()) out.push_back(Sampler::Avx2);
  return out;
}

const char* name(Sampler s) {
  return s == Sampler::Avx2 ? "avx2" : "portable";
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

size_t below(std::mt19937_64& rng, size_t n) {
  return static_cast<size_t>(rng() % n);
}

Bytes flip_bit(Bytes b, size_t from, size_t to, std::mt19937_64& rng) {
  b[from + below(rng, to - from)] ^= static_cast<uint8_t>(1u << below(rng, 8));
  return b;
}

struct Case {
  std::string what;
  Bytes message;
  Bytes signature;
  Bytes public_key;
  bool genuine = false;
};

// A genuine triple followed by its tamperings: each part of the signature, the encoding rules of the hint,
// the length, the message, both parts of the public key, another key and a signature of noise.
void add_cases(std::vector<Case>& out, const Bytes& message, const Bytes& sig, const Bytes& pk,
               const Bytes& other_pk, std::mt19937_64& rng) {
  const size_t hint = sig.size() - kHintBytes;
  out.push_back({"genuine", message, sig, pk, true});
  out.push_back({"challenge bit", message, flip_bit(sig, 0, 48, rng), pk});
  out.push_back({"z bit", message, flip_bit(sig, 48, hint, rng), pk});
  out.push_back({"hint bit", message, flip_bit(sig, hint, sig.size(), rng), pk});
  Bytes counts = sig;
  counts[sig.size() - 1 - below(rng, 6)] = static_cast<uint8_t>(56 + below(rng, 200));
  out.push_back({"hint count beyond omega", message, counts, pk});
  Bytes noisy_hint = sig;
  noisy_hint[hint + below(rng, kHintBytes)] = static_cast<uint8_t>(rng());
  out.push_back({"hint byte replaced", message, noisy_hint, pk});
  out.push_back({"signature one byte short", message, Bytes(sig.begin(), sig.end() - 1), pk});
  Bytes longer = sig;
  longer.push_back(0);
  out.push_back({"signature one byte long", message, longer, pk});
  out.push_back({"empty signature", message, Bytes{}, pk});
  if (!message.empty()) out.push_back({"message bit", flip_bit(message, 0, message.size(), rng), sig, pk});
  Bytes appended = message;
  appended.push_back(static_cast<uint8_t>(rng()));
  out.push_back({"message byte appended", appended, sig, pk});
  out.push_back({"public key rho bit", message, sig, flip_bit(pk, 0, 32, rng)});
  out.push_back({"public key t1 bit", message, sig, flip_bit(pk, 32, pk.size(), rng)});
  out.push_back({"another key", message, sig, other_pk});
  out.push_back({"noise signature", message, random_bytes(rng, sig.size()), pk});
}

std::vector<Case> make_cases(size_t keys, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<MldsaKeys> all;
  for (size_t i = 0; i < keys; ++i) all.push_back(testing::mldsa_keys(random_bytes(rng, 32)));
  std::vector<Case> out;
  for (size_t i = 0; i < keys; ++i) {
    for (int j = 0; j < 2; ++j) {
      const size_t lengths[] = {0, 1, 32, below(rng, 64), below(rng, 4096)};
      const Bytes message = random_bytes(rng, lengths[below(rng, 5)]);
      add_cases(out, message, testing::mldsa_sign(message, all[i].sk), all[i].pk, all[(i + 1) % keys].pk,
                rng);
    }
  }
  return out;
}

int ours(const Case& c, KeyCache* cache, Sampler sampler) {
  return verify(c.message, c.signature, c.public_key.data(), cache, sampler);
}

// A few thousand cases through every path: no cache, a large cache (each key expanded once, then taken from
// the cache, the original key cached while its tampered copies arrive) and a cache of three keys (entries
// dropped and expanded again as the keys take turns).
TEST(MldsaVerify, AgreesWithPQCleanOnEveryPath) {
  const std::vector<Case> cases = make_cases(100, 20261216);
  ASSERT_GT(cases.size(), 2500u);
  for (Sampler sampler : samplers()) {
    KeyCache large(1024), small(3);
    size_t accepted = 0, genuine = 0;
    for (const Case& c : cases) {
      const int want = reference_verify(c.message, c.signature, c.public_key);
      SCOPED_TRACE(c.what + " / " + name(sampler));
      ASSERT_EQ(ours(c, nullptr, sampler), want);
      ASSERT_EQ(ours(c, &large, sampler), want);
      ASSERT_EQ(ours(c, &large, sampler), want);  // now from the cache
      ASSERT_EQ(ours(c, &small, sampler), want);
      accepted += want == 0;
      genuine += c.genuine;
      // Every genuine signature verifies and no tampered one does: the cases test what they claim.
      ASSERT_EQ(want == 0, c.genuine);
    }
    EXPECT_EQ(accepted, genuine);
    EXPECT_EQ(small.size(), 3u);
    EXPECT_GT(large.size(), 300u);  // every distinct key, tampered ones included
  }
}

// Messages that matter beside random ones: where the hash input crosses SHAKE256 block boundaries.
TEST(MldsaVerify, MessageLengthsAroundHashBlocks) {
  const MldsaKeys k = testing::mldsa_keys(testing::pattern(32, 9));
  for (size_t len : {0, 1, 69, 70, 71, 134, 135, 136, 137, 205, 206, 207, 1000}) {
    const Bytes message = testing::pattern(len, static_cast<uint8_t>(len));
    const Bytes sig = testing::mldsa_sign(message, k.sk);
    for (Sampler sampler : samplers()) {
      SCOPED_TRACE(std::to_string(len) + " / " + name(sampler));
      KeyCache cache(4);
      EXPECT_EQ(ours({"", message, sig, k.pk}, &cache, sampler), 0);
      EXPECT_EQ(ours({"", message, sig, k.pk}, &cache, sampler), 0);
      Bytes other = message;
      other.push_back(1);
      EXPECT_EQ(ours({"", other, sig, k.pk}, &cache, sampler), -1);
    }
  }
}

// The expansion of one key serves every sampler: a key expanded by one path verifies through the other.
TEST(MldsaVerify, ExpansionsOfBothSamplersAreInterchangeable) {
  const MldsaKeys k = testing::mldsa_keys(testing::pattern(32, 10));
  const Bytes message = testing::pattern(77, 3);
  const Bytes sig = testing::mldsa_sign(message, k.sk);
  for (Sampler first : samplers()) {
    for (Sampler second : samplers()) {
      KeyCache cache(2);
      cache.insert(k.pk.data(), expand_public_key(k.pk.data(), first));
      EXPECT_EQ(verify(message, sig, k.pk.data(), &cache, second), 0) << name(first) << " " << name(second);
    }
  }
}

TEST(MldsaSampler, FourWayMatchesThePortableSampler) {
  if (!avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(77);
  for (int round = 0; round < 300; ++round) {
    const Bytes rho = random_bytes(rng, 32);
    uint16_t nonces[4];
    for (uint16_t& n : nonces)
      n = round % 3 == 0 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(below(rng, 0x605));
    // 5 blocks as verification squeezes them, and fewer so that the continuation runs.
    for (size_t first_blocks : {kSamplerFirstBlocks, size_t{1}, size_t{2}}) {
      poly got[4];
      int32_t* out[4] = {got[0].coeffs, got[1].coeffs, got[2].coeffs, got[3].coeffs};
      sample_uniform_x4_avx2(out, rho.data(), nonces, first_blocks);
      for (int i = 0; i < 4; ++i) {
        poly want;
        PQCLEAN_MLDSA65_CLEAN_poly_uniform(&want, rho.data(), nonces[i]);
        ASSERT_EQ(std::vector<int32_t>(got[i].coeffs, got[i].coeffs + kPolyCoeffs),
                  std::vector<int32_t>(want.coeffs, want.coeffs + kPolyCoeffs))
            << "round " << round << " lane " << i << " first blocks " << first_blocks;
      }
    }
  }
}

TEST(MldsaSampler, BestSamplerFollowsTheProcessor) {
  EXPECT_EQ(best_sampler(), avx2_supported() ? Sampler::Avx2 : Sampler::Portable);
}

// The bridge's verify is this path with the bridge's key cache; its size is a setting.
TEST(MldsaVerify, BridgeKeyCacheSetting) {
  EXPECT_EQ(qor_pq_mldsa65_key_cache_entries(), size_t{QOR_PQ_MLDSA65_KEY_CACHE_DEFAULT_ENTRIES});
  const std::vector<Case> cases = make_cases(6, 5);
  for (size_t entries : {size_t{0}, size_t{1}, size_t{QOR_PQ_MLDSA65_KEY_CACHE_DEFAULT_ENTRIES}}) {
    qor_pq_mldsa65_set_key_cache_entries(entries);
    EXPECT_EQ(qor_pq_mldsa65_key_cache_entries(), entries);
    for (int pass = 0; pass < 2; ++pass) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what + " / entries " + std::to_string(entries));
        const uint8_t* m = c.message.empty() ? nullptr : c.message.data();
        const uint8_t* s = c.signature.empty() ? kEmpty : c.signature.data();
        EXPECT_EQ(qor_pq_mldsa65_verify(m, c.message.size(), s, c.signature.size(), c.public_key.data()),
                  reference_verify(c.message, c.signature, c.public_key));
      }
    }
  }
}

}  // namespace
}  // namespace lattix::mldsa65
