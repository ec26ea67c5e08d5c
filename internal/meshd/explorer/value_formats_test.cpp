/*
 * Pins the exact results of the explorer's conversions of times, amounts, dates, memo ids and
 * rows. Most tests walk a table of inputs and print the failing one. Two of them compare two ways
 * to the same text instead: times written by digit against fmt's padding, and rows appended to a
 * string against row values dumped as JSON. No database is needed, though the tests of today's
 * date and of expiry depend on the system clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meshd/explorer/explorer.h"
#include "platform/json/writer.h"

namespace meshd::explorer {
namespace {

// A value that cannot be written gives "?", which matches no expected text, so the test fails with
// a readable message instead of reading an empty result.
std::string jsonText(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "?";
}

TEST(ExplorerValues, MicroTimestamps) {
  struct Case {
    const char* in;
    const char* want;  // JSON text
  };
  // The limits are tried from both sides: 253402300799999999 is the last microsecond of the year
  // 9999 and the next one is null. It has 18 digits, the longest text the 64-bit reading takes;
  // 1000000000000000000 has 19 and goes through the big integer.
  const Case cases[] = {
      {"0", "null"},
      {"", "null"},
      {"999999", "null"},
      {"-5000000", "null"},
      {"abc", "null"},
      {"1000000", "\"1970-01-01T00:00:01+00:00\""},
      {"1500000", "\"1970-01-01T00:00:01+00:00\""},
      {" 1714564800000000 ", "\"2024-05-01T12:00:00+00:00\""},
      {"253402300799999999", "\"9999-12-31T23:59:59+00:00\""},
      {"253402300800000000", "null"},
      {"99999999999999999999999999", "null"},
      // Both readings, 64-bit digits and signed big integers, give the same answers.
      {"000", "null"},
      {"0001000000", "\"1970-01-01T00:00:01+00:00\""},
      {"+1000000", "\"1970-01-01T00:00:01+00:00\""},
      {"-0", "null"},
      {"1000000000000000000", "null"},
      {"0000000000000000000001714564800000000", "\"2024-05-01T12:00:00+00:00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(explorerFormatMicroTimestamp(c.in)), c.want) << c.in;
}

// The times are written digit by digit; the calendar and fmt's padding say what they must read.
TEST(ExplorerValues, MicroTimestampsMatchTheCalendar) {
  namespace chr = std::chrono;
  // Shares the calendar split with the code under test but not its digit writing, so a wrong
  // offset or width shows up here.
  const auto expected = [](int64_t seconds) {
    const chr::sys_seconds t{chr::seconds(seconds)};
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss hms{t - day};
    return fmt::format("\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00\"", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  };
  // Seconds on either side of a minute, hour and day change, leap days in 2000 and 2024, the start
  // of 2100, which is no leap year, and the last second allowed.
  std::vector<int64_t> seconds = {1,
                                  59,
                                  60,
                                  3599,
                                  3600,
                                  86399,
                                  86400,
                                  951782400 /* 2000-02-29 */,
                                  1709164799,
                                  1709251199 /* 2024-02-29T23:59:59 */,
                                  4102444800 /* 2100-01-01 */,
                                  253402300799};
  // Each step is 7919 days and 3671 seconds (1:01:11), so hours, minutes and seconds move along
  // with the date. That makes about 370 samples up to the year 9999.
  for (int64_t s = 1; s < 253402300799; s += 7919 * 86400 + 3671) seconds.push_back(s);
  for (int64_t s : seconds)
    EXPECT_EQ(jsonText(explorerFormatMicroTimestamp(std::to_string(s) + "000000")), expected(s)) << s;
}

TEST(ExplorerValues, TransactionRowDirectionAndMemo) {
  const std::string A = "A", B = "B";
  struct Case {
    const char* name;
    std::string sender, receiver, viewer;
    const char* direction;  // nullptr: no key at all
  };
  // The last two cases differ on purpose: a viewer on neither side gets a null direction, while no
  // viewer means no such key.
  const Case cases[] = {
      {"self", A, A, A, "\"self\""},    {"in", B, A, A, "\"in\""},       {"out", A, B, A, "\"out\""},
      {"neither", B, B, A, "null"},     {"no viewer", A, B, "", nullptr},
  };
  for (const auto& c : cases) {
    // The other arguments stay the same throughout: -5 units must read as -0.000000005, and a zero
    // time and a blank memo as null.
    Json row = explorerPublicTransactionRow("ABCD", c.sender, c.receiver, "-5", "0", "   ", c.viewer);
    const Json* d = row.find("direction");
    if (!c.direction) {
      EXPECT_EQ(d, nullptr) << c.name;
    } else {
      // An assertion and not an expectation, because the next line reads through the pointer.
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(jsonText(*d), c.direction) << c.name;
    }
    EXPECT_EQ(row.find("tx_hash")->as_string(), "abcd");
    EXPECT_EQ(row.find("amount")->as_string(), "-0.000000005");
    EXPECT_EQ(row.find("amount_units")->as_string(), "-5");
    EXPECT_TRUE(row.find("memo")->is_null());
    EXPECT_TRUE(row.find("created_at")->is_null());
  }
  // Blank units count as zero, not as null.
  EXPECT_EQ(explorerPublicTransactionRow("a", "s", "r", "", "1", "", "").find("amount")->as_string(),
            "0.000000000");
}

// The page writes rows straight from their texts; each must read exactly as the
// row value written by writeJSON.
TEST(ExplorerValues, WrittenTransactionRowEqualsTheRowValue) {
  struct Case {
    std::string hash, sender, receiver, units, micros, memo, viewer;
  };
  const std::string hash(64, 'a');
  // The cases cover what escaping could get wrong: HTML characters, quotes and backslashes,
  // control characters, invalid UTF-8, the U+2028 separator and a NUL. The NUL text is built with
  // its length of 10, since it would otherwise end at "nul". Odd units and times must also come
  // out alike in both forms.
  const Case cases[] = {
      {hash, "W1", "W2", "1500000000", "1709251199000000", "rent", ""},
      {"ABCDEF0123", "W1", "W1", "-5", "0", "   ", "W1"},
      {hash, "W1", "W2", "", "", "", "W2"},
      {hash, "W1", "W2", "007", "999999", "\t x \n", "W1"},
      {hash, "W1", "W2", "1", "253402300799999999", "<b>&amp;</b>", "W9"},
      {hash, "W1", "W2", "1", "253402300800000000", "quote \" back \\ slash /", ""},
      {hash, "W1", "W2", "1", "99999999999999999999999", "ctl \x01\x1f\x7f", ""},
      {hash, "W1", "W2", "1", "-1000000", "bad \xff\xc3 utf8 \xe2\x80\xa8 sep", ""},
      {hash, "<s>", "r\"", "not units", "12x", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "r\""},
      {"", "", "", "-0", " 1709251199000000 ", std::string("nul\0inside", 10), ""},
  };
  platform::json::WriteOptions opts;
  // The row writer uses the default escape options, so the dump has to escape HTML for the two to
  // agree; the rows with angle brackets would show a difference.
  opts.escape.html = true;
  for (const auto& c : cases) {
    auto want = platform::json::dump(
        explorerPublicTransactionRow(c.hash, c.sender, c.receiver, c.units, c.micros, c.memo, c.viewer), opts);
    ASSERT_TRUE(want) << c.memo;
    // The leading bracket proves that the writer appends and does not overwrite; it is cut off
    // again before comparing.
    std::string got = "[";
    explorerAppendPublicTransactionRow(got, c.hash, c.sender, c.receiver, c.units, c.micros, c.memo, c.viewer);
    EXPECT_EQ(got.substr(1), *want) << c.memo;
  }
}

TEST(ExplorerValues, AmountsAndNullables) {
  // An amount too small for nine decimals must read as plain zero, without a minus sign.
  EXPECT_EQ(explorerPublicWalletRow({"W", "-0.0000000001", "", 1, 1}).find("balance")->as_string(), "0.000000000");
  EXPECT_EQ(explorerPublicWalletRow({"W", "12.5", "", 1, 1}).find("transactions_count")->as_int(), 2);
  EXPECT_TRUE(explorerNullableUnits("").is_null());
  EXPECT_EQ(explorerNullableUnits("1500000000").as_string(), "1.500000000");
  EXPECT_TRUE(explorerNullableInt("").is_null());
  EXPECT_TRUE(explorerNullableInt("1.5").is_null());
  EXPECT_EQ(explorerNullableInt("+7").as_int(), 7);
  struct Case {
    const char* in;
    const char* units;
  };
  // A comma works as the decimal point and exponents are refused. Digits past the ninth decimal
  // are cut, not rounded: 0.0000000019 is 1.9 units and gives 1.
  for (const Case c : {Case{"1,5", "1500000000"}, Case{"1e3", ""}, Case{"", ""}, Case{"-0.5", "-500000000"},
                       Case{"0.0000000019", "1"}, Case{".5", "500000000"}})
    EXPECT_EQ(explorerDecimalToUnits(c.in), c.units) << c.in;
  EXPECT_EQ(explorerPayloadDecimal(Json::obj({{"b", "1,23456789012"}}), {"b"}), "1.234567890");
  EXPECT_EQ(explorerPayloadDecimal(Json::obj({{"b", "abc"}}), {"b"}), "");
}

TEST(ExplorerValues, DatesToMicros) {
  struct Case {
    const char* in;
    bool end;
    std::optional<int64_t> want;
  };
  // The end flag moves a plain date to its last microsecond but leaves a full timestamp alone.
  // 14:00 at +02:00 is 12:00 UTC, and the seventh fraction digit is dropped. A time without T or
  // without a zone is refused.
  const Case cases[] = {
      {"2024-02-29", true, 1709164800000000 + 86399999999},
      {"2024-02-29", false, 1709164800000000},
      {"2024-02-30", false, std::nullopt},
      {"2024-05-01T12:00:00Z", true, 1714564800000000},
      {"2024-05-01T14:00:00.1234567+02:00", false, 1714564800123456},
      {"2024-05-01 12:00:00", false, std::nullopt},
      {"2024-05-01T12:00:00", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(explorerDateToMicros(c.in, c.end), c.want) << c.in;
}

TEST(ExplorerValues, MemoCouponIDs) {
  struct Case {
    const char* memo;
    const char* want;
  };
  // In the second case the spaces are trimmed and the id stops after twelve characters, so the
  // final "_g" loses its g. The refused ones have a capital prefix, 15 characters in place of 16,
  // or a space inside the id.
  const Case cases[] = {
      {"zk01AbCdEf012345 top-up", "\"AbCdEf012345\""},
      {"  zk01a.b:c-d_e_f_g  ", "\"a.b:c-d_e_f_\""},
      {"ZK01AbCdEf012345", "null"},
      {"zk01AbCdEf01234", "null"},
      {"zk01AbCdE 012345", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(explorerMemoZKID(c.memo)), c.want) << c.memo;
}

TEST(ExplorerValues, EmptyDailySeriesEndsToday) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{today};
  const std::string todayText = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  // One day must be today alone; with seven, today in last place shows that the series runs from
  // oldest to newest.
  for (int64_t n : {1, 7}) {
    Json series = explorerEmptyDailySeries(n);
    ASSERT_EQ(series.size(), static_cast<size_t>(n));
    EXPECT_EQ(series.as_array().back().find("date")->as_string(), todayText);
    EXPECT_EQ(series.as_array().front().find("amount")->as_string(), "0.000000000");
    EXPECT_EQ(series.as_array().front().find("count")->as_int(), 0);
  }
}

TEST(ExplorerValues, CouponStatusByExpiry) {
  // Varies the expiry alone, so a change of status can come from nothing else.
  auto status = [](const char* expires) {
    return explorerPublicZKCouponRow("z", "k", "ML-DSA-65", "qor-pq-v1", "1", "", expires, "", "", 0, "0", 0, 0)
        .find("status")
        ->as_string();
  };
  EXPECT_EQ(status(""), "expired");
  EXPECT_EQ(status("not a time"), "expired");
  // The two dated cases are in the database's form, with a space and a short zone, and lie far
  // enough from the present that the clock does not sway the result.
  EXPECT_EQ(status("2000-01-01 00:00:00+00"), "expired");
  EXPECT_EQ(status("2199-01-01 00:00:00+00"), "active");
  // The billing date is a single space, which must be trimmed and come out as null, not as text.
  Json row = explorerPublicZKCouponRow("z", "k", "a", "p", "1.5", "2024-05-01 12:00:00+00", "", " ", "", 0, "0", 0, 0);
  EXPECT_EQ(row.find("payments_sum")->as_string(), "0.000000000");
  EXPECT_EQ(row.find("created_at")->as_string(), "2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(row.find("last_billing_date")->is_null());
}

}  // namespace
}  // namespace meshd::explorer
