/*
 * Runs the transactional operation write against a real test database and compares the stored rows
 * as pipe-joined text. Each persist call opens its own transaction through inTx, so a later query
 * sees only what was committed. The tests cover repeated and changed payloads, a second origin,
 * defaults, missing tables and a failing event insert. Steps inside a test build on one another:
 * later expectations depend on rows left by earlier calls.
 */
#include <gtest/gtest.h>

#include "meshd/frame/canonical.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/replication_test_support.h"

namespace meshd::replication {
namespace {

using platform::json::Json;

using test_support::ctx;

class RelayOperationTest : public test_support::ReplicationDbTest {
 protected:
  void SetUp() override { connect("replication_operations"); }
  // persistRelayOperationTx in a transaction of its own, committed when it succeeds.
  platform::Result<bool> persist(const std::string& id, const std::string& origin, const Json& payload,
                                 const Json& config = Json::object()) {
    // inTx hands back only a status, so the bool result is carried out through this captured
    // variable.
    platform::Result<bool> done = false;
    auto st = inTx([&](platform::db::Tx& tx) -> platform::Status {
      done = persistRelayOperationTx(ctx(), tx, id, origin, payload, config);
      // Passing the error on as the transaction's status is what makes inTx roll back; returning
      // success here would commit a half-written operation.
      if (!done) return platform::fail(done.error());
      return {};
    });
    if (!st) return platform::fail(st.error());
    return done;
  }
};

TEST_F(RelayOperationTest, OneRowOneEventPerPayloadAndTheHeadFollowsTheLatest) {
  // One epoch is given as number text and the other as a plain integer nested under membership, so
  // both forms are read.
  const Json config = Json::obj(
      {{"config_epoch", Json::number_text("7")}, {"membership", Json::obj({{"membership_epoch", 3}})}});
  Json first = Json::obj({{"operation", "wallet_identity_registered"},
                          {"wallet_id", "W1"},
                          {"origin_relay_url", "https://relay-a.example/"},
                          {"commit_level", "certified_identity"}});
  auto r = persist("op:1", "peer-a", first, config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // The same payload again: no second event.
  r = persist("op:1", "peer-a", first, config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);

  // The expected hashes are recomputed with the same function. This pins which values go into
  // them, not the digest itself.
  auto payloadHash = frame::stablePayloadID("payload", first);
  auto eventHash = frame::stablePayloadID(
      "event", Json::obj({{"operation_id", "op:1"}, {"payload_hash", *payloadHash}, {"peer_id", "peer-a"}}));
  EXPECT_EQ(
      q("SELECT operation_id, origin_peer_id, origin_relay_url, wallet_id, operation_type,"
        " COALESCE(idempotency_key, 'NULL'), payload_hash, config_epoch, membership_epoch, lifecycle_state,"
        " commit_level FROM relay_operations"),
      "op:1|peer-a|https://relay-a.example/|W1|wallet_identity_registered|NULL|" + *payloadHash +
          "|7|3|accepted_pending|certified_identity");
  EXPECT_EQ(
      q("SELECT event_hash, event_domain, source_peer_id, source_relay_url, operation_id, lifecycle_state,"
        " config_epoch, membership_epoch, payload_hash FROM relay_event_log"),
      *eventHash + "|operation|peer-a|https://relay-a.example/|op:1|accepted_pending|7|3|" + *payloadHash);
  // The join has no condition, so it gives one line only while each table holds a single row; a
  // duplicate event would show up as a second line. The head belongs to "local" although the
  // origin is peer-a.
  EXPECT_EQ(q("SELECT h.peer_id, h.event_domain, h.last_event_hash, h.last_event_id = e.event_id"
              " FROM relay_event_heads h, relay_event_log e"),
            "local|operation|" + *eventHash + "|t");

  // A changed payload replaces the row's payload and adds an event the head moves to;
  // the row's first wallet id and type stay.
  Json second =
      Json::obj({{"operation_type", "wallet_identity_registered"}, {"from_wallet_id", "W2"}, {"n", 2}});
  r = persist("op:1", "peer-a", second);
  ASSERT_TRUE(r) << r.error().message();
  // Type and wallet id now come from the alternative keys. W2 is not stored, because a conflict
  // updates only payload, hash and state; the final f shows that the hash did change.
  EXPECT_EQ(q("SELECT wallet_id, operation_type, payload->>'n', payload_hash = '" + *payloadHash +
              "' FROM relay_operations"),
            "W1|wallet_identity_registered|2|f");
  EXPECT_EQ(q("SELECT count(*), max(event_id) = (SELECT last_event_id FROM relay_event_heads) FROM "
              "relay_event_log"),
            "2|t");
  const std::string secondHash = *frame::stablePayloadID("payload", second);

  // Another origin never rewrites the record.
  r = persist("op:1", "peer-z", Json::obj({{"operation_type", "wallet_identity_registered"}, {"n", 9}}));
  ASSERT_TRUE(r) << r.error().message();
  // The hash is still that of the second payload, so the write with n = 9 from peer-z left the row
  // alone even though persist reported no error.
  EXPECT_EQ(q("SELECT origin_peer_id, payload_hash FROM relay_operations WHERE operation_id = 'op:1'"),
            "peer-a|" + secondHash);

  // A type no peer carries out keeps its row here and is never served.
  r = persist("op:3", "peer-a", Json::obj({{"operation", "spend_ticket_use"}, {"n", 1}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(q("SELECT operation_type FROM relay_operations WHERE operation_id = 'op:3'"), "spend_ticket_use");
  // The true result above therefore does not promise an event: for this type the function returns
  // before the event statement.
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log WHERE operation_id = 'op:3'"), "0");

  // Defaults of a payload naming nothing.
  r = persist("op:2", "peer-b", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(q("SELECT COALESCE(origin_relay_url, 'NULL'), COALESCE(wallet_id, 'NULL'), operation_type,"
              " commit_level, config_epoch FROM relay_operations WHERE operation_id = 'op:2'"),
            "NULL|NULL|unknown|instant|0");
}

TEST_F(RelayOperationTest, MissingTablesWriteWhatTheyCan) {
  exec("DROP TABLE relay_event_log");
  // The false result comes from the missing log table, which is checked before the type; with the
  // table present, type "x" would return true without an event.
  auto r = persist("op:1", "peer-a", Json::obj({{"operation", "x"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(q("SELECT operation_id FROM relay_operations"), "op:1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_heads"), "0");

  // Without the operations table nothing can be recorded, and that is reported as false, not as an
  // error.
  exec("DROP TABLE relay_operations");
  r = persist("op:2", "peer-a", Json::obj({{"operation", "x"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
}

TEST_F(RelayOperationTest, AFailedEventRollsBackWithTheCallersTransaction) {
  // The trigger makes the second statement fail after the operation row has been written, which is
  // the case the rollback has to undo.
  exec(
      "CREATE FUNCTION refuse_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no "
      "events';"
      " END $$; CREATE TRIGGER refuse BEFORE INSERT ON relay_event_log FOR EACH ROW EXECUTE FUNCTION"
      " refuse_event();");
  // The type must be the one peers carry out; any other would return before the event insert and
  // never reach the trigger.
  auto r = persist("op:1", "peer-a", Json::obj({{"operation", "wallet_identity_registered"}}));
  ASSERT_FALSE(r);
  // The database's own message has to survive the wrapping that adds the operation id.
  EXPECT_NE(r.error().message().find("no events"), std::string::npos) << r.error().message();
  EXPECT_EQ(q("SELECT count(*) FROM relay_operations"), "0");
}

}  // namespace
}  // namespace meshd::replication
