// POST /wallet/signup and GET /network/relay/faucet/status on real meshd
// processes with the stand-in faucet wallet tool: a node without faucet
// settings, legacy grants from a funded and from an underfunded faucet, the
// forward to a primary, and certified grants on a production network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/writer.h"
#include "support/client_gone.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using meshd::wallets::test_support::StandinFaucet;
using meshd::wallets::test_support::standinFaucet;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;

std::string js(const Json& v) {
  return platform::json::dump(v).value_or("?");
}

std::string signupBody(const TestWallet& w) {
  return js(meshd::wallets::test_support::signupPayload(w));
}

// Short network configuration cache, so rows written after start count at once,
// and a short cache of a failed faucet status, so a status read that ran out of
// its deadline on a loaded machine is not kept.
std::map<std::string, std::string> nodeEnv(std::map<std::string, std::string> more = {}) {
  more["RELAY_HOT_CONFIG_CACHE_TTL"] = "10ms";
  more["RELAY_FAUCET_STATUS_ERROR_CACHE_TTL"] = "10ms";
  // A connection for each of the concurrent sign-ups, so that admission does
  // not refuse them for pool pressure before they reach the grant.
  more["RELAY_DB_HOT_MAX_CONNS"] = "96";
  return more;
}

// The faucet status of a node once its key reads want (a read that ran out of
// time is BROKEN for another reason), or the last one read.
Json faucetStatusOnce(MeshdProcess& node, const std::string& key, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Answer a = node.request("GET", "/network/relay/faucet/status");
    Json r = parseBody(a);
    if (a.status != 200 || platform::json::dump(member(r, key)).value_or("") == want ||
        std::chrono::steady_clock::now() > until)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::map<std::string, std::string> withTool(const StandinFaucet& f, std::map<std::string, std::string> env) {
  for (const auto& [k, v] : f.env(FAUCET_WALLET_TOOL_PATH)) env[k] = v;
  return env;
}

std::string activeConfigSQL(const std::string& policy, const std::string& membership) {
  return "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, "
         "status)"
         " VALUES (7, 'h7', '" +
         policy + "', '" + membership +
         "', 'active');"
         "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')";
}

// Many sign-ups of one new wallet at once, as a wallet app that retries over
// several connections sends them: one grant, and every answer reports that
// grant with its tx hash; none is left "pending" because another sign-up
// held the grant, and no request deadlocks.
void expectOneGrantForConcurrentSignups(MeshdDbFixture& db, std::size_t node, const TestWallet& w,
                                        int kSignups = 64) {
  const std::string body = signupBody(w);
  std::vector<Answer> answers(kSignups);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSignups; ++i)
      senders.emplace_back([&, i] { answers[i] = db.node(node).request("POST", "/wallet/signup", body); });
  }
  std::set<std::string> hashes;
  int created = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    Json r = parseBody(a);
    const std::string status = js(member(member(r, "faucet"), "status"));
    EXPECT_TRUE(status == R"("granted")" || status == R"("duplicate_noop")") << a.body;
    hashes.insert(js(member(member(r, "faucet"), "tx_hash")));
    if (js(member(r, "registered")) == R"("created")") ++created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(hashes.size(), 1u);
  EXPECT_NE(*hashes.begin(), "null");
  EXPECT_EQ(db.query("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "1");
  const std::string log = db.node(node).log();
  EXPECT_EQ(log.find("40P01"), std::string::npos);
  EXPECT_EQ(log.find("deadlock"), std::string::npos);
}

// Node 0 without faucet settings, node 1 with a funded faucet, node 2 with an
// underfunded one, node 3 behind a primary; the network's faucet is switched off.
class LegacySignup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    funded_ = standinFaucet(91);
    poor_ = standinFaucet(92);
    primary_ = std::make_unique<FakePeer>([](const FakeRequest& r, std::size_t) {
      if (r.path == "/network/relay/wallet-write/status")
        return FakeAnswer{404, {}, R"({"error":"not here"})"};
      return FakeAnswer{400, {{"Content-Type", "application/json"}}, R"({"error":"primary refuses"})"};
    });
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("signup_legacy", nodeEnv());
    if (!started_) return;
    db_->exec("INSERT INTO minting (receiver, amount) VALUES ('" + funded_.wallet.walletID +
              "', 300000000), ('" + poor_.wallet.walletID + "', 128256509);" +
              activeConfigSQL(R"({"faucet_policy": {"enabled": "false"}})", "{}"));
    for (const auto& env :
         {withTool(funded_, nodeEnv()), withTool(poor_, nodeEnv()),
          withTool(funded_, nodeEnv({{"RELAY_WALLET_TRANSFER_PRIMARY_URL", primary_->baseURL()}}))}) {
      started_ = db_->startAnother(env);
      if (!started_) return;
    }
  }
  static void TearDownTestSuite() {
    db_.reset();
    primary_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static Json signup(std::size_t node, const TestWallet& w,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     int* status = nullptr) {
    Answer a = db_->node(node).request("POST", "/wallet/signup", signupBody(w), headers);
    if (status) *status = a.status;
    return parseBody(a);
  }

  static inline StandinFaucet funded_, poor_;
  static inline std::unique_ptr<FakePeer> primary_;
  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

TEST_F(LegacySignup, WithoutFaucetSettingsTheWalletIsRegisteredAndTheFaucetPending) {
  const TestWallet w = testWallet(93);
  int status = 0;
  Json first = signup(0, w, {}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(
      js(first),
      R"({"faucet":{"reason":"faucet_signer_unavailable","status":"pending"},"registered":"created","status":"ok","wallet_id":")" +
          w.walletID + R"("})");
  Json second = signup(0, w, {}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(js(member(second, "registered")), R"("existing")");
  EXPECT_EQ(js(member(second, "faucet")), R"({"reason":"faucet_signer_unavailable","status":"pending"})");
}

TEST_F(LegacySignup, InputErrorsAre400) {
  const TestWallet w = testWallet(94);
  std::string changed = w.walletID;
  for (char& c : changed) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                      : static_cast<char>(std::tolower(c));
      break;
    }
  }
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"wallet_id":")" + changed + R"(","sign_public_key":")" + w.signKey + R"("})",
       "WALLET_ID_MISMATCH"},
      {R"({"sign_public_key":")" + w.signKey + R"("})", "wallet_id обязателен"},
      {R"({"wallet_id":")" + w.walletID + R"("})", "Укажите sign_public_key (ML-DSA-65, base64url)"},
  };
  for (const auto& c : cases) {
    Answer a = db_->node(0).request("POST", "/wallet/signup", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(js(parseBody(a)), R"({"error":")" + c.error + R"("})") << c.body;
  }
}

TEST_F(LegacySignup, AFundedFaucetGrantsOnce) {
  const TestWallet w = testWallet(95);
  int status = 0;
  Json first = signup(1, w, {}, &status);
  ASSERT_EQ(status, 200) << js(first);
  const Json& faucet = member(first, "faucet");
  EXPECT_EQ(js(member(faucet, "status")), R"("granted")");
  EXPECT_EQ(js(member(faucet, "amount")), R"("0.128256510")");
  const std::string hash = js(member(faucet, "tx_hash"));
  EXPECT_EQ(hash.size(), 34u) << hash;
  EXPECT_EQ(js(member(first, "faucet_issuer_wallet_id")), "\"" + funded_.wallet.walletID + "\"");
  EXPECT_EQ(js(member(first, "zk_dev_fund_wallet_id")), "\"" + funded_.wallet.walletID + "\"");

  Json again = signup(1, w, {}, &status);
  ASSERT_EQ(status, 200) << js(again);
  EXPECT_EQ(js(member(again, "registered")), R"("existing")");
  EXPECT_EQ(js(member(again, "duplicate_noop")), "true");
  EXPECT_EQ(js(member(member(again, "faucet"), "status")), R"("duplicate_noop")");
  EXPECT_EQ(js(member(member(again, "faucet"), "tx_hash")), hash);

  Answer balance = db_->node(0).request("GET", "/wallet/" + w.walletID + "/balance");
  EXPECT_EQ(js(member(member(parseBody(balance), "balance"), "total_units")), R"("128256510")")
      << balance.body;
}

TEST_F(LegacySignup, ConcurrentSignupsOfOneWalletGrantOnceAndAllSaySo) {
  // Fewer than on the certified node: every legacy sign-up that finds no
  // grant yet runs the faucet tool to sign one, a process each.
  expectOneGrantForConcurrentSignups(*db_, 1, testWallet(98), 16);
}

// Sign-ups of several new wallets, a few copies of each, all at once (as the
// money soak sends them): every copy of a wallet answers with the one grant,
// none "pending" because its own try failed while another copy's grant was
// still on its way.
void expectEachWalletGrantedOnceByItsCopies(MeshdDbFixture& db, std::size_t node,
                                            const std::vector<TestWallet>& wallets, int copies) {
  std::vector<Answer> answers(wallets.size() * static_cast<size_t>(copies));
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < answers.size(); ++i)
      senders.emplace_back([&, i] {
        answers[i] = db.node(node).request("POST", "/wallet/signup", signupBody(wallets[i % wallets.size()]));
      });
  }
  for (size_t w = 0; w < wallets.size(); ++w) {
    std::set<std::string> hashes;
    for (size_t i = w; i < answers.size(); i += wallets.size()) {
      const Answer& a = answers[i];
      ASSERT_EQ(a.status, 200) << a.body;
      Json r = parseBody(a);
      const std::string status = js(member(member(r, "faucet"), "status"));
      EXPECT_TRUE(status == R"("granted")" || status == R"("duplicate_noop")") << a.body;
      hashes.insert(js(member(member(r, "faucet"), "tx_hash")));
    }
    EXPECT_EQ(hashes.size(), 1u) << wallets[w].walletID;
    EXPECT_EQ(db.query("SELECT count(*) FROM ttx WHERE receiver = '" + wallets[w].walletID + "'"), "1");
  }
}

TEST_F(LegacySignup, CopiesOfManySignupsAtOnceAreEachAnsweredAsTheirGrant) {
  std::vector<TestWallet> wallets;
  for (int i = 0; i < 8; ++i) wallets.push_back(testWallet(static_cast<uint8_t>(120 + i)));
  // Funds for these grants beside the ones the other cases make.
  db_->exec("INSERT INTO minting (receiver, amount) VALUES ('" + funded_.wallet.walletID + "', 1100000000)");
  expectEachWalletGrantedOnceByItsCopies(*db_, 1, wallets, 6);
}

TEST_F(LegacySignup, AnUnderfundedFaucetRefusesButKeepsTheRegistration) {
  const TestWallet w = testWallet(96);
  Answer a = db_->node(2).request("POST", "/wallet/signup", signupBody(w));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(js(parseBody(a)), R"({"error":"Недостаточно средств"})");
  Answer key = db_->node(2).request("GET", "/wallet/pubkey?wallet_id=" + w.walletID);
  EXPECT_EQ(key.status, 200) << key.body;
}

TEST_F(LegacySignup, ANodeThatIsNotThePrimaryForwardsWhateverTheClientClaims) {
  const TestWallet w = testWallet(97);
  for (const char* mark : {"", "false", "1"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*mark) headers.push_back({"X-Orvek-Wallet-Signup-Forwarded", mark});
    int status = 0;
    Json answer = signup(3, w, headers, &status);
    EXPECT_EQ(status, 400) << mark;
    EXPECT_EQ(js(answer), R"({"error":"primary refuses","forwarded":true,"forwarded_relay":")" +
                              primary_->baseURL() + R"(/"})")
        << mark;
  }
  auto seen = primary_->requests();
  std::erase_if(seen, [](const FakeRequest& r) { return r.path != "/wallet/signup"; });
  ASSERT_EQ(seen.size(), 3u);
  const FakeRequest& last = seen.back();
  EXPECT_EQ(last.path, "/wallet/signup");
  EXPECT_EQ(last.headers.get("X-Orvek-Wallet-Signup-Forwarded"), "1");
  // This node registered the identity before it forwarded.
  EXPECT_EQ(db_->node(3).request("GET", "/wallet/pubkey?wallet_id=" + w.walletID).status, 200);
}

TEST_F(LegacySignup, FaucetStatusOfASwitchedOffFaucetIsReadOnly) {
  Json r = faucetStatusOnce(db_->node(1), "last_error", R"("faucet_policy_disabled")");
  EXPECT_EQ(js(member(r, "status")), R"("READ_ONLY")");
  EXPECT_EQ(js(member(r, "ok")), "true");
  EXPECT_EQ(js(member(r, "last_error")), R"("faucet_policy_disabled")");
  EXPECT_EQ(js(member(r, "local_wallet_id")), "\"" + funded_.wallet.walletID + "\"");
}

// A production network on the fixture's database whose faucet policy names
// the issuer, with the issuer's node started and funded with units.
::testing::AssertionResult startCertifiedIssuer(MeshdDbFixture& db, const std::string& name,
                                                const StandinFaucet& issuer, const std::string& units) {
  const auto base = nodeEnv(
      {{"RELAY_PUBLIC_URL", "https://relay-a.example/"}, {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"}});
  auto started = db.start(name, withTool(issuer, base));
  if (!started) return started;
  db.exec("INSERT INTO minting (receiver, amount) VALUES ('" + issuer.wallet.walletID + "', " + units + ");" +
          activeConfigSQL(
              R"({"committee_threshold": 1, "financial_finality": {"mode": "production"},)"
              R"( "faucet_policy": {"enabled": true, "grant_amount_units": "250000000",)"
              R"( "issuers": [{"wallet_id": ")" +
                  issuer.wallet.walletID + R"(", "relay_base_url": "https://relay-a.example/"}]}})",
              R"({"membership_epoch": 3, "financial_validators": ["https://relay-a.example/"],)"
              R"( "quorum_policy": {"financial_threshold": 1}})"));
  return started;
}

// A production network: node 0's faucet is the policy's issuer and funded,
// node 1's faucet is neither.
class CertifiedSignup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    issuer_ = standinFaucet(101);
    stranger_ = standinFaucet(102);
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = startCertifiedIssuer(*db_, "signup_certified", issuer_, "1000000000");
    if (!started_) return;
    started_ = db_->startAnother(withTool(stranger_, nodeEnv({{"RELAY_PUBLIC_URL", "https://relay-a.example/"},
                                                              {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"}})));
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static inline StandinFaucet issuer_, stranger_;
  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

// The same network with an issuer funded for many grants, for the cases of
// many sign-ups at once.
class CertifiedSignupCopies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    issuer_ = standinFaucet(108);
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = startCertifiedIssuer(*db_, "signup_certified_copies", issuer_, "10000000000");
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static inline StandinFaucet issuer_;
  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

TEST_F(CertifiedSignup, TheGrantIsCertifiedOnceAndTheFaucetReportsOK) {
  const TestWallet w = testWallet(103);
  Answer a = db_->node(0).request("POST", "/wallet/signup", signupBody(w));
  ASSERT_EQ(a.status, 200) << a.body;
  Json first = parseBody(a);
  EXPECT_EQ(js(member(member(first, "faucet"), "status")), R"("granted")");
  EXPECT_EQ(js(member(member(first, "faucet"), "amount")), R"("0.250000000")");
  EXPECT_EQ(js(member(first, "finality")), R"("certified")");
  EXPECT_EQ(js(member(first, "faucet_finality")), R"("certified")");
  EXPECT_GE(std::atoll(js(member(first, "ledger_height")).c_str()), 1) << a.body;
  const std::string certificate = js(member(first, "certificate_id"));
  EXPECT_GT(certificate.size(), 2u) << a.body;

  Answer again = db_->node(0).request("POST", "/wallet/signup", signupBody(w));
  ASSERT_EQ(again.status, 200) << again.body;
  Json second = parseBody(again);
  EXPECT_EQ(js(member(member(second, "faucet"), "status")), R"("duplicate_noop")");
  EXPECT_EQ(js(member(second, "certificate_id")), certificate);
  EXPECT_EQ(js(member(second, "duplicate_noop")), "true");

  Json status = faucetStatusOnce(db_->node(0), "status", R"("OK")");
  EXPECT_EQ(js(member(status, "status")), R"("OK")") << js(status);
  EXPECT_EQ(js(member(status, "last_error")), "null");
  EXPECT_EQ(js(member(status, "local_issuer_authorized")), "true");
  EXPECT_EQ(js(member(status, "local_balance_units")), R"("750000000")");
  EXPECT_EQ(js(member(status, "grants_24h")), "1");
  EXPECT_EQ(js(member(status, "relay_base_url")), R"("https://relay-a.example/")");
}

TEST_F(CertifiedSignup, ConcurrentSignupsOfOneWalletGrantOnceAndAllSaySo) {
  expectOneGrantForConcurrentSignups(*db_, 0, testWallet(106));
  EXPECT_EQ(db_->query("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" +
                       testWallet(106).walletID + "'"),
            "1");
}

TEST_F(CertifiedSignupCopies, CopiesOfManySignupsAtOnceAreEachAnsweredAsTheirGrant) {
  std::vector<TestWallet> wallets;
  for (int i = 0; i < 8; ++i) wallets.push_back(testWallet(static_cast<uint8_t>(140 + i)));
  expectEachWalletGrantedOnceByItsCopies(*db_, 0, wallets, 8);
}

// A copy whose time ran out in the applier's queue is refused when the
// applier takes its group, before the copy beside it in that group grants:
// its answer is still that grant, not "pending". Every certified apply waits
// here on the ledger height lock the test holds, while one sign-up of
// another wallet holds the applier; the late copy's request ends first.
TEST_F(CertifiedSignupCopies, ACopyRefusedInTheQueueBesideTheGrantingCopyAnswersItsGrant) {
  const TestWallet blocker = testWallet(150), w = testWallet(151);
  auto holder = db_->pool()->acquire(platform::Context().with_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(holder) << holder.error().message();
  const auto ctx = [] { return platform::Context().with_timeout(std::chrono::seconds(10)); };
  ASSERT_TRUE(holder->exec(ctx(), "SELECT pg_advisory_lock(hashtext('wallet-ledger-certified-height'))"));
  auto waitingOnHeight = [&](int n) {
    for (int i = 0; i < 500; ++i) {
      if (std::atoi(db_->query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
                                   " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
                        .c_str()) >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  Answer blocked, late, granting;
  std::jthread first([&] { blocked = db_->node(0).request("POST", "/wallet/signup", signupBody(blocker)); });
  ASSERT_TRUE(waitingOnHeight(1)) << "the first sign-up never reached the ledger";
  const auto lateSent = std::chrono::steady_clock::now();
  std::jthread second([&] { late = db_->node(0).request("POST", "/wallet/signup", signupBody(w)); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::jthread third([&] { granting = db_->node(0).request("POST", "/wallet/signup", signupBody(w)); });
  // Past the late copy's 8 s, well inside the granting copy's.
  std::this_thread::sleep_until(lateSent + std::chrono::milliseconds(8600));
  ASSERT_TRUE(holder->exec(ctx(), "SELECT pg_advisory_unlock(hashtext('wallet-ledger-certified-height'))"));
  first.join();
  second.join();
  third.join();
  std::set<std::string> hashes;
  for (const Answer* a : {&late, &granting}) {
    ASSERT_EQ(a->status, 200) << a->body;
    Json r = parseBody(*a);
    const std::string status = js(member(member(r, "faucet"), "status"));
    EXPECT_TRUE(status == R"("granted")" || status == R"("duplicate_noop")") << a->body;
    hashes.insert(js(member(member(r, "faucet"), "tx_hash")));
  }
  EXPECT_EQ(hashes.size(), 1u);
  EXPECT_EQ(db_->query("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" + w.walletID + "'"), "1");
}

// A sign-up whose client goes away while its grant waits for the database
// stops there: the grant's statement is cancelled on the server and nothing of
// the grant stays; the sign-up sent again is granted once.
TEST_F(CertifiedSignup, ASignupWhoseClientGoesAwayStopsItsGrantAndItsResendIsGrantedOnce) {
  const TestWallet w = testWallet(107);
  const auto port = static_cast<std::uint16_t>(std::stoi(db_->node(0).address().substr(
      db_->node(0).address().rfind(':') + 1)));
  // Well inside the route's own deadline (8 s) and the applier's (15 s).
  EXPECT_TRUE(stopsWhenItsClientLeaves(*db_->pool(), port, "/wallet/signup", signupBody(w),
                                       "LOCK TABLE ttx IN EXCLUSIVE MODE", std::chrono::seconds(3)));
  EXPECT_EQ(db_->query("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "0");
  EXPECT_EQ(db_->query("SELECT count(*) FROM wallet_ledger_transfers WHERE receiver = '" + w.walletID + "'"), "0");

  Answer a = db_->node(0).request("POST", "/wallet/signup", signupBody(w));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(js(member(member(parseBody(a), "faucet"), "status")), R"("granted")") << a.body;
  Answer again = db_->node(0).request("POST", "/wallet/signup", signupBody(w));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(js(member(member(parseBody(again), "faucet"), "tx_hash")),
            js(member(member(parseBody(a), "faucet"), "tx_hash")));
  EXPECT_EQ(db_->query("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "1");
}

TEST_F(CertifiedSignup, AFaucetThatIsNoIssuerIsBrokenAndGrantsNothing) {
  Json status = faucetStatusOnce(db_->node(1), "last_error", R"("faucet_balance_empty")");
  EXPECT_EQ(js(member(status, "status")), R"("BROKEN")");
  EXPECT_EQ(js(member(status, "ok")), "false");
  EXPECT_EQ(js(member(status, "last_error")), R"("faucet_balance_empty")");
  EXPECT_EQ(js(member(status, "local_issuer_authorized")), "false");

  const TestWallet w = testWallet(104);
  Answer a = db_->node(1).request("POST", "/wallet/signup", signupBody(w));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(js(member(parseBody(a), "faucet")),
            R"({"reason":"faucet_issuer_not_authorized","status":"pending"})");
}

TEST(FaucetStatus, ANodeWithoutANetworkConfigurationIsBroken) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("faucet_status_broken"));
  Answer a = db.node().request("GET", "/network/relay/faucet/status");
  ASSERT_EQ(a.status, 200);
  Json r = parseBody(a);
  EXPECT_EQ(js(member(r, "status")), R"("BROKEN")");
  EXPECT_EQ(js(member(r, "last_error")), R"("faucet_policy_missing")");
  EXPECT_EQ(js(member(r, "grant_amount")), R"("0.128256510")");
  EXPECT_EQ(js(member(r, "local_wallet_id")), "null");
}

}  // namespace
}  // namespace meshd_test
