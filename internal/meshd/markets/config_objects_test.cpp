// The configuration objects: normalisers, defaults from the environment,
// the loose readers and the decoders, as one table of cases.
#include "meshd/markets/config_objects.h"

#include <gtest/gtest.h>

#include <functional>

#include "meshd/frame/env_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::markets {
namespace {

// Bad JSON in a case marks the test failed with the offending text, then yields null so that the
// remaining cases still run.
Json J(const std::string& text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Folds success and failure into one string, so a table row can expect either. Errors read as
// "CODE: message"; objects are dumped, and the expected texts list their keys alphabetically
// whatever the input order.
std::string show(const mktResult<Json>& r) {
  if (!r) return r.error().Error();
  return platform::json::dump(*r).value_or("?");
}

// Has the shape the bsc_usdt rule asks for, 0x and 40 hex digits. Its mixed case also shows that
// the normaliser keeps the contract's spelling.
const std::string kContract = "0x55d398326f99059fF775485246999027B3197955";

// The entry is raw JSON text. The id is fixed to bsc_usdt, so cases built with this helper also
// face that adapter's tighter rules.
std::string adapters(const std::string& entry) {
  return R"({"bsc_usdt":)" + entry + "}";
}

// pool and fee are pasted in as raw JSON, so the caller picks the type: "\"60\"" makes a string
// and "60" a number.
std::string strategy(const std::string& pool, const std::string& fee) {
  return R"({"strategy_id":"official_step_pool_v1","start_price_usd":"0.01","step_size_qor":"10","step_price_usd":"0.001","pool_percent":)" +
         pool + R"(,"fee_percent":)" + fee + R"(,"buyback_enabled":true})";
}

// Each row names a call and the text it must produce, errors included.
TEST(MarketConfigObjects, NormalisersAndDefaultsAsOneTable) {
  struct row {
    std::string name;
    std::map<std::string, std::string> env;
    // Deferred on purpose: the call must run after the loop has set the row's environment, not
    // while the table is being built.
    std::function<std::string()> run;
    std::string want;
  };
  // The returned closure runs after this lambda has ended, so it captures copies of the arguments;
  // references would dangle.
  auto adapter = [](const std::string& entry, bool strict = true) {
    return [=] { return show(marketNormalizePaymentAdapters(J(adapters(entry)), strict)); };
  };
  auto strat = [](const std::string& pool, const std::string& fee) {
    return [=] { return show(marketNormalizeStrategy(J(strategy(pool, fee)), true)); };
  };
  // Sends the environment defaults through the strict normaliser, which shows where the two
  // disagree: a configured 0 confirmations is accepted by the first and refused by the second.
  auto defaultAdapter = [] { return show(marketNormalizePaymentAdapters(marketDefaultPaymentAdapters(), true)); };
  // The asset is in lower case here and in upper case in goodOut, so the good case also covers
  // that conversion.
  const std::string good = R"({"enabled":true,"chain_id":56,"asset":"usdt","contract":")" + kContract +
                           R"(","required_confirmations":12})";
  const std::string goodOut = R"({"bsc_usdt":{"asset":"USDT","chain_id":56,"contract":")" + kContract +
                              R"(","enabled":true,"required_confirmations":12}})";
  // Failing adapter cases are often cut short after the bad field. This works because the fields
  // are checked in order, and it pins that order: with a bad enabled and a bad chain_id, enabled
  // is the one reported.
  const row rows[] = {
      {"confirmations 5000 clamp to 1000", {{"MARKET_BSC_USDT_CONTRACT", kContract}, {"MARKET_BSC_USDT_CONFIRMATIONS", "5000"}},
       defaultAdapter,
       R"({"bsc_usdt":{"asset":"USDT","chain_id":56,"contract":")" + kContract + R"(","enabled":true,"required_confirmations":1000}})"},
      {"confirmations abc give 12", {{"MARKET_BSC_USDT_CONTRACT", kContract}, {"MARKET_BSC_USDT_CONFIRMATIONS", "abc"}},
       defaultAdapter, goodOut},
      {"confirmations 0 fail the bsc rule", {{"MARKET_BSC_USDT_CONTRACT", kContract}, {"MARKET_BSC_USDT_CONFIRMATIONS", "0"}},
       defaultAdapter, "MARKET_PAYMENT_ADAPTER_INVALID: bsc_usdt adapter is invalid"},
      {"no contract, no default adapter", {{"MARKET_BSC_USDT_CONTRACT", ""}},
       [] { return platform::json::dump(marketDefaultPaymentAdapters()).value_or("?"); }, "{}"},
      {"pool 60.5 with fee 39.5 passes", {}, strat("\"60.5\"", "\"39.5\""),
       R"({"buyback_enabled":true,"fee_percent":"39.5","pool_percent":"60.5","start_price_usd":"0.01","step_price_usd":"0.001","step_size_qor":"10","strategy_id":"official_step_pool_v1"})"},
      {"pool 60 with fee 39.99 fails", {}, strat("\"60\"", "\"39.99\""),
       "MARKET_STRATEGY_INVALID: pool_percent + fee_percent must be 100"},
      {"a JSON number passes as its text", {}, strat("60", "40"),
       R"({"buyback_enabled":true,"fee_percent":"40","pool_percent":"60","start_price_usd":"0.01","step_price_usd":"0.001","step_size_qor":"10","strategy_id":"official_step_pool_v1"})"},
      {"19 fraction digits fail", {}, strat("\"60.0000000000000000000\"", "\"40\""),
       "MARKET_FIELD_INVALID: official_strategy.pool_percent must be a decimal string"},
      {"a leading zero fails", {}, strat("\"060\"", "\"40\""),
       "MARKET_FIELD_INVALID: official_strategy.pool_percent must be a decimal string"},
      {"an exponent fails", {}, strat("\"6e1\"", "\"40\""),
       "MARKET_FIELD_INVALID: official_strategy.pool_percent must be a decimal string"},
      {"another strategy", {},
       [] { return show(marketNormalizeStrategy(J(R"({"strategy_id":"grid"})"), true)); },
       "MARKET_STRATEGY_INVALID: unsupported official strategy"},
      {"enabled TRUE reads true", {}, adapter(R"({"enabled":"TRUE","chain_id":56,"asset":"USDT","contract":")" + kContract + R"(","required_confirmations":12})"), goodOut},
      {"enabled 1 reads true", {}, adapter(R"({"enabled":1,"chain_id":56,"asset":"USDT","contract":")" + kContract + R"(","required_confirmations":12})"), goodOut},
      {"enabled yes is not a boolean", {}, adapter(R"({"enabled":"yes","chain_id":56,"asset":"USDT","contract":")" + kContract + R"(","required_confirmations":12})"),
       "MARKET_FIELD_INVALID: payment_adapters.bsc_usdt.enabled must be boolean"},
      {"bad enabled is reported before bad chain", {}, adapter(R"({"enabled":"yes","chain_id":0})"),
       "MARKET_FIELD_INVALID: payment_adapters.bsc_usdt.enabled must be boolean"},
      {"chain out of range", {}, adapter(R"({"enabled":true,"chain_id":0})"),
       "MARKET_FIELD_INVALID: payment_adapters.bsc_usdt.chain_id must be integer"},
      {"no contract", {}, adapter(R"({"enabled":true,"chain_id":56,"asset":"USDT","required_confirmations":1})"),
       "MARKET_PAYMENT_ADAPTER_INVALID: payment adapter contract is required"},
      {"a good adapter", {}, adapter(good), goodOut},
      {"an empty adapter list of an active market", {},
       [] { return show(marketNormalizePaymentAdapters(Json::object(), true)); },
       "MARKET_PAYMENT_ADAPTER_INVALID: payment_adapters must contain at least one adapter"},
      {"an empty adapter list of a draft", {},
       [] { return show(marketNormalizePaymentAdapters(Json::object(), false)); }, "{}"},
      {"only disabled adapters on an active market", {},
       adapter(R"({"enabled":false,"chain_id":56,"asset":"USDT","contract":")" + kContract + R"(","required_confirmations":12})"),
       "MARKET_PAYMENT_ADAPTER_INVALID: active market needs at least one enabled payment adapter"},
      {"bot without description", {},
       [] { return show(marketNormalizeOfficialBot(J(R"({"bot_id":"b","name":"n"})"), true)); },
       "MARKET_OFFICIAL_BOT_INVALID: description is required in official_bot"},
      {"bot not verified", {},
       [] {
         // "yes" is not a readable boolean, yet the expected error is the bot's own and not
         // MARKET_FIELD_INVALID, because the normaliser folds that failure into its message.
         return show(marketNormalizeOfficialBot(
             J(R"({"bot_id":"b","name":"n","description":"d","seller_type":"official_bot","verified":"yes"})"), true));
       },
       "MARKET_OFFICIAL_BOT_INVALID: official_bot must be verified seller_type=official_bot"},
      {"bot keeps only its keys", {},
       [] {
         // Three changes in one case: the name loses its blanks, "t" becomes true and the unknown
         // key x disappears.
         return show(marketNormalizeOfficialBot(
             J(R"({"bot_id":"b","name":" n ","description":"d","seller_type":"official_bot","verified":"t","x":1})"), true));
       },
       R"({"bot_id":"b","description":"d","name":"n","seller_type":"official_bot","verified":true})"},
      {"default bot from the environment", {{"MARKET_OFFICIAL_BOT_NAME", "  "}, {"MARKET_OFFICIAL_BOT_ID", "mm-1"}},
       [] { return show(marketNormalizeOfficialBot(marketDefaultOfficialBot(), true)); },
       R"({"bot_id":"mm-1","description":"Official Orvek Market Maker bot.","name":"Orvek Official Market Maker","seller_type":"official_bot","verified":true})"},
      {"defaults need decimals", {},
       [] { return show(marketNormalizeDefaults(J(R"({"min_buy_usd":"1","min_buy_qor":"-1"})"), true)); },
       "MARKET_FIELD_INVALID: defaults.min_buy_qor must be a decimal string"},
      {"default defaults", {},
       [] { return show(marketNormalizeDefaults(marketDefaultDefaults(), true)); },
       R"({"min_buy_qor":"10","min_buy_usd":"1","offer_close_fee_qor":"0.1","offer_open_fee_qor":"0.1"})"},
      {"deep merge keeps the stored keys", {},
       [] {
         // Covers both branches of the merge: inside a, b is replaced and c survives, while the
         // null for d is stored instead of deleting the key.
         return platform::json::dump(marketDeepMerge(J(R"({"a":{"b":1,"c":2},"d":3})"), J(R"({"a":{"b":9},"d":null})")))
             .value_or("?");
       },
       R"({"a":{"b":9,"c":2},"d":null})"},
      {"title from id", {}, [] { return marketTitleFromID("qor-usdt"); }, "QOR / USDT Market"},
      {"list column decoding", {},
       [] {
         // The number makes this a mixed list, so 1 turns into text and the empty string is
         // dropped. The semicolon after each element would make a kept empty one visible.
         std::string out;
         for (const auto& s : marketDecodeStringList(R"([1, "", "a"])")) out += s + ";";
         return out;
       },
       "1;a;"},
      {"object column decoding of null", {},
       [] { return platform::json::dump(marketDecodeObject("null")).value_or("?"); }, "{}"},
      {"count in range", {},
       [] {
         // In turn: unreadable text gives the default 1, 40 is cut to the maximum 16, -3 is raised
         // to the minimum 1, and null gives the default.
         return std::to_string(marketIntInRange(J("\"abc\""), 1, 16, 1)) + "," +
                std::to_string(marketIntInRange(J("40"), 1, 16, 1)) + "," +
                std::to_string(marketIntInRange(J("-3"), 1, 16, 1)) + "," +
                std::to_string(marketIntInRange(Json(), 1, 16, 1));
       },
       "1,16,1,1"},
      {"role wallet from the environment", {{"MARKET_FEE_WALLET_ID", " " + std::string(32, 'F') + " "}, {"MARKET_ESCROW_WALLET_ID", "short"}},
       [] {
         // The padded fee wallet is trimmed and accepted. The escrow value is refused and comes
         // back empty, so nothing but its minus sign shows in the result.
         auto [fee, feeOK] = marketEnvWallet("fee_wallet_id");
         auto [escrow, escrowOK] = marketEnvWallet("escrow_wallet_id");
         return fee + (feeOK ? "+" : "-") + escrow + (escrowOK ? "+" : "-");
       },
       std::string(32, 'F') + "+-"},
  };
  for (const auto& r : rows) {
    frame::test_support::EnvGuard env;
    // Values from the machine running the test would otherwise reach the defaults and change the
    // results. The row's own settings are applied afterwards, so they win.
    for (const char* k : {"MARKET_BSC_USDT_CONTRACT", "MARKET_BSC_USDT_CONFIRMATIONS", "MARKET_OFFICIAL_BOT_ID",
                          "MARKET_OFFICIAL_BOT_NAME", "MARKET_FEE_WALLET_ID", "MARKET_ESCROW_WALLET_ID"})
      env.unset(k);
    for (const auto& [k, v] : r.env) env.set(k, v);
    // A mismatch does not stop the loop, and the row name tells which case failed.
    EXPECT_EQ(r.run(), r.want) << r.name;
  }
}

TEST(MarketConfigObjects, PatchMergesIntoTheStoredObjectAndNullLeavesIt) {
  Json bot = J(R"({"bot_id":"b","name":"n","description":"d","seller_type":"official_bot","verified":true})");
  // The patch carries one key although the strict normaliser needs all five, so this passes only
  // if the merge with the stored bot comes first.
  ASSERT_TRUE(marketPatchObject(J(R"({"official_bot":{"name":"X"}})"), "official_bot", bot, marketNormalizeOfficialBot, true));
  EXPECT_EQ(platform::json::dump(bot).value_or(""),
            R"({"bot_id":"b","description":"d","name":"X","seller_type":"official_bot","verified":true})");
  // Null means no change: the call succeeds and the name from the previous patch must still be
  // there.
  ASSERT_TRUE(marketPatchObject(J(R"({"official_bot":null})"), "official_bot", bot, marketNormalizeOfficialBot, true));
  EXPECT_EQ(*bot.find("name"), Json("X"));
  // A value that is neither null nor an object is refused before the merge, so bot is not touched.
  EXPECT_EQ(marketPatchObject(J(R"({"official_bot":"x"})"), "official_bot", bot, marketNormalizeOfficialBot, true)
                .error()
                .Error(),
            "MARKET_FIELD_INVALID: official_bot must be an object");
  // The metadata check comes last, so this error shows only if the four other objects passed. With
  // a fresh row in update mode no defaults are filled in, and the empty objects get through
  // because the row is not active.
  marketMutationRow row;
  EXPECT_EQ(marketApplyObjects(J(R"({"metadata":null})"), row, "update").error().Error(),
            "MARKET_FIELD_INVALID: metadata must be an object");
}

}  // namespace
}  // namespace meshd::markets
