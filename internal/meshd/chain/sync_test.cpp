#include "meshd/chain/sync.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"

namespace meshd::chain {

void PrintTo(const ProjectionOutcome& o, std::ostream* os) {
  *os << "{" << o.result << ", " << o.reason << "}";
}

namespace {

using namespace test_support;
using replication::relaySyncEvent;

// The events of a node's log, as a receiving relay gets them.
std::vector<relaySyncEvent> readEvents(frame::App& app) {
  std::vector<relaySyncEvent> out;
  auto c = ctx();
  auto conn = app.hotPool()->acquire(c);
  EXPECT_TRUE(conn);
  if (!conn) return out;
  auto rows =
      conn->query(c,
                  "SELECT event_id, event_type, entity_type, entity_id, payload_canonical_json::text,"
                  " payload_hash, origin_node_id, origin_signature FROM relay_sync_events ORDER BY event_id");
  EXPECT_TRUE(rows);
  if (!rows) return out;
  for (auto row : *rows) {
    relaySyncEvent e;
    e.EventID = row.text(0);
    e.EventType = row.text(1);
    e.EntityType = row.text(2);
    e.EntityID = row.text(3);
    e.Payload = parseJSON(row.text(4));
    e.PayloadHash = row.text(5);
    e.OriginNodeID = row.text(6);
    e.OriginSignature = row.text(7);
    out.push_back(std::move(e));
  }
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example");
    connect(source_, "chain_sync_a");
    if (HasFatalFailure()) return;
    connect(receiver_, "chain_sync_b");
    if (HasFatalFailure()) return;
    receiver_.chain = newState(receiver_);
  }

  std::vector<SystemChainEntry> appendOn(frame::App& app, std::vector<SystemChainEntryDraft> drafts) {
    SQLSystemChainEntryStore store(*app.hotPool());
    auto out = store.AppendDrafts(ctx(), drafts);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<SystemChainEntry>();
  }

  // Projects one event in its own transaction on the receiver, committing it.
  ProjectionOutcome project(const relaySyncEvent& ev) {
    auto c = ctx();
    auto conn = receiver_.hotPool()->acquire(c);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(c);
    EXPECT_TRUE(tx);
    auto r = projectSystemChainSyncEvent(receiver_, c, *tx, ev);
    EXPECT_TRUE(r) << r.error().message();
    // The transaction stays usable whatever the outcome.
    EXPECT_TRUE(tx->query(c, "SELECT 1"));
    EXPECT_TRUE(tx->commit(c));
    return r ? *r : ProjectionOutcome{"error", r.error().message()};
  }

  relaySyncEvent eventFor(const SystemChainEntry& e) {
    for (auto& ev : readEvents(source_)) {
      if (ev.EntityID == e.EntryHash) return ev;
    }
    ADD_FAILURE() << "no event for " << e.EntryHash;
    return {};
  }

  std::string received(const std::string& sql) { return queryText(receiver_, sql); }

  frame::test_support::EnvGuard env_;
  frame::App source_, receiver_;
};

TEST_F(SyncTest, AppendedEntryCarriesItselfInItsEvent) {
  auto entries = appendOn(source_, {draft("c1", "NETWORK_GENESIS", R"({"n":1})")});
  SystemChainEntryDraft signedDraft = draft("c1", "TOKEN_MINT", R"({"amount":"5"})", 2000, 2100);
  signedDraft.Signature = "  sig-text  ";
  signedDraft.SignerWalletID = "W";
  auto more = appendOn(source_, {signedDraft});
  ASSERT_EQ(entries.size() + more.size(), 2u);
  const auto& genesis = entries[0];
  const auto& mint = more[0];

  auto events = readEvents(source_);
  ASSERT_EQ(events.size(), 2u);
  auto ev = eventFor(mint);
  EXPECT_EQ(ev.EventID, "system_chain_" + mint.EntryHash);
  EXPECT_EQ(ev.EventType, "SYSTEM_CHAIN_ENTRY_APPENDED");
  EXPECT_EQ(ev.EntityType, "system_chain_entry");
  EXPECT_EQ(ev.OriginSignature, "sig-text");
  EXPECT_EQ(ev.OriginNodeID, frame::stableRelayPeerID("https://relay-a.example/"));
  EXPECT_EQ(ev.PayloadHash, frame::canonicalHash(ev.Payload).value());
  EXPECT_EQ(jsonText(ev.Payload),
            R"({"entry":{"chain_id":"c1","created_at_unix":2000,"effective_from_unix":2100,"entry_hash":")" +
                mint.EntryHash + R"(","entry_id":")" + mint.EntryID +
                R"(","entry_type":"TOKEN_MINT","payload":{"amount":"5"},)" + R"("payload_hash":")" +
                mint.PayloadHash + R"(","prev_entry_hash":")" + genesis.EntryHash +
                R"(","revision":2,"signature":"  sig-text  ","signer_wallet_id":"W","status":"active"},)" +
                R"("event_type":"SYSTEM_CHAIN_ENTRY_APPENDED","source":"system_chain"})");
  // Without a signature the entry hash stands in; absent values are carried as null.
  auto gev = eventFor(genesis);
  EXPECT_EQ(gev.OriginSignature, genesis.EntryHash);
  const Json& carried = gev.Payload["entry"];
  for (auto key : {"prev_entry_hash", "effective_from_unix", "signer_wallet_id", "signature"}) {
    ASSERT_TRUE(carried.contains(key)) << key;
    EXPECT_TRUE(carried.find(key)->is_null()) << key;
  }
}

TEST_F(SyncTest, IntactEntriesProjectAndDamagedOnesAreRefused) {
  auto entries = appendOn(source_, {draft("c1", "NETWORK_GENESIS", R"({"genesis_entry_hash":"g","n":1})"),
                                    draft("c1", "SETTINGS_SNAPSHOT", R"({"settings":{"fees":{"x":"10"}}})")});
  ASSERT_EQ(entries.size(), 2u);
  auto genesisEvent = eventFor(entries[0]);
  auto snapshotEvent = eventFor(entries[1]);

  // One byte of the carried payload changed: "10" becomes "11".
  relaySyncEvent damaged = snapshotEvent;
  damaged.Payload["entry"]["payload"]["settings"]["fees"]["x"] = "11";
  relaySyncEvent wrongHash = snapshotEvent;
  wrongHash.Payload["entry"]["entry_hash"] = std::string(64, '0');
  wrongHash.EntityID = "";  // an empty entity id is accepted, so the hashes decide
  relaySyncEvent noEntry = snapshotEvent;
  noEntry.Payload.as_object().erase("entry");
  auto with = [&](std::string_view key, Json v) {
    relaySyncEvent e = snapshotEvent;
    e.Payload["entry"][key] = std::move(v);
    return e;
  };
  relaySyncEvent badType = snapshotEvent;
  badType.EventType = "SYSTEM_CHAIN_ENTRY_CHANGED";
  relaySyncEvent badEntity = snapshotEvent;
  badEntity.EntityType = "something";
  relaySyncEvent badEntityID = snapshotEvent;
  badEntityID.EntityID = "another";

  struct Case {
    std::string name;
    relaySyncEvent event;
    std::string reason;
  } refused[] = {
      {"payload changed", damaged, "system_chain_entry_invalid:system chain entry hash mismatch"},
      {"hash replaced", wrongHash, "system_chain_entry_invalid:system chain entry hash mismatch"},
      {"kind changed", with("entry_type", "TOKEN_MINT"),
       "system_chain_entry_invalid:system chain entry hash mismatch"},
      {"event type", badType, "system_chain_entry_invalid:system chain event_type mismatch"},
      {"entity type", badEntity, "system_chain_entry_invalid:system chain entity_type mismatch"},
      {"entity id", badEntityID, "system_chain_entry_invalid:system chain entity_id mismatch"},
      {"no entry", noEntry, "system_chain_entry_invalid:system chain entry fields are incomplete"},
      {"created 0", with("created_at_unix", 0),
       "system_chain_entry_invalid:system chain entry fields are incomplete"},
      {"revision 0", with("revision", 0),
       "system_chain_entry_invalid:system chain entry fields are incomplete"},
      {"payload null", with("payload", Json()),
       "system_chain_entry_invalid:system chain entry contract is invalid"},
      {"status empty", with("status", ""),
       "system_chain_entry_invalid:system chain entry contract is invalid"},
      {"unknown kind", with("entry_type", "NOPE"),
       "system_chain_entry_invalid:system chain entry contract is invalid"},
      {"revision text", with("revision", "2"),
       "system_chain_entry_invalid:decode system chain entry: \"revision\" must be a 64-bit integer"},
      {"revision fraction", with("revision", Json::number_text("2.5")),
       "system_chain_entry_invalid:decode system chain entry: \"revision\" must be a 64-bit integer"},
      {"hash number", with("entry_hash", 5),
       "system_chain_entry_invalid:decode system chain entry: \"entry_hash\" must be a string"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(project(c.event), (ProjectionOutcome{"conflict", c.reason})) << c.name;
  }
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "0");

  // The snapshot first: the entry it links to is not here yet.
  EXPECT_EQ(project(snapshotEvent),
            (ProjectionOutcome{"conflict", "system_chain_prev_entry_missing:" + entries[0].EntryHash}));
  // Intact and in order: projected, stored once, re-delivery projects again.
  relaySyncEvent genesisLoose = genesisEvent;
  genesisLoose.EntityType = "";
  genesisLoose.EntityID = "";
  genesisLoose.Payload["entry"]["chain_id"] = "  c1 ";
  genesisLoose.Payload["entry"]["payload"]["genesis_entry_hash"] = "another relay's value";
  EXPECT_EQ(project(genesisLoose), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(project(snapshotEvent), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(project(snapshotEvent), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(received("SELECT revision, chain_id, entry_hash = '" + entries[0].EntryHash +
                     "', payload_json->>'genesis_entry_hash' FROM system_chain_entries ORDER BY revision"),
            "1,c1,t,another relay's value;2,c1,f,NULL");
  // Received entries write no events of their own.
  EXPECT_EQ(received("SELECT count(*) FROM relay_sync_events"), "0");
  EXPECT_EQ(received("SELECT count(*) FROM relay_event_log"), "0");
}

TEST_F(SyncTest, PositionAndLinkConflicts) {
  auto a = appendOn(source_, {draft("c1", "NETWORK_GENESIS", "{}"), draft("c1", "TOKEN_MINT", R"({"a":1})")});
  ASSERT_EQ(a.size(), 2u);
  // The receiver has its own genesis and a different second entry.
  auto ownGenesis = appendOn(receiver_, {draft("c1", "NETWORK_GENESIS", R"({"mine":true})")});
  ASSERT_EQ(ownGenesis.size(), 1u);
  EXPECT_EQ(project(eventFor(a[0])),
            (ProjectionOutcome{"conflict", "system_chain_revision_conflict:" + ownGenesis[0].EntryHash}));
  EXPECT_EQ(project(eventFor(a[1])),
            (ProjectionOutcome{"conflict", "system_chain_prev_link_mismatch:" + ownGenesis[0].EntryHash}));

  // A first entry must not claim a predecessor.
  auto other = BuildSystemChainEntry("c7", "NETWORK_GENESIS", 1, Json::object(), std::string("x"), 5,
                                     std::nullopt, std::nullopt, std::nullopt, "");
  ASSERT_TRUE(other);
  relaySyncEvent ev;
  ev.EventType = "SYSTEM_CHAIN_ENTRY_APPENDED";
  ev.Payload = Json::obj({{"entry", systemChainSyncEntryJSON(*other)}});
  EXPECT_EQ(project(ev), (ProjectionOutcome{"conflict", "system_chain_prev_link_mismatch:"}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "1");
}

TEST_F(SyncTest, GovernanceIndexConflictKeepsTheTransactionUsable) {
  auto local = appendOn(receiver_, {draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v1"}})")});
  auto sent = appendOn(source_, {draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v0"}})")});
  ASSERT_EQ(local.size() + sent.size(), 2u);
  // The source's second entry opens v1 again, linked to an entry the receiver does not have;
  // seal one linked to the receiver's head instead.
  auto dup = BuildSystemChainEntry("c1", "VOTE_OPENED", 2, parseJSON(R"({"vote":{"vote_id":"v1","x":1}})"),
                                   local[0].EntryHash, 5, std::nullopt, std::nullopt, std::nullopt, "");
  ASSERT_TRUE(dup);
  relaySyncEvent ev;
  ev.EventType = "SYSTEM_CHAIN_ENTRY_APPENDED";
  ev.EntityType = "system_chain_entry";
  ev.EntityID = dup->EntryHash;
  ev.Payload = Json::obj({{"entry", systemChainSyncEntryJSON(*dup)}});
  EXPECT_EQ(project(ev), (ProjectionOutcome{
                             "conflict", "system_chain_governance_conflict:governance vote already exists"}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "1");
}

TEST_F(SyncTest, RegistryProjectionRunsForNewAndStoredEntries) {
  auto entries = appendOn(source_, {draft("c1", "NODE_JOIN_REQUEST", R"({"node_id":"n1"})"),
                                    draft("c1", "NODE_APPROVED", R"({"node_id":"n1"})")});
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> seen;
  bool knowNode = false;
  receiver_.chain->registryProjection = [&](const platform::Context&, platform::db::Tx&,
                                            const SystemChainEntry& e) -> platform::Status {
    seen.push_back(e.EntryType);
    if (e.EntryType == "NODE_APPROVED" && !knowNode) {
      return platform::fail(platform::Error(platform::ErrorCode::NotFound, "network node not found")
                                .wrap("approve n1")
                                .wrap("registry projection"));
    }
    if (e.EntryType == "TOKEN_MINT") return platform::fail(platform::ErrorCode::Database, "registry broke");
    return {};
  };
  EXPECT_EQ(project(eventFor(entries[0])), (ProjectionOutcome{"projected", ""}));
  // The approval's node is missing: a dependency conflict, and the entry is inserted all the same.
  EXPECT_EQ(project(eventFor(entries[1])),
            (ProjectionOutcome{"conflict", "network_registry_dependency_missing:NODE_APPROVED"}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "2");
  knowNode = true;
  EXPECT_EQ(project(eventFor(entries[1])), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(seen, (std::vector<std::string>{"NODE_JOIN_REQUEST", "NODE_APPROVED", "NODE_APPROVED"}));

  // Any other registry error is the projection's error.
  auto mint = appendOn(source_, {draft("c1", "TOKEN_MINT", "{}")});
  ASSERT_EQ(mint.size(), 1u);
  auto c = ctx();
  auto conn = receiver_.hotPool()->acquire(c);
  auto tx = conn->begin(c);
  auto r = projectSystemChainSyncEvent(receiver_, c, *tx, eventFor(mint[0]));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry broke");
}

TEST_F(SyncTest, BackfillWritesMissingEventsInPassesOf500) {
  // 1,200 entries stored without events, as by a node that ran before the sync table existed.
  execSQL(source_,
          "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_json, "
          "payload_hash,"
          " entry_hash, created_at, status)"
          " SELECT 'uptime-epoch-' || lpad(g::text, 12, '0') || '-x', 'c1', 'UPTIME_EPOCH', g,"
          " jsonb_build_object('g', g), 'ph', md5(g::text) || md5(g::text), to_timestamp(1000) AT TIME ZONE "
          "'UTC',"
          " 'active' FROM generate_series(1, 1200) AS g");
  // One of them already has its event.
  appendOn(source_, {draft("c1", "TOKEN_MINT", "{}")});
  std::vector<std::string> counts;
  for (int pass = 0; pass < 4; ++pass) {
    ensureSystemChainRelaySyncBackfill(source_, ctx());
    counts.push_back(queryText(source_, "SELECT count(*) FROM relay_sync_events"));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"501", "1001", "1201", "1201"}));
  // The first pass took the lowest revisions.
  EXPECT_EQ(
      queryText(source_,
                "SELECT max(c.revision) FROM system_chain_entries c JOIN relay_sync_events e"
                " ON e.event_id = 'system_chain_' || c.entry_hash WHERE c.revision <= 1200"
                " AND e.occurred_at = (SELECT min(occurred_at) FROM relay_sync_events"
                " WHERE entity_id <> (SELECT entry_hash FROM system_chain_entries WHERE revision = 1201))"),
      "500");

  // Without the tables or a pool it does nothing.
  frame::App bare;
  ensureSystemChainRelaySyncBackfill(bare, ctx());
  execSQL(receiver_, "ALTER TABLE relay_sync_events RENAME TO relay_sync_events_away");
  execSQL(
      receiver_,
      "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_hash, entry_hash,"
      " created_at) VALUES ('a', 'c1', 'TOKEN_MINT', 1, 'p', 'h', now())");
  ensureSystemChainRelaySyncBackfill(receiver_, ctx());
  EXPECT_EQ(received("SELECT count(*) FROM relay_sync_events_away"), "0");
}

TEST_F(SyncTest, BackfillStopsAtAnUnreadableRow) {
  execSQL(
      source_,
      "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_hash, entry_hash,"
      " created_at) VALUES ('a', 'c1', 'TOKEN_MINT', 1, 'p', 'h1', now()), ('b', 'c1', 'ODD', 2, 'p', 'h2', "
      "now())");
  ensureSystemChainRelaySyncBackfill(source_, ctx());
  EXPECT_EQ(queryText(source_, "SELECT count(*) FROM relay_sync_events"), "0");
}

}  // namespace
}  // namespace meshd::chain
