/*
 * Checks settlements against a test database, from the proposal, certification and apply of
 * batches to the ledger rows, events and backfill of fast read settlements. FlowTest holds the
 * shared set-up and helpers for items, funds and certified batches; the later fixtures build on it
 * with signed proofs, stored fast settlements and settlements issued by the database function.
 * Most tests arrange rows in SQL, run one step and compare query results as text, with "|" between
 * columns and ";" between rows. Environment settings and the log sink are process-wide, so a test
 * that changes one has to put it back before the next check depends on it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/timefmt.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/replication/sync_compaction.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "meshd/settlement/event_queue.h"
#include "meshd/settlement/flow/backfill.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/flow/materializer_settings.h"
#include "meshd/settlement/settlement.h"
#include "meshd/settlement/settlement_test_support.h"
#include "meshd/settlement/state.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/log/log.h"

namespace meshd::settlement {
namespace {

using namespace test_support;

// Wallet ids are 32 characters long here, and the apply test shows "short" refused as
// invalid_wallet_id. Results ordered by wallet id come out as A, P, Q, R, S, so R's figure stands
// before S's in the expected texts although the server leg to S is named first elsewhere.
const std::string A(32, 'A'), P(32, 'P'), Q(32, 'Q'), S(32, 'S'), R(32, 'R');

// An out-of-range value is not handled alike by each setting. A materializer batch of "0" is
// raised to the minimum 1, while a backfill limit of "0" gives 100, the same as the unreadable
// "many". Keep the cases apart when a reader function changes.
TEST(SettlementSettings, ClampsAndSwitches) {
  frame::test_support::EnvGuard env;
  struct Int {
    const char* key;
    std::optional<std::string> value;
    int64_t want;
    int64_t (*read)();
  } ints[] = {
      {"RELAY_SETTLEMENT_EVENT_QUEUE_SIZE", "0", 1, settlementEventQueueCapacity},
      {"RELAY_SETTLEMENT_EVENT_QUEUE_SIZE", "-4", 1, settlementEventQueueCapacity},
      {"RELAY_SETTLEMENT_EVENT_QUEUE_SIZE", "1000000", 262144, settlementEventQueueCapacity},
      {"RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT", "0", 1, settlementEventFlushLimit},
      {"RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT", "10000", 4096, settlementEventFlushLimit},
      {"RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT", std::nullopt, 128, settlementEventFlushLimit},
      {"RELAY_SETTLEMENT_MATERIALIZER_BATCH", "0", 1, readSettlementMaterializerLimit},
      {"RELAY_SETTLEMENT_MATERIALIZER_BATCH", "5000", 1000, readSettlementMaterializerLimit},
      {"RELAY_SETTLEMENT_MATERIALIZER_BATCH", "x", 100, readSettlementMaterializerLimit},
      {"RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT", "1000", 500, readNonceProjectionBackfillPageLimit},
      {"RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT", "0", 100, readNonceProjectionBackfillPageLimit},
      {"RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT", "many", 100, readNonceProjectionBackfillPageLimit},
  };
  for (const auto& c : ints) {
    // nullopt means that the variable is absent, which is a different case from an empty text.
    c.value ? env.set(c.key, *c.value) : env.unset(c.key);
    EXPECT_EQ(c.read(), c.want) << c.key << "=" << c.value.value_or("<unset>");
    // Several rows share a key, so the value is removed before the next row is read.
    env.unset(c.key);
  }
  // Too short a value can end in two ways: the flush interval "100us" becomes 1ms, yet a backfill
  // timeout of "2s" gives 45s although "9s" is accepted as it stands. A timeout below the accepted
  // range is therefore not simply raised to the nearest allowed one.
  const frame::test_support::DurationSetting durations[] = {
      {"RELAY_SETTLEMENT_EVENT_FLUSH_INTERVAL", "100us", 1ms, settlementEventFlushInterval},
      {"RELAY_SETTLEMENT_EVENT_FLUSH_INTERVAL", "soon", 10ms, settlementEventFlushInterval},
      {"RELAY_SETTLEMENT_MATERIALIZER_IDLE", "10ms", 25ms, readSettlementMaterializerInterval},
      {"RELAY_SETTLEMENT_MATERIALIZER_CLAIM_TTL", "500ms", 1s, readSettlementMaterializerClaimTTL},
      {"RELAY_READ_NONCE_PROJECTION_BACKFILL_RETRY_INTERVAL", "500ms", 30s,
       readNonceProjectionBackfillRetryInterval},
      {"RELAY_SYNC_EVENT_BACKFILL_TIMEOUT", "2s", 45s, relaySyncEventBackfillTimeout},
      {"RELAY_SYNC_EVENT_BACKFILL_TIMEOUT", "9s", 9s, relaySyncEventBackfillTimeout},
  };
  frame::test_support::expectDurationSettings(env, durations);
  // Of these values "0" turns the materializer off, also with spaces around it; the word "false"
  // leaves it on.
  for (auto [value, on] : {std::pair{"false", true}, {"0", false}, {" 0 ", false}}) {
    env.set("RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED", value);
    EXPECT_EQ(readSettlementMaterializerEnabled(), on) << value;
  }

  // The query text goes before the body: "0" in the query gives a real run although the body asks
  // for a dry one. With an empty query the body decides, by a JSON true or the text "TRUE" in
  // capitals, while "on" does not count. A blank query with no body field means a real run.
  struct Dry {
    const char* query;
    Json body;
    bool want;
  } dry[] = {{"0", Json::obj({{"dry_run", true}}), false},
             {"", Json::obj({{"dry_run", "TRUE"}}), true},
             {"", Json::obj({{"dry_run", true}}), true},
             {"", Json::obj({{"dry_run", "on"}}), false},
             {"yes", Json::object(), true},
             {" ", Json::object(), false}};
  for (const auto& c : dry) EXPECT_EQ(settlementDryRun(c.body, c.query), c.want) << c.query;
}

// Collects log lines while it lives.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the object must not be moved or copied while it is
  // installed. Text logged before construction is not seen, which is why tests create the capture
  // ahead of the call they examine.
  LogCapture() {
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink and does not bring back an earlier one, so use one capture at a time.
  ~LogCapture() { platform::log::set_sink(nullptr); }
  // Searches the lines kept since construction, and they are not cleared between checks. A test
  // that repeats a call therefore needs a distinct text for each, as "bypass-check" and
  // "refused-check" are, or an earlier line would satisfy the later check.
  bool has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // Guards lines_, since the sink can be called from a thread other than the test's.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FlowTest : public SettlementDBTest {
 protected:
  void SetUp() override {
    SettlementDBTest::SetUp();
    // The fresh state has no event queue until a worker is started, so events persisted through
    // app_ are written before the call returns.
    app_.settlement = newState(app_);
    // Values inherited from the shell would change what the tests see; with these unset, peer
    // proofs are enforced and production finality is off at the start of each test.
    for (const char* key : {"RELAY_PEER_SIGNATURE_ENFORCE", "RELAY_LEDGER_PRODUCTION_FINALITY",
                            "RELAY_SETTLEMENT_EVENT_ASYNC", "RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT"})
      env_.unset(key);
  }
  // Stores a pending item that belongs to no batch yet, for the next batch creation to collect. An
  // empty receiver becomes NULL, which is how the missing receiver case is made. The ids and
  // amounts go into the SQL text unescaped, so pass plain literals.
  void item(const std::string& id, const std::string& payer, const std::string& receiver, int64_t units) {
    exec(
        "INSERT INTO settlement_batch_items (item_id, wallet_id, receiver_wallet_id, operation_type, "
        "amount_units,"
        " payload_hash, payload, status) VALUES ('" +
        id + "', '" + payer + "', NULLIF('" + receiver + "', ''), 'storage_read', " + std::to_string(units) +
        ", 'h', '{}', 'pending')");
  }
  // Items move through the direct ledger writes, between registered wallets.
  void directLedgerWallets() {
    app_.cfg.Ledger.WritesEnabled = true;
    // Plain inserts with a unique wallet id: call this once per test, and not in a fixture that
    // has already registered one of these wallets.
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + A + "', 'k'), ('" + P + "', 'k'), ('" +
         Q + "', 'k'), ('" + S + "', 'k'), ('" + R + "', 'k')");
  }
  // Units minted to the wallet, as its history and its projection hold them.
  void fund(const std::string& wallet, int64_t units) {
    // Both sides get the same amount because tests compare the projection with the balance that
    // follows from the history. Writing one alone would make the two differ before any settlement
    // moved.
    exec("INSERT INTO minting (receiver, amount) VALUES ('" + wallet + "', " + std::to_string(units) +
         "); INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + wallet + "', " +
         std::to_string(units) + ")");
  }
  // A proposed and certified batch of the pending items (votes taken as given).
  std::string certifiedBatch() {
    // The vote below has no signature, so it counts just while the peer proofs are lifted. The
    // switch is removed again before returning, and the apply that follows runs under normal
    // enforcement.
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
    auto created = createSettlementBatch(app_, ctx(), "local", Json::object());
    // A gtest ASSERT needs a void function, and this one returns the id, hence EXPECT. After a
    // failed creation the id is empty and the certification below still runs and reports its own
    // failure.
    EXPECT_TRUE(created) << created.error().message();
    const std::string id = created ? frame::relayString(frame::member(*created, "batch_id")) : "";
    auto cert = certifySettlementBatch(
        app_, ctx(),
        Json::obj(
            {{"batch_id", id}, {"votes", Json::arr({Json::obj({{"peer_id", "p1"}, {"vote", "approve"}})})}}));
    EXPECT_TRUE(cert) << cert.error().message();
    env_.unset("RELAY_PEER_SIGNATURE_ENFORCE");
    return id;
  }
};

TEST_F(FlowTest, PeerSignatureBypassIsLoggedAndRefusedUnderProductionFinality) {
  LogCapture log;
  // With the switch unset, the proofs are required; this is the starting point that the next two
  // settings are measured against.
  EXPECT_FALSE(settlementPeerProofsLifted(app_, ctx(), "test"));
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  EXPECT_TRUE(settlementPeerProofsLifted(app_, ctx(), "bypass-check"));
  EXPECT_TRUE(log.has("peer signature check bypassed"));
  EXPECT_TRUE(log.has("bypass-check"));
  // The bypass switch stays at "0" from here on. Finality is added on top of it, so the refusal
  // shows which of the two settings wins.
  env_.set("RELAY_LEDGER_PRODUCTION_FINALITY", "1");
  EXPECT_FALSE(settlementPeerProofsLifted(app_, ctx(), "refused-check"));
  EXPECT_TRUE(log.has("refused while production financial finality is on"));
  logPeerSignatureModeAtStart(app_);
  EXPECT_TRUE(log.has("settlement peer proofs stay enforced"));

  // A peer's certificate without proven votes is not stored, whatever the switch says.
  exec("INSERT INTO settlement_batches (batch_id, batch_height, batch_hash) VALUES ('b1', 1, 'h')");
  // The approving vote carries no signature, so whether the certificate is accepted depends on
  // nothing but the two settings.
  const Json cert = Json::obj({{"event_type", "settlement_batch_certified"},
                               {"batch_id", "b1"},
                               {"batch_hash", "h"},
                               {"settlement_hash", "s1"},
                               {"votes", Json::arr({Json::obj({{"peer_id", "p1"}, {"vote", "approve"}})})}});
  // Refused because finality overrides the bypass, which is still set. Once finality is off, the
  // very same event is accepted below, so the outcome does depend on the settings.
  EXPECT_FALSE(applySettlementCertificateEvent(app_, ctx(), cert));
  env_.unset("RELAY_LEDGER_PRODUCTION_FINALITY");
  EXPECT_TRUE(applySettlementCertificateEvent(app_, ctx(), cert));
  // The event's settlement_hash is what ends up in the certificate_hash column.
  EXPECT_EQ(q("SELECT status, certificate_hash FROM settlement_batches"), "certified|s1");
}

// Runs one batch three times: dry, for real, and again after a payer was funded. P starts with
// 5000, so i1 leaves 3000, i2 leaves 1000, and i3 asks for 2000 and is rejected. The other items
// each fail for a different reason, and one bad item does not stop the good ones from being
// applied.
TEST_F(FlowTest, ApplyRejectsItemsByReasonAndNeverMovesTwice) {
  directLedgerWallets();
  fund(P, 5000);
  item("i1", P, Q, 2000);
  item("i2", P, Q, 2000);
  item("i3", P, Q, 2000);  // the third of one payer whose balance covers two
  item("i4", P, "", 10);
  item("i5", P, P, 10);
  item("i6", "short", Q, 10);
  item("i7", A, S, 10);  // A has no projection row yet
  const std::string batch = certifiedBatch();

  auto dry = applySettlementBatch(app_, ctx(), Json::obj({{"batch_id", batch}}), true);
  ASSERT_TRUE(dry) << dry.error().message();
  // A dry run does not carry one item's effect over to the next: i1, i2 and i3 each compare 2000
  // with the full 5000 and pass, so it counts 3 where the real apply moves 2.
  EXPECT_EQ(frame::member(*dry, "applied_items"), Json(int64_t(3)));  // balances as before the batch
  // The single row is P's. A dry run that wrote anything for the receivers would have added a row
  // for Q.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_projection"), "1");

  auto first = applySettlementBatch(app_, ctx(), Json::obj({{"batch_id", batch}}), false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(frame::member(*first, "status"), Json("applied_with_rejections"));
  EXPECT_EQ(
      q("SELECT item_id, status, COALESCE(rejection_reason, '-') FROM settlement_batch_items ORDER BY "
        "item_id"),
      "i1|applied|-;i2|applied|-;i3|rejected|insufficient_projection_balance;i4|rejected|receiver_wallet_"
      "missing;"
      "i5|rejected|same_wallet_transfer;i6|rejected|invalid_wallet_id;i7|rejected|wallet_projection_missing");
  // The moves are the ledger's: history, projection and cache say the same.
  for (const char* table : {"wallet_ledger_projection", "wallet_history_balances"})
    EXPECT_EQ(q(std::string("SELECT wallet_id, ") +
                (std::string(table) == "wallet_history_balances" ? "units" : "balance") + " FROM " + table +
                " ORDER BY wallet_id"),
              P + "|1000;" + Q + "|4000")
        << table;
  // The cache holds decimal text with nine places, so Q's 4000 units read as 0.000004000.
  EXPECT_EQ(q("SELECT balance FROM wallet_balance_cache WHERE wallet_id = '" + Q + "'"), "0.000004000");
  // Each applied item has one transfer under its own idempotency key; the rejected ones leave
  // none.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key LIKE 'settlement-item:%'"), "2");

  // A gets units: its rejected item moves on the next apply, nothing moves twice.
  fund(A, 100);
  // A repeated apply takes up the rejected items again. Only i7 can pass now, with 10 of A's 100
  // units; P still has 1000 against the 2000 of i3. The result counts the moves of this run, hence
  // 1 and not 3.
  auto second = applySettlementBatch(app_, ctx(), Json::obj({{"batch_id", batch}}), false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(frame::member(*second, "applied_items"), Json(int64_t(1)));
  // The sum is 90 + 1000 + 4000 + 10 = 5100, exactly the 5000 and 100 that were minted, so no unit
  // was created or lost.
  EXPECT_EQ(q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id"),
            A + "|90;" + P + "|1000;" + Q + "|4000;" + S + "|10");
  EXPECT_EQ(q("SELECT wallet_id, units FROM wallet_history_balances ORDER BY wallet_id"),
            A + "|90;" + P + "|1000;" + Q + "|4000;" + S + "|10");
  // Both applies share one log row for the batch, and its status still tells of rejections because
  // i3 to i6 remain unpaid.
  EXPECT_EQ(q("SELECT count(*), min(status) FROM settlement_apply_log"), "1|applied_with_rejections");
}

// The batch hash covers the item ids and the total. The added row changes both, from i1 with 100
// to i1 and late with 4100, and apply refuses the batch as a whole instead of skipping the
// stranger.
TEST_F(FlowTest, ApplyRefusesABatchWhoseStoredItemsDifferFromItsHash) {
  directLedgerWallets();
  fund(P, 5000);
  item("i1", P, Q, 100);
  const std::string batch = certifiedBatch();
  // An item that nobody voted on joins the certified batch.
  exec(
      "INSERT INTO settlement_batch_items (item_id, batch_id, wallet_id, receiver_wallet_id, operation_type,"
      " amount_units, payload_hash, status) VALUES ('late', '" +
      batch + "', '" + P + "', '" + R + "', 'x', 4000, 'h', 'certified')");
  auto applied = applySettlementBatch(app_, ctx(), Json::obj({{"batch_id", batch}}), false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "settlement_batch_hash_mismatch");
  // Even i1, which was voted on, has not moved: the hash is compared before any item is paid or
  // the whole step is undone.
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection"), "5000");

  // With the row gone the stored items give the certified hash again, so a refused apply must
  // leave the batch in a state that can still be applied.
  exec("DELETE FROM settlement_batch_items WHERE item_id = 'late'");
  auto clean = applySettlementBatch(app_, ctx(), Json::obj({{"batch_id", batch}}), false);
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(frame::member(*clean, "applied_items"), Json(int64_t(1)));
}

TEST_F(FlowTest, PeerProposalMustHashToItsItemsAndKeepItsBatchHash) {
  const Json item1 =
      Json::obj({{"item_id", "x1"}, {"wallet_id", P}, {"receiver_wallet_id", Q}, {"amount_units", "5"}});
  const Json item2 =
      Json::obj({{"item_id", "x2"}, {"wallet_id", P}, {"receiver_wallet_id", R}, {"amount_units", "9"}});
  // Builds a proposal of height 3 for batch "pb" from the given items. With honestHash false the
  // hash covers x1 alone while the list and the total describe all items, so for two items the
  // total is a correct 14 and the id list is what makes the hash wrong.
  auto proposal = [&](const std::vector<Json>& items, bool honestHash) {
    std::vector<std::string> ids;
    int64_t total = 0;
    Json list = Json::array();
    for (const auto& i : items) {
      ids.push_back(frame::relayString(frame::member(i, "item_id")));
      total += frame::relayInt(frame::member(i, "amount_units"));
      list.push_back(i);
    }
    const std::string hash = *settlementBatchHash("pb", 3, honestHash ? ids : std::vector<std::string>{"x1"},
                                                  std::to_string(total), "");
    return Json::obj({{"event_type", "settlement_batch_proposed"},
                      {"batch_id", "pb"},
                      {"batch_height", 3},
                      {"batch_hash", hash},
                      {"prev_settlement_hash", ""},
                      {"item_count", static_cast<int64_t>(items.size())},
                      {"total_value_units", std::to_string(total)},
                      {"items", list}});
  };
  EXPECT_FALSE(applySettlementBatchEvent(app_, ctx(), proposal({item1, item2}, false)));
  // A refused proposal leaves no batch row behind, so the honest one can still claim the id
  // afterwards.
  EXPECT_EQ(q("SELECT count(*) FROM settlement_batches"), "0");
  EXPECT_TRUE(applySettlementBatchEvent(app_, ctx(), proposal({item1}, true)));
  EXPECT_TRUE(applySettlementBatchEvent(app_, ctx(), proposal({item1}, true)));  // a repeat is fine
  // The same batch id later with another item list (and so another hash): refused.
  EXPECT_FALSE(applySettlementBatchEvent(app_, ctx(), proposal({item1, item2}, true)));
  // The refused proposal was consistent in itself. It fails because "pb" is already bound to
  // another hash, and x2 must not have slipped into the stored batch.
  EXPECT_EQ(q("SELECT item_id, batch_id FROM settlement_batch_items ORDER BY item_id"), "x1|pb");
  EXPECT_EQ(q("SELECT item_count, status FROM settlement_batches"), "1|proposed");
}

// Holds the outbox table locked while 20 events are queued, then closes the app and expects all 20
// rows. The order matters: the lock comes before the worker starts, or the first events could be
// written before the rest have piled up.
TEST_F(FlowTest, QueuedEventsAreWrittenAtStop) {
  // One event per flush means the writer needs many rounds, so a stop that finished just the
  // current round would lose events.
  env_.set("RELAY_SETTLEMENT_EVENT_FLUSH_LIMIT", "1");
  // A separate app is closed here, so that the fixture's own pool stays open for the lock and for
  // the count at the end.
  frame::App app;
  connect(app);
  app.settlement = newState(app);
  // The writer's first batch waits behind this lock while the rest queue up.
  auto lockConn = app_.pool->acquire(ctx());
  ASSERT_TRUE(lockConn);
  auto lockTx = platform::db::Tx::begin(ctx(), *lockConn);
  ASSERT_TRUE(lockTx);
  // ACCESS EXCLUSIVE conflicts with every other table lock in PostgreSQL, so the writer's insert
  // waits until this transaction ends.
  ASSERT_TRUE(lockTx->exec(ctx(), "LOCK TABLE relay_outbox IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(frame::explorerTableExists(app, ctx(), "relay_outbox"));
  startSettlementEventWorker(app);
  ASSERT_NE(app.settlement->eventQueue, nullptr);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "hold-" + std::to_string(i);
    EXPECT_TRUE(persistSettlementEventAsync(
        app, ctx(), "wallet_balance_hold_locked", id, "locked",
        Json::obj({{"event_type", "wallet_balance_hold_locked"}, {"hold_id", id}})));
  }
  // The queued events cannot be written while the lock is held, so another thread has to give it
  // up while Close is running; releasing it after Close on this thread could leave both waiting.
  // The transaction changed nothing, and a rollback frees the lock as well as a commit would.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    (void)lockTx->rollback(ctx());
  });
  app.Close();
  // Joined before the count, because the thread uses lockTx by reference and the query would wait
  // on the lock if it were still held.
  release.join();
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE event_type = 'wallet_balance_hold_locked'"), "20");
  // After the stop the queue takes nothing: a caller writes its event itself.
  EXPECT_FALSE(app.settlement && app.settlement->eventQueue && app.settlement->eventQueue->tryPush({}));
}

TEST_F(FlowTest, FullQueueWritesSynchronously) {
  // Nothing drains this queue, so with a capacity of 1 the second push is turned away at once
  // instead of waiting for room.
  settlementEventQueue queue(1);
  EXPECT_TRUE(queue.tryPush({"a", "b", "c", Json::object()}));
  EXPECT_FALSE(queue.tryPush({"a", "b", "c", Json::object()}));
  // Without a writer the enqueue is the synchronous write.
  EXPECT_FALSE(app_.settlement->eventQueue);
  EXPECT_TRUE(persistSettlementEventAsync(app_, ctx(), "settlement_batch_applied", "b9", "applied",
                                          Json::obj({{"event_type", "settlement_batch_applied"}})));
  // No worker runs for app_, so the row can be read straight after the call.
  EXPECT_EQ(q("SELECT count(*) FROM relay_outbox WHERE aggregate_id = 'b9'"), "1");
}

// A row that passes the legacy check: created exactly at the cutoff, 16-byte transaction hashes,
// 32-byte signature hashes and no signatures. Tests start from it and change one thing, so a
// failure points to that change. Tests that store several rows must give each its own nonce id and
// hashes.
readSettlementMaterializerRow legacyRow() {
  readSettlementMaterializerRow row;
  row.ID = 7;
  row.NonceID = "n-7";
  row.WalletID = P;
  row.ServerWalletID = S;
  row.RelayWalletID = R;
  row.Scope = "read";
  row.ServerAmount = 1000;
  row.RelayAmount = 500;
  row.CreatedMicro = kReadSettlementSignlessCutoffMicro;
  row.ServerTxHash = Bytes(16, 1);
  row.RelayTxHash = Bytes(16, 2);
  row.SignHash = Bytes(32, 3);
  row.SignRelayHash = Bytes(32, 4);
  return row;
}

TEST(ReadSettlementProof, LegacyFormAndPortability) {
  struct Case {
    const char* name;
    void (*change)(readSettlementMaterializerRow&);
    bool legacy;
  } cases[] = {
      {"at the cutoff", [](readSettlementMaterializerRow&) {}, true},
      {"a microsecond later", [](readSettlementMaterializerRow& r) { r.CreatedMicro += 1; }, false},
      {"write scope", [](readSettlementMaterializerRow& r) { r.Scope = "write"; }, false},
      {"append scope", [](readSettlementMaterializerRow& r) { r.Scope = "append"; }, true},
      {"32-byte tx hash", [](readSettlementMaterializerRow& r) { r.ServerTxHash = Bytes(32, 1); }, false},
      {"a leg with a signature", [](readSettlementMaterializerRow& r) { r.SignRelay = "ab"; }, false},
      {"both amounts 0",
       [](readSettlementMaterializerRow& r) {
         // All hashes are still in place here; a settlement that pays nothing on either leg is
         // refused all the same.
         r.ServerAmount = 0;
         r.RelayAmount = 0;
       },
       false},
      {"server leg 0 needs no hashes",
       [](readSettlementMaterializerRow& r) {
         // Hashes are asked for only on a leg that pays. The relay leg still pays 500 and keeps
         // its own, so the row passes.
         r.ServerAmount = 0;
         r.ServerTxHash.clear();
         r.SignHash.clear();
       },
       true},
      {"bad payee id", [](readSettlementMaterializerRow& r) { r.ServerWalletID = "x"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    auto row = legacyRow();
    c.change(row);
    EXPECT_EQ(validateLegacyReadNonceFastSettlementProof(row), c.legacy) << c.name;
  }

  auto late = legacyRow();
  late.CreatedMicro += 1;
  EXPECT_FALSE(readSettlementEventHasPortableProof(late));
  // These texts are no valid signatures. The portability check asks whether signatures are
  // present, and verifying them is left to the proof check.
  late.Sign = "s";
  late.SignRelay = "r";
  EXPECT_TRUE(readSettlementEventHasPortableProof(late));
  late.ServerAmount = late.RelayAmount = 0;
  EXPECT_FALSE(readSettlementEventHasPortableProof(late));

  auto row = legacyRow();
  // The optional fields are left out while they are unset. Setting the rule id, the memo and a
  // records count below raises the payload from 19 to 24 fields.
  EXPECT_EQ(readSettlementEventPayload(row).as_object().size(), 19u);
  row.DSRRuleID = 4;
  row.Memo = "DSR0000000004";
  // 0 is a true count and has to be carried; -1 is the mark for none. The read-back below would
  // show a mix-up of the two.
  row.RecordsCount = 0;
  EXPECT_EQ(readSettlementEventPayload(row).as_object().size(), 24u);

  // The payload reads back into the same row.
  auto back = readNonceFastSettlementRowFromPayload(readSettlementEventPayload(row));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ServerTxHash, row.ServerTxHash);
  EXPECT_EQ(back->RecordsCount, 0);
  EXPECT_EQ(back->DSRRuleID, 4);
  Json noHash = readSettlementEventPayload(row);
  // The server leg pays 1000, so its signature hash is required. The quick check and the full
  // parse must agree on that, or an event could be picked for projection and then refused.
  noHash["sign_hash"] = "";
  EXPECT_FALSE(readNonceFastSettlementEventCanProject(noHash));
  EXPECT_FALSE(readNonceFastSettlementRowFromPayload(noHash));
}

// The payer's proof of a current fast settlement is checked with the payer's
// stored key as the signing-record cache carries it decoded: a changed row is
// taken once its entry is dropped, a text that does not decode proves nothing,
// and the carried decoding is the one verified.
class SignedSettlementProofTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // The wallet state and the verifier have to exist before the key is stored, since storing it
    // also drops an entry from that state's cache.
    app_.wallets = wallets::newState(app_);
    wallets::test_support::enableSignatureVerifier(app_, LATTIX_BINARY_PATH);
    storePayerKey(payer_.signKey);
  }
  // P's stored key text, as a registration or rotation writes it and drops its cache entry.
  void storePayerKey(const std::string& text) {
    // Inserts or replaces, so that the same helper serves the first key and each rotation.
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + P + "', '" + text +
         "') ON CONFLICT (wallet_id) DO UPDATE SET sign_public_key = EXCLUDED.sign_public_key");
    wallets::forgetWalletSigningRecord(app_, P);
  }
  // A settlement of P's read nonce whose two legs the signer signed now.
  readSettlementMaterializerRow signedBy(const wallets::test_support::TestWallet& signer) {
    // Fills a row in the order its values depend on each other: the time goes into the signed
    // texts, the signatures into their hashes and both transaction hashes, and the server hash
    // into the relay hash. P stays the payer whoever signs, so another signer gives a well-formed
    // row with the wrong key.
    auto row = legacyRow();
    // The present time lies past the cutoff, so the hashes alone would not do and the signatures
    // have to carry the proof.
    row.CreatedMicro = frame::unixNowMicro();
    // The signed text names payer, receiver, amount and time. The amount is written with nine
    // places, 1000 units as 0.000001000, and must match the verifier's text exactly.
    auto leg = [&](const std::string& receiver, int64_t units) {
      return signer.signDigestOf(nonces::walletNonceReadMessageText(
          "nonce_read", P, receiver, frame::formatUnitsToDecimal9(std::to_string(units)), row.CreatedMicro,
          "", ""));
    };
    row.Sign = leg(S, row.ServerAmount);
    row.SignRelay = leg(R, row.RelayAmount);
    const auto signHash = frame::sha3Bytes(row.Sign), relayHash = frame::sha3Bytes(row.SignRelay);
    row.SignHash.assign(signHash.begin(), signHash.end());
    row.SignRelayHash.assign(relayHash.begin(), relayHash.end());
    // The transaction hashes use the time in whole seconds, while the signed text keeps the
    // microseconds.
    const std::string createdAt = frame::unixDateTimeUTC(row.CreatedMicro / 1'000'000);
    row.ServerTxHash = nonces::walletFeeTxHash(
        P, S, frame::formatUnitsToDecimal9(std::to_string(row.ServerAmount)), row.Sign, createdAt);
    row.RelayTxHash = nonces::walletFeeRelayTxHash(
        row.ServerTxHash, P, R, frame::formatUnitsToDecimal9(std::to_string(row.RelayAmount)), row.SignRelay,
        createdAt);
    return row;
  }
  // Makes and signs a new settlement on each call, so no answer can come from an earlier one.
  bool proven(const wallets::test_support::TestWallet& signer) {
    return validateReadNonceFastSettlementProof(app_, ctx(), signedBy(signer));
  }

  wallets::test_support::TestWallet payer_ = wallets::test_support::testWallet(0x51),
                                    rotated_ = wallets::test_support::testWallet(0x52);
};

TEST_F(SignedSettlementProofTest, ThePayersStoredKeyAnswersAsItsRowHoldsIt) {
  EXPECT_TRUE(proven(payer_));
  // The row is complete and its signatures are genuine, but they belong to a key that P has not
  // stored.
  EXPECT_FALSE(proven(rotated_));

  // The row changes: the next proof is checked with the new key, not the old decoding.
  storePayerKey(rotated_.signKey);
  EXPECT_TRUE(proven(rotated_));
  EXPECT_FALSE(proven(payer_));

  // A stored text that does not decode proves nothing, every time.
  storePayerKey("not a key!");
  // Asked twice because the first call may leave a cached result, and a failed decoding must not
  // read as a proof when it is met again.
  EXPECT_FALSE(proven(payer_));
  EXPECT_FALSE(proven(payer_));

  // The failure lasts as long as the bad text does: a good key and a dropped entry make proofs
  // work again.
  storePayerKey(payer_.signKey);
  EXPECT_TRUE(proven(payer_));
}

TEST_F(SignedSettlementProofTest, TheCarriedDecodingIsTheOneVerified) {
  // The text cannot be decoded while the attached decoding is the payer's key. The proof can
  // succeed with this record only if the attached key is used and the text is not decoded anew.
  wallets::walletSigningRecord record{"not a key!", "", ""};
  record.DecodedKey = std::make_shared<const std::optional<std::vector<std::uint8_t>>>(
      traffic::decodeMLDSATransport(payer_.signKey));
  wallets::storeWalletSigningRecords(app_, {P}, {{P, record}}, 1h, 1h);
  EXPECT_TRUE(proven(payer_));
  EXPECT_FALSE(proven(rotated_));
}

class MaterializerTest : public FlowTest {
 protected:
  // A fast settlement row as the fast function writes it, created at `created`.
  void settlement(const std::string& nonce, int64_t created, const std::string& signHash,
                  const std::string& sign) {
    // signHash and sign are put into the statement as SQL expressions, so callers pass NULL or
    // decode(...) and not a bare value. The transaction hashes are the 16-byte md5 of the nonce
    // followed by "s" or "r", which lets a test find a leg by its nonce.
    exec(
        "INSERT INTO relay_read_settlements (nonce_id, wallet_id, server_wallet_id, relay_wallet_id, scope,"
        " server_amount_units, relay_amount_units, balance_after_units, created_micro, server_tx_hash,"
        " relay_tx_hash, sign_hash, sign_relay_hash, blocks_count, request_hash, proof_sign) VALUES ('" +
        nonce + "', '" + P + "', '" + S + "', '" + R + "', 'read', 1000, 500, 98500, " +
        std::to_string(created) + ", decode(md5('" + nonce + "s'), 'hex'), decode(md5('" + nonce +
        "r'), 'hex'), " + signHash + ", decode(repeat('44', 32), 'hex'), 1, '\\x00', " + sign + ")");
  }
};

TEST_F(MaterializerTest, LedgerRowsThenEventOrTheProofWaits) {
  // Two settlements on either side of the cutoff, neither with a signature: the first may still be
  // published as an event, the second may not, one microsecond later.
  settlement("legacy-1", kReadSettlementSignlessCutoffMicro, "NULL", "NULL");
  settlement("late-1", kReadSettlementSignlessCutoffMicro + 1, "decode(repeat('33', 32), 'hex')", "NULL");
  // The relay leg of late-1 is already there (a peer's event projected it first).
  exec(
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES"
      " (decode(md5('late-1r'), 'hex'), '" +
      P + "', '" + R + "', 500, '\\x01', 1)");
  runReadSettlementMaterializer(app_, ctx());

  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "4");
  // Without a signature hash the server leg is signed by the ledger itself.
  EXPECT_EQ(q("SELECT encode(signature, 'hex') = encode(sha256(('orvek:wallet-ledger-system-signature:' ||"
              " 'legacy-1:server')::bytea), 'hex') FROM ttx WHERE tx_hash = decode(md5('legacy-1s'), 'hex')"),
            "t");
  // The row that was there first keeps its own signature; the materializer fills in the missing
  // leg beside it.
  EXPECT_EQ(q("SELECT encode(signature, 'hex') FROM ttx WHERE tx_hash = decode(md5('late-1r'), 'hex')"),
            "01");
  // The leg that already had its fee transaction still gets a transfer row, so both settlements
  // reach two each.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers"), "4");
  // The ledger stage does not wait for the proof: late-1 has its rows, and just its event is held
  // back, with the reason stored on the row.
  EXPECT_EQ(q("SELECT nonce_id, materialized_at IS NOT NULL, event_materialized_at IS NOT NULL,"
              " COALESCE(event_error, '-') FROM relay_read_settlements ORDER BY id"),
            "legacy-1|t|t|-;late-1|t|f|portable_proof_unavailable");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE entity_id = 'legacy-1'"), "1");
  EXPECT_EQ(app_.settlement->materializerLagMicros.load() > 0, true);
  // The second run has no ledger work left, so the lag falls to 0 and no fee transaction is
  // doubled.
  runReadSettlementMaterializer(app_, ctx());
  EXPECT_EQ(app_.settlement->materializerLagMicros.load(), 0);
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "4");
}

TEST_F(MaterializerTest, BackfillSetsAsideASettlementWithoutProofAndWritesItsMarkerOnce) {
  settlement("legacy-2", kReadSettlementSignlessCutoffMicro - 5, "decode(repeat('33', 32), 'hex')", "NULL");
  settlement("late-2", kReadSettlementSignlessCutoffMicro + 5, "decode(repeat('33', 32), 'hex')", "NULL");
  // The projection as the fast function left it: both settlements paid.
  exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + P + "', 97000), ('" + S +
       "', 2000), ('" + R + "', 1000); INSERT INTO minting (receiver, amount) VALUES ('" + P + "', 100000)");
  // Both marked materialized while their fee transactions went missing.
  exec("UPDATE relay_read_settlements SET materialized_at = now(), event_materialized_at = now()");
  LogCapture log;
  // The call succeeds although late-2 cannot be published. A settlement without a proof is logged
  // and passed over, and must not keep the backfill from completing.
  ASSERT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
  EXPECT_TRUE(log.has("has no bounded portable proof"));
  // The legacy one was published again as a repair and projected.
  EXPECT_EQ(q("SELECT lifecycle_state FROM relay_event_log WHERE operation_id = 'legacy-2'"), "repair");
  // Both rows are the legs of legacy-2; those of late-2 stay missing.
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "2");
  // Its fee rows came back; its units had moved with it already.
  EXPECT_EQ(q("SELECT string_agg(balance::text, ',' ORDER BY wallet_id) FROM wallet_ledger_projection"),
            "97000,1000,2000");
  const std::string markers =
      "SELECT count(*) FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'";
  EXPECT_EQ(q(markers), "1");
  EXPECT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
  EXPECT_EQ(q(markers), "1");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "2");
}

TEST_F(MaterializerTest, BackfillWalksPagesAndProjectsOnlyTheEventsMissingTheirRows) {
  // Five events at two a page need at least three pages, so a walk that stopped after the first
  // would be noticed.
  env_.set("RELAY_READ_NONCE_PROJECTION_BACKFILL_LIMIT", "2");
  // The projection as the fast function left it after paying walk-2, the
  // settlement this node holds; the other four are peers' whose rows are here.
  exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + P + "', 98500), ('" + S +
       "', 1000), ('" + R + "', 500); INSERT INTO minting (receiver, amount) VALUES ('" + P + "', 100000)");
  for (int i = 0; i < 5; ++i) {
    auto row = legacyRow();
    row.ID = i + 1;
    row.NonceID = "walk-" + std::to_string(i);
    // Times from 10 to 6 microseconds before the cutoff keep the five events in a clear order and
    // within the legacy form.
    row.CreatedMicro = kReadSettlementSignlessCutoffMicro - 10 + i;
    row.ServerTxHash = Bytes(16, static_cast<uint8_t>(10 + i));
    row.RelayTxHash = Bytes(16, static_cast<uint8_t>(20 + i));
    ASSERT_TRUE(persistSettlementEventFullOnPool(app_, ctx(), app_.hotPool(), kReadNonceFastEvent,
                                                 row.NonceID, readSettlementEventPayload(row), "applied"));
    if (i == 2) {
      // Only the third lacks its fee rows; a legacy event moves money only
      // for a settlement this node holds, as it holds this one.
      exec("INSERT INTO relay_read_settlements (nonce_id, wallet_id, server_wallet_id, relay_wallet_id, scope,"
           " server_amount_units, relay_amount_units, balance_after_units, created_micro, server_tx_hash,"
           " relay_tx_hash, sign_hash, sign_relay_hash, blocks_count, request_hash) VALUES ('" +
           row.NonceID + "', '" + P + "', '" + S + "', '" + R + "', 'read', 1000, 500, 0, " +
           std::to_string(row.CreatedMicro) + ", '\\x" +
           platform::crypto::hexEncode(platform::crypto::ByteView(row.ServerTxHash)) + "', '\\x" +
           platform::crypto::hexEncode(platform::crypto::ByteView(row.RelayTxHash)) + "', '\\x" +
           platform::crypto::hexEncode(platform::crypto::ByteView(row.SignHash)) + "', '\\x" +
           platform::crypto::hexEncode(platform::crypto::ByteView(row.SignRelayHash)) + "', 1, '\\x00')");
      continue;
    }
    // The other four events get both fee transactions in advance, and the walk must recognise them
    // as done.
    for (const auto& [hash, to, units] : {std::tuple{row.ServerTxHash, S, 1000}, {row.RelayTxHash, R, 500}})
      exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x" +
           platform::crypto::hexEncode(platform::crypto::ByteView(hash)) + "', '" + P + "', '" + to + "', " +
           std::to_string(units) + ", '\\x01', 1)");
  }
  LogCapture log;
  ASSERT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
  // Four settlements with two rows each were there, and the two of walk-2 are added: 8 + 2 = 10.
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "10");
  // P's 98500 already has the 1500 of walk-2 taken off. Moving it again would leave 97000.
  EXPECT_EQ(q("SELECT string_agg(balance::text, ',' ORDER BY wallet_id) FROM wallet_ledger_projection"),
            "98500,500,1000");
  EXPECT_TRUE(log.has("read nonce projection backfill applied"));
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE event_type = "
              "'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'"),
            "1");
}

// The backfill stays done once the log is compacted: its marker outlives the
// compaction, so a later start finds it and walks nothing again.
TEST_F(MaterializerTest, ACompactedLogKeepsTheBackfillMarkerSoTheBackfillRunsOnce) {
  const std::string marker =
      "SELECT count(*) FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'";
  // The marker is written even when there is nothing to backfill, which is what spares the next
  // start the walk.
  ASSERT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
  ASSERT_EQ(q(marker), "1");
  // Days later, every relay has applied it and the log is compacted.
  exec("UPDATE relay_sync_events SET occurred_at = now() - interval '3 days', applied_at = now()");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The events were dated three days back and the limit is one day, so by age the marker would be
  // due for removal.
  auto compacted = replication::compactRelaySyncEventsBatch(app_, ctx(), now - std::chrono::hours(24), 5000);
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(q(marker), "1");
  ASSERT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
  EXPECT_EQ(q(marker), "1");
  // A count of 1 alone would not reveal a marker that was rewritten in place; a recent time would.
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE occurred_at > now() - interval '1 day'"), "0")
      << "the marker found, not written again";
}

// On the relay that issued a fast nonce the database function has moved the
// projection already; whatever later writes the settlement's ledger rows must
// not move it again.
class OriginSettlementTest : public MaterializerTest {
 protected:
  void SetUp() override {
    MaterializerTest::SetUp();
    // The 100000 units minted to P are all the units in these tests, so any later total other than
    // this means that units were made or lost.
    exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + P + "', 'k');"
         " INSERT INTO minting (receiver, amount) VALUES ('" + P + "', 100000)");
    app_.replication = replication::newState();
    // The replication code reaches settlements through these two callbacks, so without them its
    // repair would have no way to project the event. An apply that returns an error counts as not
    // applied.
    app_.replication->settlementApply = [](frame::App& a, const platform::Context& c, const Json& payload,
                                           const replication::relaySyncApplyOrigin&) {
      return applyOwnedSettlementEvent(a, c, payload).value_or(false);
    };
    app_.replication->settlementCanProject = readNonceFastSettlementEventCanProject;
  }
  // A fast nonce issued and paid by the database function, from before the
  // signature cutoff so that its own row vouches for it.
  void issue(const std::string& nonce) {
    const std::string created = std::to_string(kReadSettlementSignlessCutoffMicro - 1000);
    const std::string got = q(
        "SELECT status FROM relay_issue_read_nonce_fast_once_v1('" + P + "', '" + S + "', '" + R + "', '" +
        nonce + "', 'read', 1, 0, '0.000001000', '0.000000500', 1000, 500, 'ph-" + nonce +
        "', '', '', '\\x00', decode(md5('" + nonce + "s'), 'hex'), decode(md5('" + nonce +
        "r'), 'hex'), decode(repeat('33', 32), 'hex'), decode(repeat('44', 32), 'hex'), '', '\\x', " +
        created + ", NULL, 0, '', 'read', 'once-" + nonce + ":server', 'once-" + nonce + ":relay')");
    // ASSERT leaves this helper and not the test that called it, so the caller goes on after a
    // failure.
    ASSERT_EQ(got, "ok") << nonce;
  }
  // The settlement's fee transactions lost while it stays marked materialized.
  void loseFeeRows(const std::string& nonce) {
    // Transfers, event and the materialized marks are left in place, so a repair has to restore
    // the two fee rows without adding second transfers or moving the projection.
    exec("DELETE FROM ttx WHERE tx_hash IN (decode(md5('" + nonce + "s'), 'hex'), decode(md5('" + nonce +
         "r'), 'hex'))");
  }
  std::string balances(const std::string& table, const std::string& column) {
    // The three wallets are listed explicitly and a missing row counts as 0, so the texts from
    // different tables can be compared. The cast drops the decimals left after the cache is scaled
    // to units.
    return q("SELECT string_agg(w || '=' || COALESCE((SELECT " + column + " FROM " + table +
             " WHERE wallet_id = w), 0)::numeric(30, 0), ',' ORDER BY w) FROM unnest(ARRAY['" + P + "', '" +
             S + "', '" + R + "']) w");
  }
  // Balances from the ledger rows themselves.
  std::string history() {
    // Minted plus received minus sent. After one settlement P has 100000 - 1500 = 98500, S has
    // 1000 and R has 500.
    return q("SELECT string_agg(w || '=' || (COALESCE((SELECT sum(amount) FROM minting WHERE receiver = w), 0)"
             " + COALESCE((SELECT sum(amount) FROM ttx WHERE receiver = w), 0)"
             " - COALESCE((SELECT sum(amount) FROM ttx WHERE sender = w), 0))::numeric(30, 0), ','"
             " ORDER BY w) FROM unnest(ARRAY['" + P + "', '" + S + "', '" + R + "']) w");
  }
  // Compares the projection and the cache with the history, then checks the number of rows. Each
  // settlement accounts for two fee transactions and two transfers, and the plain and distinct
  // counts must agree, so neither a lost nor a doubled row can pass.
  void expectBalancedOnce(const std::string& what, int settlements) {
    SCOPED_TRACE(what);
    EXPECT_EQ(balances("wallet_ledger_projection", "balance"), history());
    EXPECT_EQ(balances("wallet_balance_cache", "balance * 1000000000"), history());
    EXPECT_EQ(q("SELECT sum(balance)::numeric(30, 0) FROM wallet_ledger_projection"), "100000");
    EXPECT_EQ(q("SELECT count(*) || '|' || count(DISTINCT tx_hash) FROM ttx"),
              std::to_string(2 * settlements) + "|" + std::to_string(2 * settlements));
    EXPECT_EQ(q("SELECT count(*) || '|' || count(DISTINCT idempotency_key) FROM wallet_ledger_transfers"),
              std::to_string(2 * settlements) + "|" + std::to_string(2 * settlements));
    // Matches every leg by hash, receiver and amount, which catches rows of the right number but
    // the wrong content.
    EXPECT_EQ(q("SELECT count(*) FROM ttx t JOIN relay_read_settlements s ON s.wallet_id = t.sender AND"
                " ((t.tx_hash = s.server_tx_hash AND t.receiver = s.server_wallet_id AND"
                " t.amount = s.server_amount_units) OR (t.tx_hash = s.relay_tx_hash AND"
                " t.receiver = s.relay_wallet_id AND t.amount = s.relay_amount_units))"),
              std::to_string(2 * settlements));
  }
  Json ownEventPayload(const std::string& nonce) {
    // The event is there once the materializer has run, so call this after it. The payload is
    // taken from the stored event so that the delivery repeats exactly what this relay published.
    return parseJSON(q("SELECT payload_canonical_json->'payload' FROM relay_sync_events WHERE entity_id = '" +
                       nonce + "' AND event_type = 'read_nonce_fast_settlement_materialized'"));
  }
};

TEST_F(OriginSettlementTest, EveryLaterPathWritesTheRowsWithoutMovingTheProjectionAgain) {
  struct Path {
    const char* name;
    // Whether the fee rows are deleted before the path runs. The materializer takes nothing marked
    // as done, so its case checks that a repeated run changes nothing.
    bool loseRows;
    std::function<void(const std::string& nonce)> run;
  } paths[] = {
      {"materializer", false,
       [this](const std::string&) { runReadSettlementMaterializer(app_, ctx()); }},
      {"own settlement repair", true,
       [this](const std::string&) {
         std::vector<int64_t> handled;
         auto round = repairReadNonceProjectionFromSettlements(app_, ctx(), 10, handled);
         ASSERT_TRUE(round) << round.error().message();
       }},
      {"backfill walk", true,
       [this](const std::string&) {
         auto page = readNonceProjectionBackfillPage(app_, ctx(), "", "", 100);
         ASSERT_TRUE(page) << page.error().message();
         auto s = projectSettlementSyncEvents(app_, ctx(), page->events);
         EXPECT_FALSE(s.error);
       }},
      {"whole backfill", true,
       [this](const std::string&) {
         // The marker of the first pass would make the second return without walking, so it is
         // removed each time.
         exec("DELETE FROM relay_sync_events WHERE event_type = 'READ_NONCE_PROJECTION_BACKFILL_COMPLETE'");
         EXPECT_TRUE(ensureReadNonceProjectionBackfill(app_, ctx()));
       }},
      {"sync projection repair", true,
       [this](const std::string&) { replication::runRelaySyncProjectionRepair(app_, ctx()); }},
      {"own event delivered back", true,
       [this](const std::string& nonce) {
         EXPECT_TRUE(applyReadNonceFastSettlementEvent(app_, ctx(), ownEventPayload(nonce)));
       }},
  };
  // The paths share one database, so the expected rows add up from path to path and reach 12 fee
  // transactions after the sixth.
  int settlements = 0;
  for (const auto& p : paths) {
    const std::string nonce = std::string("origin-") + std::to_string(settlements);
    issue(nonce);
    ++settlements;
    // Taken right after issuing, when the database function has already moved the units and no
    // ledger rows exist. Each later step has to arrive at exactly these balances.
    const std::string paid = balances("wallet_ledger_projection", "balance");
    runReadSettlementMaterializer(app_, ctx());
    ASSERT_EQ(q("SELECT event_materialized_at IS NOT NULL FROM relay_read_settlements WHERE nonce_id = '" +
                nonce + "'"),
              "t");
    expectBalancedOnce(std::string(p.name) + ": materialized", settlements);
    if (p.loseRows) loseFeeRows(nonce);
    // The first pass may have rows to restore and the second finds them in place; the balances
    // have to be the same after both.
    for (int pass = 1; pass <= 2; ++pass) {
      p.run(nonce);
      expectBalancedOnce(std::string(p.name) + " pass " + std::to_string(pass), settlements);
      EXPECT_EQ(balances("wallet_ledger_projection", "balance"), paid) << p.name;
    }
  }
}

}  // namespace
}  // namespace meshd::settlement
