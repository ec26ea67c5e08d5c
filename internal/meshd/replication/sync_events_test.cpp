/*
 * Exercises the writing side of the sync event log against a test database. Events are appended
 * inside a transaction and then read back as joined column text, so the expected strings pin
 * trimming, defaults, hashes and stored payload text at once. Other cases check that a failed
 * transaction or a refused payload leaves no row, and how a projection status sets, keeps or
 * clears applied_at. The last test covers payload decoding and the table check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/replication_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::replication {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

using test_support::ctx;

class SyncEventTest : public test_support::ReplicationDbTest {
 protected:
  void SetUp() override {
    connect("replication_sync");
    // The expected origin_node_id is the stable peer id of this same URL, so the two must change
    // together.
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
  }
};

TEST_F(SyncEventTest, AppendWritesOneCanonicalRowAndKeepsTheFirst) {
  // The 30-digit amount fits neither a 64-bit integer nor a double exactly, and the keys are out
  // of order, so lost digits or a skipped sort would show in the text and the hash.
  auto payload = platform::json::parse(
      R"({"source":"x","amount":123456789012345678901234567890,"nested":{"b":"<&>","a":[1,null]}})");
  ASSERT_TRUE(payload);
  ASSERT_TRUE(inTx([&](platform::db::Tx& tx) {
    // The padded arguments show that id, type, entity and signature are each trimmed before they
    // are stored.
    return appendRelaySyncEventTx(ctx(), tx, "  ev:1 ", " T_ONE ", *payload, " ent ", " id/1 ", "  sig ");
  }));
  // The same id again, in another transaction and within one: the first row stays.
  ASSERT_TRUE(inTx([&](platform::db::Tx& tx) {
    return appendRelaySyncEventTx(ctx(), tx, "ev:1", "T_TWO", Json(), "other", "2", "");
  }));
  ASSERT_TRUE(inTx([&](platform::db::Tx& tx) -> platform::Status {
    if (auto st = appendRelaySyncEventTx(ctx(), tx, "ev:2", "T", Json(), "e", "2", ""); !st) return st;
    return appendRelaySyncEventTx(ctx(), tx, "ev:2", "T", Json::obj({{"x", 1}}), "e", "2", "");
  }));

  std::string origin = frame::stableRelayPeerID("https://relay-a.example/");
  auto canonical = frame::canonicalJSON(*payload);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(
      *canonical,
      R"({"amount":123456789012345678901234567890,"nested":{"a":[1,null],"b":"\u003c\u0026\u003e"},"source":"x"})");
  // The ev:2 row was appended with an empty signature, and its origin_signature column then holds
  // the event id.
  EXPECT_EQ(
      q("SELECT event_id, event_type, entity_type, entity_id, payload_hash, origin_node_id, origin_signature,"
        " schema_version, applied_at IS NOT NULL, occurred_at IS NOT NULL FROM relay_sync_events ORDER BY "
        "event_id"),
      "ev:1|T_ONE|ent|id/1|" + platform::crypto::sha3_256Hex(*canonical) + "|" + origin + "|sig|1|t|t;" +
          "ev:2|T|e|2|" + platform::crypto::sha3_256Hex("{}") + "|" + origin + "|ev:2|1|t|t");
  // An absent payload is stored as the empty object; numbers keep their exact text.
  EXPECT_EQ(q("SELECT payload_canonical_json->>'amount', payload_canonical_json::text FROM relay_sync_events"
              " WHERE event_id = 'ev:2'"),
            "NULL|{}");
  EXPECT_EQ(q("SELECT payload_canonical_json->>'amount' FROM relay_sync_events WHERE event_id = 'ev:1'"),
            "123456789012345678901234567890");
}

TEST_F(SyncEventTest, RollbackTakesTheEventWithIt) {
  auto st = inTx([&](platform::db::Tx& tx) -> platform::Status {
    // The append itself succeeds here; the error returned after it is what makes the transaction
    // roll back.
    if (auto a = appendRelaySyncEventTx(ctx(), tx, "ev:gone", "T", Json(), "e", "1", ""); !a) return a;
    return platform::fail(platform::ErrorCode::Internal, "the caller's change failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
  // A fraction has its exact text once encoded, and hashes as that text.
  ASSERT_TRUE(inTx([&](platform::db::Tx& tx) {
    return appendRelaySyncEventTx(ctx(), tx, "ev:half", "T", Json::obj({{"f", 0.5}}), "e", "1", "");
  }));
  // The column prints a space after the colon, yet the hash is over the compact canonical text, so
  // stored text must not be hashed as it is read.
  EXPECT_EQ(q("SELECT payload_canonical_json::text, payload_hash = '" +
              platform::crypto::sha3_256Hex(R"({"f":0.5})") + "' FROM relay_sync_events"),
            R"({"f": 0.5}|t)");
}

TEST_F(SyncEventTest, PayloadThatCannotBeMadeCanonicalWritesNothing) {
  struct Case {
    Json payload;
    std::string message;
  } cases[] = {
      {Json::obj({{"f", std::numeric_limits<double>::infinity()}}), "unsupported value: +Inf"},
      {Json::arr({1}), "sync payload must be a JSON object, got array"},
  };
  for (const auto& c : cases) {
    // Both cases use one event id, and the count after the loop proves that neither attempt left a
    // row.
    auto st = inTx([&](platform::db::Tx& tx) {
      return appendRelaySyncEventTx(ctx(), tx, "ev:bad", "T", c.payload, "e", "1", "");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
}

TEST_F(SyncEventTest, ProjectionResultMarksAppliedTime) {
  // Each case starts from an event stored unapplied or applied long ago.
  struct Case {
    const char* status;
    bool appliedBefore;
    const char* want;  // "null", "kept" or "now"
  } cases[] = {
      {"projected", false, "now"}, {"projected", true, "kept"}, {"skipped", false, "now"},
      {"skipped", true, "kept"},   {"conflict", true, "null"},  {"pending", true, "null"},
      {"pending", false, "null"},  {"other", false, "now"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(inTx([&](platform::db::Tx& tx) -> platform::Status {
      // A fresh append already sets applied_at, so the update below puts the row into the state
      // the case starts from.
      if (auto st = appendRelaySyncEventTx(ctx(), tx, "ev:m", "T", Json(), "e", "1", ""); !st) return st;
      auto set =
          tx.exec(ctx(), c.appliedBefore ? "UPDATE relay_sync_events SET applied_at = '2020-01-01T00:00:00Z'"
                                         : "UPDATE relay_sync_events SET applied_at = NULL");
      if (!set) return platform::fail(set.error());
      // Pending and conflict clear the time; other statuses, unknown ones included, set it only
      // when it was null. The padded id must still match.
      return markRelaySyncProjectionStateTx(ctx(), tx, " ev:m ", c.status);
    }));
    EXPECT_EQ(q("SELECT CASE WHEN applied_at IS NULL THEN 'null' WHEN applied_at < '2021-01-01' THEN 'kept'"
                " ELSE 'now' END FROM relay_sync_events"),
              c.want)
        << c.status << " " << c.appliedBefore;
    ASSERT_TRUE(inTx([&](platform::db::Tx& tx) -> platform::Status {
      // Without this delete, the next case would rely on the append that keeps an existing ev:m
      // row.
      auto del = tx.exec(ctx(), "DELETE FROM relay_sync_events");
      if (!del) return platform::fail(del.error());
      // An id that is not stored is no error.
      return markRelaySyncProjectionStateTx(ctx(), tx, "ev:none", c.status);
    }));
  }
}

TEST_F(SyncEventTest, PayloadObjectsAndTableCheck) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"null", true}, {R"({"a":1.50})", true}, {"[1]", false}, {"\"x\"", false}, {"{", false}};
  for (const auto& c : cases) {
    // JSON null is accepted and decodes to an object, while arrays, strings and broken text are
    // errors.
    auto v = decodeRelaySyncPayloadObject(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text;
    if (v) {
      EXPECT_TRUE(v->is_object());
    }
  }
  // A record, and one nested inside it, must come out equal to the plain object parsed from text.
  auto r = relaySyncCanonicalObject(Json::rec({{"n", 7}, {"r", Json::rec({{"k", true}})}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *platform::json::parse(R"({"n":7,"r":{"k":true}})"));

  ASSERT_TRUE(inTx([&](platform::db::Tx& tx) -> platform::Status {
    // EXPECT is used since the ASSERT macros cannot return from a lambda that yields a status. The
    // name has to match exactly: another case, trailing text or an empty name is not found.
    EXPECT_TRUE(relaySyncTableExistsTx(ctx(), tx, "relay_sync_events"));
    EXPECT_FALSE(relaySyncTableExistsTx(ctx(), tx, "Relay_Sync_Events"));
    EXPECT_FALSE(relaySyncTableExistsTx(ctx(), tx, "relay_sync_events; select 1"));
    EXPECT_FALSE(relaySyncTableExistsTx(ctx(), tx, "no_such_table"));
    EXPECT_FALSE(relaySyncTableExistsTx(ctx(), tx, ""));
    return {};
  }));
}

}  // namespace
}  // namespace meshd::replication
