/*
 * Turns amount texts into integer units and back by moving the decimal point within a digit
 * string. The amount readers split the text at the point, pad the fraction to nine digits and join
 * both parts; digitsToBig builds the number where a BigInt is wanted. Strict readers report one of
 * two shared errors or nothing, while the finance and formatting helpers fall back to zero or pass
 * the text through. The plain integer readers share parseBigInt or the bare digit check, and
 * differ in how they treat blanks, signs and empty text.
 */
#include "meshd/frame/amounts.h"

#include <algorithm>

#include "meshd/frame/text.h"

namespace meshd::frame {

namespace {

using platform::Error;
using platform::ErrorCode;

// True for an empty text as well, so a caller that needs at least one digit must test for
// emptiness itself.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text of zeros gives an empty view, which digitsToBig reads as 0. The view points into the
// caller's text.
std::string_view stripLeadingZeros(std::string_view digits) {
  size_t i = 0;
  while (i < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

// Digits to a big integer. Built by hand: the string constructor of cpp_int
// reads a leading 0 as octal and throws on bad input.
BigInt digitsToBig(std::string_view digits) {
  static constexpr uint64_t kChunkScale = 1000000000000000000ull;  // 10^18
  BigInt v = 0;
  // The short chunk goes first, so that each later one has exactly 18 digits and the same scale
  // fits them all: 20 digits are read as 2, then 18. Any 18 digits fit in 64 bits, so the chunk
  // sum can't overflow.
  size_t first = digits.size() % 18;
  auto chunk = [](std::string_view part) {
    uint64_t x = 0;
    for (char c : part) x = x * 10 + static_cast<uint64_t>(c - '0');
    return x;
  };
  if (first > 0) v = chunk(digits.substr(0, first));
  for (size_t i = first; i < digits.size(); i += 18) {
    v *= kChunkScale;
    v += chunk(digits.substr(i, 18));
  }
  return v;
}

std::string replaceCommas(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), ',', '.');
  return out;
}

// Units text of a token amount, or "" when the text is empty or unreadable.
std::string explorerDecimalToUnits(std::string_view text) {
  // Tested first because decimal9ToUnitsString answers "0" for a blank text, which would look like
  // a real amount to the caller.
  if (trimSpace(text).empty()) return {};
  auto units = decimal9ToUnitsString(text);
  if (!units) return {};
  return *units;
}

}  // namespace

const platform::Error& invalidQORAmountError() {
  static const Error e(ErrorCode::InvalidArgument, "invalid QOR amount");
  return e;
}

const platform::Error& ledgerAmountError() {
  static const Error e(ErrorCode::InvalidArgument, "ledger amount must be a positive integer unit string");
  return e;
}

bool isInvalidQORAmountError(const platform::Error& e) {
  return platform::wraps(e, invalidQORAmountError());
}
bool isLedgerAmountError(const platform::Error& e) {
  return platform::wraps(e, ledgerAmountError());
}

platform::json::Json amountPrecisionError::toJson() const {
  return platform::json::Json::rec({{"code", Code}, {"message", Message}, {"details", Details}});
}

std::optional<BigInt> parseBigInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves an empty text here, and allDigits alone would accept it.
  if (text.empty() || !allDigits(text)) return std::nullopt;
  BigInt v = digitsToBig(stripLeadingZeros(text));
  if (neg) v = -v;
  return v;
}

platform::Result<BigInt> parseQORAmountUnits(std::string_view amount) {
  auto invalid = [] { return std::unexpected(invalidQORAmountError()); };
  std::string_view s = trimSpace(amount);
  // Refuses even "-0". A leading "+" gets past this line and fails at the digit check of the whole
  // part.
  if (s.empty() || s.front() == '-' || s.find_first_of("eE") != std::string_view::npos) return invalid();
  std::string_view whole = s;
  std::string_view frac;
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    // Turns away "5." for its empty fraction and "1.2.3" because its fraction still holds a point.
    if (frac.empty() || !allDigits(frac)) return invalid();
  }
  if (whole.empty() || !allDigits(whole)) return invalid();
  if (frac.size() > kInternalDecimals) {
    if (frac.substr(kInternalDecimals).find_first_not_of('0') != std::string_view::npos) return invalid();
    frac = frac.substr(0, kInternalDecimals);
  }
  // "2.25" becomes "2", "25" and seven zeros, which is 2250000000 units.
  std::string digits(whole);
  digits.append(frac);
  digits.append(kInternalDecimals - frac.size(), '0');
  return digitsToBig(stripLeadingZeros(digits));
}

std::expected<BigInt, amountPrecisionError> validatePublicTransferAmount(std::string_view amount) {
  auto units = parseQORAmountUnits(amount);
  // The order matters, as units may be read just when parsing succeeded. An amount of 5 units
  // leaves a remainder and is refused; 10 units pass, and so does 0.
  if (!units || *units % kPublicTransferQuantumUnits != 0) return std::unexpected(amountPrecisionError{});
  return std::move(*units);
}

platform::Result<std::string> decimal9ToUnitsString(std::string_view amount) {
  std::string replaced = replaceCommas(amount);
  std::string_view s = trimSpace(replaced);
  if (s.empty()) return std::string("0");
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s;
  std::string_view frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  // A missing whole part counts as zero, so ".5" is 500000000 units, and "." or a lone "-" is 0.
  if (whole.empty()) whole = "0";
  if (!allDigits(whole) || !allDigits(frac)) return std::unexpected(ledgerAmountError());
  if (frac.size() > kInternalDecimals) frac = frac.substr(0, kInternalDecimals);
  std::string digits(whole);
  digits.append(frac);
  digits.append(kInternalDecimals - frac.size(), '0');
  std::string units(stripLeadingZeros(digits));
  // Zero returns before the sign is put back, so "-0" gives "0" and no negative zero gets out.
  if (units.empty()) return std::string("0");
  if (neg) units.insert(units.begin(), '-');
  return units;
}

std::string formatUnitsToDecimal9(std::string_view units) {
  std::string_view s = trimSpace(units);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !allDigits(s)) return "0.000000000";
  std::string digits(stripLeadingZeros(s));
  if (digits.empty()) return "0.000000000";
  // Pads to ten digits so that one stands before the point: "12" becomes "0000000012" and prints
  // as 0.000000012.
  if (digits.size() <= kInternalDecimals) digits.insert(0, kInternalDecimals + 1 - digits.size(), '0');
  size_t split = digits.size() - kInternalDecimals;
  std::string out = neg ? "-" : "";
  out.append(digits, 0, split);
  out.push_back('.');
  out.append(digits, split, std::string::npos);
  return out;
}

std::string formatDecimal9(std::string_view amount) {
  std::string replaced = replaceCommas(amount);
  std::string_view s = trimSpace(replaced);
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s;
  std::string_view frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  whole = stripLeadingZeros(whole);
  if (whole.empty()) whole = "0";
  std::string fraction(frac.substr(0, std::min<size_t>(frac.size(), kInternalDecimals)));
  fraction.append(kInternalDecimals - fraction.size(), '0');
  // Judged after the cut, so "-0.0000000001" prints as 0.000000000 without a sign.
  if (whole == "0" && fraction == "000000000") neg = false;
  std::string out = neg ? "-" : "";
  out.append(whole);
  out.push_back('.');
  out.append(fraction);
  return out;
}

std::optional<BigInt> parseNonNegativeBigInt(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return BigInt(0);
  auto v = parseBigInt(s);
  // Tests the value and not the sign, so "-0" is accepted as 0.
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::string normalizeIntegerString(std::string_view text) {
  auto v = parseNonNegativeBigInt(trimSpace(text));
  if (!v) return "0";
  return v->str();
}

std::string financeUnitsFromQOR(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty() || s == "network_config_required") return "0";
  // The decimal reader goes first and so decides for texts that both readers accept. It refuses a
  // leading "+", which is how "+5" reaches normalizeIntegerString. A negative amount keeps its
  // sign on this path: "-1" gives "-1000000000".
  if (std::string units = explorerDecimalToUnits(s); !units.empty()) return units;
  return normalizeIntegerString(s);
}

BigInt financeBig(std::string_view text) {
  // normalizeIntegerString gives canonical digits, which always read back.
  return parseBigInt(normalizeIntegerString(text)).value_or(BigInt(0));
}

std::optional<BigInt> parseNonNegativeUnits(std::string_view text) {
  if (text.empty() || !allDigits(text)) return std::nullopt;
  return digitsToBig(stripLeadingZeros(text));
}

bool positiveUnitsText(std::string_view text) {
  auto n = parseNonNegativeUnits(text);
  return n && *n > 0;
}

platform::Result<BigInt> positiveUnits(std::string_view text) {
  auto v = parseNonNegativeUnits(trimSpace(text));
  // A sign already fails the digit check, so the comparison is there to turn away zero.
  if (!v || *v <= 0) return std::unexpected(ledgerAmountError());
  return std::move(*v);
}

platform::Result<BigInt> signedUnits(std::string_view text) {
  std::string_view s = trimSpace(text);
  // parseBigInt refuses an empty text, so the zero for a blank one has to be given here.
  if (s.empty()) return BigInt(0);
  auto v = parseBigInt(s);
  if (!v) return std::unexpected(ledgerAmountError());
  return std::move(*v);
}

}  // namespace meshd::frame
