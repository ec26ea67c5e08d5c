#include "lattix/qor_pq_bridge.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <exception>

#include "lattix/mldsa65_verify.h"
#include "lattix/seeded_randomness.h"

extern "C" {
#include "fips202.h"
#include "ml-dsa-65/api.h"
#include "ml-kem-768/kem.h"
}

namespace {

// Stands in for a null input (and is the empty verification context), so no library reads through null.
constexpr uint8_t kEmptyByte[1] = {0};

// The signing randomness of deterministic FIPS 204 signing. The libraries draw it through randombytes().
constexpr std::array<uint8_t, 32> kZeroMldsaRandomness{};

// Wallet-id digits in digit-value order: "A" is 0, "9" is 61.
constexpr char kBase62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ML-KEM-768: k = 3 polynomials of 384 bytes (t-hat) before rho in the encapsulation key; the decapsulation
// key is s-hat (1152) || ek (1184) || H(ek) (32) || z (32).
constexpr size_t kMlkemPolyVecBytes = 3 * 384;
constexpr size_t kMlkemQ = 3329;
constexpr size_t kMlkemDkEkOffset = kMlkemPolyVecBytes;
constexpr size_t kMlkemDkHashOffset = kMlkemDkEkOffset + QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES;

// The one key cache of the process, made on first use; its capacity is the bridge's setting.
lattix::mldsa65::KeyCache& verify_key_cache() {
  static lattix::mldsa65::KeyCache cache(QOR_PQ_MLDSA65_KEY_CACHE_DEFAULT_ENTRIES);
  return cache;
}

const uint8_t* or_empty(const uint8_t* p) {
  return p != nullptr ? p : kEmptyByte;
}

// A null pointer may only stand for an empty input.
bool bad_input(const uint8_t* p, size_t len) {
  return p == nullptr && len != 0;
}

// FIPS 203 encapsulation-key modulus check: every 12-bit coefficient of t-hat is below q, which is the same
// as ByteEncode12(ByteDecode12(ek)) == ek.
bool mlkem_public_key_in_range(const uint8_t* pk) {
  uint32_t bad = 0;
  for (size_t i = 0; i < kMlkemPolyVecBytes; i += 3) {
    const uint32_t a = pk[i] | (uint32_t{pk[i + 1]} & 0x0F) << 8;
    const uint32_t b = (pk[i + 1] >> 4) | uint32_t{pk[i + 2]} << 4;
    bad |= static_cast<uint32_t>(a >= kMlkemQ) | static_cast<uint32_t>(b >= kMlkemQ);
  }
  return bad == 0;
}

// FIPS 203 decapsulation-key hash check: the stored H(ek) is SHA3-256 of the embedded ek.
bool mlkem_secret_key_consistent(const uint8_t* sk) {
  uint8_t h[QOR_PQ_SHA3_256_BYTES];
  sha3_256(h, sk + kMlkemDkEkOffset, QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES);
  return CRYPTO_memcmp(h, sk + kMlkemDkHashOffset, sizeof h) == 0;
}

}  // namespace

extern "C" {

int32_t qor_pq_sha3_256(const uint8_t* data, size_t data_len, uint8_t* out) {
  if (out == nullptr || bad_input(data, data_len)) return QOR_PQ_ERR_NULL;
  sha3_256(out, or_empty(data), data_len);
  return QOR_PQ_OK;
}

int32_t qor_pq_sha3_512(const uint8_t* data, size_t data_len, uint8_t* out) {
  if (out == nullptr || bad_input(data, data_len)) return QOR_PQ_ERR_NULL;
  sha3_512(out, or_empty(data), data_len);
  return QOR_PQ_OK;
}

int32_t qor_pq_shake256(const uint8_t* data, size_t data_len, uint8_t* out, size_t out_len) {
  if (out == nullptr || bad_input(data, data_len)) return QOR_PQ_ERR_NULL;
  shake256(out, out_len, or_empty(data), data_len);
  return QOR_PQ_OK;
}

int32_t qor_pq_mldsa65_keypair_from_seed(const uint8_t* seed, uint8_t* public_key, uint8_t* secret_key) {
  if (seed == nullptr || public_key == nullptr || secret_key == nullptr) return QOR_PQ_ERR_NULL;
  uint8_t pk[QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES];
  uint8_t sk[QOR_PQ_MLDSA65_SECRET_KEY_BYTES];
  int rc = 0;
  bool exact = false;
  {
    // The library's key generation draws its 32-byte seed xi with one randombytes() call.
    lattix::SeededDraw draw({seed, QOR_PQ_MLDSA65_SEED_BYTES});
    rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(pk, sk);
    exact = draw.exact();
  }
  if (rc == 0 && !exact) rc = QOR_PQ_ERR_RANDOMNESS;
  if (rc == 0) {
    std::memcpy(public_key, pk, sizeof pk);
    std::memcpy(secret_key, sk, sizeof sk);
  }
  OPENSSL_cleanse(sk, sizeof sk);
  return rc;
}

int32_t qor_pq_mldsa65_sign_deterministic(const uint8_t* message, size_t message_len,
                                          const uint8_t* secret_key, uint8_t* signature,
                                          size_t* signature_len) {
  if (secret_key == nullptr || signature == nullptr || signature_len == nullptr) return QOR_PQ_ERR_NULL;
  if (bad_input(message, message_len)) return QOR_PQ_ERR_NULL;
  uint8_t sig[QOR_PQ_MLDSA65_SIGNATURE_BYTES];
  size_t len = 0;
  int rc = 0;
  bool exact = false;
  {
    // With an empty context the library signs M' = 00 00 || message; it draws rnd (32 bytes) once.
    lattix::SeededDraw draw(kZeroMldsaRandomness);
    rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(sig, &len, or_empty(message), message_len,
                                                         kEmptyByte, 0, secret_key);
    exact = draw.exact();
  }
  if (rc == 0 && !exact) rc = QOR_PQ_ERR_RANDOMNESS;
  if (rc != 0) return rc;
  std::memcpy(signature, sig, len);
  *signature_len = len;
  return QOR_PQ_OK;
}

int32_t qor_pq_mldsa65_verify(const uint8_t* message, size_t message_len, const uint8_t* signature,
                              size_t signature_len, const uint8_t* public_key) {
  if (signature == nullptr || public_key == nullptr) return QOR_PQ_ERR_NULL;
  if (bad_input(message, message_len)) return QOR_PQ_ERR_NULL;
  try {
    return lattix::mldsa65::verify({or_empty(message), message_len}, {signature, signature_len}, public_key,
                                   &verify_key_cache(), lattix::mldsa65::best_sampler());
  } catch (const std::exception&) {
    // No memory for an expanded key (or no lock for the cache): the library's own verify needs none of it and
    // answers the same.
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature, signature_len, or_empty(message),
                                                        message_len, kEmptyByte, 0, public_key);
  }
}

void qor_pq_mldsa65_set_key_cache_entries(size_t entries) {
  verify_key_cache().set_capacity(entries);
}

size_t qor_pq_mldsa65_key_cache_entries(void) {
  return verify_key_cache().capacity();
}

int32_t qor_pq_mlkem768_keypair_from_seed(const uint8_t* seed, uint8_t* public_key, uint8_t* secret_key) {
  if (seed == nullptr || public_key == nullptr || secret_key == nullptr) return QOR_PQ_ERR_NULL;
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(public_key, secret_key, seed);
}

int32_t qor_pq_mlkem768_encaps_from_seed(const uint8_t* public_key, const uint8_t* seed, uint8_t* ciphertext,
                                         uint8_t* shared_secret) {
  if (public_key == nullptr || seed == nullptr || ciphertext == nullptr || shared_secret == nullptr) {
    return QOR_PQ_ERR_NULL;
  }
  if (!mlkem_public_key_in_range(public_key)) return QOR_PQ_ERR_MLKEM_PUBLIC_KEY;
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(ciphertext, shared_secret, public_key, seed);
}

int32_t qor_pq_mlkem768_decaps(const uint8_t* ciphertext, const uint8_t* secret_key, uint8_t* shared_secret) {
  if (ciphertext == nullptr || secret_key == nullptr || shared_secret == nullptr) return QOR_PQ_ERR_NULL;
  if (!mlkem_secret_key_consistent(secret_key)) return QOR_PQ_ERR_MLKEM_SECRET_KEY;
  // A ciphertext that does not re-encrypt to itself yields the implicit-rejection secret, not an error.
  return PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(shared_secret, ciphertext, secret_key);
}

int32_t qor_pq_wallet_id_from_canonical_sign_public_key(const uint8_t* key, size_t key_len, uint8_t* out) {
  if (key_len == 0 || out == nullptr || key == nullptr) return QOR_PQ_ERR_NULL;
  uint8_t n[QOR_PQ_SHA3_256_BYTES];
  sha3_256(n, key, key_len);
  // The 32 least significant base-62 digits of the digest read as a big-endian number; higher ones drop.
  char id[QOR_PQ_WALLET_ID_CHARS];
  for (size_t k = QOR_PQ_WALLET_ID_CHARS; k-- > 0;) {
    uint32_t rem = 0;
    for (uint8_t& byte : n) {
      const uint32_t cur = rem << 8 | byte;
      byte = static_cast<uint8_t>(cur / 62);
      rem = cur % 62;
    }
    id[k] = kBase62[rem];
  }
  std::memcpy(out, id, sizeof id);
  out[QOR_PQ_WALLET_ID_CHARS] = 0;
  return QOR_PQ_OK;
}

int32_t qor_pq_group_id_from_canonical_sign_public_key(const uint8_t* key, size_t key_len, uint8_t* out) {
  if (key_len == 0 || out == nullptr || key == nullptr) return QOR_PQ_ERR_NULL;
  sha3_256(out, key, key_len);
  return QOR_PQ_OK;
}

int32_t qor_pq_build_entry_signature_container(int32_t algorithm_id, const uint8_t* signature,
                                               size_t signature_len, uint8_t* out, size_t out_capacity,
                                               size_t* out_len) {
  if (out == nullptr || out_len == nullptr || signature == nullptr) return QOR_PQ_ERR_NULL;
  if (signature_len > QOR_PQ_ENTRY_SIGNATURE_MAX_BYTES) return QOR_PQ_ERR_SIGNATURE_TOO_LONG;
  if (out_capacity < signature_len + 3) return QOR_PQ_ERR_CONTAINER_CAPACITY;
  out[0] = static_cast<uint8_t>(static_cast<uint32_t>(algorithm_id) & 0xFF);
  out[1] = static_cast<uint8_t>(signature_len >> 8);
  out[2] = static_cast<uint8_t>(signature_len & 0xFF);
  if (signature_len != 0) std::memmove(out + 3, signature, signature_len);
  *out_len = signature_len + 3;
  return QOR_PQ_OK;
}

int32_t qor_pq_encode_key_delta_apply_payload(const uint8_t* delta, uint8_t* out) {
  if (delta == nullptr || out == nullptr) return QOR_PQ_ERR_NULL;
  uint8_t payload[QOR_PQ_KEY_DELTA_PAYLOAD_BYTES] = {0, 0, 0, QOR_PQ_KEY_DELTA_BYTES};
  std::memcpy(payload + 4, delta, QOR_PQ_KEY_DELTA_BYTES);
  std::memcpy(out, payload, sizeof payload);
  return QOR_PQ_OK;
}

int32_t qor_pq_apply_key_delta(const uint8_t* key, const uint8_t* delta, uint8_t* out) {
  if (key == nullptr || delta == nullptr || out == nullptr) return QOR_PQ_ERR_NULL;
  // Byte i is read from both inputs before out[i] is written, so out may alias either of them.
  for (size_t i = 0; i < QOR_PQ_KEY_DELTA_BYTES; ++i) out[i] = static_cast<uint8_t>(key[i] ^ delta[i]);
  return QOR_PQ_OK;
}

int32_t qor_pq_encode_key_anchor_update_payload(const uint8_t* anchor, uint8_t* out) {
  if (anchor == nullptr || out == nullptr) return QOR_PQ_ERR_NULL;
  std::memmove(out, anchor, QOR_PQ_KEY_ANCHOR_BYTES);
  return QOR_PQ_OK;
}

int32_t qor_pq_encode_key_policy_update_payload(const uint8_t* policy, size_t policy_len, uint8_t* out,
                                                size_t out_capacity, size_t* out_len) {
  if (bad_input(policy, policy_len) || out == nullptr || out_len == nullptr) return QOR_PQ_ERR_NULL;
  if (out_capacity < policy_len) return QOR_PQ_ERR_POLICY_CAPACITY;
  if (policy_len != 0) std::memmove(out, policy, policy_len);
  *out_len = policy_len;
  return QOR_PQ_OK;
}

}  // extern "C"
