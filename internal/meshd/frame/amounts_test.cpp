/*
 * Checks the amount readers and formatters against tables of input and expected text. Big integers
 * are compared as decimal strings, with nullopt standing for a refusal, so one table holds
 * accepted and refused inputs together. Where a reader reports an error, the loop also checks that
 * it is the right one of the shared errors. To cover a new edge case, add a row; the loops need no
 * change.
 */
#include "meshd/frame/amounts.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

// Flattens a result to its text or nothing, so that one EXPECT_EQ covers both outcomes of a row.
std::optional<std::string> text(const platform::Result<BigInt>& r) {
  if (!r) return std::nullopt;
  return r->str();
}

// Blanks around the text are trimmed, but one inside it is refused. The long row joins to 39
// digits, more than 64 bits hold, and is read in chunks of 3, 18 and 18 digits, so it also covers
// the carry from chunk to chunk.
TEST(ParseQORAmountUnits, StrictGrammar) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"1", "1000000000"},
      {"0", "0"},
      {"0.000000001", "1"},
      {"00012.5", "12500000000"},
      {" 2.25 ", "2250000000"},
      {"1.0000000000", "1000000000"},
      {"1.000000001000", "1000000001"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890123456789"},
      {"0000", "0"},
      {"0.0", "0"},
      {"08", "8000000000"},  // leading zeros are decimal, never octal
      {"1.0000000001", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1e9", std::nullopt},
      {"1E9", std::nullopt},
      {"+1", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 000", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    auto r = parseQORAmountUnits(c.in);
    EXPECT_EQ(text(r), c.want) << c.in;
    if (!r) {
      // Looked at for refused rows alone, since error() may be read just when the result holds no
      // value.
      EXPECT_EQ(r.error().message(), "invalid QOR amount") << c.in;
      EXPECT_TRUE(isInvalidQORAmountError(r.error()));
      EXPECT_FALSE(isLedgerAmountError(r.error()));
    }
  }
}

// "0.000000005" and "0.000000011" are valid amounts of 5 and 11 units, but ten divides neither.
// They must fail with the same error as "abc" and "-1", which the strict reader already refuses.
TEST(ValidatePublicTransferAmount, QuantumOfTenUnits) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"0.00000001", "10"},          {"0", "0"},
      {"1.5", "1500000000"},         {"0.000000005", std::nullopt},
      {"0.000000011", std::nullopt}, {"abc", std::nullopt},  // not an amount: still the precision error
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validatePublicTransferAmount(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->str(), *c.want);
      // Accepted rows end here; the checks below read r.error(), which exists just for refused
      // ones.
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Code, "AMOUNT_PRECISION_INVALID");
    EXPECT_EQ(r.error().Message, "amount must use public transfer precision");
    // The whole serialised body is compared, so the order of the keys is checked along with their
    // values.
    auto body = platform::json::dump(r.error().toJson());
    ASSERT_TRUE(body);
    EXPECT_EQ(
        *body,
        "{\"code\":\"AMOUNT_PRECISION_INVALID\",\"message\":\"amount must use public transfer precision\","
        "\"details\":{\"internal_decimals\":9,\"public_transfer_decimals\":8,"
        "\"public_transfer_quantum_units\":10}}");
  }
}

// Several texts that the strict reader refuses, such as "1,5", ".5" and "5.", pass here. One "-"
// is taken, directly before the digits, so "--1" and "- 1" fail. In "1.2345678919" the tenth
// decimal is cut, which leaves 1234567891 units.
TEST(Decimal9ToUnitsString, LenientReader) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"1,5", "1500000000"},
      {"-0.5", "-500000000"},
      {"-0", "0"},
      {"-0.000000000", "0"},
      {".", "0"},
      {"", "0"},
      {"  ", "0"},
      {"-", "0"},
      {"1.2345678919", "1234567891"},
      {"1.9999999999", "1999999999"},  // cut, never rounded
      {"5.", "5000000000"},
      {".5", "500000000"},
      {" 007 ", "7000000000"},
      {"1,000", "1000000000"},  // the comma is a decimal point
      {"99999999999999999999999", "99999999999999999999999000000000"},
      {"1.a", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"+1", std::nullopt},
      {"- 1", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decimal9ToUnitsString(c.in);
    // This result already holds a string, so text(), which takes a BigInt result, can't be used.
    EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.want) << c.in;
    if (!r) {
      EXPECT_TRUE(isLedgerAmountError(r.error())) << c.in;
    }
  }
}

// Units have no decimal point, so "1.5" is as unreadable as "abc" and both give zero. The 21-digit
// row is split nine digits from its end and needs more than 64 bits, which shows that the
// formatter works on the text.
TEST(FormatUnitsToDecimal9, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1500000000", "1.500000000"}, {"-1", "-0.000000001"},
      {"0", "0.000000000"},          {"-0", "0.000000000"},
      {"abc", "0.000000000"},        {"", "0.000000000"},
      {"+12", "0.000000012"},        {" 000123 ", "0.000000123"},
      {"1000000000", "1.000000000"}, {"123456789012345678901", "123456789012.345678901"},
      {"1.5", "0.000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUnitsToDecimal9(c.in), c.want) << c.in;
}

// "-0.0" loses its sign and "-0.000000001" keeps it, because the sign is dropped when all the
// printed digits are zero. An empty text and a lone "." come out as zero too.
TEST(FormatDecimal9, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"007.5", "7.500000000"}, {"-0.0", "0.000000000"},          {"1.1234567891", "1.123456789"},
      {"1,5", "1.500000000"},   {"-2", "-2.000000000"},           {"", "0.000000000"},
      {".", "0.000000000"},     {"-0.000000001", "-0.000000001"}, {"000", "0.000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDecimal9(c.in), c.want) << c.in;
}

// Each input runs through six readers side by side, which shows where they differ. For the empty
// text four of them give 0, while parseNonNegativeUnits and positiveUnits refuse it. "-3" survives
// in signedUnits alone: the normalizing pair turns it into 0 and the other three refuse it.
TEST(IntegerTexts, NormalizeAndParse) {
  struct Case {
    std::string in;
    std::string normalized;                  // normalizeIntegerString
    std::optional<std::string> nonNegBig;    // parseNonNegativeBigInt
    std::optional<std::string> nonNegUnits;  // parseNonNegativeUnits
    std::optional<std::string> positive;     // positiveUnits
    std::optional<std::string> signedV;      // signedUnits
    std::string big;                         // financeBig
  } cases[] = {
      {"42", "42", "42", "42", "42", "42", "42"},
      {" 42 ", "42", "42", std::nullopt, "42", "42", "42"},
      {" 42", "42", "42", std::nullopt, "42", "42", "42"},
      {"0", "0", "0", "0", std::nullopt, "0", "0"},
      {"", "0", "0", std::nullopt, std::nullopt, "0", "0"},
      {"-3", "0", std::nullopt, std::nullopt, std::nullopt, "-3", "0"},
      {"-7", "0", std::nullopt, std::nullopt, std::nullopt, "-7", "0"},
      {"-0", "0", "0", std::nullopt, std::nullopt, "0", "0"},
      {"+5", "5", "5", std::nullopt, std::nullopt, "5", "5"},
      {"0007", "7", "7", "7", "7", "7", "7"},
      {"4.2", "0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"abc", "0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"1_000", "0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890"},
  };
  // Generic because it is given both std::optional and platform::Result values, which share the
  // bool test and the arrow.
  auto str = [](const auto& opt) -> std::optional<std::string> {
    if (!opt) return std::nullopt;
    return opt->str();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeIntegerString(c.in), c.normalized) << c.in;
    EXPECT_EQ(str(parseNonNegativeBigInt(c.in)), c.nonNegBig) << c.in;
    EXPECT_EQ(str(parseNonNegativeUnits(c.in)), c.nonNegUnits) << c.in;
    auto pos = positiveUnits(c.in);
    EXPECT_EQ(str(pos), c.positive) << c.in;
    if (!pos) {
      // Zero, a signed number and an unreadable text are all refused with this one error.
      EXPECT_TRUE(isLedgerAmountError(pos.error()));
    }
    auto sig = signedUnits(c.in);
    EXPECT_EQ(str(sig), c.signedV) << c.in;
    if (!sig) {
      EXPECT_TRUE(isLedgerAmountError(sig.error()));
    }
    EXPECT_EQ(financeBig(c.in).str(), c.big) << c.in;
  }
}

// "+5" and "5" differ by a factor of 10^9, as the sign sends the first to the plain integer
// reading. "abc" fails both readings and ends as "0". In "1.0000000009" the tenth decimal is cut,
// so no error arises and one whole QOR is left.
TEST(FinanceUnitsFromQOR, AmountFirstThenUnits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"5", "5000000000"},
      {"+5", "5"},
      {"0.5", "500000000"},
      {"1,25", "1250000000"},
      {"", "0"},
      {"  ", "0"},
      {"network_config_required", "0"},
      {" network_config_required ", "0"},
      {"abc", "0"},
      {"-1", "-1000000000"},
      {"1.0000000009", "1000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(financeUnitsFromQOR(c.in), c.want) << c.in;
}

// The wrapped error must still be recognised by its cause. The lookalike has the same message
// under another code, so a predicate that compared the message alone would fail here.
TEST(AmountErrors, RecognisedThroughWrapping) {
  platform::Error wrapped = ledgerAmountError().wrap("transfer");
  EXPECT_TRUE(isLedgerAmountError(wrapped));
  EXPECT_FALSE(isInvalidQORAmountError(wrapped));
  platform::Error lookalike(platform::ErrorCode::Parse,
                            "ledger amount must be a positive integer unit string");
  EXPECT_FALSE(isLedgerAmountError(lookalike));
  EXPECT_EQ(invalidQORAmountError().message(), "invalid QOR amount");
}

// parseBigInt does no trimming, so " 1" and "1 " are refused, unlike in the readers built on it
// that trim first. Leading zeros carry no octal meaning: "-0012" is -12.
TEST(ParseBigInt, Grammar) {
  EXPECT_EQ(parseBigInt("-0012")->str(), "-12");
  EXPECT_EQ(parseBigInt("+0")->str(), "0");
  EXPECT_EQ(parseBigInt("000000000000000000000000000000000000001")->str(), "1");
  // A refusal must come back as an empty optional; an exception from any of these texts would fail
  // the test.
  for (const char* bad : {"", "+", "-", " 1", "1 ", "0x1", "1.0", "1e2", "--1"}) {
    EXPECT_FALSE(parseBigInt(bad)) << bad;
  }
}

}  // namespace
}  // namespace meshd::frame
