// Token amounts: QOR texts with up to nine decimals, unit texts and big integers.
// One QOR is 10^9 units; public transfers move multiples of 10 units. Units are
// computed with arbitrary-precision integers, never with floating point, and
// conversions cut surplus decimals instead of rounding (except the strict
// reader, which refuses them).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

using BigInt = boost::multiprecision::cpp_int;

inline constexpr int kInternalDecimals = 9;
inline constexpr int64_t kUnitsPerQOR = 1000000000;
inline constexpr int kPublicTransferDecimals = 8;
inline constexpr int64_t kPublicTransferQuantumUnits = 10;

// The two shared amount errors. Callers recognise them with the predicates
// below, which also look through wrapped causes.
const platform::Error& invalidQORAmountError();  // "invalid QOR amount"
const platform::Error& ledgerAmountError();      // "ledger amount must be a positive integer unit string"
bool isInvalidQORAmountError(const platform::Error& e);
bool isLedgerAmountError(const platform::Error& e);

// The public transfer precision failure, answered as a 400 by the transfer routes.
struct amountPrecisionError {
  std::string Code = "AMOUNT_PRECISION_INVALID";
  std::string Message = "amount must use public transfer precision";
  // {"internal_decimals": 9, "public_transfer_decimals": 8, "public_transfer_quantum_units": 10}
  platform::json::Json Details = platform::json::Json::obj({
      {"internal_decimals", kInternalDecimals},
      {"public_transfer_decimals", kPublicTransferDecimals},
      {"public_transfer_quantum_units", kPublicTransferQuantumUnits},
  });

  // {"code", "message", "details"} in this order.
  platform::json::Json toJson() const;
};

// Strict reader of configured prices, fees and transfer amounts: digits, an
// optional point followed by digits, at most nine significant decimals (further
// digits must be 0). No sign, exponent, comma or inner space.
platform::Result<BigInt> parseQORAmountUnits(std::string_view amount);

// parseQORAmountUnits, then the units must be a multiple of the transfer
// quantum; any failure (also a text that is no amount) is the precision error.
std::expected<BigInt, amountPrecisionError> validatePublicTransferAmount(std::string_view amount);

// Lenient reader of stored amounts and filters: "," as the point, an optional
// "-", decimals past the ninth cut. Gives signed units text; "0" for empty.
platform::Result<std::string> decimal9ToUnitsString(std::string_view amount);

// Units text (optional sign, leading zeros allowed) as QOR with nine decimals;
// "0.000000000" when unreadable.
std::string formatUnitsToDecimal9(std::string_view units);

// Formats a QOR text with exactly nine decimals, cutting surplus ones; the text
// is not validated.
std::string formatDecimal9(std::string_view amount);

// Canonical non-negative integer text; "0" for anything unusable or negative.
std::string normalizeIntegerString(std::string_view text);

// Units of a QOR amount or, failing that, of a plain unit count: "5" is 5 QOR,
// "+5" is 5 units. Empty and "network_config_required" give "0".
std::string financeUnitsFromQOR(std::string_view text);

// normalizeIntegerString read as a big integer: 0 for anything unusable.
BigInt financeBig(std::string_view text);

// Trimmed, empty as 0, an optional sign; nothing when unreadable or negative.
std::optional<BigInt> parseNonNegativeBigInt(std::string_view text);

// The text exactly as given must be one or more ASCII digits.
std::optional<BigInt> parseNonNegativeUnits(std::string_view text);
// Whether parseNonNegativeUnits reads a number above 0.
bool positiveUnitsText(std::string_view text);

// Trimmed digits greater than 0, else the ledger amount error.
platform::Result<BigInt> positiveUnits(std::string_view text);

// Trimmed signed integer (empty as 0), else the ledger amount error.
platform::Result<BigInt> signedUnits(std::string_view text);

// A base-10 big integer: optional "+" or "-", then one or more ASCII digits
// (leading zeros allowed). Nothing for any other text; never throws.
std::optional<BigInt> parseBigInt(std::string_view text);

}  // namespace meshd::frame
