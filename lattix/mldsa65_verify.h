// ML-DSA-65 verification with an empty context (FIPS 204 ML-DSA.Verify), built from the PQClean building
// blocks in the order of PQClean's own verify, so both give the same answer for every input. What depends
// on the public key alone (the matrix A, tr and the transformed t1) is computed once per key and can be
// kept in a KeyCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lattix/mldsa65_key_cache.h"

namespace lattix::mldsa65 {

inline constexpr std::size_t kSignatureBytes = 3309;

// How the matrix of a new key is sampled: one SHAKE128 stream at a time, or four at once with AVX2.
enum class Sampler { Portable, Avx2 };

// Avx2 where the processor has it, else Portable; looked up once.
Sampler best_sampler() noexcept;

// The key-only part of verification for these 1952 public key bytes.
std::shared_ptr<const ExpandedKey> expand_public_key(const uint8_t* public_key, Sampler sampler);

// 0 when the signature is valid for the message under the key, -1 otherwise (also for a signature that is
// not 3309 bytes long). With a cache a kept expansion is used and a new one is kept; with none the key is
// expanded for this call alone.
int verify(std::span<const uint8_t> message, std::span<const uint8_t> signature, const uint8_t* public_key,
           KeyCache* cache, Sampler sampler);

}  // namespace lattix::mldsa65
