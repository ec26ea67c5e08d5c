#include "meshd/wallets/decimal9_units.h"

#include <algorithm>
#include <string>

#include "meshd/frame/text.h"

namespace meshd::wallets {

platform::Result<frame::BigInt> decimal9ToUnits(std::string_view amount) {
  std::string text(amount);
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  std::string_view t = frame::trimSpace(text);
  if (t.empty()) return std::unexpected(frame::ledgerAmountError());
  std::string_view whole = t;
  std::string_view fraction;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    whole = t.substr(0, dot);
    fraction = t.substr(dot + 1);
  }
  if (whole.starts_with('-') || fraction.size() > 9) return std::unexpected(frame::ledgerAmountError());
  std::string digits(whole.empty() ? std::string_view("0") : whole);
  digits += fraction;
  digits.append(9 - fraction.size(), '0');
  std::string_view number = digits;
  number.remove_prefix(std::min(number.find_first_not_of('0'), number.size()));
  if (number.empty()) number = "0";
  // parseBigInt reads an optional sign and digits only, so anything else that
  // slipped into the two parts (a second point, letters, white space) fails here.
  auto units = frame::parseBigInt(number);
  if (!units || *units <= 0) return std::unexpected(frame::ledgerAmountError());
  return *units;
}

}  // namespace meshd::wallets
