/*
 * Moves system-chain entries between two nodes and checks what the receiving one stores, keeps
 * waiting or refuses. Entries are appended on the source, their events are read back from its
 * relay_sync_events table, and each is handed to projectSystemChainSyncEvent on the receiver,
 * whole, altered, early or twice. One helper projects an event alone; another also stores and
 * marks the event row as the sync apply does, which the tests of waiting entries need because a
 * landing entry marks the events of those that waited for it. Tests that need an entry the source
 * would not produce seal it directly with BuildSystemChainEntry. The last two tests cover the
 * backfill instead, which runs on stored rows that have no event.
 */
#include "meshd/chain/sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/pending.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"

namespace meshd::chain {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// ProjectionOutcome itself. Inside the unnamed namespace below it would not be found, and a failed
// comparison would print raw bytes instead of the result and reason.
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
  // The column order is the contract with the row.text(0) to row.text(7) reads below; a column
  // added in the middle shifts every field after it. The payload is cast to text so that it can be
  // parsed back into Json.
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
    // Set before either node connects or appends, because the origin node id expected in the
    // events is derived from this URL.
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example");
    connect(source_, "chain_sync_a");
    // A fatal assertion inside connect() returns from connect() alone, so SetUp has to look for
    // the failure itself before it goes on with a node that has no pool.
    if (HasFatalFailure()) return;
    connect(receiver_, "chain_sync_b");
    if (HasFatalFailure()) return;
    // Tests hook the registry by assigning receiver_.chain->registryProjection, so the receiver
    // needs its chain state in place first.
    receiver_.chain = newState(receiver_);
  }

  // A failed append gives an empty vector, which is why callers assert the size before they index
  // the result.
  std::vector<SystemChainEntry> appendOn(frame::App& app, std::vector<SystemChainEntryDraft> drafts) {
    SQLSystemChainEntryStore store(*app.hotPool());
    auto out = store.AppendDrafts(ctx(), drafts);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<SystemChainEntry>();
  }

  // Projects one event in its own transaction on the receiver, committing it.
  ProjectionOutcome project(const relaySyncEvent& ev) {
    // No relay_sync_events row is written here, unlike in deliver(). A test that uses this helper
    // alone can therefore expect the receiver's event table to stay empty.
    auto c = ctx();
    auto conn = receiver_.hotPool()->acquire(c);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(c);
    EXPECT_TRUE(tx);
    // PostgreSQL rejects further statements in a transaction after one has failed, until a
    // rollback. The query that follows would fail if a refused entry left the transaction in that
    // state, and the sync apply still has to mark the event in it.
    auto r = projectSystemChainSyncEvent(receiver_, c, *tx, ev);
    EXPECT_TRUE(r) << r.error().message();
    // The transaction stays usable whatever the outcome.
    EXPECT_TRUE(tx->query(c, "SELECT 1"));
    EXPECT_TRUE(tx->commit(c));
    // An error is folded into an outcome with the result "error", so the caller's comparison fails
    // and shows the message.
    return r ? *r : ProjectionOutcome{"error", r.error().message()};
  }

  // As the sync apply does it, in one transaction: the event row stored
  // unapplied (kept when already there), its projection, the mark of the result.
  ProjectionOutcome deliver(const relaySyncEvent& ev, bool commit = true) {
    auto c = ctx();
    auto conn = receiver_.hotPool()->acquire(c);
    EXPECT_TRUE(conn);
    auto tx = conn->begin(c);
    EXPECT_TRUE(tx);
    // The row goes in before the projection so that it exists when the projection or a later
    // landing marks it. On a second delivery the conflict clause leaves the old row alone,
    // including an applied_at that is already set.
    auto stored = tx->exec(
        c,
        "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, payload_canonical_json,"
        " payload_hash, origin_node_id, origin_signature) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8)"
        " ON CONFLICT (event_id) DO NOTHING",
        {ev.EventID, ev.EventType, ev.EntityType, ev.EntityID, jsonText(ev.Payload), ev.PayloadHash,
         ev.OriginNodeID, ev.OriginSignature});
    EXPECT_TRUE(stored) << stored.error().message();
    auto r = projectSystemChainSyncEvent(receiver_, c, *tx, ev);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return ProjectionOutcome{"error", r.error().message()};
    // The mark follows the outcome: "projected" fills applied_at, while "pending" and "conflict"
    // leave it null, and the tests count on that difference.
    EXPECT_TRUE(replication::markRelaySyncProjectionStateTx(c, *tx, ev.EventID, r->result));
    // With commit false the event row, the projection and the mark are all undone together, as
    // when the apply fails after projecting.
    EXPECT_TRUE(commit ? tx->commit(c) : tx->rollback(c));
    return *r;
  }

  // The event another relay would send for an entry it sealed itself.
  static relaySyncEvent sealedEvent(const SystemChainEntry& e) {
    // The event id follows the same "system_chain_" plus entry hash scheme as an appended event.
    // The entity id must equal the entry hash too, or the decode refuses the event before it looks
    // at the chain.
    relaySyncEvent ev;
    ev.EventID = "system_chain_" + e.EntryHash;
    ev.EventType = "SYSTEM_CHAIN_ENTRY_APPENDED";
    ev.EntityType = "system_chain_entry";
    ev.EntityID = e.EntryHash;
    ev.Payload = Json::obj({{"source", "system_chain"},
                            {"event_type", "SYSTEM_CHAIN_ENTRY_APPENDED"},
                            {"entry", systemChainSyncEntryJSON(e)}});
    ev.PayloadHash = frame::canonicalHash(ev.Payload).value();
    ev.OriginNodeID = "other";
    ev.OriginSignature = e.EntryHash;
    return ev;
  }

  static ProjectionOutcome pending(const SystemChainEntry& waitsFor) {
    // The reason names the entry being waited for, not the one delivered: pending(e[1]) is the
    // expected outcome of delivering e[2].
    return {"pending", "system_chain_prev_entry_pending:" + waitsFor.EntryHash};
  }

  relaySyncEvent eventFor(const SystemChainEntry& e) {
    // Searches the source's log alone, so an entry appended on the receiver is not found here. A
    // miss records a failure and returns an empty event, letting the test run on to its own
    // comparison.
    for (auto& ev : readEvents(source_)) {
      if (ev.EntityID == e.EntryHash) return ev;
    }
    ADD_FAILURE() << "no event for " << e.EntryHash;
    return {};
  }

  // Results come back as one string: columns joined by commas, rows by semicolons, booleans as t
  // or f, and null as NULL. Two rows of two columns read "1,a;2,b", and no rows give an empty
  // string.
  std::string received(const std::string& sql) { return queryText(receiver_, sql); }

  // Members are destroyed in reverse order, so the environment guard outlives both nodes.
  frame::test_support::EnvGuard env_;
  frame::App source_, receiver_;
};

TEST_F(SyncTest, AppendedEntryCarriesItselfInItsEvent) {
  auto entries = appendOn(source_, {draft("c1", "NETWORK_GENESIS", R"({"n":1})")});
  SystemChainEntryDraft signedDraft = draft("c1", "TOKEN_MINT", R"({"amount":"5"})", 2000, 2100);
  // The blanks around the signature tell two uses apart: the event's origin signature is trimmed
  // to "sig-text", while the carried entry keeps the text exactly as it was given.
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
  // The setting has no trailing slash and the URL here has one, so both spellings must lead to the
  // same peer id.
  EXPECT_EQ(ev.OriginNodeID, frame::stableRelayPeerID("https://relay-a.example/"));
  EXPECT_EQ(ev.PayloadHash, frame::canonicalHash(ev.Payload).value());
  // Comparing the whole text fixes the key order, the Unix times (2000 and 2100) and the absence
  // of extra keys. A renamed or added key would change what other relays receive, so it has to
  // show up here.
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
    // Presence is checked apart from null because both are required: a missing key would break the
    // carried form, and find() could not be dereferenced.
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
  // The event's PayloadHash stays as it was sent and so no longer fits the payload either. The
  // expected reason still comes from the entry's own hashes.
  damaged.Payload["entry"]["payload"]["settings"]["fees"]["x"] = "11";
  relaySyncEvent wrongHash = snapshotEvent;
  wrongHash.Payload["entry"]["entry_hash"] = std::string(64, '0');
  wrongHash.EntityID = "";  // an empty entity id is accepted, so the hashes decide
  relaySyncEvent noEntry = snapshotEvent;
  noEntry.Payload.as_object().erase("entry");
  // Changes one field and leaves the hashes as they were, so each such entry would also fail the
  // hash check. The reason expected for each case therefore shows which check comes first.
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

  // The reasons fix the order of the checks. A field of the wrong JSON type fails in decoding, a
  // missing entry or a zero revision is incomplete, and an empty status or unknown kind breaks the
  // contract, all ahead of the hash comparison. TOKEN_MINT is a known kind, so that change gets
  // through to the hashes.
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
  // The receiver is empty, so the snapshot's predecessor is missing in these cases too. They must
  // still end as conflicts: a damaged entry is refused before the question of waiting comes up.
  for (const auto& c : refused) {
    EXPECT_EQ(project(c.event), (ProjectionOutcome{"conflict", c.reason})) << c.name;
  }
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "0");

  // The snapshot first: the entry it links to is not here yet, so it waits.
  EXPECT_EQ(project(snapshotEvent), pending(entries[0]));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "0");
  // Intact: projected, the snapshot follows, stored once; re-delivery projects again.
  relaySyncEvent genesisLoose = genesisEvent;
  genesisLoose.EntityType = "";
  genesisLoose.EntityID = "";
  // The blanks are trimmed before the hashes are recomputed, and the stored chain id is plain
  // "c1".
  genesisLoose.Payload["entry"]["chain_id"] = "  c1 ";
  // This change does not upset the hashes although it lies in the payload: genesis_entry_hash is
  // left out of what is hashed. The receiver stores the value as received, as the query below
  // shows.
  genesisLoose.Payload["entry"]["payload"]["genesis_entry_hash"] = "another relay's value";
  EXPECT_EQ(project(genesisLoose), (ProjectionOutcome{"projected", ""}));
  // The genesis has already brought the waiting snapshot in with it, so this delivery and the next
  // both meet a stored entry and project it again without adding a row.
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
  // Both entries are revision 1 of c1 with different hashes. The stored one keeps the position,
  // and the reason carries its hash.
  EXPECT_EQ(project(eventFor(a[0])),
            (ProjectionOutcome{"conflict", "system_chain_revision_conflict:" + ownGenesis[0].EntryHash}));
  // Revision 1 is taken by an entry other than the one this event links to. No later arrival could
  // repair that link, so this is a conflict and not a wait.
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

TEST_F(SyncTest, EntriesAheadOfTheirPredecessorWaitAndLandInChainOrder) {
  auto e =
      appendOn(source_, {draft("c1", "NETWORK_GENESIS", "{}"), draft("c1", "TOKEN_MINT", R"({"n":2})"),
                         draft("c1", "TOKEN_MINT", R"({"n":3})"), draft("c1", "TOKEN_MINT", R"({"n":4})")});
  ASSERT_EQ(e.size(), 4u);
  std::vector<int64_t> registryRuns;
  receiver_.chain->registryProjection = [&](const platform::Context&, platform::db::Tx&,
                                            const SystemChainEntry& x) -> platform::Status {
    registryRuns.push_back(x.Revision);
    return {};
  };
  auto stored = [&] {
    return received("SELECT revision, entry_hash FROM system_chain_entries ORDER BY revision");
  };
  // count(applied_at) skips nulls, so "3,0" means three event rows of which none is applied.
  auto events = [&] { return received("SELECT count(*), count(applied_at) FROM relay_sync_events"); };

  // Newest first, one of them twice: each waits, once, its event unapplied.
  for (size_t i : {3, 2, 1, 2}) EXPECT_EQ(deliver(eventFor(e[i])), pending(e[i - 1])) << i;
  EXPECT_EQ(received("SELECT revision, event_id = 'system_chain_' || entry_hash, prev_entry_hash"
                     " FROM system_chain_pending_entries ORDER BY revision"),
            "2,t," + e[0].EntryHash + ";3,t," + e[1].EntryHash + ";4,t," + e[2].EntryHash);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(events(), "3,0");
  EXPECT_TRUE(registryRuns.empty());

  // A landing that rolls back takes nothing with it: the three still wait.
  EXPECT_EQ(deliver(eventFor(e[0]), false), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "3");
  EXPECT_EQ(stored(), "");
  // The recorded runs live in this test's memory and are not undone by the rollback, so they are
  // cleared before the landing that counts.
  registryRuns.clear();

  // The genesis lands and the three follow it in chain order, in its transaction.
  EXPECT_EQ(deliver(eventFor(e[0])), (ProjectionOutcome{"projected", ""}));
  std::string want;
  for (const auto& x : e) want += (want.empty() ? "" : ";") + std::to_string(x.Revision) + "," + x.EntryHash;
  EXPECT_EQ(stored(), want);
  // One registry run per entry, in revision order: the entries that waited go through the registry
  // too, inside the genesis's transaction.
  EXPECT_EQ(registryRuns, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "0");
  // The three events stored by earlier deliveries are now applied as well, although this delivery
  // marked just the genesis's event itself. The landing marks the others.
  EXPECT_EQ(events(), "4,4");

  // Delivered again, each is already here: projected again, stored once.
  for (const auto& x : e) EXPECT_EQ(deliver(eventFor(x)), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(events(), "4,4");
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "0");
}

TEST_F(SyncTest, WaitingForksAndTrueConflicts) {
  auto e = appendOn(source_, {draft("c1", "NETWORK_GENESIS", "{}"), draft("c1", "TOKEN_MINT", R"({"n":2})"),
                              draft("c1", "TOKEN_MINT", R"({"n":3})")});
  ASSERT_EQ(e.size(), 3u);
  // Seals an entry with valid hashes at a chosen revision and predecessor, so that its place in
  // the chain is the sole ground for refusing it.
  auto seal = [](int64_t revision, const char* payload, const std::string& prev) {
    auto x = BuildSystemChainEntry("c1", "TOKEN_MINT", revision, parseJSON(payload), prev, 5, std::nullopt,
                                   std::nullopt, std::nullopt, "");
    EXPECT_TRUE(x);
    return x ? *x : SystemChainEntry{};
  };
  // Another revision 3 on the same predecessor, and a revision 4 on top of it.
  SystemChainEntry fork = seal(3, R"({"fork":1})", e[1].EntryHash);
  SystemChainEntry onFork = seal(4, R"({"fork":2})", fork.EntryHash);
  // The order of these deliveries decides the outcome: e[2] arrives before the fork and so wins
  // revision 3 later. Both can wait for the same predecessor because no position is claimed while
  // waiting.
  EXPECT_EQ(deliver(eventFor(e[2])), pending(e[1]));
  EXPECT_EQ(deliver(sealedEvent(fork)), pending(e[1]));
  EXPECT_EQ(deliver(sealedEvent(onFork)), pending(fork));
  EXPECT_EQ(deliver(eventFor(e[0])), (ProjectionOutcome{"projected", ""}));
  // The genesis releases nothing, since none of the three links to it directly; revision 2 is
  // still missing.
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "3");

  // Revision 2 lands: the first to arrive takes revision 3, the fork loses it and
  // what waited on the fork can never link; both events stay unapplied.
  EXPECT_EQ(deliver(eventFor(e[1])), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(received("SELECT revision, entry_hash FROM system_chain_entries ORDER BY revision"),
            "1," + e[0].EntryHash + ";2," + e[1].EntryHash + ";3," + e[2].EntryHash);
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "0");
  std::vector<std::pair<std::string, bool>> applied = {{e[0].EntryHash, true},
                                                       {e[1].EntryHash, true},
                                                       {e[2].EntryHash, true},
                                                       {fork.EntryHash, false},
                                                       {onFork.EntryHash, false}};
  // Hashes have no order known beforehand, so the expected rows are sorted here and the query uses
  // the "C" collation. Both then compare bytes; a language collation could order the same text
  // differently.
  std::sort(applied.begin(), applied.end());
  std::string wantApplied;
  for (const auto& [hash, yes] : applied)
    wantApplied += (wantApplied.empty() ? "" : ";") + hash + (yes ? ",t" : ",f");
  EXPECT_EQ(
      received(
          "SELECT entity_id, applied_at IS NOT NULL FROM relay_sync_events ORDER BY entity_id COLLATE \"C\""),
      wantApplied);

  // With the predecessor here, another entry at a taken revision and an entry
  // that links elsewhere are conflicts, and nothing of them waits.
  SystemChainEntry second = seal(2, R"({"other":1})", e[0].EntryHash);
  EXPECT_EQ(deliver(sealedEvent(second)),
            (ProjectionOutcome{"conflict", "system_chain_revision_conflict:" + e[1].EntryHash}));
  // This same event was pending earlier. Now revision 3 is held by e[2] rather than by the fork it
  // links to, so the outcome becomes a conflict that names e[2].
  EXPECT_EQ(deliver(sealedEvent(onFork)),
            (ProjectionOutcome{"conflict", "system_chain_prev_link_mismatch:" + e[2].EntryHash}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries"), "0");
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "3");
}

TEST_F(SyncTest, WaitingEntriesAreBoundedInNumberAndAge) {
  auto e = appendOn(source_, {draft("c1", "NETWORK_GENESIS", "{}"), draft("c1", "TOKEN_MINT", R"({"n":2})"),
                              draft("c1", "TOKEN_MINT", R"({"n":3})")});
  ASSERT_EQ(e.size(), 3u);
  // The filler belongs to another chain, c0, so the limit is shown to count waiting entries of all
  // chains together.
  execSQL(receiver_,
          "INSERT INTO system_chain_pending_entries (entry_hash, chain_id, revision, prev_entry_hash,"
          " entry_json) SELECT 'filler-' || g, 'c0', 2, 'p', '{}' FROM generate_series(1, " +
              std::to_string(kSystemChainPendingMaxEntries) + ") AS g");
  // Full: refused as a conflict, its event unapplied for a later delivery.
  EXPECT_EQ(deliver(eventFor(e[2])),
            (ProjectionOutcome{"conflict", "system_chain_pending_full:" + e[1].EntryHash}));
  EXPECT_EQ(received("SELECT count(*) FROM relay_sync_events WHERE applied_at IS NULL"), "1");

  // Entries past the age bound are dropped to make room; a younger one stays.
  execSQL(receiver_, "UPDATE system_chain_pending_entries SET received_at = now() - interval '" +
                         std::to_string(kSystemChainPendingMaxAgeSeconds + 60) +
                         " seconds' WHERE entry_hash <> 'filler-1'");
  EXPECT_EQ(deliver(eventFor(e[2])), pending(e[1]));
  EXPECT_EQ(received("SELECT entry_hash FROM system_chain_pending_entries ORDER BY chain_id"),
            "filler-1;" + e[2].EntryHash);

  // A waiting row changed since it was kept no longer seals and is dropped, not stored.
  execSQL(receiver_,
          "UPDATE system_chain_pending_entries SET entry_json = jsonb_set(entry_json, '{payload,n}', '9')"
          " WHERE chain_id = 'c1'");
  EXPECT_EQ(deliver(eventFor(e[0])), (ProjectionOutcome{"projected", ""}));
  // Revision 2 lands and reaches the altered row. Dropping that row must not spoil the landing, so
  // the outcome is still "projected" and two entries are stored.
  EXPECT_EQ(deliver(eventFor(e[1])), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "2");
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_pending_entries WHERE chain_id = 'c1'"), "0");
  EXPECT_EQ(
      received("SELECT applied_at IS NULL FROM relay_sync_events WHERE entity_id = '" + e[2].EntryHash + "'"),
      "t");
  // Its next delivery stores it.
  EXPECT_EQ(deliver(eventFor(e[2])), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(received("SELECT count(*), count(applied_at) FROM relay_sync_events"), "3,3");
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
  // project() goes on to query and commit in the same transaction, so the refused insert must
  // leave it usable.
  EXPECT_EQ(project(ev), (ProjectionOutcome{
                             "conflict", "system_chain_governance_conflict:governance vote already exists"}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "1");
}

// A chain written before appends refused late casts may hold a cast after
// its vote's finalization. A replica stores it all the same (the fold does not
// count it): leaving it out would leave every later entry waiting for ever.
TEST_F(SyncTest, ReceivedCastAfterItsFinalizationIsStoredAndTheChainGoesOn) {
  std::vector<SystemChainEntry> chain;
  auto add = [&](std::string_view kind, std::string payload) {
    std::optional<std::string> prev;
    if (!chain.empty()) prev = chain.back().EntryHash;
    // Revision and predecessor both come from the chain built so far: with two entries in it, the
    // next is revision 3 and links to the second one's hash.
    auto e = BuildSystemChainEntry("c1", kind, static_cast<int64_t>(chain.size()) + 1, parseJSON(payload),
                                   prev, 10, std::nullopt, std::nullopt, std::nullopt, "");
    ASSERT_TRUE(e) << e.error().message();
    chain.push_back(*e);
  };
  add("VOTE_OPENED", R"({"vote":{"vote_id":"v1"}})");
  add("VOTE_FINALIZED", R"({"vote_id":"v1"})");
  add("VOTE_CAST", R"({"cast":{"vote_id":"v1","voter_id":"w","group":"relay"}})");
  add("TOKEN_MINT", R"({"a":1})");
  // The assertion inside add() leaves the lambda and not the test, so the size is checked here to
  // catch an entry that could not be sealed.
  ASSERT_EQ(chain.size(), 4u);
  for (const auto& e : chain)
    EXPECT_EQ(project(sealedEvent(e)), (ProjectionOutcome{"projected", ""})) << e.EntryType;
  EXPECT_EQ(received("SELECT string_agg(entry_type, ',' ORDER BY revision) FROM system_chain_entries"),
            "VOTE_OPENED,VOTE_FINALIZED,VOTE_CAST,TOKEN_MINT");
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
      // The known text is wrapped twice so that it sits inside a longer message; the projection
      // has to find it anywhere in the error.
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
  // Delivering the event again is the way out of a missing dependency. The entry is already
  // stored, so this runs the registry once more, and NODE_APPROVED is seen twice.
  EXPECT_EQ(project(eventFor(entries[1])), (ProjectionOutcome{"projected", ""}));
  EXPECT_EQ(seen, (std::vector<std::string>{"NODE_JOIN_REQUEST", "NODE_APPROVED", "NODE_APPROVED"}));

  // Any other registry error is the projection's error.
  auto mint = appendOn(source_, {draft("c1", "TOKEN_MINT", "{}")});
  ASSERT_EQ(mint.size(), 1u);
  // Written out instead of using project(), which counts an error from the projection as a test
  // failure. The mint is revision 3 and links to the stored approval, so it does reach the
  // registry.
  auto c = ctx();
  auto conn = receiver_.hotPool()->acquire(c);
  auto tx = conn->begin(c);
  auto r = projectSystemChainSyncEvent(receiver_, c, *tx, eventFor(mint[0]));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry broke");
}

TEST_F(SyncTest, RegistryRefusalIsAConflictAndTheEntryStaysStored) {
  auto entries = appendOn(source_, {draft("c1", "NODE_JOIN_REQUEST", R"({"node_id":"n1"})")});
  ASSERT_EQ(entries.size(), 1u);
  receiver_.chain->registryProjection = [](const platform::Context&, platform::db::Tx&,
                                           const SystemChainEntry&) -> platform::Status {
    // The wrapper marks the error as a refusal: the outcome is a conflict whose reason is the
    // inner message without the wrapper. An unmarked error such as "registry broke" above is
    // returned as an error instead.
    return platform::fail(platform::Error(platform::ErrorCode::AlreadyExists, "join_identity_conflict:n1")
                              .wrap(std::string(kRegistryProjectionConflict)));
  };
  EXPECT_EQ(project(eventFor(entries[0])), (ProjectionOutcome{"conflict", "join_identity_conflict:n1"}));
  EXPECT_EQ(received("SELECT count(*) FROM system_chain_entries"), "1");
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
  // One event exists beforehand, so the passes give 1 + 500 = 501, then 1001, then the remaining
  // 200 for 1201. The fourth finds nothing missing and adds nothing.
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
  // Renaming hides the table from the backfill and still lets the test count its rows afterwards.
  // The entry inserted next would need an event, so the zero is not due to a lack of work.
  execSQL(receiver_, "ALTER TABLE relay_sync_events RENAME TO relay_sync_events_away");
  execSQL(
      receiver_,
      "INSERT INTO system_chain_entries (entry_id, chain_id, entry_type, revision, payload_hash, entry_hash,"
      " created_at) VALUES ('a', 'c1', 'TOKEN_MINT', 1, 'p', 'h', now())");
  ensureSystemChainRelaySyncBackfill(receiver_, ctx());
  EXPECT_EQ(received("SELECT count(*) FROM relay_sync_events_away"), "0");
}

TEST_F(SyncTest, BackfillStopsAtAnUnreadableRow) {
  // Revision 1 is readable and comes first, while the kind ODD at revision 2 is not known. The
  // expected count is zero, not one: a pass that meets an unreadable row writes nothing, not even
  // the events of the rows before it.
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
