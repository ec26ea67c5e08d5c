/*
 * Pins three formats that wallet code relies on: the hash of a transfer, the conversion of a
 * decimal amount text to integer units, and the length check of a base64url key text. Each test
 * runs a table of inputs through one function and shares no state with the others. The first also
 * rebuilds its expected value independently, so a change in the joining or the time format shows
 * up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "meshd/frame/encoding.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"

namespace meshd::wallets {
namespace {

std::string hex(const platform::crypto::Digest128& d) {
  return platform::crypto::hexEncode(d);
}

TEST(WalletTransferHash, IsTheFirstHalfOfTheDigestOfTheJoinedTexts) {
  const std::string a(32, 'A'), b(32, 'b');
  // 1 700 000 000 s is 2023-11-14 22:13:20 UTC.
  const auto h = walletTransferHash(a, b, "1.500000000", "sig-text", 1'700'000'000'123'456);
  // The expected digest is built by hand: five fields joined with "|", the time cut to whole
  // seconds. 32 hex digits are 16 bytes, half of the 32-byte SHA3-256 result.
  const auto full = platform::crypto::sha3_256(a + "|" + b + "|1.500000000|sig-text|2023-11-14 22:13:20");
  EXPECT_EQ(hex(h), platform::crypto::hexEncode(full).substr(0, 32));

  struct Case {
    const char* name;
    std::int64_t micros;
    bool same;
  } cases[] = {
      {"same second", 1'700'000'000'999'999, true},
      {"start of the second", 1'700'000'000'000'000, true},
      {"next second", 1'700'000'001'000'000, false},
  };
  // Times within one second give the same hash, since the microseconds never reach the hashed
  // text; the next second changes it.
  for (const auto& c : cases) {
    EXPECT_EQ(walletTransferHash(a, b, "1.500000000", "sig-text", c.micros) == h, c.same) << c.name;
  }
  // The texts are hashed as given: no trimming, order matters.
  EXPECT_NE(walletTransferHash(a, b, "1.500000000 ", "sig-text", 1'700'000'000'123'456), h);
  EXPECT_NE(walletTransferHash(b, a, "1.500000000", "sig-text", 1'700'000'000'123'456), h);
}

// An amount has at most nine decimals and a comma works as the decimal point: "1,5" becomes 1.5 ×
// 10^9 = 1500000000. A tenth decimal is refused, not rounded, and so is zero in either spelling.
TEST(Decimal9ToUnits, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: the ledger amount error
  } cases[] = {
      {"0.128256510", "128256510"},
      {"1,5", "1500000000"},
      {".5", "500000000"},
      {" 2 ", "2000000000"},
      {"+3", "3000000000"},
      {"007.000000001", "7000000001"},
      {"0.0000000001", nullptr},
      {"0", nullptr},
      {"0.000000000", nullptr},
      {"-1", nullptr},
      {"1e9", nullptr},
      {"1.2.3", nullptr},
      {"1 .5", nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {"abc", nullptr},
  };
  for (const auto& c : cases) {
    auto got = decimal9ToUnits(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(frame::isLedgerAmountError(got.error())) << c.in << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->str(), c.want) << c.in;
  }
  // The faucet amount exists as a text and as a unit constant; this keeps the two equal.
  auto faucet = decimal9ToUnits(kSignupFaucetAmount);
  ASSERT_TRUE(faucet);
  EXPECT_EQ(*faucet, kSignupFaucetUnits);
}

TEST(ValidateBase64URLRawLength, KEMKeyTexts) {
  // 1184 bytes are 394 groups of three plus two, so the unpadded text has 394 × 4 + 3 = 1579
  // characters; 1183 bytes give 1578.
  const std::string key = frame::encodeBase64URLRaw(std::string(1184, '\x5a'));
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"exact", key, true},
      {"surrounding spaces", "  " + key + "\n", true},
      {"inner line break", key.substr(0, 100) + "\n" + key.substr(100), false},
      {"padding", key + "=", false},
      {"standard alphabet", key.substr(0, 10) + "+" + key.substr(11), false},
      {"one byte short", frame::encodeBase64URLRaw(std::string(1183, '\x5a')), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validateBase64URLRawLength(c.text, 1184), c.want) << c.name;
}

}  // namespace
}  // namespace meshd::wallets
