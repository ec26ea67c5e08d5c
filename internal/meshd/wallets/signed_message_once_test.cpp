// The signed-message uses look-up over a real database: it finds each asked
// message's first use, and reads only the asked rows of the table whatever
// its statistics and the plan cache mode (the applier's pipelines force
// generic plans, which are kept while the table grows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"

namespace meshd::wallets {
namespace {

using namespace test_support;
using platform::json::Json;

std::string sender(int n) {
  std::string id = "S" + std::to_string(n);
  return id + std::string(32 - id.size(), 'w');
}

signedMessage message(int n) {
  return signedMessageOfText(sender(n % 40), "message " + std::to_string(n));
}

double number(const Json* j) {
  if (!j) return 0;
  if (j->is_int()) return static_cast<double>(j->as_int());
  if (j->is_uint()) return static_cast<double>(j->as_uint());
  if (j->is_double()) return j->as_double();
  if (j->is_number_text()) return std::stod(j->as_number_text());
  return 0;
}

// Rows of wallet_signed_message_uses the plan's nodes read: what each scan of
// the table returned plus what its filters dropped, over all its loops.
double rowsRead(const Json& node) {
  double out = 0;
  if (const Json* rel = node.find("Relation Name");
      rel && rel->is_string() && rel->as_string() == "wallet_signed_message_uses") {
    const double loops = node.find("Actual Loops") ? number(node.find("Actual Loops")) : 1;
    out += (number(node.find("Actual Rows")) + number(node.find("Rows Removed by Filter"))) * loops;
  }
  if (const Json* plans = node.find("Plans"); plans && plans->is_array())
    for (const auto& child : plans->as_array()) out += rowsRead(child);
  return out;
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

  // The look-up's plan run once on one connection under the plan cache mode.
  double rowsReadBy(const std::vector<signedMessage>& asked, const std::string& mode) {
    const auto ctx = frame::test_support::dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return -1;
    auto st = signedMessageUsesStatement(asked);
    // The parameters are array literals of hex digests and plain ids: no quote in them.
    const std::string script =
        "SET plan_cache_mode = " + mode + "; PREPARE uses_probe(text[], text[]) AS " + st.sql;
    auto prepared = conn->exec_script(ctx, script);
    EXPECT_TRUE(prepared) << prepared.error().message();
    auto rows = conn->query(ctx, "EXPLAIN (ANALYZE, FORMAT JSON) EXECUTE uses_probe('" + st.params[0].text() +
                                     "', '" + st.params[1].text() + "')");
    EXPECT_TRUE(rows) << rows.error().message();
    (void)conn->exec_script(ctx, "DEALLOCATE uses_probe; RESET plan_cache_mode");
    if (!rows || rows->empty()) return -1;
    auto plan = platform::json::parse((*rows)[0].text(0));
    EXPECT_TRUE(plan && plan->is_array()) << (*rows)[0].text(0);
    if (!plan || !plan->is_array() || plan->as_array().empty()) return -1;
    const Json* top = plan->as_array()[0].find("Plan");
    EXPECT_NE(top, nullptr) << (*rows)[0].text(0);
    return top ? rowsRead(*top) : -1;
  }

  frame::App app_;
};

TEST_F(SignedMessageUses, EachAskedMessageIsReadThroughItsKeyWhateverTheStatistics) {
  // Asked: three used messages, one never used, one used twice in the list.
  std::vector<signedMessage> asked = {message(7), message(1234), signedMessageOfText(sender(3), "never"),
                                      message(18000), message(7)};
  struct stage {
    const char* name;
    int analyseAt;  // rows when the statistics were taken
    int rows;       // rows when looked up
  };
  const stage stages[] = {
      {"statistics of the empty table, then grown", 0, 3000},
      {"statistics of a small table", 1000, 1000},
      {"statistics of a small table, then grown", 1000, 20000},
      {"statistics of a large table", 20000, 20000},
  };
  int recorded = 0;
  for (const auto& s : stages) {
    SCOPED_TRACE(s.name);
    if (s.analyseAt < recorded) {
      frame::test_support::execSQL(app_, "TRUNCATE wallet_signed_message_uses");
      recorded = 0;
    }
    record(recorded, s.analyseAt);
    frame::test_support::execSQL(app_, "ANALYZE wallet_signed_message_uses");
    record(s.analyseAt, s.rows);
    recorded = s.rows;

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
    for (const char* mode : {"force_generic_plan", "force_custom_plan", "auto"}) {
      SCOPED_TRACE(mode);
      const double read = rowsReadBy(asked, mode);
      EXPECT_GE(read, 0);
      EXPECT_LE(read, static_cast<double>(asked.size()))
          << "rows of the table read for " << asked.size() << " messages asked";
    }
  }
}

}  // namespace
}  // namespace meshd::wallets
