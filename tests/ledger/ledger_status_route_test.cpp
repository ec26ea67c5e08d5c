// GET /network/relay/ledger/status of a running meshd, with and without a database.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using platform::json::Json;

using json_text::text;

// Unlike the balance routes, this one answers 200 without a database and gives the reason in the
// body. The quorum of 3 comes from the environment, and text() would keep quotes around a string,
// so "3" means a JSON number.
TEST(LedgerStatusRoute, WithoutDatabaseSaysSo) {
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_LEDGER_QUORUM_REQUIRED", "3"}});
  ASSERT_TRUE(node.start()) << node.log();
  auto a = node.request("GET", "/network/relay/ledger/status");
  ASSERT_EQ(a.status, 200) << a.body;
  Json s = parseBody(a);
  EXPECT_EQ(member(s, "db_configured"), Json(false));
  EXPECT_EQ(member(s, "reason"), Json("database_not_configured"));
  EXPECT_EQ(member(s, "ledger_status"), Json("foundation_only"));
  EXPECT_EQ(text(member(s, "quorum_required")), "3");
}

TEST(LedgerStatusRoute, WithDatabaseCountsTheLedgerTables) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("ledger_status_route", {{"RELAY_PUBLIC_URL", "https://relay-a.example"}}));
  // The row is added once the node is running, so the count cannot come from a value taken at
  // start.
  db.exec("INSERT INTO settlement_batches (batch_id, batch_height, batch_hash) VALUES ('b1', 1, 'h')");
  auto a = db.node().request("GET", "/network/relay/ledger/status");
  ASSERT_EQ(a.status, 200) << a.body;
  Json s = parseBody(a);
  // With a database the key is absent, not true.
  EXPECT_FALSE(s.contains("db_configured"));
  EXPECT_EQ(text(member(member(s, "counts"), "settlement_batches")), "1");
  // No network configuration was inserted, so membership falls back and one relay is available.
  EXPECT_EQ(member(member(s, "membership"), "status"), Json("fallback"));
  EXPECT_EQ(text(member(s, "quorum_available")), "1");
}

}  // namespace
}  // namespace meshd_test
