#include "lattix/mldsa65_sampler_x4.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lattix::mldsa65 {

#if defined(__x86_64__)

bool avx2_supported() noexcept {
  return __builtin_cpu_supports("avx2");
}

// Everything below is compiled for AVX2 and has internal linkage, so no AVX2 code can stand in for a
// function that the portable path also uses. The target is set per function: clang ignores GCC's
// target pragma, and both compilers take the attribute.
#define LATTIX_AVX2 __attribute__((target("avx2")))

namespace {

using Lanes = __m256i;  // one 64-bit Keccak lane of each of the four states

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane x + 5y (rho) and the lane it moves to (pi: (x, y) to (y, 2x + 3y)).
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> to{};
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) to[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return to;
}();

constexpr size_t kRateBytes = 168;  // SHAKE128
constexpr size_t kRateLanes = kRateBytes / 8;
constexpr int32_t kQ = 8380417;

template <int n>
LATTIX_AVX2 inline Lanes rotl(Lanes v) {
  if constexpr (n == 0) {
    return v;
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
  }
}

template <size_t... I>
LATTIX_AVX2 inline void rho_pi(Lanes* b, const Lanes* a, std::index_sequence<I...>) {
  ((b[kPi[I]] = rotl<kRho[I]>(a[I])), ...);
}

LATTIX_AVX2 void keccak_f1600_x4(Lanes s[25]) {
  for (int round = 0; round < 24; ++round) {
    Lanes c[5], b[25];
    for (int x = 0; x < 5; ++x) {
      c[x] = _mm256_xor_si256(_mm256_xor_si256(s[x], s[x + 5]),
                              _mm256_xor_si256(_mm256_xor_si256(s[x + 10], s[x + 15]), s[x + 20]));
    }
    for (int x = 0; x < 5; ++x) {
      const Lanes d = _mm256_xor_si256(c[(x + 4) % 5], rotl<1>(c[(x + 1) % 5]));
      for (int y = 0; y < 25; y += 5) s[x + y] = _mm256_xor_si256(s[x + y], d);
    }
    rho_pi(b, s, std::make_index_sequence<25>{});
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) {
        s[x + y] = _mm256_xor_si256(b[x + y], _mm256_andnot_si256(b[(x + 1) % 5 + y], b[(x + 2) % 5 + y]));
      }
    }
    s[0] = _mm256_xor_si256(s[0], _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
  }
}

// One block of output of each state into out[i] + offset.
LATTIX_AVX2 void squeeze_block(Lanes s[25], uint8_t (*out)[kSamplerFirstBlocks * kRateBytes], size_t offset) {
  keccak_f1600_x4(s);
  alignas(32) uint64_t lane[4];
  for (size_t j = 0; j < kRateLanes; ++j) {
    _mm256_store_si256(reinterpret_cast<Lanes*>(lane), s[j]);
    for (int i = 0; i < 4; ++i) std::memcpy(out[i] + offset + 8 * j, &lane[i], 8);
  }
}

// Coefficients from three bytes each (the top bit dropped), kept when below q; the byte stream is taken in
// whole groups of three, as the rate is a multiple of three.
int rej_uniform(int32_t* a, int want, const uint8_t* buf, size_t len) {
  int got = 0;
  for (size_t pos = 0; got < want && pos + 3 <= len; pos += 3) {
    const uint32_t t = (buf[pos] | uint32_t{buf[pos + 1]} << 8 | uint32_t{buf[pos + 2]} << 16) & 0x7FFFFF;
    if (t < static_cast<uint32_t>(kQ)) a[got++] = static_cast<int32_t>(t);
  }
  return got;
}

}  // namespace

LATTIX_AVX2 void sample_uniform_x4_avx2(int32_t* const out[4], const uint8_t rho[32],
                                        const uint16_t nonces[4], size_t first_blocks) noexcept {
  if (first_blocks < 1 || first_blocks > kSamplerFirstBlocks) first_blocks = kSamplerFirstBlocks;
  // Absorb rho || nonce (34 bytes) with the SHAKE padding: 0x1F after the input, 0x80 in the last rate byte.
  Lanes s[25];
  for (Lanes& lane : s) lane = _mm256_setzero_si256();
  for (int j = 0; j < 4; ++j) {
    uint64_t word;
    std::memcpy(&word, rho + 8 * j, 8);
    s[j] = _mm256_set1_epi64x(static_cast<long long>(word));
  }
  auto tail = [&](int i) { return static_cast<long long>(uint64_t{nonces[i]} | uint64_t{0x1F} << 16); };
  s[4] = _mm256_set_epi64x(tail(3), tail(2), tail(1), tail(0));
  s[kRateLanes - 1] = _mm256_set1_epi64x(static_cast<long long>(uint64_t{0x80} << 56));

  uint8_t buf[4][kSamplerFirstBlocks * kRateBytes];
  for (size_t block = 0; block < first_blocks; ++block) squeeze_block(s, buf, block * kRateBytes);
  int got[4];
  for (int i = 0; i < 4; ++i) got[i] = rej_uniform(out[i], kPolyCoeffs, buf[i], first_blocks * kRateBytes);
  // Rarely a stream needs more: one further block for all four until each has its 256 coefficients.
  while (got[0] < kPolyCoeffs || got[1] < kPolyCoeffs || got[2] < kPolyCoeffs || got[3] < kPolyCoeffs) {
    squeeze_block(s, buf, 0);
    for (int i = 0; i < 4; ++i)
      got[i] += rej_uniform(out[i] + got[i], kPolyCoeffs - got[i], buf[i], kRateBytes);
  }
}

#undef LATTIX_AVX2

#else  // not x86-64: the portable path is the only one

bool avx2_supported() noexcept {
  return false;
}

void sample_uniform_x4_avx2(int32_t* const[4], const uint8_t[32], const uint16_t[4], size_t) noexcept {
  std::abort();
}

#endif

}  // namespace lattix::mldsa65
