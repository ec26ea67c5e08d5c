// Status words and the sync matrix over real cursor rows.
#include "meshd/observability/sync/sync_matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"

namespace meshd::observability {
namespace {

using frame::test_support::execSQL;
using platform::json::Json;

// Checks the text functions without a database: how row statuses fold into one, and which reason
// and advice each pair of status and error yields.
TEST(SyncStatusWords, MatrixStatusAndCursorReasons) {
  auto rows = [](std::initializer_list<const char*> statuses) {
    std::vector<Json> out;
    for (const char* s : statuses) out.push_back(Json::obj({{"status", s}}));
    return out;
  };
  EXPECT_EQ(relayMatrixStatus({}), "unknown");
  // "Lagging" and "pending" share a rank, so the earlier word is kept, with its capital letter.
  EXPECT_EQ(relayMatrixStatus(rows({"synced", "Lagging", "pending"})), "Lagging");
  EXPECT_EQ(relayMatrixStatus(rows({"ok", "BLOCKED"})), "BLOCKED");
  // An unfamiliar word ranks with "synced" and so does not replace it.
  EXPECT_EQ(relayMatrixStatus(rows({"synced", "whatever"})), "synced");
  struct Case {
    const char* status;
    const char* error;
    const char* reason;
    const char* action;
  } cases[] = {
      {"synced", "", "", ""},
      {"blocked", "", "sync_observability_blocked",
       "Inspect relay_sync_cursors.last_error and peer reachability"},
      {"lagging", "", "sync_lag_detected", "Wait for the sync worker or inspect failed relay_sync_events"},
      {"", "", "unknown", "Inspect relay_sync_cursors.last_error and peer reachability"},
      {"broken", " SYNC_LAG_DETECTED ", "sync_lag_detected",
       "Wait for the sync worker or inspect failed relay_sync_events"},
      {"broken", "peer_ping_failed: HTTP 404", "target_sync_endpoint_missing_or_unreachable",
       "Deploy the current relay package to the target node and rerun the sync worker"},
      {"blocked", "target_not_reporting_sync_state", "target_not_reporting_sync_state",
       "Deploy the current relay package to the target node and rerun the sync worker"},
      {"broken", " boom ", "boom", "Inspect relay_sync_cursors.last_error and peer reachability"},
  };
  // Both functions run on the same inputs, since the advice is derived from the reason; the
  // message names the failing pair.
  for (const auto& c : cases) {
    EXPECT_EQ(relayCursorReason(c.status, c.error), c.reason) << c.status << "/" << c.error;
    EXPECT_EQ(relayCursorNextAction(c.status, c.error), c.action) << c.status << "/" << c.error;
  }
}

// Sets up two relays, a as this node and b as its known peer, so two directed pairs are expected.
class SyncMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "observability_matrix");
    env_.set("RELAY_PUBLIC_URL", "http://relay-a.example/");
    env_.set("KNOWN_PEERS", "http://relay-b.example/");
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    // The ids come from the same URLs as the environment, so cursors inserted under them belong to
    // the active topology.
    a_ = frame::stableRelayPeerID("http://relay-a.example/");
    b_ = frame::stableRelayPeerID("http://relay-b.example/");
  }
  // Flattens the rows, in the order returned, to text such as "a>b blocked;b>a blocked". A source
  // other than a is printed as b, which suffices for two relays.
  std::string statuses() {
    std::string out;
    for (const Json& r : relaySyncMatrixRows(app_, frame::test_support::dbTestContext(), 500)) {
      out += (out.empty() ? "" : ";") +
             std::string(r.find("source_peer_id")->as_string() == a_ ? "a>b " : "b>a ") +
             r.find("status")->as_string();
    }
    return out;
  }
  // The values are spliced in as SQL in the order lag, pending, failed, last error, so an error
  // text must bring its own quotes.
  void cursor(const std::string& from, const std::string& to, const std::string& values) {
    execSQL(app_,
            "INSERT INTO relay_sync_cursors (source_peer_id, target_peer_id, lag_events, pending_events,"
            " failed_events, last_error) VALUES ('" +
                from + "', '" + to + "', " + values + ")");
  }
  frame::App app_;
  frame::test_support::EnvGuard env_;
  std::string a_, b_;
};

TEST_F(SyncMatrix, PlaceholdersUntilCursorsOfThePeersExist) {
  EXPECT_EQ(statuses(), "a>b blocked;b>a blocked");
  const Json first = relaySyncMatrixRows(app_, frame::test_support::dbTestContext(), 500)[0];
  EXPECT_EQ(first.find("reason")->as_string(), "relay_sync_cursors_empty_or_missing");
  // Source, target, status, reason and next action; a placeholder has no counters.
  EXPECT_EQ(first.as_object().size(), 5u);
  cursor("gone", a_, "0, 0, 0, NULL");  // outside the active topology
  // The foreign cursor is filtered out, which leaves no rows and so brings back the placeholders.
  EXPECT_EQ(statuses(), "a>b blocked;b>a blocked");
}

TEST_F(SyncMatrix, RowStatusFromTheCursor) {
  struct Case {
    const char* values;
    const char* want;
  } cases[] = {{"0, 0, 0, NULL", "synced"},
               {"0, 0, 1, NULL", "broken"},
               {"0, 0, 0, 'sync_status_endpoint_missing: HTTP 404'", "blocked"},
               {"0, 0, 0, 'SYNC_LAG_DETECTED'", "lagging"},
               {"3, 3, 0, NULL", "lagging"}};
  for (const auto& c : cases) {
    // Clears the previous case, so each expectation sees a single cursor. That one real row is
    // enough to suppress the placeholders, which is why b>a is absent from the expected text.
    execSQL(app_, "DELETE FROM relay_sync_cursors");
    cursor(a_, b_, c.values);
    EXPECT_EQ(statuses(), std::string("a>b ") + c.want) << c.values;
  }
}

}  // namespace
}  // namespace meshd::observability
