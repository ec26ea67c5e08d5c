// The sync event log between two running relays A and B, each over its own
// database: an event of A exported and pulled by B once, a certified transfer
// of A reaching B's ledger by pull, the push of A into B's peer-only apply,
// the refusals of callers that are not proven sync peers, and the documents.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/timefmt.h"
#include "meshd/markets/field_rules.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/network_events.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"
#include "meshd/settlement/settlement.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::wallets::test_support::TestWallet;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using json_text::text;

using meshd::frame::unixNowMicro;

std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> out;
  if (obj.is_object()) {
    for (const auto& [k, v] : obj.as_object()) out.push_back(k);
  }
  return out;
}

// Appends one event on the relay's database as a producing area would.
void appendOn(Relay& r, const std::string& id, const Json& payload) {
  meshd::frame::test_support::EnvGuard env;
  env.set("RELAY_PUBLIC_URL", r.url);  // the producer's own identity
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = r.pool->acquire(ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(meshd::replication::appendRelaySyncEventTx(ctx, *tx, id, "MARKET_UPSERT", payload,
                                                         "market_registry", "market-1", ""));
  ASSERT_TRUE(tx->commit(ctx));
}

// Stores one event on the relay's log as its producer would have, for kinds
// whose producers a test cannot drive.
void insertOn(Relay& r, const std::string& id, const std::string& type, const std::string& entityType,
              const std::string& entityID, const Json& payload) {
  auto hash = meshd::frame::canonicalHash(payload);
  ASSERT_TRUE(hash) << hash.error().message();
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = r.pool->acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(ctx,
                         "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
                         " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version,"
                         " applied_at) VALUES ($1, $2, $3, $4, now(), $5::jsonb, $6, $7, $1, 1, now())",
                         {id, type, entityType, entityID, text(payload), *hash, r.peerID()}));
}

class SyncLogTwoRelays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = std::make_unique<Relay>("sync_log_", "a", 0x81);
    b_ = std::make_unique<Relay>("sync_log_", "b", 0x82);
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->database();
      if (!started_) return;
      certifiedNetworkRows(*r, *a_, {a_.get(), b_.get()}, alice_);
    }
    a_->exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (Relay* r : {a_.get(), b_.get()}) {
      started_ = r->start(kCertifiedLedgerSwitches);
      if (!started_) return;
    }
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << started_.message(); }

  static Answer post(Relay& r, const std::string& path, const Json& body, const Headers& h = {}) {
    Headers headers = h.empty() ? Headers{{"Content-Type", "application/json"}} : h;
    return r.node->request("POST", path, text(body), headers);
  }
  static Json pullFromA() {
    auto r = pullThatRan(*b_->node, text(Json::obj({{"peer_id", a_->peerID()}})));
    EXPECT_EQ(r.status, 200) << r.body;
    return parseBody(r);
  }

  static std::unique_ptr<Relay> a_, b_;
  static ::testing::AssertionResult started_;
  static const TestWallet alice_;
};
std::unique_ptr<Relay> SyncLogTwoRelays::a_;
std::unique_ptr<Relay> SyncLogTwoRelays::b_;
::testing::AssertionResult SyncLogTwoRelays::started_ = ::testing::AssertionFailure();
const TestWallet SyncLogTwoRelays::alice_ = testWallet(0x51);

TEST_F(SyncLogTwoRelays, EventOfAIsExportedAndPulledByBOnce) {
  // An event of a source B keeps without projecting it.
  const std::string id = "exported_note_1";
  appendOn(*a_, id, Json::obj({{"source", "relay_note"}, {"event_type", "RELAY_NOTE"}, {"note", "n"}}));

  auto exported = a_->node->request("GET", "/network/relay/sync/export?cursor_event_id=&limit=500");
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json page = parseBody(exported);
  EXPECT_EQ(keysOf(page),
            (std::vector<std::string>{"apply_enabled", "count", "event_sync", "events", "has_more",
                                      "max_bytes", "next_cursor", "ok", "origin_node_id", "protocol",
                                      "raw_sql_public", "runtime", "schema"}));
  EXPECT_EQ(member(page, "schema"), Json("orvek.relay.sync.export.v1"));
  EXPECT_EQ(member(page, "protocol"), Json("relay-event-sync-v1"));
  EXPECT_EQ(member(page, "raw_sql_public"), Json(false));
  EXPECT_EQ(member(page, "has_more"), Json(false));
  EXPECT_EQ(member(page, "origin_node_id"), Json(a_->peerID()));
  EXPECT_EQ(member(page, "next_cursor"), Json(id));
  ASSERT_TRUE(member(page, "events").is_array());
  const Json& last = member(page, "events").as_array().back();
  EXPECT_EQ(member(last, "event_id"), Json(id));
  EXPECT_EQ(member(last, "origin_node_id"), Json(a_->peerID()));
  EXPECT_EQ(member(last, "origin_signature"), Json(id));
  EXPECT_TRUE(member(last, "occurred_at").is_string());

  Json first = pullFromA();
  EXPECT_EQ(member(first, "schema"), Json("orvek.relay.sync.pull.v1"));
  EXPECT_EQ(text(member(first, "peers_count")), "1");
  const Json& result = member(first, "results").as_array().at(0);
  EXPECT_EQ(member(result, "ok"), Json(true)) << text(first);
  EXPECT_EQ(member(result, "checkpoint"), Json("ok")) << text(first);
  EXPECT_EQ(member(result, "remote_schema"), Json("orvek.relay.sync.export.v1"));
  // B's worker may take the event before this pull does (it pulls on its own
  // at start and after wakeups): what counts is that B holds it once.
  EXPECT_EQ(
      b_->q("SELECT count(*), min(origin_node_id) FROM relay_sync_events WHERE event_id = '" + id + "'"),
      "1|" + a_->peerID());
  EXPECT_EQ(b_->q("SELECT status, cursor_event_id FROM relay_sync_checkpoints WHERE peer_id = '" +
                  a_->peerID() + "'"),
            "ok|" + id);

  Json second = pullFromA();
  EXPECT_EQ(text(member(member(second, "summary"), "imported")), "0") << text(second);
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + id + "'"), "1");

  auto checkpoint = b_->node->request("GET", "/network/relay/sync/checkpoint");
  ASSERT_EQ(checkpoint.status, 200);
  Json doc = member(parseBody(checkpoint), "checkpoint");
  EXPECT_EQ(member(doc, "ready"), Json(true));
  EXPECT_EQ(member(doc, "table_present"), Json(true));
  EXPECT_EQ(member(doc, "cursor"), Json(id));
  EXPECT_TRUE(member(doc, "last_sync_at").is_string());
}

// Honest events that B has nothing to do with, or cannot project, each end
// with their outcome and move B's cursor past them.
TEST_F(SyncLogTwoRelays, EveryHonestEventEndsWithItsOutcomeAndMovesTheCursorOn) {
  Json decimal = Json::obj({{"source", "relay_note"}, {"amount", Json::number_text("1.50")}});
  appendOn(*a_, "outcome_decimal", decimal);
  // A market event without the owner's change: refused, never kept.
  appendOn(*a_, "outcome_market_bare", Json::obj({{"source", "market_registry"}}));
  insertOn(*a_, "outcome_chain_unknown", "SYSTEM_CHAIN_ENTRY_APPENDED", "system_chain_entry", "e1",
           Json::obj({{"source", "system_chain"},
                      {"entry", Json::obj({{"entry_id", "e1"},
                                           {"chain_id", "network"},
                                           {"entry_type", "not_a_known_type"},
                                           {"entry_hash", "e1"},
                                           {"payload_hash", "p1"},
                                           {"status", "active"},
                                           {"revision", 1},
                                           {"created_at_unix", 1700000000},
                                           {"payload", Json::obj({{"k", "v"}})}})}}));
  insertOn(*a_, "outcome_settlement_bare", "certified_wallet_transfer_applied", "settlement", "batch-bare",
           Json::obj({{"source", "settlement"}, {"event_type", "certified_wallet_transfer_applied"}}));
  const std::string legacyType = "read_nonce_fast_settlement_materialized";
  Json legacyInner = Json::obj({{"event_type", legacyType}, {"nonce_id", "n-legacy"}});
  // Its batch is the nonce it names, as its writer gives it.
  auto legacyID = meshd::settlement::settlementEventHash(
      legacyType, "n-legacy", meshd::settlement::settlementPayloadHash(legacyInner).value());
  ASSERT_TRUE(legacyID);
  insertOn(*a_, *legacyID, legacyType, "settlement", "n-legacy",
           Json::obj({{"source", "settlement"}, {"event_type", legacyType}, {"payload", legacyInner}}));

  Json pulled = pullFromA();
  const Json& summary = member(pulled, "summary");
  EXPECT_EQ(text(member(summary, "invalid")), "0") << text(pulled);
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = 'outcome_market_bare'"), "0");
  EXPECT_EQ(b_->q("SELECT local_hash || '|' || reason FROM relay_sync_conflicts WHERE event_id ="
                  " 'outcome_market_bare' AND status = 'open'"),
            "content|market_registry_payload_missing");
  struct Case {
    std::string id;
    const char* applied;   // applied_at set
    std::string conflict;  // the open projection conflict's reason, "" for none
  } cases[] = {
      // A source B does not project: kept, skipped.
      {"outcome_decimal", "t", ""},
      {"outcome_chain_unknown", "f", "system_chain_entry_invalid:system chain entry contract is invalid"},
      {"outcome_settlement_bare", "f", "settlement_projection_failed:certified_wallet_transfer_applied"},
      {*legacyID, "t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b_->q("SELECT count(*), bool_and(applied_at IS NOT NULL) FROM relay_sync_events"
                    " WHERE event_id = '" + c.id + "'"),
              std::string("1|") + c.applied)
        << c.id;
    EXPECT_EQ(b_->q("SELECT COALESCE(string_agg(reason, ','), '') FROM relay_sync_conflicts WHERE event_id = '" +
                    c.id + "' AND status = 'open' AND local_hash = 'projection'"),
              c.conflict)
        << c.id;
  }
  // The decimal keeps its text, so B's hash is A's.
  EXPECT_EQ(b_->q("SELECT payload_canonical_json->>'amount', payload_hash FROM relay_sync_events"
                  " WHERE event_id = 'outcome_decimal'"),
            "1.50|" + meshd::frame::canonicalDecimalHash(decimal).value());
  // Conflicts mark the checkpoint "error", yet the cursor stands past them all.
  EXPECT_EQ(b_->q("SELECT cursor_event_id FROM relay_sync_checkpoints WHERE peer_id = '" + a_->peerID() + "'"),
            *legacyID)
      << text(pulled);
}

TEST_F(SyncLogTwoRelays, CertifiedTransferOfAReachesBByPull) {
  const std::string bob = testWallet(0x52).walletID;
  // Three in a row: B's pull applies them as one run.
  for (const char* units : {"1250000000", "500000000", "250000000"}) {
    auto sent = post(*a_, "/wallet/transfer", signedTransferBody(alice_, bob, units, unixNowMicro()));
    ASSERT_EQ(sent.status, 200) << sent.body;
  }
  // A's outbox writes the settlements' sync events shortly after the commits.
  std::string events;
  for (int i = 0; i < 200 && events != "3"; ++i) {
    events = a_->q(
        "SELECT count(*) FROM relay_sync_events WHERE entity_type = 'settlement' AND event_type LIKE 'certified%'"
        " AND event_id LIKE 'settlement\\_event\\_%'");
    if (events != "3") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events, "3");
  // A's outbox writes wake B, so B's own pull may take some or all of them
  // before this one, also after any count read here: whether this pull had
  // any of them to project is told only by its own answer. What counts is
  // that it projects what it brings and that B ends holding each once. The
  // settlement events are A's last, so a pull that imported anything brought
  // at least one of them.
  Json pulled = pullFromA();
  const Json& summary = member(pulled, "summary");
  if (text(member(summary, "imported")) != "0")
    EXPECT_NE(text(member(summary, "projected")), "0") << text(pulled);
  const std::string balances = "SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY wallet_id";
  EXPECT_EQ(b_->q(balances), a_->q(balances));
  EXPECT_EQ(b_->q("SELECT count(*) FROM ttx"), "3");
  EXPECT_EQ(
      b_->q("SELECT count(*) FROM relay_sync_events WHERE entity_type = 'settlement' AND event_type LIKE"
            " 'certified%' AND event_id LIKE 'settlement\\_event\\_%' AND applied_at IS NULL"),
      "0");
}

TEST_F(SyncLogTwoRelays, PushOfAReachesTheProvenApplyOfB) {
  // Its own cursor event, so that the test does not lean on another test's rows.
  appendOn(*a_, "market_sync_push_cursor", Json::obj({{"source", "relay_note"}}));
  appendOn(*a_, "market_sync_push", Json::obj({{"source", "relay_note"}}));
  auto pushed = post(*a_, "/network/relay/sync/push",
                     Json::obj({{"peer_id", b_->peerID()}, {"cursor", "market_sync_push_cursor"}}));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  Json r = parseBody(pushed);
  const Json& result = member(r, "results").as_array().at(0);
  EXPECT_EQ(member(result, "ok"), Json(true)) << pushed.body;
  EXPECT_EQ(member(result, "remote_schema"), Json("orvek.relay.sync.apply.v1")) << pushed.body;
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = 'market_sync_push'"), "1");
}

TEST_F(SyncLogTwoRelays, OnlyProvenPeersChangeSyncStateAndBadRequestsGetTheirAnswers) {
  const std::string path = "/network/relay/sync/apply";
  Json event = Json::obj({{"event_id", "forged_1"},
                          {"event_type", "MARKET_UPSERT"},
                          {"entity_type", "market_registry"},
                          {"entity_id", "m"},
                          {"payload", Json::obj({{"source", "market_registry"}})},
                          {"origin_node_id", a_->peerID()},
                          {"origin_signature", "s"}});
  const Json body = Json::obj({{"events", Json::arr({event})}});
  auto errorCode = [](const Answer& a) { return member(member(parseBody(a), "error"), "code"); };

  // Unsigned, and signed by a relay key the registry does not hold for that id.
  Relay stranger("sync_log_", "stranger", 0x83);
  Headers claimed = signedPeerHeaders(stranger, *b_, path, text(body));
  for (auto& [k, v] : claimed)
    if (k == "X-Orvek-Peer-Id") v = a_->peerID();
  for (const Headers& h : {Headers{}, claimed}) {
    auto refused = post(*b_, path, body, h);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(errorCode(refused), Json("RELAY_SYNC_PEER_REQUIRED")) << refused.body;
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = 'forged_1'"), "0");

  Json asObject = Json::obj({{"events", event}});
  auto invalid = post(*b_, path, asObject, signedPeerHeaders(*a_, *b_, path, text(asObject)));
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  Json err = member(parseBody(invalid), "error");
  EXPECT_EQ(member(err, "code"), Json("RELAY_SYNC_EVENTS_INVALID"));
  EXPECT_EQ(member(err, "message"), Json("events must be an array"));
  EXPECT_EQ(member(parseBody(invalid), "ok"), Json(false));

  // A proven peer's event whose payload is not the one its hash names: refused and kept as a conflict.
  Json tampered = event;
  tampered["payload_hash"] = std::string(64, 'a');
  Json tamperedBody = Json::obj({{"events", Json::arr({tampered})}});
  auto refusedContent = post(*b_, path, tamperedBody, signedPeerHeaders(*a_, *b_, path, text(tamperedBody)));
  ASSERT_EQ(refusedContent.status, 200) << refusedContent.body;
  EXPECT_EQ(text(member(member(parseBody(refusedContent), "summary"), "invalid")), "1");
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = 'forged_1'"), "0");
  EXPECT_EQ(b_->q("SELECT reason, status FROM relay_sync_conflicts WHERE event_id = 'forged_1'"),
            "payload_hash_mismatch|open");

  struct Case {
    const char* path;
    int status;
    const char* code;
  } answers[] = {
      {"/sync/validate", 410, "RELAY_SYNC_RAW_SQL_DISABLED"},
      {"/sync/unknown-thing", 404, "RELAY_SYNC_ACTION_NOT_FOUND"},
  };
  for (const auto& c : answers) {
    auto a = post(*b_, c.path, Json::object());
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(errorCode(a), Json(c.code)) << c.path;
  }

  // State-changing actions from elsewhere than this host or a proven peer.
  const Headers foreign = {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.7"}};
  for (const char* action : {"/network/relay/sync/peers/refresh", "/network/relay/sync/checkpoint/disable",
                             "/sync/conflicts/ignore", "/sync/ack"}) {
    auto refused = post(*b_, action,
                        Json::obj({{"peer_id", a_->peerID()}, {"base_url", "http://203.0.113.7/"}}), foreign);
    EXPECT_EQ(refused.status, 403) << action << " " << refused.body;
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM peers WHERE base_url = 'http://203.0.113.7/'"), "0");
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_checkpoints WHERE status = 'disabled'"), "0");

  // The same from this host: the refresh records the named peer, never a forwarded host as itself.
  auto local = post(*b_, "/sync/peers/refresh", Json::obj({{"peers", Json::arr({"http://198.51.100.9/"})}}),
                    {{"Content-Type", "application/json"}, {"X-Forwarded-Host", "evil.example"}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(member(parseBody(local), "schema"), Json("orvek.relay.sync.peers.refresh.v1"));
  EXPECT_EQ(b_->q("SELECT count(*) FROM peers WHERE base_url = 'http://198.51.100.9/'"), "1");
  EXPECT_EQ(b_->q("SELECT count(*) FROM peers WHERE base_url LIKE '%evil.example%'"), "0");

  // A disabled checkpoint stops pulls of that peer until it is enabled again.
  auto disabled = post(*b_, "/sync/checkpoint/disable", Json::obj({{"peer_id", a_->peerID()}}));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  Json pulled = pullFromA();
  EXPECT_EQ(member(member(pulled, "results").as_array().at(0), "checkpoint"), Json("disabled"))
      << text(pulled);
  ASSERT_EQ(post(*b_, "/sync/checkpoint/enable", Json::obj({{"peer_id", a_->peerID()}})).status, 200);
}

TEST_F(SyncLogTwoRelays, DocumentsAnswerWithTheirFields) {
  auto wellKnown = b_->node->request("GET", "/.well-known/orvek/relay.json");
  ASSERT_EQ(wellKnown.status, 200) << wellKnown.body;
  Json w = parseBody(wellKnown);
  EXPECT_EQ(keysOf(w),
            (std::vector<std::string>{"base_url", "build", "crypto_profile", "ok", "protocol_version",
                                      "schema", "service", "sync", "version", "wallet_id"}));
  EXPECT_EQ(member(w, "schema"), Json("orvek.relay.well-known.v1"));
  EXPECT_EQ(member(w, "base_url"), Json(b_->url));
  EXPECT_EQ(member(w, "crypto_profile"), Json("qor-pq-v1"));
  EXPECT_EQ(text(member(w, "protocol_version")), "3");
  EXPECT_EQ(member(member(w, "sync"), "status_url"), Json(b_->url + "network/relay/sync/status"));
  EXPECT_EQ(member(member(w, "sync"), "raw_sql_enabled"), Json(false));
  EXPECT_EQ(keysOf(member(w, "build")), (std::vector<std::string>{"build_version", "time_source", "timestamp",
                                                                  "timezone", "utc_offset", "version"}));

  auto status = b_->node->request("GET", "/network/relay/sync/status?fresh=true");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.headers.get("X-Relay-Cache"), "bypass");
  Json s = parseBody(status);
  EXPECT_EQ(member(s, "schema"), Json("orvek.relay.sync.status.v1"));
  EXPECT_TRUE(member(s, "checkpoint").is_object());

  auto conflicts = b_->node->request("GET", "/sync/conflicts");
  ASSERT_EQ(conflicts.status, 200) << conflicts.body;
  Json c = parseBody(conflicts);
  EXPECT_EQ(member(c, "schema"), Json("orvek.relay.sync.conflicts.v1"));
  EXPECT_EQ(member(c, "apply_enabled"), Json(true));
  ASSERT_TRUE(member(c, "conflicts").is_array());
  for (const Json& entry : member(c, "conflicts").as_array()) {
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"conflict_id", "created_at", "entity_id",
                                                       "entity_type", "event_id", "reason", "status"}));
  }

  auto peers = b_->node->request("GET", "/network/relay/sync/peers");
  ASSERT_EQ(peers.status, 200) << peers.body;
  EXPECT_EQ(member(parseBody(peers), "schema"), Json("orvek.relay.sync.peers.v1"));
}

// A relay that starts behind its peer takes the peer's log at once, not at
// the end of the worker's first interval (30 s by default).
// A pull of several pages fetches the next page while it applies one; that
// page is taken only when the apply moves the cursor to where it starts. A
// page whose tampered event holds the cursor stops the pull, so nothing
// fetched beyond it reaches B.
// The export's body is, byte for byte, the reply document with each event
// as its stored payload read and written again: copied payloads (non-ASCII,
// escapes, big numbers, keys out of byte order) and read ones ("<", "\/").
TEST_F(SyncLogTwoRelays, ExportBodyIsTheReplyWithEachStoredPayloadReadAndWritten) {
  insertOn(*a_, "page_bytes_0", "RELAY_NOTE", "relay_note", "n0", Json::obj({{"source", "relay_note"}}));
  const std::vector<std::string> payloads = {
      R"({"source": "relay_note", "note": "Привет — ☃ 😀", "aa": {"zz": [1, 2.50], "b": null}})",
      R"({"source": "relay_note", "q": "say \"hi\"\n\t\u0001", "big": 123456789012345678901234567890, "f": 1e3})",
      R"({"source": "relay_note", "html": "<b>&</b>", "slash": "\/", "ls": "\u2028"})",
  };
  auto ctx = platform::Context().with_timeout(30s);
  auto conn = a_->pool->acquire(ctx);
  ASSERT_TRUE(conn);
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Stored as they stand: the page copies what the log holds, hashable or not.
    ASSERT_TRUE(conn->exec(ctx,
                           "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
                           " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version,"
                           " applied_at) VALUES ($1, 'RELAY_NOTE', 'relay_note', 'n', now(), $2::jsonb, 'h', $3, $1,"
                           " 1, now())",
                           {"page_bytes_" + std::to_string(i + 1), payloads[i], a_->peerID()}));
  }
  auto exported = a_->node->request("GET", "/network/relay/sync/export?cursor_event_id=page_bytes_0&limit=500");
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json page = parseBody(exported);
  ASSERT_EQ(member(page, "events").size(), payloads.size()) << exported.body;
  Json events = Json::array();
  for (const Json& ev : member(page, "events").as_array()) {
    auto e = meshd::replication::decodeRelaySyncEvent(ev);
    ASSERT_TRUE(e) << e.error().message();
    events.push_back(meshd::replication::relaySyncEventJSON(*e));
  }
  Json want = page;
  want["events"] = std::move(events);
  auto wantText = platform::json::dump(want, {.trailing_newline = true});
  ASSERT_TRUE(wantText);
  EXPECT_EQ(exported.body, *wantText);
}

TEST(SyncLogPages, PagesAreAppliedInOrderAndNoneBeyondAPageThatHoldsTheCursor) {
  Relay a("sync_log_pages_", "a", 0x85), b("sync_log_pages_", "b", 0x86);
  const TestWallet alice = testWallet(0x53);
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, a, {&a, &b}, alice);
  }
  // Limit 3: pages [p01 p02 p03] [p04 p05 p06] [p07 p08 p09] [p10 p11 p12] [p13 p14].
  auto note = [](int i) { return Json::obj({{"source", "relay_note"}, {"note", std::to_string(i)}}); };
  auto id = [](int i) { return std::string(i < 10 ? "p0" : "p") + std::to_string(i); };
  for (int i = 1; i <= 14; ++i) {
    if (i == 8) {
      // Stored by A with a hash its content does not give.
      a.exec("INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
             " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, applied_at)"
             " VALUES ('p08', 'RELAY_NOTE', 'relay_note', 'n', now(), '{\"source\": \"relay_note\"}'::jsonb,"
             " repeat('0', 64), '" + a.peerID() + "', 'p08', 1, now())");
      continue;
    }
    insertOn(a, id(i), "RELAY_NOTE", "relay_note", "n", note(i));
  }
  ASSERT_TRUE(a.start(kCertifiedLedgerSwitches));
  // B's own worker pulls the same pages as the route.
  std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
  env["RELAY_SYNC_EVENT_WORKER_LIMIT"] = "3";
  ASSERT_TRUE(b.start(env));
  const std::string body = text(Json::obj({{"peer_id", a.peerID()}, {"limit", 3}, {"pages", 10}}));
  auto held = [&b](const std::string& from, const std::string& to) {
    return b.q("SELECT COALESCE(string_agg(event_id, ',' ORDER BY event_id), '') FROM relay_sync_events"
               " WHERE event_id BETWEEN '" + from + "' AND '" + to + "'");
  };
  const std::string cursor =
      "SELECT cursor_event_id FROM relay_sync_checkpoints WHERE peer_id = '" + a.peerID() + "'";
  for (int pull = 0; pull < 2; ++pull) {
    SCOPED_TRACE(pull);
    auto answer = pullThatRan(*b.node, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Events A wrote itself may shift the pages, but the tampered one's page
    // ends at p10 at the latest: nothing after it reaches B.
    EXPECT_EQ(held("p01", "p07"), "p01,p02,p03,p04,p05,p06,p07") << answer.body;
    EXPECT_EQ(held("p08", "p08"), "");
    EXPECT_EQ(held("p11", "p14"), "") << answer.body;
    EXPECT_LT(b.q(cursor), "p08") << answer.body;
  }
  EXPECT_EQ(b.q("SELECT count(*) FROM relay_sync_conflicts WHERE event_id = 'p08'"), "1");

  // Once A holds the event as its content gives it, the rest follows in order.
  a.exec("UPDATE relay_sync_events SET payload_canonical_json = '" + text(note(8)) + "'::jsonb, payload_hash = '" +
         meshd::frame::canonicalHash(note(8)).value() + "' WHERE event_id = 'p08'");
  auto answer = pullThatRan(*b.node, body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(held("p01", "p14"), "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,p11,p12,p13,p14") << answer.body;
}

// Pages fetched ahead have their certificates verified ahead; a certificate
// whose certifier signature does not verify is still refused when its page
// is applied, and the transfers around it, on the pages before and after,
// are taken.
TEST(SyncLogPages, ACertificateThatDoesNotVerifyOnAPageFetchedAheadIsRefused) {
  Relay a("sync_log_verify_", "a", 0x87), b("sync_log_verify_", "b", 0x88);
  const TestWallet alice = testWallet(0x54);
  const std::string bob = testWallet(0x55).walletID;
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, a, {&a, &b}, alice);
  }
  a.exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(a.start(kCertifiedLedgerSwitches));
  const int kTransfers = 7;
  for (int i = 0; i < kTransfers; ++i) {
    auto sent = a.node->request("POST", "/wallet/transfer",
                                text(signedTransferBody(alice, bob, std::to_string(100000000 + 10 * i), unixNowMicro())),
                                {{"Content-Type", "application/json"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
  }
  const std::string certified =
      "SELECT count(*) FROM relay_sync_events WHERE entity_type = 'settlement' AND event_type LIKE 'certified%'";
  std::string events;
  for (int i = 0; i < 200 && events != std::to_string(kTransfers); ++i) {
    events = a.q(certified);
    if (events != std::to_string(kTransfers)) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events, std::to_string(kTransfers));

  // A's log holds the fifth transfer (the third page at limit 2) with another
  // certifier signature, under the event id and hash its content gives.
  const std::string fifth = a.q(
      "SELECT event_id FROM relay_sync_events WHERE entity_type = 'settlement' AND event_type LIKE 'certified%'"
      " ORDER BY occurred_at, event_id OFFSET 4 LIMIT 1");
  Json payload = platform::json::parse(a.q("SELECT payload_canonical_json::text FROM relay_sync_events"
                                           " WHERE event_id = '" + fifth + "'"))
                     .value_or(Json());
  Json inner = member(payload, "payload");
  ASSERT_TRUE(inner.is_object()) << text(payload);
  std::string signature = meshd::frame::relayString(member(inner, "certifier_signature"));
  ASSERT_FALSE(signature.empty()) << text(inner);
  signature[10] = signature[10] == 'a' ? 'b' : 'a';
  inner["certifier_signature"] = signature;
  payload["payload"] = inner;
  const std::string type = meshd::frame::relayString(member(payload, "event_type"));
  const std::string batch = meshd::replication::relaySettlementEventBatchID(inner);
  auto innerHash = meshd::settlement::settlementPayloadHash(inner);
  ASSERT_TRUE(innerHash);
  auto forgedID = meshd::settlement::settlementEventHash(type, batch, *innerHash);
  ASSERT_TRUE(forgedID);
  auto hash = meshd::frame::canonicalDecimalHash(payload);
  ASSERT_TRUE(hash);
  a.exec("UPDATE relay_sync_events SET event_id = '" + *forgedID + "', payload_canonical_json = '" + text(payload) +
         "'::jsonb, payload_hash = '" + *hash + "', entity_id = CASE WHEN entity_id = event_id THEN '" + *forgedID +
         "' ELSE entity_id END WHERE event_id = '" + fifth + "'");
  const std::string forgedTx = meshd::frame::relayString(member(inner, "tx_hash"));
  ASSERT_FALSE(forgedTx.empty()) << text(inner);
  // The network events carry the honest copy: this pull path alone here.
  a.exec("DELETE FROM relay_event_log WHERE payload::text LIKE '%" + forgedTx + "%'");

  std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
  env["RELAY_SYNC_EVENT_WORKER_LIMIT"] = "2";
  ASSERT_TRUE(b.start(env));
  const std::string body = text(Json::obj({{"peer_id", a.peerID()}, {"limit", 2}, {"pages", 10}}));
  std::string held;
  for (int pull = 0; pull < 20 && held != std::to_string(kTransfers - 1); ++pull) {
    auto answer = pullThatRan(*b.node, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    held = b.q("SELECT count(*) FROM ttx");
  }
  EXPECT_EQ(held, std::to_string(kTransfers - 1)) << b.node->log();
  EXPECT_EQ(b.q("SELECT count(*) FROM ttx WHERE tx_hash = decode('" + forgedTx + "', 'hex')"), "0");
  EXPECT_EQ(b.q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + *forgedID +
                "' AND applied_at IS NOT NULL"),
            "0");
  EXPECT_EQ(b.q("SELECT status FROM relay_sync_conflicts WHERE event_id = '" + *forgedID + "'"), "open");
}

// The worker's pulls of one page each: the page one pull fetched ahead is
// the next pull's first page only where that pull starts. The pages come in
// order; the tampered event holds the cursor, so no page beyond the one that
// starts with it reaches B (that page's other event does, as one by one);
// once A holds the event as its content gives it the rest follows.
TEST(SyncLogWorker, PullsOfOnePageEachTakeThePagesInOrderAndStopAtATamperedOne) {
  Relay a("sync_log_one_page_", "a", 0x89), b("sync_log_one_page_", "b", 0x8a);
  const TestWallet alice = testWallet(0x56);
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, a, {&a, &b}, alice);
  }
  auto note = [](int i) { return Json::obj({{"source", "relay_note"}, {"note", std::to_string(i)}}); };
  auto id = [](int i) { return std::string(i < 10 ? "q0" : "q") + std::to_string(i); };
  for (int i = 1; i <= 14; ++i) {
    if (i == 8) {
      a.exec(
          "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
          " payload_canonical_json, payload_hash, origin_node_id, origin_signature, schema_version, "
          "applied_at)"
          " VALUES ('q08', 'RELAY_NOTE', 'relay_note', 'n', now(), '{\"source\": \"relay_note\"}'::jsonb,"
          " repeat('0', 64), '" +
          a.peerID() + "', 'q08', 1, now())");
      continue;
    }
    insertOn(a, id(i), "RELAY_NOTE", "relay_note", "n", note(i));
  }
  ASSERT_TRUE(a.start(kCertifiedLedgerSwitches));
  std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
  env["RELAY_SYNC_EVENT_WORKER_LIMIT"] = "2";
  env["RELAY_SYNC_EVENT_WORKER_MAX_PAGES"] = "1";
  env["RELAY_SYNC_EVENT_WORKER_INTERVAL"] = "1s";
  ASSERT_TRUE(b.start(env));
  // In the order B stored them.
  auto held = [&b](const std::string& from, const std::string& to) {
    return b.q(
        "SELECT COALESCE(string_agg(event_id, ',' ORDER BY logged_at, event_id), '') FROM relay_sync_events"
        " WHERE event_id BETWEEN '" +
        from + "' AND '" + to + "'");
  };
  auto waitFor = [&](const std::string& want, const std::string& to) {
    std::string got;
    for (int i = 0; i < 300 && (got = held("q01", to)) != want; ++i) std::this_thread::sleep_for(50ms);
    return got;
  };
  EXPECT_EQ(waitFor("q01,q02,q03,q04,q05,q06,q07", "q07"), "q01,q02,q03,q04,q05,q06,q07") << b.node->log();
  std::string conflicts;
  for (int i = 0;
       i < 200 &&
       (conflicts = b.q("SELECT count(*) FROM relay_sync_conflicts WHERE event_id = 'q08'")) != "1";
       ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conflicts, "1");
  // Several more cycles: nothing beyond the page that starts at the tampered event.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(held("q08", "q08"), "");
  EXPECT_EQ(held("q10", "q14"), "");
  EXPECT_EQ(held("q01", "q07"), "q01,q02,q03,q04,q05,q06,q07");

  a.exec("UPDATE relay_sync_events SET payload_canonical_json = '" + text(note(8)) +
         "'::jsonb, payload_hash = '" + meshd::frame::canonicalHash(note(8)).value() +
         "' WHERE event_id = 'q08'");
  const std::string rest = "q01,q02,q03,q04,q05,q06,q07,q09,q08,q10,q11,q12,q13,q14";
  EXPECT_EQ(waitFor(rest, "q14"), rest) << b.node->log();
}

TEST(SyncLogWorker, ARelayThatStartsBehindPullsAtOnce) {
  Relay a("sync_log_start_", "a", 0x83), b("sync_log_start_", "b", 0x84);
  const TestWallet alice = testWallet(0x52);
  for (Relay* r : {&a, &b}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, a, {&a, &b}, alice);
  }
  ASSERT_TRUE(a.start(kCertifiedLedgerSwitches));
  // An event of a source B keeps without projecting it.
  const std::string id = "start_note_1";
  appendOn(a, id, Json::obj({{"source", "relay_note"}, {"event_type", "RELAY_NOTE"}, {"note", "n"}}));
  std::map<std::string, std::string> env = kCertifiedLedgerSwitches;
  env["KNOWN_PEERS"] = a.url;
  ASSERT_TRUE(b.start(env));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string held;
  while (std::chrono::steady_clock::now() < deadline &&
         (held = b.q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + id + "'")) != "1")
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held, "1") << b.node->log();
}

}  // namespace
}  // namespace meshd_test
