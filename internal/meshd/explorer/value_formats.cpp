/*
 * Turns stored column texts into public JSON values, and request texts into units, dates and
 * microseconds for queries. A transaction row has two forms, a Json value and text appended
 * straight to a buffer; both take their times through publicMicroSeconds and putPublicSeconds, so
 * the two agree. publicMicroSeconds decides whether a time can be shown at all, and
 * putPublicSeconds relies on that range without checking it. Times, dates and memo ids that are
 * blank or unreadable come back as null or nullopt, not as errors. Nothing is kept between calls,
 * but the daily dates and the coupon status read the system clock.
 */
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/json/writer.h"

namespace meshd::explorer {

namespace chr = std::chrono;

namespace {

// The last second of 9999-12-31: later instants have no four-digit year.
constexpr int64_t kLastFourDigitYearSecond = 253402300799;

// Empty text is refused, so a caller may convert a true result without a length check of its own.
// Signs fail too, which sends "+1000000" to the big integer reading.
bool isDigitText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The width of "YYYY-MM-DDTHH:MM:SS+00:00".
constexpr size_t kPublicTimeWidth = 25;

// Only seconds 1 to kLastFourDigitYearSecond come here, so every field has its
// fixed width: written digit by digit (every row of a page has its time).
void putPublicSeconds(char* out, int64_t seconds) {
  const chr::sys_seconds t{chr::seconds(seconds)};
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  // Subtracting the floored day leaves 0 to 86399 seconds, so the three clock fields are in range
  // and carry no sign.
  const chr::hh_mm_ss hms{t - day};
  constexpr std::string_view kPattern = "0000-00-00T00:00:00+00:00";
  static_assert(kPattern.size() == kPublicTimeWidth);
  // The pattern supplies the separators and the fixed UTC offset; the calls below overwrite its
  // other digits. Exactly 25 characters are written and no terminator, so the caller must provide
  // that room.
  kPattern.copy(out, kPublicTimeWidth);
  // Fills the field from its right end, which pads with zeros: put(5, 2, 2) writes '2' at 6, then
  // '0' at 5. A value wider than its field would lose its leading digits.
  const auto put = [out](size_t at, size_t width, int64_t v) {
    for (size_t i = width; i-- > 0; v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, static_cast<int>(ymd.year()));
  put(5, 2, static_cast<unsigned>(ymd.month()));
  put(8, 2, static_cast<unsigned>(ymd.day()));
  put(11, 2, hms.hours().count());
  put(14, 2, hms.minutes().count());
  put(17, 2, hms.seconds().count());
}

// The whole seconds of a microsecond text when they have a public time: not
// empty, 0, under one second or past the year 9999.
std::optional<int64_t> publicMicroSeconds(std::string_view micros) {
  const std::string_view t = frame::trimSpace(micros);
  if (t.empty() || t == "0") return std::nullopt;
  // Plain digits that fit in 64 bits (every stored time) need no big integer.
  if (t.size() <= 18 && isDigitText(t)) {
    // Eighteen digits reach at most 999999999999999999, well under the 64-bit limit of about
    // 9.2e18, so this loop cannot overflow. Nineteen digits could.
    int64_t v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    // The fraction is cut: 1500000 gives 1, while 999999 gives 0 and is refused by the next test.
    // That test also catches "000", which passes the "0" check above.
    const int64_t seconds = v / 1000000;
    if (seconds < 1 || seconds > kLastFourDigitYearSecond) return std::nullopt;
    return seconds;
  }
  // Reached by signed texts, by longer ones such as those with many leading zeros, and by anything
  // that is no number.
  auto v = frame::parseBigInt(t);
  if (!v || *v <= 0) return std::nullopt;
  // The range is tested while the value is still a big integer, so the narrowing at the end cannot
  // lose digits.
  const frame::BigInt seconds = *v / 1000000;
  if (seconds < 1 || seconds > frame::BigInt(kLastFourDigitYearSecond)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

// Lets the row writer skip a copy when the hash is lower case already.
bool hasUpperASCII(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// YYYY-MM-DD of a real calendar day.
std::optional<chr::sys_days> readCalendarDate(std::string_view s) {
  // Length, dashes and digits are settled first because std::stoi throws on text that does not
  // start with a number.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!isDigitText(s.substr(0, 4)) || !isDigitText(s.substr(5, 2)) || !isDigitText(s.substr(8, 2)))
    return std::nullopt;
  const chr::year_month_day ymd{chr::year(std::stoi(std::string(s.substr(0, 4)))),
                                chr::month(static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))))),
                                chr::day(static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2)))))};
  // Without this test 2024-02-30 would convert to 2024-03-01, since sys_days carries surplus days
  // into the next month.
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm).
bool looksRFC3339WithZone(std::string_view s) {
  // Nineteen characters of date and time plus at least one of zone make 20, so index 19 is there
  // to read below.
  if (s.size() < 20 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  if (!readCalendarDate(s.substr(0, 10))) return false;
  for (size_t i : {11u, 12u, 14u, 15u, 17u, 18u})
    if (s[i] < '0' || s[i] > '9') return false;
  size_t i = 19;
  if (s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A dot must be followed by at least one digit.
    if (j == i + 1) return false;
    i = j;
  }
  // When the fraction runs to the end of the text the zone is empty and fails both tests. This
  // checks shape, not values: an hour of 99 passes here and is left to the parser.
  std::string_view zone = s.substr(i);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         isDigitText(zone.substr(1, 2)) && isDigitText(zone.substr(4, 2));
}

// The ranges are spelled out in ASCII, so the answer does not depend on the locale as isalnum
// would.
bool zkMemoIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

}  // namespace

Json explorerPublicDBTime(std::string_view text) {
  if (frame::trimSpace(text).empty()) return Json();
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

Json explorerFormatMicroTimestamp(std::string_view micros) {
  const auto seconds = publicMicroSeconds(micros);
  if (!seconds) return Json();
  std::string out(kPublicTimeWidth, '0');
  putPublicSeconds(out.data(), *seconds);
  return Json(std::move(out));
}

// The direction key is present only when there is a viewer. A change to the members or their order
// must be made in explorerAppendPublicTransactionRow too, since both must give the same JSON.
Json explorerPublicTransactionRow(std::string_view hash, std::string_view sender, std::string_view receiver,
                                  std::string_view units, std::string_view microTime, std::string_view memo,
                                  std::string_view viewerWalletID) {
  // Members go in in key order, each at the end: a page builds many rows, and a
  // lookup per member (or a copy per value) was most of its cost.
  platform::json::Object row;
  auto add = [&row](std::string_view key, Json value) { row.emplace_hint(row.end(), key, std::move(value)); };
  add("amount", frame::formatUnitsToDecimal9(units));
  add("amount_units", Json(units));
  add("created_at", explorerFormatMicroTimestamp(microTime));
  if (!viewerWalletID.empty()) {
    // Stays null when the viewer is on neither side. "self" has to be tested first, because a
    // transfer to oneself also matches the test for "in".
    Json direction;
    if (sender == viewerWalletID && receiver == viewerWalletID)
      direction = "self";
    else if (receiver == viewerWalletID)
      direction = "in";
    else if (sender == viewerWalletID)
      direction = "out";
    add("direction", std::move(direction));
  }
  const std::string_view trimmedMemo = frame::trimSpace(memo);
  add("memo", trimmedMemo.empty() ? Json() : Json(trimmedMemo));
  add("receiver", Json(receiver));
  add("sender", Json(sender));
  add("tx_hash", frame::asciiLower(hash));
  return Json(std::move(row));
}

// Appends one object to out and leaves what is there, so a caller can build a whole array in one
// buffer. Commas between rows are the caller's to add.
void explorerAppendPublicTransactionRow(std::string& out, std::string_view hash, std::string_view sender,
                                        std::string_view receiver, std::string_view units,
                                        std::string_view microTime, std::string_view memo,
                                        std::string_view viewerWalletID) {
  using namespace std::string_view_literals;
  // writeJSON's escaping, members in the key order the value would have.
  const platform::json::EscapeOptions esc{};
  const auto quoted = [&out, &esc](std::string_view s) { platform::json::append_quoted(out, s, esc); };
  out.append("{\"amount\":"sv);
  quoted(frame::formatUnitsToDecimal9(units));
  out.append(",\"amount_units\":"sv);
  quoted(units);
  if (const auto seconds = publicMicroSeconds(microTime)) {
    constexpr std::string_view kKey = ",\"created_at\":\"";
    // Room for the key, the 25 characters of time and the closing quote. There is no terminator,
    // hence the explicit size in the append; digits and punctuation need no escaping.
    char text[kKey.size() + kPublicTimeWidth + 1];
    kKey.copy(text, kKey.size());
    putPublicSeconds(text + kKey.size(), *seconds);
    text[sizeof text - 1] = '"';
    out.append(text, sizeof text);
  } else {
    out.append(",\"created_at\":null"sv);
  }
  if (!viewerWalletID.empty()) {
    if (sender == viewerWalletID && receiver == viewerWalletID)
      out.append(",\"direction\":\"self\""sv);
    else if (receiver == viewerWalletID)
      out.append(",\"direction\":\"in\""sv);
    else if (sender == viewerWalletID)
      out.append(",\"direction\":\"out\""sv);
    else
      out.append(",\"direction\":null"sv);
  }
  const std::string_view trimmedMemo = frame::trimSpace(memo);
  if (trimmedMemo.empty()) {
    out.append(",\"memo\":null"sv);
  } else {
    out.append(",\"memo\":"sv);
    quoted(trimmedMemo);
  }
  out.append(",\"receiver\":"sv);
  quoted(receiver);
  out.append(",\"sender\":"sv);
  quoted(sender);
  out.append(",\"tx_hash\":"sv);
  // The page selects the hash lower-cased already.
  if (hasUpperASCII(hash))
    quoted(frame::asciiLower(hash));
  else
    quoted(hash);
  out.push_back('}');
}

Json explorerPublicWalletRow(const explorerWalletRow& row) {
  return Json::obj({{"wallet_id", row.WalletID},
                    {"balance", frame::formatDecimal9(row.Balance)},
                    {"updated_at", explorerPublicDBTime(row.UpdatedAt)},
                    {"sent_count", row.SentCount},
                    {"received_count", row.ReceivedCount},
                    {"transactions_count", row.SentCount + row.ReceivedCount}});
}

Json explorerPublicZKCouponRow(std::string_view id, std::string_view publicKey, std::string_view algorithm,
                               std::string_view cryptoProfile, std::string_view balance,
                               std::string_view createdAt, std::string_view expiresAt,
                               std::string_view lastBillingDate, std::string_view paymentVerifiedAt,
                               int64_t paymentsCount, std::string_view paymentsSum, int64_t blocksCount,
                               int64_t activeBlocksCount) {
  // An expiry that is blank or cannot be parsed leaves the coupon expired. The exact instant of
  // expiry still counts as active.
  std::string status = "expired";
  if (auto exp = frame::explorerParseDBTime(expiresAt); exp && *exp >= chr::system_clock::now())
    status = "active";
  const std::string billing(frame::trimSpace(lastBillingDate));
  return Json::obj({{"zk_id", std::string(id)},
                    {"public_key", std::string(publicKey)},
                    {"public_key_algorithm", std::string(algorithm)},
                    {"crypto_profile", std::string(cryptoProfile)},
                    {"balance", frame::formatDecimal9(balance)},
                    {"status", status},
                    {"created_at", explorerPublicDBTime(createdAt)},
                    {"expires_at", explorerPublicDBTime(expiresAt)},
                    {"last_billing_date", billing.empty() ? Json() : Json(billing)},
                    {"payment_verified_at", explorerPublicDBTime(paymentVerifiedAt)},
                    {"payments_count", paymentsCount},
                    {"payments_sum", frame::formatDecimal9(paymentsSum)},
                    {"blocks_count", blocksCount},
                    {"active_blocks_count", activeBlocksCount}});
}

// Each comma is read as a decimal point, never as a thousands separator: "1,234" means 1.234. The
// conversion to units serves here as a validity check and its result is dropped; text that passes
// is returned with nine decimals, so "1,23456789012" gives "1.234567890".
std::string explorerPayloadDecimal(const Json& payload, std::initializer_list<std::string_view> keys) {
  std::string text = frame::explorerPayloadString(payload, keys);
  for (char& c : text)
    if (c == ',') c = '.';
  if (text.empty()) return {};
  if (!frame::decimal9ToUnitsString(text)) return {};
  return frame::formatDecimal9(text);
}

// An empty result stands both for no input and for text that is not an amount, so callers cannot
// tell the two apart.
std::string explorerDecimalToUnits(std::string_view text) {
  if (text.empty()) return {};
  auto units = frame::decimal9ToUnitsString(text);
  return units ? *units : std::string();
}

std::optional<int64_t> explorerDateToMicros(std::string_view text, bool end) {
  const std::string_view t = frame::trimSpace(text);
  if (t.empty()) return std::nullopt;
  if (auto day = readCalendarDate(t)) {
    int64_t micros = chr::duration_cast<chr::microseconds>(day->time_since_epoch()).count();
    // One day less one microsecond (86400000000 - 1), which makes the end bound the last
    // microsecond of that day. A full timestamp ignores the end flag and is taken as the instant
    // it names.
    if (end) micros += 86399999999;
    return micros;
  }
  // The shape is checked first because explorerParseDBTime also reads database forms, such as a
  // space in place of the T, which are not accepted here.
  if (!looksRFC3339WithZone(t)) return std::nullopt;
  auto at = frame::explorerParseDBTime(t);
  if (!at) return std::nullopt;
  // Flooring rounds towards the past on both sides of 1970, where a plain cast would round earlier
  // instants up.
  return chr::floor<chr::microseconds>(at->time_since_epoch()).count();
}

std::string explorerUTCDateDaysAgo(int64_t n) {
  const auto today = chr::floor<chr::days>(chr::system_clock::now());
  const chr::year_month_day ymd{today - chr::days(n)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Oldest day first, ending today; n of 1 gives today alone, and 0 or less an empty array.
Json explorerEmptyDailySeries(int64_t n) {
  Json out = Json::array();
  for (int64_t i = n - 1; i >= 0; --i)
    out.push_back(Json::obj({{"date", explorerUTCDateDaysAgo(i)}, {"count", 0}, {"amount", "0.000000000"}}));
  return out;
}

Json explorerNullableInt(std::string_view text) {
  auto v = frame::parseDecimalInt64(frame::trimSpace(text));
  return v ? Json(*v) : Json();
}

// Blank is null here, unlike in a transaction row, where blank units read as "0.000000000".
Json explorerNullableUnits(std::string_view text) {
  const std::string_view t = frame::trimSpace(text);
  if (t.empty()) return Json();
  return Json(frame::formatUnitsToDecimal9(t));
}

// Needs the four-character prefix, case included, and twelve more characters, hence 16. Whatever
// follows the id is ignored.
Json explorerMemoZKID(std::string_view memo) {
  const std::string_view t = frame::trimSpace(memo);
  if (t.size() < 16 || t.substr(0, 4) != "zk01") return Json();
  const std::string_view id = t.substr(4, 12);
  for (char c : id)
    if (!zkMemoIDChar(c)) return Json();
  return Json(std::string(id));
}

// Capital digits are refused, so the text must be lower-cased beforehand. The two lengths are 16
// and 32 bytes in hex.
bool explorerIsTxHash(std::string_view text) {
  if (text.size() != 32 && text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace meshd::explorer
