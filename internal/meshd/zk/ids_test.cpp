// The id and hash rules every relay must compute alike. Digests are pinned to
// values computed outside this code (Python's hashlib), so a change of a text
// layout or of the canonical form shows here.
#include "meshd/zk/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/crypto/digest.h"

namespace meshd::zk {
namespace {

namespace chr = std::chrono;

// Builds a UTC instant from calendar parts. The milliseconds let a case exercise the fractional
// part of the printed time.
UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int millis = 0) {
  return UtcTime(chr::sys_days(chr::year(y) / m / d)) + chr::hours(hh) + chr::minutes(mm) + chr::seconds(ss) +
         chr::milliseconds(millis);
}

TEST(ZKIDRules, TextsAndDigests) {
  // Both sides are plain strings, so functions with different signatures share one table and one
  // comparison.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Serves twice: as the expected event id and as the input of the debit ledger case, so the two
  // steps are pinned as a chain.
  const std::string eventID = "30e92f0cca3d968c8afb3d6f76fc550514848a07930901cfaf7578db13cf831f";
  // Inputs carry blanks, upper-case hex and a leading zero where the function is expected to
  // remove them. The payload case passes "1000" rather than "01000", because that function hashes
  // the amount as it stands.
  const Case cases[] = {
      {"event input trims, lower-cases the block, canonical amount",
       zkBillingEventInput(" 2025-03-09 ", " Ab3dEf6hIj9k", "0123456789ABCDEF ", " storage_block_day_v1 ", "01000"),
       "zk-billing-v1|day=2025-03-09|zk_id=Ab3dEf6hIj9k|block_id=0123456789abcdef|rate_id=storage_block_day_v1|"
       "amount=1000"},
      {"event id", zkBillingEventID("2025-03-09", "Ab3dEf6hIj9k", "0123456789ABCDEF", "storage_block_day_v1", "01000"),
       eventID},
      {"debit ledger id", zkBillingLedgerID(" " + eventID + " "),
       "082150d932bab9fec98ba04c5993031f6e9033791fcb884ea1d1b45062ea2fa7"},
      {"top-up ledger id lower-cases the hash", zkTopUpLedgerID("Ab3dEf6hIj9k", "00FF"),
       "70f28421577f56e7d3e08a24dee97306e6e6fb0f9faa0fef20d35efb53362e4a"},
      {"history id", zkBillingHistoryID("2025-03-09", "Ab3dEf6hIj9k"), "zkh_91c41e1bb58aa95fd3f36ad42e7a"},
      {"payload hash with a half-second expiry",
       zkBillingPayloadHash("2025-03-09", "Ab3dEf6hIj9k", "0123456789ABCDEF", "storage_block_day_v1", "1000",
                            at(2025, 9, 1, 12, 0, 0, 500)),
       "2afbb68d8ffb33f4d31fe233a4afd278e924160616671f17d2ad621f2656f12b"},
      {"snapshot id",
       zkBlockSnapshotID("Ab3dEf6hIj9k", {"0000000000000001", "00000000000000aa"}, at(2025, 9, 1, 12, 0, 0, 500)),
       "1b51721fde611100397e40207bf6ff37a34ff55bb272198bffebd32fff7165e1"},
      {"signed message of an empty list",
       platform::crypto::hexEncode(platform::crypto::ByteView(zkBlockSignMessage("Ab3dEf6hIj9k", {}))),
       "360f2c87651e3c8362bec4ab50d74c3ef993a7681d9318a7015c63efeb2cc04e"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which layout moved.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ZKIDRules, WhatTheEventIDAndPayloadHashDependOn) {
  const UtcTime exp = at(2025, 9, 1, 12, 0, 0);
  // These two values are the baseline; the checks below change one input at a time and compare
  // against them.
  const std::string id = zkBillingEventID("2025-03-09", "AAAAAAAAAAAA", "0123456789abcdef", "r", "1000");
  const std::string hash = zkBillingPayloadHash("2025-03-09", "AAAAAAAAAAAA", "0123456789abcdef", "r", "1000", exp);
  // Another coupon: both change. Another expiry: the id stays, the hash changes.
  EXPECT_NE(zkBillingEventID("2025-03-09", "BBBBBBBBBBBB", "0123456789abcdef", "r", "1000"), id);
  // The payload names the coupon, so the same day, block, rate and amount billed to another coupon
  // must hash differently.
  EXPECT_NE(zkBillingPayloadHash("2025-03-09", "BBBBBBBBBBBB", "0123456789abcdef", "r", "1000", exp), hash);
  // The block differs from the baseline only in letter case, which must not create a second event
  // for the same block.
  EXPECT_EQ(zkBillingEventID("2025-03-09", "AAAAAAAAAAAA", "0123456789ABCDEF", "r", "1000"), id);
  // One second more is enough to change the hash, since the expiry is part of the payload.
  EXPECT_NE(zkBillingPayloadHash("2025-03-09", "AAAAAAAAAAAA", "0123456789abcdef", "r", "1000",
                                 exp + chr::seconds(1)),
            hash);
  // The expiry enters without an all-zero fraction.
  EXPECT_EQ(frame::rfc3339NanoUTC(exp), "2025-09-01T12:00:00Z");
  // The coupon "x" is no valid id, yet the length holds: the id is cut from a digest, and the
  // function does not check the coupon's shape.
  EXPECT_EQ(zkBillingHistoryID("2025-03-10", "x").size(), 32u);
}

TEST(ZKBlockIDs, NormaliseMergeDifference) {
  using platform::json::Json;
  // The input is a Json value rather than a list, so the table can also cover a value that is not
  // an array.
  struct Case {
    const char* name;
    Json in;
    BlockIDs want;
  };
  // In the dropped row, null reads as "" and true as "1", so both fail the length test, while the
  // 'g' fails on its character. The 16-digit number passes because decimal digits are also hex
  // digits.
  const Case cases[] = {
      {"upper case, duplicates, padding",
       Json::arr({"0123456789ABCDEF", " 0123456789abcdef ", "fedcba9876543210"}),
       {"0123456789abcdef", "fedcba9876543210"}},
      {"15 and 17 digits, non-hex, objects and null dropped",
       Json::arr({"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", Json::obj({{"a", 1}}), Json(), true}),
       {}},
      {"a number of 16 decimal digits counts", Json::arr({Json::number_text("1234567890123456")}),
       {"1234567890123456"}},
      {"not an array", Json("0123456789abcdef"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeZKSignBlockIDs(c.in), c.want) << c.name;

  // By bytes 'B' sorts before 'a', so the expected order below comes out only if lower-casing
  // happens before the sort. The repeated id must also collapse to one.
  const BlockIDs a = {"BBBBBBBBBBBBBBBB", "aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa"}, empty;
  EXPECT_EQ(mergeZKBlockIDs({&a, &empty}), (BlockIDs{"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}));
  // Short texts are enough here, as the difference compares strings and does not apply the
  // 16-digit rule.
  EXPECT_EQ(differenceSortedStrings({"a", "b", "c"}, {"b"}), (BlockIDs{"a", "c"}));
  EXPECT_TRUE(differenceSortedStrings({}, {"a"}).empty());

  // 601 is two full runs plus one, so the split has to produce a short last run. The entries are
  // plain counters, because chunking does not look at the contents.
  BlockIDs many;
  for (int i = 0; i < 601; ++i) many.push_back(std::to_string(i));
  auto chunks = zkBlockIDChunks(many);
  // Must be an ASSERT: the lines below index up to chunks[2], which would be out of range with
  // fewer runs.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 300u);
  // The last run holds index 600 alone, which shows that nothing is lost or repeated at the run
  // borders.
  EXPECT_EQ(chunks[2], BlockIDs{"600"});
}

TEST(ZKCouponID, ShapeAndSpread) {
  // Collects characters over all ids, so a generator stuck on part of the alphabet would show as a
  // small set.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = randomZKCouponID();
    // Stops the test before the result is dereferenced, which is valid only on success.
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(isZKCouponID(*id)) << *id;
    seen.insert(id->begin(), id->end());
  }
  // 2400 draws over 62 characters reach nearly all of them.
  EXPECT_GT(seen.size(), 55u);
  // The first text has 11 valid characters and fails on length alone; the second has 12 and fails
  // on the hyphen alone.
  EXPECT_FALSE(isZKCouponID("Ab3dEf6hIj9"));
  EXPECT_FALSE(isZKCouponID("Ab3dEf6hIj9-"));
}

}  // namespace
}  // namespace meshd::zk
