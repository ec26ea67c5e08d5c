/*
 * Runs recordServerPingBestEffort against real databases and reads the history table back to see
 * what was written. Since the function returns nothing, the stored rows are the only evidence of
 * success or refusal. Each test connects an App to a database of its own, so row counts start from
 * zero.
 */
#include "meshd/registry/ping_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::registry {
namespace {

using namespace std::chrono_literals;

platform::Context testContext() {
  return platform::Context().with_timeout(10s);
}

// An App over its own fresh database.
void connect(frame::App& app, const std::string& name) {
  auto url = platform::db::testing::freshDatabase(name);
  // These assertions leave only this helper, so callers check HasFatalFailure() before using the
  // pool.
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto pool = platform::db::Pool::create(*url);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  app.pool = std::move(*pool);
}

// Columns are joined by commas and rows by semicolons. A statement that returns no rows gives "",
// which is how the ALTER TABLE calls are checked.
std::string queryText(frame::App& app, const std::string& sql) {
  return frame::test_support::rowsText(*app.hotPool(), sql, ",");
}

TEST(RecordServerPing, WritesOneRowPerAcceptedPing) {
  frame::App app;
  connect(app, "ping_history");
  if (HasFatalFailure()) return;
  auto ctx = testContext();

  recordServerPingBestEffort(app, ctx, "peer-a", "peer", true);
  recordServerPingBestEffort(app, ctx, "https://host.example", "host", false);
  recordServerPingBestEffort(app, ctx, "peer-a", "peer", true);
  // Refused: empty id, an unknown type, a type in another case.
  recordServerPingBestEffort(app, ctx, "", "peer", true);
  recordServerPingBestEffort(app, ctx, "peer-b", "relay", true);
  recordServerPingBestEffort(app, ctx, "peer-b", "Peer", true);

  EXPECT_EQ(queryText(app,
                      "SELECT server_id, server_type, is_online, ping_date = CURRENT_DATE,"
                      " ping_time > now() - interval '1 hour' FROM zk_server_ping_history ORDER BY id"),
            "peer-a,peer,1,t,t;https://host.example,host,0,t,t;peer-a,peer,1,t,t");
}

TEST(RecordServerPing, MissingTableOrPoolOrDeadlineChangesNothing) {
  frame::App noDatabase;
  recordServerPingBestEffort(noDatabase, testContext(), "peer-a", "peer", true);  // must simply return

  frame::App app;
  connect(app, "ping_history_missing");
  if (HasFatalFailure()) return;

  // The deadline has already passed while the pool, table and arguments are all good, so only the
  // context can stop this write. The count below runs outside that context.
  auto spent = platform::Context().with_timeout(-1s);
  recordServerPingBestEffort(app, spent, "peer-a", "peer", true);
  EXPECT_EQ(queryText(app, "SELECT count(*) FROM zk_server_ping_history"), "0");

  ASSERT_EQ(queryText(app, "ALTER TABLE zk_server_ping_history RENAME TO zk_server_ping_history_old"), "");
  recordServerPingBestEffort(app, testContext(), "peer-a", "peer", true);
  EXPECT_EQ(queryText(app, "SELECT count(*) FROM zk_server_ping_history_old"), "0");
}

TEST(RecordServerPing, DatabaseErrorIsSwallowed) {
  frame::App app;
  connect(app, "ping_history_error");
  if (HasFatalFailure()) return;
  // The insert fails on the constraint; the call must still return normally.
  ASSERT_EQ(
      queryText(app,
                "ALTER TABLE zk_server_ping_history ADD CONSTRAINT no_peer CHECK (server_type <> 'peer')"),
      "");
  recordServerPingBestEffort(app, testContext(), "peer-a", "peer", true);
  // A host passes the constraint, so this row shows that the pool still works after the failed
  // insert.
  recordServerPingBestEffort(app, testContext(), "host-a", "host", true);
  EXPECT_EQ(queryText(app, "SELECT server_id FROM zk_server_ping_history"), "host-a");
}

}  // namespace
}  // namespace meshd::registry
