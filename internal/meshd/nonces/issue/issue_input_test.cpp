// Reading nonce issue requests, their signing texts and the pure pieces of the
// fast path: what a wallet's request becomes before any database work.
#include <gtest/gtest.h>

#include "meshd/frame/env_test_support.h"
#include "meshd/nonces/issue/dsr_rules.h"
#include "meshd/nonces/issue/fast_issue.h"
#include "meshd/nonces/issue/issue_input.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/nonces.h"
#include "meshd/nonces/issue/signing.h"
#include "platform/json/reader.h"

namespace meshd::nonces {
namespace {

// Three distinct 32-character wallet ids, so a mix-up of sender, server and relay shows in the
// expected texts.
const std::string W(32, 'W'), S(32, 'S'), R(32, 'R');

// A valid request with the extra fields laid over it, so a field in extra replaces the default of
// the same name. Each case then differs from a valid request only in what it names. A parse
// failure is reported and yields a null value instead of dereferencing a missing result.
Json body(std::string_view extra = "") {
  std::string text =
      R"({"wallet_id":")" + W + R"(","server_wallet_id":")" + S + R"(","relay_wallet_id":")" + R +
      R"(","nonce_id":"n1","sign":"aa","sign_relay":"bb","microtimestamputc":1700000000000000,"memo":""})";
  auto j = platform::json::parse(text);
  auto more = platform::json::parse("{" + std::string(extra) + "}");
  EXPECT_TRUE(j && more) << extra;
  if (!j || !more) return Json();
  for (const auto& [k, v] : more->as_object()) (*j)[k] = v;
  return *j;
}

// Takes the request by value, so the caller's copy keeps the key.
Json withoutKey(Json j, std::string_view key) {
  j.as_object().erase(std::string(key));
  return j;
}

TEST(NonceIssueInput, ReadFeesBlocksAndAmounts) {
  // The amount cases mark the edges. "0" means no amount, but "0.0" is not that exact text,
  // converts to zero units and is refused. A comma works as the decimal point, and digits past the
  // ninth are cut, so "0.0000010009" is 1000 units. In the comma case the server fee doubles while
  // the relay fee stays at one block's price.
  struct Case {
    std::string extra;
    std::string reason, server, relay;
    int64_t blocks;
  } cases[] = {
      {"", "", "0.000001000", "0.000001000", 1},
      {R"("blocks_count":0)", "", "0.000001000", "0.000001000", 1},
      {R"("blocks_count":"3")", "", "0.000003000", "0.000003000", 3},
      {R"("blocks_count":64)", "", "0.000064000", "0.000064000", 64},
      {R"("blocks_count":65)", "wallet_nonce_read_blocks_count_validation_failed", "", "", 0},
      {R"("amount":"0")", "", "0.000001000", "0.000001000", 1},
      {R"("amount":"0.0")", "wallet_nonce_read_amount_validation_failed", "", "", 0},
      {R"("amount":"0,000002")", "", "0.000002000", "0.000001000", 1},
      {R"("amount":"0.0000010009")", "", "0.000001000", "0.000001000", 1},
      {R"("amount":"-1")", "wallet_nonce_read_amount_validation_failed", "", "", 0},
  };
  for (const auto& c : cases) {
    auto p = parseWalletNonceBasicInput(0, body(c.extra), "read");
    EXPECT_EQ(p.Reason, c.reason) << c.extra;
    // A refused request has no fees or blocks to compare.
    if (!c.reason.empty()) continue;
    EXPECT_EQ(p.Input.ServerFeeDecimal, c.server) << c.extra;
    EXPECT_EQ(p.Input.RelayFeeDecimal, c.relay) << c.extra;
    EXPECT_EQ(p.Input.BlocksCount, c.blocks) << c.extra;
  }
}

// Values that are not positive integers must leave the default of 64 in force. The last step
// lowers the limit to 2 and expects three blocks to be refused, which shows that the parser reads
// the setting at the time of the call.
TEST(NonceIssueInput, ReadMaxBlocksIgnoresUnusableSettings) {
  frame::test_support::EnvGuard env;
  for (const char* v : {"abc", "0", "-5"}) {
    env.set("READ_MAX_BLOCKS", v);
    EXPECT_EQ(readMaxBlocks(), 64) << v;
  }
  env.set("READ_MAX_BLOCKS", "2");
  EXPECT_EQ(parseWalletNonceBasicInput(0, body(R"("blocks_count":3)"), "read").Reason,
            "wallet_nonce_read_blocks_count_validation_failed");
}

TEST(NonceIssueInput, WriteAndAppendFees) {
  // A write counts as one block whatever blocks_count says, so 5 still costs 10000 units per leg.
  auto w = parseWalletNonceBasicInput(0, body(R"("blocks_count":5)"), "write");
  ASSERT_EQ(w.Reason, "");
  EXPECT_EQ(w.Input.BlocksCount, 1);
  EXPECT_EQ(w.Input.ServerFeeDecimal, "0.000010000");
  EXPECT_EQ(w.Input.RelayFeeDecimal, "0.000010000");
  // "0.00001" equals the fixed 10000 units and passes; "0.00002" does not match and is refused.
  EXPECT_EQ(parseWalletNonceBasicInput(0, body(R"("amount":"0.00001")"), "write").Reason, "");
  EXPECT_EQ(parseWalletNonceBasicInput(0, body(R"("amount":"0.00002")"), "write").Reason,
            "wallet_nonce_write_amount_validation_failed");

  // A records_count of "x" is left unset without refusing the request, while the 0 below parses
  // and fails the range. Two blocks at 10000 units give the fee of 0.000020000.
  auto a =
      parseWalletNonceAppendInput(0, body(R"("blocks_count":2,"total_bytes":"100","records_count":"x")"));
  ASSERT_EQ(a.Reason, "");
  EXPECT_EQ(a.Input.ServerFeeDecimal, "0.000020000");
  EXPECT_EQ(a.Input.TotalBytes, 100);
  EXPECT_FALSE(a.Input.RecordsCount);
  EXPECT_EQ(parseWalletNonceAppendInput(0, body(R"("total_bytes":1,"records_count":0)")).Reason,
            "wallet_nonce_append_records_count_validation_failed");
  EXPECT_EQ(parseWalletNonceAppendInput(0, body()).Reason,
            "wallet_nonce_append_total_bytes_validation_failed");
  // Append shares the block parser with read, so a bad block count carries the read reason here
  // too.
  EXPECT_EQ(parseWalletNonceAppendInput(0, body(R"("blocks_count":65,"total_bytes":1)")).Reason,
            "wallet_nonce_read_blocks_count_validation_failed");
}

TEST(NonceIssueInput, RefusalReasonsInOrder) {
  // Each payload breaks one rule, in the order the parser applies them; the two with an empty
  // reason must pass. A microtimestamp sent as a string is read as a number, and a delegate
  // signature of blanks counts as absent once trimmed.
  struct Case {
    Json payload;
    std::string reason;
  } cases[] = {
      {withoutKey(body(), "sign"), "wallet_nonce_read_required_fields_not_migrated"},
      {body(R"("wallet_id":"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWé")"),
       "wallet_nonce_read_wallet_id_validation_not_migrated"},
      {withoutKey(body(), "microtimestamputc"), "wallet_nonce_read_legacy_signature_not_migrated"},
      {body(R"("microtimestamputc":0)"), "wallet_nonce_read_microtimestamp_validation_not_migrated"},
      {body(R"("microtimestamputc":-1)"), "wallet_nonce_read_microtimestamp_validation_not_migrated"},
      {body(R"("microtimestamputc":"1700000000000000")"), ""},
      {withoutKey(body(), "memo"), "wallet_nonce_read_missing_memo_not_migrated"},
      {body(R"("memo":"a|b")"), "wallet_nonce_read_memo_validation_not_migrated"},
      {body(R"("delegate_sign":"x")"), "wallet_nonce_read_delegate_signature_not_migrated"},
      {body(R"("delegate_sign":"  ")"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWalletNonceBasicInput(0, c.payload, "read").Reason, c.reason) << c.reason;
  }
  EXPECT_EQ(walletNonceShownReason("wallet_nonce_read_missing_memo_not_migrated"),
            "wallet_nonce_read_missing_memo_invalid");
}

TEST(NonceIssueInput, BatchIdsAndWholeRefusal) {
  // The three entries cover an id that is null, one that is a number and one that is missing. Null
  // is kept because the key is present; the missing one takes its index, "2".
  auto ok = classifyWalletNonceBatch(Json::arr({body(R"("id":null)"), body(R"("id":7)"), body()}), "read");
  ASSERT_TRUE(ok.OK) << ok.Reason;
  EXPECT_TRUE(ok.Items[0].ID.is_null());
  EXPECT_EQ(ok.Items[2].ID, Json("2"));
  EXPECT_EQ(parseWalletNonceBasicInput(0, body(), "read").Input.ID, Json("0"));

  // The first entry is valid, yet the second one's missing signature refuses the whole batch. The
  // reason carries the batch's type, write.
  auto refused = classifyWalletNonceBatch(Json::arr({body(), withoutKey(body(), "sign")}), "write");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Reason, "wallet_nonce_write_required_fields_not_migrated");
  EXPECT_EQ(classifyWalletNonceBatch(Json::array(), "read").Reason,
            "wallet_nonce_read_empty_batch_not_migrated");
  // A bare number is no object, so it is refused before any field is read.
  EXPECT_EQ(classifyWalletNonceBatch(Json::arr({Json(1)}), "read").Reason,
            "wallet_nonce_read_invalid_item_not_migrated");
}

TEST(NonceSigning, OperationsTextsAndCandidates) {
  // Two blocks turn the read operation into its batch name, and a read has a single candidate
  // text.
  auto in = parseWalletNonceBasicInput(0, body(R"("blocks_count":2)"), "read").Input;
  EXPECT_EQ(walletNonceReadOp(in), "nonce_read_batch");
  EXPECT_EQ(walletNonceReadMessageText("nonce_read", W, S, "0.000001000", 5, "", "KEY"),
            "QORv3|op=nonce_read|sender=" + W + "|receiver=" + S +
                "|amount=0.000001000|microtimestamputc=5|memo=|delegate_pubkey=KEY");
  EXPECT_EQ(walletNonceCandidateMessageHashes(S, in.ServerFeeDecimal, in).size(), 1u);

  auto a = parseWalletNonceAppendInput(0, body(R"("total_bytes":9,"records_count":3)")).Input;
  EXPECT_EQ(walletNonceReadOp(a), "nonce_append");
  auto candidates = walletNonceCandidateMessageHashes(S, a.ServerFeeDecimal, a);
  // The size must be asserted before the elements below are indexed. An append is accepted over
  // several signing texts, and their positions are fixed here: index 5 is the detailed nonce_write
  // text with nonce id, blocks, bytes and records, index 6 the plain storage_write text with an
  // empty memo and no delegate key.
  ASSERT_EQ(candidates.size(), 7u);
  EXPECT_EQ(
      walletNonceAppendDetailedMessageText("nonce_write", S, "0.000010000", a),
      "QORv3|op=nonce_write|sender=" + W + "|receiver=" + S +
          "|amount=0.000010000|microtimestamputc=1700000000000000|nonce_id=n1|blocks_count=1|total_bytes=9"
          "|records_count=3|memo=");
  EXPECT_EQ(candidates[5], walletNonceAppendDetailedMessageHash("nonce_write", S, "0.000010000", a));
  EXPECT_EQ(candidates[6],
            walletNonceReadMessageHash("storage_write", W, S, "0.000010000", a.MicrotimestampUTC, "", ""));
}

TEST(NonceRows, FeeHashMemoAndCreatedText) {
  // The digit separator splits whole seconds from microseconds: 1709622489 seconds is 07:08:09 UTC
  // on 2024-03-05.
  EXPECT_EQ(walletNonceCreatedAtText(1709622489'000000), "2024-03-05 07:08:09");
  // The transaction hash is the first 16 of the 32 bytes of SHA3-256 over the five texts joined
  // with '|'. A change of order, separator or length would give the same fee another hash.
  auto d = platform::crypto::sha3_256(std::string_view("A|B|0.000001000|S|2024-03-05 07:08:09"));
  EXPECT_EQ(walletFeeTxHash("A", "B", "0.000001000", "S", "2024-03-05 07:08:09"),
            Bytes(d.begin(), d.begin() + 16));
  // Short numbers are padded with zeros on the left. A 14-digit number loses its leading digit, so
  // 12345678901234 ends as 2345678901234.
  EXPECT_EQ(walletNonceDSRMemo(42), "DSR0000000042");
  EXPECT_EQ(walletNonceDSRMemo(12345678901234), "DSR2345678901234");
  EXPECT_EQ(walletNonceUnits64(BigInt(1000)), 1000);
}

TEST(NonceFast, ResultDataAndMeta) {
  auto in = parseWalletNonceBasicInput(0, body(), "read").Input;
  // Sorts each status into one of three outcomes. "ok" gives data unless the balance text is not a
  // number; known refusals give the text shown to the user; anything else gives a fallback reason
  // built from the status, with a blank status named "unknown".
  struct Case {
    walletNonceFastIssueResult result;
    std::string refusal, fallback;
  } cases[] = {
      {{"ok", "n1", 42, "", false, ""}, "", ""},
      {{"ok", "n1", 42, "12x", false, ""}, "", "wallet_nonce_read_fast_balance_invalid"},
      {{"conflict", "n1", 0, "", false, ""}, std::string(kNonceParamsConflict), ""},
      {{"wallet_not_found", "n1", 0, "", false, ""}, "Кошелёк биллинга не найден.", ""},
      {{"insufficient_balance", "n1", 0, "", false, ""}, "Недостаточно средств для операции.", ""},
      {{"leg_used", "n1", 0, "", false, ""}, "Nonce с таким pre_sign уже существует", ""},
      {{"weird", "n1", 0, "", false, ""}, "", "wallet_nonce_read_fast_weird"},
      {{" ", "n1", 0, "", false, ""}, "", "wallet_nonce_read_fast_unknown"},
  };
  for (const auto& c : cases) {
    auto out = walletNonceFastResultData(in, c.result);
    EXPECT_EQ(out.Refusal, c.refusal) << c.result.Status;
    EXPECT_EQ(out.Fallback, c.fallback) << c.result.Status;
  }
  // An empty balance is answered as zero, unlike the unreadable "12x" above. The settlement id
  // goes out as text and also forms the end of the certificate id.
  auto ok = walletNonceFastResultData(in, {"ok", "n1", 42, "", false, ""});
  ASSERT_TRUE(ok.Data);
  EXPECT_EQ((*ok.Data)["balance"], Json("0.000000000"));
  EXPECT_EQ((*ok.Data)["settlement_id"], Json("42"));
  EXPECT_EQ((*ok.Data)["certificate_id"], Json("read_nonce_fast_v1:42"));
  // The duplicate mark appears only on an idempotent result, so a first issue must not carry the
  // key at all.
  EXPECT_FALSE(ok.Data->contains("duplicate_noop"));
  EXPECT_EQ(walletNonceFastMeta({"ok", "n1", 1, "5", true, ""})["duplicate_noop"], Json(true));
  // Legs that paid for another nonce id: answered as that nonce.
  auto earlier = walletNonceFastResultData(in, {"ok", "first", 7, "5", true, ""});
  ASSERT_TRUE(earlier.Data);
  EXPECT_EQ((*earlier.Data)["nonce_id"], Json("first"));

  // No delegate: an empty key text, a NULL key hash, no rule and an empty memo.
  auto args = buildWalletNonceFastCommand({}, walletNoncePreSignHash(in), in).args();
  auto params = args.params();
  // The statement takes its parameters by position, so the count and the indexes are pinned; they
  // are zero-based, which makes params[27] the last of the 28. Adding or moving a parameter must
  // change this test together with the statement.
  ASSERT_EQ(params.size(), 28u);
  EXPECT_EQ(params[19].text(), "");
  EXPECT_TRUE(params[20].is_null());
  EXPECT_EQ(params[23].text(), "0");
  EXPECT_EQ(params[24].text(), "");
  EXPECT_EQ(params[25].text(), "read");
  EXPECT_EQ(params[26].text(), "");  // the once-only keys the signature check sets
  EXPECT_EQ(params[27].text(), "");
}

TEST(NonceFast, Switches) {
  frame::test_support::EnvGuard env;
  // A null pointer leaves the variable unset. RELAY_FAST_READ_NONCE_ENABLED decides when it is
  // set, as the last case shows with "1" against "0". Its "F" turns the path off, but "off" does
  // not. The other flag turns the path off with "0", while "false" leaves it on.
  struct Case {
    const char* enabled;
    const char* legacyFlag;
    bool on;
  } cases[] = {{nullptr, "0", false},  {nullptr, "false", true}, {"off", nullptr, true},
               {"yes", nullptr, true}, {"F", nullptr, false},    {"1", "0", true}};
  for (const auto& c : cases) {
    // Both are cleared first, so no case sees the values of the one before.
    env.unset("RELAY_FAST_READ_NONCE_ENABLED");
    env.unset("RELAY_NONCE_FAST_PATH");
    if (c.enabled) env.set("RELAY_FAST_READ_NONCE_ENABLED", c.enabled);
    if (c.legacyFlag) env.set("RELAY_NONCE_FAST_PATH", c.legacyFlag);
    EXPECT_EQ(nonceFastPathEnabled(), c.on)
        << (c.enabled ? c.enabled : "-") << "/" << (c.legacyFlag ? c.legacyFlag : "-");
  }
  // Allowing the old path changes the reason, and requiring the fast schema takes that back even
  // while the permission is still set.
  env.unset("RELAY_LEGACY_NONCE_PATH_ALLOWED");
  EXPECT_EQ(nonceFastSchemaMissingReason(), "fast_nonce_schema_missing");
  env.set("RELAY_LEGACY_NONCE_PATH_ALLOWED", "1");
  EXPECT_EQ(nonceFastSchemaMissingReason(), "fast_nonce_schema_missing_allow_legacy");
  env.set("RELAY_REQUIRE_FAST_NONCE_SCHEMA", "1");
  EXPECT_EQ(nonceFastSchemaMissingReason(), "fast_nonce_schema_missing");
}

}  // namespace
}  // namespace meshd::nonces
