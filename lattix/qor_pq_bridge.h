/* lattix bridge: ML-DSA-65, ML-KEM-768, FIPS 202 hashes and the derived key formats behind one flat C
 * interface of byte buffers and integer result codes.
 *
 * Conventions:
 * - Fixed-size buffers are not length-checked; the caller provides them in full (sizes below).
 * - A null data pointer with length 0 is the empty input; a null data pointer with a non-zero length is
 *   refused with QOR_PQ_ERR_NULL and nothing is read through it.
 * - Nothing is written to the outputs when a function refuses its arguments.
 * - Every function is reentrant. The only state shared between calls is the verifier's cache of expanded
 *   public keys (bounded, guarded by a lock); all other state is thread-local and lives for one call.
 */
#ifndef LATTIX_QOR_PQ_BRIDGE_H
#define LATTIX_QOR_PQ_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sizes in bytes. */
#define QOR_PQ_MLDSA65_SEED_BYTES 32
#define QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES 1952
#define QOR_PQ_MLDSA65_SECRET_KEY_BYTES 4032
#define QOR_PQ_MLDSA65_SIGNATURE_BYTES 3309
#define QOR_PQ_MLKEM768_KEYPAIR_SEED_BYTES 64
#define QOR_PQ_MLKEM768_ENCAPS_SEED_BYTES 32
#define QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES 1184
#define QOR_PQ_MLKEM768_SECRET_KEY_BYTES 2400
#define QOR_PQ_MLKEM768_CIPHERTEXT_BYTES 1088
#define QOR_PQ_MLKEM768_SHARED_SECRET_BYTES 32
#define QOR_PQ_SHA3_256_BYTES 32
#define QOR_PQ_SHA3_512_BYTES 64
#define QOR_PQ_WALLET_ID_CHARS 32
#define QOR_PQ_WALLET_ID_BUFFER_BYTES 33 /* 32 characters and a terminating zero byte */
#define QOR_PQ_GROUP_ID_BYTES 32
#define QOR_PQ_KEY_DELTA_BYTES 32
#define QOR_PQ_KEY_DELTA_PAYLOAD_BYTES 36
#define QOR_PQ_KEY_ANCHOR_BYTES 32
#define QOR_PQ_ENTRY_SIGNATURE_MAX_BYTES 65535

/* Result codes. Functions that call a library otherwise return the library's own result (0 or -1). */
#define QOR_PQ_OK 0
#define QOR_PQ_ERR_NULL (-1)               /* a required pointer is null or an input is empty */
#define QOR_PQ_ERR_SIGNATURE_TOO_LONG (-2) /* container: signature longer than 65535 bytes */
#define QOR_PQ_ERR_CONTAINER_CAPACITY (-3) /* container: capacity below signature length + 3 */
#define QOR_PQ_ERR_POLICY_CAPACITY (-2)    /* policy payload: capacity below the policy length */
#define QOR_PQ_ERR_RANDOMNESS (-4)         /* the library drew other than exactly the seeded bytes */
#define QOR_PQ_ERR_MLKEM_PUBLIC_KEY (-5)   /* encapsulation key fails the modulus check */
#define QOR_PQ_ERR_MLKEM_SECRET_KEY (-6)   /* decapsulation key fails the hash check */

int32_t qor_pq_sha3_256(const uint8_t* data, size_t data_len, uint8_t* out /* 32 */);
int32_t qor_pq_sha3_512(const uint8_t* data, size_t data_len, uint8_t* out /* 64 */);
int32_t qor_pq_shake256(const uint8_t* data, size_t data_len, uint8_t* out, size_t out_len);

/* FIPS 204 ML-DSA.KeyGen_internal with the seed as the 32-byte random seed. */
int32_t qor_pq_mldsa65_keypair_from_seed(const uint8_t* seed /* 32 */, uint8_t* public_key /* 1952 */,
                                         uint8_t* secret_key /* 4032 */);
/* Deterministic FIPS 204 signing (randomness of 32 zero bytes) with an empty context. */
int32_t qor_pq_mldsa65_sign_deterministic(const uint8_t* message, size_t message_len,
                                          const uint8_t* secret_key /* 4032 */, uint8_t* signature /* 3309 */,
                                          size_t* signature_len);
/* FIPS 204 ML-DSA.Verify with an empty context: 0 when the signature is valid. Keys seen again come from the
 * key cache below. */
int32_t qor_pq_mldsa65_verify(const uint8_t* message, size_t message_len, const uint8_t* signature,
                              size_t signature_len, const uint8_t* public_key /* 1952 */);

/* Settings of verification: how many public keys keep their expanded form (most recently used first;
 * about 39 KiB each). 0 expands every key at every call. */
#define QOR_PQ_MLDSA65_KEY_CACHE_DEFAULT_ENTRIES 256
void qor_pq_mldsa65_set_key_cache_entries(size_t entries);
size_t qor_pq_mldsa65_key_cache_entries(void);

/* FIPS 203 ML-KEM.KeyGen_internal with d = seed[0..32) and z = seed[32..64). */
int32_t qor_pq_mlkem768_keypair_from_seed(const uint8_t* seed /* 64 */, uint8_t* public_key /* 1184 */,
                                          uint8_t* secret_key /* 2400 */);
/* Encapsulation-key check, then ML-KEM.Encaps_internal with m = seed. */
int32_t qor_pq_mlkem768_encaps_from_seed(const uint8_t* public_key /* 1184 */, const uint8_t* seed /* 32 */,
                                         uint8_t* ciphertext /* 1088 */, uint8_t* shared_secret /* 32 */);
/* Decapsulation-key check, then ML-KEM.Decaps with implicit rejection (a foreign ciphertext gives 0). */
int32_t qor_pq_mlkem768_decaps(const uint8_t* ciphertext /* 1088 */, const uint8_t* secret_key /* 2400 */,
                               uint8_t* shared_secret /* 32 */);

/* 32 base-62 characters of SHA3-256(key) and a zero byte. */
int32_t qor_pq_wallet_id_from_canonical_sign_public_key(const uint8_t* key, size_t key_len,
                                                        uint8_t* out /* 33 */);
/* SHA3-256(key). */
int32_t qor_pq_group_id_from_canonical_sign_public_key(const uint8_t* key, size_t key_len,
                                                       uint8_t* out /* 32 */);
/* algorithm byte, signature length (2 bytes big-endian), signature. */
int32_t qor_pq_build_entry_signature_container(int32_t algorithm_id, const uint8_t* signature,
                                               size_t signature_len, uint8_t* out, size_t out_capacity,
                                               size_t* out_len);
/* 00 00 00 20 followed by the 32-byte delta. */
int32_t qor_pq_encode_key_delta_apply_payload(const uint8_t* delta /* 32 */, uint8_t* out /* 36 */);
/* out = key XOR delta; out may alias either input. */
int32_t qor_pq_apply_key_delta(const uint8_t* key /* 32 */, const uint8_t* delta /* 32 */,
                               uint8_t* out /* 32 */);
int32_t qor_pq_encode_key_anchor_update_payload(const uint8_t* anchor /* 32 */, uint8_t* out /* 32 */);
int32_t qor_pq_encode_key_policy_update_payload(const uint8_t* policy, size_t policy_len, uint8_t* out,
                                                size_t out_capacity, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* LATTIX_QOR_PQ_BRIDGE_H */
