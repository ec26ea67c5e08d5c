// Purchases left billing_pending by an answer to send them again, whose client
// never came back inside the signature window: a running production node
// (fast path off) removes the unpaid ones with their held rule use, and marks
// paid the ones whose legs did pay, once their window and a short grace have
// passed. Keys and leg signatures are made by lattix's library.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"
#include "support/nonce_purchase.h"
#include "support/wallet_signer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using json_text::text;
using platform::json::Json;

class UnpaidNonceSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = std::make_unique<MeshdDbFixture>();
    started_ = db_->start("unpaid_nonce_sweep", {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                                 {"RELAY_PUBLIC_URL", "https://relay-a.example/"},
                                                 {"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
                                                 {"RELAY_FAST_READ_NONCE_ENABLED", "0"},
                                                 {"RELAY_EARLY_REJECT_ENABLED", "off"},
                                                 {"RELAY_UNPAID_NONCE_SWEEP_GRACE", "2s"}});
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static void exec(const std::string& sql) { db_->exec(sql); }
  static std::string q(const std::string& sql) { return db_->query(sql); }
  static void fund(const Signer& s, int64_t units) {
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.walletID + "', '" + s.keyHex() +
         "') ON CONFLICT DO NOTHING; INSERT INTO minting (receiver, amount) VALUES ('" + s.walletID + "', " +
         std::to_string(units) + ")");
  }
  static std::string ruleFor(const Signer& owner, const Signer& delegate) {
    return q(
        "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, created, updated, can_read,"
        " tx_per_hour_limit) VALUES ('" +
        owner.walletID + "', '" + delegate.keyHex() + "', 1, 1, 1, 5) RETURNING id");
  }
  static Answer purchase(const Json& body) {
    return db_->node().request("POST", "/wallet/nonce/read", text(body));
  }
  // Waits until `sql` reads `want`, long enough for the window, the grace
  // and a few sweeps; gives what it read last.
  static std::string awaitValue(const std::string& sql, const std::string& want) {
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      if ((got = q(sql)) == want) break;
    return got;
  }
  static void expectUnconfirmed(const Answer& a) {
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.headers.get("Retry-After"), "1");
    EXPECT_NE(a.body.find("certified_settlement_unconfirmed"), std::string::npos) << a.body;
  }

  static std::unique_ptr<MeshdDbFixture> db_;
  static ::testing::AssertionResult started_;
};
std::unique_ptr<MeshdDbFixture> UnpaidNonceSweep::db_;
::testing::AssertionResult UnpaidNonceSweep::started_ = ::testing::AssertionFailure();

// A delegate's purchase that waited in the certified applier past its
// request's time (on its payer's balance row, held elsewhere) paid nothing and was
// told to send it again; it never was. Its row and its held rule use go, so
// the use no longer counts against the rule; nothing moved, and a late resend
// is still refused for its time.
TEST_F(UnpaidNonceSweep, AnUnpaidPurchasePastItsWindowGoesWithItsHeldRuleUse) {
  const Signer owner(0xa2), delegate(0xa3);
  fund(owner, 10000);
  const std::string rule = ruleFor(owner, delegate);
  // A paid purchase of the owner's own first, so that its balance row is there to lock.
  auto paid = purchase(Purchase{&owner, nullptr, "sweep-in-time"}.body());
  ASSERT_EQ(paid.status, 200) << paid.body;
  const Json body = Purchase{&owner, &delegate, "sweep-unpaid"}.body();
  const std::string left =
      "SELECT (SELECT count(*) FROM wallet_nonce WHERE nonce_id = 'sweep-unpaid') || '|' ||"
      " (SELECT count(*) FROM delegated_spend_usage WHERE dsr_id = " +
      rule +
      ") || '|' || (SELECT count(*) FROM wallet_ledger_transfers WHERE reference_type = 'wallet_nonce'"
      " AND reference_id LIKE 'sweep-unpaid:%')";

  // The billing's movement waits on the owner's balance row, held elsewhere
  // past the request's time.
  auto ctx = platform::Context().with_timeout(60s);
  auto holder = db_->pool()->acquire(ctx);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->exec(ctx, "BEGIN"));
  ASSERT_TRUE(holder->query(ctx, "SELECT 1 FROM wallet_ledger_projection WHERE wallet_id = $1 FOR UPDATE",
                            {owner.walletID}));
  Answer first;
  {
    std::jthread send([&] { first = purchase(body); });
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(holder->exec(ctx, "ROLLBACK"));
  }
  expectUnconfirmed(first);
  // Kept for the resend while it may still come.
  EXPECT_EQ(q(left), "1|1|0");

  EXPECT_EQ(awaitValue(left, "0|0|0"), "0|0|0") << db_->node().log();
  EXPECT_NE(db_->node().log().find("an unpaid purchase past its signature window was removed"),
            std::string::npos);
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
              " AND payload_canonical_json::text LIKE '%" +
              owner.walletID + "%'"),
            "0");
  auto late = purchase(body);
  EXPECT_EQ(late.status, 403) << late.body;
  EXPECT_NE(late.body.find("microtimestamputc"), std::string::npos) << late.body;
  EXPECT_EQ(q(left), "0|0|0");
}

// A purchase whose legs paid while its answer said to send it again (its
// rule use's event could not be written; or the node lost its mark) is never
// removed: it is marked paid with the certificate it paid under, its held use
// published once, and nothing is paid again.
TEST_F(UnpaidNonceSweep, APurchaseWhoseLegsPaidIsMarkedPaidNotRemoved) {
  const Signer owner(0xa4), delegate(0xa5), payer(0xa6);
  fund(owner, 10000);
  fund(payer, 10000);
  const std::string rule = ruleFor(owner, delegate);
  auto state = [&](const std::string& id, const std::string& wallet) {
    return "SELECT (SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + id +
           "' AND NOT billing_pending AND finality = 'certified') || '|' || (SELECT count(*) FROM"
           " wallet_ledger_transfers WHERE reference_type = 'wallet_nonce' AND sender = '" +
           wallet + "') || '|' || (SELECT count(*) FROM delegated_spend_usage WHERE wallet_id = '" + wallet +
           "') || '|' || (SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
           " AND payload_canonical_json::text LIKE '%" +
           wallet + "%')";
  };

  // The use's event refused while it pays: paid, unmarked, the use held.
  exec(
      "CREATE FUNCTION refuse_usage_event() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'event refused'; END $$;"
      " CREATE TRIGGER unpublished BEFORE INSERT ON relay_sync_events FOR EACH ROW"
      " WHEN (NEW.event_type = 'WALLET_DSR_USAGE') EXECUTE FUNCTION refuse_usage_event()");
  const Json delegated = Purchase{&owner, &delegate, "sweep-unpublished"}.body();
  expectUnconfirmed(purchase(delegated));
  exec("DROP TRIGGER unpublished ON relay_sync_events");
  const std::string delegatedState = state("sweep-unpublished", owner.walletID);
  EXPECT_EQ(q(delegatedState), "0|2|1|0");

  // Paid and answered, and then the mark lost, as when the node stopped between them.
  auto paid = purchase(Purchase{&payer, nullptr, "sweep-unmarked"}.body());
  ASSERT_EQ(paid.status, 200) << paid.body;
  const std::string certificate = text(member(parseBody(paid), "certificate_id"));
  exec(
      "UPDATE wallet_nonce SET finality = NULL, certificate_id = NULL, settlement_id = NULL,"
      " settlement_metadata_json = '{}', billing_pending = true WHERE nonce_id = 'sweep-unmarked'");
  const std::string balances =
      "SELECT string_agg(wallet_id || '=' || balance, ',' ORDER BY wallet_id)"
      " FROM wallet_ledger_projection WHERE wallet_id IN ('" +
      owner.walletID + "', '" + payer.walletID + "')";
  const std::string before = q(balances);

  EXPECT_EQ(awaitValue(delegatedState, "1|2|1|1"), "1|2|1|1") << db_->node().log();
  const std::string unmarked = state("sweep-unmarked", payer.walletID);
  EXPECT_EQ(awaitValue(unmarked, "1|2|0|0"), "1|2|0|0") << db_->node().log();
  EXPECT_EQ(text(Json(q("SELECT certificate_id FROM wallet_nonce WHERE nonce_id = 'sweep-unmarked'"))),
            certificate);
  EXPECT_EQ(q("SELECT settlement_metadata_json->>'certificate_id' = certificate_id AND"
              " settlement_metadata_json->>'billing_status' = 'certified' FROM wallet_nonce"
              " WHERE nonce_id = 'sweep-unmarked'"),
            "t");
  EXPECT_EQ(q(balances), before);
  // Nothing of theirs is left billing.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_nonce WHERE billing_pending AND nonce_id LIKE 'sweep-%'"), "0");
}

}  // namespace
}  // namespace meshd_test
