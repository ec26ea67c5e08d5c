// The projection of delegated spend rule events on a real database, with the
// owner's signatures checked by lattix.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/sync/projection_test_support.h"
#include "meshd/replication/sync/sync_projections.h"
#include "meshd/wallets/delegated_spend_rules.h"
#include "platform/json/reader.h"

namespace meshd::replication {
namespace {

using platform::json::Json;
using wallets::test_support::TestWallet;
using wallets::test_support::testWallet;

// EXPECT_TRUE only records the failure, so a text that does not parse yields a default Json and
// the test runs on instead of reading an empty result.
Json parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The signature travels twice, here beside the payload and again inside it. The tests that change
// an event after signing touch only the payload and leave this outer copy as it was.
Json envelope(std::string_view type, const Json& payload, const std::string& signature) {
  return Json::obj(
      {{"source", "wallet_dsr"}, {"event_type", type}, {"signature", signature}, {"payload", payload}});
}

// Each test projects events into a database that knows the owner's signing key and no other.
// create() and status() build events that are valid unless told otherwise, so a test changes one
// thing and can tie the result to it; rule() then reads what was stored.
class WalletDSRProjection : public test_support::ProjectionTest {
 protected:
  void SetUp() override {
    connectApp("replication_wallet_dsr");
    // The stranger's key is left out on purpose: tests that need that wallet to be known insert
    // its key themselves.
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + owner_.walletID + "', '" +
         owner_.signKey + "')");
  }

  // A creation signed by the owner over its (wallet, delegate, created), with
  // the fields of `extra` on top (a null member removes one).
  Json create(int64_t id, int64_t created, const Json& extra = Json::object(),
              const TestWallet* by = nullptr, bool legacy = false) {
    // The defaults are read, transfer, relay_only and 5 transactions an hour. The members of
    // `extra` go in before signing, so the owner's signature covers them; a test that wants a
    // mismatch must change the payload after create() returns.
    Json p = Json::obj({{"id", id},
                        {"wallet_id", owner_.walletID},
                        {"delegate_pubkey", delegate_.signKey},
                        {"created", created},
                        {"updated", created + 1},
                        {"can_read", true},
                        {"can_write", false},
                        {"can_transfer", true},
                        {"transfer_scope", "relay_only"},
                        {"tx_per_hour_limit", 5}});
    // A null in `extra` means an absent member, so the projection sees no explicit null at the top
    // level of a payload built here.
    for (const auto& [k, v] : extra.as_object()) {
      if (v.is_null())
        p.as_object().erase(k);
      else
        p[k] = v;
    }
    // Over the full creation text as this relay reads the event; a payload it
    // cannot read gets the old text (it is refused before the signature).
    p["creation_signature"] = "pending";
    auto read = walletDSRCreationFromEvent(p);
    // With `legacy`, or when the payload cannot be read, the text holds only three values: wallet
    // W, delegate D and created 1700000000000000 give "W|D|1700000000000000". Grants and limits
    // are not part of it, while the V2 text is built from the whole creation as it was read.
    const std::string signed_ =
        read && !legacy ? wallets::canonicalWalletDSRCreateMessageV2(*read)
                        : frame::relayString(frame::member(p, "wallet_id")) + "|" +
                              frame::relayString(frame::member(p, "delegate_pubkey")) + "|" +
                              std::to_string(created);
    // `by` changes only who signs. The payload keeps its wallet_id, so passing the stranger alone
    // gives a wrong signature for the owner's wallet; a valid event of the stranger needs
    // wallet_id in `extra` as well.
    p["creation_signature"] = (by ? *by : owner_).signDigestOf(signed_);
    return envelope("WALLET_DSR_CREATE", p, frame::relayString(frame::member(p, "creation_signature")));
  }
  // The signed text is wallet, id, status and updated joined by bars: pausing rule 7 at
  // 1700000000000050 signs "<owner's wallet>|7|paused|1700000000000050". The wallet is the owner's
  // even when `by` signs, which is how a foreign signature is made.
  Json status(int64_t id, const std::string& s, int64_t updated, const TestWallet* by = nullptr) {
    const std::string sig = (by ? *by : owner_)
                                .signDigestOf(owner_.walletID + "|" + std::to_string(id) + "|" + s + "|" +
                                              std::to_string(updated));
    return envelope("WALLET_DSR_UPDATE_STATUS",
                    Json::obj({{"id", id},
                               {"wallet_id", owner_.walletID},
                               {"status", s},
                               {"updated", updated},
                               {"signature", sig}}),
                    sig);
  }
  // Columns come back joined by a bar and a null reads as NULL, so several fields compare as one
  // text. Asking for count(*) gives "0" when the rule is absent.
  std::string rule(int64_t id, const std::string& columns) {
    return q("SELECT " + columns + " FROM delegated_spend_rules WHERE id = " + std::to_string(id));
  }

  const TestWallet owner_ = testWallet(0x31), delegate_ = testWallet(0x32), stranger_ = testWallet(0x33);
};

// Unreadable values end in one of two ways. A bad status, scope, allowed wallet, id, delegate key
// or updated refuses the whole creation, while an unreadable permission is stored as 0 and an
// unreadable limit as NULL. The texts "true" and "1" grant a permission, but "yes" and the number
// 1 do not. A limit of "-5" is kept as -5, and an absent wallet list stays NULL, distinct from the
// empty list.
TEST_F(WalletDSRProjection, CreationFieldsAreReadAsTheOwnerSent) {
  // An empty `row` marks a case that must store nothing; such a case asks for count(*) in
  // `columns`.
  struct Case {
    const char* name;
    Json extra;
    std::string want;
    std::string columns;
    std::string row;
  } cases[] = {
      {"no status is active", parsed(R"({"status": null})"), "projected", "status", "active"},
      {"a capital P is paused", parsed(R"({"status": "Paused"})"), "projected", "status", "paused"},
      {"a status outside the three", parsed(R"({"status": "gone"})"), "conflict:wallet_dsr_status_invalid",
       "count(*)", ""},
      {"a scope in capitals", parsed(R"({"transfer_scope": "WHITELIST"})"), "projected", "transfer_scope",
       "whitelist"},
      {"no scope", parsed(R"({"transfer_scope": " "})"), "projected", "transfer_scope", "relay_only"},
      {"a scope outside the three", parsed(R"({"transfer_scope": "all"})"),
       "conflict:wallet_dsr_transfer_scope_invalid", "count(*)", ""},
      {"permissions as texts", parsed(R"({"can_read": "true", "can_write": "1", "can_transfer": "yes"})"),
       "projected", "can_read, can_write, can_transfer", "1|1|0"},
      {"permission as the number 1", parsed(R"({"can_read": 1, "can_transfer": null})"), "projected",
       "can_read, can_transfer", "0|0"},
      {"limits: em dash, empty, junk, negative",
       parsed(R"({"tx_per_hour_limit": "—", "amount_per_hour_limit": "", "single_tx_limit": "12abc",)"
              R"( "daily_limit": "-5"})"),
       "projected", "tx_per_hour_limit, amount_per_hour_limit, single_tx_limit, daily_limit",
       "NULL|NULL|NULL|-5"},
      {"allowed wallets null", parsed(R"({"allowed_wallets": null})"), "projected", "allowed_wallets",
       "NULL"},
      {"allowed wallets empty", parsed(R"({"allowed_wallets": []})"), "projected", "allowed_wallets", "[]"},
      {"an allowed wallet of 31 characters",
       parsed(R"({"allowed_wallets": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]})"),
       "conflict:wallet_dsr_allowed_wallets_invalid", "count(*)", ""},
      {"an unreadable updated", parsed(R"({"updated": "12abc"})"), "conflict:wallet_dsr_create_invalid",
       "count(*)", ""},
      {"no updated", parsed(R"({"updated": null})"), "conflict:wallet_dsr_create_invalid", "count(*)", ""},
      {"a fractional updated", parsed(R"({"updated": 1.5})"), "conflict:wallet_dsr_create_invalid",
       "count(*)", ""},
      {"no id", parsed(R"({"id": null})"), "conflict:wallet_dsr_create_invalid", "count(*)", ""},
      {"a delegate key of another length", parsed(R"({"delegate_pubkey": "abcd"})"),
       "conflict:wallet_dsr_create_invalid", "count(*)", ""},
  };
  // Raised before use, so the first case has id 101.
  int64_t id = 100;
  int64_t created = 1'700'000'000'000'000;
  for (const auto& c : cases) {
    ++id;
    // Each case needs its own created as well as its own id: the same owner, delegate and created
    // under a second id would be refused as wallet_dsr_creation_reused.
    created += 10;
    EXPECT_EQ(project(create(id, created, c.extra)), c.want) << c.name;
    // For a refused creation the expected text becomes "0", which shows that the conflict left no
    // row behind.
    EXPECT_EQ(rule(id, c.columns), c.row.empty() ? "0" : c.row) << c.name;
  }
  // Rule 101 is the first case: created is the base plus 10, and create() sets updated one higher,
  // hence the endings 10 and 11.
  EXPECT_EQ(rule(101, "created, updated, encode(creation_signature, 'hex') <> '', wallet_id"),
            "1700000000000010|1700000000000011|t|" + owner_.walletID);
}

TEST_F(WalletDSRProjection, OnlyTheOwnersSignatureCreatesARule) {
  // The signing cache forgets a missing key at once, so the key added below counts.
  frame::test_support::EnvGuard env;
  env.set("RELAY_WALLET_SIGNING_NEGATIVE_CACHE_TTL", "1ns");
  // Signed by someone else, a signature that is no signature, a wallet this relay has no key for.
  EXPECT_EQ(project(create(1, 1'700'000'000'000'000, Json::object(), &stranger_)),
            "conflict:wallet_dsr_signature_invalid");
  Json garbled = create(2, 1'700'000'000'000'100);
  // Only the copy inside the payload is spoiled and the envelope still carries the good signature,
  // so the refusal shows that the payload's copy is the one checked.
  garbled["payload"]["creation_signature"] = "not!base64";
  EXPECT_EQ(project(garbled), "conflict:wallet_dsr_signature_invalid");
  // The stranger signs for the stranger's own wallet, so the signature is right and the missing
  // key is the only reason left to refuse.
  Json unknownWallet =
      create(3, 1'700'000'000'000'200, Json::obj({{"wallet_id", stranger_.walletID}}), &stranger_);
  EXPECT_EQ(project(unknownWallet), "conflict:wallet_dsr_wallet_key_missing");
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "0");
  // Once the wallet's key is here, the same event projects.
  exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + stranger_.walletID + "', '" +
       stranger_.signKey + "')");
  // A missing key is not a final answer: the refused event can be delivered again unchanged once
  // the key has arrived.
  EXPECT_EQ(project(unknownWallet), "projected");
}

// A creation signed over the old text names no grant: it is copied with the
// narrowest ones. Grants widened after the owner signed the full text are
// refused.
TEST_F(WalletDSRProjection, GrantsAreTheOnesTheOwnerSigned) {
  const int64_t created = 1'700'000'000'000'000;
  // Signed over the full text, so the grants are stored as sent; compare the next creation, which
  // sends the same grants under the old text.
  EXPECT_EQ(project(create(1, created, parsed(R"({"allowed_wallets": []})"))), "projected");
  EXPECT_EQ(rule(1, "can_read, can_write, can_transfer, transfer_scope, tx_per_hour_limit"),
            "1|0|1|relay_only|5");

  EXPECT_EQ(project(create(2, created + 10, Json::object(), nullptr, true)), "projected");
  // The payload asked for read, transfer and relay_only, none of which the old text covers. The
  // stored rule has all three permissions at 0 and a whitelist that names no wallet.
  EXPECT_EQ(rule(2, "can_read, can_write, can_transfer, transfer_scope, allowed_wallets"), "0|0|0|whitelist|[]");

  // The owner signs can_transfer as false and the payload then says true, so the text rebuilt from
  // the payload differs from the signed one. The event is refused outright and does not fall back
  // to the narrow grants of an old creation.
  Json widened = create(3, created + 20, parsed(R"({"can_transfer": false})"));
  widened["payload"]["can_transfer"] = true;
  EXPECT_EQ(project(widened), "conflict:wallet_dsr_signature_invalid");
  Json unlimited = create(4, created + 30);
  // An absent limit is read as NULL, so dropping the signed limit of 5 would lift it. The
  // signature has to cover what is absent as well as what is present.
  unlimited["payload"].as_object().erase(std::string("tx_per_hour_limit"));
  EXPECT_EQ(project(unlimited), "conflict:wallet_dsr_signature_invalid");
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules WHERE id IN (3, 4)"), "0");
}

TEST_F(WalletDSRProjection, WithoutAVerifierNothingIsTaken) {
  // The creation itself is properly signed. A verifier that cannot be run gives
  // wallet_dsr_signature_unverified, a different answer from wallet_dsr_signature_invalid, and
  // still stores nothing.
  app_.cfg.PQ.Path = "/nonexistent/lattix";
  EXPECT_EQ(project(create(5, 1'700'000'000'000'000)), "conflict:wallet_dsr_signature_unverified");
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "0");
}

TEST_F(WalletDSRProjection, AReplayedCreationNeverRevivesARevokedRule) {
  const int64_t created = 1'700'000'000'000'000;
  const Json created7 = create(7, created);
  EXPECT_EQ(project(created7), "projected");
  EXPECT_EQ(project(created7), "projected");  // the same event twice: one row
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_rules"), "1");
  EXPECT_EQ(project(status(7, "paused", created + 50)), "projected");
  EXPECT_EQ(project(status(7, "revoked", created + 60)), "projected");
  // The creation is reported as projected although the rule is already revoked; the next check
  // shows that the row kept its status and its updated of created + 60.
  EXPECT_EQ(project(created7), "projected");
  EXPECT_EQ(rule(7, "status, updated"), "revoked|" + std::to_string(created + 60));
  // Older or replayed status events change nothing; a revoked rule stays revoked.
  EXPECT_EQ(project(status(7, "paused", created + 50)), "skipped:wallet_dsr_status_stale");
  // With the row at created + 60, the pause at +50 is stale, the same revocation at +60 is
  // accepted again without effect, and even a newer activation at +70 is refused, because revoked
  // is final.
  EXPECT_EQ(project(status(7, "revoked", created + 60)), "projected");
  EXPECT_EQ(project(status(7, "active", created + 70)), "conflict:wallet_dsr_rule_revoked");
  EXPECT_EQ(rule(7, "status, updated"), "revoked|" + std::to_string(created + 60));
}

TEST_F(WalletDSRProjection, StatusEventsNeedTheRuleAndTheOwner) {
  const int64_t created = 1'700'000'000'000'000;
  // A status event may arrive before its creation. It is refused without creating a rule, and the
  // same event is delivered again further down, when it applies.
  EXPECT_EQ(project(status(9, "paused", created + 5)), "conflict:wallet_dsr_rule_missing");
  ASSERT_EQ(project(create(9, created)), "projected");
  EXPECT_EQ(project(status(9, "paused", created + 5, &stranger_)), "conflict:wallet_dsr_signature_invalid");
  EXPECT_EQ(rule(9, "status"), "active");
  // Delivered again once the rule is here, the owner's change applies.
  EXPECT_EQ(project(status(9, "paused", created + 5)), "projected");
  EXPECT_EQ(rule(9, "status, updated"), "paused|" + std::to_string(created + 5));
  Json unreadable = status(9, "active", created + 9);
  // Changed after signing, yet the answer is wallet_dsr_update_invalid: the unreadable time is
  // reported ahead of the signature that no longer matches.
  unreadable["payload"]["updated"] = "soon";
  EXPECT_EQ(project(unreadable), "conflict:wallet_dsr_update_invalid");
  // Here the owner's signature does cover the status, so the refusal is due to the value alone.
  EXPECT_EQ(project(status(9, "frozen", created + 9)), "conflict:wallet_dsr_status_invalid");
}

TEST_F(WalletDSRProjection, IdsOfOtherWalletsAndReusedCreationsAreConflicts) {
  const int64_t created = 1'700'000'000'000'000;
  ASSERT_EQ(project(create(11, created)), "projected");
  // With the stranger's key known and the creation signed by the stranger, the id already held by
  // the owner's rule is what stands in the way.
  exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + stranger_.walletID + "', '" +
       stranger_.signKey + "')");
  EXPECT_EQ(project(create(11, created + 1, Json::obj({{"wallet_id", stranger_.walletID}}), &stranger_)),
            "conflict:wallet_dsr_id_conflict");
  // The same signed creation under another id (accepted by two relays).
  EXPECT_EQ(project(create(12, created)), "conflict:wallet_dsr_creation_reused");
  // One row is left and it is still the owner's: neither refused creation took over id 11 or added
  // a rule.
  EXPECT_EQ(q("SELECT id, wallet_id FROM delegated_spend_rules"), "11|" + owner_.walletID);
}

TEST_F(WalletDSRProjection, LocalRulesTakeIdsAboveTheCopiedOnes) {
  const int64_t created = 1'700'000'000'000'000;
  // These ids are chosen by the events and not by this relay, so numbering of local rules has to
  // take them into account.
  ASSERT_EQ(project(create(39, created)), "projected");
  ASSERT_EQ(project(create(40, created + 1)), "projected");
  // Microseconds since the epoch, the same unit as the fixed created values in the other tests.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  wallets::delegatedSpendRuleInput in;
  in.WalletID = owner_.walletID;
  in.DelegatePubkey = testWallet(0x34).signKey;
  in.Created = now;
  // The local creation is signed over the old three-part text, which createWalletDSRRule accepts
  // here.
  in.CreationSignature =
      owner_.signDigestOf(in.WalletID + "|" + in.DelegatePubkey + "|" + std::to_string(now));
  in.TransferScope = "relay_only";
  auto id = wallets::createWalletDSRRule(app_, wallets::test_support::dbTestContext(), in, now);
  ASSERT_TRUE(id) << id.error().message();
  // 40 is the highest copied id. A local rule given 40 or less could meet a copied rule under the
  // same id.
  EXPECT_GT(*id, 40);
}

TEST_F(WalletDSRProjection, DispatchOfTheEnvelope) {
  // An event of a known type without a payload is a conflict, whereas an unknown type is only
  // skipped, with the type appended to the reason.
  EXPECT_EQ(project(Json::obj({{"source", "wallet_dsr"}, {"event_type", "WALLET_DSR_CREATE"}})),
            "conflict:wallet_dsr_payload_missing");
  EXPECT_EQ(project(envelope("WALLET_DSR_SOMETHING", Json::object(), "")),
            "skipped:wallet_dsr_event_not_projected:WALLET_DSR_SOMETHING");
  // Without its own type the envelope takes the event's.
  Json untyped = create(21, 1'700'000'000'000'000);
  // The type now reaches the projection only through the second argument of project().
  untyped.as_object().erase("event_type");
  EXPECT_EQ(project(untyped, "WALLET_DSR_CREATE"), "projected");
  // The usage refers to rule 21 projected just above. Its hash arrives as hex text and is stored
  // as bytes, so the check encodes it again.
  Json usage = Json::obj({{"dsr_id", 21},
                          {"wallet_id", owner_.walletID},
                          {"delegate_pubkey", delegate_.signKey},
                          {"operation_type", "transfer"},
                          {"amount", 10},
                          {"tx_hash_hex", "ab01"},
                          {"created_at", 5}});
  EXPECT_EQ(project(envelope("WALLET_DSR_USAGE", usage, "")), "projected");
  EXPECT_EQ(q("SELECT dsr_id, encode(tx_hash, 'hex') FROM delegated_spend_usage"), "21|ab01");
}

TEST(RelayNullableInt64, ReadsLimits) {
  struct Case {
    Json v;
    std::optional<int64_t> want;
  } cases[] = {
      {Json(), std::nullopt}, {Json(" 12 "), 12}, {Json("—"), std::nullopt},  {Json("12abc"), std::nullopt},
      {Json("-5"), -5},       {parsed("7"), 7},   {Json(true), std::nullopt}, {parsed("1.5"), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(relayNullableInt64(c.v), c.want) << frame::relayString(c.v);
}

}  // namespace
}  // namespace meshd::replication
