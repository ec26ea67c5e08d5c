// The signed-message uses look-up over a real database: it finds each asked
// message's first use, and reads only the asked rows of the table whatever
// its statistics and the plan cache mode (the applier's pipelines force
// generic plans, which are kept while the table grows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/plan_reads_test_support.h"
#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::wallets {
namespace {

using namespace test_support;

std::string sender(int n) {
  std::string id = "S" + std::to_string(n);
  return id + std::string(32 - id.size(), 'w');
}

signedMessage message(int n) {
  return signedMessageOfText(sender(n % 40), "message " + std::to_string(n));
}

class SignedMessageUses : public ::testing::Test {
 protected:
  void SetUp() override { frame::test_support::connect(app_, "signed_message_uses"); }

  // Uses of messages from .. to-1 recorded, in one statement.
  void record(int from, int to) {
    std::vector<std::pair<signedMessage, signedMessageUse>> uses;
    for (int n = from; n < to; ++n)
      uses.push_back(
          {message(n), {"wallet_transfer", "key-" + std::to_string(n), "hash-" + std::to_string(n)}});
    const auto ctx = frame::test_support::dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = recordSignedMessageUsesStatement(uses);
    auto done = conn->exec(ctx, st.sql, st.params);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Rows of the table the look-up's plan reads, run once on one connection
  // under the plan cache mode.
  double rowsReadBy(const std::vector<signedMessage>& asked, const std::string& mode) {
    const auto ctx = frame::test_support::dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return -1;
    return frame::test_support::runPreparedUnder(*conn, ctx, signedMessageUsesStatement(asked),
                                                 "wallet_signed_message_uses", mode)
        .read;
  }

  frame::App app_;
};

TEST_F(SignedMessageUses, EachAskedMessageIsReadThroughItsKeyWhateverTheStatistics) {
  // Asked: three used messages, one never used, one used twice in the list.
  std::vector<signedMessage> asked = {message(7), message(1234), signedMessageOfText(sender(3), "never"),
                                      message(18000), message(7)};
  const std::vector<frame::test_support::statisticsStage> stages = {
      {"statistics of the empty table, then grown", 0, 3000},
      {"statistics of a small table", 1000, 1000},
      {"statistics of a small table, then grown", 1000, 20000},
      {"statistics of a large table", 20000, 20000},
  };
  frame::test_support::eachStatisticsStage(
      stages, [&](int from, int to) { record(from, to); },
      [&] { frame::test_support::execSQL(app_, "TRUNCATE wallet_signed_message_uses"); },
      [&] { frame::test_support::execSQL(app_, "ANALYZE wallet_signed_message_uses"); },
      [&](const frame::test_support::statisticsStage& s) {
        const auto ctx = frame::test_support::dbTestContext();
        auto uses = lookupSignedMessageUses(app_, ctx, asked);
        ASSERT_TRUE(uses) << uses.error().message();
        EXPECT_EQ(uses->size(), static_cast<size_t>((7 < s.rows) + (1234 < s.rows) + (18000 < s.rows)));
        for (int n : {7, 1234, 18000}) {
          auto it = uses->find(signedMessageSeed(message(n)));
          if (n >= s.rows) {
            EXPECT_EQ(it, uses->end()) << n;
            continue;
          }
          ASSERT_NE(it, uses->end()) << n;
          EXPECT_EQ(it->second.Kind, "wallet_transfer");
          EXPECT_EQ(it->second.IdempotencyKey, "key-" + std::to_string(n));
          EXPECT_EQ(it->second.TxHash, "hash-" + std::to_string(n));
        }
        for (const auto& mode : frame::test_support::planCacheModes()) {
          SCOPED_TRACE(mode);
          const double read = rowsReadBy(asked, mode);
          EXPECT_GE(read, 0);
          EXPECT_LE(read, static_cast<double>(asked.size()))
              << "rows of the table read for " << asked.size() << " messages asked";
        }
      });
}

}  // namespace
}  // namespace meshd::wallets
