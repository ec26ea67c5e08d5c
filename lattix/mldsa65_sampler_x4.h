// Uniform sampling of four polynomials of an ML-DSA-65 public matrix at once: rejection sampling over four
// SHAKE128 streams computed side by side with AVX2. Only the expansion of a key not seen before uses it;
// the portable path stays the reference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lattix::mldsa65 {

inline constexpr int kPolyCoeffs = 256;
// SHAKE128 blocks squeezed before sampling starts: nearly always enough for 256 coefficients.
inline constexpr std::size_t kSamplerFirstBlocks = 5;

// True when the processor has AVX2 and the system saves its registers.
bool avx2_supported() noexcept;

// out[i] receives the 256 coefficients in [0, q) that rejection sampling draws from SHAKE128(rho || nonce_i)
// with the nonce as two bytes little-endian: the same polynomial as the portable uniform sampler. Call only
// when avx2_supported(). first_blocks (1 to kSamplerFirstBlocks) changes only where the stream is cut, not
// the result; a smaller one makes the rare continuation run every time.
void sample_uniform_x4_avx2(int32_t* const out[4], const uint8_t rho[32], const uint16_t nonces[4],
                            std::size_t first_blocks = kSamplerFirstBlocks) noexcept;

}  // namespace lattix::mldsa65
