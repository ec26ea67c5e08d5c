/*
 * Checks wallet id form, base-62 conversion and id derivation from signing keys. The conversion is
 * tested against fixed texts, against 128-bit integer arithmetic and on a real digest. The
 * derivation tests share one counting key: accepted spellings of it must all give the same known
 * id, and altered ones must all give the same error text.
 */
#include "meshd/wallets/wallet_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "meshd/frame/encoding.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The key whose i-th byte is i mod 256, and its wallet id computed elsewhere.
Bytes countingKey() {
  // 1952 is 7 * 256 + 160, so the last byte is 159. The values cover the whole byte range, which
  // makes the encoded text use varied digits.
  Bytes k(1952);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i % 256);
  return k;
}
constexpr const char* kCountingKeyWalletID = "tnkoYYoNdWlTDxQxcCxa68lS6SRu8Dsc";

TEST(IsWalletID, Cases) {
  const std::string ok(32, 'a');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {ok, true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
      {"tnkoYYoNdWlTDxQxcCxa68lS6SRu8Dsc", true},
      {"", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "-", false},
      {std::string(31, 'a') + "_", false},
      {std::string(31, 'a') + " ", false},
      {std::string(31, 'a') + "\xc3\xa9", false},  // 32 characters, 33 bytes
      {std::string(30, 'a') + "\xc3\xa9", false},  // 32 bytes, one of them not ASCII
      {std::string(31, 'a') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWalletID(c.text), c.want) << c.text;
}

// The cases cover padding, leading zero bytes, empty input, widths of zero or less, and digits cut
// off at the width. For 62^4 the width of 4 loses the leading "B" and leaves only zeros, while one
// less is the largest four-digit number.
TEST(Base62FromBytes, FixedCases) {
  struct Case {
    Bytes in;
    int width;
    const char* want;
  } cases[] = {
      {{1}, 4, "AAAB"},
      {{62}, 4, "AABA"},
      {{255, 255}, 4, "ARDB"},
      {{}, 3, "AAA"},
      {{0, 0, 1}, 2, "AB"},
      {{61}, 1, "9"},
      {{1}, 0, ""},
      {{1}, -3, ""},
      // 62^4 = 0xE17810: exactly the first number that needs a fifth digit.
      {{0xE1, 0x78, 0x10}, 4, "AAAA"},
      {{0xE1, 0x78, 0x10}, 5, "BAAAA"},
      {{0xE1, 0x78, 0x0F}, 4, "9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(base62FromBytes(c.in, c.width), c.want) << c.want;
}

TEST(Base62FromBytes, MatchesWideIntegerArithmetic) {
  __extension__ typedef unsigned __int128 u128;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The fixed seed gives the same inputs on each run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    // The remainder is 0 to 16, so the empty input is covered too.
    Bytes in(rng() % 17);  // up to 16 bytes fit in 128 bits
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Widths run from 0 to 24. A 128-bit number needs up to 22 digits, so the rounds can meet both
    // cut-off and padded results.
    int width = static_cast<int>(rng() % 25);
    u128 n = 0;
    for (auto b : in) n = n << 8 | b;
    std::string want(static_cast<std::size_t>(width), 'A');
    // The plain remainder and division on the native integer serve as the reference for the
    // byte-wise long division. Once n reaches zero the loop keeps writing "A", which matches the
    // padding.
    for (int i = width - 1; i >= 0; --i) {
      want[static_cast<std::size_t>(i)] = alphabet[static_cast<std::size_t>(n % 62)];
      n /= 62;
    }
    EXPECT_EQ(base62FromBytes(in, width), want) << "round " << round;
  }
}

TEST(Base62FromBytes, KeepsTheLowestDigitsOfADigest) {
  // SHA3-256 of the empty text in full is 43 digits; width 32 keeps its last 32.
  auto d = platform::crypto::sha3_256(std::string_view());
  // 62^43 is just above 2^256, so 43 digits hold any 256-bit digest without loss. The width-32
  // text below is this one without its first 11 digits.
  EXPECT_EQ(base62FromBytes(d, 43), "nz6XjPlCxGDv3d58QXjYThlAGNwt3i6xyqzd5n5TCvI");
  EXPECT_EQ(base62FromBytes(d, 32), "v3d58QXjYThlAGNwt3i6xyqzd5n5TCvI");
}

TEST(DeriveWalletID, KnownKey) {
  auto text = frame::encodeBase64URLRaw(countingKey());
  auto id = deriveWalletIDFromSignPublicKey(text, "ML-DSA-65");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, kCountingKeyWalletID);
  EXPECT_TRUE(isWalletID(*id));
}

TEST(DeriveWalletID, AcceptedForms) {
  const auto text = frame::encodeBase64URLRaw(countingKey());
  std::string wrapped = text;
  // The step is 65 because each inserted line break shifts the rest by one: breaks go in at 64,
  // 129, 194 and so on, leaving lines of 64 digits.
  for (std::size_t at = 64; at < wrapped.size(); at += 65) wrapped.insert(at, "\n");
  struct Case {
    const char* name;
    std::string key;
    std::string algorithm;
  } cases[] = {
      {"surrounding white space", "  \r\n" + text + "\n\t ", "ML-DSA-65"},
      {"line breaks inside", wrapped, "ML-DSA-65"},
      {"other algorithm name", text, "pq_mldsa65"},
      {"lower case", text, " ml-dsa-65 "},
      {"empty algorithm", text, ""},
  };
  for (const auto& c : cases) {
    auto id = deriveWalletIDFromSignPublicKey(c.key, c.algorithm);
    ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message();
    EXPECT_EQ(*id, kCountingKeyWalletID) << c.name;
  }
}

TEST(DeriveWalletID, RefusedForms) {
  auto key = countingKey();
  const auto text = frame::encodeBase64URLRaw(key);
  // This key and the next are one byte off on either side of 1952. Both are encoded correctly, so
  // only their length can get them refused.
  Bytes shorter(key.begin(), key.end() - 1);
  Bytes longer = key;
  longer.push_back(0);
  std::string lastBitSet = text;
  // The digit "B" has the value 1, which sets the lowest of those unused bits; a strict decoder
  // requires them to be zero.
  lastBitSet.back() = 'B';  // 1952 bytes leave 2 unused bits in the last digit
  struct Case {
    const char* name;
    std::string key;
    std::string algorithm;
  } cases[] = {
      {"1951 bytes", frame::encodeBase64URLRaw(shorter), "ML-DSA-65"},
      {"1953 bytes", frame::encodeBase64URLRaw(longer), "ML-DSA-65"},
      {"padding", text + "=", "ML-DSA-65"},
      {"non-canonical last digit", lastBitSet, "ML-DSA-65"},
      {"standard alphabet", text.substr(0, 10) + "+" + text.substr(11), "ML-DSA-65"},
      {"wrong algorithm", text, "ML-DSA-87"},
      {"empty key", "", "ML-DSA-65"},
      {"not base64", "not a key at all", "ML-DSA-65"},
  };
  for (const auto& c : cases) {
    auto id = deriveWalletIDFromSignPublicKey(c.key, c.algorithm);
    ASSERT_FALSE(id.has_value()) << c.name;
    // All refusals must carry the same text, whether the algorithm, the length or the encoding was
    // at fault.
    EXPECT_EQ(id.error().message(), kSignPublicKeyFormError) << c.name;
  }
}

}  // namespace
}  // namespace meshd::wallets
