/*
 * Turns the configuration parts of a market request into values fit for the market row.
 * marketApplyObjects drives the flow: for official_bot, payment_adapters, defaults and
 * official_strategy it may fill an empty object from the environment on init, then
 * marketPatchObject merges the request over it and hands the result to that object's normaliser,
 * which checks and rebuilds it. Metadata is merged last and has no normaliser. Strictness comes
 * from the row's status, so the status must be set before the call. The first failure ends the
 * work, and the objects handled before it stay changed in the row.
 */
#include "meshd/markets/config_objects.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <re2/re2.h>

#include <charconv>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/markets/field_rules.h"
#include "platform/json/reader.h"

namespace meshd::markets {

namespace {

// A missing key reads as JSON null, so the readers below report it like a wrong value. The
// reference points into the object or at a shared static, so it must not outlive the object.
const Json& mktObjMember(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* v = object.find(key);
  return v ? *v : kNull;
}

// The whole text must be one integer that fits int64: "12a", "1.5" and an overflowing number give
// nullopt. from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
std::optional<int64_t> mktParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

// A variable that is unset or holds only blanks gives the default, and the blanks around a real
// value are dropped.
std::string mktEnvText(const std::string& key, std::string_view def) {
  std::string v(frame::trimSpace(frame::envString(key, "")));
  return v.empty() ? std::string(def) : v;
}

}  // namespace

// Numbers count as true unless their text is empty or "0". Strings are trimmed and lower-cased
// first, so " TRUE " passes while "yes" fails. Null, arrays and objects fall through to the error.
mktResult<bool> marketRequireBool(const Json& value, std::string_view field, marketEarlier earlier) {
  if (earlier && !*earlier) return std::unexpected(earlier->error());
  if (value.is_bool()) return value.as_bool();
  if (value.is_number()) {
    std::string t = marketFieldText(value);
    return !(t.empty() || t == "0");
  }
  if (value.is_string()) {
    std::string t = frame::asciiLower(frame::trimSpace(value.as_string()));
    if (t == "1" || t == "t" || t == "true") return true;
    if (t == "0" || t == "f" || t == "false") return false;
  }
  return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " must be boolean");
}

// Goes by the value's text, so the string "56" reads like the number 56. An integer outside
// min..max gets the same message as a non-integer; the limits travel in the error's details. Both
// bounds are inclusive.
mktResult<int64_t> marketRequireInt(const Json& value, std::string_view field, int64_t min, int64_t max,
                                    marketEarlier earlier) {
  if (earlier && !*earlier) return std::unexpected(earlier->error());
  auto v = value.is_array() || value.is_object() ? std::nullopt : mktParseInt(marketFieldText(value));
  if (!v || *v < min || *v > max)
    return mktFail(400, "MARKET_FIELD_INVALID", std::string(field) + " must be integer",
                   Json::obj({{"field", std::string(field)}, {"min", min}, {"max", max}}));
  return *v;
}

// Returns the text itself, not a number, so no digit is lost to rounding. The pattern admits no
// sign, exponent or leading zero and at most 18 fraction digits: "0.5" and "60" pass, "060", "6e1"
// and ".5" fail.
mktResult<std::string> marketRequireDecimal(const Json& value, std::string_view field, marketEarlier earlier) {
  if (earlier && !*earlier) return std::unexpected(earlier->error());
  static const RE2 kDecimal(R"(^(0|[1-9]\d*)(?:\.\d{1,18})?$)");
  std::string t = value.is_array() || value.is_object() ? std::string() : marketFieldText(value);
  if (!RE2::FullMatch(t, kDecimal))
    return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " must be a decimal string");
  return t;
}

// Never fails: null or unreadable text gives def, and a readable integer is pulled to the nearer
// bound. With 1..16, 40 becomes 16 and -3 becomes 1. def itself is returned unclamped.
int64_t marketIntInRange(const Json& value, int64_t min, int64_t max, int64_t def) {
  if (value.is_null()) return def;
  auto v = mktParseInt(marketFieldText(value));
  if (!v) return def;
  return std::clamp(*v, min, max);
}

// The suffix is cut before the name is built, so "fee_wallet_id" and "fee" both read
// MARKET_FEE_WALLET_ID. An invalid wallet comes back as an empty string with false, never as the
// rejected text.
std::pair<std::string, bool> marketEnvWallet(std::string_view field) {
  std::string name(field);
  if (name.ends_with("_wallet_id")) name.resize(name.size() - std::string_view("_wallet_id").size());
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string v(frame::trimSpace(frame::envString("MARKET_" + name + "_WALLET_ID", "")));
  if (!marketWalletValid(v)) return {"", false};
  return {v, true};
}

// Splits on dashes and upper-cases each part: "qor-usdt" becomes "QOR / USDT Market".
std::string marketTitleFromID(std::string_view marketID) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dash = marketID.find('-', start);
    std::string part(marketID.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The test on start keeps the separator when the first part was empty and out is therefore
    // still empty, as for an id that begins with a dash.
    if (!out.empty() || start > 0) out += " / ";
    out += part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out + " Market";
}

// Text that is not a JSON array gives an empty list rather than an error. A list of strings only
// is returned as stored, empty strings included; one other element switches the whole list to
// conversion, which drops empties, so [1, "", "a"] gives "1" and "a".
std::vector<std::string> marketDecodeStringList(std::string_view text) {
  std::vector<std::string> out;
  auto v = platform::json::parse(text);
  if (!v || !v->is_array()) return out;
  bool allTexts = true;
  for (const Json& e : v->as_array()) allTexts = allTexts && e.is_string();
  for (const Json& e : v->as_array()) {
    if (allTexts) {
      out.push_back(e.as_string());
      continue;
    }
    std::string t = frame::valueToLegacyString(e);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Unparsable text and JSON of another kind, null included, become an empty object, so callers need
// no failure path.
Json marketDecodeObject(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

// Works on a copy, so base stays as it was. Only two objects under the same key merge further;
// arrays and scalars are replaced whole. A null in the patch is stored as null and does not remove
// the key.
Json marketDeepMerge(const Json& base, const Json& patch) {
  Json out = base.is_object() ? base : Json::object();
  if (!patch.is_object()) return out;
  for (const auto& [k, v] : patch.as_object()) {
    const Json* b = out.find(k);
    if (b && b->is_object() && v.is_object()) {
      // b points into out, but the right side of the assignment is evaluated first and the key
      // already exists, so it is still valid while the merge reads it.
      out[k] = marketDeepMerge(*b, v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

Json marketDefaultOfficialBot() {
  return Json::obj({{"bot_id", mktEnvText("MARKET_OFFICIAL_BOT_ID", "orvek-official-mm")},
                    {"name", mktEnvText("MARKET_OFFICIAL_BOT_NAME", "Orvek Official Market Maker")},
                    {"description", mktEnvText("MARKET_OFFICIAL_BOT_DESCRIPTION", "Official Orvek Market Maker bot.")},
                    {"seller_type", "official_bot"},
                    {"verified", true}});
}

// Without a configured contract there is no default adapter, and the result is an empty object.
Json marketDefaultPaymentAdapters() {
  const std::string contract = mktEnvText("MARKET_BSC_USDT_CONTRACT", "");
  if (contract.empty()) return Json::object();
  const std::string confirmations = mktEnvText("MARKET_BSC_USDT_CONFIRMATIONS", "");
  // Text such as "abc" falls back to 12 and "5000" is cut to 1000. A configured 0 stays 0 here and
  // is then refused by the bsc_usdt rule in marketNormalizePaymentAdapters.
  const int64_t n = confirmations.empty() ? 12 : marketIntInRange(Json(confirmations), 0, 1000, 12);
  return Json::obj({{"bsc_usdt", Json::obj({{"enabled", true},
                                            {"chain_id", int64_t{56}},
                                            {"asset", "USDT"},
                                            {"contract", contract},
                                            {"required_confirmations", n}})}});
}

// The environment texts are not checked here; marketNormalizeDefaults refuses one that is not a
// plain decimal.
Json marketDefaultDefaults() {
  return Json::obj({{"min_buy_usd", mktEnvText("MARKET_DEFAULT_MIN_BUY_USD", "1")},
                    {"min_buy_qor", mktEnvText("MARKET_DEFAULT_MIN_BUY_QOR", "10")},
                    {"offer_open_fee_qor", mktEnvText("MARKET_DEFAULT_OFFER_OPEN_FEE_QOR", "0.1")},
                    {"offer_close_fee_qor", mktEnvText("MARKET_DEFAULT_OFFER_CLOSE_FEE_QOR", "0.1")}});
}

// The percentages default to 60 and 40. Setting only one of the two variables breaks the sum of
// 100 that marketNormalizeStrategy demands, so they have to be changed together.
Json marketDefaultStrategy() {
  return Json::obj({{"strategy_id", "official_step_pool_v1"},
                    {"start_price_usd", mktEnvText("MARKET_STRATEGY_START_PRICE_USD", "0.010000000")},
                    {"step_size_qor", mktEnvText("MARKET_STRATEGY_STEP_SIZE_QOR", "10000.000000000")},
                    {"step_price_usd", mktEnvText("MARKET_STRATEGY_STEP_PRICE_USD", "0.001000000")},
                    {"pool_percent", mktEnvText("MARKET_STRATEGY_POOL_PERCENT", "60")},
                    {"fee_percent", mktEnvText("MARKET_STRATEGY_FEE_PERCENT", "40")},
                    {"buyback_enabled", frame::envBool("MARKET_STRATEGY_BUYBACK_ENABLED", true)}});
}

// Only a non-strict caller may leave the object empty; once it has content, all five keys are
// needed. Presence is checked before values, so a missing key is reported ahead of a malformed
// one. The result is built anew, which drops unknown keys.
mktResult<Json> marketNormalizeOfficialBot(const Json& object, bool strict) {
  if (object.size() == 0 && !strict) return Json::object();
  for (std::string_view key : {"bot_id", "name", "description", "seller_type", "verified"}) {
    if (!object.contains(key))
      return mktFail(400, "MARKET_OFFICIAL_BOT_INVALID", std::string(key) + " is required in official_bot",
                     Json::obj({{"field", std::string(key)}}));
  }
  auto botID = marketRequireToken(mktObjMember(object, "bot_id"), "official_bot.bot_id", 64);
  if (!botID) return std::unexpected(botID.error());
  // The error of this read is not passed on: an unreadable value and a plain false both end in the
  // official_bot message below.
  auto verified = marketRequireBool(mktObjMember(object, "verified"), "official_bot.verified");
  if (marketFieldText(mktObjMember(object, "seller_type")) != "official_bot" || !verified || !*verified)
    return mktFail(400, "MARKET_OFFICIAL_BOT_INVALID", "official_bot must be verified seller_type=official_bot");
  auto name = marketRequireNonEmptyString(mktObjMember(object, "name"), "official_bot.name", 255);
  if (!name) return std::unexpected(name.error());
  auto description =
      marketRequireNonEmptyString(mktObjMember(object, "description"), "official_bot.description", 2000);
  if (!description) return std::unexpected(description.error());
  return Json::obj({{"bot_id", *botID},
                    {"name", *name},
                    {"description", *description},
                    {"seller_type", "official_bot"},
                    {"verified", true}});
}

// Disabled adapters are validated as fully as enabled ones. Fields are checked in a fixed order,
// enabled, chain_id, asset, confirmations, contract, and the first bad one is reported.
mktResult<Json> marketNormalizePaymentAdapters(const Json& object, bool strict) {
  if (object.size() == 0 && !strict) return Json::object();
  if (object.size() == 0 || !object.is_object())
    return mktFail(400, "MARKET_PAYMENT_ADAPTER_INVALID", "payment_adapters must contain at least one adapter");
  Json out = Json::object();
  bool anyEnabled = false;
  for (const auto& [rawID, entry] : object.as_object()) {
    auto id = marketRequireToken(Json(rawID), "payment_adapter id", 64);
    if (!id) return std::unexpected(id.error());
    const std::string base = "payment_adapters." + *id;
    if (!entry.is_object())
      return mktFieldFail("MARKET_FIELD_INVALID", base, base + " must be an object");
    auto enabled = marketRequireBool(mktObjMember(entry, "enabled"), base + ".enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto chain = marketRequireInt(mktObjMember(entry, "chain_id"), base + ".chain_id", 1, 999999999);
    if (!chain) return std::unexpected(chain.error());
    auto asset = marketRequireToken(mktObjMember(entry, "asset"), base + ".asset", 16);
    if (!asset) return std::unexpected(asset.error());
    auto confirmations =
        marketRequireInt(mktObjMember(entry, "required_confirmations"), base + ".required_confirmations", 0, 1000);
    if (!confirmations) return std::unexpected(confirmations.error());
    const Json& contractValue = mktObjMember(entry, "contract");
    std::string contract =
        contractValue.is_array() || contractValue.is_object() ? std::string() : marketFieldText(contractValue);
    if (contract.empty() || contract.size() > 128)
      return mktFail(400, "MARKET_PAYMENT_ADAPTER_INVALID", "payment adapter contract is required",
                     Json::obj({{"adapter", *id}}));
    std::string upper = *asset;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This id carries tighter rules than the general ranges above: other adapters may ask for 0
    // confirmations, this one needs at least 1. The asset is compared in upper case, so "usdt"
    // passes.
    if (*id == "bsc_usdt") {
      static const RE2 kContract(R"(^0x[0-9a-fA-F]{40}$)");
      if (*chain != 56 || upper != "USDT" || !RE2::FullMatch(contract, kContract) || *confirmations < 1)
        return mktFail(400, "MARKET_PAYMENT_ADAPTER_INVALID", "bsc_usdt adapter is invalid");
    }
    anyEnabled = anyEnabled || *enabled;
    out[*id] = Json::obj({{"enabled", *enabled},
                          {"chain_id", *chain},
                          {"asset", upper},
                          {"contract", contract},
                          {"required_confirmations", *confirmations}});
  }
  if (strict && !anyEnabled)
    return mktFail(400, "MARKET_PAYMENT_ADAPTER_INVALID", "active market needs at least one enabled payment adapter");
  return out;
}

// A non-strict caller may omit the object as a whole but not single amounts: once it is non-empty,
// a missing key reads as null and fails as a decimal.
mktResult<Json> marketNormalizeDefaults(const Json& object, bool strict) {
  if (object.size() == 0 && !strict) return Json::object();
  Json out = Json::object();
  for (std::string_view key : {"min_buy_usd", "min_buy_qor", "offer_open_fee_qor", "offer_close_fee_qor"}) {
    auto v = marketRequireDecimal(mktObjMember(object, key), "defaults." + std::string(key));
    if (!v) return std::unexpected(v.error());
    out[key] = *v;
  }
  return out;
}

mktResult<Json> marketNormalizeStrategy(const Json& object, bool strict) {
  if (object.size() == 0 && !strict) return Json::object();
  auto id = marketRequireToken(mktObjMember(object, "strategy_id"), "official_strategy.strategy_id", 64);
  if (!id) return std::unexpected(id.error());
  if (*id != "official_step_pool_v1")
    return mktFail(400, "MARKET_STRATEGY_INVALID", "unsupported official strategy");
  auto pool = marketRequireDecimal(mktObjMember(object, "pool_percent"), "official_strategy.pool_percent");
  if (!pool) return std::unexpected(pool.error());
  auto fee = marketRequireDecimal(mktObjMember(object, "fee_percent"), "official_strategy.fee_percent");
  if (!fee) return std::unexpected(fee.error());
  // The doubles serve only this check; the stored values stay text. The small tolerance absorbs
  // binary rounding, so 60.5 + 39.5 passes, while 60 + 39.99 = 99.99 is refused.
  const double sum = std::strtod(pool->c_str(), nullptr) + std::strtod(fee->c_str(), nullptr);
  if (sum < 99.999999 || sum > 100.000001)
    return mktFail(400, "MARKET_STRATEGY_INVALID", "pool_percent + fee_percent must be 100");
  Json out = Json::obj({{"strategy_id", *id}, {"pool_percent", *pool}, {"fee_percent", *fee}});
  for (std::string_view key : {"start_price_usd", "step_size_qor", "step_price_usd"}) {
    auto v = marketRequireDecimal(mktObjMember(object, key), "official_strategy." + std::string(key));
    if (!v) return std::unexpected(v.error());
    out[key] = *v;
  }
  auto buyback = marketRequireBool(mktObjMember(object, "buyback_enabled"), "official_strategy.buyback_enabled");
  if (!buyback) return std::unexpected(buyback.error());
  out["buyback_enabled"] = *buyback;
  return out;
}

// The normaliser runs even when the request leaves the key out, so a stored object is checked
// again, for instance when its market is now held to strict rules.
mktStatus marketPatchObject(const Json& request, std::string_view key, Json& object,
                            const marketNormalizer& normalize, bool strict) {
  if (const Json* v = request.find(key); v && !v->is_null()) {
    if (!v->is_object())
      return mktFieldFail("MARKET_FIELD_INVALID", key, std::string(key) + " must be an object");
    // Merging before checking lets a request send only the members it changes. If the normaliser
    // then fails, object already holds the unchecked merge, so it is fit to store only after
    // success.
    object = marketDeepMerge(object, *v);
  }
  auto normalized = normalize(object, strict);
  if (!normalized) return std::unexpected(normalized.error());
  object = std::move(*normalized);
  return {};
}

mktStatus marketApplyObjects(const Json& request, marketMutationRow& row, std::string_view mode) {
  const bool strict = row.Status == "active";
  struct objectField {
    std::string_view key;
    Json marketMutationRow::*slot;
    marketNormalizer normalize;
    Json (*fallback)();
  };
  // The order of this table decides which object's error is reported when several are bad.
  const objectField fields[] = {
      {"official_bot", &marketMutationRow::OfficialBot, marketNormalizeOfficialBot, marketDefaultOfficialBot},
      {"payment_adapters", &marketMutationRow::PaymentAdapters, marketNormalizePaymentAdapters,
       marketDefaultPaymentAdapters},
      {"defaults", &marketMutationRow::Defaults, marketNormalizeDefaults, marketDefaultDefaults},
      {"official_strategy", &marketMutationRow::OfficialStrategy, marketNormalizeStrategy, marketDefaultStrategy},
  };
  for (const auto& f : fields) {
    Json& object = row.*f.slot;
    const Json* given = request.find(f.key);
    // Defaults go in only on init, and only where both the row and the request have nothing. A
    // partial object in the request gets no defaults and must be complete by itself if the row's
    // is empty.
    if (mode == "init" && object.size() == 0 && (!given || given->is_null())) {
      if (f.key != "payment_adapters" || !mktEnvText("MARKET_BSC_USDT_CONTRACT", "").empty())
        object = f.fallback();
    }
    if (auto st = marketPatchObject(request, f.key, object, f.normalize, strict); !st) return st;
  }
  // Unlike the four objects above, an explicit null is an error here; only an absent key leaves
  // the metadata alone.
  if (const Json* m = request.find("metadata")) {
    if (!m->is_object()) return mktFieldFail("MARKET_FIELD_INVALID", "metadata", "metadata must be an object");
    row.Metadata = marketDeepMerge(row.Metadata, *m);
  }
  return {};
}

}  // namespace meshd::markets
