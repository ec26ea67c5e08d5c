// Delegated spend usage rows over a real database: written once per transfer
// with their WALLET_DSR_USAGE event, and received records projected once.
#include <gtest/gtest.h>

#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"

namespace meshd::wallets {
namespace {

using namespace test_support;

// This id has to pass isWalletID: a refused one would yield no event and would turn the projected
// cases into conflicts.
const std::string W(32, 'W');

// Gives each test a connected app and helpers that run one usage call per committed transaction.
// The duplicate checks therefore meet rows left by an earlier transaction, not just by their own.
class DelegatedSpendUsage : public ::testing::Test {
 protected:
  // The variable is set before connect, so it is already in place when the app connects.
  void SetUp() override {
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
    frame::test_support::connect(app_, "dsr_usage");
  }
  // Commits before returning, so a following q sees the result whichever connection it uses. The
  // commit is also attempted when f returned an error.
  template <class F>
  auto inTx(F&& f) {
    const auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(ctx);
    EXPECT_TRUE(tx);
    auto out = f(ctx, *tx);
    EXPECT_TRUE(tx->commit(ctx));
    return out;
  }
  std::string q(const std::string& sql) { return queryText(app_, sql); }
  // Amount, wallet and key are fixed and the operation type keeps its default, "transfer". Two
  // calls with the same rule and hash are thus exact repeats unless a time is given.
  platform::Status record(int64_t rule, const Bytes& hash, int64_t created = 1700000000000000) {
    return inTx([&](auto& ctx, auto& tx) {
      return insertDelegatedSpendUsageTx(ctx, tx, 250, hash, created, {rule, W, "delegate-key"});
    });
  }
  // Flattens the outcome to one string that a case can compare: the status alone, the status and
  // reason joined by a colon, or "error: " and the message.
  std::string project(const std::string& json) {
    auto usage = platform::json::parse(json);
    EXPECT_TRUE(usage) << json;
    auto out = inTx([&](auto& ctx, auto& tx) { return projectWalletDSRUsage(ctx, tx, *usage); });
    if (!out) return "error: " + out.error().message();
    return out->Status + (out->Reason.empty() ? "" : ":" + out->Reason);
  }

  // Declared before app_, so it is destroyed after it and the app is torn down while the guard
  // still exists.
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(DelegatedSpendUsage, TransferUsageIsWrittenOnceWithItsEvent) {
  ASSERT_TRUE(record(0, Bytes(16, 1)));
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_usage"), "0");
  ASSERT_TRUE(record(7, Bytes(16, 1)));
  ASSERT_TRUE(record(7, Bytes(16, 1)));
  // Bytes(16, 1) is sixteen bytes of value 1, hence "01" sixteen times. The single line proves
  // that the repeated call added no row, and the "t" shows that the empty billing nonce was stored
  // as NULL.
  EXPECT_EQ(
      q("SELECT dsr_id, wallet_id, operation_type, amount, billing_nonce_id IS NULL, encode(tx_hash, 'hex')"
        " FROM delegated_spend_usage"),
      "7|" + W + "|transfer|250|t|01010101010101010101010101010101");
  EXPECT_EQ(q("SELECT event_type, entity_type, entity_id, event_id = origin_signature,"
              " payload_canonical_json->'payload'->>'idempotency_basis' FROM relay_sync_events"),
            "WALLET_DSR_USAGE|delegated_spend_usage|01010101010101010101010101010101|t|tx_hash");

  // Without the sync event table the usage is still recorded.
  execSQL(app_, "DROP TABLE relay_sync_events");
  // The hash has to be new: a repeated one would stop at the duplicate test and never reach the
  // lookup of the dropped table.
  ASSERT_TRUE(record(7, Bytes(16, 2)));
  EXPECT_EQ(q("SELECT count(*) FROM delegated_spend_usage"), "2");
}

TEST_F(DelegatedSpendUsage, ReceivedRecordsAreProjectedOnce) {
  const std::string base = R"("dsr_id": 3, "wallet_id": ")" + W + R"(", "delegate_pubkey": "k", "amount": 5)";
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  // The cases share one table and run in order, so each "again" case relies on the one before it.
  // "ABCD" and "abcd" decode to the same two bytes, which makes the second a duplicate although
  // its operation type and time differ.
  const Case cases[] = {
      {"hash", "{" + base + R"(, "operation_type": "read", "created_at": 10, "tx_hash_hex": "ABCD"})",
       "projected"},
      {"same hash again",
       "{" + base + R"(, "operation_type": "write", "created_at": 11, "tx_hash_hex": "abcd"})", "projected"},
      {"no hash", "{" + base + R"(, "operation_type": "read", "created_at": 12})", "projected"},
      {"no hash again", "{" + base + R"(, "operation_type": "read", "created_at": 12})", "projected"},
      {"zero amount",
       R"({"dsr_id": 3, "wallet_id": ")" + W +
           R"(", "delegate_pubkey": "k", "amount": 0, "operation_type": "read", "created_at": 13})",
       "projected"},
      {"slash", "{" + base + R"(, "operation_type": "a/b", "created_at": 14})",
       "conflict:wallet_dsr_usage_invalid"},
      {"33 bytes", "{" + base + R"(, "operation_type": ")" + std::string(33, 'a') + R"(", "created_at": 14})",
       "conflict:wallet_dsr_usage_invalid"},
      {"created 0", "{" + base + R"(, "operation_type": "read", "created_at": 0})",
       "conflict:wallet_dsr_usage_invalid"},
      {"odd hex", "{" + base + R"(, "operation_type": "read", "created_at": 15, "tx_hash_hex": "abc"})",
       "conflict:wallet_dsr_usage_tx_hash_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(project(c.json), c.want) << c.name;
  // Nine cases leave three rows: the hash, the hash-less usage at time 12 and the zero amount at
  // 13. count(tx_hash) skips NULLs, so it sees only the first.
  EXPECT_EQ(q("SELECT count(*), count(tx_hash) FROM delegated_spend_usage"), "3|1");
}

}  // namespace
}  // namespace meshd::wallets
