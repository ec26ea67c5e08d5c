/*
 * Checks the draining of settlement rows from relay_outbox against a real database, together with
 * the environment settings that steer it. The database tests share one path: a row is put into the
 * outbox, a cycle is run by calling runRelayOutboxCycle directly, and the outbox row and the event
 * tables are then read back with SQL. Only the last test runs the background task instead. Cycles
 * read their limit and timeout from the environment when they start, so a test sets them before
 * the cycle it wants to shape.
 */
#include "meshd/settlement/outbox_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "meshd/settlement/settlement.h"
#include "meshd/settlement/settlement_test_support.h"

namespace meshd::settlement {
namespace {

using namespace test_support;

// The readers take the variable anew at each call, so one test can go through many values in a
// row.
TEST(RelayOutboxSettings, SwitchAndClamps) {
  frame::test_support::EnvGuard env;
  // Only the exact text 0 after trimming turns the worker off: "false", "off" and "00" leave it
  // on, as do an empty and an unset variable.
  struct Enabled {
    std::optional<std::string> value;
    bool want;
  } enabled[] = {{std::nullopt, true}, {"false", true}, {"off", true}, {"", true},
                 {"00", true},         {"0", false},    {" 0 ", false}};
  for (const auto& c : enabled) {
    c.value ? env.set("RELAY_OUTBOX_WORKER_ENABLED", *c.value) : env.unset("RELAY_OUTBOX_WORKER_ENABLED");
    EXPECT_EQ(relayOutboxWorkerEnabled(), c.want) << c.value.value_or("<unset>");
  }

  // A value below the minimum is raised to it (5ms gives 25ms), but "0s" and the unreadable "soon"
  // give the default of 100ms, not the minimum.
  const frame::test_support::DurationSetting durations[] = {
      {"RELAY_OUTBOX_WORKER_INTERVAL", std::nullopt, 100ms, relayOutboxWorkerInterval},
      {"RELAY_OUTBOX_WORKER_INTERVAL", "5ms", 25ms, relayOutboxWorkerInterval},
      {"RELAY_OUTBOX_WORKER_INTERVAL", "250ms", 250ms, relayOutboxWorkerInterval},
      {"RELAY_OUTBOX_WORKER_INTERVAL", "0s", 100ms, relayOutboxWorkerInterval},
      {"RELAY_OUTBOX_WORKER_INTERVAL", "soon", 100ms, relayOutboxWorkerInterval},
      {"RELAY_OUTBOX_WORKER_TIMEOUT", std::nullopt, 2s, relayOutboxWorkerTimeout},
      {"RELAY_OUTBOX_WORKER_TIMEOUT", "100ms", 250ms, relayOutboxWorkerTimeout},
      {"RELAY_OUTBOX_WORKER_TIMEOUT", "5s", 5s, relayOutboxWorkerTimeout},
      // Never as long as a claim: a row must be handed over before another worker may take it.
      {"RELAY_OUTBOX_WORKER_TIMEOUT", "30s", 8s, relayOutboxWorkerTimeout},
      {"RELAY_OUTBOX_WORKER_TIMEOUT", "10s", 8s, relayOutboxWorkerTimeout},
  };
  frame::test_support::expectDurationSettings(env, durations);
  // The longest cycle, 8 s, must end before a claim of 10 s does. The claim statement spells its
  // 10 seconds out in SQL, so a change of the claim time has to be made there and in the constant.
  EXPECT_LT(frame::Duration(8s), frame::Duration(kRelayOutboxClaim));

  // Unlike a duration of zero, a limit of 0 is a readable number and is clamped to 1; only text
  // that is no number, such as "many", falls back to 100.
  struct Limit {
    std::optional<std::string> value;
    int64_t want;
  } limits[] = {{std::nullopt, 100}, {"7", 7},     {"5000", 1000}, {"1000", 1000}, {"0", 1},
                {"-3", 1},           {"many", 100}};
  for (const auto& c : limits) {
    c.value ? env.set("RELAY_OUTBOX_WORKER_LIMIT", *c.value) : env.unset("RELAY_OUTBOX_WORKER_LIMIT");
    EXPECT_EQ(relayOutboxWorkerLimit(), c.want) << c.value.value_or("<unset>");
  }
}

class OutboxWorkerTest : public SettlementDBTest {
 protected:
  void SetUp() override {
    SettlementDBTest::SetUp();
    // Settings in the environment of the test run would otherwise change limits and time limits,
    // so the tests start from the defaults and set what they need.
    for (const char* key : {"RELAY_OUTBOX_WORKER_LIMIT", "RELAY_OUTBOX_WORKER_TIMEOUT",
                            "RELAY_OUTBOX_WORKER_INTERVAL", "RELAY_OUTBOX_WORKER_ENABLED"})
      env_.unset(key);
  }
  // An outbox row as a producer writes it; its id.
  std::string produce(const std::string& batch, const std::string& state = "applied") {
    // The outbox hash covers type, batch id, state and payload, and a row whose hash is already
    // there counts as written. Tests therefore use a different batch name for each row they want.
    Json payload = Json::obj({{"event_type", "settlement_batch_applied"}, {"batch_id", batch}});
    EXPECT_TRUE(persistSettlementEventOutbox(app_, ctx(), "settlement_batch_applied", batch, state, payload));
    return q("SELECT id FROM relay_outbox WHERE aggregate_id = '" + batch + "' ORDER BY id DESC LIMIT 1");
  }
  // The row's condition as one string: processed, claim time set, attempts, last error. For
  // example "t|f|1|-" is a row handed over at the first attempt. The second value only says that a
  // claim time is stored, so it is also t for a claim that has run out.
  std::string row(const std::string& id) {
    return q(
        "SELECT processed_at IS NOT NULL, locked_until IS NOT NULL, attempts, COALESCE(last_error, '-')"
        " FROM relay_outbox WHERE id = " +
        id);
  }
  // The event log keeps the batch id in operation_id. An empty batch id is stored there as NULL,
  // so this count cannot find such events.
  std::string events(const std::string& batch) {
    return q("SELECT count(*) FROM relay_event_log WHERE operation_id = '" + batch + "'");
  }
};

TEST_F(OutboxWorkerTest, ClaimsOnlyPendingSettlementRows) {
  const std::string pending = produce("pending");
  const std::string processed = produce("processed");
  const std::string futureLock = produce("future-lock");
  const std::string expiredLock = produce("expired-lock");
  exec("UPDATE relay_outbox SET processed_at = now() WHERE id = " + processed);
  exec("UPDATE relay_outbox SET locked_until = now() + interval '1 minute' WHERE id = " + futureLock);
  // The attempts start at 3 to show that a renewed claim counts on from the old number: the row
  // ends at 4.
  exec("UPDATE relay_outbox SET locked_until = now() - interval '1 second', attempts = 3 WHERE id = " +
       expiredLock);
  // Written by hand because the outbox write only makes rows of the stream "settlement". Apart
  // from the stream this row could be claimed.
  exec(
      "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json) VALUES"
      " ('other', 'other-stream', 'settlement_batch_applied', 'h-other',"
      " '{\"event_type\":\"settlement_batch_applied\",\"batch_id\":\"other-stream\",\"payload\":{}}')");
  const std::string other = q("SELECT id FROM relay_outbox WHERE stream = 'other'");

  auto result = runRelayOutboxCycle(app_, ctx());
  EXPECT_EQ(result.claimed, 2);
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(row(pending), "t|f|1|-");
  EXPECT_EQ(row(expiredLock), "t|f|4|-");
  // Attempts still at 0 show that the claim statement did not touch the row, not merely that its
  // hand-over was skipped.
  EXPECT_EQ(row(processed), "t|f|0|-");
  EXPECT_EQ(row(futureLock), "f|t|0|-");
  EXPECT_EQ(row(other), "f|f|0|-");
  EXPECT_EQ(events("pending"), "1");
  EXPECT_EQ(events("expired-lock"), "1");
  for (const char* b : {"processed", "future-lock", "other-stream"}) EXPECT_EQ(events(b), "0") << b;

  // Nothing left to claim.
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 0);
}

TEST_F(OutboxWorkerTest, ClaimsUpToTheLimitInIDOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(produce("limit-" + std::to_string(i)));
  env_.set("RELAY_OUTBOX_WORKER_LIMIT", "2");
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 2);
  // The two lowest ids must be the ones processed. Five rows at two a cycle then take cycles of 2,
  // 2 and 1.
  EXPECT_EQ(
      q("SELECT string_agg(id::text, ',' ORDER BY id) FROM relay_outbox WHERE processed_at IS NOT NULL"),
      ids[0] + "," + ids[1]);
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 2);
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 1);
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE processed_at IS NULL"), "0");
}

TEST_F(OutboxWorkerTest, RowsAreReadLooselyAndStateDefaultsToApplied) {
  // Three rows a producer would not write: no state, a state of blanks with a payload that is no
  // object, and an array in place of the whole row. The worker reads only payload_json, so the
  // event_type column of the third row has no effect.
  exec(
      "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json) VALUES"
      " ('settlement', 'no-state', 'settlement_batch_applied', 'h1',"
      "  '{\"event_type\":\"settlement_batch_applied\",\"batch_id\":\"no-state\",\"payload\":{\"k\":1}}'),"
      " ('settlement', 'blank-state', 'settlement_batch_applied', 'h2',"
      "  '{\"event_type\":\"settlement_batch_applied\",\"batch_id\":\"blank-state\",\"state\":\"  \","
      "    \"payload\":\"not an object\"}'),"
      " ('settlement', 'not-object', 'x', 'h3', '[1, 2]')");
  auto result = runRelayOutboxCycle(app_, ctx());
  EXPECT_EQ(result.claimed, 3);
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE processed_at IS NULL"), "0");
  // Missing or unfit parts become defaults instead of errors: the state becomes "applied", the
  // payload an empty object, and the array row gives an event without a batch id, shown as "-".
  // None of the rows stays pending to be retried forever.
  EXPECT_EQ(q("SELECT COALESCE(operation_id, '-'), lifecycle_state, payload::text FROM relay_event_log ORDER "
              "BY event_id"),
            "no-state|applied|{\"k\": 1};blank-state|applied|{};-|applied|{}");
}

// A row's numbers reach the event as written, so its hashes equal those of a
// direct write of the same event.
TEST_F(OutboxWorkerTest, HandOverKeepsTheEventHash) {
  // The 30-digit number fits neither a 64-bit integer nor a double without loss. Reading it as
  // either would change its text and with it the payload hash.
  Json payload = parseJSON(R"({"event_type":"settlement_batch_proposed","batch_id":"big",)"
                           R"("total_value_units":123456789012345678901234567890,"item_count":3})");
  ASSERT_TRUE(
      persistSettlementEventOutbox(app_, ctx(), "settlement_batch_proposed", "big", "proposed", payload));
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 1);
  // The expected hash is made from the payload as produced, not as read back, so the trip through
  // the outbox must leave it unchanged.
  auto eventHash = settlementEventHash("settlement_batch_proposed", "big", *settlementPayloadHash(payload));
  ASSERT_TRUE(eventHash);
  EXPECT_EQ(q("SELECT event_hash, lifecycle_state FROM relay_event_log"), *eventHash + "|proposed");
  EXPECT_EQ(q("SELECT event_id FROM relay_sync_events"), *eventHash);
}

// Every row the worker writes is the one the direct write gives for the
// payload as read back from the outbox row: hashes, stored payloads and the
// sync event's canonical text, for payloads that take every road through
// their encoding (escapes, HTML bytes, non-ASCII text, floats, big and negative
// numbers, nesting, a non-ASCII event type, an empty batch id).
TEST_F(OutboxWorkerTest, HandedOverRowsAreThoseOfTheDirectWrite) {
  struct Case {
    std::string type;
    std::string batch;
    std::string payload;
  } cases[] = {
      {"certified_wallet_transfer_applied", "round-1",
       R"({"event_type":"certified_wallet_transfer_applied","round_id":"round-1","ledger_height":42,)"
       R"("amount_units":"1000000000000000000000","votes":[{"relay":"https://a.example/","sig":"00ff"},)"
       R"({"relay":"https://b.example/","sig":"ab12"}],"transfer":{"from":"w1","to":"w2","fee":0}})"},
      {"settlement_batch_applied", "html",
       R"({"event_type":"settlement_batch_applied","note":"a<b && c>d","k<&>":"v","path":"/x/y"})"},
      {"settlement_batch_applied", "text",
       R"({"event_type":"settlement_batch_applied","s":"é 日本 😀 \u2028 \u2029 \u0001 \" \\ \t end",)"
       R"("clé":"valeur","empty":""})"},
      {"settlement_batch_applied", "floats",
       R"({"event_type":"settlement_batch_applied","ratio":1.50,"exp":1e3,"small":2.5e-3})"},
      {"settlement_batch_applied", "numbers",
       R"({"event_type":"settlement_batch_applied","neg":-17,"zero":0,"negzero":-0,)"
       R"("big":-123456789012345678901234567890,"flags":[true,false,null],"e":{},"a":[]})"},
      {"settlement_batch_applied", "deep",
       R"({"event_type":"settlement_batch_applied","a":[[[{"b":[[{"c":[1,[2,[3,{"d":"x"}]]]}]]}]]]})"},
      {"settlement_événement", "non-ascii-type", R"({"event_type":"settlement_événement","v":1})"},
      {"settlement_batch_applied", "", R"({"event_type":"settlement_batch_applied","no_batch":true})"},
  };
  // Makes an SQL literal by doubling single quotes, so that it's becomes 'it''s'. Backslashes of
  // JSON escapes stay as they are, since PostgreSQL by default takes them literally in a plain
  // literal.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    // The queries below have no WHERE and expect a single row, so the rows of the case before must
    // be gone.
    exec("DELETE FROM relay_outbox; DELETE FROM relay_event_log; DELETE FROM relay_sync_events");
    ASSERT_TRUE(persistSettlementEventOutbox(app_, ctx(), c.type, c.batch, "applied", parseJSON(c.payload)));
    const std::string id = q("SELECT id FROM relay_outbox");
    // The worker sees the payload as the database returns it, whose text may differ from the
    // source in spacing, key order or number form. The expected values are therefore built from
    // this reading.
    const Json readBack = parseJSON(q("SELECT payload_json->'payload' FROM relay_outbox"));

    EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 1);
    EXPECT_EQ(row(id), "t|f|1|-");

    auto payloadHash = settlementPayloadHash(readBack);
    ASSERT_TRUE(payloadHash);
    auto eventHash = settlementEventHash(c.type, c.batch, *payloadHash);
    ASSERT_TRUE(eventHash);
    auto stored = platform::json::dump(readBack, {.escape = {.html = false}});
    ASSERT_TRUE(stored);
    // The stored payload is compared as jsonb, where key order and spacing do not count; the two
    // hashes are compared as text.
    EXPECT_EQ(q("SELECT event_hash, payload_hash, payload = " + quoted(*stored) +
                "::jsonb, COALESCE(operation_id, '-') FROM relay_event_log"),
              *eventHash + "|" + *payloadHash + "|t|" + (c.batch.empty() ? "-" : c.batch));

    auto sync = buildSettlementRelaySyncEvent(c.type, c.batch, readBack);
    // A payload without a canonical JSON form still gets its event log row, checked above, but no
    // sync event.
    if (!sync.ok) {
      EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
      continue;
    }
    EXPECT_EQ(q("SELECT event_id, event_type, entity_id, payload_hash, payload_canonical_json = " +
                quoted(sync.canonicalJSON) + "::jsonb, origin_node_id FROM relay_sync_events"),
              sync.event.EventID + "|" + sync.event.EventType + "|" + sync.event.EntityID + "|" +
                  sync.event.PayloadHash + "|t|" + sync.event.OriginNodeID);
  }
}

TEST_F(OutboxWorkerTest, FailedHandOverIsReleasedAndRetried) {
  // The constraint makes the database refuse the event of one batch only, so the direct write
  // fails while the outbox itself keeps working.
  exec(
      "ALTER TABLE relay_event_log ADD CONSTRAINT refuse_batch CHECK (operation_id IS DISTINCT FROM "
      "'refused')");
  // Produced first, the refused row has the lower id and is handed over first, which shows that
  // its failure does not stop the row after it.
  const std::string refused = produce("refused");
  const std::string fine = produce("fine");

  auto first = runRelayOutboxCycle(app_, ctx());
  EXPECT_EQ(first.claimed, 2);
  EXPECT_EQ(first.failed, 0);  // the mark succeeded; only the hand-over failed
  // The release clears the claim time, so the next cycle can take the row at once instead of
  // waiting out the 10 seconds.
  EXPECT_EQ(row(refused), "f|f|1|settlement_event_persist_failed");
  EXPECT_EQ(row(fine), "t|f|1|-");

  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 1);
  EXPECT_EQ(row(refused), "f|f|2|settlement_event_persist_failed");

  exec("ALTER TABLE relay_event_log DROP CONSTRAINT refuse_batch");
  EXPECT_EQ(runRelayOutboxCycle(app_, ctx()).claimed, 1);
  // The success also clears last_error, while attempts keeps the count of all three claims.
  EXPECT_EQ(row(refused), "t|f|3|-");
  EXPECT_EQ(events("refused"), "1");
}

// When the cycle's time limit ends during hand-overs, the rows not marked stay
// claimed until their claim runs out instead of being released early.
TEST_F(OutboxWorkerTest, CycleThatRunsOutLeavesItsRowsClaimed) {
  // The trigger holds up each event insert by 2 s, so a shorter cycle runs out in the middle of
  // the first hand-over.
  exec(
      "CREATE FUNCTION slow_event() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;"
      " CREATE TRIGGER slow_event BEFORE INSERT ON relay_event_log FOR EACH ROW EXECUTE FUNCTION "
      "slow_event()");
  const std::string a = produce("slow-a");
  const std::string b = produce("slow-b");
  // Time enough for the claim on a busy machine, and half the 2 s of the first hand-over.
  env_.set("RELAY_OUTBOX_WORKER_TIMEOUT", "1s");
  auto result = runRelayOutboxCycle(app_, ctx());
  EXPECT_EQ(result.claimed, 2);
  // The release runs under the same cycle time limit as the hand-over. Once that has ended the
  // release fails too, which is an error for the first row and for the second, whose turn comes
  // after the end.
  EXPECT_EQ(result.failed, 2);
  // The claim time is still set and no last_error was written: these rows become free only when
  // the claim runs out.
  for (const auto& id : {a, b}) EXPECT_EQ(row(id), "f|t|1|-") << id;
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "0");
}

TEST_F(OutboxWorkerTest, MissingTableOrNoDatabaseDoesNothing) {
  produce("waiting");
  exec("ALTER TABLE relay_outbox RENAME TO relay_outbox_away");
  {
    frame::App app;
    connect(app);
    EXPECT_EQ(runRelayOutboxCycle(app, ctx()).claimed, 0);
  }
  exec("ALTER TABLE relay_outbox_away RENAME TO relay_outbox");
  // An App without a hot pool: the cycle returns before it asks for the table, and a single
  // hand-over reports that no database is configured.
  frame::App bare;
  EXPECT_EQ(runRelayOutboxCycle(bare, ctx()).claimed, 0);
  EXPECT_FALSE(processRelayOutboxRow(bare, ctx(), 1, "{}"));
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE processed_at IS NULL"), "1");
}

// Several workers on one database split the rows: every row is claimed once.
TEST_F(OutboxWorkerTest, ConcurrentWorkersNeverShareARow) {
  constexpr int kRows = 600;
  exec(
      "INSERT INTO relay_outbox (stream, aggregate_id, event_type, payload_hash, payload_json)"
      " SELECT 'settlement', 'c-' || g, 'settlement_batch_applied', 'hc-' || g,"
      " jsonb_build_object('event_type', 'settlement_batch_applied', 'batch_id', 'c-' || g, 'state', "
      "'applied',"
      " 'payload', jsonb_build_object('event_type', 'settlement_batch_applied', 'batch_id', 'c-' || g))"
      " FROM generate_series(1, " +
      std::to_string(kRows) + ") g");
  // A small limit makes at least 86 claiming cycles out of 600 rows, so the workers have many
  // chances to meet. It is set before the threads start, as all of them read it.
  env_.set("RELAY_OUTBOX_WORKER_LIMIT", "7");
  constexpr int kWorkers = 4;
  // One App for each worker, each connected on its own, stands in for separate processes on one
  // database.
  std::vector<std::unique_ptr<frame::App>> apps;
  for (int i = 0; i < kWorkers; ++i) {
    apps.push_back(std::make_unique<frame::App>());
    connect(*apps.back());
  }
  // The longest cycle allowed: a cycle cut short on a loaded machine would leave
  // its row claimed past the workers' last idle round.
  env_.set("RELAY_OUTBOX_WORKER_TIMEOUT", "8s");
  std::atomic<int64_t> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    // The index is captured by value because the loop changes it while the threads run; what is
    // captured by reference outlives them through the join below.
    threads.emplace_back([&, i] {
      // A worker stops after three empty cycles in a row. One empty cycle is no proof of the end,
      // since rows locked by others are skipped, and a cycle that claims something starts the
      // count again.
      for (int idle = 0; idle < 3;) {
        auto r = runRelayOutboxCycle(*apps[i], ctx());
        claimed += r.claimed;
        idle = r.claimed == 0 ? idle + 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), kRows);
  // Attempts of 1 at both ends mean that no row was claimed twice, which the sum of the claimed
  // counts alone would not show.
  EXPECT_EQ(q("SELECT count(*), min(attempts), max(attempts), count(*) FILTER (WHERE processed_at IS NULL)"
              " FROM relay_outbox"),
            std::to_string(kRows) + "|1|1|0");
  EXPECT_EQ(q("SELECT count(*), count(DISTINCT operation_id) FROM relay_event_log"),
            std::to_string(kRows) + "|" + std::to_string(kRows));
}

TEST_F(OutboxWorkerTest, StartedWorkerDrainsUntilClosed) {
  // The shortest wait the setting allows, set before the start because the worker reads it before
  // its first wait.
  env_.set("RELAY_OUTBOX_WORKER_INTERVAL", "25ms");
  frame::App app;
  connect(app);
  startRelayOutboxWorker(app);
  const std::string id = produce("background");
  bool done = false;
  // Polls for about 30 s at most (1500 times 20 ms, plus the queries) and ends as soon as the row
  // is marked.
  for (int i = 0; i < 1500 && !done; ++i) {
    done = row(id) == "t|f|1|-";
    if (!done) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(done) << row(id);
  app.Close();
  EXPECT_EQ(events("background"), "1");
}

}  // namespace
}  // namespace meshd::settlement
