/* PQClean's ML-DSA-65 verify as the project built it before its own verification path (benchmarks). */
#ifndef PQCLEAN_REFERENCE_H
#define PQCLEAN_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int reference_mldsa65_verify_ctx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                                 const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);

#ifdef __cplusplus
}
#endif

#endif
