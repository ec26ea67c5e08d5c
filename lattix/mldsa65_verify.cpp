#include "lattix/mldsa65_verify.h"

#include <cstring>

#include "lattix/mldsa65_sampler_x4.h"

// PQClean's parameter macros (K, L, N, Q, ...) are defined from here on: nothing may be included below.
extern "C" {
#include "fips202.h"
#include "ml-dsa-65/packing.h"
#include "ml-dsa-65/params.h"
#include "ml-dsa-65/poly.h"
#include "ml-dsa-65/polyvec.h"
}

namespace lattix::mldsa65 {

static_assert(kPublicKeyBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(kSignatureBytes == PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES);
static_assert(kPolyCoeffs == N);

struct ExpandedKey {
  polyvecl a_hat[K];    // ExpandA(rho), in the NTT domain as sampled
  polyveck t1_hat;      // NTT(t1 * 2^d)
  uint8_t tr[TRBYTES];  // H(pk)
};

namespace {

constexpr uint8_t kEmptyByte[1] = {0};

// The 30 entries of A, four at a time; the lanes left over in the last round sample into scratch.
void expand_matrix_x4(polyvecl a_hat[K], const uint8_t rho[SEEDBYTES]) {
  constexpr int kEntries = K * L;
  poly scratch[4];
  for (int first = 0; first < kEntries; first += 4) {
    int32_t* out[4];
    uint16_t nonces[4];
    for (int lane = 0; lane < 4; ++lane) {
      const int e = first + lane;
      if (e < kEntries) {
        out[lane] = a_hat[e / L].vec[e % L].coeffs;
        nonces[lane] = static_cast<uint16_t>(((e / L) << 8) + e % L);
      } else {
        out[lane] = scratch[lane].coeffs;
        nonces[lane] = 0;
      }
    }
    sample_uniform_x4_avx2(out, rho, nonces);
  }
}

}  // namespace

Sampler best_sampler() noexcept {
  static const Sampler best = avx2_supported() ? Sampler::Avx2 : Sampler::Portable;
  return best;
}

std::shared_ptr<const ExpandedKey> expand_public_key(const uint8_t* public_key, Sampler sampler) {
  auto key = std::make_shared<ExpandedKey>();
  uint8_t rho[SEEDBYTES];
  PQCLEAN_MLDSA65_CLEAN_unpack_pk(rho, &key->t1_hat, public_key);
  shake256(key->tr, TRBYTES, public_key, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  if (sampler == Sampler::Avx2) {
    expand_matrix_x4(key->a_hat, rho);
  } else {
    PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_expand(key->a_hat, rho);
  }
  PQCLEAN_MLDSA65_CLEAN_polyveck_shiftl(&key->t1_hat);
  PQCLEAN_MLDSA65_CLEAN_polyveck_ntt(&key->t1_hat);
  return key;
}

int verify(std::span<const uint8_t> message, std::span<const uint8_t> signature, const uint8_t* public_key,
           KeyCache* cache, Sampler sampler) {
  if (signature.size() != kSignatureBytes) return -1;
  uint8_t c[CTILDEBYTES];
  polyvecl z;
  polyveck h;
  if (PQCLEAN_MLDSA65_CLEAN_unpack_sig(c, &z, &h, signature.data()) != 0) return -1;
  if (PQCLEAN_MLDSA65_CLEAN_polyvecl_chknorm(&z, GAMMA1 - BETA) != 0) return -1;

  std::shared_ptr<const ExpandedKey> key = cache != nullptr ? cache->find(public_key) : nullptr;
  if (key == nullptr) {
    key = expand_public_key(public_key, sampler);
    if (cache != nullptr) cache->insert(public_key, key);
  }

  // mu = H(tr || M') with M' = 0 || 0 || message: pure ML-DSA, empty context.
  uint8_t mu[CRHBYTES];
  const uint8_t prefix[2] = {0, 0};
  shake256incctx state;
  shake256_inc_init(&state);
  shake256_inc_absorb(&state, key->tr, TRBYTES);
  shake256_inc_absorb(&state, prefix, sizeof prefix);
  shake256_inc_absorb(&state, message.empty() ? kEmptyByte : message.data(), message.size());
  shake256_inc_finalize(&state);
  shake256_inc_squeeze(mu, CRHBYTES, &state);
  shake256_inc_ctx_release(&state);

  // w1' = UseHint(h, A z - c t1 2^d), all products in the NTT domain.
  poly cp;
  PQCLEAN_MLDSA65_CLEAN_poly_challenge(&cp, c);
  polyveck w1;
  PQCLEAN_MLDSA65_CLEAN_polyvecl_ntt(&z);
  PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_pointwise_montgomery(&w1, key->a_hat, &z);
  PQCLEAN_MLDSA65_CLEAN_poly_ntt(&cp);
  polyveck ct1;
  PQCLEAN_MLDSA65_CLEAN_polyveck_pointwise_poly_montgomery(&ct1, &cp, &key->t1_hat);
  PQCLEAN_MLDSA65_CLEAN_polyveck_sub(&w1, &w1, &ct1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_reduce(&w1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_invntt_tomont(&w1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_caddq(&w1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_use_hint(&w1, &w1, &h);
  uint8_t w1_packed[K * POLYW1_PACKEDBYTES];
  PQCLEAN_MLDSA65_CLEAN_polyveck_pack_w1(w1_packed, &w1);

  // The challenge seed must come out again from mu and w1'.
  uint8_t c2[CTILDEBYTES];
  shake256_inc_init(&state);
  shake256_inc_absorb(&state, mu, CRHBYTES);
  shake256_inc_absorb(&state, w1_packed, sizeof w1_packed);
  shake256_inc_finalize(&state);
  shake256_inc_squeeze(c2, CTILDEBYTES, &state);
  shake256_inc_ctx_release(&state);
  return std::memcmp(c, c2, CTILDEBYTES) == 0 ? 0 : -1;
}

}  // namespace lattix::mldsa65
