// Stored checksum rows and the documents built from them on a real database:
// own rows, the import rule, mismatches, the verdicts of the checksums
// document and the event-stream checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/observability/sync/operator_summary.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/state.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::observability {
namespace {

using frame::test_support::execSQL;
using frame::test_support::rowsText;
using Names = std::vector<std::string>;

// kA plays this node and kB its one configured peer; SetUp puts them in the environment and
// derives the ids from them.
const std::string kA = "http://relay-a.example:8080";
const std::string kB = "http://relay-b.example:8080";

// Bad text fails the test but does not stop it: the caller goes on with a null value.
Json parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Each test works on a real database with two relay ids, a_ for this node and b_ for the peer.
// Both relays' rows are written to the same database, so one test can play either side by passing
// the other id.
class RelayChecksums : public ::testing::Test {
 protected:
  // The two other URL variables are cleared so that values from the surrounding environment cannot
  // take part in the test.
  void SetUp() override {
    frame::test_support::connect(app_, "observability_checksums");
    env_.set("RELAY_PUBLIC_URL", kA);
    env_.set("KNOWN_PEERS", kB);
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    a_ = frame::stableRelayPeerID(kA);
    b_ = frame::stableRelayPeerID(kB);
  }
  platform::Context ctx() { return frame::test_support::dbTestContext(); }
  // Writes a stored row directly, without computing it from the tables, so a test can choose any
  // count and hash. calculated_at is left to the table's default and max_updated_at is not set.
  // The arguments are pasted into the SQL text, so they must not contain quotes.
  void row(const std::string& domain, const std::string& peer, int64_t count, const std::string& hash) {
    execSQL(app_, "INSERT INTO relay_sync_checksums (domain, peer_id, row_count, data_hash) VALUES ('" +
                      domain + "', '" + peer + "', " + std::to_string(count) + ", '" + hash + "')");
  }
  // Strings keep their JSON quotes, which is why expectations read "\"match\"" and not "match".
  std::string text(const Json& v) { return platform::json::dump(v).value_or(""); }
  frame::App app_;
  frame::test_support::EnvGuard env_;
  std::string a_, b_;
};

TEST_F(RelayChecksums, OwnRowsOfEqualDataAgreeAndADifferenceIsAMismatch) {
  refreshRelaySyncSelfChecksumRows(app_, ctx(), a_, {});
  refreshRelaySyncSelfChecksumRows(app_, ctx(), b_, {});
  // 18 domains for each of two relays. Both sets were computed from the same tables, so nothing
  // differs yet.
  EXPECT_EQ(rowsText(*app_.hotPool(), "SELECT count(*) FROM relay_sync_checksums"), "36");
  EXPECT_TRUE(relayChecksumMismatchedDomains(app_, ctx()).empty());
  execSQL(app_, "INSERT INTO wallet_keys (wallet_id) VALUES ('w1')");
  // Only a_ is recomputed after the insert, so b_ keeps its count of 0 for wallets while a_ has 1.
  // The unknown name "bogus" is passed over and adds no row, as the last count of 36 confirms.
  refreshRelaySyncSelfChecksumRows(app_, ctx(), a_, {"wallets", "bogus"});
  EXPECT_EQ(relayChecksumMismatchedDomains(app_, ctx()), Names{"wallets"});
  EXPECT_EQ(rowsText(*app_.hotPool(),
                     "SELECT row_count FROM relay_sync_checksums WHERE domain = 'wallets'"
                     " ORDER BY row_count"),
            "0;1");
  // An empty id writes nothing.
  refreshRelaySyncSelfChecksumRows(app_, ctx(), "  ", {});
  EXPECT_EQ(rowsText(*app_.hotPool(), "SELECT count(*) FROM relay_sync_checksums"), "36");
}

TEST_F(RelayChecksums, AMismatchIsDatedFromItsStartUntilTheRowsAgreeAgain) {
  // Gives "domain|t" or "domain|f" for each recorded mismatch, where t means it began more than 30
  // minutes ago. An empty string means none is on record.
  auto since = [&] {
    return rowsText(*app_.hotPool(),
                    "SELECT domain, now() - first_mismatch_at > interval '30 minutes'"
                    " FROM relay_sync_checksum_mismatches ORDER BY domain");
  };
  // Runs the operator's decision on a document built at that moment. The one status passed in is a
  // checksum still syncing, so the answer turns on how long the mismatch has lasted.
  auto needsAttention = [&] {
    return relaySyncOperatorNeedsAttention({"checksum_status_syncing"}, {},
                                           relaySyncChecksumsPayload(app_, ctx(), Json::object()));
  };
  refreshRelaySyncSelfChecksumRows(app_, ctx(), a_, {});
  refreshRelaySyncSelfChecksumRows(app_, ctx(), b_, {});
  EXPECT_EQ(since(), "");
  // B's copy of a registry row differs.
  execSQL(app_,
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
          " base_url, status) VALUES ('n1', 'storage', 'o', 'o', 'k', 'https://n1.example', 'active')");
  // a_ keeps the row computed before n1 was added, so the two relays now differ in this one
  // domain. The start is recorded by the refresh itself, and being new it does not call the
  // operator yet.
  refreshRelaySyncSelfChecksumRows(app_, ctx(), b_, {"host_registry"});
  EXPECT_EQ(since(), "host_registry|f");
  EXPECT_FALSE(needsAttention());
  // Half an hour on, with rows recomputed by both relays and imported again:
  // the start stays, the rows' own times are fresh, and the operator is called.
  execSQL(app_,
          "UPDATE relay_sync_checksum_mismatches SET first_mismatch_at = now() - interval '31 minutes'");
  refreshRelaySyncSelfChecksumRows(app_, ctx(), b_, {});
  // Stands for a_'s answer as received over the network: still no registry rows, and a hash that
  // differs from b_'s. The import must replace a_'s row without restarting the mismatch, even
  // though calculated_at is empty.
  const Json peerRows = parsed(R"({"rows": [{"domain": "host_registry", "row_count": 0, "data_hash": ")" +
                               std::string(64, '0') + R"(", "calculated_at": ""}]})");
  EXPECT_EQ(importRelaySyncChecksumRows(app_, ctx(), peerRows, a_), 1);
  EXPECT_EQ(since(), "host_registry|t");
  Json doc = relaySyncChecksumsPayload(app_, ctx(), Json::object());
  // The first 36 characters end inside the key mismatch_since, so this checks that the domain
  // comes first and carries a start, without depending on the time itself.
  EXPECT_EQ(text(doc["mismatched_domains"]).substr(0, 36), R"([{"domain":"host_registry","mismatch)");
  // The start belongs to the differing domain alone; the domains that agree must not have the key
  // at all.
  for (const Json& d : doc["domains"].as_array()) {
    if (d.find("domain")->as_string() == "host_registry") {
      EXPECT_EQ(d.find("status")->as_string(), "mismatch");
      EXPECT_TRUE(d.find("mismatch_since")->as_string().ends_with("+00:00")) << text(d);
    } else {
      EXPECT_FALSE(d.contains("mismatch_since")) << text(d);
    }
  }
  EXPECT_TRUE(needsAttention());
  // Repaired: both relays' rows agree, the start is forgotten.
  execSQL(app_, "DELETE FROM network_nodes WHERE node_id = 'n1'");
  // Both sides are recomputed after the row is gone. Refreshing a_ alone would leave b_'s old row,
  // which still counts n1, and the mismatch would stay.
  refreshRelaySyncSelfChecksumRows(app_, ctx(), a_, {"host_registry"});
  refreshRelaySyncSelfChecksumRows(app_, ctx(), b_, {"host_registry"});
  EXPECT_EQ(since(), "");
  doc = relaySyncChecksumsPayload(app_, ctx(), Json::object());
  EXPECT_EQ(text(doc["overall_status"]), "\"match\"");
  EXPECT_EQ(text(doc["mismatched_domains"]), "[]");
  EXPECT_FALSE(needsAttention());
  // A mismatch that comes back is a new one.
  execSQL(app_,
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
          " base_url, status) VALUES ('n2', 'storage', 'o', 'o', 'k', 'https://n2.example', 'active')");
  // This time a_ sees the new row and b_ does not. The flag is f, so the earlier start, set back
  // by 31 minutes, was not taken up again.
  refreshRelaySyncSelfChecksumRows(app_, ctx(), a_, {"host_registry"});
  EXPECT_EQ(since(), "host_registry|f");
}

// Gives the app an observability state, which the other tests do without because they call the
// unforced refresh.
TEST_F(RelayChecksums, ForcedRefreshesAreSharedAndBounded) {
  app_.observability = newState();
  // The trigger adds one line for each row inserted or updated, so the count shows how many
  // domains were really computed. Counting the checksum rows would not do, since computing a
  // domain again replaces its row.
  execSQL(app_,
          "CREATE TABLE checksum_writes (n bigint);"
          " CREATE FUNCTION note_checksum_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
          " INSERT INTO checksum_writes VALUES (1); RETURN NEW; END $$;"
          " CREATE TRIGGER checksum_write AFTER INSERT OR UPDATE ON relay_sync_checksums"
          " FOR EACH ROW EXECUTE FUNCTION note_checksum_write()");
  auto writes = [&] { return rowsText(*app_.hotPool(), "SELECT count(*) FROM checksum_writes"); };
  env_.set("RELAY_SYNC_CHECKSUM_FORCE_MIN_INTERVAL", "2s");
  // Eight callers at once: one computation of the 18 domains.
  std::vector<std::thread> callers;
  // Without sharing, eight callers would write 8 x 18 = 144 rows. The threads are joined before
  // counting, so no write is still under way.
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { (void)refreshRelaySyncSelfChecksumRowsForced(app_, ctx(), a_, {}); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(writes(), "18");
  // Rows younger than the interval are kept, for any domain list.
  EXPECT_FALSE(refreshRelaySyncSelfChecksumRowsForced(app_, ctx(), a_, {}));
  // A shorter domain list is no way round the interval: ttx was computed a moment ago with the
  // rest.
  EXPECT_FALSE(refreshRelaySyncSelfChecksumRowsForced(app_, ctx(), a_, {"ttx"}));
  EXPECT_EQ(writes(), "18");
  // A domain this node has no row of yet is computed at once.
  execSQL(app_, "DELETE FROM relay_sync_checksums WHERE domain = 'wallets'");
  // Adds two writes, 18 to 20: the missing wallets row lets the request through, and ttx is then
  // computed with it although its row is still young.
  EXPECT_TRUE(refreshRelaySyncSelfChecksumRowsForced(app_, ctx(), a_, {"wallets", "ttx"}));
  EXPECT_EQ(writes(), "20");
  // Just longer than the 2s interval set above, so the next forced refresh is allowed. It computes
  // the one domain named, giving 21.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(refreshRelaySyncSelfChecksumRowsForced(app_, ctx(), a_, {"ttx"}));
  EXPECT_EQ(writes(), "21");
}

// Of the mismatched domains, only those a computation here could settle are
// computed again: none while every peer that differs holds fewer rows (a
// replica that only lags behind this node), so a lagging peer costs this
// node no recomputation of its tables.
TEST_F(RelayChecksums, ADomainIsComputedAgainHereOnlyWhenAPeerThatDiffersHoldsAtLeastAsManyRows) {
  // This id is not among the configured peers, yet its rows are compared too: the blocks case
  // comes out true only because of its 12 rows against 10 here.
  const std::string c = "peer-c";
  struct Case {
    std::string domain;
    int64_t own;   // -1: no row of this node's
    int64_t b, c;  // the peers' counts, each with a hash of its own
    bool again;
  } cases[] = {
      {"ttx", 30000, 29000, 25000, false},  // both peers lag
      {"wallets", 40, 40, 40, true},        // as many rows, another hash
      {"blocks", 10, 9, 12, true},          // one peer ahead
      {"rounds", -1, 5, 5, true},           // nothing of this node's yet
      {"zk_blocks", 7, 7, 7, false},        // the same count and hash everywhere
  };
  Names mismatched, expected;
  for (const auto& k : cases) {
    if (k.own >= 0) row(k.domain, a_, k.own, "own");
    // Each relay's hash is otherwise its own, so equal counts still differ. For zk_blocks all
    // three share one hash, and the domain is still handed over as mismatched, so the function has
    // to compare the rows itself and not trust the list.
    const bool same = k.domain == "zk_blocks";
    row(k.domain, b_, k.b, same ? "own" : "b");
    row(k.domain, c, k.c, same ? "own" : "c");
    mismatched.push_back(k.domain);
    if (k.again) expected.push_back(k.domain);
  }
  // The list is passed in name order and the result is expected in name order, while the cases
  // stand in an order that is easier to read.
  std::sort(mismatched.begin(), mismatched.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(relayChecksumDomainsToRecompute(app_, ctx(), a_, mismatched), expected);
  EXPECT_EQ(relayChecksumDomainsToRecompute(app_, ctx(), a_, {}), Names{});
}

TEST_F(RelayChecksums, APeerSuppliesOnlyItsOwnRows) {
  // Two of the six entries may be stored. An empty peer_id is taken as the sender's, and a count
  // given as text is accepted. The others are refused in turn for naming a third relay, for an
  // empty hash, for an unreadable time and for not being an object.
  const Json answer = parsed(R"({"rows": [
      {"domain": "ttx", "peer_id": "", "row_count": 3, "data_hash": "h1", "calculated_at": "2026-12-01T10:00:00Z"},
      {"domain": "wallets", "peer_id": ")" +
                             b_ + R"(", "row_count": "4", "data_hash": "h2", "calculated_at": ""},
      {"domain": "peers", "peer_id": "third-relay", "row_count": 1, "data_hash": "h3"},
      {"domain": "zk_blocks", "row_count": 1, "data_hash": ""},
      {"domain": "zk_coupons", "row_count": 1, "data_hash": "h5", "calculated_at": "not a time"},
      "not a row"]})");
  EXPECT_EQ(importRelaySyncChecksumRows(app_, ctx(), answer, b_), 2);
  // The last column asks whether the sent time was kept: t for ttx, and f for wallets, which sent
  // an empty time.
  EXPECT_EQ(rowsText(*app_.hotPool(), "SELECT domain, peer_id = '" + b_ +
                                          "', row_count, data_hash, calculated_at = '2026-12-01T10:00:00Z'"
                                          " FROM relay_sync_checksums ORDER BY domain"),
            "ttx|t|3|h1|t;wallets|t|4|h2|f");
  // "rows" has to be an array; an object imports nothing and raises no error.
  EXPECT_EQ(importRelaySyncChecksumRows(app_, ctx(), parsed(R"({"rows": {}})"), b_), 0);
  // A row is accepted if it names no peer or the sending peer, with spaces around either name
  // ignored.
  struct Case {
    const char* row;
    const char* peer;
    bool want;
  } cases[] = {{"", "b", true}, {" b ", "b", true}, {"c", "b", false}, {"b", " b", true}};
  for (const auto& c : cases)
    EXPECT_EQ(relayShouldImportRemoteChecksumRow(c.row, c.peer), c.want) << c.row << "/" << c.peer;
}

TEST_F(RelayChecksums, DocumentVerdicts) {
  row("ttx", a_, 12, "ab");
  row("ttx", b_, 12, "cd");  // equal counts, different hashes
  row("wallets", a_, 2, "ee");
  row("wallets", b_, 2, "ee");           // agree
  row("zk_blocks", a_, 0, "ff");         // one relay only
  row("peer_registry", "gone", 1, "x");  // not a sync peer
  Json doc = relaySyncChecksumsPayload(app_, ctx(), Json::object());
  // ttx differs and zk_blocks is unknown; the mismatch outranks the unknown in the overall
  // verdict.
  EXPECT_EQ(text(doc["overall_status"]), "\"mismatch\"");
  // Six rows were written, and the one from "gone" is filtered out. Its domain therefore does not
  // appear in missing or in the statuses below either.
  EXPECT_EQ(doc["rows"].as_array().size(), 5u);
  EXPECT_EQ(text(doc["missing"]), R"(["zk_blocks_peer_checksum"])");
  std::map<std::string, std::string> status;
  for (const Json& d : doc["domains"].as_array())
    status[d.find("domain")->as_string()] = d.find("status")->as_string();
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"ttx", "mismatch"}, {"wallets", "match"}, {"zk_blocks", "unknown"}}));
  // Rows are sorted by domain and then peer, so this is a_'s row for ttx. Its hash is too short to
  // be cut and comes back whole, and max_updated_at is null because row() never sets it.
  Json first = doc["rows"].as_array()[0];
  EXPECT_EQ(first["hash_short"].as_string(), "ab");
  EXPECT_TRUE(first["max_updated_at"].is_null());
  EXPECT_TRUE(first["calculated_at"].as_string().ends_with("+00:00"));
  EXPECT_FALSE(doc.contains("reason"));

  // One relay's row is left, with nothing to compare it to. The verdict must fall to "unknown" and
  // not stay at "match".
  execSQL(app_, "DELETE FROM relay_sync_checksums WHERE domain <> 'zk_blocks'");
  doc = relaySyncChecksumsPayload(app_, ctx(), Json::object());
  EXPECT_EQ(text(doc["overall_status"]), "\"unknown\"");

  execSQL(app_, "DELETE FROM relay_sync_checksums");
  // The word "yes" does not count as true for this flag, so no event stream is added. The next
  // test sends "1", which does.
  doc = relaySyncChecksumsPayload(app_, ctx(), parsed(R"({"include_event_stream": "yes"})"));
  EXPECT_EQ(text(doc["overall_status"]), "\"unknown\"");
  EXPECT_EQ(text(doc["reason"]), "\"no_checksum_rows\"");
  EXPECT_EQ(text(doc["missing"]), R"(["checksum_rows"])");
  EXPECT_FALSE(doc.contains("event_stream"));
}

// The event log is another table and is untouched by the drop. An empty log still yields a
// checksum, so the key must be present.
TEST_F(RelayChecksums, AMissingTableIsReportedWithTheEventStreamStillComputed) {
  execSQL(app_, "DROP TABLE relay_sync_checksums");
  Json doc = relaySyncChecksumsPayload(app_, ctx(), parsed(R"({"include_event_stream": "1"})"));
  EXPECT_EQ(text(doc["reason"]), "\"relay_sync_checksums_missing\"");
  EXPECT_EQ(text(doc["missing"]), R"(["relay_sync_checksums"])");
  EXPECT_TRUE(doc.contains("event_stream"));
}

// Covers the default, the upper bound and numbers sent as text. The fifth case shows that an
// unreadable "limit" is not replaced by a good "max_events".
TEST_F(RelayChecksums, EventStreamLimits) {
  struct Case {
    const char* request;
    int64_t want;
  } cases[] = {{"{}", 10000},
               {R"({"limit": 0})", 10000},
               {R"({"limit": "many"})", 10000},
               {R"({"max_events": 50})", 50},
               {R"({"limit": "x", "max_events": 50})", 10000},
               {R"({"limit": 250000})", 100000},
               {R"({"limit": "7"})", 7}};
  for (const auto& c : cases) EXPECT_EQ(relaySyncChecksumLimit(parsed(c.request)), c.want) << c.request;
}

TEST_F(RelayChecksums, EventStreamHashesTheLogInItsOrder) {
  auto sum = [&](const char* request) {
    auto r = relaySyncChecksum(app_, ctx(), parsed(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  };
  Json empty = sum("{}");
  // The SHA-256 of no bytes at all: an empty log is a valid, complete stream and not an error.
  EXPECT_EQ(empty["value"].as_string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text(empty["events_count"]), "0");
  EXPECT_EQ(text(empty["complete"]), "true");
  EXPECT_EQ(empty["last_event_id"].as_string(), "");

  // Empties the log and writes the events in the order given. The time comes from the digit in the
  // id, so e2 happens at 10:00:02 with payload hash he2; ids must therefore be one letter and one
  // digit.
  auto insert = [&](std::initializer_list<const char*> ids) {
    execSQL(app_, "DELETE FROM relay_sync_events");
    for (const char* id : ids)
      execSQL(app_, std::string("INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id,"
                                " occurred_at, payload_hash, origin_node_id, origin_signature) VALUES ('") +
                        id + "', 't', 'e', 'x', '2026-12-01 10:00:0" + (id[1]) + "+00', 'h" + id +
                        "', 'o', 's')");
  };
  insert({"e1", "e2", "e3"});
  Json forward = sum("{}");
  // Same events with the same times, written in another order. The value must not depend on the
  // order of insertion.
  insert({"e3", "e1", "e2"});
  Json backward = sum("{}");
  EXPECT_EQ(forward["value"].as_string(), backward["value"].as_string());
  // Each event gives 3 bytes for the id with its zero and 4 for the hash with its zero, so three
  // events make 21. The length is stated because the string would otherwise end at the first zero.
  EXPECT_EQ(forward["value"].as_string(),
            platform::crypto::sha256Hex(std::string("e1\0he1\0e2\0he2\0e3\0he3\0", 21)));
  // A log of exactly the limit is complete: the query asks for a fourth row and gets none.
  Json exact = sum(R"({"limit": 3})");
  EXPECT_EQ(text(exact["complete"]), "true");
  EXPECT_EQ(text(exact["truncated"]), "false");
  // The third event is seen but not hashed, so the last id and the count describe the two that
  // were.
  Json cut = sum(R"({"limit": 2})");
  EXPECT_EQ(text(cut["truncated"]), "true");
  EXPECT_EQ(text(cut["complete"]), "false");
  EXPECT_EQ(cut["last_event_id"].as_string(), "e2");
  EXPECT_EQ(text(cut["events_count"]), "2");
  // A different time that changes the order changes the value.
  execSQL(app_, "UPDATE relay_sync_events SET occurred_at = '2026-12-01 09:00:00+00' WHERE event_id = 'e3'");
  // The times are not hashed themselves. e3 now comes first, and it is the new order e3, e1, e2
  // that gives another value.
  EXPECT_NE(sum("{}")["value"].as_string(), forward["value"].as_string());
}

}  // namespace
}  // namespace meshd::observability
