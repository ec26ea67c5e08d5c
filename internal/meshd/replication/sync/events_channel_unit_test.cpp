/*
 * Tests the parts of the event channel and the sync event worker that can be judged by value
 * alone: request parameters, page trimming, cursors and heads, the sampling of run history and the
 * bounds of settings. Inputs are JSON texts or objects built in place, and vectors and maps are
 * flattened to one text so that a single comparison covers content and order. Time is passed in as
 * an argument where it matters, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <limits>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/sync/events_channel.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

// A text that does not parse fails the test and yields an empty Json, so the caller goes on
// without reading a missing result.
Json parsed(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + ",";
  return out;
}

// The map iterates by key, so expected texts name the domains alphabetically, whatever order the
// request or the document had.
std::string cursorsText(const std::map<std::string, int64_t>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + ",";
  return out;
}

TEST(EventsPullParametersTest, DomainsAndCursorsComeFromBodyThenQuery) {
  EXPECT_EQ(joined(relayEventPullDomains(
                parsed(R"({"domains": ["Settlement", " operation ", "settlement"]})"), "", "")),
            "settlement,operation,");
  // The single "domain" is added after the list and does not replace it.
  EXPECT_EQ(
      joined(relayEventPullDomains(parsed(R"({"domains": ["operation"], "domain": "settlement"})"), "", "")),
      "operation,settlement,");
  EXPECT_EQ(joined(relayEventPullDomains(Json::object(), "governance,config", "")), "governance,config,");
  EXPECT_EQ(joined(relayEventPullDomains(Json::object(), "", "")), "operation,");

  const std::vector<std::string> two{"operation", "settlement"};
  // A cursor with a domain prefix moves that domain alone; settlement stays at 0.
  EXPECT_EQ(cursorsText(relayEventPullCursors(parsed(R"({"since_cursor": "operation:7"})"), "", "", two)),
            "operation=7,settlement=0,");
  // An id for a domain that was not asked for is dropped, not applied to the others.
  EXPECT_EQ(cursorsText(relayEventPullCursors(parsed(R"({"since_cursor": "foo:7"})"), "", "", two)),
            "operation=0,settlement=0,");
  // Without a prefix the id counts for both domains.
  EXPECT_EQ(cursorsText(relayEventPullCursors(Json::object(), "42", "", two)), "operation=42,settlement=42,");
  // The id may be a number or a text, as "5" here, and the entry for x is ignored because x is not
  // among the requested domains.
  EXPECT_EQ(cursorsText(relayEventPullCursors(parsed(R"({"since_cursors": {"operation": "5", "x": 9}})"), "",
                                              "", two)),
            "operation=5,settlement=0,");
}

TEST(EventsPullParametersTest, TrimKeepsTheFirstItemAndNextCursorsFollowTheirDomain) {
  std::vector<Json> items{
      Json::obj({{"event_id", 3}, {"event_domain", "operation"}, {"p", std::string(100, 'x')}}),
      Json::obj({{"event_id", 5}, {"event_domain", "operation"}})};
  // A budget of 0 switches the trimming off instead of cutting the page down to its first item.
  EXPECT_EQ(trimRelayEventItemsByMaxBytes(items, 0).size(), 2u);
  EXPECT_EQ(trimRelayEventItemsByMaxBytes(items, 50).size(), 1u);  // the first alone over the budget
  EXPECT_EQ(trimRelayEventItemsByMaxBytes(items, 100000).size(), 2u);
  // The operation cursor goes from 1 to 5, the highest id returned, while settlement has no item
  // and keeps its 4.
  EXPECT_EQ(cursorsText(relayEventNextCursor(items, {{"operation", 1}, {"settlement", 4}})),
            "operation=5,settlement=4,");
}

TEST(AntiEntropyTest, DomainCursorAndLastHash) {
  std::vector<Json> items{Json::obj({{"event_id", 8}, {"event_domain", "settlement"}, {"event_hash", "a"}}),
                          Json::obj({{"event_id", 8}, {"event_domain", "operation"}, {"event_hash", "b"}})};
  // The peer's 20 is above both the settlement item's 8 and the starting 5, so it wins; the domain
  // is matched without regard to case.
  EXPECT_EQ(
      relayAntiEntropyDomainCursor(parsed(R"({"next_cursor": {"settlement": 20}})"), items, "Settlement", 5),
      20);
  // Here the peer names 3, below where the pull began. The item's 8 is taken, so a low answer
  // cannot move the cursor back.
  EXPECT_EQ(
      relayAntiEntropyDomainCursor(parsed(R"({"next_cursor": {"settlement": 3}})"), items, "settlement", 5),
      8);
  // With neither a cursor nor items the starting value stands.
  EXPECT_EQ(relayAntiEntropyDomainCursor(Json::object(), {}, "settlement", 5), 5);
  // Both items have id 8, and the later one gives the hash.
  EXPECT_EQ(relayLastEventHash(items), "b");
  EXPECT_EQ(relayLastEventHash({}), "");
}

// A page of events, each hashed "h" and its id.
std::vector<Json> page(std::initializer_list<int> ids) {
  std::vector<Json> items;
  for (int id : ids) items.push_back(Json::obj({{"event_id", id}, {"event_hash", "h" + std::to_string(id)}}));
  return items;
}

TEST(AntiEntropyTest, HighestEventAtOrBelowALimit) {
  constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  std::vector<Json> tie = page({4, 9});
  // The id is a text this time. It must still tie with the number 9 before it, and as the later
  // item it wins.
  tie.push_back(Json::obj({{"event_id", "9"}, {"event_hash", "later"}}));
  const struct {
    std::vector<Json> items;
    int64_t limit;
    std::pair<int64_t, std::string> want;
  } cases[] = {
      {page({5, 8, 7}), kNoLimit, {8, "h8"}}, {page({5, 8, 7}), 8, {8, "h8"}},
      {page({5, 8, 7}), 7, {7, "h7"}},        {page({5, 8, 7}), 6, {5, "h5"}},
      {page({5, 8, 7}), 4, {0, ""}},          {page({-2}), kNoLimit, {0, ""}},
      {tie, kNoLimit, {9, "later"}},          {tie, 8, {4, "h4"}},
      {page({}), kNoLimit, {0, ""}},
  };
  // For the ids 5, 8, 7 a limit of 7 gives 7 though it is listed last, a limit of 6 gives 5, and a
  // limit of 4 gives nothing. A negative id is not counted even without a limit.
  for (const auto& c : cases) EXPECT_EQ(highestEventAtOrBelow(c.items, c.limit), c.want) << c.limit;
}

// A page whose items from one on wait: the head goes below all of them, in
// whatever order the page lists them, and nowhere when the first one waits.
TEST(AntiEntropyTest, TheHeadStopsBelowTheFirstWaitingItem) {
  // Taking 1 from this id overflows int64_t, so a limit formed as the lowest waiting id minus 1
  // needs a guard for it.
  std::vector<Json> lowestWaits = page({5});
  lowestWaits.push_back(Json::obj({{"event_id", "-9223372036854775808"}, {"event_hash", "low"}}));
  struct Case {
    std::vector<Json> items;
    size_t waitingFrom;
    int64_t head;
    std::string hash;
  } cases[] = {
      {page({5, 6, 7, 8}), 2, 6, "h6"}, {page({5, 6, 7, 8}), 3, 7, "h7"}, {page({5, 6, 7, 8}), 0, 0, ""},
      {page({8, 5, 7, 6}), 2, 5, "h5"},  // 7 and 6 wait: 8 is asked for again
      {page({5, 6}), 2, 0, ""},           // nothing waits: not this rule's case
      {page({}), 0, 0, ""},
      // A peer's waiting id at the lowest 64-bit value: nothing is below it.
      {lowestWaits, 1, 0, ""},
  };
  // In the page 8, 5, 7, 6 with the last two waiting, the lowest waiting id is 6, so the head
  // stops at 5. Moving it to 8 would leave 7 and 6 behind the head, and they would not be pulled
  // again.
  for (const auto& c : cases) {
    auto [head, hash] = relayHeadBeforeWaiting(c.items, c.waitingFrom);
    EXPECT_EQ(head, c.head) << c.waitingFrom;
    EXPECT_EQ(hash, c.hash) << c.waitingFrom;
  }
}

TEST(HeadProbeTest, APeersOwnHeadsAreItsRowsUnderItsIDOnly) {
  const std::string url = "http://127.0.0.1:7001/";
  const std::string own = frame::stableRelayPeerID(url);
  // The document below writes this URL without the closing slash, so the case also needs both
  // spellings to lead to one id.
  const std::string named = frame::stableRelayPeerID("http://relay-a.example/");
  const std::string other = frame::stableRelayPeerID("http://127.0.0.1:7002/");
  struct Case {
    std::string name, doc, want;
  };
  // Event ids count within one node's log. If the row with 900 were taken for this peer, whose own
  // head is 9, the peer would look far ahead when it is not.
  const std::vector<Case> cases = {
      {"its own rows", R"({"heads": [{"peer_id": ")" + own + R"(", "event_domain": "settlement", "last_event_id": 9},
          {"peer_id": ")" + own + R"(", "event_domain": "operation", "last_event_id": "4"}]})",
       "operation=4,settlement=9,"},
      {"a peer's rows hold ids of that peer's log",
       R"({"heads": [{"peer_id": ")" + other + R"(", "event_domain": "settlement", "last_event_id": 900},
          {"peer_id": ")" + own + R"(", "event_domain": "settlement", "last_event_id": 9}]})",
       "settlement=9,"},
      {"the id of the URL it names itself by", R"({"local_peer": "http://relay-a.example", "heads": [{"peer_id": ")" +
                                                   named + R"(", "event_domain": " Settlement ", "last_event_id": 12}]})",
       "settlement=12,"},
      {"nothing above 0", R"({"heads": [{"peer_id": ")" + own + R"(", "event_domain": "settlement", "last_event_id": 0},
          {"peer_id": ")" + own + R"(", "event_domain": "", "last_event_id": 3}]})",
       ""},
      {"no list", R"({"heads": {"settlement": 5}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cursorsText(relayPeerOwnHeads(parsed(c.doc), url)), c.want) << c.name;
}

TEST(SyncEventWorkerTest, APullGoesOnWhileThePeerIsAheadAndTheCursorMoves) {
  struct Case {
    std::string name;
    bool ok, hasMore;
    int64_t pulled;
    std::string next, from;
    bool want;
  };
  // The two passing rows meet every condition, and each refusing row breaks just one of them. The
  // unmoved cursor matters most: a peer that keeps reporting more after e-3 would otherwise be
  // asked for the same page over and over.
  const std::vector<Case> cases = {
      {"ahead and moved", true, true, 1500, "e-9", "e-3", true},
      {"first pull of the cycle", true, true, 1500, "e-3", "", true},
      {"caught up", true, false, 20, "e-9", "e-3", false},
      {"failed", false, true, 500, "e-9", "e-3", false},
      {"nothing pulled", true, true, 0, "e-9", "e-3", false},
      {"cursor did not move", true, true, 500, "e-3", "e-3", false},
      {"no cursor", true, true, 500, "", "e-3", false},
  };
  for (const auto& c : cases) {
    relaySyncRemoteResult r;
    r.OK = c.ok;
    r.HasMore = c.hasMore;
    r.Pulled = c.pulled;
    r.NextCursor = c.next;
    EXPECT_EQ(relaySyncPullGoesOn(r, c.from), c.want) << c.name;
  }
}

TEST(AntiEntropyTest, QuietAndFailedRunsAreSampled) {
  frame::App app;
  // The times of the last kept runs live in this state, so a fresh one makes the first run of each
  // kind count as unsampled.
  app.replication = newState();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string peer = "https://peer.example/";
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, true, "planned", 0, 0, 0, t0));
  // A dry run is kept again at the same instant, so it is not sampled.
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, true, "planned", 0, 0, 0, t0));
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, false, "converged", 1, 0, 0, t0));
  // The run before pulled an event and was kept for that. It did not start the quiet interval, or
  // this one would be refused.
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, false, "converged", 0, 0, 0, t0));
  EXPECT_FALSE(shouldPersistAntiEntropyRun(app, peer, false, "converged", 0, 0, 0, t0 + 299s));
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, false, "converged", 0, 0, 0, t0 + 301s));
  // Failures are sampled apart from quiet runs: this one is kept although a quiet run of the same
  // peer was just recorded, and its own 60 s begin here.
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, peer, false, "failed", 0, 0, 1, t0));
  EXPECT_FALSE(shouldPersistAntiEntropyRun(app, peer, false, "failed", 0, 0, 1, t0 + 59s));
  // The interval is held per peer, so another peer's failure is kept within the first one's 60 s.
  EXPECT_TRUE(shouldPersistAntiEntropyRun(app, "https://other.example/", false, "failed", 0, 0, 1, t0 + 59s));
}

TEST(EventsSettingsTest, BoundsAndDefaults) {
  frame::test_support::EnvGuard env;
  using frame::test_support::DurationSetting;
  // Settings differ in how they treat a bad value. The wakeup ones move to the nearest bound (10ms
  // becomes 50ms, 5s becomes 2s) and take the default for unreadable text. The worker interval
  // turns unreadable text into its 1 s minimum and only a blank into 30 s. The two timeouts answer
  // a value that is too small with their default, so 3s becomes 20 s.
  const DurationSetting rows[] = {
      {"RELAY_SYNC_WAKEUP_COALESCE", "10ms", 50ms, relaySyncWakeupCoalesce},
      {"RELAY_SYNC_WAKEUP_COALESCE", "5s", 2s, relaySyncWakeupCoalesce},
      {"RELAY_SYNC_WAKEUP_COALESCE", "soon", 250ms, relaySyncWakeupCoalesce},
      {"RELAY_SYNC_WAKEUP_TIMEOUT", "1m", 15s, relaySyncWakeupTimeout},
      {"RELAY_SYNC_WAKEUP_PULL_DELAY", "1ms", 25ms, relaySyncWakeupPullDelay},
      {"RELAY_SYNC_WAKEUP_PULL_DELAY", std::nullopt, 100ms, relaySyncWakeupPullDelay},
      {"RELAY_SYNC_EVENT_WORKER_INTERVAL", "500ms", 1s, relaySyncEventWorkerInterval},
      {"RELAY_SYNC_EVENT_WORKER_INTERVAL", "often", 1s, relaySyncEventWorkerInterval},
      {"RELAY_SYNC_EVENT_WORKER_INTERVAL", "", 30s, relaySyncEventWorkerInterval},
      {"RELAY_SYNC_EVENT_WORKER_TIMEOUT", "500ms", 30s, relaySyncEventWorkerTimeout},
      {"RELAY_SYNC_EVENT_MAINTENANCE_TIMEOUT", "3s", 20s, relaySyncEventMaintenanceTimeout},
      {"RELAY_SYNC_EVENT_MAINTENANCE_TIMEOUT", "10s", 10s, relaySyncEventMaintenanceTimeout},
      {"RELAY_ANTI_ENTROPY_HISTORY_SAMPLE_INTERVAL", "10ms", 1s, relayAntiEntropyHistorySampleInterval},
  };
  frame::test_support::expectDurationSettings(env, rows);
  // Only "0" switches the wakeup off; the word "false" leaves it on.
  env.set("RELAY_SYNC_WAKEUP_ENABLED", "false");
  EXPECT_TRUE(relaySyncWakeupEnabled());
  env.set("RELAY_SYNC_WAKEUP_ENABLED", "0");
  EXPECT_FALSE(relaySyncWakeupEnabled());
  env.set("RELAY_SYNC_WAKEUP_CONCURRENCY", "100");
  EXPECT_EQ(relaySyncWakeupConcurrency(), 32);
  env.set("RELAY_SYNC_EVENT_WORKER_CONCURRENCY", "100");
  EXPECT_EQ(relaySyncEventWorkerConcurrency(), 16);
  env.set("RELAY_SYNC_EVENT_WORKER_LIMIT", "1000");
  EXPECT_EQ(relaySyncEventWorkerLimit(), 500);
  env.set("RELAY_SYNC_EVENT_WORKER_MAX_PAGES", "50");
  EXPECT_EQ(relaySyncEventWorkerMaxPages(), 50);
  // A negative page count falls back to 3, while the 50 above is taken as given.
  env.set("RELAY_SYNC_EVENT_WORKER_MAX_PAGES", "-2");
  EXPECT_EQ(relaySyncEventWorkerMaxPages(), 3);
  env.set("RELAY_SYNC_PROJECTION_REPAIR_LIMIT", "900");
  EXPECT_EQ(relaySyncProjectionRepairLimit(), 500);
}

}  // namespace
}  // namespace meshd::replication
