/*
 * Exercises the bridge's C functions from C++ and holds their results against independent
 * references: OpenSSL digests, fixed answers for "abc", values recomputed with other arithmetic,
 * and properties such as sign-then-verify or encapsulate-then-decapsulate. Small helpers turn
 * buffers into hex, so that a failed comparison prints the bytes, and wrap the ML-KEM calls with
 * output buffers of full size. Tests of refusals fill the outputs with a marker byte first and
 * look for it afterwards, which shows that a refused call wrote nothing. The tests depend on no
 * order among themselves: each derives its inputs from fixed patterns, and the process-wide
 * verification key cache is the bridge state they share.
 */
#include "lattix/qor_pq_bridge.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lattix/mldsa_test_support.h"

// Defined in the test source that is compiled as C. Its parameter is written there as an array of
// 33 chars, which C adjusts to a pointer, so this declaration matches. The caller must supply all
// 33 bytes, because the function copies the terminating zero as well.
extern "C" int lattix_c_wallet_id_of_abc(char* out);

namespace lattix {
namespace {

using testing::Bytes;
using testing::mldsa_keys;
using testing::mldsa_sign;
using testing::MldsaKeys;
using testing::pattern;

// Two lowercase digits per byte, high nibble first, so 0x2C becomes "2c" and the text keeps the
// byte order of the buffer.
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
std::string hex(const Bytes& b) {
  return hex(b.data(), b.size());
}

// OpenSSL's FIPS 202 implementation serves as the reference for the bridge's hashes.
Bytes openssl_digest(const EVP_MD* md, const Bytes& data, size_t out_len) {
  // For a fixed-length digest out_len must equal the digest size, because EVP_DigestFinal_ex is
  // not told the capacity of the buffer; for SHAKE it is the number of bytes to squeeze.
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  // SHAKE has no natural output length, so it is finished with the XOF call, which takes the
  // wanted length. The SHA3 digests report their own length, which is compared with the caller's
  // expectation.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// The lengths sit around the sponge block sizes: 72 bytes for SHA3-512, 136 for SHA3-256 and
// SHAKE256. At 71 and 135 bytes the padding shares the last byte of the block, at 72 and 136 it
// needs a block of its own, and 137 leaves one byte over. The two large lengths absorb many
// blocks.
TEST(Hashes, MatchOpenSSLForManyLengths) {
  for (size_t len : {0u, 1u, 3u, 71u, 72u, 135u, 136u, 137u, 1000u, 5000u}) {
    const Bytes data = pattern(len, 3);
    // The empty input goes in as a null pointer, which the bridge must accept when the length is
    // 0.
    const uint8_t* in = len == 0 ? nullptr : data.data();
    uint8_t d256[32], d512[64];
    ASSERT_EQ(qor_pq_sha3_256(in, len, d256), 0);
    ASSERT_EQ(qor_pq_sha3_512(in, len, d512), 0);
    EXPECT_EQ(hex(d256, 32), hex(openssl_digest(EVP_sha3_256(), data, 32))) << len;
    EXPECT_EQ(hex(d512, 64), hex(openssl_digest(EVP_sha3_512(), data, 64))) << len;
    // Output lengths around the squeeze block: 136 bytes come from one block, 137 need a second,
    // and 300 need a third, since two blocks give only 272.
    for (size_t out_len : {1u, 32u, 136u, 137u, 300u}) {
      Bytes xof(out_len);
      ASSERT_EQ(qor_pq_shake256(in, len, xof.data(), out_len), 0);
      EXPECT_EQ(hex(xof), hex(openssl_digest(EVP_shake256(), data, out_len))) << len << "/" << out_len;
    }
  }
}

TEST(Hashes, KnownDigestAndRefusals) {
  const std::string_view abc = "abc";
  const auto* p = reinterpret_cast<const uint8_t*>(abc.data());
  uint8_t d[64] = {};
  ASSERT_EQ(qor_pq_sha3_256(p, 3, d), 0);
  // A fixed answer, so this check does not lean on OpenSSL as the test above does.
  EXPECT_EQ(hex(d, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");

  uint8_t untouched[64];
  std::memset(untouched, 0xAB, sizeof untouched);
  EXPECT_EQ(qor_pq_sha3_256(p, 3, nullptr), -1);
  EXPECT_EQ(qor_pq_sha3_512(p, 3, nullptr), -1);
  EXPECT_EQ(qor_pq_shake256(p, 3, nullptr, 10), -1);
  // A null pointer may only stand for the empty input.
  EXPECT_EQ(qor_pq_sha3_256(nullptr, 3, untouched), -1);
  EXPECT_EQ(qor_pq_sha3_512(nullptr, 3, untouched), -1);
  EXPECT_EQ(qor_pq_shake256(nullptr, 3, untouched, 10), -1);
  // Runs before the zero-length SHAKE call below, so the marker bytes speak only for the refused
  // calls.
  for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
  // Asking for no output is valid as long as the output pointer is not null.
  EXPECT_EQ(qor_pq_shake256(p, 3, untouched, 0), 0);
}

TEST(KeyIds, WalletAndGroupIdOfAbc) {
  const auto* key = reinterpret_cast<const uint8_t*>("abc");
  uint8_t id[QOR_PQ_WALLET_ID_BUFFER_BYTES];
  // With the buffer full of 0xFF, the zero at id[32] can only come from the bridge. The string
  // built from id below depends on that terminator to stop after 32 characters.
  std::memset(id, 0xFF, sizeof id);
  ASSERT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(key, 3, id), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id)), "NUiYoMwVTYahwG1cIIR2scA4NG7kydOK");
  EXPECT_EQ(id[32], 0);

  uint8_t group[32];
  ASSERT_EQ(qor_pq_group_id_from_canonical_sign_public_key(key, 3, group), 0);
  // The group id is the plain digest, so it equals the SHA3-256 answer for "abc" in the hash test.
  EXPECT_EQ(hex(group, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(KeyIds, HeaderServesPlainCCallers) {
  char id[QOR_PQ_WALLET_ID_BUFFER_BYTES] = {};
  ASSERT_EQ(lattix_c_wallet_id_of_abc(id), 0);
  EXPECT_STREQ(id, "NUiYoMwVTYahwG1cIIR2scA4NG7kydOK");
}

TEST(KeyIds, WalletIdDigitsAreTheLowBase62DigitsOfTheDigest) {
  // Recompute the id from the digest with plain arithmetic on 64-bit limbs as a second opinion.
  const Bytes key = pattern(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES, 9);
  uint8_t h[32];
  ASSERT_EQ(qor_pq_sha3_256(key.data(), key.size(), h), 0);
  // Eight limbs hold the 256-bit digest. Each is kept in a 64-bit element, but its value stays
  // below 2^32.
  std::array<uint64_t, 8> limbs{};  // 32-bit limbs, most significant first
  for (size_t i = 0; i < 8; ++i) {
    limbs[i] =
        uint64_t{h[4 * i]} << 24 | uint64_t{h[4 * i + 1]} << 16 | uint64_t{h[4 * i + 2]} << 8 | h[4 * i + 3];
  }
  static constexpr char kBase62[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string expected(32, '?');
  // Filled from the right, because each full division of the number by 62 yields its lowest
  // remaining digit. After 32 rounds the quotient left in the limbs is ignored, which matches the
  // bridge dropping the higher digits.
  for (int k = 31; k >= 0; --k) {
    uint64_t rem = 0;
    for (uint64_t& limb : limbs) {
      // Long division carrying the remainder into the next limb. As rem is at most 61, cur fits 64
      // bits and the quotient fits 32 bits again. For example, rem 1 before a limb of 0 gives cur
      // 4294967296, so the limb becomes 69273666 and rem becomes 4. The bridge does the same
      // division byte by byte.
      const uint64_t cur = rem << 32 | limb;
      limb = cur / 62;
      rem = cur % 62;
    }
    expected[static_cast<size_t>(k)] = kBase62[rem];
  }
  uint8_t id[33];
  ASSERT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(key.data(), key.size(), id), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id)), expected);
}

TEST(KeyIds, RefuseEmptyOrNullWithoutWriting) {
  const auto* key = reinterpret_cast<const uint8_t*>("abc");
  uint8_t out[33];
  std::memset(out, 0x5A, sizeof out);
  // Length 0 is refused here even with a valid pointer, unlike in the hash functions: an empty key
  // has no id.
  EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(key, 0, out), -1);
  EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(nullptr, 3, out), -1);
  EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(key, 3, nullptr), -1);
  EXPECT_EQ(qor_pq_group_id_from_canonical_sign_public_key(key, 0, out), -1);
  EXPECT_EQ(qor_pq_group_id_from_canonical_sign_public_key(nullptr, 3, out), -1);
  EXPECT_EQ(qor_pq_group_id_from_canonical_sign_public_key(key, 3, nullptr), -1);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

TEST(EntrySignatureContainer, Layout) {
  struct Case {
    int32_t algorithm;
    Bytes signature;
    std::string expected_prefix;
  };
  // Only the low byte of the algorithm id is stored, so 257 is written as 01, 256 as 00 and -1 as
  // ff. The length is big-endian: 300 is 0x012c and gives 01 2c, and 65535 is the largest value
  // the two bytes can hold. Each prefix is the 3-byte header plus the first two signature bytes.
  const Case cases[] = {
      {1, {0x01, 0x02}, "0100020102"},       {257, {0x01, 0x02}, "0100020102"},
      {7, {0x01, 0x02}, "0700020102"},       {256, {0x01, 0x02}, "0000020102"},
      {-1, {0x01, 0x02}, "ff00020102"},      {3, Bytes(300, 0xEE), "03012ceeee"},
      {1, Bytes(65535, 0x11), "01ffff1111"},
  };
  for (const Case& c : cases) {
    // The capacity is exactly the signature length plus 3, the smallest the bridge accepts.
    Bytes out(c.signature.size() + 3, 0xCC);
    size_t out_len = 0;
    ASSERT_EQ(qor_pq_build_entry_signature_container(c.algorithm, c.signature.data(), c.signature.size(),
                                                     out.data(), out.size(), &out_len),
              0);
    EXPECT_EQ(out_len, c.signature.size() + 3);
    EXPECT_EQ(hex(out).substr(0, c.expected_prefix.size()), c.expected_prefix) << c.algorithm;
    EXPECT_TRUE(std::equal(c.signature.begin(), c.signature.end(), out.begin() + 3));
  }
}

TEST(EntrySignatureContainer, RefusalsInOrderWithoutWriting) {
  const Bytes sig = {0x01, 0x02};
  // 65536 is the first length that does not fit the two length bytes.
  const Bytes huge(65536, 0x01);
  // Large enough for the 65539 bytes the oversized signature would need, so the first -2 case
  // below can only be due to the length limit, not to the capacity.
  Bytes out(70000, 0xCC);
  size_t out_len = 99;
  struct Case {
    const uint8_t* signature;
    size_t signature_len;
    uint8_t* out;
    size_t capacity;
    size_t* out_len;
    int32_t rc;
  };
  // The null checks come first, then the length limit, then the capacity. A 2-byte signature needs
  // 5 bytes, so capacity 4 is the closest one that is too small.
  const Case cases[] = {
      {sig.data(), 2, nullptr, 10, &out_len, -1},
      {sig.data(), 2, out.data(), 10, nullptr, -1},
      {nullptr, 0, out.data(), 10, &out_len, -1},  // an empty signature without a buffer
      {nullptr, 2, out.data(), 10, &out_len, -1},
      {huge.data(), huge.size(), out.data(), out.size(), &out_len, -2},
      {huge.data(), huge.size(), out.data(), 3, &out_len, -2},  // length is checked before capacity
      {sig.data(), 2, out.data(), 4, &out_len, -3},
      {sig.data(), 2, out.data(), 0, &out_len, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        qor_pq_build_entry_signature_container(1, c.signature, c.signature_len, c.out, c.capacity, c.out_len),
        c.rc);
  }
  EXPECT_EQ(out_len, 99u);
  for (uint8_t b : out) ASSERT_EQ(b, 0xCC);

  // An empty signature given with a buffer is a container of the header alone.
  uint8_t three[3];
  ASSERT_EQ(qor_pq_build_entry_signature_container(9, sig.data(), 0, three, 3, &out_len), 0);
  EXPECT_EQ(out_len, 3u);
  EXPECT_EQ(hex(three, 3), "090000");
}

TEST(KeyPayloads, DeltaAnchorAndApply) {
  const Bytes ff(32, 0xFF);
  uint8_t payload[36];
  ASSERT_EQ(qor_pq_encode_key_delta_apply_payload(ff.data(), payload), 0);
  // The prefix is the delta length, 32 or 0x20, as a 4-byte big-endian number.
  EXPECT_EQ(hex(payload, 36), "00000020" + std::string(64, 'f'));
  EXPECT_EQ(qor_pq_encode_key_delta_apply_payload(nullptr, payload), -1);
  EXPECT_EQ(qor_pq_encode_key_delta_apply_payload(ff.data(), nullptr), -1);

  const Bytes key = pattern(32, 1), delta = pattern(32, 200);
  uint8_t once[32], twice[32];
  ASSERT_EQ(qor_pq_apply_key_delta(key.data(), delta.data(), once), 0);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(once[i], key[i] ^ delta[i]);
  // XOR with the same delta twice restores the key, so applying a delta is its own inverse.
  ASSERT_EQ(qor_pq_apply_key_delta(once, delta.data(), twice), 0);
  EXPECT_EQ(hex(twice, 32), hex(key));
  // The output may be the key buffer itself, and further down the delta buffer; both must give the
  // same bytes as the call with separate buffers.
  Bytes in_place = key;
  ASSERT_EQ(qor_pq_apply_key_delta(in_place.data(), delta.data(), in_place.data()), 0);
  EXPECT_EQ(hex(in_place), hex(once, 32));
  Bytes delta_in_place = delta;
  ASSERT_EQ(qor_pq_apply_key_delta(key.data(), delta_in_place.data(), delta_in_place.data()), 0);
  EXPECT_EQ(hex(delta_in_place), hex(once, 32));
  EXPECT_EQ(qor_pq_apply_key_delta(nullptr, delta.data(), once), -1);
  EXPECT_EQ(qor_pq_apply_key_delta(key.data(), nullptr, once), -1);
  EXPECT_EQ(qor_pq_apply_key_delta(key.data(), delta.data(), nullptr), -1);

  uint8_t anchor[32];
  ASSERT_EQ(qor_pq_encode_key_anchor_update_payload(key.data(), anchor), 0);
  EXPECT_EQ(hex(anchor, 32), hex(key));
  EXPECT_EQ(qor_pq_encode_key_anchor_update_payload(nullptr, anchor), -1);
  EXPECT_EQ(qor_pq_encode_key_anchor_update_payload(key.data(), nullptr), -1);
}

TEST(KeyPayloads, Policy) {
  const Bytes policy = {1, 2, 3, 4, 5};
  uint8_t out[8];
  std::memset(out, 0xCC, sizeof out);
  size_t out_len = 77;
  // A null policy of length 0 is a valid empty policy, whereas the signature container refuses a
  // null signature of any length.
  EXPECT_EQ(qor_pq_encode_key_policy_update_payload(nullptr, 0, out, sizeof out, &out_len), 0);
  EXPECT_EQ(out_len, 0u);
  // Reset, because the successful call above set it to 0; the refusals that follow must leave 77
  // in place.
  out_len = 77;
  EXPECT_EQ(qor_pq_encode_key_policy_update_payload(nullptr, 1, out, sizeof out, &out_len), -1);
  EXPECT_EQ(qor_pq_encode_key_policy_update_payload(policy.data(), 5, nullptr, 8, &out_len), -1);
  EXPECT_EQ(qor_pq_encode_key_policy_update_payload(policy.data(), 5, out, 8, nullptr), -1);
  // Here -2 means too little capacity for the policy. The container function uses the same number
  // for a signature that is too long, so a code has to be read together with the function that
  // returned it.
  EXPECT_EQ(qor_pq_encode_key_policy_update_payload(policy.data(), 5, out, 4, &out_len), -2);
  EXPECT_EQ(out_len, 77u);
  for (uint8_t b : out) EXPECT_EQ(b, 0xCC);
  ASSERT_EQ(qor_pq_encode_key_policy_update_payload(policy.data(), 5, out, 5, &out_len), 0);
  EXPECT_EQ(out_len, 5u);
  EXPECT_EQ(hex(out, 5), "0102030405");
  // The capacity was given as 5, so the byte after the policy must keep its marker.
  EXPECT_EQ(out[5], 0xCC);
}

TEST(Mldsa, SeededKeysAndDeterministicSignatures) {
  const Bytes seed_a = pattern(32, 1), seed_b = pattern(32, 2);
  const MldsaKeys a = mldsa_keys(seed_a), a2 = mldsa_keys(seed_a), b = mldsa_keys(seed_b);
  EXPECT_EQ(hex(a.pk), hex(a2.pk));
  EXPECT_EQ(hex(a.sk), hex(a2.sk));
  EXPECT_NE(hex(a.pk), hex(b.pk));
  // The secret key embeds rho, the first 32 bytes of the public key.
  EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.begin() + 32, a.sk.begin()));

  for (const Bytes& message : {Bytes{}, Bytes{0x00}, pattern(1000, 5)}) {
    const Bytes sig = mldsa_sign(message, a.sk);
    EXPECT_EQ(hex(sig), hex(mldsa_sign(message, a.sk)));
    // The empty message is passed as null with length 0, so verification must treat it the same as
    // the message that was signed.
    const uint8_t* m = message.empty() ? nullptr : message.data();
    EXPECT_EQ(qor_pq_mldsa65_verify(m, message.size(), sig.data(), sig.size(), a.pk.data()), 0);
    EXPECT_NE(qor_pq_mldsa65_verify(m, message.size(), sig.data(), sig.size(), b.pk.data()), 0);

    Bytes bad_sig = sig;
    // Byte 100 lies in the response vector z, which follows the 48-byte challenge hash in an
    // ML-DSA-65 signature.
    bad_sig[100] ^= 1;
    EXPECT_NE(qor_pq_mldsa65_verify(m, message.size(), bad_sig.data(), bad_sig.size(), a.pk.data()), 0);
    Bytes bad_pk = a.pk;
    // Byte 500 lies past rho, in the packed t1. The altered key is a different key to the
    // verifier, although it differs from the valid one by a single bit.
    bad_pk[500] ^= 1;
    EXPECT_NE(qor_pq_mldsa65_verify(m, message.size(), sig.data(), sig.size(), bad_pk.data()), 0);
    Bytes other = message;
    // An empty message has no byte to flip, so it is extended by a zero byte instead; that is a
    // different message and must not verify either.
    if (other.empty()) {
      other.push_back(0);
    } else {
      other.back() ^= 0x80;
    }
    EXPECT_NE(qor_pq_mldsa65_verify(other.data(), other.size(), sig.data(), sig.size(), a.pk.data()), 0);
  }
  EXPECT_NE(hex(mldsa_sign({1}, a.sk)), hex(mldsa_sign({2}, a.sk)));
}

TEST(Mldsa, VerifyRefusalsAndWrongLengths) {
  const MldsaKeys k = mldsa_keys(pattern(32, 3));
  const Bytes sig = mldsa_sign({}, k.sk);
  // The empty message given as a null pointer.
  EXPECT_EQ(qor_pq_mldsa65_verify(nullptr, 0, sig.data(), sig.size(), k.pk.data()), 0);
  // A null signature is refused whatever its length, whereas a null message of length 0 is
  // accepted above.
  EXPECT_EQ(qor_pq_mldsa65_verify(nullptr, 0, nullptr, 0, k.pk.data()), -1);
  EXPECT_EQ(qor_pq_mldsa65_verify(nullptr, 0, sig.data(), sig.size(), nullptr), -1);
  EXPECT_EQ(qor_pq_mldsa65_verify(nullptr, 5, sig.data(), sig.size(), k.pk.data()), -1);
  // One byte short, one byte long and length 0 with a valid pointer must each fail. Only a nonzero
  // result is required, since it may be the verifier's own code.
  EXPECT_NE(qor_pq_mldsa65_verify(nullptr, 0, sig.data(), sig.size() - 1, k.pk.data()), 0);
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_NE(qor_pq_mldsa65_verify(nullptr, 0, longer.data(), longer.size(), k.pk.data()), 0);
  EXPECT_NE(qor_pq_mldsa65_verify(nullptr, 0, sig.data(), 0, k.pk.data()), 0);
}

TEST(Mldsa, KeygenAndSignRefuseNullsWithoutWriting) {
  const Bytes seed = pattern(32, 4);
  Bytes pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES, 0xCC), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES, 0xCC);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(nullptr, pk.data(), sk.data()), -1);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), nullptr, sk.data()), -1);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), nullptr), -1);
  EXPECT_EQ(pk, Bytes(pk.size(), 0xCC));
  EXPECT_EQ(sk, Bytes(sk.size(), 0xCC));

  const MldsaKeys k = mldsa_keys(seed);
  Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES, 0xCC);
  // A value no signature length takes, so an unchanged 42 shows that no refused call stored a
  // length.
  size_t len = 42;
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(nullptr, 0, nullptr, sig.data(), &len), -1);
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(nullptr, 0, k.sk.data(), nullptr, &len), -1);
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(nullptr, 0, k.sk.data(), sig.data(), nullptr), -1);
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(nullptr, 3, k.sk.data(), sig.data(), &len), -1);
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(sig, Bytes(sig.size(), 0xCC));
}

TEST(Mldsa, ConcurrentCallsAgreeWithSequentialOnes) {
  constexpr int kThreads = 8;
  std::vector<std::string> expected(kThreads), got(kThreads);
  // The reference results are made on one thread before any other starts, so they cannot be
  // disturbed by concurrent calls.
  for (int t = 0; t < kThreads; ++t) {
    const MldsaKeys k = mldsa_keys(pattern(32, static_cast<uint8_t>(t * 11)));
    expected[t] = hex(k.pk) + hex(mldsa_sign(pattern(64, static_cast<uint8_t>(t)), k.sk));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own element of got, which was sized beforehand, so the vector
    // needs no lock. The index t is captured by value because the loop goes on changing it.
    threads.emplace_back([t, &got] {
      // Repeating the round verifies under the same key again, so the threads can meet the shared
      // key cache both with new keys and with keys seen before.
      for (int round = 0; round < 3; ++round) {
        const MldsaKeys k = mldsa_keys(pattern(32, static_cast<uint8_t>(t * 11)));
        const Bytes msg = pattern(64, static_cast<uint8_t>(t));
        const Bytes sig = mldsa_sign(msg, k.sk);
        got[t] = hex(k.pk) + hex(sig);
        EXPECT_EQ(qor_pq_mldsa65_verify(msg.data(), msg.size(), sig.data(), sig.size(), k.pk.data()), 0);
      }
    });
  }
  // The join must come before the comparison: it ends the writes to got and makes them visible to
  // this thread.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(got, expected);
}

// Both buffers start at full size because the bridge writes fixed lengths and checks none.
struct MlkemKeys {
  Bytes pk = Bytes(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES);
  Bytes sk = Bytes(QOR_PQ_MLKEM768_SECRET_KEY_BYTES);
};

MlkemKeys mlkem_keys(const Bytes& seed) {
  MlkemKeys k;
  EXPECT_EQ(qor_pq_mlkem768_keypair_from_seed(seed.data(), k.pk.data(), k.sk.data()), 0);
  return k;
}

// The outputs of one encapsulation with its result code. The 0xCC fill lets a test tell that a
// refused key left both buffers alone.
struct Encapsulation {
  int32_t rc;
  Bytes ct = Bytes(QOR_PQ_MLKEM768_CIPHERTEXT_BYTES, 0xCC);
  Bytes ss = Bytes(QOR_PQ_MLKEM768_SHARED_SECRET_BYTES, 0xCC);
};

// Reports the code instead of checking it, because the modulus test expects some keys to be
// refused. Callers look at rc before using ct or ss.
Encapsulation encaps(const Bytes& pk, const Bytes& seed) {
  Encapsulation e;
  e.rc = qor_pq_mlkem768_encaps_from_seed(pk.data(), seed.data(), e.ct.data(), e.ss.data());
  return e;
}

// Checks the result code itself. When a refusal is expected, the returned buffer should still hold
// 0xCC in every byte.
Bytes decaps(const Bytes& ct, const Bytes& sk, int32_t expected_rc = 0) {
  Bytes ss(QOR_PQ_MLKEM768_SHARED_SECRET_BYTES, 0xCC);
  EXPECT_EQ(qor_pq_mlkem768_decaps(ct.data(), sk.data(), ss.data()), expected_rc);
  return ss;
}

TEST(Mlkem, SeededKeysLayoutAndRoundTrip) {
  const Bytes seed = pattern(64, 1);
  const MlkemKeys k = mlkem_keys(seed), k2 = mlkem_keys(seed);
  EXPECT_EQ(hex(k.pk), hex(k2.pk));
  EXPECT_EQ(hex(k.sk), hex(k2.sk));
  // dk = s-hat || ek || H(ek) || z, with z the second half of the seed.
  EXPECT_TRUE(std::equal(k.pk.begin(), k.pk.end(), k.sk.begin() + 1152));
  uint8_t h[32];
  ASSERT_EQ(qor_pq_sha3_256(k.pk.data(), k.pk.size(), h), 0);
  // The offsets add up from the part sizes: 1152 bytes of s-hat and 1184 of ek put the hash at
  // 2336, and its 32 bytes put z at 2368, which ends the key at 2400.
  EXPECT_EQ(hex(k.sk.data() + 2336, 32), hex(h, 32));
  EXPECT_EQ(hex(k.sk.data() + 2368, 32), hex(seed.data() + 32, 32));
  // z does not enter the encapsulation key; d does.
  Bytes other_z = seed, other_d = seed;
  // The seed is d in bytes 0 to 31 and z in bytes 32 to 63, so index 40 alters only z and index 5
  // only d.
  other_z[40] ^= 1;
  other_d[5] ^= 1;
  EXPECT_EQ(hex(mlkem_keys(other_z).pk), hex(k.pk));
  EXPECT_NE(hex(mlkem_keys(other_d).pk), hex(k.pk));

  const Encapsulation e = encaps(k.pk, pattern(32, 9));
  ASSERT_EQ(e.rc, 0);
  // The seed fixes the outcome: the same one repeats the ciphertext, another one changes it.
  EXPECT_EQ(hex(encaps(k.pk, pattern(32, 9)).ct), hex(e.ct));
  EXPECT_NE(hex(encaps(k.pk, pattern(32, 10)).ct), hex(e.ct));
  EXPECT_EQ(hex(decaps(e.ct, k.sk)), hex(e.ss));
}

TEST(Mlkem, ImplicitRejectionOfAForeignOrAlteredCiphertext) {
  const MlkemKeys alice = mlkem_keys(pattern(64, 1)), bob = mlkem_keys(pattern(64, 2));
  const Encapsulation to_bob = encaps(bob.pk, pattern(32, 3));
  ASSERT_EQ(to_bob.rc, 0);
  Bytes altered = encaps(alice.pk, pattern(32, 4)).ct;
  // Taken before the bit flip below, while the ciphertext is still valid for alice; afterwards its
  // real secret could not be obtained by decapsulating it.
  const Bytes genuine_ss = decaps(altered, alice.sk);
  altered[17] ^= 0x01;
  for (const Bytes& ct : {to_bob.ct, altered}) {
    // The helper expects code 0 here: a caller cannot tell a rejected ciphertext from the result
    // code, only by the secrets not matching.
    const Bytes ss = decaps(ct, alice.sk);
    EXPECT_NE(hex(ss), hex(to_bob.ss));
    EXPECT_NE(hex(ss), hex(genuine_ss));
    // The rejection secret is J(z || c) = SHAKE256(z || c, 32) of FIPS 203.
    Bytes zc(alice.sk.end() - 32, alice.sk.end());
    // The hashed input is 32 bytes of z followed by the 1088-byte ciphertext as received, so each
    // rejected ciphertext gets its own secret.
    zc.insert(zc.end(), ct.begin(), ct.end());
    uint8_t j[32];
    ASSERT_EQ(qor_pq_shake256(zc.data(), zc.size(), j, 32), 0);
    EXPECT_EQ(hex(ss), hex(j, 32));
  }
}

TEST(Mlkem, EncapsulationKeyModulusCheck) {
  const MlkemKeys k = mlkem_keys(pattern(64, 5));
  // Each 3 bytes of t-hat hold two 12-bit coefficients: a = b0 | (b1 & 0xF) << 8, b = b1 >> 4 | b2 << 4.
  auto with_a = [&](size_t triple, uint32_t value) {
    // Overwrites a and keeps the high nibble of the middle byte, which belongs to b. For 3329, or
    // 0xD01, the first byte becomes 0x01 and the low nibble of the second 0xD.
    Bytes pk = k.pk;
    pk[3 * triple] = static_cast<uint8_t>(value & 0xFF);
    pk[3 * triple + 1] = static_cast<uint8_t>((pk[3 * triple + 1] & 0xF0) | (value >> 8));
    return pk;
  };
  auto with_b = [&](size_t triple, uint32_t value) {
    // Overwrites b and keeps the low nibble of the middle byte, which belongs to a. For 3329 the
    // high nibble of the second byte becomes 1 and the third byte 0xD0.
    Bytes pk = k.pk;
    pk[3 * triple + 1] = static_cast<uint8_t>((pk[3 * triple + 1] & 0x0F) | (value & 0x0F) << 4);
    pk[3 * triple + 2] = static_cast<uint8_t>(value >> 4);
    return pk;
  };
  struct Case {
    const char* name;
    Bytes pk;
    bool accepted;
  };
  Bytes rho_changed = k.pk;
  rho_changed[1152] ^= 0xFF;  // rho is not range-checked
  // 3328 is q - 1, the largest coefficient allowed, and 3329 the smallest refused. The 1152 bytes
  // hold 384 triples, so index 383 reaches the last one and shows that the check covers the whole
  // vector.
  const Case cases[] = {
      {"first a = 3329", with_a(0, 3329), false},  {"first a = 4095", with_a(0, 4095), false},
      {"first a = 3328", with_a(0, 3328), true},   {"middle b = 3329", with_b(200, 3329), false},
      {"last b = 3329", with_b(383, 3329), false}, {"last b = 3328", with_b(383, 3328), true},
      {"last a = 0", with_a(383, 0), true},        {"rho changed", rho_changed, true},
  };
  for (const Case& c : cases) {
    const Encapsulation e = encaps(c.pk, pattern(32, 6));
    if (c.accepted) {
      EXPECT_EQ(e.rc, 0) << c.name;
    } else {
      EXPECT_EQ(e.rc, QOR_PQ_ERR_MLKEM_PUBLIC_KEY) << c.name;
      EXPECT_EQ(e.ct, Bytes(e.ct.size(), 0xCC)) << c.name;
      EXPECT_EQ(e.ss, Bytes(e.ss.size(), 0xCC)) << c.name;
    }
  }
}

TEST(Mlkem, DecapsulationKeyHashCheck) {
  const MlkemKeys k = mlkem_keys(pattern(64, 7));
  const Encapsulation e = encaps(k.pk, pattern(32, 8));
  ASSERT_EQ(e.rc, 0);
  struct Case {
    const char* name;
    size_t offset;
    bool accepted;
  };
  // The offsets pick one part of the key each: 2336 and 2367 are the first and last bytes of the
  // stored hash, 1162 lies in the embedded key, 10 in s-hat and 2380 in z. Only the hash and the
  // embedded key enter the check.
  const Case cases[] = {
      {"stored H(ek) changed", 2336, false},
      {"last byte of H(ek) changed", 2367, false},
      {"embedded ek changed", 1152 + 10, false},
      {"s-hat changed", 10, true},  // not covered by the check; decapsulation then rejects implicitly
      {"z changed", 2380, true},
  };
  for (const Case& c : cases) {
    Bytes sk = k.sk;
    sk[c.offset] ^= 0x01;
    const Bytes ss = decaps(e.ct, sk, c.accepted ? 0 : QOR_PQ_ERR_MLKEM_SECRET_KEY);
    // For accepted keys only the result code is checked, since altering s-hat or z does not lead
    // to an error.
    if (!c.accepted) {
      EXPECT_EQ(ss, Bytes(ss.size(), 0xCC)) << c.name;
    }
  }
}

TEST(Mlkem, NullArguments) {
  const MlkemKeys k = mlkem_keys(pattern(64, 9));
  const Bytes seed64 = pattern(64, 1), seed32 = pattern(32, 1);
  // The contents do not matter, as the null checks come before any look at the keys or the
  // ciphertext. Each call below has exactly one null argument, so each pointer is shown to be
  // checked on its own.
  Bytes pk(1184), sk(2400), ct(1088), ss(32);
  EXPECT_EQ(qor_pq_mlkem768_keypair_from_seed(nullptr, pk.data(), sk.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_keypair_from_seed(seed64.data(), nullptr, sk.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_keypair_from_seed(seed64.data(), pk.data(), nullptr), -1);
  EXPECT_EQ(qor_pq_mlkem768_encaps_from_seed(nullptr, seed32.data(), ct.data(), ss.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_encaps_from_seed(k.pk.data(), nullptr, ct.data(), ss.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_encaps_from_seed(k.pk.data(), seed32.data(), nullptr, ss.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_encaps_from_seed(k.pk.data(), seed32.data(), ct.data(), nullptr), -1);
  EXPECT_EQ(qor_pq_mlkem768_decaps(nullptr, k.sk.data(), ss.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_decaps(ct.data(), nullptr, ss.data()), -1);
  EXPECT_EQ(qor_pq_mlkem768_decaps(ct.data(), k.sk.data(), nullptr), -1);
}

}  // namespace
}  // namespace lattix
