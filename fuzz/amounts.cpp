// The token amount readers and formatters on any text. Units read by the
// strict reader format as nine decimals that read back to the same units (by
// both readers); the lenient reader's units do the same and match
// formatDecimal9 of the text; the public transfer check is the strict reader
// plus the quantum; the integer readers agree with one another; every
// formatter gives its fixed shape whatever it is handed.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/decimal9_units.h"

namespace frame = meshd::frame;
using frame::BigInt;
using meshd::fuzz::shown;

namespace {

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0" or digits without a leading zero.
bool canonicalNonNegative(std::string_view s) {
  return digitsOnly(s) && (s == "0" || s.front() != '0');
}

bool canonicalSigned(std::string_view s) {
  if (s.starts_with('-')) {
    s.remove_prefix(1);
    return canonicalNonNegative(s) && s != "0";
  }
  return canonicalNonNegative(s);
}

// -?digits.nine digits, and never a negative zero.
bool decimal9Shape(std::string_view s) {
  if (s == "-0.000000000") return false;
  if (s.starts_with('-')) s.remove_prefix(1);
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  return canonicalNonNegative(s.substr(0, dot)) && s.size() - dot - 1 == 9 && digitsOnly(s.substr(dot + 1));
}

void checkText(std::string_view t) {
  const std::string q = shown(t);

  auto strict = frame::parseQORAmountUnits(t);
  if (strict) {
    FUZZ_CHECK(*strict >= 0, "strict reader gave negative units: " + q);
    const std::string units = strict->str();
    const std::string d9 = frame::formatUnitsToDecimal9(units);
    FUZZ_CHECK(decimal9Shape(d9), "formatUnitsToDecimal9 shape: " + shown(d9));
    auto again = frame::parseQORAmountUnits(d9);
    FUZZ_CHECK(again && *again == *strict, "strict units do not survive formatting: " + q + " -> " + d9);
    auto lenient = frame::decimal9ToUnitsString(t);
    FUZZ_CHECK(lenient && *lenient == units, "lenient reader disagrees with strict on a strict amount: " + q);
  } else {
    FUZZ_CHECK(frame::isInvalidQORAmountError(strict.error()),
               "strict reader error: " + strict.error().message());
  }

  auto pub = frame::validatePublicTransferAmount(t);
  FUZZ_CHECK(pub.has_value() == (strict && *strict % 10 == 0),
             "public transfer check is not strict + quantum: " + q);
  if (pub) FUZZ_CHECK(*pub == *strict, "public transfer units differ: " + q);
  if (!pub) FUZZ_CHECK(pub.error().Code == "AMOUNT_PRECISION_INVALID", pub.error().Code);

  auto lenient = frame::decimal9ToUnitsString(t);
  const std::string f9 = frame::formatDecimal9(t);
  if (lenient) {
    FUZZ_CHECK(canonicalSigned(*lenient), "lenient units text shape: " + shown(*lenient) + " from " + q);
    const std::string d9 = frame::formatUnitsToDecimal9(*lenient);
    FUZZ_CHECK(decimal9Shape(d9), "formatUnitsToDecimal9 shape: " + shown(d9));
    auto again = frame::decimal9ToUnitsString(d9);
    FUZZ_CHECK(again && *again == *lenient, "lenient units do not survive formatting: " + q + " -> " + d9);
    FUZZ_CHECK(f9 == d9, "formatDecimal9 differs from the formatted units: " + q + ": " + f9 + " vs " + d9);
  } else {
    FUZZ_CHECK(frame::isLedgerAmountError(lenient.error()),
               "lenient reader error: " + lenient.error().message());
  }

  FUZZ_CHECK(decimal9Shape(frame::formatUnitsToDecimal9(t)), "formatUnitsToDecimal9 of any text: " + q);

  // The integer readers.
  const std::string norm = frame::normalizeIntegerString(t);
  FUZZ_CHECK(canonicalNonNegative(norm), "normalizeIntegerString shape: " + shown(norm));
  FUZZ_CHECK(frame::financeBig(t) == BigInt(norm), "financeBig is not normalizeIntegerString: " + q);
  auto nonneg = frame::parseNonNegativeBigInt(t);
  FUZZ_CHECK(norm == (nonneg ? nonneg->str() : "0"),
             "normalizeIntegerString vs parseNonNegativeBigInt: " + q);
  auto big = frame::parseBigInt(t);
  auto signedU = frame::signedUnits(t);
  if (big) FUZZ_CHECK(signedU && *signedU == *big, "signedUnits refuses a big integer: " + q);
  if (nonneg) FUZZ_CHECK(*nonneg >= 0, "parseNonNegativeBigInt gave a negative value: " + q);
  auto units = frame::parseNonNegativeUnits(t);
  if (units) {
    FUZZ_CHECK(digitsOnly(t) && *units >= 0, "parseNonNegativeUnits took a text that is not digits: " + q);
    auto pos = frame::positiveUnits(t);
    FUZZ_CHECK(pos.has_value() == (*units > 0), "positiveUnits vs parseNonNegativeUnits: " + q);
  }
  if (auto pos = frame::positiveUnits(t)) FUZZ_CHECK(*pos > 0, "positiveUnits not positive: " + q);
  (void)frame::financeUnitsFromQOR(t);

  // The faucet reader: positive units, the lenient reader's value for a plain
  // amount (no sign, at most nine decimals).
  auto faucet = meshd::wallets::decimal9ToUnits(t);
  if (faucet) FUZZ_CHECK(*faucet > 0, "faucet units not positive: " + q);
  if (lenient && t.find_first_of("+-") == std::string_view::npos) {
    std::string c(t);
    for (char& ch : c)
      if (ch == ',') ch = '.';
    const std::string_view trimmed = frame::trimSpace(c);
    const auto dot = trimmed.find('.');
    const bool nine = dot == std::string_view::npos || trimmed.size() - dot - 1 <= 9;
    if (nine && BigInt(*lenient) > 0)
      FUZZ_CHECK(faucet && *faucet == BigInt(*lenient), "faucet reader refuses a plain amount: " + q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // big integers of any length are fine; this only keeps runs fast
  checkText(meshd::fuzz::asText(data, size));
  return 0;
}
