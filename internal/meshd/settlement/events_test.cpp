/*
 * Checks how a settlement event is turned into rows, on both of its ways to the database: the
 * outbox row, and the direct write of network event, head and sync event. Expected values are
 * mostly recomputed with the hash functions the writers are defined by, then compared with the
 * stored columns read back as text. In that text columns are joined by "|" and rows by ";". The
 * later tests take away the base URL, a canonical payload, a table or the pool, and check which
 * rows are still written.
 */
#include <gtest/gtest.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/settlement/settlement.h"
#include "meshd/settlement/settlement_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::settlement {
namespace {

using namespace test_support;

// The "<" in the note matters: the stored text keeps it while the hashed text escapes it, so each
// test with this payload also covers the case where the two texts differ.
const char* kPayload = R"({"event_type":"settlement_batch_applied","batch_id":"batch-1","batch_height":12,)"
                       R"("status":"applied","rejections":[],"note":"a<b"})";

// Adds nothing to its base. The statement test below does without it, since
// settlementEventOutboxStatement needs neither an App nor a connection.
class SettlementEventTest : public SettlementDBTest {};

// The outbox statement writes its body once and hashes that text when it can:
// its aggregate, hash and body are what their definitions give, for payloads
// with and without the characters the hash's writer escapes.
TEST(SettlementOutboxStatement, ParametersAreTheirDefinitions) {
  using platform::json::Json;
  // The cases pick the branches of the statement builder. The plain and the empty payload let the
  // body text itself be hashed; "<" in a payload and "&" in a batch id force the separate
  // settlementOutboxHash. The ampersand case shows that the whole body is searched, not just the
  // payload. The case without a batch id also carries U+2028, a non-ASCII letter, quotes, a
  // backslash and a newline through the hand-built body.
  const struct {
    std::string_view name, eventType, batchID, state, payload;
  } cases[] = {
      {"plain", "certified_wallet_batch_applied", "round-7", "applied",
       R"({"ledger_height":7,"items":[{"amount_units":"3","memo":"m"}],"ok":true,"x":null,"f":1.5})"},
      {"escaped by the hash", "settlement_batch_applied", "batch-1", "applied", kPayload},
      {"ampersand in the batch id", "e", "a&b", "applied", R"({"k":"v"})"},
      {"no batch id", "certified_wallet_transfer_applied", "", "applied", R"({"memo":"\u2028 ü \" \\ \n"})"},
      {"empty payload", "e", "b", "", "{}"},
  };
  for (const auto& c : cases) {
    auto payload = platform::json::parse(c.payload);
    ASSERT_TRUE(payload) << c.name;
    auto st = settlementEventOutboxStatement(c.eventType, c.batchID, c.state, *payload);
    ASSERT_TRUE(st) << c.name;
    // Aggregate, event type, outbox hash and body; the stream is a literal in the SQL. The indexes
    // below rely on this order.
    ASSERT_EQ(st->params.size(), 4u) << c.name;
    auto payloadHash = settlementPayloadHash(*payload);
    auto outboxHash = settlementOutboxHash(c.eventType, c.batchID, c.state, *payload);
    // The keys are listed in another order than in the statement's hand-written body. The texts
    // can match only because the writer puts keys in byte order.
    auto body = platform::json::dump(Json::obj({{"event_type", c.eventType},
                                                {"batch_id", c.batchID},
                                                {"state", c.state},
                                                {"payload", *payload}}),
                                     {.escape = {.html = false}});
    ASSERT_TRUE(payloadHash && outboxHash && body) << c.name;
    EXPECT_EQ(st->params[0].text(), c.batchID.empty() ? *payloadHash : std::string(c.batchID)) << c.name;
    EXPECT_EQ(st->params[1].text(), c.eventType) << c.name;
    // For bodies hashed as text, this is what proves the shortcut equal to hashing the object.
    EXPECT_EQ(st->params[2].text(), *outboxHash) << c.name;
    EXPECT_EQ(st->params[3].text(), *body) << c.name;
  }
}

TEST_F(SettlementEventTest, DirectWriteStoresNetworkEventHeadAndSyncEvent) {
  // Only a membership epoch is set up, so the event row below must show config epoch 0 and
  // membership epoch 7.
  exec(
      "INSERT INTO network_membership_epochs (membership_hash, membership_epoch, status)"
      " VALUES ('m7', 7, 'active')");
  Json payload = parseJSON(kPayload);
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_applied",
                                               "batch-1", payload, "applied"));

  auto payloadHash = settlementPayloadHash(payload);
  ASSERT_TRUE(payloadHash);
  // The event hash covers the type, the batch id and the payload's hash, so the payload hash has
  // to be computed first.
  auto eventHash = settlementEventHash("settlement_batch_applied", "batch-1", *payloadHash);
  ASSERT_TRUE(eventHash);
  EXPECT_TRUE(payloadHash->starts_with("settlement_payload_")) << *payloadHash;
  EXPECT_TRUE(eventHash->starts_with("settlement_event_")) << *eventHash;
  const std::string self = frame::stableRelayPeerID("https://relay-a.example/");

  // The payload is compared as jsonb, where key order and spacing do not count; the hash columns
  // are compared as exact text.
  EXPECT_EQ(
      q("SELECT event_hash, event_domain, source_peer_id, source_relay_url, operation_id, lifecycle_state,"
        " config_epoch, membership_epoch, payload = '" +
        std::string(kPayload) +
        "'::jsonb, payload_hash"
        " FROM relay_event_log"),
      *eventHash + "|settlement|" + self + "|https://relay-a.example/|batch-1|applied|0|7|t|" + *payloadHash);
  // The join has no condition on purpose: a second row in either table would add a row to the
  // result and fail the comparison.
  EXPECT_EQ(q("SELECT h.peer_id, h.event_domain, h.last_event_id = e.event_id, h.last_event_hash"
              " FROM relay_event_heads h, relay_event_log e"),
            self + "|settlement|t|" + *eventHash);

  // Builds the sync event again without the database, as the reference for the stored row further
  // down.
  auto sync = buildSettlementRelaySyncEvent("settlement_batch_applied", "batch-1", payload);
  ASSERT_TRUE(sync.ok);
  EXPECT_EQ(sync.event.EventID, *eventHash);
  Json wrapped =
      Json::obj({{"source", "settlement"}, {"event_type", "settlement_batch_applied"}, {"payload", payload}});
  EXPECT_EQ(sync.canonicalJSON, *frame::canonicalJSON(wrapped));
  EXPECT_EQ(sync.event.PayloadHash, *frame::canonicalHash(wrapped));
  // The event hash is expected twice, as event_id and as origin_signature, because the statement
  // binds one parameter to both.
  EXPECT_EQ(q("SELECT event_id, event_type, entity_type, entity_id, payload_canonical_json = '" +
              sync.canonicalJSON +
              "'::jsonb, payload_hash, origin_node_id, origin_signature, schema_version,"
              " occurred_at IS NOT NULL AND applied_at IS NOT NULL FROM relay_sync_events"),
            *eventHash + "|settlement_batch_applied|settlement|batch-1|t|" + sync.event.PayloadHash + "|" +
                self + "|" + *eventHash + "|1|t");
}

// The state is not part of the event: a second step of the same event gets its
// own outbox row but no second network or sync event.
TEST_F(SettlementEventTest, StateOnlyDifferenceIsOneEventButTwoOutboxRows) {
  Json payload = parseJSON(kPayload);
  // The state is part of the outbox hash, so "proposed" and "applied" give two rows. The second
  // "applied" meets ON CONFLICT DO NOTHING, which adds no row but still counts as success.
  for (const char* state : {"proposed", "applied", "applied"}) {
    EXPECT_TRUE(
        persistSettlementEventOutbox(app_, ctx(), "settlement_batch_applied", "batch-1", state, payload));
  }
  EXPECT_EQ(
      q("SELECT stream, aggregate_id, event_type, payload_json->>'state', payload_json->'payload' = '" +
        std::string(kPayload) + "'::jsonb, processed_at IS NULL, attempts FROM relay_outbox ORDER BY id"),
      "settlement|batch-1|settlement_batch_applied|proposed|t|t|0;"
      "settlement|batch-1|settlement_batch_applied|applied|t|t|0");
  EXPECT_EQ(q("SELECT count(DISTINCT payload_hash) FROM relay_outbox WHERE payload_hash LIKE "
              "'settlement_outbox_%'"),
            "2");

  // The event hash leaves the state out, so the second write finds its event already logged.
  for (const char* state : {"proposed", "applied"}) {
    EXPECT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_applied",
                                                 "batch-1", payload, state));
  }
  // The first state stays, since a conflict updates nothing in the log. With a count of 1, min()
  // is simply that row's state.
  EXPECT_EQ(q("SELECT count(*), min(lifecycle_state) FROM relay_event_log"), "1|proposed");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "1");
}

TEST_F(SettlementEventTest, EmptyBatchIDUsesTheHashes) {
  Json payload = parseJSON(R"({"event_type":"certified_wallet_transfer_applied","round_id":""})");
  auto payloadHash = *settlementPayloadHash(payload);
  auto eventHash = *settlementEventHash("certified_wallet_transfer_applied", "", payloadHash);
  EXPECT_TRUE(
      persistSettlementEventOutbox(app_, ctx(), "certified_wallet_transfer_applied", "", "applied", payload));
  // The aggregate falls back to the payload hash, while the body keeps the empty batch id: nothing
  // follows the "|".
  EXPECT_EQ(q("SELECT aggregate_id, payload_json->>'batch_id' FROM relay_outbox"), payloadHash + "|");
  EXPECT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(),
                                               "certified_wallet_transfer_applied", "", payload, "applied"));
  // The direct write stores an empty batch id as SQL NULL, not as an empty string.
  EXPECT_EQ(q("SELECT operation_id FROM relay_event_log"), "NULL");
  // The fallback here is the event hash, unlike the outbox row's aggregate, which takes the
  // payload hash.
  EXPECT_EQ(q("SELECT entity_id FROM relay_sync_events"), eventHash);
}

TEST_F(SettlementEventTest, NoBaseURLWritesLocalSource) {
  env_.unset("RELAY_PUBLIC_URL");
  Json payload = parseJSON(kPayload);
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_applied",
                                               "batch-1", payload, "applied"));
  // Without a base URL the log and the head use the fixed source "local", and the URL column is
  // NULL.
  EXPECT_EQ(q("SELECT source_peer_id, source_relay_url FROM relay_event_log"), "local|NULL");
  EXPECT_EQ(q("SELECT peer_id FROM relay_event_heads"), "local");
  // The sync event does not take "local": its origin is still the peer id derived from the empty
  // URL.
  EXPECT_EQ(q("SELECT origin_node_id FROM relay_sync_events"), frame::stableRelayPeerID(""));
}

// Events reaching the log out of order never move the head back; a repeated
// event refreshes the head's hash and still counts as written.
TEST_F(SettlementEventTest, HeadKeepsTheHighestIDAndTakesTheLatestHash) {
  Json a = parseJSON(R"({"event_type":"settlement_batch_proposed","batch_id":"a"})");
  Json b = parseJSON(R"({"event_type":"settlement_batch_proposed","batch_id":"b"})");
  // Goes the same way as the writer, payload hash first and event hash from it, to tell which
  // event the head's hash belongs to.
  auto hashOf = [](const Json& p, const char* batch) {
    return *settlementEventHash("settlement_batch_proposed", batch, *settlementPayloadHash(p));
  };
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_proposed", "a",
                                               a, "proposed"));
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_proposed", "b",
                                               b, "proposed"));
  const std::string highest = q("SELECT max(event_id) FROM relay_event_log");
  EXPECT_EQ(q("SELECT last_event_id, last_event_hash FROM relay_event_heads"),
            highest + "|" + hashOf(b, "b"));
  // Event a is already logged, so its insert returns no id and the head falls back to the highest
  // id of this source and domain, which is b's. The hash is replaced all the same, so the head
  // then pairs b's id with a's hash.
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_proposed", "a",
                                               a, "proposed"));
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "2");
  EXPECT_EQ(q("SELECT last_event_id, last_event_hash FROM relay_event_heads"),
            highest + "|" + hashOf(a, "a"));

  // A stored head above the log (another writer's later event) is kept.
  exec("UPDATE relay_event_heads SET last_event_id = 1000");
  // The log's highest id is below 1000 here, and GREATEST keeps the larger stored value.
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_proposed", "b",
                                               b, "proposed"));
  EXPECT_EQ(q("SELECT last_event_id FROM relay_event_heads"), "1000");
}

TEST_F(SettlementEventTest, PayloadWithoutCanonicalFormWritesNoSyncEvent) {
  // The float is what rules out a canonical form. The payload can still be dumped as JSON, so its
  // payload and event hashes exist.
  Json payload = Json::obj({{"event_type", "settlement_batch_applied"}, {"ratio", 0.5}});
  EXPECT_FALSE(buildSettlementRelaySyncEvent("settlement_batch_applied", "batch-f", payload).ok);
  // A sync event that could not be built is left out of the statement; the log and head parts run
  // without it and the write succeeds.
  ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_applied",
                                               "batch-f", payload, "applied"));
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_heads"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
}

TEST_F(SettlementEventTest, FailedStatementWritesNothing) {
  // The constraint makes the log insert fail for one chosen batch id. All three inserts are parts
  // of one statement, so the failure must undo the head and the sync event too.
  exec(
      "ALTER TABLE relay_event_log ADD CONSTRAINT refuse_batch CHECK (operation_id IS DISTINCT FROM "
      "'refused')");
  Json payload = parseJSON(kPayload);
  EXPECT_FALSE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), "settlement_batch_applied",
                                                "refused", payload, "applied"));
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM relay_event_log), (SELECT count(*) FROM relay_event_heads),"
              " (SELECT count(*) FROM relay_sync_events)"),
            "0|0|0");
  // A null pool is refused before a table is looked up or a statement built.
  EXPECT_FALSE(persistSettlementEventFullOnPool(app_, ctx(), nullptr, "settlement_batch_applied", "batch-1",
                                                payload, "applied"));
}

// Optional tables: each App checks them once, so every case gets a new App
// after the schema change.
TEST_F(SettlementEventTest, MissingTables) {
  Json payload = parseJSON(kPayload);
  {
    // Renamed, not dropped, so that the table can be put back for the blocks after this one.
    exec("ALTER TABLE relay_sync_events RENAME TO relay_sync_events_away");
    frame::App app;
    connect(app);
    ASSERT_TRUE(persistSettlementEventFullOnPool(app, ctx(), app.hotPool(), "settlement_batch_applied",
                                                 "batch-1", payload, "applied"));
    EXPECT_EQ(q("SELECT (SELECT count(*) FROM relay_event_log), (SELECT count(*) FROM relay_event_heads)"),
              "1|1");
    exec("ALTER TABLE relay_sync_events_away RENAME TO relay_sync_events");
  }
  {
    // Without the outbox the event goes straight to the event logs.
    exec("ALTER TABLE relay_outbox RENAME TO relay_outbox_away");
    frame::App app;
    connect(app);
    // The outbox writer alone reports failure when its table is absent; persistSettlementEvent
    // takes that as the cue for the direct write.
    EXPECT_FALSE(
        persistSettlementEventOutbox(app, ctx(), "settlement_batch_applied", "batch-2", "applied", payload));
    EXPECT_TRUE(
        persistSettlementEvent(app, ctx(), "settlement_batch_applied", "batch-2", "applied", payload));
    // Counted by batch id, because the rows of the block before are still in the tables.
    EXPECT_EQ(q("SELECT count(*) FROM relay_event_log WHERE operation_id = 'batch-2'"), "1");
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE entity_id = 'batch-2'"), "1");
    EXPECT_EQ(q("SELECT count(*) FROM relay_outbox_away"), "0");
    exec("ALTER TABLE relay_outbox_away RENAME TO relay_outbox");
  }
  {
    // With the outbox the event waits there.
    frame::App app;
    connect(app);
    EXPECT_TRUE(
        persistSettlementEvent(app, ctx(), "settlement_batch_applied", "batch-3", "applied", payload));
    // The outbox insert succeeded, so the direct write must not have run as well: one outbox row
    // and no log row.
    EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE aggregate_id = 'batch-3'"), "1");
    EXPECT_EQ(q("SELECT count(*) FROM relay_event_log WHERE operation_id = 'batch-3'"), "0");
  }
  {
    exec("ALTER TABLE relay_event_log RENAME TO relay_event_log_away");
    // Taken before the attempt and with updated_at, so that even a mere refresh of a head would
    // show as a difference.
    const std::string heads =
        q("SELECT peer_id, last_event_id, last_event_hash, updated_at FROM relay_event_heads");
    frame::App app;
    connect(app);
    // Unlike the sync table, the event log is required: without it the function returns before it
    // builds a statement, so no sync event is written either.
    EXPECT_FALSE(persistSettlementEventFullOnPool(app, ctx(), app.hotPool(), "settlement_batch_applied",
                                                  "batch-4", payload, "applied"));
    EXPECT_EQ(q("SELECT peer_id, last_event_id, last_event_hash, updated_at FROM relay_event_heads"), heads);
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE entity_id = 'batch-4'"), "0");
    exec("ALTER TABLE relay_event_log_away RENAME TO relay_event_log");
  }
  // Never connected, so it has no pool: the outbox write fails, and the direct write it falls back
  // to is given a null pool and fails too.
  frame::App bare;
  EXPECT_FALSE(
      persistSettlementEventOutbox(bare, ctx(), "settlement_batch_applied", "batch-5", "applied", payload));
  EXPECT_FALSE(
      persistSettlementEvent(bare, ctx(), "settlement_batch_applied", "batch-5", "applied", payload));
}

}  // namespace
}  // namespace meshd::settlement
