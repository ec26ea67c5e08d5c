/*
 * Runs the SQL-backed chain store against a PostgreSQL database and checks both what its calls
 * return and what its tables hold afterwards. The fixture connects an app and builds the store on
 * the app's pool. Entries then go in either as drafts, which the store numbers and links itself,
 * or as entries sealed by the test with a revision and link of its own choosing. Raw SQL reads the
 * rows back, so a refused append can be shown to have left nothing behind. Expected revisions are
 * literal numbers that follow the order of the drafts, so adding or moving a draft shifts those
 * after it.
 */
#include "meshd/chain/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/canonical.h"

namespace meshd::chain {
namespace {

using namespace test_support;

class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion inside connect returns from connect alone, so SetUp has to ask for the
  // failure itself. Without that check the next line could dereference a pool that was never
  // opened.
  void SetUp() override {
    connect(app_, "chain_store");
    if (HasFatalFailure()) return;
    store_.emplace(*app_.hotPool());
  }
  // Gives the result as plain text with columns joined by commas, so a row of 40, 1 and 40
  // compares as "40,1,40".
  std::string q(const std::string& sql) { return queryText(app_, sql); }
  SQLSystemChainEntryStore& store() { return *store_; }

  // Appends drafts and expects success.
  std::vector<SystemChainEntry> append(std::vector<SystemChainEntryDraft> drafts) {
    // ASSERT needs a function returning void, so a failure here is recorded with EXPECT and an
    // empty vector goes back. Callers that index the result therefore assert its size first.
    auto out = store().AppendDrafts(ctx(), drafts);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::vector<SystemChainEntry>();
  }
  // Builds an entry without asking the store, so a test can give it a revision or link that does
  // not fit the chain. An empty payload argument is passed on as null JSON.
  SystemChainEntry seal(std::string_view chain, std::string_view kind, int64_t rev, std::string payload,
                        std::optional<std::string> prev, std::string status = "") {
    // After the creation time of 1000 come the effective time, signer and signature, all left
    // unset.
    auto e = BuildSystemChainEntry(chain, kind, rev, payload.empty() ? Json() : parseJSON(payload), prev,
                                   1000, std::nullopt, std::nullopt, std::nullopt, status);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : SystemChainEntry();
  }

  // Declared before store_ and so destroyed after it: the store is built on this app's pool.
  frame::App app_;
  // Optional because the store cannot be built until SetUp has a pool to give it.
  std::optional<SQLSystemChainEntryStore> store_;
};

TEST_F(StoreTest, DraftBatchLinksRevisionsAndWritesEventsInOneTransaction) {
  // Asking for the next revision reserves nothing: the append below still receives 1.
  ASSERT_EQ(store().NextRevision(ctx(), "c1").value(), 1);
  auto first =
      append({draft(" c1 ", "NETWORK_GENESIS", R"({"network_id":"n","genesis_entry_hash":"self"})"),
              draft("c1", "SETTINGS_SNAPSHOT", R"({"settings":{"big":123456789012345678901234567890}})")});
  // A hard stop, since the lines below index both elements.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Revision, 1);
  // The first entry of a chain has nothing to link to, so its link is absent.
  EXPECT_FALSE(first[0].PrevEntryHash);
  EXPECT_EQ(first[1].Revision, 2);
  EXPECT_EQ(first[1].PrevEntryHash, first[0].EntryHash);
  // The first draft named the chain " c1 ". The id is trimmed before the batch is compared and
  // stored, which is why both drafts land on one chain.
  EXPECT_EQ(first[0].ChainID, "c1");

  // Nine more, then three: a batch continues from the head at 11.
  std::vector<SystemChainEntryDraft> nine;
  for (int i = 0; i < 9; ++i)
    nine.push_back(draft("c1", "UPTIME_EPOCH", R"({"i":)" + std::to_string(i) + "}"));
  append(nine);
  auto three = append({draft("c1", "TOKEN_MINT", R"({"a":1})"), draft("c1", "TOKEN_MINT", R"({"a":2})"),
                       draft("c1", "TOKEN_MINT", R"({"a":3})")});
  ASSERT_EQ(three.size(), 3u);
  // With 2 + 9 = 11 entries held, the three drafts take 12, 13 and 14, and the next free revision
  // is 15.
  EXPECT_EQ(three[0].Revision, 12);
  EXPECT_EQ(three[2].Revision, 14);
  EXPECT_EQ(three[1].PrevEntryHash, three[0].EntryHash);
  EXPECT_EQ(three[2].PrevEntryHash, three[1].EntryHash);
  EXPECT_EQ(store().NextRevision(ctx(), "c1").value(), 15);

  // Read back as sealed, exact numbers and the genesis' own hash key included.
  auto listed = store().ListEntries(ctx(), {"c1", {}, 0});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 14u);
  // Comparing the whole JSON text covers each field it carries, so a value changed by the trip
  // through the database shows up here.
  EXPECT_EQ(jsonText((*listed)[0].MarshalJSON()), jsonText(first[0].MarshalJSON()));
  EXPECT_EQ(jsonText((*listed)[1].MarshalJSON()), jsonText(first[1].MarshalJSON()));
  // This number has 30 digits, more than a 64-bit integer or a double can hold exactly, so it
  // survives only if the payload is kept as number text.
  EXPECT_EQ(jsonText((*listed)[1].Payload), R"({"settings":{"big":123456789012345678901234567890}})");

  // One sync event per entry, named by its hash.
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events e JOIN system_chain_entries c"
              " ON e.event_id = 'system_chain_' || c.entry_hash AND e.entity_id = c.entry_hash"
              " WHERE e.event_type = 'SYSTEM_CHAIN_ENTRY_APPENDED' AND e.entity_type = 'system_chain_entry'"),
            "14");
  // The outer result tells whether the query worked and the inner optional whether an entry was
  // found, so an unknown hash is a success holding nothing.
  auto byHash = store().GetEntryByHash(ctx(), three[1].EntryHash);
  ASSERT_TRUE(byHash && *byHash);
  EXPECT_EQ((*byHash)->Revision, 13);
  auto none = store().GetEntryByHash(ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, ListingFiltersByStatusKindAndEffectiveTime) {
  // Read once, so that drafts and queries measure from the same second.
  int64_t now = nowUnix();
  // A batch whose last draft names another chain is refused whole.
  EXPECT_FALSE(
      store().AppendDrafts(ctx(), {draft("c1", "NETWORK_GENESIS", "{}"), draft("c2", "TOKEN_MINT", "{}")}));
  // The first draft was valid by itself, yet it is not stored either.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "0");

  // The drafts take revisions 1 to 8 in this order. Revision 2 takes effect an hour from now and
  // revision 3 took effect ten seconds ago, while 5 to 8 carry the statuses that listings leave
  // out.
  append({draft("c1", "NETWORK_GENESIS", "{}"),
          draft("c1", "SETTINGS_UPDATE", R"({"v":1})", 1000, now + 3600),
          draft("c1", "SETTINGS_UPDATE", R"({"v":2})", 1000, now - 10),
          draft("c1", "SETTINGS_SNAPSHOT", R"({"v":3})", 1000, std::nullopt, "applied"),
          draft("c1", "SETTINGS_SNAPSHOT", R"({"v":4})", 1000, std::nullopt, "pending"),
          draft("c1", "SETTINGS_UPDATE", R"({"v":5})", 1000, std::nullopt, "rejected"),
          draft("c1", "SETTINGS_UPDATE", R"({"v":6})", 1000, std::nullopt, "superseded"),
          draft("c1", "SETTINGS_UPDATE", R"({"v":7})", 1000, std::nullopt, "deleted")});
  // Each chain counts for itself, so this entry gets revision 1 although c1 already stands at 8.
  append({draft("c2", "SETTINGS_UPDATE", R"({"other":1})")});

  struct Case {
    // Holds the chain id, the wanted kinds and the time. No kinds means no filter by kind, and a
    // time of 0 means no filter by time, which is why revision 2 is listed at 0 but not at now.
    SystemChainQuery query;
    // Kinds act as a set: naming one twice does not list an entry twice, and the result follows
    // revision order whatever order the kinds are given in.
    std::vector<int64_t> revisions;
  } cases[] = {
      {{"c1", {}, 0}, {1, 2, 3, 4}},
      {{"c1", {}, now}, {1, 3, 4}},
      {{"c1", {"SETTINGS_UPDATE"}, 0}, {2, 3}},
      {{"c1", {"SETTINGS_UPDATE", "SETTINGS_UPDATE"}, now}, {3}},
      {{"c1", {"SETTINGS_SNAPSHOT", "NETWORK_GENESIS"}, now}, {1, 4}},
      {{"c2", {}, 0}, {1}},
      {{" c1", {}, 0}, {}},  // the chain id is matched as given
  };
  for (const auto& c : cases) {
    auto got = store().ListEntries(ctx(), c.query);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<int64_t> revs;
    for (const auto& e : *got) revs.push_back(e.Revision);
    EXPECT_EQ(revs, c.revisions) << c.query.ChainID << " " << c.query.AtUnix;
  }
  // Hidden statuses still count for the next revision and the head.
  EXPECT_EQ(store().NextRevision(ctx(), "c1").value(), 9);
  auto next = append({draft("c1", "TOKEN_MINT", "{}")});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Revision, 9);

  auto snap = store().GetLatestSnapshot(ctx(), "c1", now);
  ASSERT_TRUE(snap && *snap);
  // Revision 5 is a newer snapshot but still pending, so the applied one at 4 is the latest that
  // counts.
  EXPECT_EQ((*snap)->Revision, 4);
  // Chain c2 holds an update and no snapshot, which is an empty answer and not an error.
  auto noSnap = store().GetLatestSnapshot(ctx(), "c2", now);
  ASSERT_TRUE(noSnap);
  EXPECT_FALSE(*noSnap);
}

TEST_F(StoreTest, ListingRefusesBadQueriesBeforeQuerying) {
  // A pool that can never connect: only checks made before any query can answer.
  auto dead = platform::db::Pool::create("postgresql://nobody@127.0.0.1:1/none?connect_timeout=1");
  // Creating the pool succeeds although nothing can be reached, so a connection error would first
  // appear when a method tries to use it.
  ASSERT_TRUE(dead);
  SQLSystemChainEntryStore offline(*dead);
  struct Case {
    std::string name;
    // All the cases return the same result type, which lets listings, governance listings and
    // appends share one loop.
    std::function<platform::Result<std::vector<SystemChainEntry>>()> run;
    std::string message;
  } cases[] = {
      {"blank chain",
       [&] {
         return offline.ListEntries(ctx(), {" ", {}, 0});
       },
       "system chain query requires chain_id"},
      {"unknown kind",
       [&] {
         return offline.ListEntries(ctx(), {"c1", {"SETTINGS_UPDATE", "NOPE"}, 0});
       },
       "unsupported system chain entry_type \"NOPE\""},
      {"governance ids", [&] { return offline.ListGovernanceEntries(ctx(), "c1", " ", {"VOTE_CAST"}); },
       "governance entry query requires chain_id and vote_id"},
      {"governance kind", [&] { return offline.ListGovernanceEntries(ctx(), "c1", "v", {"vote_cast"}); },
       "unsupported system chain entry_type \"vote_cast\""},
      {"empty batch", [&] { return offline.AppendDrafts(ctx(), {}); }, "system chain draft batch is empty"},
      {"batch without chain", [&] { return offline.AppendDrafts(ctx(), {draft(" ", "TOKEN_MINT", "")}); },
       "system chain draft batch requires chain_id"},
      {"batch of two chains",
       [&] {
         // The second draft's " c1 " equals "c1" once trimmed, so it is the third draft that
         // causes the refusal.
         return offline.AppendDrafts(ctx(), {draft("c1", "TOKEN_MINT", ""), draft(" c1 ", "TOKEN_MINT", ""),
                                             draft("c2", "TOKEN_MINT", "")});
       },
       "system chain draft batch must use one chain_id"},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    // A failed connection would be an error too. The exact message is what proves that the
    // argument check answered.
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
  // Asking for no kinds at all is answered with an empty list. Since this pool cannot connect, the
  // success shows that no query was needed.
  auto empty = offline.ListGovernanceEntries(ctx(), "c1", "v", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, GovernanceEntriesByVoteID) {
  // The vote id sits in a different place for each kind: under "vote" for an opening, under "cast"
  // for a cast, and at the top level for a finalization or a settings update. The entries take
  // revisions 1 to 5.
  append({draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v1"},"vote_id":"other"})"),
          draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v1","voter_id":"a","group":"relay"}})"),
          draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v2","voter_id":"a","group":"relay"}})"),
          draft("c1", "VOTE_FINALIZED", R"({"vote_id":"v1","result":{}})"),
          draft("c1", "SETTINGS_UPDATE", R"({"vote_id":"v1","settings":{}})")});
  struct Case {
    std::string vote;
    // Revision 5 also carries v1 but is missing from the first case, because a matching vote id
    // does not help an entry whose kind was not asked for.
    std::vector<SystemChainEntryType> kinds;
    std::vector<int64_t> revisions;
  } cases[] = {
      {"v1", {"VOTE_OPENED", "VOTE_CAST", "VOTE_FINALIZED"}, {1, 2, 4}},
      {"v2", {"VOTE_CAST"}, {3}},
      {"other", {"VOTE_OPENED"}, {}},  // "vote" is present, so its vote id decides
      {"v1", {"SETTINGS_UPDATE"}, {5}},
  };
  for (const auto& c : cases) {
    auto got = store().ListGovernanceEntries(ctx(), "c1", c.vote, c.kinds);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<int64_t> revs;
    for (const auto& e : *got) revs.push_back(e.Revision);
    EXPECT_EQ(revs, c.revisions) << c.vote;
  }
}

TEST_F(StoreTest, SingleAppendFollowsTheHeadUnderTheChainLock) {
  // Sealed by hand at revision 1 without a link, the one position an empty chain accepts.
  auto genesis = seal("c1", "NETWORK_GENESIS", 1, "{}", std::nullopt);
  auto ok = store().AppendEntry(ctx(), genesis);
  ASSERT_TRUE(ok) << ok.error().message();
  // The call has three answers: true for inserted, false for already stored, and an error for an
  // entry that does not fit.
  EXPECT_TRUE(*ok);
  // The same entry again: not inserted, no error, nothing new.
  auto again = store().AppendEntry(ctx(), genesis);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "1");

  struct Case {
    std::string name;
    // The revision is judged before the link. The "taken revision" entry has both wrong, and its
    // message speaks of the revision.
    SystemChainEntry entry;
    std::string message;
  } cases[] = {
      {"taken revision", seal("c1", "TOKEN_MINT", 1, R"({"x":1})", std::nullopt),
       "system chain entry revision 1 does not follow chain head revision 1"},
      {"gap", seal("c1", "TOKEN_MINT", 3, "{}", genesis.EntryHash),
       "system chain entry revision 3 does not follow chain head revision 1"},
      {"no link", seal("c1", "TOKEN_MINT", 2, "{}", std::nullopt),
       "system chain entry prev_entry_hash does not link to chain head " + genesis.EntryHash},
      {"wrong link", seal("c1", "TOKEN_MINT", 2, "{}", std::string(64, 'a')),
       "system chain entry prev_entry_hash does not link to chain head " + genesis.EntryHash},
      {"link on an empty chain", seal("c9", "TOKEN_MINT", 1, "{}", std::string("x")),
       "system chain entry prev_entry_hash does not link to chain head (empty chain)"},
  };
  // No refusal changes the chain, so each case meets the same head, the genesis at revision 1, and
  // their order does not matter.
  for (const auto& c : cases) {
    auto r = store().AppendEntry(ctx(), c.entry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "1");
  // The head is still the genesis after five refusals, so revision 2 linked to it goes in.
  auto next = store().AppendEntry(ctx(), seal("c1", "TOKEN_MINT", 2, "{}", genesis.EntryHash));
  ASSERT_TRUE(next && *next);
}

TEST_F(StoreTest, ConcurrentWritersNeverForkTheChain) {
  // Four threads with five batches of two drafts each make 4 * 5 * 2 = 40 entries.
  constexpr int kThreads = 4, kBatches = 5;
  std::vector<std::thread> threads;
  // Threads only count their failures; the check waits until they have all been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        // One store is shared by all the threads. The t and b values keep the payloads apart, so
        // no two drafts are the same.
        auto r = store().AppendDrafts(
            ctx(),
            {draft("c1", "UPTIME_EPOCH",
                   R"({"t":)" + std::to_string(t) + R"(,"b":)" + std::to_string(b) + "}"),
             draft("c1", "UPTIME_EPOCH",
                   R"({"t":)" + std::to_string(t) + R"(,"b":)" + std::to_string(b) + R"(,"second":true})")});
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 40 entries at revisions 1..40, each linked to the one before.
  EXPECT_EQ(q("SELECT count(*), min(revision), max(revision) FROM system_chain_entries"), "40,1,40");
  // Forty entries in a row have 39 neighbouring pairs. A wrong link or a missing revision would
  // lower the count.
  EXPECT_EQ(
      q("SELECT count(*) FROM system_chain_entries a JOIN system_chain_entries b"
        " ON b.chain_id = a.chain_id AND b.revision = a.revision + 1 WHERE b.prev_entry_hash = a.entry_hash"),
      "39");

  // Two single appends racing for one position: exactly one wins.
  auto tip = store().ListEntries(ctx(), {"c1", {}, 0}).value().back();
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&, i] {
      // Both racers build on the entry at revision 40. Their payloads differ, so the loser is a
      // rival entry and not a repeat of the winner.
      auto e = seal("c1", "TOKEN_MINT", 41, R"({"racer":)" + std::to_string(i) + "}", tip.EntryHash);
      auto r = store().AppendEntry(ctx(), e);
      (r && *r ? won : lost)++;
    });
  }
  for (auto& th : racers) th.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE revision = 41"), "1");

  // Without the lock (the insert alone), the schema still refuses a second entry at a position.
  auto conn = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx());
  ASSERT_TRUE(tx);
  auto dup =
      appendSystemChainEntryTx(ctx(), *tx, seal("c1", "TOKEN_MINT", 41, R"({"racer":9})", tip.EntryHash));
  ASSERT_FALSE(dup);
  // 23505 is PostgreSQL's code for a unique violation, and the constraint name tells which rule
  // was broken: one entry per chain and revision.
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  EXPECT_EQ(dup.error().constraint(), "system_chain_entries_chain_revision_key");
}

TEST_F(StoreTest, GovernanceIndexesBecomeGovernanceErrorsAndRollBackTheBatch) {
  // Vote v1 is finalized and applied, while v3 stays open with one cast by w. The repeated cast
  // below therefore fails because of the voter, not because its vote is closed.
  append({draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v1"}})"),
          draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v3"}})"),
          draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v3","voter_id":"w","group":"relay"}})"),
          draft("c1", "VOTE_FINALIZED", R"({"vote_id":"v1"})"),
          draft("c1", "SETTINGS_UPDATE", R"({"vote_id":"v1","settings":{}})"),
          // Updates without a vote are not applications and may repeat.
          draft("c1", "SETTINGS_UPDATE", R"({"settings":{"a":1}})"),
          draft("c1", "SETTINGS_UPDATE", R"({"settings":{"a":2}})")});
  struct Case {
    // Extra keys such as "again" and "second" make these payloads differ from the stored ones.
    // They are refused all the same, because the vote id or the voter decides.
    std::string payloadKind, payload, message;
  } cases[] = {
      {"VOTE_OPENED", R"({"vote":{"vote_id":"v1","again":true}})", "governance vote already exists"},
      {"VOTE_CAST", R"({"cast":{"vote_id":"v3","voter_id":"w","group":"relay","option":"NO"}})",
       "governance voter already cast in this group"},
      {"VOTE_FINALIZED", R"({"vote_id":"v1","second":1})", "governance vote already finalized"},
      {"SETTINGS_UPDATE", R"({"vote_id":"v1","settings":{"b":1}})", "governance vote already finalized"},
  };
  for (const auto& c : cases) {
    // A good draft first: it is rolled back with the failing one.
    auto r = store().AppendDrafts(ctx(), {draft("c1", "TOKEN_MINT", R"({"before":")" + c.payloadKind + "\"}"),
                                          draft("c1", c.payloadKind, c.payload)});
    ASSERT_FALSE(r) << c.payloadKind;
    EXPECT_EQ(r.error().message(), c.message);
    // The match is on one particular governance message, so the callers can tell the refusals
    // apart.
    EXPECT_TRUE(isGovernanceError(r.error(), c.message));
    EXPECT_FALSE(isGovernanceError(r.error(), "governance something else"));
  }
  // Seven is the size of the opening batch. Had the good drafts of the four failed batches stayed,
  // there would be eleven.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "7");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "7");
  // A voter may cast in another group.
  append({draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v3","voter_id":"w","group":"wallet"}})")});

  // AppendEntry of an entry already stored answers false without an error.
  auto stored = store().ListEntries(ctx(), {"c1", {}, 0}).value().back();
  // The stored entry is the wallet cast, which would also break the rule of one cast per voter and
  // group. It must still be recognised as a repeat and not reported as a second cast.
  auto byEntry = store().AppendEntry(ctx(), stored);
  ASSERT_TRUE(byEntry);
  EXPECT_FALSE(*byEntry);
}

// A cast that reaches the append after its vote's finalization would be stored
// but never counted: every local append path refuses it under the chain lock.
TEST_F(StoreTest, CastOfAFinalizedVoteIsRefusedByEveryAppend) {
  // This leaves v1 finalized, v2 open and the head at revision 3.
  append({draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v1"}})"),
          draft("c1", "VOTE_OPENED", R"({"vote":{"vote_id":"v2"}})"),
          draft("c1", "VOTE_FINALIZED", R"({"vote_id":"v1"})")});
  const std::string late = R"({"cast":{"vote_id":"v1","voter_id":"w","group":"relay"}})";
  auto batch =
      store().AppendDrafts(ctx(), {draft("c1", "TOKEN_MINT", R"({"a":1})"), draft("c1", "VOTE_CAST", late)});
  // The token draft ahead of the late cast is valid and goes down with it.
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "governance vote already finalized");
  EXPECT_TRUE(isGovernanceError(batch.error(), kErrGovernanceVoteAlreadyFinalized));
  // A finalization earlier in the same batch counts too.
  auto same =
      store().AppendDrafts(ctx(), {draft("c1", "VOTE_FINALIZED", R"({"vote_id":"v2"})"),
                                   draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v2","voter_id":"w"}})")});
  ASSERT_FALSE(same);
  EXPECT_TRUE(isGovernanceError(same.error(), kErrGovernanceVoteAlreadyFinalized));
  // Revision 4 with a link to the current head is a proper successor, so the finalized vote is the
  // one reason left to refuse it.
  auto single = store().AppendEntry(
      ctx(),
      seal("c1", "VOTE_CAST", 4, late, store().ListEntries(ctx(), {"c1", {}, 0}).value().back().EntryHash));
  ASSERT_FALSE(single);
  EXPECT_TRUE(isGovernanceError(single.error(), kErrGovernanceVoteAlreadyFinalized));
  // Still the opening three: the refused batch also took back its own finalization of v2, which is
  // why the next cast finds that vote open.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "3");
  // Casts of a vote still open go on.
  append({draft("c1", "VOTE_CAST", R"({"cast":{"vote_id":"v2","voter_id":"w","group":"relay"}})")});
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_CAST'"), "1");
}

TEST_F(StoreTest, FailedEventStepLeavesNothingBehind) {
  append({draft("c1", "NETWORK_GENESIS", "{}")});
  // The sync event insert now fails inside the append transaction.
  execSQL(app_,
          "ALTER TABLE relay_sync_events ADD CONSTRAINT test_refuse_events CHECK (event_id = '') NOT VALID");
  // NOT VALID keeps PostgreSQL from checking the genesis event already stored, so the constraint
  // can be added and still applies to new rows.
  auto r =
      store().AppendDrafts(ctx(), {draft("c1", "TOKEN_MINT", "{}"), draft("c1", "TOKEN_MINT", R"({"b":1})")});
  ASSERT_FALSE(r);
  // A single append writes its event in the same transaction as the entry, so it has to fail like
  // the batch.
  auto single = store().AppendEntry(
      ctx(),
      seal("c1", "TOKEN_MINT", 2, "{}", store().ListEntries(ctx(), {"c1", {}, 0}).value().back().EntryHash));
  ASSERT_FALSE(single);
  // A finalization whose result cannot be read fails in the governance step.
  execSQL(app_, "ALTER TABLE relay_sync_events DROP CONSTRAINT test_refuse_events");
  // The constraint is gone by now, so the failure comes from the finalization, whose result is
  // text where an object is expected.
  auto bad = store().AppendDrafts(
      ctx(),
      {draft("c1", "TOKEN_MINT", "{}"), draft("c1", "VOTE_FINALIZED", R"({"vote_id":"v","result":"text"})")});
  ASSERT_FALSE(bad);
  // The one entry and the one event are those of the genesis.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "0");
}

TEST_F(StoreTest, WithoutTheSyncTableAppendsStillWriteEntryAndGovernanceEvent) {
  // Renaming the table makes the existence check miss it, while its rows can still be counted
  // under the new name.
  execSQL(app_, "ALTER TABLE relay_sync_events RENAME TO relay_sync_events_away");
  auto out = append({draft("c1", "SETTINGS_UPDATE", R"({"vote_id":"v7","settings":{"fees":{"x":"1"}}})")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "1");
  // The vote id becomes the operation id, and a settings update that carries a vote is logged as
  // activated.
  EXPECT_EQ(q("SELECT event_domain, operation_id, lifecycle_state FROM relay_event_log"),
            "config,v7,activated");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events_away"), "0");
}

TEST_F(StoreTest, UnreadableStoredRowFailsTheWholeListing) {
  append({draft("c1", "NETWORK_GENESIS", "{}")});
  // Written past the store, since the store itself refuses an unknown kind.
  execSQL(app_, "UPDATE system_chain_entries SET entry_type = 'MYSTERY'");
  auto r = store().ListEntries(ctx(), {"c1", {}, 0});
  // An error and not a shorter list, so a caller cannot take a chain with a hole in it for the
  // whole chain.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported system chain entry_type \"MYSTERY\"");
}

// Needs no database: the errors are built by hand and given straight to the mapping.
TEST(SystemChainConstraintErrors, MapOnlyTheGovernanceIndexes) {
  struct Case {
    // The mapping needs both the unique-violation code and a governance index name. The last two
    // rows each have just one of them and keep their own message.
    std::string sqlstate, constraint, want;
  } cases[] = {
      {"23505", "ux_system_chain_governance_vote_open", "governance vote already exists"},
      {"23505", "ux_system_chain_governance_vote_cast", "governance voter already cast in this group"},
      {"23505", "ux_system_chain_governance_vote_finalize", "governance vote already finalized"},
      {"23505", "ux_system_chain_governance_settings_application", "governance vote already finalized"},
      {"23505", "system_chain_entries_chain_revision_key", "db says no"},
      {"23503", "ux_system_chain_governance_vote_open", "db says no"},
  };
  for (const auto& c : cases) {
    platform::Error e(platform::ErrorCode::Database, "db says no");
    e.set_sqlstate(c.sqlstate).set_constraint(c.constraint);
    EXPECT_EQ(mapSystemChainConstraintError(e).message(), c.want) << c.constraint;
  }
}

}  // namespace
}  // namespace meshd::chain
