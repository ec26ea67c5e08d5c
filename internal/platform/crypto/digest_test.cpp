/*
 * Checks the digests, HMAC, random bytes and hex functions against known answers and against one
 * another. Digests are compared as hex text, so those checks also lean on hexEncode, which has a
 * test of its own further down. Where a result may be an error, the test first asserts the outcome
 * and only then reads the value or the error.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace platform::crypto {
namespace {

// Fills exactly 15625 SHA-256 blocks of 64 bytes, so the padding falls in a block of its own.
const std::string kMillionA(1000000, 'a');

// The lambdas capture nothing and so convert to plain function pointers, which lets one table hold
// digests of different result types. The "two blocks" text is 56 bytes long: with at least 9 bytes
// of padding it no longer fits one 64-byte block. The shake256 rows fix their output length inside
// the lambda.
TEST(Digest, KnownAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string (*hex)(const std::string&);
    const char* want;
  } cases[] = {
      {"sha256 empty", "", [](const std::string& s) { return hexEncode(sha256(s)); },
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", "abc", [](const std::string& s) { return hexEncode(sha256(s)); },
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       [](const std::string& s) { return hexEncode(sha256(s)); },
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256 million a", kMillionA, [](const std::string& s) { return hexEncode(sha256(s)); },
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha3-256 empty", "", [](const std::string& s) { return hexEncode(sha3_256(s)); },
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256 abc", "abc", [](const std::string& s) { return hexEncode(sha3_256(s)); },
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-512 empty", "", [](const std::string& s) { return hexEncode(sha3_512(s)); },
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {"sha3-512 abc", "abc", [](const std::string& s) { return hexEncode(sha3_512(s)); },
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {"md5 empty", "", [](const std::string& s) { return hexEncode(md5(s)); },
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", "abc", [](const std::string& s) { return hexEncode(md5(s)); },
       "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 fox", "The quick brown fox jumps over the lazy dog",
       [](const std::string& s) { return hexEncode(md5(s)); }, "9e107d9d372bb6826bd81d3542a419d6"},
      {"shake256 empty 32", "", [](const std::string& s) { return hexEncode(shake256(s, 32)); },
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
      {"shake256 empty 64", "", [](const std::string& s) { return hexEncode(shake256(s, 64)); },
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake256 empty 0", "", [](const std::string& s) { return hexEncode(shake256(s, 0)); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hex(c.input), c.want) << c.name;
}

// The wanted texts are those of the table above, so a shortcut that used another digest or another
// hex form would show here.
TEST(Digest, HexShortcutsMatchTheDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha3_256Hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(Digest, ByteAndTextInputsAgree) {
  // The length has to be given: built from the literal alone, the string would stop at the zero
  // byte and hold only "a".
  std::string text("a\0b\xff", 4);  // embedded zero and a high byte are data too
  Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(sha3_256(bytes), sha3_256(text));
  EXPECT_EQ(sha256(bytes), sha256(text));
  EXPECT_EQ(shake256(bytes, 17), shake256(text, 17));
  // Fails if the text overload cuts its input at the zero byte.
  EXPECT_NE(sha3_256(text), sha3_256(std::string_view("a")));
}

TEST(Digest, ShakeOutputIsAPrefixStream) {
  // A longer SHAKE output starts with the shorter one.
  auto longer = shake256("meshd", 200);
  // SHAKE-256 gives out 136 bytes per round, so 33 bytes need one round and 200 need two; the
  // common beginning must not depend on that.
  auto shorter = shake256("meshd", 33);
  // std::equal below is given no end for the longer output, so its size is settled first.
  ASSERT_EQ(longer.size(), 200u);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
}

// The keys of 20, 4 and 131 bytes lie on both sides of the 64-byte block of SHA-256; HMAC hashes a
// key longer than a block before using it. The row with an empty key reaches the substitute key
// pointer in hmacSha256.
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.want) << c.data;
}

TEST(Random, GivesTheAskedLengthAndFreshBytes) {
  auto empty = randomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto a = randomBytes(32);
  auto b = randomBytes(32);
  // Stops the test if either call failed, before a and b are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // 2^-256 chance of a false failure

  auto big = randomBytes((1u << 20) + 5);  // crosses the chunk size
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), (1u << 20) + 5);
  // The tail was filled too: not all zero.
  EXPECT_TRUE(std::any_of(big->end() - 64, big->end(), [](std::uint8_t x) { return x != 0; }));
}

TEST(Hex, EncodeIsLowerCaseAndRoundTrips) {
  // Holds each byte value once, in order, so every hex digit occurs in both halves of a byte. The
  // text is 512 characters long, from "00" to "ff".
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = hexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = hexDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  EXPECT_EQ(hexEncode(std::string_view("\x01\xab", 2)), "01ab");
}

// A row's want is compared only when ok is true and its error only when ok is false, so the unused
// one stays empty. "abc" is refused for its length before a digit is read; the other refused rows
// have even lengths and fail on a character.
TEST(Hex, DecodeCases) {
  struct Case {
    const char* text;
    bool ok;
    Bytes want;
    const char* error;
  } cases[] = {
      {"", true, {}, ""},
      {"00ff", true, {0x00, 0xff}, ""},
      {"ABcd", true, {0xab, 0xcd}, ""},
      {"abc", false, {}, "hex: odd length"},
      {"0g", false, {}, "hex: invalid byte at position 1"},
      {"zz00", false, {}, "hex: invalid byte at position 0"},
      {"00 1", false, {}, "hex: invalid byte at position 2"},
      {"0x00", false, {}, "hex: invalid byte at position 1"},
  };
  for (const auto& c : cases) {
    auto got = hexDecode(c.text);
    // An assertion that ends the test, because the branches below read a value or an error that
    // would not be there after the wrong outcome.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      EXPECT_EQ(got.error().code(), ErrorCode::InvalidArgument);
    }
  }
  // Every byte as a digit: exactly 0-9, a-f and A-F are read, each as its value.
  for (int b = 0; b < 256; ++b) {
    // From 128 up this is negative where char is signed, the case the cast in hexValue is for;
    // want then stays -1.
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    // Puts the byte second and then first beside a valid '1', and the braces build two characters
    // even for the zero byte. For 'a' the texts are "1a", 16 + 10 = 26, and "a1", 10 * 16 + 1 =
    // 161.
    for (const std::string& text : {std::string{'1', c}, std::string{c, '1'}}) {
      auto got = hexDecode(text);
      ASSERT_EQ(got.has_value(), want >= 0) << b;
      // The first character tells which order is being checked. When the byte is itself '1', both
      // texts are "11" and both formulas give 17.
      if (want >= 0)
        EXPECT_EQ((*got)[0], text[0] == '1' ? 0x10 + want : want * 16 + 1) << b;
      else
        EXPECT_EQ(got.error().message(),
                  text[0] == '1' ? "hex: invalid byte at position 1" : "hex: invalid byte at position 0")
            << b;
    }
  }
}

}  // namespace
}  // namespace platform::crypto
