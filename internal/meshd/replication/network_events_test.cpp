/*
 * Checks the event log's reads against a real database and the identity rules without one. The
 * database tests write rows over one pool and read them through the app's own, so that an open
 * writer is a foreign session to the reader, as the horizon requires. They cover rows held back by
 * an open transaction, page limits, head reads and moves, and the plan of the page statement. The
 * identity test builds the expected hashes by hand from the same hash primitives and compares them
 * for each domain.
 */
#include <gtest/gtest.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

using platform::json::Json;
using test_support::ctx;

// Puts a comma after each id, so a page of 1 and 3 reads "1,3," and an empty page "". One
// comparison thus checks content, order and count.
std::string ids(const std::vector<Json>& items) {
  std::string out;
  for (const auto& i : items) out += frame::relayString(frame::member(i, "event_id")) + ",";
  return out;
}

// Each test gets a fresh database with two pools on it: app_.pool for the code under test and
// pool_ for connections the test holds itself.
class NetworkEventLogTest : public test_support::ReplicationDbTest {
 protected:
  void SetUp() override {
    auto url = platform::db::testing::freshDatabase("replication_network_events");
    ASSERT_TRUE(url) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool) << pool.error().message();
    app_.pool = std::move(*pool);
    pool_.emplace(*platform::db::Pool::create(*url));
  }
  // Sets the id explicitly and derives the hash from it, so id 3 has hash "h3". The texts are
  // spliced into the SQL, so domain and payload must not contain a single quote.
  void add(int64_t id, const std::string& domain, const std::string& payload) {
    exec("INSERT INTO relay_event_log (event_id, event_hash, event_domain, payload, payload_hash) VALUES (" +
         std::to_string(id) + ", 'h" + std::to_string(id) + "', '" + domain + "', '" + payload + "', 'p')");
  }
  frame::App app_;
};

// For rows whose id the database draws: the test knows their hash but not their id.
std::string hashes(const std::vector<Json>& items) {
  std::string out;
  for (const auto& i : items) out += frame::relayString(frame::member(i, "event_hash")) + ",";
  return out;
}

// The id is drawn at insert but seen at commit: a pull between a late commit
// of a lower id and an early commit of a higher one must wait for the lower.
TEST_F(NetworkEventLogTest, APullBetweenTwoCommitsNeverSkipsTheLowerId) {
  // Leaves out event_id, so the database draws it at the insert. That gives "slow", inserted
  // first, the lower id even though it commits last.
  const std::string insert =
      "INSERT INTO relay_event_log (event_hash, event_domain, payload, payload_hash) VALUES ($1, 'operation',"
      " '{}', 'p')";
  auto slowConn = pool_->acquire(ctx());
  ASSERT_TRUE(slowConn);
  // The open transaction holds the horizon at its start, and the later row of "quick" lies behind
  // that.
  auto slow = slowConn->begin(ctx());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->exec(ctx(), insert, {std::string("slow")}));
  {
    // Runs without an explicit transaction, so the row is committed and visible to the read below
    // while "slow" is still open.
    auto conn = pool_->acquire(ctx());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(ctx(), insert, {std::string("quick")}));
  }
  // The read sees "quick", finds it held back and retries until the settle wait is used up. It
  // then returns nothing rather than "quick", which would have moved the cursor past "slow".
  EXPECT_EQ(hashes(relayEventRows(app_, ctx(), "operation", 0, 100, 0)), "");
  ASSERT_TRUE(slow->commit(ctx()));
  slowConn->release();
  auto page = relayEventRows(app_, ctx(), "operation", 0, 100, 0);
  EXPECT_EQ(hashes(page), "slow,quick,");
}

// Ids 1, 3, 4 and 5 belong to one domain and 2 to the other, so each expected page also shows that
// the other domain's row is neither served nor counted against the limit.
TEST_F(NetworkEventLogTest, PagesFollowDomainCursorLimitAndBytesAndServeAnOversizeEventAlone) {
  add(1, "operation", "{}");
  add(2, "settlement", "{}");
  add(3, "operation", "{\"a\": 1}");
  // Hex digits that do not compress away below the budget.
  exec(
      "INSERT INTO relay_event_log (event_id, event_hash, event_domain, payload, payload_hash) SELECT 4, "
      "'h4',"
      " 'operation', jsonb_build_object('big', string_agg(md5(g::text), '')), 'p' FROM generate_series(1, "
      "200) g");
  add(5, "operation", "{}");
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 0, 100, 0)), "1,3,4,5,");
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 1, 2, 0)), "3,4,");
  // The cursor is exclusive: after the last id nothing is left.
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 5, 100, 0)), "");
  // A negative budget means no byte bound, just as 0 does.
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "settlement", 0, 100, -1)), "2,");
  // 600 bytes: two small rows fit, the big one does not; standing before it,
  // it comes alone rather than never.
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 0, 100, 600)), "1,3,");
  // Row 4 is over the budget but is kept as the first of its page. The running sum of row 5
  // includes row 4, so 5 has to wait for the next page.
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 3, 100, 600)), "4,");
  EXPECT_EQ(ids(relayEventRows(app_, ctx(), "operation", 4, 100, 600)), "5,");

  // The row was added without a source or epoch. The checks go over the dumped text because they
  // must show that the keys are present with null and 0, not absent.
  auto page = relayEventRows(app_, ctx(), "settlement", 0, 1, 0);
  ASSERT_EQ(page.size(), 1u);
  auto text = platform::json::dump(page[0]);
  EXPECT_TRUE(text->find("\"source_peer_id\":null") != std::string::npos) << *text;
  EXPECT_TRUE(text->find("\"config_epoch\":0") != std::string::npos) << *text;
  EXPECT_TRUE(text->find("\"payload\":{}") != std::string::npos) << *text;
}

TEST_F(NetworkEventLogTest, HeadsReadByPeerAndDomainAndHashByTheRequestedDomains) {
  // Covers the special cases in four rows: a NULL hash, a peer also known by its URL, a head of 0
  // and a second peer.
  exec(
      "INSERT INTO relay_event_heads (peer_id, event_domain, last_event_id, last_event_hash) VALUES"
      " ('p1', 'operation', 4, NULL), ('https://p1.example/', 'operation', 9, 'h9'), ('p1', 'settlement', 0, "
      "''),"
      " ('p2', 'settlement', 7, 'h7')");
  EXPECT_EQ(relayPeerEventHeadAny(app_, ctx(), "operation", {"p1", "https://p1.example/"}), 9);
  EXPECT_EQ(relayPeerEventHead(app_, ctx(), "p1", "operation"), 4);
  EXPECT_EQ(relayPeerEventHeadAny(app_, ctx(), "operation", {}), 0);
  // p1 has heads of 4 for operation and 0 for settlement; the 0 is dropped, which leaves one
  // domain.
  EXPECT_TRUE(relayEventHeadsByDomain(app_, ctx(), {"p1"}).size() == 1);
  // Blank ids are dropped and no filter remains, so both domains appear, with 9 and 7.
  EXPECT_TRUE(relayEventHeadsByDomain(app_, ctx(), {" ", ""}).size() == 2);
  auto heads = relayEventHeads(app_, ctx());
  ASSERT_EQ(heads.size(), 4u);
  // Rows are sorted by domain and then peer, so the URL's operation row is at 0 and p1's at 1.
  EXPECT_TRUE(frame::member(heads[1], "last_event_hash").is_null());  // p1 operation
  EXPECT_EQ(relayDomainEventHead(heads, " Settlement "), 7);
  const std::string one = relayEventHeadHashFromRows(heads, {"operation", "settlement"});
  EXPECT_TRUE(one.starts_with("relay_events_head_")) << one;
  EXPECT_NE(one, relayEventHeadHashFromRows(heads, {"settlement", "operation"}));
  EXPECT_EQ(relayEventHeadHash(app_, ctx(), {"operation", "settlement"}), one);

  // A pulled peer's head never moves back; a lower id leaves hash and time.
  advanceRelayPeerEventHead(app_, ctx(), "p2", "Settlement", 12, "h12");
  advanceRelayPeerEventHead(app_, ctx(), "p2", "settlement", 10, "h10");
  // An equal id passes the statement's >= test, but the blank hash must leave "h12" in place.
  advanceRelayPeerEventHead(app_, ctx(), "p2", "settlement", 12, "");
  // An id of 0 returns before the insert, so the query below finds no row for p3.
  advanceRelayPeerEventHead(app_, ctx(), "p3", "settlement", 0, "h0");
  EXPECT_EQ(q("SELECT peer_id, last_event_id, last_event_hash FROM relay_event_heads WHERE peer_id IN ('p2', "
              "'p3')"),
            "p2|12|h12");
}

// A replica's log grows fast after its page read was first planned (the log
// nearly empty, and no statistics since): the read is planned again for the
// log as it is, not left reading it whole on every page.
TEST_F(NetworkEventLogTest, ThePageReadIsPlannedAgainAsTheLogGrows) {
  // Even ids become operation and odd ones settlement, so a page of two after id 100 holds 102 and
  // 104.
  auto rows = [&](int from, int to) {
    exec("INSERT INTO relay_event_log (event_id, event_hash, event_domain, payload, payload_hash)"
         " SELECT h, 'h' || h, CASE WHEN h % 2 = 0 THEN 'operation' ELSE 'settlement' END, '{}', 'p'"
         " FROM generate_series(" +
         std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  // Without this a background ANALYZE could refresh the statistics. The planner has to go by those
  // of the first 200 rows.
  exec("ALTER TABLE relay_event_log SET (autovacuum_enabled = off)");
  rows(1, 200);
  exec("ANALYZE relay_event_log");
  auto reads = [&](int n, int64_t after) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(relayEventRows(app_, ctx(), "operation", after, 2, 0).size(), 2u);
  };
  // PostgreSQL plans a prepared statement anew for its first five executions and may use a generic
  // plan from the sixth on, so six reads get that far while the log is small.
  reads(6, 100);
  rows(201, 20000);
  reads(40, 19000);
  auto conn = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn);
  // pg_prepared_statements shows only the session's own statements, so this needs the connection
  // that served the reads above. The LIKE pattern repeats the start of kPageSQL and has to change
  // together with it.
  auto named = conn->query(ctx(),
                           "SELECT name FROM pg_prepared_statements WHERE statement LIKE 'WITH h AS MATERIALIZED"
                           " (SELECT COALESCE(max(event_id), 0) AS upto FROM relay_event_log%'"
                           " ORDER BY prepare_time DESC LIMIT 1");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u) << "the page read is no prepared statement of its connection";
  std::string name;
  for (auto row : *named) name = std::string(row.text(0));
  // Shows the plan of the prepared statement without running it. The arguments follow $1 to $5:
  // domain, cursor, limit, byte budget and horizon.
  auto explained =
      conn->query(ctx(), "EXPLAIN EXECUTE " + name + "('operation', 19000, 2, 0, now() - interval '1 second')");
  ASSERT_TRUE(explained);
  std::string plan;
  for (auto row : *explained) plan += std::string(row.text(0)) + "\n";
  // Holds for the whole plan: neither the search for the highest settled id nor the page itself
  // may read the table in full.
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

TEST(NetworkEventIdentityTest, EachDomainHasItsWritersRule) {
  // One payload carries the fields of several rules at once, with different values, so a rule that
  // picked the wrong field would give a different hash.
  const Json payload = Json::obj(
      {{"event_type", "settlement_batch_applied"}, {"batch_id", "b"}, {"result_hash", "r"}, {"certificate_id", "c"}, {"n", 2}});
  // A failed hash becomes "ERR", which shows up as a mismatch in the comparisons below.
  auto hash = [&](std::string_view prefix, const Json& v) {
    return frame::stablePayloadID(prefix, v).value_or("ERR");
  };
  const std::string opPayload = hash("payload", payload);
  const Json opEvent = Json::obj({{"operation_id", "op"}, {"payload_hash", opPayload}, {"peer_id", "src"}});
  const std::string setPayload = hash("settlement_payload", payload);
  const Json setEvent =
      Json::obj({{"type", "settlement_batch_applied"}, {"batch_id", "b"}, {"payload_hash", setPayload}});
  const std::string govPayload = frame::canonicalHash(payload).value_or("ERR");
  auto govEvent = [&](const char* domain, const char* logical) {
    const Json v = Json::obj({{"domain", domain},
                              {"logical_hash", logical},
                              {"operation_id", "op"},
                              {"payload_hash", govPayload}});
    return frame::canonicalHash(v).value_or("ERR");
  };
  struct Case {
    std::string domain, eventHash, payloadHash;
  };
  // The last case has a capital letter: the domain is matched exactly, so it gets the rule for
  // other domains and not that of "operation".
  const std::vector<Case> cases{
      {"operation", hash("event", opEvent), opPayload},
      {"settlement", hash("settlement_event", setEvent), setPayload},
      {"governance", govEvent("governance", "r"), govPayload},
      {"config", govEvent("config", "c"), govPayload},
      {"Operation", hash("event", payload), hash("payload", payload)},
  };
  for (const auto& c : cases) {
    // The operation id is passed with blanks around it while the expected hashes use "op", which
    // checks the trimming as well.
    auto id = relayNetworkEventIdentityOf(c.domain, " op ", "src", payload);
    ASSERT_TRUE(id) << c.domain;
    EXPECT_EQ(id->eventHash, c.eventHash) << c.domain;
    EXPECT_EQ(id->payloadHash, c.payloadHash) << c.domain;
  }
  // A settlement's identity is its payload's: the operation id a relaying
  // peer names beside it changes nothing.
  for (const char* op : {"", "other"})
    EXPECT_EQ(relayNetworkEventIdentityOf("settlement", op, "src", payload)->eventHash,
              hash("settlement_event", setEvent));
  // Each writer's batch id, from the payload.
  EXPECT_EQ(relaySettlementEventBatchID(Json::obj({{"event_type", "certified_wallet_transfer_applied"},
                                                   {"round_id", "r1"}, {"batch_id", "x"}})), "r1");
  EXPECT_EQ(relaySettlementEventBatchID(Json::obj({{"event_type", "wallet_balance_hold_locked"},
                                                   {"hold_id", "hold-1"}})), "hold-1");
  EXPECT_EQ(relaySettlementEventBatchID(Json::obj({{"event_type", "read_nonce_fast_settlement_materialized"},
                                                   {"nonce_id", "n1"}})), "n1");
}

}  // namespace
}  // namespace meshd::replication
