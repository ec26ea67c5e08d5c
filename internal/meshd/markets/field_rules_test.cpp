// The market field rules, signing string, event hash, reserved block ids and
// version order as tables.
#include "meshd/markets/field_rules.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "meshd/frame/env_test_support.h"
#include "platform/json/reader.h"

namespace meshd::markets {
namespace {

// Parses a JSON literal for a test. A literal that does not parse is recorded as a failure, and a
// default Json is returned so that the remaining cases still run.
Json J(const char* text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Flattens a rule's result into one string, so that a table can hold accepted values and refusals
// in the same column. A refusal reads "CODE: message"; an int64_t is printed in decimal, and if
// constexpr keeps that branch out of the string results.
template <class R>
std::string outcome(const R& r) {
  if (!r) return r.error().Error();
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, int64_t>) {
    return std::to_string(*r);
  } else {
    return *r;
  }
}

TEST(MarketFieldRules, TextRulesAcceptNormaliseAndRefuse) {
  struct row {
    std::string rule;
    std::string value;
    std::string want;
  };
  const std::string idErr = "MARKET_ID_INVALID: market_id must be lowercase ASCII segments like qor-usdt";
  // One segment plus 16 more makes 17, one over the limit. At 33 bytes it is well under the length
  // cap, so only the segment count can refuse it.
  std::string seventeen = "a";
  for (int i = 0; i < 16; ++i) seventeen += "-b";
  // One segment plus 15 more is the largest count accepted.
  std::string sixteen = "a";
  for (int i = 0; i < 15; ++i) sixteen += "-b";
  // 26 letters and 6 digits make exactly 32 characters. The rows below drop one, add one, or swap
  // the first for an underscore, which keeps the length but breaks the alphabet.
  const std::string w32 = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  // Values are JSON source, so quoted and bare numbers can both be tried for a timestamp. Limits
  // are tested from the side that breaks: "a-" plus 63 letters is 65 bytes with a good shape, 65
  // token bytes exceed 64, and the title passes at 255 characters but fails at 256.
  const row rows[] = {
      {"id", "\" QOR-USDT \"", "qor-usdt"},
      {"id", "\"qor\"", idErr},
      {"id", "\"qor-\"", idErr},
      {"id", "\"9qor-usdt\"", idErr},
      {"id", ("\"" + seventeen + "\""), idErr},
      {"id", ("\"" + sixteen + "\""), sixteen},
      {"id", ("\"a-" + std::string(63, 'b') + "\""), idErr},
      {"wallet", ("\"" + w32 + "\""), w32},
      {"wallet", ("\"" + w32.substr(1) + "\""), "MARKET_FIELD_INVALID: owner_wallet_id must be a 32-character wallet id"},
      {"wallet", ("\"" + w32 + "x\""), "MARKET_FIELD_INVALID: owner_wallet_id must be a 32-character wallet id"},
      {"wallet", ("\"_" + w32.substr(1) + "\""), "MARKET_FIELD_INVALID: owner_wallet_id must be a 32-character wallet id"},
      {"timestamp", "1700000000", "1700000000"},
      {"timestamp", "\"1700000000\"", "1700000000"},
      {"timestamp", "\"007\"", "7"},
      {"timestamp", "\"-5\"", "MARKET_FIELD_INVALID: created must be an integer timestamp"},
      {"timestamp", "1.5", "MARKET_FIELD_INVALID: created must be an integer timestamp"},
      {"timestamp", "\"\"", "MARKET_FIELD_INVALID: created must be an integer timestamp"},
      {"timestamp", "\"99999999999999999999\"", "MARKET_FIELD_INVALID: created must be an integer timestamp"},
      {"semver", "\"0.0.0\"", "0.0.0"},
      {"semver", "\"1.02.0\"", "MARKET_VERSION_INVALID: version must be MAJOR.MINOR.PATCH"},
      {"semver", "\"1.2\"", "MARKET_VERSION_INVALID: version must be MAJOR.MINOR.PATCH"},
      {"token", "\"orvek-main.net_1\"", "orvek-main.net_1"},
      {"token", "\".orvek\"", "MARKET_FIELD_INVALID: network is invalid"},
      {"token", "\"orvek main\"", "MARKET_FIELD_INVALID: network is invalid"},
      {"token", ("\"" + std::string(65, 'a') + "\""), "MARKET_FIELD_INVALID: network is invalid"},
      {"title", ("\"" + std::string(255, 'x') + "\""), std::string(255, 'x')},
      {"title", ("\"" + std::string(256, 'x') + "\""), "MARKET_FIELD_REQUIRED: title is required"},
      {"title", "\"   \"", "MARKET_FIELD_REQUIRED: title is required"},
      {"status", "\"Active\"", "MARKET_FIELD_INVALID: status is invalid"},
      {"status", "\"paused\"", "paused"},
      {"meta", "\"FFFC0123456789AB\"", "fffc0123456789ab"},
      {"meta", "\"fffc0123456789a\"", "MARKET_BLOCK_ID_INVALID: market_meta_block_id must be 16 hex characters"},
      {"chain", "\"FFFC0123456789AB\"", "MARKET_BLOCK_ID_INVALID: market_chain_block_ids uses a reserved technical zone"},
      {"base64", "\"AAEC\"", "AAEC"},
      {"base64", "\"AA=\"", "MARKET_SIGNATURE_INVALID: owner_pubkey must be base64url"},
      {"base64", "\"A\"", "MARKET_SIGNATURE_INVALID: owner_pubkey must be base64url"},
      {"signature", "\"A+B\"", "MARKET_SIGNATURE_INVALID: signature must be base64url"},
  };
  for (const auto& r : rows) {
    const Json v = J(r.value.c_str());
    // Stays empty if a row names an unknown rule, which then fails the comparison, since no row
    // wants empty text.
    std::string got;
    if (r.rule == "id") got = outcome(marketRequireID(v));
    if (r.rule == "wallet") got = outcome(marketRequireWallet(v, "owner_wallet_id"));
    if (r.rule == "timestamp") got = outcome(marketRequireTimestamp(v, "created"));
    if (r.rule == "semver") got = outcome(marketRequireSemver(v, "version"));
    if (r.rule == "token") got = outcome(marketRequireToken(v, "network", 64));
    if (r.rule == "title") got = outcome(marketRequireNonEmptyString(v, "title", 255));
    if (r.rule == "status") got = outcome(marketRequireOneOf(v, "status", {"draft", "active", "paused", "deprecated"}));
    // The two block id rules differ only in the last argument: the same fffc id passes for "meta"
    // and is refused for "chain".
    if (r.rule == "meta") got = outcome(marketRequireBlockID(v, "market_meta_block_id", true));
    if (r.rule == "chain") got = outcome(marketRequireBlockID(v, "market_chain_block_ids", false));
    if (r.rule == "base64") got = outcome(marketRequireBase64(v, "owner_pubkey"));
    if (r.rule == "signature") got = outcome(marketRequireSignature(v));
    EXPECT_EQ(got, r.want) << r.rule << " " << r.value;
  }
  // Details name the field; the allowed words travel with a one-of failure;
  // a version failure has none.
  EXPECT_EQ(marketRequireOneOf(J("\"Active\""), "status", {"draft", "active"}).error().Details,
            J(R"({"field":"status","allowed":["draft","active"]})"));
  // An error made without details compares equal to an empty object, not to null.
  EXPECT_EQ(marketRequireSemver(J("\"1.2\""), "version").error().Details, Json::object());
  EXPECT_EQ(marketRequireWallet(J("1"), "fee_wallet_id").error().Details, J(R"({"field":"fee_wallet_id"})"));
}

// The first and third ids are equal once lower-cased, so two remain, in the order they first
// appeared.
TEST(MarketFieldRules, ListsKeepFirstSeenOrderAndStopAtTheFirstBadElement) {
  auto blocks = marketNormalizeBlockList(J(R"(["00000000000000AA","00000000000000bb","00000000000000aa"])"),
                                         "market_chain_block_ids");
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, (std::vector<std::string>{"00000000000000aa", "00000000000000bb"}));
  // A single valid id is not wrapped into a list; anything but an array is refused.
  EXPECT_EQ(marketNormalizeBlockList(J("\"00000000000000aa\""), "market_chain_block_ids").error().Error(),
            "MARKET_BLOCK_ID_INVALID: market_chain_block_ids must be an array");
  // The message of a bad element names the list's field, not the element's position.
  EXPECT_EQ(marketNormalizeWalletList(J(R"(["x"])"), "operator_wallet_ids").error().Error(),
            "MARKET_FIELD_INVALID: operator_wallet_ids must be a 32-character wallet id");
  // An empty array is a valid list here; whether a market may go without entries is decided
  // elsewhere, as marketAssertActiveComplete does for chain blocks.
  EXPECT_TRUE(marketNormalizeWalletList(J("[]"), "operator_wallet_ids")->empty());
}

TEST(MarketFieldRules, SigningStringKeepsEmptyFieldsAndEscapes) {
  // The empty network has to stay as "network=". Dropping it would change the signed text, and
  // signatures made over the full text would no longer match.
  EXPECT_EQ(marketCanonicalBuild("market_register", {{"market_id", "qor-usdt"},
                                                     {"owner_wallet_id", "W"},
                                                     {"network", ""},
                                                     {"version", "1.0.0"},
                                                     {"created", "7"}}),
            "QORv3|market_register|market_id=qor-usdt|owner_wallet_id=W|network=|version=1.0.0|created=7");
  EXPECT_EQ(marketCanonicalEscape(R"(a|b=c\d)"), R"(a\|b\=c\\d)");
  // Two field lists that differ only in where a "|" sits give two texts.
  EXPECT_NE(marketCanonicalBuild("x", {{"a", "1|b=2"}}), marketCanonicalBuild("x", {{"a", "1"}, {"b", "2"}}));
}

// The expected texts are fixed results. A change in the hashed text, the key order, the JSON
// escaping or the separators shows up here as a mismatch, and would also give different hashes and
// ids for the same input.
TEST(MarketFieldRules, EventHashAndReservedBlockIDsAreGolden) {
  // The payload's keys are deliberately out of order, and its values mix text with "/" and "<", a
  // number, an array, a boolean and null, so both sorting and value formatting affect the hash.
  auto hash = marketEventHash("MARKET_REGISTER", J(R"({"t":"x/y<","n":1,"market_id":"qor-usdt","a":[true,null]})"),
                              "sig");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "mrev_J-QnunePY5vpX1HsYspuCwflqVR1mkW7zcynY87Y8mY");
  // Upper case goes in here and lower case in the next calls; the name is lower-cased before
  // hashing.
  EXPECT_EQ(marketReservedBlockID("QOR-USDT", "chain", 0, false), "90a5ed0417632c3c");
  EXPECT_EQ(marketReservedBlockID("qor-usdt", "chain", 1, false), "b8c6b1d004cc1264");
  // Shows the technical form: fffc followed by 12 digits of the digest.
  EXPECT_EQ(marketReservedBlockID("qor-usdt", "meta", 0, true), "fffc1ff11267a087");
  // A digest that begins with fff is moved out of the technical zone.
  EXPECT_EQ(marketReservedBlockID("qor-usdt", "chain", 12078, false), "eff66d15f35ec3b2");
}

TEST(MarketFieldRules, VersionsCompareByTheirNumbers) {
  // The rows cover numeric against textual order (10 over 9), equality, a missing part read as 0,
  // and a part that is no number: "1.x.3" reads as 1.0.3 and so beats 1.0.2.
  struct row {
    const char *a, *b;
    int want;
  } rows[] = {{"1.10.0", "1.9.9", 1}, {"1.0.0", "1.0.0", 0}, {"1.2", "1.2.0", 0}, {"1.x.3", "1.0.2", 1},
              {"0.9.0", "1.0.0", -1}};
  for (const auto& r : rows) EXPECT_EQ(marketCompareSemver(r.a, r.b), r.want) << r.a << " " << r.b;
}

TEST(MarketFieldRules, NetworkFromEnvironmentIsATokenOrNothing) {
  frame::test_support::EnvGuard env;
  // Unset first, so that a value from the surrounding environment cannot hide the default.
  env.unset("MARKET_REGISTRY_NETWORK");
  EXPECT_EQ(marketTokenFromEnv("MARKET_REGISTRY_NETWORK", "dflt"), "dflt");
  // Spaces around the value are trimmed, and a leading dot is accepted here although
  // marketRequireToken would refuse it.
  env.set("MARKET_REGISTRY_NETWORK", " .main-1 ");
  EXPECT_EQ(marketTokenFromEnv("MARKET_REGISTRY_NETWORK", "dflt"), ".main-1");
  // An inner space makes the value invalid, and the result is empty rather than "dflt": the
  // default stands in for an absent value, not for a bad one.
  env.set("MARKET_REGISTRY_NETWORK", "main net");
  EXPECT_EQ(marketTokenFromEnv("MARKET_REGISTRY_NETWORK", "dflt"), "");
}

}  // namespace
}  // namespace meshd::markets
