// GET /wallet/pubkey on a running meshd: wallets registered through the
// identity registration with keys that lattix made, and the answers for ids
// that are malformed or unknown, a node without a database and one whose
// lookup fails.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/encoding.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// One lattix command's JSON answer; null (and a test failure) when it fails.
Json lattix(const std::string& args) {
  // popen hands this string to the shell and captures only stdout, so text lattix writes to stderr
  // never mixes into the JSON.
  std::string cmd = std::string(LATTIX_BINARY_PATH) + " " + args;
  // The deleter closes the pipe and reaps the child on each return path. The exit status is not
  // looked at: a failed command is recognised by output that is not a JSON object.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe) << cmd;
  if (!pipe) return Json();
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  auto j = platform::json::parse(out);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
  // caller still gets a value and goes on with it.
  EXPECT_TRUE(j && j->is_object()) << cmd << ": " << out;
  return j ? *j : Json();
}

// An ML-DSA-65 key of lattix from a seed, in transport form, and the wallet id
// lattix computes for it.
struct LattixWallet {
  std::string signKey;
  std::string walletID;
};

// The digit fills 64 hex digits, a 32-byte seed: '1' gives 32 bytes of 0x11. The same digit gives
// the same wallet on each run, so wallets that must differ need different digits.
LattixWallet lattixWallet(char seedDigit) {
  Json pk = lattix("mldsa-public-key-from-seed " + std::string(64, seedDigit));
  // A failed command yields an empty hex here, which then fails the size check instead of reading
  // a string out of a null value.
  std::string hex = member(pk, "public_key_hex").is_string() ? member(pk, "public_key_hex").as_string() : "";
  auto raw = platform::crypto::hexDecode(hex);
  // 1952 bytes is the size of an ML-DSA-65 public key, so the hex length printed on failure should
  // have been 3904.
  EXPECT_TRUE(raw && raw->size() == 1952) << hex.size();
  Json id = lattix("wallet-id-from-sign-public " + hex);
  LattixWallet w;
  if (raw) w.signKey = meshd::frame::encodeBase64URLRaw(*raw);
  if (member(id, "wallet_id").is_string()) w.walletID = member(id, "wallet_id").as_string();
  return w;
}

// ML-KEM key generation takes two 32-byte seeds, hence 128 hex digits, and an ML-KEM-768 public
// key has 3 * 384 + 32 = 1184 bytes.
std::string lattixKEMKey(char seedDigit) {
  Json pk = lattix("mlkem-public-key-from-seed " + std::string(128, seedDigit));
  auto raw = platform::crypto::hexDecode(member(pk, "public_key_hex").as_string());
  EXPECT_TRUE(raw && raw->size() == 1184);
  return raw ? meshd::frame::encodeBase64URLRaw(*raw) : "";
}

class WalletPubkeyRoute : public ::testing::Test {
 protected:
  // The test's own App shares the node's database, so what registerWallet writes in this process
  // is what the node's route reads. The database must start first, as the pool needs its URL, and
  // a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(db_.start("wallet_pubkey"));
    auto pool = platform::db::Pool::create(db_.url());
    ASSERT_TRUE(pool) << pool.error().message();
    app_.pool = std::move(*pool);
    app_.wallets = meshd::wallets::newState(app_);
  }
  // Registers through the signup checks and the registration transaction.
  void registerWallet(const Json& signup) {
    // A failed ASSERT leaves only this helper, and the test body continues. Each call needs a
    // wallet the database does not hold yet, since the outcome must be "created".
    auto in = meshd::wallets::parseWalletSignupInput(signup);
    ASSERT_EQ(in.Error, "");
    auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
    auto r = meshd::wallets::registerSignupWalletIdentity(app_, ctx, in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "created");
  }
  // The query carries its own "?" and its percent escapes; an empty one asks without parameters.
  Answer pubkey(const std::string& query) { return db_.node().request("GET", "/wallet/pubkey" + query); }

  // Declared before app_ so that it is destroyed after it: the pool in app_ goes away while the
  // database fixture still exists.
  MeshdDbFixture db_;
  meshd::frame::App app_;
};

TEST_F(WalletPubkeyRoute, AnswersRegisteredKeys) {
  const LattixWallet plain = lattixWallet('1'), alias = lattixWallet('2');
  const std::string kem = lattixKEMKey('3');
  // The node's derivation and lattix's agree.
  auto derived = meshd::wallets::deriveWalletIDFromSignPublicKey(plain.signKey, "ML-DSA-65");
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_EQ(*derived, plain.walletID);

  registerWallet(Json::obj({{"wallet_id", plain.walletID}, {"sign_public_key", plain.signKey}}));
  // Registered under another spelling of the algorithm; the loop below expects "ML-DSA-65" for
  // both wallets.
  registerWallet(Json::obj({{"wallet_id", alias.walletID},
                            {"sign_public_key", alias.signKey},
                            {"sign_public_key_algorithm", "PQ_MLDSA65"},
                            {"wallet_public_key_mlkem768", kem}}));

  struct Case {
    const LattixWallet* wallet;
    // A default Json is null, the answer expected for the wallet registered without an ML-KEM key.
    Json kem;
  } cases[] = {{&plain, Json()}, {&alias, Json(kem)}};
  for (const auto& c : cases) {
    Answer a = pubkey("?wallet_id=" + c.wallet->walletID);
    ASSERT_EQ(a.status, 200) << a.body;
    Json body = parseBody(a);
    // Exactly the five members checked below, so a missing ML-KEM key must show as null and not
    // shorten the answer.
    EXPECT_EQ(body.size(), 5u) << a.body;
    EXPECT_EQ(member(body, "wallet_id"), Json(c.wallet->walletID));
    EXPECT_EQ(member(body, "sign_public_key"), Json(c.wallet->signKey));
    EXPECT_EQ(member(body, "sign_public_key_algorithm"), Json("ML-DSA-65"));
    EXPECT_EQ(member(body, "crypto_profile"), Json("qor-pq-v1"));
    EXPECT_EQ(member(body, "wallet_public_key_mlkem768"), c.kem);
    // The match is unanchored: the three stages must come in this order, but others may stand
    // between them.
    EXPECT_TRUE(RE2::PartialMatch(a.headers.get("X-Meshd-Stages"), "parse.*db_lookup.*response"))
        << a.headers.get("X-Meshd-Stages");
    // What the route answers is a key every verifier accepts for that wallet.
    auto records = meshd::wallets::fetchWalletSigningRecords(
        app_, platform::Context().with_timeout(std::chrono::seconds(30)), {c.wallet->walletID});
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_TRUE(records->contains(c.wallet->walletID));
    EXPECT_TRUE(records->at(c.wallet->walletID).usable());
  }
}

TEST_F(WalletPubkeyRoute, MalformedAndUnknownIds) {
  const LattixWallet w = lattixWallet('4');
  // These rows go in by SQL and not through registerWallet, to set up stored states directly.
  auto conn = db_.pool()->acquire(platform::Context().with_timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(conn);
  // Certified apply's key-less row, and a row with an empty ML-KEM key text.
  ASSERT_TRUE(conn->exec_script(platform::Context().with_timeout(std::chrono::seconds(30)),
                                "INSERT INTO wallet_keys (wallet_id) VALUES ('" + std::string(32, 'K') +
                                    "'); INSERT INTO wallet_keys (wallet_id, sign_public_key, kem_public_key,"
                                    " crypto_profile) VALUES ('" +
                                    w.walletID + "', '" + w.signKey + "', '', '')"));
  const std::string format = "wallet_id должен содержать 32 латинских букв или цифр";
  // The bad ids each break one rule: 31 letters are too short, "-" makes 32 characters but is no
  // letter or digit, and %C3%A9 is one non-Latin-alphabet character in two bytes. Two well-formed
  // ids are refused too, not settled by taking the first.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "wallet_id обязателен"},
      {"?wallet_id=%20%20", 400, "wallet_id обязателен"},
      {"?wallet_id=" + std::string(31, 'a'), 400, format},
      {"?wallet_id=" + std::string(31, 'a') + "-", 400, format},
      {"?wallet_id=" + std::string(31, 'a') + "%C3%A9", 400, format},
      {"?wallet_id=" + std::string(32, 'a') + "&wallet_id=" + std::string(32, 'b'), 400, format},
      {"?wallet_id=" + std::string(32, 'U'), 404,
       "Кошелёк не зарегистрирован или sign_public_key отсутствует"},
      {"?wallet_id=" + std::string(32, 'K'), 404,
       "Кошелёк не зарегистрирован или sign_public_key отсутствует"},
  };
  // The 'U' id has no row and the 'K' id has a row without a key; both must give the same 404.
  for (const auto& c : cases) {
    Answer a = pubkey(c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    EXPECT_EQ(parseBody(a), Json::obj({{"error", c.error}})) << c.query;
  }

  // Blank stored texts read as their defaults and as null.
  Answer a = pubkey("?wallet_id=" + w.walletID + "%20");
  // The trailing %20 is trimmed before the format check, so the id passes and comes back without
  // the space.
  ASSERT_EQ(a.status, 200) << a.body;
  Json body = parseBody(a);
  EXPECT_EQ(member(body, "wallet_id"), Json(w.walletID));
  EXPECT_EQ(member(body, "sign_public_key_algorithm"), Json("ML-DSA-65"));
  EXPECT_TRUE(member(body, "crypto_profile").is_null()) << a.body;
  EXPECT_TRUE(member(body, "wallet_public_key_mlkem768").is_null()) << a.body;
  // The key must be in the body with a null value, not left out.
  EXPECT_TRUE(body.contains("wallet_public_key_mlkem768"));
}

// These errors are an object with code and reason, unlike the plain error string of the 400 and
// 404 answers. The code is shared, so the reason tells the cases apart.
void expectDeferred(const Answer& a, const std::string& reason) {
  EXPECT_EQ(a.status, 503) << a.body;
  Json body = parseBody(a);
  EXPECT_EQ(member(member(body, "error"), "code"), Json("MESHD_ROUTE_NOT_IMPLEMENTED")) << a.body;
  EXPECT_EQ(member(member(body, "error"), "reason"), Json(reason)) << a.body;
}

TEST(WalletPubkeyRouteWithoutDatabase, AnswersNotConfigured) {
  // Started without the database fixture. The well-formed id gets past the format check and meets
  // the missing database.
  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  expectDeferred(node.request("GET", "/wallet/pubkey?wallet_id=" + std::string(32, 'a')),
                 "database_not_configured");
  // The id is checked first.
  EXPECT_EQ(node.request("GET", "/wallet/pubkey?wallet_id=short").status, 400);
}

TEST(WalletPubkeyRouteWithoutTable, AnswersLookupFailed) {
  MeshdDbFixture db;
  // The database is there but its schema is empty, so it is the lookup that fails, not the
  // configuration check.
  ASSERT_TRUE(db.start("wallet_pubkey_no_table", {}, MeshdDbFixture::Schema::Empty));
  expectDeferred(db.node().request("GET", "/wallet/pubkey?wallet_id=" + std::string(32, 'a')),
                 "wallet_pubkey_lookup_failed");
  // Waits for the line, as the node's log may reach the test later than its answer.
  EXPECT_TRUE(db.node().wait_log("wallet pubkey lookup failed")) << db.node().log();
}

}  // namespace
}  // namespace meshd_test
