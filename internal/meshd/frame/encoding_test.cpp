/*
 * Checks the base64url encoder, its two decoders and the ML-DSA-65 key check, mostly through
 * tables of input and expected result. The decoder tables pin the exact error text, including the
 * reported input byte, so a change in how positions are counted shows up here. The raw and strict
 * tables differ on purpose over empty texts and line breaks, where the two decoders disagree.
 */
#include "meshd/frame/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace meshd::frame {
namespace {

// A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
Bytes pseudoRandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The inputs are std::string because one row holds three zero bytes, which a plain C string would
// cut to nothing. Bytes fb ff split into the values 62, 63 and 60, which reach both "-" and "_".
TEST(Base64URL, EncodesRfc4648VectorsWithoutPadding) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two URL-safe digits
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeBase64URLRaw(c.in), c.want) << c.want;
}

// Lengths 0 to 69 pass through all three remainders modulo 3, so full groups and both short
// endings are exercised. Using n as the seed also varies the content.
TEST(Base64URL, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 70; ++n) {
    auto data = pseudoRandomBytes(n, static_cast<unsigned>(n));
    auto text = encodeBase64URLRaw(data);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3) << n;
    auto back = decodeBase64URLRaw(text);
    if (n == 0) {
      EXPECT_FALSE(back.has_value());  // the empty text is refused by the raw decoder
      continue;
    }
    // Must be an ASSERT: the next line dereferences the result, which holds no bytes after an
    // error.
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
    EXPECT_EQ(*back, data) << n;
  }
}

// The first group of errors comes from the character scan and names no position; the last group
// passes that scan and fails in the strict decoder. In "Zm9" the final character has value 61,
// binary 111101, whose low two bits fit in no byte.
TEST(Base64URL, RawDecoderCases) {
  struct Case {
    const char* text;
    const char* want;   // decoded bytes when error is null
    const char* error;  // expected error text
  } cases[] = {
      {"Zm9vYmFy", "foobar", nullptr},
      {"Zg", "f", nullptr},
      {"Zm8", "fo", nullptr},
      {"-_8", "\xfb\xff", nullptr},
      {"", nullptr, "invalid base64url"},
      {"Zm9v=", nullptr, "invalid base64url"},
      {"Zg==", nullptr, "invalid base64url"},
      {"Zm+v", nullptr, "invalid base64url"},
      {"Zm/v", nullptr, "invalid base64url"},
      {"Zm9v\nYmFy", nullptr, "invalid base64url"},  // no line breaks before the strict decoder
      {" Zm9v", nullptr, "invalid base64url"},
      {"Zm9v\xc3\xa9", nullptr, "invalid base64url"},
      // Five characters leave one over.
      {"AAAAA", nullptr, "illegal base64 data at input byte 4"},
      {"A", nullptr, "illegal base64 data at input byte 0"},
      // Non-canonical trailing bits: "Zh" and "Zm9" carry bits the byte count drops.
      {"Zh", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9", nullptr, "illegal base64 data at input byte 2"},
      {"Zm9vZh", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64URLRaw(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, bytesOf(c.want)) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      EXPECT_EQ(got.error().code(), platform::ErrorCode::InvalidArgument);
    }
  }
}

// Skipped line breaks still count as input bytes: in "Zm9v\nY" the leftover "Y" is reported at 5,
// not 4. A text of line breaks alone decodes to no bytes without an error.
TEST(Base64URL, StrictDecoderSkipsLineBreaksOnly) {
  struct Case {
    const char* text;
    const char* want;
    const char* error;
  } cases[] = {
      {"", "", nullptr},
      {"Zm9v\r\nYmFy", "foobar", nullptr},
      {"Z\nm\r9\nv\n", "foo", nullptr},
      {"\n\n", "", nullptr},
      {"Zm9v\nY", nullptr, "illegal base64 data at input byte 5"},
      {"Zm9v Ym", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9v\tYm", nullptr, "illegal base64 data at input byte 4"},
      {"Zg=", nullptr, "illegal base64 data at input byte 2"},
      {"Zm+v", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64URLStrict(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, bytesOf(c.want)) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(MLDSA65PublicKeyTransport, AlgorithmAndKeyShape) {
  const std::string key = encodeBase64URLRaw(pseudoRandomBytes(kMLDSA65PublicKeyBytes, 7));
  // 1952 bytes are 650 groups of three plus two bytes, so 650 * 4 + 3 characters.
  ASSERT_EQ(key.size(), 2603u);
  std::string wrapped = key;
  // The later position goes first, so that the insertion at 64 does not shift it.
  wrapped.insert(1000, "\r\n");
  wrapped.insert(64, "\n");

  // The 1951 and 1953 byte keys decode without error and fail on size alone. The "standard
  // alphabet" row swaps the last character and keeps the length at 2603, so only the "+" can cause
  // the refusal.
  struct Case {
    const char* name;
    std::string algorithm;
    std::string key;
    bool want;
  } cases[] = {
      {"canonical", "ML-DSA-65", key, true},
      {"lower case", "ml-dsa-65", key, true},
      {"other name, spaces", "  pq_mldsa65\t", key, true},
      {"empty algorithm", "", key, true},
      {"key trimmed", "ML-DSA-65", " \n" + key + "\n ", true},
      {"inner line breaks", "ML-DSA-65", wrapped, true},
      {"other algorithm", "ML-DSA-44", key, false},
      {"ML-DSA-87", "ML-DSA-87", key, false},
      {"1951 bytes", "ML-DSA-65", encodeBase64URLRaw(pseudoRandomBytes(1951, 7)), false},
      {"1953 bytes", "ML-DSA-65", encodeBase64URLRaw(pseudoRandomBytes(1953, 7)), false},
      {"padding", "ML-DSA-65", key + "=", false},
      {"standard alphabet", "ML-DSA-65", key.substr(0, 2602) + "+", false},
      {"inner space", "ML-DSA-65", key.substr(0, 100) + " " + key.substr(100), false},
      {"empty key", "ML-DSA-65", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateMLDSA65PublicKeyTransport(c.algorithm, c.key), c.want) << c.name;
  }
}

}  // namespace
}  // namespace meshd::frame
