/*
 * Checks the delegated spend rule code at two levels: the parsers and signed texts on their own,
 * then the HTTP handlers against a database with real ML-DSA signatures. The fixture registers the
 * keys of two wallets, builds and signs request bodies, passes them to a handler with a fake
 * writer and reduces each answer to a short text that can be compared. The tests then read the
 * rule and event tables directly, so a refusal is judged by what was stored as well as by its
 * code. Order matters within a database test: later requests depend on the rule state and
 * `updated` value left by earlier ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/relay_values.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::wallets {
namespace {

using namespace test_support;
using frame::test_support::FakeWriter;

// A text that does not parse is recorded as a non-fatal failure and yields a default Json, so the
// test runs on and may report follow-up failures; look at the first one.
Json parsed(const std::string& text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

std::string jsonText(const Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// Creations must carry a `created` within five minutes of the node's clock, so the database tests
// sign the current time instead of a fixed number.
int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ParseWalletDSRCreateInput, ReadsValuesTheWalletsSend) {
  const TestWallet owner = testWallet(1), delegate = testWallet(2);
  // `extra` is spliced in just before the closing brace, so it must begin with a comma. The
  // signature "ab" is enough here because the parser does not verify it.
  auto body = [&](std::string extra) {
    return parsed(R"({"wallet_id":")" + owner.walletID + R"(","delegate_pubkey":")" + delegate.signKey +
                  R"(","creation_signature":"ab")" + extra + "}");
  };
  struct Case {
    const char* name;
    std::string extra;
    std::string error;  // empty: accepted
  } cases[] = {
      {"created as padded digits", R"(,"created":" 0001700000000000000 ")", ""},
      {"created as a float number", R"(,"created":1.7e15)",
       "created должен быть положительным UNIX timestamp в микросекундах"},
      {"created zero", R"(,"created":0)", "created должен быть положительным UNIX timestamp в микросекундах"},
      {"unknown scope", R"(,"created":5,"transfer_scope":"all")",
       "transfer_scope должен быть relay_only, whitelist или any"},
      {"daily limit zero", R"(,"created":5,"limits":{"daily_limit":0})",
       "daily_limit должен быть положительным целым числом или null"},
      {"limit as a float text", R"(,"created":5,"limits":{"single_tx_limit":"1.5"})",
       "single_tx_limit должен быть положительным целым числом или null"},
      {"allowed wallets as a text", R"(,"created":5,"allowed_wallets":"x")",
       "allowed_wallets должен быть массивом или null"},
      {"allowed wallet of 33 characters", R"(,"created":5,"allowed_wallets":[")" + owner.walletID + R"(A"])",
       "allowed_wallets содержит невалидный wallet_id"},
  };
  for (const auto& c : cases) {
    // An accepted body compares as an empty text, so one comparison covers both acceptance and the
    // exact refusal message.
    auto in = parseWalletDSRCreateInput(body(c.extra));
    EXPECT_EQ(in ? "" : in.error().Message, c.error) << c.name;
  }
  auto in = parseWalletDSRCreateInput(body(
      R"(,"created":" 0001700000000000000 ","transfer_scope":" WhiteList ","permissions":{"can_read":"yes","can_write":2,"can_transfer":"2"},"limits":{"daily_limit":null,"tx_per_hour_limit":"3"},"allowed_wallets":[])"));
  ASSERT_TRUE(in) << in.error().Message;
  // Padding and leading zeros are dropped: " 0001700000000000000 " becomes 1700000000000000. The
  // signed text is built from this integer, so it does not depend on how the sender padded the
  // number.
  EXPECT_EQ(in->Created, 1700000000000000);
  EXPECT_EQ(canonicalWalletDSRCreateMessage(*in),
            owner.walletID + "|" + delegate.signKey + "|1700000000000000");
  EXPECT_EQ(in->TransferScope, "whitelist");
  // Permission values are read by type: the text "yes" and the number 2 grant, while the text "2"
  // does not, since the accepted texts are "1", "true" and "yes".
  EXPECT_TRUE(in->CanRead);
  EXPECT_TRUE(in->CanWrite);
  EXPECT_FALSE(in->CanTransfer);
  EXPECT_EQ(in->TxPerHourLimit, 3);
  EXPECT_FALSE(in->DailyLimit);
  ASSERT_TRUE(in->AllowedWallets);
  // An empty list stays distinct from an absent one: it is stored as "[]", whereas an absent list
  // becomes SQL NULL, as the defaults below show.
  EXPECT_TRUE(in->AllowedWallets->empty());
  EXPECT_EQ(jsonNullableStringArray(in->AllowedWallets).value(), "[]");

  // Permissions sent as an array have no named members to read, so they grant nothing and the
  // request is still accepted.
  auto defaults = parseWalletDSRCreateInput(body(R"(,"created":5,"permissions":[true,true,true])"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->TransferScope, "relay_only");
  EXPECT_FALSE(defaults->CanRead || defaults->CanWrite || defaults->CanTransfer);
  EXPECT_FALSE(defaults->AllowedWallets);
  EXPECT_EQ(jsonNullableStringArray(defaults->AllowedWallets).value(), std::nullopt);
}

TEST(ParseWalletDSRUpdateStatusInput, StatusIsSignedInLowerCase) {
  const TestWallet owner = testWallet(1);
  auto in = parseWalletDSRUpdateStatusInput(
      parsed(R"({"wallet_id":")" + owner.walletID +
             R"(","dsr_id":"07","status":" Active ","updated":"0009","signature":"ab"})"));
  ASSERT_TRUE(in) << in.error().Message;
  // The signed text uses the normalised values: "07" becomes 7, " Active " becomes active and
  // "0009" becomes 9. A client has to sign these forms, not the ones it sent.
  EXPECT_EQ(canonicalWalletDSRUpdateStatusMessage(*in), owner.walletID + "|7|active|9");
  auto bad = parseWalletDSRUpdateStatusInput(
      parsed(R"({"wallet_id":")" + owner.walletID +
             R"(","dsr_id":3,"status":"gone","updated":9,"signature":"ab"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "status должен быть одним из: active, paused, revoked");
}

class WalletDSRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset so that the settings of the machine running the tests cannot change the outcome.
    for (auto k : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL", "RELAY_MLDSA_VERIFY_CACHE_TTL"}) env_.unset(k);
    connectWithState(app_, "wallets_dsr");
    enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
    // Signatures are checked against the key registered here. The delegate has no row: it never
    // signs, and its key appears only as the `delegate_pubkey` of a rule.
    execSQL(app_,
            "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
            " VALUES ('" +
                owner_.walletID + "', '" + owner_.signKey +
                "', 'ML-DSA-65', 'qor-pq-v1'),"
                " ('" +
                other_.walletID + "', '" + other_.signKey + "', 'ML-DSA-65', 'qor-pq-v1')");
  }

  // {"status": HTTP status, "body": answer}.
  Json call(void (*handler)(frame::App&, platform::http::ResponseWriter&, const Json&, frame::Instant),
            const Json& body) {
    FakeWriter w;
    handler(app_, w, body, std::chrono::steady_clock::now());
    // The answer body is parsed as JSON, so a handler that answers with anything else fails the
    // test here.
    return Json::obj({{"status", w.status()}, {"body", parsed(w.body)}});
  }

  // A creation signed over the full creation text, or over the old one.
  Json createBody(const TestWallet& signer, const TestWallet& wallet, int64_t created,
                  std::string extra = "", bool legacy = false) {
    // The signature starts as the placeholder "00" so that the parser can read the body; the real
    // one replaces it below. Neither creation text contains the signature, so swapping it
    // afterwards does not invalidate what was signed. `extra` must begin with a comma.
    Json body = parsed(R"({"wallet_id":")" + wallet.walletID + R"(","delegate_pubkey":")" + delegate_.signKey +
                       R"(","created":)" + std::to_string(created) + R"(,"creation_signature":"00")" + extra +
                       "}");
    // Signing the parsed input makes defaults and normalised values part of the text, just as the
    // handler rebuilds it. When the parser refuses the body, as with a bad scope, there is no
    // input to build the full text from, so the old text is signed and the body still carries a
    // well-formed signature.
    auto in = parseWalletDSRCreateInput(body);
    body["creation_signature"] = signer.signDigestOf(
        in && !legacy ? canonicalWalletDSRCreateMessageV2(*in)
                      : wallet.walletID + "|" + delegate_.signKey + "|" + std::to_string(created));
    return body;
  }
  Json create(int64_t created, std::string extra = "") {
    return call(handleWalletDSRCreate, createBody(owner_, owner_, created, extra));
  }
  Json statusBody(const TestWallet& signer, const TestWallet& wallet, int64_t id, const std::string& status,
                  int64_t updated) {
    // The status is signed exactly as given, so callers must pass it in lower case; the handler
    // verifies the lower-case form.
    std::string sig = signer.signDigestOf(wallet.walletID + "|" + std::to_string(id) + "|" + status + "|" +
                                          std::to_string(updated));
    return Json::obj({{"wallet_id", wallet.walletID},
                      {"dsr_id", id},
                      {"status", status},
                      {"updated", updated},
                      {"signature", sig}});
  }
  Json setStatus(int64_t id, const std::string& status, int64_t updated) {
    return call(handleWalletDSRUpdateStatus, statusBody(owner_, owner_, id, status, updated));
  }
  // "<status> <code>" of a refusal, or "<status> ok".
  static std::string outcome(const Json& r) {
    // An answer without a `code` reads as "ok" whatever its HTTP status, which is why the status
    // is part of the text: success is "200 ok", not just "ok".
    const Json& body = frame::member(r, "body");
    std::string code = frame::relayString(frame::member(body, "code"));
    return std::to_string(frame::relayInt(frame::member(r, "status"))) + " " + (code.empty() ? "ok" : code);
  }
  static int64_t ruleID(const Json& r) {
    return frame::relayInt(frame::member(frame::member(r, "body"), "dsr_id"));
  }
  // The columns of a row come back joined by "|", with NULL written out and booleans as t, which
  // is the form of the expected texts below.
  std::string q(const std::string& sql) { return queryText(app_, sql); }

  frame::test_support::EnvGuard env_;
  frame::App app_;
  TestWallet owner_ = testWallet(1), delegate_ = testWallet(2), other_ = testWallet(3);
};

TEST_F(WalletDSRTest, CreationIsSignedUsedOnceAndReplicated) {
  // One base time for the whole test; t + 1 and t + 2 give later creations a distinct `created`
  // while staying well inside the freshness window.
  const int64_t t = nowMicro();
  const std::string grants = R"(,"permissions":{"can_transfer":true},"allowed_wallets":null)";
  Json first = create(t, grants);
  ASSERT_EQ(outcome(first), "200 ok") << jsonText(first);
  const int64_t id = ruleID(first);
  // 3309 is the length of an ML-DSA-65 signature in bytes, so the column holds the decoded
  // signature and not its hex text.
  EXPECT_EQ(q("SELECT status, created = " + std::to_string(t) +
              ", can_transfer, transfer_scope,"
              " allowed_wallets IS NULL, length(creation_signature) FROM delegated_spend_rules"),
            "active|t|1|relay_only|t|3309");
  // The event carries the rule record, null for absent allowed wallets.
  Json event = parsed(
      q("SELECT payload_canonical_json FROM relay_sync_events WHERE event_type = 'WALLET_DSR_CREATE'"));
  EXPECT_EQ(frame::member(event, "source"), Json("wallet_dsr"));
  EXPECT_EQ(frame::relayInt(frame::member(frame::member(event, "payload"), "id")), id);
  EXPECT_TRUE(frame::member(frame::member(event, "payload"), "allowed_wallets").is_null());
  EXPECT_EQ(q("SELECT entity_type, entity_id FROM relay_sync_events WHERE event_type = 'WALLET_DSR_CREATE'"),
            "delegated_spend_rule|" + std::to_string(id));

  // While the rule is active or paused the same request answers its id and writes nothing.
  EXPECT_EQ(ruleID(create(t, grants)), id);
  // Each status change must carry an `updated` later than the stored one, so the time is read anew
  // for every call and t is not reused.
  ASSERT_EQ(outcome(setStatus(id, "paused", nowMicro())), "200 ok");
  // This request has a new `created` and a new signature, yet it meets a paused rule with the same
  // grants and answers with that rule's id.
  EXPECT_EQ(ruleID(create(t + 1, grants)), id);
  ASSERT_EQ(outcome(setStatus(id, "revoked", nowMicro())), "200 ok");
  // Still one row after three accepted creations. The next request reuses t but leaves out the
  // grants, so its signed text differs from the first; it is refused because wallet, delegate key
  // and `created` together were already used, not because the signature repeats.
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "1");

  // After the revocation the old signed creation grants nothing again.
  EXPECT_EQ(outcome(create(t)), "409 DSR_CREATION_REUSED");
  // A fresh creation makes a new rule.
  Json second = create(t + 2);
  ASSERT_EQ(outcome(second), "200 ok");
  EXPECT_NE(ruleID(second), id);
  // Two events for two rules: the repeated requests and the refused one appended none.
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_CREATE'"), "2");
}

TEST(CanonicalWalletDSRCreateMessageV2, NamesEveryGrantAndLimit) {
  // The builder does not validate its input, so short made-up ids keep the expected text readable.
  delegatedSpendRuleInput in;
  in.WalletID = "W";
  in.DelegatePubkey = "K";
  in.Created = 17;
  in.CanTransfer = true;
  in.TransferScope = "whitelist";
  in.AllowedWallets = std::vector<std::string>{"A", "B"};
  in.DailyLimit = 900;
  EXPECT_EQ(canonicalWalletDSRCreateMessageV2(in),
            "QORv3|op=dsr_create|wallet=W|delegate_pubkey=K|created=17|can_read=0|can_write=0|can_transfer=1"
            "|transfer_scope=whitelist|allowed_wallets=[\"A\",\"B\"]|tx_per_hour_limit=null"
            "|amount_per_hour_limit=null|single_tx_limit=null|daily_limit=900");
  // No list and an empty list must sign differently. If both gave the same text, one could be
  // swapped for the other under the same signature.
  in.AllowedWallets.reset();
  EXPECT_NE(canonicalWalletDSRCreateMessageV2(in).find("|allowed_wallets=null|"), std::string::npos);
  in.AllowedWallets = std::vector<std::string>{};
  EXPECT_NE(canonicalWalletDSRCreateMessageV2(in).find("|allowed_wallets=[]|"), std::string::npos);
}

// The full creation text grants what was signed and nothing else; the old
// text, which names no grant, keeps the rule with the narrowest grants, and
// the answer says so.
TEST_F(WalletDSRTest, CreationGrantsExactlyWhatTheOwnerSigned) {
  const int64_t t = nowMicro();
  const std::string grants =
      R"(,"permissions":{"can_transfer":true},"transfer_scope":"whitelist","allowed_wallets":[")" +
      other_.walletID + R"("],"limits":{"single_tx_limit":5000})";
  const std::string cols =
      "can_read, can_write, can_transfer, transfer_scope, allowed_wallets, single_tx_limit, daily_limit";

  // Signed with one right, posted with more: refused, nothing written.
  Json widened = createBody(owner_, owner_, t, R"(,"permissions":{"can_read":true})");
  // The body is changed after signing and keeps its signature, so the text the handler rebuilds no
  // longer matches. Here a transfer right is added to a signed read right.
  widened["permissions"] = Json::obj({{"can_read", true}, {"can_transfer", true}});
  Json unlimited = createBody(owner_, owner_, t, grants);
  // Dropping the limits widens the grant as well, since an absent limit means no limit: the signed
  // 5000 would turn into null.
  unlimited["limits"] = Json::object();
  Json anyReceiver = createBody(owner_, owner_, t, grants);
  anyReceiver["transfer_scope"] = "any";
  for (const Json* forged : {&widened, &unlimited, &anyReceiver})
    EXPECT_EQ(outcome(call(handleWalletDSRCreate, *forged)), "403 DSR_SIGNATURE_INVALID") << jsonText(*forged);
  // Because nothing was stored, t is still unused and the old-text creation below can take it.
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "0");

  // The old text: kept without rights, and said so.
  Json legacy = call(handleWalletDSRCreate, createBody(owner_, owner_, t, grants, true));
  ASSERT_EQ(outcome(legacy), "200 ok") << jsonText(legacy);
  const Json& answer = frame::member(legacy, "body");
  EXPECT_EQ(frame::member(answer, "creation_message"), Json("legacy"));
  EXPECT_EQ(frame::member(answer, "grants_narrowed"), Json(true));
  EXPECT_EQ(frame::member(frame::member(answer, "granted"), "can_transfer"), Json(false));
  const int64_t narrowed = ruleID(legacy);
  // The posted transfer right and receiver are dropped, leaving no rights and an empty whitelist.
  // The limit of 5000 stays although the old text does not cover it: a limit can only restrict the
  // rule.
  EXPECT_EQ(q("SELECT " + cols + " FROM delegated_spend_rules"), "0|0|0|whitelist|[]|5000|NULL");
  Json event = parsed(
      q("SELECT payload_canonical_json FROM relay_sync_events WHERE event_type = 'WALLET_DSR_CREATE'"));
  // The event has to carry the narrowed grants too, otherwise a node applying it would hold more
  // rights than the row stored here.
  EXPECT_EQ(frame::member(frame::member(event, "payload"), "can_transfer"), Json(false));

  // The owner's own full request now meets a rule with other grants: refused,
  // so it never answers with a rule it did not sign; once that rule is
  // revoked the owner's creation is made as signed.
  EXPECT_EQ(outcome(call(handleWalletDSRCreate, createBody(owner_, owner_, t + 1, grants))), "409 DSR_RULE_EXISTS");
  // Revoking removes the conflict, as only an active or paused rule blocks a creation with other
  // grants.
  ASSERT_EQ(outcome(setStatus(narrowed, "revoked", nowMicro())), "200 ok");
  Json full = call(handleWalletDSRCreate, createBody(owner_, owner_, t + 2, grants));
  ASSERT_EQ(outcome(full), "200 ok") << jsonText(full);
  // A creation signed over the full text is kept as posted, so its answer does not report narrowed
  // grants.
  EXPECT_TRUE(frame::member(frame::member(full, "body"), "grants_narrowed").is_null());
  EXPECT_EQ(q("SELECT " + cols + " FROM delegated_spend_rules WHERE id = " + std::to_string(ruleID(full))),
            "0|0|1|whitelist|[\"" + other_.walletID + "\"]|5000|NULL");
  // The same signed creation again, its signature re-encoded: the same rule.
  Json again = createBody(owner_, owner_, t + 2, grants);
  std::string sig = again["creation_signature"].as_string();
  // Upper-case hex decodes to the same bytes, for example c becomes C, so the signature stays
  // valid while its text differs.
  for (char& c : sig)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  again["creation_signature"] = sig;
  EXPECT_EQ(ruleID(call(handleWalletDSRCreate, again)), ruleID(full));
  // The two rows are the revoked narrowed rule and the full one; the re-encoded request added
  // none.
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "2");
}

TEST_F(WalletDSRTest, RefusalsWriteNothing) {
  const int64_t t = nowMicro();
  // This wallet signs correctly for itself but has no row in wallet_keys, so the refusal comes
  // from the missing key.
  const TestWallet unregistered = testWallet(9);
  struct Case {
    const char* name;
    Json body;
    std::string want;
  } cases[] = {
      {"signed by another key", createBody(other_, owner_, t), "403 DSR_SIGNATURE_INVALID"},
      {"signature not decodable",
       parsed(R"({"wallet_id":")" + owner_.walletID + R"(","delegate_pubkey":")" + delegate_.signKey +
              R"(","created":5,"creation_signature":"!!"})"),
       "403 DSR_SIGNATURE_INVALID"},
      {"wallet without a key", createBody(unregistered, unregistered, t), "404 DSR_WALLET_NOT_FOUND"},
      {"created six minutes ago", createBody(owner_, owner_, t - 6 * 60 * 1000000LL),
       "400 DSR_INVALID_REQUEST"},
      {"created six minutes ahead", createBody(owner_, owner_, t + 6 * 60 * 1000000LL),
       "400 DSR_INVALID_REQUEST"},
      {"bad scope", createBody(owner_, owner_, t, R"(,"transfer_scope":"x")"), "400 DSR_INVALID_REQUEST"},
  };
  // Each case isolates one reason. The undecodable signature comes with `created` 5, far outside
  // the window, and still answers 403, so the signature is judged before freshness. The six-minute
  // cases are validly signed and lie 360,000,000 microseconds off against a window of 300,000,000,
  // so freshness alone refuses them.
  for (const auto& c : cases) EXPECT_EQ(outcome(call(handleWalletDSRCreate, c.body)), c.want) << c.name;
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
}

TEST_F(WalletDSRTest, StatusChangesMoveForwardAndRevokedIsFinal) {
  const int64_t t = nowMicro();
  const int64_t id = ruleID(create(t));
  ASSERT_GT(id, 0);
  // Read before the second rule is created: the query has no WHERE clause and relies on there
  // being a single row.
  const int64_t stored = std::stoll(q("SELECT updated FROM delegated_spend_rules"));
  // The same delegate key and the same `created` are accepted here because the wallet differs;
  // reuse is judged per wallet.
  Json otherRule = call(handleWalletDSRCreate, createBody(other_, other_, t));
  ASSERT_EQ(outcome(otherRule), "200 ok");
  // The steps run in order against one rule, and each starts from the state the previous one left.
  // An `updated` equal to the stored value is already stale. After the pause at +10, an activation
  // signed at +5 is refused, while +20 passes. Once revoked at +30, even the newer +40 is refused.
  // The step for another wallet's rule is validly signed by the owner, but the rule is looked up
  // within the signing wallet and so is not found.
  struct Step {
    const char* name;
    Json body;
    std::string want, statusAfter;
  } steps[] = {
      {"no newer than the insertion", statusBody(owner_, owner_, id, "paused", stored),
       "409 DSR_STATUS_STALE", "active"},
      {"signed by another key", statusBody(other_, owner_, id, "paused", stored + 5),
       "403 DSR_SIGNATURE_INVALID", "active"},
      {"another wallet's rule", statusBody(owner_, owner_, ruleID(otherRule), "paused", stored + 5),
       "404 DSR_RULE_NOT_FOUND", "active"},
      {"pause", statusBody(owner_, owner_, id, "paused", stored + 10), "200 ok", "paused"},
      {"an older signed active", statusBody(owner_, owner_, id, "active", stored + 5), "409 DSR_STATUS_STALE",
       "paused"},
      {"reactivate", statusBody(owner_, owner_, id, "active", stored + 20), "200 ok", "active"},
      {"revoke", statusBody(owner_, owner_, id, "revoked", stored + 30), "200 ok", "revoked"},
      {"active after the revocation", statusBody(owner_, owner_, id, "active", stored + 40),
       "409 DSR_RULE_REVOKED", "revoked"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(outcome(call(handleWalletDSRUpdateStatus, s.body)), s.want) << s.name;
    // The status is read back after each step, so a refused change that was written anyway would
    // show up at that step.
    EXPECT_EQ(q("SELECT status FROM delegated_spend_rules WHERE id = " + std::to_string(id)), s.statusAfter)
        << s.name;
  }
  // 30 is the offset of the revocation, so the refused activation at +40 did not move `updated`.
  EXPECT_EQ(q("SELECT updated - " + std::to_string(stored) +
              " FROM delegated_spend_rules WHERE id = " + std::to_string(id)),
            "30");
  Json event =
      parsed(q("SELECT payload_canonical_json FROM relay_sync_events WHERE event_type ="
               " 'WALLET_DSR_UPDATE_STATUS' ORDER BY occurred_at DESC, event_id LIMIT 1"));
  // Three of the eight steps were accepted, and each appended one event; the five refusals
  // appended none.
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_UPDATE_STATUS'"), "3");
  EXPECT_EQ(frame::member(event, "event_type"), Json("WALLET_DSR_UPDATE_STATUS"));
}

TEST_F(WalletDSRTest, ListShowsNewestFirstWithFormattedLimits) {
  const int64_t t = nowMicro();
  const std::string grants =
      R"(,"limits":{"amount_per_hour_limit":1500000000,"tx_per_hour_limit":4},"allowed_wallets":[])";
  ASSERT_EQ(outcome(create(t, grants)), "200 ok");
  // Repeating the same creation answers with the existing rule's id, so the list below still holds
  // one rule.
  const int64_t pausedID = ruleID(create(t, grants));
  ASSERT_EQ(outcome(setStatus(pausedID, "paused", nowMicro())), "200 ok");
  Json listed = call(handleWalletDSRList, Json::obj({{"wallet_id", owner_.walletID}}));
  ASSERT_EQ(outcome(listed), "200 ok");
  const Json& rules = frame::member(frame::member(listed, "body"), "rules");
  ASSERT_EQ(rules.size(), 1u) << jsonText(listed);
  const Json& rule = rules.as_array()[0];
  EXPECT_EQ(frame::member(rule, "amount_per_hour_limit"), Json::number_text("1500000000"));
  // The formatted amount has nine decimals: 1500000000 / 10^9 gives 1.500000000. The hourly
  // transaction limit is a count and gets no formatted twin, and neither does the absent daily
  // limit.
  EXPECT_EQ(frame::member(rule, "amount_per_hour_limit_formatted"), Json("1.500000000"));
  EXPECT_EQ(frame::member(rule, "tx_per_hour_limit"), Json::number_text("4"));
  EXPECT_FALSE(rule.find("tx_per_hour_limit_formatted"));
  EXPECT_FALSE(rule.find("daily_limit_formatted"));
  EXPECT_TRUE(frame::member(rule, "daily_limit").is_null());
  // The empty list survives storage as [] and is not turned into null, which would mean that no
  // list was given.
  EXPECT_EQ(jsonText(frame::member(rule, "allowed_wallets")), "[]");
  EXPECT_EQ(frame::member(rule, "status"), Json("paused"));
  // The list shows the signature as hex, two characters for each of its 3309 bytes.
  EXPECT_EQ(frame::member(rule, "creation_signature").as_string().size(), 2 * 3309u);

  struct Case {
    const char* name;
    Json query;
    std::string want;
  } cases[] = {
      {"upper-case status", Json::obj({{"wallet_id", owner_.walletID}, {"status", "PAUSED"}}), "200 0"},
      {"paused", Json::obj({{"wallet_id", owner_.walletID}, {"status", "paused"}}), "200 1"},
      {"unknown status", Json::obj({{"wallet_id", owner_.walletID}, {"status", "gone"}}), "200 0"},
      {"no wallet", Json::object(), "400 wallet_id обязателен"},
      {"short wallet", Json::obj({{"wallet_id", "abc"}}),
       "400 wallet_id должен содержать 32 латинских букв или цифр"},
  };
  for (const auto& c : cases) {
    Json r = call(handleWalletDSRList, c.query);
    const Json& body = frame::member(r, "body");
    // A listing becomes "<status> <number of rules>" and a refusal "<status> <error text>". The
    // status filter is compared exactly, so PAUSED finds nothing, and an unknown status gives an
    // empty list and not an error.
    std::string got = std::to_string(frame::relayInt(frame::member(r, "status"))) + " " +
                      (body.find("rules") ? std::to_string(frame::member(body, "rules").size())
                                          : frame::relayString(frame::member(body, "error")));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WalletDSRWithoutDatabase, ListChecksTheWalletFirst) {
  // This App is never connected to a database. A missing wallet id still answers 400, so the
  // request is validated first; a well-formed id of 32 characters gets past that check and meets
  // the 503.
  frame::App app;
  FakeWriter w;
  handleWalletDSRList(app, w, Json::object(), std::chrono::steady_clock::now());
  EXPECT_EQ(w.status(), 400);
  FakeWriter w2;
  handleWalletDSRList(app, w2, Json::obj({{"wallet_id", std::string(32, 'A')}}),
                      std::chrono::steady_clock::now());
  EXPECT_EQ(w2.status(), 503);
  EXPECT_NE(w2.body.find("DATABASE_NOT_CONFIGURED"), std::string::npos);
}

}  // namespace
}  // namespace meshd::wallets
