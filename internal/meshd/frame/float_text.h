// Float texts: the default text a float is written as, the reader of float
// texts that loose values go through, and rounding to decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshd::frame {

// The default float text: shortest round-trip digits, plain for decimal
// exponents -4..5, else 1e+06 style; NaN, +Inf, -Inf.
std::string defaultFloatText(double x);

// A float text as the usual decimal reader takes it: an optional sign, digits
// with at most one point, an optional exponent; "inf", "infinity" and "nan" in
// any case; hexadecimal with a required "p" exponent; "_" between digits.
// Nothing on a syntax error or a value beyond the float range.
std::optional<double> parseFloatText(std::string_view s);

// x rounded to n decimals, halves away from zero; a negative n counts as 0.
double roundFloat(int n, double x);

}  // namespace meshd::frame
