/*
 * Tests the signup parser on its own and then the registration, publishing and applying of wallet
 * identities against a database. The fixture sends a payload through the parser and the
 * registration and turns the result into a short text that tables can compare. The rows are then
 * read back with SQL, and long keys are swapped for short names so that expected values stay
 * readable. Refusals are checked twice, by their answer and by the unchanged tables. One test
 * races two threads over the same wallets, because the first insert takes no row lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/writer.h"

namespace meshd::wallets {
namespace {

using namespace test_support;

// A value that cannot be encoded becomes a marker text, so it shows up as a plain mismatch.
std::string jsonText(const Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// Long key texts in results are replaced by the names the test gave them.
struct Names {
  std::map<std::string, std::string> byText;
  // Replaces each occurrence and returns the changed copy. A key text must not be empty or occur
  // inside its own name, or the inner loop would never end.
  std::string operator()(std::string text) const {
    for (const auto& [t, name] : byText) {
      for (auto at = text.find(t); at != std::string::npos; at = text.find(t))
        text.replace(at, t.size(), name);
    }
    return text;
  }
};

TEST(ParseWalletSignupInput, ChecksInOrder) {
  const TestWallet w = testWallet(1), other = testWallet(2);
  // The same id with the case of one letter flipped. It still has 32 letters and digits, so it
  // passes the shape check and must fail on the comparison with the id derived from the key.
  std::string wrongCase = w.walletID;
  // Relies on this test wallet's id having at least one letter. The casts are needed because the
  // character functions are undefined for negative char values.
  char& letter = *std::find_if(wrongCase.begin(), wrongCase.end(),
                               [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  letter = static_cast<char>(std::islower(static_cast<unsigned char>(letter)) ? std::toupper(letter)
                                                                              : std::tolower(letter));
  const std::string kem = testKEMKey(3);
  struct Case {
    const char* name;
    Json payload;
    std::string error;
  } cases[] = {
      {"no wallet id", Json::obj({{"sign_public_key", w.signKey}}), "wallet_id обязателен"},
      {"short wallet id", Json::obj({{"wallet_id", w.walletID.substr(1)}, {"sign_public_key", w.signKey}}),
       "wallet_id должен содержать 32 латинских букв или цифр"},
      {"no key", Json::obj({{"wallet_id", w.walletID}}), "Укажите sign_public_key (ML-DSA-65, base64url)"},
      {"other algorithm", signupPayload(w, "ML-DSA-87"), "Неверный формат sign_public_key для ML-DSA-65"},
      {"truncated key",
       Json::obj({{"wallet_id", w.walletID}, {"sign_public_key", w.signKey.substr(0, w.signKey.size() - 2)}}),
       "Неверный формат sign_public_key для ML-DSA-65"},
      {"ML-KEM key with a line break", signupPayload(w, "", kem.substr(0, 50) + "\n" + kem.substr(50)),
       "Неверный формат wallet_public_key_mlkem768 (ожидается base64url ML-KEM-768)"},
      {"ML-KEM key of a signing key's size", signupPayload(w, "", w.signKey),
       "Неверный формат wallet_public_key_mlkem768 (ожидается base64url ML-KEM-768)"},
      {"one letter's case", Json::obj({{"wallet_id", wrongCase}, {"sign_public_key", w.signKey}}),
       "WALLET_ID_MISMATCH"},
      {"another wallet's id", Json::obj({{"wallet_id", other.walletID}, {"sign_public_key", w.signKey}}),
       "WALLET_ID_MISMATCH"},
      {"acceptable", signupPayload(w, "", kem), ""},
  };
  // An empty Error is how the parser says that an input is acceptable, as in the last row.
  for (const auto& c : cases) EXPECT_EQ(parseWalletSignupInput(c.payload).Error, c.error) << c.name;
}

// The alias is recognised whatever its case and surrounding blanks and becomes the canonical name.
// The canonical name in lower case is also accepted, but stays as sent; a profile is only trimmed.
TEST(ParseWalletSignupInput, DefaultsAndNames) {
  const TestWallet w = testWallet(1);
  struct Case {
    const char* name;
    Json payload;
    std::string algorithm, profile;
  } cases[] = {
      {"defaults", signupPayload(w), "ML-DSA-65", "qor-pq-v1"},
      {"alias", signupPayload(w, "PQ_MLDSA65"), "ML-DSA-65", "qor-pq-v1"},
      {"alias in lower case", signupPayload(w, " pq_mldsa65 "), "ML-DSA-65", "qor-pq-v1"},
      {"kept as sent", signupPayload(w, "ml-dsa-65", "", " Other-Profile "), "ml-dsa-65", "Other-Profile"},
  };
  for (const auto& c : cases) {
    walletSignupInput in = parseWalletSignupInput(c.payload);
    EXPECT_EQ(in.Error, "") << c.name;
    EXPECT_EQ(in.SignAlgorithm, c.algorithm) << c.name;
    EXPECT_EQ(in.CryptoProfile, c.profile) << c.name;
    // The id is derived from the key alone, so it equals the wallet's id whatever algorithm or
    // profile was sent.
    EXPECT_EQ(in.DerivedWalletID, w.walletID) << c.name;
    EXPECT_EQ(in.FaucetAmount, "0.128256510") << c.name;
    // The unit count is the amount text times 10^9: 0.128256510 gives 128256510.
    EXPECT_EQ(in.FaucetUnits, 128256510) << c.name;
  }
  // Surrounding white space and line breaks go; the key text is stored trimmed.
  walletSignupInput padded = parseWalletSignupInput(
      Json::obj({{"wallet_id", " " + w.walletID + "\n"}, {"sign_public_key", "\r\n " + w.signKey + " \n"}}));
  EXPECT_EQ(padded.Error, "");
  EXPECT_EQ(padded.SignPublicKey, w.signKey);
}

// Blank and null fields count as absent: the algorithm and profile fall back to their defaults,
// and the empty first ML-KEM name lets the second one supply the key.
TEST(WalletSignupInputFromIdentityPayload, ReadsTheOperationKeys) {
  const TestWallet w = testWallet(1);
  const std::string kem = testKEMKey(3);
  walletSignupInput in = walletSignupInputFromIdentityPayload(Json::obj({{"wallet_id", w.walletID},
                                                                         {"sign_public_key", w.signKey},
                                                                         {"sign_public_key_algorithm", "  "},
                                                                         {"wallet_public_key_mlkem768", ""},
                                                                         {"kem_public_key", kem},
                                                                         {"crypto_profile", Json()}}));
  EXPECT_EQ(in.Error, "");
  EXPECT_EQ(in.KEMPublicKey, kem);
  EXPECT_EQ(in.SignAlgorithm, "ML-DSA-65");
  EXPECT_EQ(in.CryptoProfile, "qor-pq-v1");
}

TEST(WalletSignupError, RecognisedThroughWrapping) {
  // Callers add context to errors on the way up, so the refusal must still be found with its
  // status and text under a wrap.
  auto err = signupRefusal(kKEMKeyReplacementRefused).wrap("grant");
  auto found = asWalletSignupError(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Status, 409);
  EXPECT_EQ(found->Message, "Замена wallet_public_key_mlkem768 запрещена");
  // A conflict with some other text is not a refusal, and neither is a refusal's text under a
  // database error code. Both guard against answering an unrelated failure as if it were a refused
  // key change.
  EXPECT_FALSE(asWalletSignupError(platform::Error(platform::ErrorCode::Conflict, "other")));
  EXPECT_FALSE(asWalletSignupError(
      platform::Error(platform::ErrorCode::Database, std::string(kSignKeyRotationRefused.Message))));
}

class IdentityTest : public ::testing::Test {
 protected:
  // The base URL settings of the machine running the tests are cleared first, since the origin and
  // source of each operation come from them.
  void SetUp() override {
    env_.unset("RELAY_PUBLIC_URL");
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    connectWithState(app_, "wallets_identity");
  }
  // Columns come back joined by "|" and rows by ";", which is the form of the expected texts
  // below.
  std::string q(const std::string& sql) { return queryText(app_, sql); }
  // A payload that fails the parser is reported here, and the registration then refuses it as
  // well.
  platform::Result<std::string> signup(const Json& payload) {
    walletSignupInput in = parseWalletSignupInput(payload);
    EXPECT_EQ(in.Error, "") << jsonText(payload);
    return registerSignupWalletIdentity(app_, dbTestContext(), in);
  }
  // "created", "existing" or "<status> <message>" of a refusal.
  std::string outcome(const Json& payload) {
    auto r = signup(payload);
    if (r) return *r;
    // Refusals are told apart from other failures, which get the "error: " prefix, so a database
    // fault cannot pass for an expected refusal.
    if (auto refusal = asWalletSignupError(r.error())) {
      return std::to_string(refusal->Status) + " " + std::string(refusal->Message);
    }
    return "error: " + r.error().message();
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// Unsigned signups only ever add to a stored identity.
TEST_F(IdentityTest, RegistrationRules) {
  const std::string kemA = testKEMKey(0xA1), kemB = testKEMKey(0xB2);
  const TestWallet stranger = testWallet(0xEE);
  // A signup step uses payload and want; an SQL step uses only sql and prepares a row that signups
  // alone could not create.
  struct Step {
    enum Kind { Signup, SQL } kind;
    // A function and not a finished payload, because the wallet of a case is made only when the
    // case runs.
    std::function<Json(const TestWallet&)> payload;
    std::string sql;  // with $W for the wallet id, $STRANGER for another key
    std::string want;
  };
  auto signupStep = [](std::function<Json(const TestWallet&)> p, std::string want) {
    return Step{Step::Signup, std::move(p), "", std::move(want)};
  };
  auto sqlStep = [](std::string sql) { return Step{Step::SQL, {}, std::move(sql), ""}; };
  auto plain = [](const TestWallet& w) { return signupPayload(w); };
  // The key is captured by copy, since the returned function outlives this call and its parameter.
  auto withKEM = [](std::string kem) {
    return [kem](const TestWallet& w) { return signupPayload(w, "", kem); };
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string row;  // algorithm|ML-KEM key|its algorithm|profile, keys by name
  } cases[] = {
      {"new wallet", {signupStep(plain, "created")}, "K|ML-DSA-65|NULL|NULL|qor-pq-v1"},
      {"alias is stored under the canonical name",
       {signupStep([](const TestWallet& w) { return signupPayload(w, "PQ_MLDSA65"); }, "created")},
       "K|ML-DSA-65|NULL|NULL|qor-pq-v1"},
      {"a repeat changes neither algorithm nor profile",
       {signupStep(plain, "created"),
        signupStep([](const TestWallet& w) { return signupPayload(w, "ml-dsa-65", "", "locked-out"); },
                   "existing")},
       "K|ML-DSA-65|NULL|NULL|qor-pq-v1"},
      {"an ML-KEM key is added when there is none",
       {signupStep(plain, "created"), signupStep(withKEM(kemA), "existing")},
       "K|ML-DSA-65|KEM_A|ML-KEM-768|qor-pq-v1"},
      {"a signup without ML-KEM key keeps the stored one",
       {signupStep(withKEM(kemA), "created"), signupStep(plain, "existing")},
       "K|ML-DSA-65|KEM_A|ML-KEM-768|qor-pq-v1"},
      {"the same ML-KEM key again",
       {signupStep(withKEM(kemA), "created"), signupStep(withKEM(kemA), "existing")},
       "K|ML-DSA-65|KEM_A|ML-KEM-768|qor-pq-v1"},
      {"replacing the ML-KEM key is refused",
       {signupStep(withKEM(kemA), "created"),
        signupStep(withKEM(kemB), "409 Замена wallet_public_key_mlkem768 запрещена")},
       "K|ML-DSA-65|KEM_A|ML-KEM-768|qor-pq-v1"},
      {"another stored signing key is refused",
       {sqlStep(
            "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
            " VALUES ('$W', '$STRANGER', 'ML-DSA-65', 'qor-pq-v1')"),
        signupStep(withKEM(kemA), "403 Ротация sign_public_key запрещена")},
       "STRANGER|ML-DSA-65|NULL|NULL|qor-pq-v1"},
      {"a key-less row receives the identity",
       {sqlStep("INSERT INTO wallet_keys (wallet_id) VALUES ('$W')"),
        signupStep([&](const TestWallet& w) { return signupPayload(w, "pq_mldsa65", kemA, "qor-pq-v1"); },
                   "existing")},
       "K|ML-DSA-65|KEM_A|ML-KEM-768|qor-pq-v1"},
      {"a blank stored key counts as none",
       {sqlStep(
            "INSERT INTO wallet_keys (wallet_id, sign_public_key, crypto_profile) VALUES ('$W', '  ', 'x')"),
        signupStep(plain, "existing")},
       "K|ML-DSA-65|NULL|NULL|qor-pq-v1"},
  };
  // Each case has its own wallet, seeds 10 to 19 for the ten cases, so their rows cannot meet in
  // the shared table. The stranger's seed 0xEE lies outside that range.
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestWallet w = testWallet(seed++);
    Names names{{{w.signKey, "K"}, {kemA, "KEM_A"}, {kemB, "KEM_B"}, {stranger.signKey, "STRANGER"}}};
    for (const auto& step : c.steps) {
      if (step.kind == Step::SQL) {
        std::string sql = step.sql;
        // Each SQL step must name $W once; only the first is replaced. The lengths 2 and 9 are
        // those of "$W" and "$STRANGER".
        sql.replace(sql.find("$W"), 2, w.walletID);
        if (auto at = sql.find("$STRANGER"); at != std::string::npos) sql.replace(at, 9, stranger.signKey);
        execSQL(app_, sql);
        continue;
      }
      EXPECT_EQ(outcome(step.payload(w)), step.want);
    }
    // NULL columns are spelled out, so a row with an empty text where NULL belongs would not
    // match.
    EXPECT_EQ(names(q("SELECT sign_public_key, COALESCE(sign_public_key_algorithm, 'NULL'),"
                      " COALESCE(kem_public_key, 'NULL'), COALESCE(kem_public_key_algorithm, 'NULL'),"
                      " COALESCE(crypto_profile, 'NULL') FROM wallet_keys WHERE wallet_id = '" +
                      w.walletID + "'")),
              c.row);
  }
  // Ten cases leave ten rows: repeats and refused signups add none.
  EXPECT_EQ(q("SELECT count(*), count(DISTINCT wallet_id) FROM wallet_keys"), "10|10");
}

TEST_F(IdentityTest, EveryRegistrationCommitsWithItsOperationOnce) {
  // The value has no scheme; the expected origins below show that it comes back with a scheme and
  // a closing slash.
  env_.set("RELAY_PUBLIC_URL", "relay-a.example");
  const TestWallet w = testWallet(0x21);
  const std::string kem = testKEMKey(0x22);
  Names names{{{w.signKey, "K"}, {kem, "KEM"}, {w.walletID, "W"}}};
  // The last column is true for the event that the head of its domain points to. The left join
  // keeps an event in the list even if its domain has no head.
  auto events = [&] {
    return names(
        q("SELECT e.operation_id, e.source_peer_id, e.payload->>'wallet_public_key_mlkem768',"
          " h.last_event_id = e.event_id FROM relay_event_log e LEFT JOIN relay_event_heads h"
          " ON h.event_domain = e.event_domain ORDER BY e.event_id"));
  };

  ASSERT_EQ(outcome(signupPayload(w)), "created");
  EXPECT_EQ(events(), "wallet_identity:W|https://relay-a.example/||t");
  // Built from the request and not from the row, which is the same here because a first
  // registration stores its input unchanged. It must be built while the base URL is set, since the
  // origin is read at the call.
  auto payload = walletIdentityEventPayload(parseWalletSignupInput(signupPayload(w)));
  ASSERT_TRUE(payload);
  EXPECT_EQ(names(jsonText(*payload)),
            R"({"commit_level":"certified_identity","crypto_profile":"qor-pq-v1","kem_public_key":"",)"
            R"("kem_public_key_algorithm":"","operation_type":"wallet_identity_registered",)"
            R"("origin_relay_url":"https://relay-a.example/","schema":"orvek.relay.wallet.identity.v1",)"
            R"("sign_public_key":"K","sign_public_key_algorithm":"ML-DSA-65","wallet_id":"W",)"
            R"("wallet_public_key_mlkem768":""})");
  // Both sides go through jsonb before they are compared as text, so key order and spacing in the
  // dumped payload do not matter.
  EXPECT_EQ(names(q("SELECT payload::text = '" + jsonText(*payload) +
                    "'::jsonb::text, wallet_id, operation_type, commit_level FROM relay_operations")),
            "t|W|wallet_identity_registered|certified_identity");

  // Repeats, with or without other algorithm and profile texts, describe the
  // same stored identity: no second event.
  ASSERT_EQ(outcome(signupPayload(w)), "existing");
  // The operation is built from the stored identity, so this other profile never reaches the
  // payload and the event list stays at one entry.
  ASSERT_EQ(outcome(signupPayload(w, "PQ_MLDSA65", "", "other")), "existing");
  EXPECT_EQ(events(), "wallet_identity:W|https://relay-a.example/||t");

  // An added ML-KEM key is a new identity payload: one more event, the head on it.
  ASSERT_EQ(outcome(signupPayload(w, "", kem)), "existing");
  // Both events carry the same operation id. The head has moved on, so the first now shows "f" and
  // the second "t".
  EXPECT_EQ(events(),
            "wallet_identity:W|https://relay-a.example/||f;wallet_identity:W|https://relay-a.example/|KEM|t");

  // A refused signup writes nothing.
  ASSERT_EQ(outcome(signupPayload(w, "", testKEMKey(0x23))),
            "409 Замена wallet_public_key_mlkem768 запрещена");
  // The refusal returns before the hand-over to replication, so the count stays at the two events
  // from before.
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "2");
  // The event log keeps both payloads, while relay_operations holds one row for the wallet, now
  // with the added key.
  EXPECT_EQ(names(q("SELECT operation_id, payload->>'kem_public_key' FROM relay_operations")),
            "wallet_identity:W|KEM");

  // Without a configured base URL the origin is "local".
  env_.unset("RELAY_PUBLIC_URL");
  const TestWallet local = testWallet(0x24);
  ASSERT_EQ(outcome(signupPayload(local)), "created");
  // "local" fills only the source id; the relay URL column stays NULL because there is no address
  // to record.
  EXPECT_EQ(
      q("SELECT source_peer_id, COALESCE(source_relay_url, 'NULL') FROM relay_event_log WHERE operation_id = "
        "'wallet_identity:" +
        local.walletID + "'"),
      "local|NULL");
}

TEST_F(IdentityTest, AFailedOperationLeavesNoRegistration) {
  // The trigger makes the event insert fail after the wallet_keys row has been written in the same
  // transaction, the point where a half-done registration could be left behind.
  execSQL(app_,
          "CREATE FUNCTION refuse_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION"
          " 'event log refused'; END $$; CREATE TRIGGER refuse BEFORE INSERT ON relay_event_log FOR EACH ROW"
          " EXECUTE FUNCTION refuse_event();");
  auto r = signup(signupPayload(testWallet(0x31)));
  ASSERT_FALSE(r);
  // The database's own message must survive the wrapping, so that the cause can still be read.
  EXPECT_NE(r.error().message().find("event log refused"), std::string::npos) << r.error().message();
  // Neither the wallet nor its operation is left, which shows that the two share one transaction.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM wallet_keys), (SELECT count(*) FROM relay_operations)"), "0|0");
}

TEST_F(IdentityTest, WithoutTheOperationTableTheRegistrationStands) {
  // Stands for a node that keeps no operations. The hand-over then gives false instead of an
  // error, so the wallet row commits and no event is logged.
  execSQL(app_, "DROP TABLE relay_operations");
  EXPECT_EQ(outcome(signupPayload(testWallet(0x32))), "created");
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM wallet_keys), (SELECT count(*) FROM relay_event_log)"), "1|0");
}

TEST_F(IdentityTest, RegistrationNeedsACheckedInputAndADatabase) {
  // The parser keeps its complaint in Error, and the registration must return that text unchanged
  // as its own error.
  walletSignupInput bad = parseWalletSignupInput(Json::obj({{"wallet_id", "x"}}));
  auto r = registerSignupWalletIdentity(app_, dbTestContext(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wallet_id должен содержать 32 латинских букв или цифр");
  // This App was never connected. The input is valid, so the missing database is the only reason
  // left to refuse.
  frame::App noDB;
  r = registerSignupWalletIdentity(noDB, dbTestContext(),
                                   parseWalletSignupInput(signupPayload(testWallet(1))));
  EXPECT_FALSE(r);
  EXPECT_EQ(q("SELECT count(*) FROM wallet_keys"), "0");
}

TEST_F(IdentityTest, RacingFirstRegistrationsEndWithOneRow) {
  constexpr int kWallets = 12;
  std::vector<TestWallet> wallets;
  for (int i = 0; i < kWallets; ++i) wallets.push_back(testWallet(static_cast<std::uint8_t>(0x40 + i)));
  // Two slots per wallet, one for each thread: lane 1 of wallet 3 writes slot 7. No slot is
  // shared, so the threads need no lock around the results.
  std::vector<std::string> results(2 * kWallets);
  std::barrier sync(2);
  auto run = [&](int lane) {
    for (int i = 0; i < kWallets; ++i) {
      // Both threads meet here before each wallet, so that their first registrations start
      // together and are likely to overlap. The expected outcome holds even when they do not.
      sync.arrive_and_wait();
      results[static_cast<std::size_t>(2 * i + lane)] =
          outcome(signupPayload(wallets[static_cast<std::size_t>(i)]));
    }
  };
  // Both threads are joined before the results are read.
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (int i = 0; i < kWallets; ++i) {
    // Which thread wins is open, so the pair is sorted before it is compared: exactly one must
    // have inserted the row.
    std::vector<std::string> pair{results[static_cast<std::size_t>(2 * i)],
                                  results[static_cast<std::size_t>(2 * i + 1)]};
    std::sort(pair.begin(), pair.end());
    EXPECT_EQ(pair, (std::vector<std::string>{"created", "existing"})) << "wallet " << i;
  }
  // The loser finds the same identity stored and hands over an equal payload, so each wallet ends
  // with one row, one operation and one event.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM wallet_keys), (SELECT count(*) FROM relay_operations),"
              " (SELECT count(*) FROM relay_event_log)"),
            std::to_string(kWallets) + "|" + std::to_string(kWallets) + "|" + std::to_string(kWallets));
}

// A peer's identity operation follows the same rules as a signup and never
// changes a stored identity.
TEST_F(IdentityTest, ApplyingAPeersIdentityOperation) {
  const std::string kemA = testKEMKey(0x51), kemB = testKEMKey(0x52);
  // Makes the payload a peer would send for this signup, without registering anything here.
  auto operationOf = [](const Json& signup) {
    auto p = walletIdentityEventPayload(parseWalletSignupInput(signup));
    EXPECT_TRUE(p);
    return p ? *p : Json();
  };
  const TestWallet fresh = testWallet(0x53), known = testWallet(0x54), keyOwner = testWallet(0x55);
  // This signup and the one for withoutKEM are the only ones registered here, which gives the two
  // operations counted at the end.
  ASSERT_EQ(outcome(signupPayload(known, "", kemA)), "created");
  const TestWallet withoutKEM = testWallet(0x56);
  ASSERT_EQ(outcome(signupPayload(withoutKEM)), "created");

  Json foreignKey = operationOf(signupPayload(keyOwner));
  // The key and the id are each valid alone, so the mismatch between them is what the parser has
  // to catch.
  foreignKey["wallet_id"] = known.walletID;  // a key that does not derive this id
  // This operation is consistent in itself and passes the parser. The row stored next holds
  // another wallet's key, so the refusal has to come from the row writer. The row is inserted by
  // SQL because a signup with that pair would be refused.
  Json rotation = operationOf(signupPayload(keyOwner));
  execSQL(app_, "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + keyOwner.walletID +
                    "', '" + known.signKey + "')");

  struct Case {
    const char* name;
    Json operation;
    bool applied;
  } cases[] = {
      {"a new wallet", operationOf(signupPayload(fresh)), true},
      {"the same identity again", operationOf(signupPayload(known, "", kemA)), true},
      {"an ML-KEM key where there is none", operationOf(signupPayload(withoutKEM, "", kemB)), true},
      {"another ML-KEM key", operationOf(signupPayload(known, "", kemB)), false},
      {"a key that does not derive the id", foreignKey, false},
      {"another signing key than the stored one", rotation, false},
      {"not an identity at all", Json::obj({{"wallet_id", fresh.walletID}}), false},
  };
  // The operations run in table order on the same rows, so the repeat and the refusals meet what
  // earlier steps stored.
  for (const auto& c : cases)
    EXPECT_EQ(applyWalletIdentityEvent(app_, dbTestContext(), c.operation), c.applied) << c.name;

  Names names{{{kemA, "KEM_A"}, {kemB, "KEM_B"}, {known.signKey, "K_KNOWN"}}};
  // Shows the ML-KEM key by name and whether the signing key is the wallet's own.
  auto row = [&](const TestWallet& w) {
    return names(q("SELECT COALESCE(kem_public_key, 'NULL'), sign_public_key = '" + w.signKey +
                   "' FROM wallet_keys WHERE wallet_id = '" + w.walletID + "'"));
  };
  EXPECT_EQ(row(fresh), "NULL|t");
  // Still the first ML-KEM key, although a peer sent another one.
  EXPECT_EQ(row(known), "KEM_A|t");
  EXPECT_EQ(row(withoutKEM), "KEM_B|t");
  // The stored key stays even though the peer's key is the one that derives this id: an apply
  // never replaces a signing key.
  EXPECT_EQ(names(q("SELECT sign_public_key FROM wallet_keys WHERE wallet_id = '" + keyOwner.walletID + "'")),
            "K_KNOWN");
  // Applying publishes nothing.
  EXPECT_EQ(q("SELECT count(*) FROM relay_operations"), "2");

  // A valid operation on an App without a database gives false and no crash.
  frame::App noDB;
  EXPECT_FALSE(applyWalletIdentityEvent(noDB, dbTestContext(), operationOf(signupPayload(testWallet(0x57)))));
}

}  // namespace
}  // namespace meshd::wallets
