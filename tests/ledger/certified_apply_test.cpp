// The certified apply engine driven through its entry beside a running meshd
// over the same database, with the results read back through the node's
// balance routes: the first certificate and its settlement event, replays and
// conflicts, a held balance spent by the transfer that names the hold, and a
// quorum that cannot be met.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::ledger::test_support::transferRequest;
using platform::json::Json;

// Wallet ids are 32 characters long. SetUpTestSuite gives A and B a wallet_keys row and minted
// units but gives R neither, so the first test also pays a wallet that was never set up here.
const std::string kWalletA(32, 'A'), kWalletB(32, 'B'), kWalletR(32, 'R');

using meshd::frame::test_support::dbTestContext;

// One database and one node serve the whole suite, so rows written by a test stay for the tests
// after it, and the definition order matters. Transfers run inside the test process through app_,
// which each test builds anew, while balances are read over HTTP from the node, so both sides have
// to agree through the tables alone.
class CertifiedApplyRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("certified_routes", {{"RELAY_PUBLIC_URL", "https://relay-a.example/"}});
    // A failed start is only remembered here. SetUp asserts started_ before anything else, so
    // every test then fails with the start's own message.
    if (!started_) return;
    // The later sums start from these amounts: A has 1000 units and B has 300.
    exec("INSERT INTO wallet_keys (wallet_id) VALUES ('" + kWalletA + "'), ('" + kWalletB + "');" +
         "INSERT INTO minting (receiver, amount) VALUES ('" + kWalletA + "', 1000), ('" + kWalletB +
         "', 300)");
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(started_) << started_.message();
    // The same URL as the node was started with, so the engine in this process and the node go by
    // one relay address. The last test lists it among the validators.
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
    auto pool = platform::db::Pool::create(db_->url());
    ASSERT_TRUE(pool) << pool.error().message();
    // The pool goes in first, so that newState is handed an app that already has its database.
    app_.pool = std::move(*pool);
    app_.ledger = meshd::ledger::newState(app_);
  }

  // A failed ASSERT returns from this helper only. The caller carries on, though the test is
  // marked as failed.
  static void exec(const std::string& sql) {
    auto conn = db_->pool()->acquire(dbTestContext());
    ASSERT_TRUE(conn);
    auto st = conn->exec_script(dbTestContext(), sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Flattens a result into one string, with "|" between columns and ";" between rows: two rows of
  // one column read "locked;captured". An error comes back as its message, so the caller's
  // comparison fails and prints it.
  static std::string q(const std::string& sql) {
    auto conn = db_->pool()->acquire(dbTestContext());
    if (!conn) return "acquire failed";
    auto rows = conn->query(dbTestContext(), sql);
    if (!rows) return rows.error().message();
    std::string out;
    for (auto row : *rows) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < row.columns(); ++c) out += (c ? "|" : "") + std::string(row.text(c));
    }
    return out;
  }
  // {"total_units", "locked_units", "available_units"} of a wallet through GET /wallet/{id}/balance.
  static std::string balance(const std::string& wallet) {
    auto a = db_->node().request("GET", "/wallet/" + wallet + "/balance");
    EXPECT_EQ(a.status, 200) << a.body;
    const Json body = parseBody(a);
    const Json& b = member(body, "balance");
    return text(member(b, "total_units")) + "/" + text(member(b, "locked_units")) + "/" +
           text(member(b, "available_units"));
  }
  // Units are expected as JSON strings. Any other type turns into "?", so a route that answered
  // with numbers would fail the comparison.
  static std::string text(const Json& v) { return v.is_string() ? v.as_string() : "?"; }
  std::expected<Json, meshd::ledger::walletLedgerErrorPayload> transfer(
      const meshd::ledger::walletTransferRequest& r,
      const meshd::ledger::WalletLedgerTransferMetadata& m = {}) {
    return meshd::ledger::executeCertifiedWalletTransfer(app_, dbTestContext(), r, m);
  }

  static std::unique_ptr<MeshdDbFixture> db_;
  // Holds a failure until SetUpTestSuite stores the real result.
  static ::testing::AssertionResult started_;
  meshd::frame::test_support::EnvGuard env_;
  meshd::frame::App app_;
};
std::unique_ptr<MeshdDbFixture> CertifiedApplyRoutes::db_;
::testing::AssertionResult CertifiedApplyRoutes::started_ = ::testing::AssertionFailure();

TEST_F(CertifiedApplyRoutes, FirstTransferReplayAndConflict) {
  auto answer = transfer(transferRequest(kWalletA, kWalletR, "400", "first"));
  ASSERT_TRUE(answer) << answer.error().Message;
  Json c = (*answer)["certificate"];
  // Height 1 with no previous hash holds only for the first certificate in the database, so this
  // test has to run before any other transfer of the suite.
  EXPECT_EQ(c["ledger_height"], Json(int64_t{1}));
  EXPECT_TRUE(c["prev_ledger_hash"].is_null());
  ASSERT_EQ(c["votes"].as_array().size(), 1u);
  EXPECT_EQ(c["votes"].as_array()[0]["vote"], Json("approve"));
  EXPECT_EQ(balance(kWalletA), "600/0/600");
  EXPECT_EQ(balance(kWalletR), "400/0/400");
  EXPECT_EQ(q("SELECT count(*), min(event_type) FROM relay_outbox"), "1|certified_wallet_transfer_applied");

  // The same request under the same key "first" is answered from the first result. The row counts
  // below show that it added neither a transaction nor an event.
  auto replay = transfer(transferRequest(kWalletA, kWalletR, "400", "first"));
  ASSERT_TRUE(replay) << replay.error().Message;
  EXPECT_EQ((*replay)["certificate"]["replayed"], Json(true));
  EXPECT_EQ((*replay)["tx_hash"], (*answer)["tx_hash"]);
  EXPECT_EQ(balance(kWalletA), "600/0/600");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox"), "1");

  // The key is tied to what was asked: 401 instead of 400 under "first" is refused, neither
  // replayed nor applied.
  auto conflict = transfer(transferRequest(kWalletA, kWalletR, "401", "first"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Status, 409);
  EXPECT_EQ(conflict.error().Code, "LEDGER_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(conflict.error().Message, "ledger idempotency conflict");
}

TEST_F(CertifiedApplyRoutes, HeldBalanceIsSpentOnlyByTheTransferThatNamesTheHold) {
  // No earlier test touches B, so the hold takes all of its 300 units. Held units stay in the
  // total and count as locked, which leaves 300/300/0.
  meshd::ledger::SQLWalletLedgerRepository store(app_, app_.hotPool(), true);
  auto hold = store.LockUnits(dbTestContext(), kWalletB, "300", "governance_deposit", "governance_vote",
                              "vote-9", "lock-9");
  ASSERT_TRUE(hold) << hold.error().message();
  EXPECT_EQ(balance(kWalletB), "300/300/0");

  // B still owns 300 units in total, so refusing 100 shows that funds are checked against the
  // available amount, here 0.
  auto refused = transfer(transferRequest(kWalletB, kWalletA, "100", "spend"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 409);
  EXPECT_EQ(refused.error().Code, "WALLET_INSUFFICIENT_FUNDS");

  // The reference type and id repeat those given to LockUnits, and the amount equals the whole
  // hold.
  auto r = transferRequest(kWalletB, kWalletA, "300", "deposit-penalty");
  r.ReferenceType = "governance_vote";
  r.ReferenceID = "vote-9";
  meshd::ledger::WalletLedgerTransferMetadata m;
  m.BalanceHoldID = hold->HoldID;
  auto captured = transfer(r, m);
  ASSERT_TRUE(captured) << captured.error().Message;
  EXPECT_EQ(balance(kWalletB), "0/0/0");
  EXPECT_EQ(q("SELECT event_type FROM wallet_balance_hold_events WHERE hold_id = '" + hold->HoldID +
              "' ORDER BY id"),
            "locked;captured");
}

// Defined last, so run last: it installs a network configuration that every later transfer would read.
TEST_F(CertifiedApplyRoutes, QuorumThatCannotBeMetIsBlockedByPolicy) {
  app_.cfg.DB.Configured = true;
  // Two validators with a threshold of 3: even if both approved, the quorum would be one vote
  // short.
  exec(
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (5, 'h5', '{}', '{\"financial_validators\": [\"https://relay-a.example/\","
      " \"https://relay-b.example/\"], \"quorum_policy\": {\"financial_threshold\": 3}}', 'active');"
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (5, 'h5')");
  // Read rather than written out, since earlier tests moved A's units: 1000 - 400 + 300 = 900
  // after both. One unit is therefore affordable, and lack of funds cannot be the cause of the
  // refusal.
  const std::string before = balance(kWalletA);
  auto blocked = transfer(transferRequest(kWalletA, kWalletB, "1", "blocked"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Status, 409);
  EXPECT_EQ(blocked.error().Code, "blocked_by_policy");
  EXPECT_EQ(blocked.error().Message, "certified wallet quorum unavailable");
  EXPECT_EQ(balance(kWalletA), before);
}

}  // namespace
}  // namespace meshd_test
