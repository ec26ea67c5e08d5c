/*
 * Tests the ping answer through its handler and the identity helpers by direct calls. The first
 * fixture has no database and covers the document, the environment values and the derived ids. The
 * second builds on it with a database created once for the suite and emptied before each test, and
 * checks what is stored, what is left alone and which peers row is recorded. Both unset the
 * environment variables first, because the code under test reads them on each ping.
 */
#include "meshd/node/peer_ping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/node/wiring.h"
#include "meshd/wallets/wallets.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"

namespace meshd::node {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// A variable that the ping reads but this list lacks could leak in from the machine that runs the
// tests and change the defaults they expect.
const std::vector<std::string> kPingEnv = {"FAUCET_SIGN_PUBLIC_KEY", "FAUCET_SENDER_WALLET_ID",
                                           "DEV_FUND_WALLET_ID", "RELAY_PROTOCOL_VERSION", "CRYPTO_PROFILE"};

// A well-formed ML-DSA-65 key text (byte i is i mod 256) and its wallet id as
// computed by an independent implementation.
std::string countingKeyText() {
  // The length is that of an ML-DSA-65 public key, so the text is accepted as a signing key and
  // takes the "sign_public_key" path, not the hash.
  frame::Bytes k(frame::kMLDSA65PublicKeyBytes);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i % 256);
  return frame::encodeBase64URLRaw(k);
}
// Written out and not computed here, so a change in the derivation fails the tests instead of
// moving both sides of the comparison.
constexpr const char* kCountingKeyWalletID = "tnkoYYoNdWlTDxQxcCxa68lS6SRu8Dsc";
// base-62 of SHA3-256("not a key at all"), width 32.
constexpr const char* kMalformedKeyWalletID = "Hdojho60HkOsPgXa54bo5IDD21T4J5RB";

// Both ids are exactly 32 letters and digits. Dropping or adding one character gives the near
// misses of 31 and 33 used below.
const std::string kValidA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kValidB = "Bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1";

struct Ping {
  int status = 0;
  Json doc;
};

// Calls the handler directly, without the route table, and gives each call its own writer. A body
// that does not parse is a non-fatal failure: the test goes on with an empty document.
Ping ping(frame::App& app) {
  frame::test_support::FakeWriter w;
  platform::http::Request req;
  req.method = "GET";
  req.target = req.path = req.decoded_path = "/peer/ping";
  handlePeerPing(app, w, req, std::chrono::steady_clock::now());
  Ping p;
  p.status = w.status();
  auto doc = platform::json::parse(w.body);
  EXPECT_TRUE(doc.has_value()) << w.body;
  if (doc) p.doc = std::move(*doc);
  return p;
}

// Gives absence a text of its own, so a table row can expect "<absent>" like any other value.
// Numbers come back as their text, which is why the tests compare with "3" and not 3.
std::string textOf(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  if (!v) return "<absent>";
  if (v->is_string()) return v->as_string();
  if (v->is_number_text()) return v->as_number_text();
  return "<not text>";
}

class PeerPingEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so a value set by one test cannot decide the identity in the next.
    for (const auto& k : kPingEnv) env_.unset(k);
  }
  frame::test_support::EnvGuard env_;
};

// --- without a database ---------------------------------------------------------

TEST_F(PeerPingEnv, DocumentShapeAndDefaults) {
  frame::App app;
  app.cfg.Version = "v9.test";
  // The clock is read on both sides of the ping, so the timestamp can be checked as a range and a
  // second boundary in between does no harm.
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto p = ping(app);
  auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(p.status, 200);
  ASSERT_TRUE(p.doc.is_object());
  ASSERT_TRUE(p.doc.find("ok") && p.doc.find("ok")->is_bool());
  EXPECT_TRUE(p.doc.find("ok")->as_bool());
  EXPECT_EQ(textOf(p.doc, "status"), "alive");
  EXPECT_EQ(textOf(p.doc, "runtime"), "meshd");
  EXPECT_EQ(textOf(p.doc, "service"), "meshd");
  EXPECT_EQ(textOf(p.doc, "version"), "v9.test");
  EXPECT_EQ(textOf(p.doc, "protocol_version"), "3");
  EXPECT_EQ(textOf(p.doc, "crypto_profile"), "qor-pq-v1");
  auto ts = std::stoll(textOf(p.doc, "request_ts"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  // The build map: the keys of the build identity, its fixed texts, and, since nothing
  // stamped a build time, the clock of the ping itself, which a second map made now
  // need not share once a second boundary has passed.
  const Json* got = p.doc.find("build");
  ASSERT_TRUE(got && got->is_object());
  auto keys = frame::buildInfoPublicMap(app.buildInfo());
  ASSERT_TRUE(keys.is_object());
  // Equal sizes plus every expected key being present prove that the two key sets are the same.
  EXPECT_EQ(got->size(), keys.size());
  for (const auto& [k, v] : keys.as_object()) EXPECT_TRUE(got->contains(k)) << k;
  EXPECT_EQ(textOf(*got, "version"), "v9.test");
  EXPECT_EQ(textOf(*got, "timezone"), frame::kBuildZoneName);
  EXPECT_EQ(textOf(*got, "utc_offset"), frame::kBuildZoneOffset);
  EXPECT_EQ(textOf(*got, "time_source"), "runtime");
  const std::string stamp = textOf(*got, "timestamp");
  EXPECT_TRUE(stamp.ends_with(frame::kBuildZoneOffset)) << stamp;
  auto built = frame::parseBuildTimestamp(stamp);
  ASSERT_EQ(built.source, "ldflags") << stamp;  // the parser's mark of a time it could read
  EXPECT_GE(built.time.time_since_epoch().count(), before) << stamp;
  EXPECT_LE(built.time.time_since_epoch().count(), after) << stamp;
  // Computed from the time parsed out of this same answer, not from the clock, so the two fields
  // are checked against each other.
  EXPECT_EQ(textOf(*got, "build_version"), frame::qorBuildVersion(built.time));

  // Nothing known: no identity keys at all.
  for (const char* k : {"pub_key", "wallet_id", "wallet_id_source"}) EXPECT_FALSE(p.doc.contains(k)) << k;
  // The nine fields that are present without an identity. A new unconditional field in the answer
  // must be counted here.
  EXPECT_EQ(p.doc.size(), 9u);
}

TEST_F(PeerPingEnv, ProtocolVersionAndCryptoProfileFromTheEnvironment) {
  // Values are trimmed before use. "4x2", "-1" and "+7" all fall back to 3, while "0" is kept, so
  // zero is not taken for a missing value. A blank profile gives the default one.
  struct Case {
    const char* protocol;
    const char* profile;
    const char* wantProtocol;
    const char* wantProfile;
  } cases[] = {
      {" 42 ", " qor-pq-v2 ", "42", "qor-pq-v2"},
      {"4x2", "   ", "3", "qor-pq-v1"},
      {"-1", "", "3", "qor-pq-v1"},
      {"+7", "x", "3", "x"},
      {"0", "qor", "0", "qor"},
  };
  // One app serves all the cases: the variables are read on each ping, so a change shows without
  // building a new app.
  frame::App app;
  for (const auto& c : cases) {
    env_.set("RELAY_PROTOCOL_VERSION", c.protocol);
    env_.set("CRYPTO_PROFILE", c.profile);
    auto p = ping(app);
    EXPECT_EQ(textOf(p.doc, "protocol_version"), c.wantProtocol) << c.protocol;
    EXPECT_EQ(textOf(p.doc, "crypto_profile"), c.wantProfile) << c.profile;
  }
}

TEST_F(PeerPingEnv, IdentityFromTheEnvironmentWithoutDatabase) {
  const std::string key = countingKeyText();
  // The rows follow the order of preference: a key beats both wallet variables even when it is
  // malformed, then the sender id, then the development fund id. The last row has a value that is
  // as long as an id but contains hyphens, so length alone is not enough.
  struct Case {
    const char* name;
    std::string signKey, sender, devFund;
    std::string wantKey, wantID, wantSource;
  } cases[] = {
      {"valid key", "  " + key + "\n", "", "", key, kCountingKeyWalletID, "sign_public_key"},
      {"valid key wins over env ids", key, kValidA, kValidB, key, kCountingKeyWalletID, "sign_public_key"},
      {"malformed key", "not a key at all", kValidA, "", "not a key at all", kMalformedKeyWalletID,
       "pub_key_hash"},
      {"sender id", "", kValidA, kValidB, "<absent>", kValidA, "FAUCET_SENDER_WALLET_ID"},
      {"sender id trimmed", "", " " + kValidA + " ", "", "<absent>", kValidA, "FAUCET_SENDER_WALLET_ID"},
      {"31 characters skipped", "", kValidA.substr(1), kValidB, "<absent>", kValidB, "DEV_FUND_WALLET_ID"},
      {"33 characters skipped", "", kValidA + "A", kValidB, "<absent>", kValidB, "DEV_FUND_WALLET_ID"},
      {"no valid id", "", kValidA.substr(1), "not-a-wallet-id-but-32-long-xxxx", "<absent>", "<absent>",
       "<absent>"},
  };
  for (const auto& c : cases) {
    frame::App app;  // no database
    // An empty key in the table means the variable is not set at all, while the two wallet
    // variables are set even when empty. Both ways of having no value are covered.
    if (c.signKey.empty()) {
      env_.unset("FAUCET_SIGN_PUBLIC_KEY");
    } else {
      env_.set("FAUCET_SIGN_PUBLIC_KEY", c.signKey);
    }
    env_.set("FAUCET_SENDER_WALLET_ID", c.sender);
    env_.set("DEV_FUND_WALLET_ID", c.devFund);
    auto p = ping(app);
    EXPECT_EQ(p.status, 200) << c.name;
    EXPECT_EQ(textOf(p.doc, "pub_key"), c.wantKey) << c.name;
    EXPECT_EQ(textOf(p.doc, "wallet_id"), c.wantID) << c.name;
    EXPECT_EQ(textOf(p.doc, "wallet_id_source"), c.wantSource) << c.name;
  }
}

TEST(DerivePeerWalletID, Sources) {
  const std::string key = countingKeyText();
  // Spaces around a text change neither the id nor the source, and a text of spaces alone gives
  // neither.
  struct Case {
    std::string text;
    DerivedWalletID want;
  } cases[] = {
      {key, {kCountingKeyWalletID, "sign_public_key"}},
      {"\t" + key + " ", {kCountingKeyWalletID, "sign_public_key"}},
      {"not a key at all", {kMalformedKeyWalletID, "pub_key_hash"}},
      {"  not a key at all\n", {kMalformedKeyWalletID, "pub_key_hash"}},  // the hash is of the trimmed text
      {"", {"", ""}},
      {" \n ", {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = derivePeerWalletIDFromPublicKey(c.text);
    // The key text is long, so a failure message shows only its first 20 characters.
    EXPECT_EQ(got.walletID, c.want.walletID) << c.text.substr(0, 20);
    EXPECT_EQ(got.source, c.want.source) << c.text.substr(0, 20);
    // The hash must have the shape of a wallet id as well. That is why the code decides what to
    // store by the source and not by the shape.
    EXPECT_EQ(wallets::isWalletID(got.walletID), !got.walletID.empty());
  }
}

// --- with a database --------------------------------------------------------------

class PeerPingDB : public PeerPingEnv {
 protected:
  // A fatal check here only leaves this function, with url_ still empty. The check in SetUp then
  // stops each test before it tries to connect.
  static void SetUpTestSuite() {
    auto u = platform::db::testing::freshDatabase("peer_ping");
    ASSERT_TRUE(u.has_value()) << u.error().message();
    url_ = *u;
  }

  void SetUp() override {
    // The base step must be called by hand, since this override replaces it. Without it the
    // environment would not be cleared.
    PeerPingEnv::SetUp();
    ASSERT_FALSE(url_.empty());
    auto p = platform::db::Pool::create(url_);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // With a pool in place the app takes the database path. The pool is built anew for each test,
    // while the database itself is shared.
    app_.pool = std::move(*p);
    // The tests share one database, so rows left by an earlier one would change the stored id or
    // the history counts.
    exec("TRUNCATE settings, peers, zk_server_ping_history");
  }

  // A fatal check in a helper ends the helper, not the test that called it, so a failed statement
  // is reported and the test runs on. The context is its own, apart from the short deadline of a
  // ping.
  void exec(const std::string& sql, const std::vector<platform::db::Param>& params = {}) {
    auto ctx = platform::Context().with_timeout(10s);
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto n = conn->exec(ctx, sql, params);
    ASSERT_TRUE(n.has_value()) << sql << ": " << n.error().message();
  }

  // Rows as "a,b;c,d" (NULL as NULL).
  std::string query(const std::string& sql) {
    return frame::test_support::rowsText(*app_.hotPool(), sql, ",");
  }

  // Gives "" when there is no row and "NULL" when the row holds a null.
  std::string storedWalletID() { return query("SELECT value FROM settings WHERE key = 'wallet_id'"); }

  static inline std::string url_;
  frame::App app_;
};

TEST_F(PeerPingDB, FirstPingStoresTheDerivedIdAndRecordsTheNodesPeersRow) {
  const std::string key = countingKeyText();
  // Stored with spaces around it, while the peers row below holds the bare key. The row is only
  // found if the key is trimmed on loading.
  exec("INSERT INTO settings (key, value) VALUES ('public_key', $1)", {"  " + key + "  "});
  exec("INSERT INTO peers (peer_id, base_url, pub_key) VALUES ('self-node', 'https://self.example', $1)",
       {key});
  // A row with another key, there to show that neither the id nor the ping reaches it.
  exec("INSERT INTO peers (peer_id, base_url, pub_key) VALUES ('other-node', 'https://other.example', 'x')");

  auto p = ping(app_);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(textOf(p.doc, "pub_key"), key);
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kCountingKeyWalletID);
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "sign_public_key");

  EXPECT_EQ(storedWalletID(), kCountingKeyWalletID);
  // Only the row with the node's key gets the id; the other one stays null.
  EXPECT_EQ(query("SELECT peer_id, wallet_id FROM peers ORDER BY peer_id"),
            std::string("other-node,NULL;self-node,") + kCountingKeyWalletID);
  EXPECT_EQ(query("SELECT server_id, server_type, is_online FROM zk_server_ping_history"),
            "self-node,peer,1");

  // The second ping reads the stored id and adds one more history row.
  p = ping(app_);
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kCountingKeyWalletID);
  // The id is the same as before, so the changed source is what proves that it was read back and
  // not derived again.
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "settings.wallet_id");
  EXPECT_EQ(query("SELECT count(*) FROM zk_server_ping_history WHERE server_id = 'self-node'"), "2");
}

TEST_F(PeerPingDB, InvalidStoredIdIsIgnoredAndOverwritten) {
  const std::string key = countingKeyText();
  exec("INSERT INTO settings (key, value) VALUES ('wallet_id', $1)", {kValidA + "A"});  // 33 characters
  env_.set("FAUCET_SIGN_PUBLIC_KEY", key);
  // A valid id in the environment, to show that deriving from the key comes first even after the
  // stored id was rejected.
  env_.set("FAUCET_SENDER_WALLET_ID", kValidB);

  auto p = ping(app_);
  EXPECT_EQ(textOf(p.doc, "pub_key"), key);
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kCountingKeyWalletID);
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "sign_public_key");
  EXPECT_EQ(storedWalletID(), kCountingKeyWalletID);
}

TEST_F(PeerPingDB, ValidStoredIdIsReportedAndNeverOverwritten) {
  const std::string key = countingKeyText();
  // The leading space is deliberate. The id is valid once trimmed, so it is reported without the
  // space while the stored text must stay as it is, space included.
  exec("INSERT INTO settings (key, value) VALUES ('wallet_id', $1), ('public_key', $2)",
       {" " + kValidA, key});
  exec("INSERT INTO peers (peer_id, base_url, pub_key) VALUES ('self-node', 'https://self.example', $1)",
       {key});

  auto p = ping(app_);
  EXPECT_EQ(textOf(p.doc, "pub_key"), key);
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kValidA);
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "settings.wallet_id");
  EXPECT_EQ(storedWalletID(), " " + kValidA);
  // Nothing was derived, so the peers row keeps its blank id; the ping is still recorded by key.
  EXPECT_EQ(query("SELECT wallet_id FROM peers"), "NULL");
  EXPECT_EQ(query("SELECT server_id FROM zk_server_ping_history"), "self-node");

  // A direct attempt to store another id changes nothing either.
  persistPeerWalletIDBestEffort(app_, platform::Context().with_timeout(5s), key, kValidB, "sign_public_key");
  EXPECT_EQ(storedWalletID(), " " + kValidA);
}

TEST_F(PeerPingDB, PersistReplacesOnlyUnusableStoredValues) {
  // A missing row and a row holding a null both have no stored value, so "present" tells them
  // apart. The first takes the insert, the second the update on conflict.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: a NULL value
    bool present;
    bool replaced;
  } cases[] = {
      {"no row", std::nullopt, false, true},
      {"null", std::nullopt, true, true},
      {"empty", "", true, true},
      {"blank", "  \t ", true, true},
      {"31 characters", kValidA.substr(1), true, true},
      {"33 characters", kValidA + "A", true, true},
      {"not alphanumeric", kValidA.substr(1) + "-", true, true},
      {"valid", kValidA, true, false},
      {"valid with spaces", "  " + kValidA + "\n", true, false},
  };
  auto ctx = platform::Context().with_timeout(5s);
  for (const auto& c : cases) {
    exec("TRUNCATE settings");
    if (c.present) exec("INSERT INTO settings (key, value) VALUES ('wallet_id', $1)", {c.stored});
    // The empty key ends the call after the settings step, so no peers row is involved.
    persistPeerWalletIDBestEffort(app_, ctx, "", kValidB, "sign_public_key");
    // Reading the optional is sound here because both rows without a value are marked as replaced.
    std::string want = c.replaced ? kValidB : *c.stored;
    EXPECT_EQ(storedWalletID(), want) << c.name;
  }

  // An invalid id is never stored.
  exec("TRUNCATE settings");
  persistPeerWalletIDBestEffort(app_, ctx, "", kValidB.substr(1), "pub_key_hash");
  EXPECT_EQ(storedWalletID(), "");
}

TEST_F(PeerPingDB, PersistFillsOnlyBlankPeersRowsOfTheKey) {
  // Two rows share key-1, one blank and one already set, and a third has another key. Only the
  // blank one may change.
  exec(
      "INSERT INTO peers (peer_id, base_url, pub_key, wallet_id) VALUES"
      " ('blank', 'u1', 'key-1', NULL), ('set', 'u2', 'key-1', $1), ('other', 'u3', 'key-2', NULL)",
      {kValidA});
  // A hash of the key's text names no wallet: it is never stored.
  persistPeerWalletIDBestEffort(app_, platform::Context().with_timeout(5s), " key-1 ", kValidB,
                                "pub_key_hash");
  EXPECT_EQ(query("SELECT peer_id, wallet_id FROM peers ORDER BY peer_id"),
            "blank,NULL;other,NULL;set," + kValidA);
  EXPECT_EQ(storedWalletID(), "");
  // The same call with only the source changed, so the source alone explains why the id is stored
  // this time. The spaces around the key are trimmed before the match.
  persistPeerWalletIDBestEffort(app_, platform::Context().with_timeout(5s), " key-1 ", kValidB,
                                "sign_public_key");
  EXPECT_EQ(query("SELECT peer_id, wallet_id FROM peers ORDER BY peer_id"),
            "blank," + kValidB + ";other,NULL;set," + kValidA);
}

TEST_F(PeerPingDB, AKeyThatIsNoSigningKeyShowsItsHashButStoresNothing) {
  exec("INSERT INTO settings (key, value) VALUES ('public_key', 'not-a-signing-key')");
  exec(
      "INSERT INTO peers (peer_id, base_url, pub_key) VALUES ('self-node', 'https://self.example',"
      " 'not-a-signing-key')");
  // Two pings, because one would not show the harm: had the first stored the hash, the second
  // would report "settings.wallet_id" as its source.
  for (int i = 0; i < 2; ++i) {
    auto p = ping(app_);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "pub_key_hash") << i;
    EXPECT_TRUE(wallets::isWalletID(textOf(p.doc, "wallet_id")));
    EXPECT_EQ(storedWalletID(), "") << i;
    EXPECT_EQ(query("SELECT wallet_id FROM peers"), "NULL") << i;
  }
}

TEST_F(PeerPingDB, RecordFindsThePeerByKeyThenByWalletId) {
  exec(
      "INSERT INTO peers (peer_id, base_url, pub_key, wallet_id) VALUES"
      " ('by-key', 'u1', 'key-1', NULL), ('by-wallet', 'u2', 'key-2', $1)",
      {kValidA});
  auto ctx = platform::Context().with_timeout(5s);
  // In the first row the key and the wallet id belong to different peers, so the result shows that
  // the key is tried first. The second row shows that the wallet id is still tried when the key
  // matches nothing.
  struct Case {
    const char* name;
    std::string key, walletID;
    const char* want;  // the recorded server id, or "" for none
  } cases[] = {
      {"key", "key-1", kValidA, "by-key"},
      {"unknown key, known wallet", "key-9", kValidA, "by-wallet"},
      {"no key, known wallet", "", kValidA, "by-wallet"},
      {"nothing known", "key-9", kValidB, ""},
      {"nothing given", "", "", ""},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the query sees only what this call recorded, and "" means that
    // nothing was.
    exec("TRUNCATE zk_server_ping_history");
    recordPeerPingBestEffort(app_, ctx, c.key, c.walletID, "");
    EXPECT_EQ(query("SELECT server_id FROM zk_server_ping_history"), c.want) << c.name;
  }
}

TEST_F(PeerPingDB, LoadTrimsAndFailsOnNullValues) {
  auto ctx = platform::Context().with_timeout(5s);
  // The null under 'other' does no harm, because the load asks for its two keys only.
  exec(
      "INSERT INTO settings (key, value) VALUES ('public_key', ' pk \n'), ('wallet_id', $1), ('other', NULL)",
      {"\t" + kValidA + " "});
  auto got = loadPeerPingSettings(app_, ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->publicKey, "pk");
  EXPECT_EQ(got->walletID, kValidA);
  EXPECT_EQ(got->walletIDSource, "settings.wallet_id");

  // One null fails the whole load, although the wallet id beside it is still valid.
  exec("UPDATE settings SET value = NULL WHERE key = 'public_key'");
  EXPECT_FALSE(loadPeerPingSettings(app_, ctx).has_value());

  // The ping falls back to the environment when the settings cannot be read.
  env_.set("DEV_FUND_WALLET_ID", kValidB);
  auto p = ping(app_);
  EXPECT_EQ(p.status, 200);
  // The valid id in settings is not used, since the failed load was dropped whole. With no key
  // either, the environment decides.
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kValidB);
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "DEV_FUND_WALLET_ID");
}

TEST_F(PeerPingDB, MissingTablesOnlyLeaveThingsOut) {
  const std::string key = countingKeyText();
  env_.set("FAUCET_SIGN_PUBLIC_KEY", key);
  // Renaming the tables makes the queries fail while the connection itself still works, unlike a
  // ping without a pool.
  exec("ALTER TABLE settings RENAME TO settings_away");
  exec("ALTER TABLE peers RENAME TO peers_away");
  auto p = ping(app_);
  // Put back before the checks, so that later tests in the shared database find their tables.
  exec("ALTER TABLE settings_away RENAME TO settings");
  exec("ALTER TABLE peers_away RENAME TO peers");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(textOf(p.doc, "status"), "alive");
  EXPECT_EQ(textOf(p.doc, "wallet_id"), kCountingKeyWalletID);
  EXPECT_EQ(textOf(p.doc, "wallet_id_source"), "sign_public_key");
  // The history table was there all along. Nothing is recorded because neither lookup could find a
  // peer.
  EXPECT_EQ(query("SELECT count(*) FROM zk_server_ping_history"), "0");
}

TEST_F(PeerPingDB, WiringRegistersTheRoute) {
  frame::HandlerTable table;
  registerHandlers(table);
  const frame::RouteHandler* h = table.find("/peer/ping");
  // Fatal, because the pointer is followed below.
  ASSERT_NE(h, nullptr);
  frame::test_support::FakeWriter w;
  // Left at its defaults: the handler does not read the request.
  platform::http::Request req;
  (*h)(app_, w, req, Json(), std::chrono::steady_clock::now(), frame::RouteSpec{});
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body.find("\"status\":\"alive\""), std::string::npos) << w.body;
}

}  // namespace
}  // namespace meshd::node
