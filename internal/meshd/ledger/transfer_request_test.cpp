/*
 * Checks how a transfer body is parsed, how the single-transfer limit is chosen and applied, and
 * where the client preflight draws its window. The parser tests build JSON bodies and compare one
 * text that covers both success and refusal, so the messages are pinned as well as the codes. The
 * limit tests run once with only the node's configuration and once with a cached network
 * configuration in front of it.
 */
#include <gtest/gtest.h>

#include "platform/crypto/digest.h"

#include <string>

#include "meshd/chain/state.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/hot_caches.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/transfer_request.h"
#include "platform/json/reader.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// Two different ids of the required 32 alphanumeric bytes, so a case fails only for the field it
// is about.
const std::string kA(32, 'A'), kB(32, 'B');

// rest must be empty or start with a comma, since it is pasted after the to_wallet_id value. A
// body that does not parse is reported as a test failure and comes back as a null value.
Json body(const std::string& rest) {
  auto v =
      platform::json::parse(R"({"from_wallet_id":")" + kA + R"(","to_wallet_id":")" + kB + "\"" + rest + "}");
  EXPECT_TRUE(v) << rest;
  return v ? *v : Json();
}

// "<status> <code> <message>", or "ok <units> <decimal>".
std::string parsedAs(const Json& b) {
  auto r = parseWalletTransferPayload(b);
  if (!r) return std::to_string(r.error().Status) + " " + r.error().Code + " " + r.error().Message;
  return "ok " + r->AmountUnits + " " + r->AmountDecimal;
}

// The cases rest on one token being 1000000000 units: 0.00000001 is 10 units, the smallest step,
// and 0.000000001 is a single unit, which is too fine. The memo of 17 letters is one past the
// limit.
TEST(ParseWalletTransferPayload, FieldsAmountsAndMemos) {
  struct Case {
    const char* name;
    Json b;
    std::string want;
  } cases[] = {
      {"token amount", body(R"(,"amount":"1.5")"), "ok 1500000000 1.500000000"},
      {"smallest public amount", body(R"(,"amount":0.00000001)"), "ok 10 0.000000010"},
      {"below public precision", body(R"(,"amount":"0.000000001")"),
       "400 AMOUNT_PRECISION_INVALID amount must use public transfer precision"},
      {"units of public precision", body(R"(,"amount_units":"0001500000000")"), "ok 1500000000 1.500000000"},
      {"units off the quantum", body(R"(,"amount_units":"15")"),
       "400 AMOUNT_PRECISION_INVALID amount must use public transfer precision"},
      {"units win over amount", body(R"(,"amount_units":"20","amount":"1")"), "ok 20 0.000000020"},
      {"negative units", body(R"(,"amount_units":"-10")"),
       "400 WALLET_TRANSFER_AMOUNT_INVALID amount_units must be a positive integer string"},
      {"zero amount", body(R"(,"amount":"0")"), "400 WALLET_TRANSFER_AMOUNT_INVALID amount must be positive"},
      {"no amount", body(""), "400 WALLET_TRANSFER_AMOUNT_INVALID amount or amount_units is required"},
      {"memo of 17 letters", body(R"(,"amount":"1","memo":"abcdefghijklmnopq")"),
       "400 WALLET_TRANSFER_AMOUNT_INVALID memo must contain 0..16 ASCII alphanumeric characters"},
      {"memo with a dash", body(R"(,"amount":"1","memo":"a-b")"),
       "400 WALLET_TRANSFER_AMOUNT_INVALID memo must contain 0..16 ASCII alphanumeric characters"},
      {"bad delegate key", body(R"(,"amount":"1","delegate_pubkey":"abc")"),
       "400 WALLET_SIGNATURE_INVALID delegate_pubkey must be ML-DSA-65 public key in base64url"},
      {"same wallet",
       *platform::json::parse(R"({"sender":")" + kA + R"(","receiver":")" + kA + R"(","amount":"1"})"),
       "400 WALLET_TRANSFER_AMOUNT_INVALID sender and receiver must be different"},
      {"short id", *platform::json::parse(R"({"sender":"abc","receiver":")" + kB + R"(","amount":"1"})"),
       "400 WALLET_NOT_FOUND from_wallet_id and to_wallet_id must be 32 ASCII alphanumeric bytes"},
  };
  // The case name is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(parsedAs(c.b), c.want) << c.name;
}

TEST(ParseWalletTransferPayload, AliasesAndDefaults) {
  // The body uses the other accepted names, wallet_id, receiver, sign and microtimestamp_utc, and
  // sends the timestamp as a string.
  auto r = parseWalletTransferPayload(
      *platform::json::parse(R"({"wallet_id":")" + kA + R"(","receiver":")" + kB +
                             R"(","amount":"2","sign":"ab","microtimestamp_utc":"17","memo":"m1"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FromWalletID, kA);
  EXPECT_EQ(r->ToWalletID, kB);
  EXPECT_EQ(r->Signature, "ab");
  EXPECT_EQ(r->Microtimestamp, 17);
  EXPECT_EQ(r->Reason, "wallet_transfer");
  EXPECT_EQ(r->ReferenceType, "wallet_transfer");
  // The default key is over what the sender signed, not over the signature's text.
  EXPECT_EQ(r->IdempotencyKey,
            deterministicLedgerID("wallet-transfer", kA + "|" + platform::crypto::sha3_256Hex(
                                                              "QORv3|op=transfer|sender=" + kA + "|receiver=" +
                                                              kB + "|amount=2.000000000|microtimestamputc=17|memo=m1")));
  EXPECT_EQ(r->ReferenceID, r->IdempotencyKey);
  // These are spellings of one byte: 0xab in lower-case, upper-case and prefixed hex, and "qw",
  // its base64url form. A key that hashed the signature's text would differ for each.
  for (const char* sign : {"ab", "AB", "0xab", "qw"}) {
    auto again = parseWalletTransferPayload(
        *platform::json::parse(R"({"wallet_id":")" + kA + R"(","receiver":")" + kB +
                               R"(","amount":"2","sign":")" + sign + R"(","microtimestamp_utc":"17","memo":"m1"})"));
    EXPECT_EQ(again->IdempotencyKey, r->IdempotencyKey) << "the same signed transfer, signature " << sign;
  }
}

TEST(WalletTransferLimitViolation, EqualToTheLimitPasses) {
  frame::test_support::EnvGuard env;
  // A value set in the surrounding environment could change how the configuration is cached, so it
  // is removed; the guard comes first for that reason.
  env.unset("RELAY_HOT_CONFIG_CACHE_TTL");
  frame::App app;
  app.cfg.FastFinance.MaxSingleTransferQOR = "1";
  walletTransferRequest r;
  r.AmountUnits = "1000000000";
  EXPECT_FALSE(walletTransferLimitViolation(app, ctx(), r));
  // The next amount a public transfer can have above the limit, one step of 10 units higher.
  r.AmountUnits = "1000000010";
  auto v = walletTransferLimitViolation(app, ctx(), r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, 409);
  EXPECT_EQ(v->Code, "rejected_limit_exceeded");
  EXPECT_EQ(v->Message, "max_single_transfer_exceeded");
  EXPECT_EQ(jsonText(v->Details), R"({"max_single_transfer_units":"1000000000"})");
  // With no limit configured, the amount refused just before now passes.
  app.cfg.FastFinance.MaxSingleTransferQOR = "";
  EXPECT_FALSE(walletTransferLimitViolation(app, ctx(), r));
}

// The cached network configuration is read in place: the same texts, in the
// same order of keys, as a copy of it gave.
TEST(WalletTransferLimitViolation, TheCachedNetworkConfigurationsLimitComesFirst) {
  frame::test_support::EnvGuard env;
  env.unset("RELAY_HOT_CONFIG_CACHE_TTL");
  frame::App app;
  // The cached configuration is consulted only when app.chain is set.
  app.chain = chain::newState(app);
  // Differs from every limit cached below, so a result of "9" can only come from the fallback to
  // the node's configuration.
  app.cfg.FastFinance.MaxSingleTransferQOR = "9";
  // Each call stores a new policy for one minute, far longer than the test needs, so the entry
  // does not expire between store and read.
  auto cache = [&](Json policy) {
    frame::storeActiveNetworkConfig(&app, Json::obj({{"ok", true}, {"policy", std::move(policy)}}),
                                    std::chrono::minutes(1));
  };
  // The value under limits_policy wins over the one beside it, and its spaces are kept.
  cache(Json::obj({{"limits_policy", Json::obj({{"max_single_transfer_qor", " 2 "}})},
                   {"max_single_transfer_qor", "5"}}));
  EXPECT_EQ(maxSingleTransferQOR(app, ctx()), " 2 ");
  // A blank text counts as not set, so the search moves on to the outer value. That one is a JSON
  // number and still comes back as the text "5".
  cache(Json::obj({{"limits_policy", Json::obj({{"max_single_transfer_qor", " "}})},
                   {"max_single_transfer_qor", Json::number_text("5")}}));
  EXPECT_EQ(maxSingleTransferQOR(app, ctx()), "5");
  // A limits_policy of the wrong type is treated as having no limit in it, and the node's own
  // value is used.
  cache(Json::obj({{"limits_policy", "not a dictionary"}}));
  EXPECT_EQ(maxSingleTransferQOR(app, ctx()), "9");

  cache(Json::obj({{"limits_policy", Json::obj({{"max_single_transfer_qor", "2"}})}}));
  walletTransferRequest r;
  r.AmountUnits = "2000000000";
  EXPECT_FALSE(walletTransferLimitViolation(app, ctx(), r));
  // This is above the cached limit of 2 tokens but well below the configured 9, so a refusal shows
  // that the cached limit was applied.
  r.AmountUnits = "2000000010";
  auto v = walletTransferLimitViolation(app, ctx(), r);
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonText(v->Details), R"({"max_single_transfer_units":"2000000000"})");
}

TEST(WalletTransferClientPreflight, WindowBoundsIncluded) {
  walletTransferRequest r;
  r.Signature = "ab";
  r.Microtimestamp = 10'000'000;
  // The signed time may lie 5000000 from the current time on either side, with both ends included:
  // 15000000 and 5000000 pass for a time of 10000000, and 15000001 is refused with 403.
  EXPECT_FALSE(walletTransferClientPreflight(r, 15'000'000));
  EXPECT_FALSE(walletTransferClientPreflight(r, 5'000'000));
  EXPECT_EQ(walletTransferClientPreflight(r, 15'000'001)->Status, 403);
  // A time of -1 is only 2 away from the current time of 1, so the 400 is due to the negative
  // value and not to the window.
  r.Microtimestamp = -1;
  EXPECT_EQ(walletTransferClientPreflight(r, 1)->Status, 400);
  // The timestamp is still -1 here, so the code shows that a missing signature is reported before
  // a bad timestamp.
  r.Signature.clear();
  EXPECT_EQ(walletTransferClientPreflight(r, 1)->Code, "WALLET_SIGNATURE_REQUIRED");
}

}  // namespace
}  // namespace meshd::ledger
