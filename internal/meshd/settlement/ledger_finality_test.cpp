/*
 * Checks the quorum rule, the hash comparison and the text list on hand-written JSON, then the
 * whole status block against a real database. The database tests share a fixture that clears the
 * environment switches, inserts memberships, peers and certificates, and runs the block on a
 * freshly prepared status. Later tests cover the plan of the open-round query and hold the cheaper
 * ways of reading the tables against the exact one, state by state.
 */
#include "meshd/settlement/ledger_finality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "meshd/frame/relay_values.h"
#include "meshd/settlement/settlement_test_support.h"
#include "platform/json/writer.h"

namespace meshd::settlement {
namespace {

using namespace test_support;

// Gives JSON as text for comparisons and failure messages; the marker avoids dereferencing a
// failed dump.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// --- the quorum rule and the hash comparison, without a database -------------

TEST(LedgerQuorumRule, EachRowDecides) {
  // A fixed clock makes the ages exact: with the grace of 90 used below, the earliest last-seen
  // time that still counts is 999910.
  const int64_t now = 1'000'000;
  // An empty age means that the row must not carry "last_seen_age_sec" at all, which differs from
  // an age of 0.
  struct Case {
    std::string label, row;
    bool available;
    std::string source;
    std::optional<int64_t> age;
  };
  // The rows with "ok" and "unknown" show that a good ping status alone is not enough once the
  // verify status is a bad word: they are judged by age, 1000000 - 999940 = 60 being inside the
  // grace and 91 outside. The row seen at 1000005 has the age -5, which is recorded though the
  // peer is refused.
  std::vector<Case> cases = {
      {"current", R"({"status":"OK","verify_status":""})", true, "current", {}},
      {"verified", R"({"status":"synced","verify_status":"Verified"})", true, "current", {}},
      {"verified is no ping status",
       R"({"status":"verified","verify_status":"ok"})",
       false,
       "unavailable",
       {}},
      {"not a member", R"({"status":"ok","quorum_member":false})", false, "not_member", {}},
      {"member text false", R"({"status":"ok","quorum_member":"FALSE"})", false, "not_member", {}},
      {"member text unreadable", R"({"status":"ok","quorum_member":"maybe"})", true, "current", {}},
      {"seen 60 s ago", R"({"status":"ok","verify_status":"unknown","last_seen_unix":999940})", true,
       "last_seen_grace", 60},
      {"seen at the grace", R"({"status":"down","last_seen_unix":999910})", true, "last_seen_grace", 90},
      {"seen 91 s ago", R"({"status":"ok","verify_status":"unknown","last_seen_unix":999909})", false,
       "unavailable", 91},
      {"seen in the future", R"({"status":"down","last_seen_unix":1000005})", false, "unavailable", -5},
      {"never seen", R"({"status":"unknown","last_seen_unix":0})", false, "unavailable", {}},
  };
  for (const auto& c : cases) {
    // Each row is judged alone in its array, so the returned count is simply 1 or 0.
    Json rows = Json::array();
    rows.push_back(parseJSON(c.row));
    EXPECT_EQ(ledgerQuorumAvailable(rows, now, 90), c.available ? 1 : 0) << c.label;
    // Read after the call, because the function writes its findings into the rows it was given.
    const Json& row = rows.as_array()[0];
    EXPECT_EQ(frame::member(row, "quorum_available"), Json(c.available)) << c.label;
    EXPECT_EQ(frame::member(row, "quorum_availability_source"), Json(c.source)) << c.label;
    if (c.age)
      EXPECT_EQ(frame::member(row, "last_seen_age_sec"), Json(*c.age)) << c.label;
    else
      EXPECT_FALSE(row.contains("last_seen_age_sec")) << c.label;
  }
}

// The rows are given with their availability already set, so this tests the comparison apart from
// the quorum rule.
TEST(LedgerHashMismatch, OnlyAvailableMembersAtAHeightCount) {
  struct Case {
    std::string label, rows, want;
  };
  // The four characters after the first 12 differ from the rest, so the expected texts also prove
  // where a hash is cut.
  const std::string a = "aaaaaaaaaaaaXXXX", b = "bbbbbbbbbbbbYYYY";
  // The extra text is appended after the standard keys. Where it repeats "quorum_available", the
  // object holds that key twice, and the "unavailable" case relies on the parser letting the later
  // value win.
  auto row = [](std::string hash, int height, std::string extra = "") {
    return R"({"quorum_available":true,"ledger_height":)" + std::to_string(height) + R"(,"ledger_hash":")" +
           hash + "\"" + extra + "}";
  };
  // The disagreeing pairs are listed with b first while the expected text starts with a, which
  // shows that the result is sorted and not in row order. The other rows each remove one condition
  // for a comparison: same height, positive height, a hash, membership or availability.
  std::vector<Case> cases = {
      {"agree", "[" + row(a, 7) + "," + row(a, 7) + "]", ""},
      {"differ at 7", "[" + row(b, 7) + "," + row(a, 7) + "]", "aaaaaaaaaaaa,bbbbbbbbbbbb@7"},
      {"different heights", "[" + row(b, 6) + "," + row(a, 7) + "]", ""},
      {"height 0", "[" + row(b, 0) + "," + row(a, 0) + "]", ""},
      {"empty hash", "[" + row("", 7) + "," + row(a, 7) + "]", ""},
      {"non-member", "[" + row(b, 7, R"(,"quorum_member":"0")") + "," + row(a, 7) + "]", ""},
      {"unavailable", "[" + row(b, 7, R"(,"quorum_available":false)") + "," + row(a, 7) + "]", ""},
      {"available as text", "[" + row(b, 7, R"(,"quorum_available":"true")") + "," + row(a, 7) + "]",
       "aaaaaaaaaaaa,bbbbbbbbbbbb@7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ledgerPeerHashMismatch(parseJSON(c.rows)), c.want) << c.label;
}

TEST(RelayStringSlice, TextsStayOthersByTheirText) {
  // All elements are texts, so the padding around "a" survives.
  EXPECT_EQ(relayStringSlice(parseJSON(R"([" a ","b"])")), (frame::TextList{" a ", "b"}));
  // The number 7 switches the whole list to the other treatment: the same " a " is now trimmed,
  // and the empty text and the null drop out.
  EXPECT_EQ(relayStringSlice(parseJSON(R"([" a ",7,"",null])")), (frame::TextList{"a", "7"}));
  // A bare text is not taken as a list of one.
  EXPECT_TRUE(relayStringSlice(parseJSON(R"("a")")).empty());
}

// --- the block over a database -------------------------------------------------

class LedgerFinalityTest : public SettlementDBTest {
 protected:
  // Clears the switches after the base set-up, so that settings of the machine running the tests
  // cannot change a verdict. With the grace unset, the default of 90 seconds applies.
  void SetUp() override {
    SettlementDBTest::SetUp();
    env_.set("RELAY_PUBLIC_URL", kSelf);
    env_.unset("KNOWN_PEERS");
    for (auto key : {"RELAY_LEDGER_PRODUCTION_FINALITY", "RELAY_LEDGER_CERTIFIED_WRITES",
                     "RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "RELAY_LEDGER_QUORUM_REQUIRED",
                     "RELAY_LEDGER_PEER_HEALTH_GRACE"})
      env_.unset(key);
  }

  Json block(LedgerTableReads reads = LedgerTableReads::ExactCounts) {
    // Stands for the status a caller prepares. Values such as "pending-only" and "not_enabled" are
    // expected back unchanged wherever the block has no reason to replace them.
    Json status = Json::obj({{"ok", true},
                             {"status", "foundation_only"},
                             {"ledger_status", "foundation_only"},
                             {"financial_writes", "pending-only"},
                             {"writes_applied_to_money", false},
                             {"financial_quorum_production_mode", "not_enabled"}});
    // The callback writes a plain marker, so the presence of "latest_certificate" shows whether it
    // was called.
    populateRelayLedgerFinality(
        app_, ctx(), status,
        [](frame::App&, const platform::Context&, Json& s) { s["latest_certificate"] = "written"; }, reads);
    return status;
  }

  // The hash is made from the quorum, so 2 gives 'm2' and two epochs with the same quorum share
  // it. The relay list is pasted between single quotes and must not contain one.
  void membership(int quorum, const std::string& relaysJSON) {
    exec(
        "INSERT INTO network_membership_epochs (membership_hash, status, quorum_required, active_relays_json)"
        " VALUES ('m" +
        std::to_string(quorum) + "', 'active', " + std::to_string(quorum) + ", '" + relaysJSON + "')");
  }
  // The last argument is an SQL expression pasted without quotes, so NULL or "now() - interval
  // ..." can be passed. The verify status follows from the ping status: "verified" for "ok",
  // otherwise empty.
  void peer(const std::string& id, const std::string& url, const std::string& status, int height,
            const std::string& hash, const std::string& seen = "NULL") {
    exec(
        "INSERT INTO relay_sync_peer_state (peer_id, base_url, last_ping_status, verify_status, "
        "ledger_height,"
        " ledger_hash, last_seen_at) VALUES ('" +
        id + "', '" + url + "', '" + status + "', '" + (status == "ok" ? "verified" : "") + "', " +
        std::to_string(height) + ", '" + hash + "', " + seen + ")");
  }
  // Height 7 gives the hash 'h7'; the round id is the same for every certificate and needs no row
  // in ledger_rounds here.
  void certificate(int height) {
    exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (" +
         std::to_string(height) + ", 'r', 'h" + std::to_string(height) + "')");
  }

  // The membership lists below name this same address, which is how this node is one of their
  // relays.
  static constexpr const char* kSelf = "https://relay-a.example";
};

TEST_F(LedgerFinalityTest, FoundationWithoutCertificates) {
  // No rows are inserted, so this shows the block over a database that has its tables but no
  // ledger data.
  Json s = block();
  EXPECT_EQ(s["status"], Json("foundation_only"));
  EXPECT_EQ(s["ledger_status"], Json("foundation_only"));
  EXPECT_EQ(s["finality"], Json("foundation"));
  // This is the value prepared by the fixture: without the production switch and without a fault
  // the block does not touch it.
  EXPECT_EQ(s["financial_writes"], Json("pending-only"));
  EXPECT_EQ(s["counts"].size(), 19u);
  EXPECT_EQ(s["counts"]["ledger_certificates"], Json(0));
  EXPECT_EQ(s["mempool_pending"], Json(0));
  EXPECT_TRUE(s["open_round"].is_null());
  EXPECT_EQ(s["rejected_intents_24h"], Json(0));
  // Without a certificate the callback must not run.
  EXPECT_FALSE(s.contains("latest_certificate"));
  EXPECT_FALSE(s.contains("missing_tables"));
  // No membership epoch: the fallback, with this node as the only relay, current.
  EXPECT_EQ(s["membership"]["status"], Json("fallback"));
  EXPECT_TRUE(s["membership_epoch"].is_null());
  EXPECT_EQ(s["quorum_required"], Json(2));
  ASSERT_EQ(s["peer_ledger"].size(), 1u);
  EXPECT_EQ(s["peer_ledger"].as_array()[0]["quorum_availability_source"], Json("current"));
  // One relay is available where two are required, yet the verdict stays "foundation_only", since
  // the quorum is weighed only under the production switch.
  EXPECT_EQ(s["quorum_available"], Json(1));
}

TEST_F(LedgerFinalityTest, MissingTableBlocksButTheRestIsFilled) {
  // The tables are dropped in the reverse of their listed order; the expected text shows that the
  // report follows the list.
  exec("DROP TABLE settlement_apply_log; DROP TABLE ledger_runtime_state");
  Json verdict = block(LedgerTableReads::VerdictOnly);
  EXPECT_EQ(verdict["status"], Json("blocked"));
  EXPECT_EQ(text(verdict["missing_tables"]), R"(["ledger_runtime_state","settlement_apply_log"])");
  Json s = block();
  EXPECT_EQ(s["status"], Json("blocked"));
  EXPECT_EQ(s["financial_writes"], Json("blocked"));
  EXPECT_EQ(text(s["missing_tables"]), R"(["ledger_runtime_state","settlement_apply_log"])");
  // 19 tables less the 2 dropped; a missing table has no entry rather than a count of 0.
  EXPECT_EQ(s["counts"].size(), 17u);
  EXPECT_TRUE(s.contains("membership"));
  EXPECT_EQ(s["peer_ledger"].size(), 1u);
  // The early return for missing tables comes after membership and peers, which are therefore
  // present, but before the certificate step that could change this.
  EXPECT_EQ(s["finality"], Json("foundation"));
}

TEST_F(LedgerFinalityTest, ShadowWithCertificatesAndAgreeingPeers) {
  membership(2, R"(["https://relay-a.example","https://relay-b.example"])");
  certificate(1);
  // The committed round must be passed over, which leaves 'open' as the one to report.
  exec(
      "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, status) VALUES"
      " ('old', 1, 'p1', 'committed'), ('open', 2, 'p2', 'proposed');"
      "INSERT INTO ledger_rejected_intents (intent_id) VALUES ('x')");
  // This address ends in a slash while the membership entry does not. Both must be taken for the
  // same relay, or the expected quorum of 2 would not be reached.
  peer("a", "https://relay-a.example/", "ok", 1, "h1");
  peer("b", "https://relay-b.example", "ok", 1, "h1");
  // Reports another hash at the same height, which would break the ledger if this peer were a
  // member.
  peer("c", "https://relay-c.example", "ok", 1, "other");
  Json s = block();
  EXPECT_EQ(s["status"], Json("shadow_ok"));
  EXPECT_EQ(s["finality"], Json("shadow"));
  EXPECT_EQ(s["latest_certificate"], Json("written"));
  // The value depends on the clock, so just its type is checked.
  EXPECT_TRUE(s["last_certificate_age_sec"].is_int()) << text(s);
  EXPECT_EQ(s["quorum_available"], Json(2));
  EXPECT_EQ(s["open_round"]["round_id"], Json("open"));
  EXPECT_EQ(s["rejected_intents_24h"], Json(1));
  // relay-c is no member: its other hash does not count as a disagreement.
  EXPECT_EQ(s["peer_ledger"].size(), 3u);
  EXPECT_EQ(s["peer_ledger"].as_array()[2]["quorum_member"], Json(false));
  EXPECT_FALSE(s.contains("ledger_hash_mismatch"));
  EXPECT_EQ(s["membership"]["status"], Json("active"));
  // The addresses come back with a trailing slash, although they were stored without one.
  EXPECT_EQ(text(s["active_relays"]), R"(["https://relay-a.example/","https://relay-b.example/"])");
}

TEST_F(LedgerFinalityTest, DisagreeingPeersBreakTheLedger) {
  membership(2, R"(["https://relay-a.example","https://relay-b.example"])");
  certificate(7);
  // Both hashes are 16 characters long, so the 12-character forms expected below are really
  // shortened. Both peers are healthy members at height 7, which is what makes the difference
  // count.
  peer("a", "https://relay-a.example", "ok", 7, "aaaaaaaaaaaaaaaa");
  peer("b", "https://relay-b.example", "ok", 7, "bbbbbbbbbbbbbbbb");
  env_.set("RELAY_LEDGER_PRODUCTION_FINALITY", "1");
  Json s = block();
  EXPECT_EQ(s["ok"], Json(false));
  EXPECT_EQ(s["status"], Json("broken"));
  EXPECT_EQ(s["financial_writes"], Json("blocked"));
  EXPECT_EQ(s["ledger_hash_mismatch"], Json("aaaaaaaaaaaa,bbbbbbbbbbbb@7"));
  // The production switch is on, but the hash comparison returns before the switch is read, so the
  // prepared value is still there.
  EXPECT_EQ(s["financial_quorum_production_mode"], Json("not_enabled"));
}

TEST_F(LedgerFinalityTest, ProductionFinalityRules) {
  struct Case {
    std::string label;
    bool certificate;
    int quorum;
    std::string writes, engine, want, reason;
  };
  // The cases follow the order of the checks: each one passes what stopped the case before it and
  // fails at the next, until the last passes them all. In the first two the later switches are on,
  // which shows that they cannot make up for a missing certificate or quorum.
  std::vector<Case> cases = {
      {"no genesis", false, 1, "1", "1", "blocked", "genesis_certificate_missing"},
      {"quorum short", true, 2, "1", "1", "blocked", "quorum_unavailable"},
      {"writes off", true, 1, "0", "1", "shadow_ok", "certified_writes_not_enabled"},
      {"engine off", true, 1, "1", "", "shadow_ok", "certified_apply_engine_unavailable"},
      {"production", true, 1, "1", "1", "production_ok", ""},
  };
  env_.set("RELAY_LEDGER_PRODUCTION_FINALITY", "true");
  for (const auto& c : cases) {
    // Every case starts from empty tables; otherwise the certificate or epoch of an earlier case
    // would decide the next one.
    exec("DELETE FROM ledger_certificates; DELETE FROM network_membership_epochs");
    // No peer rows are inserted, so just this node is available: a quorum of 2 falls short and a
    // quorum of 1 is met.
    membership(c.quorum, R"(["https://relay-a.example","https://relay-b.example"])");
    if (c.certificate) certificate(1);
    env_.set("RELAY_LEDGER_CERTIFIED_WRITES", c.writes);
    env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", c.engine);
    Json s = block();
    EXPECT_EQ(s["status"], Json(c.want)) << c.label;
    EXPECT_EQ(s["ledger_status"], Json(c.want)) << c.label;
    // Without observed peers only this node counts.
    EXPECT_EQ(s["quorum_available"], Json(1)) << c.label;
    // An empty reason marks the production case, where the key must be absent rather than blank.
    if (c.reason.empty()) {
      EXPECT_FALSE(s.contains("reason")) << c.label;
      EXPECT_EQ(s["financial_writes"], Json("enabled")) << c.label;
      EXPECT_EQ(s["financial_quorum_production_mode"], Json("enabled")) << c.label;
      EXPECT_EQ(s["writes_applied_to_money"], Json(true)) << c.label;
      EXPECT_EQ(s["finality"], Json("certified")) << c.label;
    } else {
      EXPECT_EQ(s["reason"], Json(c.reason)) << c.label;
      // Holds for the "shadow_ok" cases too: a healthy verdict does not by itself mean that writes
      // are allowed.
      EXPECT_EQ(s["financial_writes"], Json("blocked")) << c.label;
      EXPECT_EQ(s["financial_quorum_production_mode"], Json("requested")) << c.label;
      EXPECT_EQ(s["writes_applied_to_money"], Json(false)) << c.label;
    }
  }
}

TEST_F(LedgerFinalityTest, RecentlySeenPeerCountsWithinTheGrace) {
  membership(2, R"(["https://relay-a.example","https://relay-b.example"])");
  // A "timeout" is not a current status, so the peer can count only through its last sighting, 60
  // seconds ago and inside the default 90.
  peer("b", "https://relay-b.example", "timeout", 0, "", "now() - interval '60 seconds'");
  Json s = block();
  ASSERT_EQ(s["peer_ledger"].size(), 1u);
  Json row = s["peer_ledger"].as_array()[0];
  EXPECT_EQ(row["quorum_availability_source"], Json("last_seen_grace"));
  // The stored verify status is empty for this peer; the snapshot reports it as "unknown", and so
  // the row cannot pass as current.
  EXPECT_EQ(row["verify_status"], Json("unknown"));
  EXPECT_TRUE(row["hash_short"].is_null());
  EXPECT_TRUE(row["last_observed"].is_string());
  // The same sighting of 60 seconds is now older than the grace. The variable is read on each
  // call, so a second block is enough to see it.
  env_.set("RELAY_LEDGER_PEER_HEALTH_GRACE", "30s");
  EXPECT_EQ(block()["quorum_available"], Json(0));
}

// The newest open round is read through an index of the open rounds alone:
// certified rounds are all committed, and a scan of them grows with the ledger.
TEST_F(LedgerFinalityTest, OpenRoundIsFoundWithoutScanningCommittedRounds) {
  // The 2000 committed rounds are an hour old and so newer than both open ones, which means that a
  // walk back through all rounds by time would pass them first. The rejected round is the newest
  // of all and must be skipped as well. ANALYZE gives the planner real statistics for the plan
  // checked below.
  exec(
      "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, status, created_at)"
      " SELECT 'c' || g, g, 'p' || g, 'committed', now() - interval '1 hour' + g * interval '1 ms'"
      " FROM generate_series(1, 2000) g;"
      "INSERT INTO ledger_rounds (round_id, ledger_height, proposal_hash, status, created_at) VALUES"
      " ('older', 0, 'po', 'proposed', now() - interval '2 hours'),"
      " ('open', 0, 'pn', 'voting', now() - interval '90 minutes'),"
      " ('late', 0, 'pl', 'rejected', now());"
      "ANALYZE ledger_rounds");
  certificate(1);
  // Of the two open rounds, the one from 90 minutes ago wins over the one from 2 hours ago.
  EXPECT_EQ(block()["open_round"]["round_id"], Json("open"));
  // The statement the status runs, planned as the status plans it.
  const std::string plan = q(
      "EXPLAIN (FORMAT TEXT) SELECT round_id, COALESCE(ledger_height, 0), status, created_at::text FROM "
      "ledger_rounds WHERE status NOT IN ('committed', 'rejected', 'expired') "
      "ORDER BY ledger_rounds.created_at DESC LIMIT 1");
  // The explained statement is a copy of the one in ledgerOpenRound, so a change there must be
  // repeated here or this checks a query that is no longer run.
  EXPECT_NE(plan.find("ledger_rounds_open_created_idx"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

// The switches read the verdict without counting rows: in every situation it
// is the whole block but for what the verdict leaves out.
TEST_F(LedgerFinalityTest, VerdictOnlyIsTheBlockWithoutItsCounts) {
  // Must match the keys that populateRelayLedgerFinality writes for exact counts alone, plus
  // "latest_certificate", which one of the two cheaper ways also writes.
  const std::vector<std::string> leftOut = {"counts",
                                            "mempool_pending",
                                            "open_round",
                                            "rejected_intents_24h",
                                            "latest_certificate",
                                            "last_certificate_age_sec"};
  // Reads the block in all three ways over the same database state, compares them and returns the
  // verdict, so that a caller can also check which state it really was.
  auto same = [&](const std::string& label) {
    Json exact = block();
    Json verdict = block(LedgerTableReads::VerdictOnly);
    for (const auto& k : leftOut) EXPECT_FALSE(verdict.contains(k)) << label << " " << k;
    // The expected verdict is derived from the exact block by removing keys, so any other key that
    // differs or is missing shows up in the comparison.
    Json expected = Json::object();
    for (auto& [k, v] : exact.as_object())
      if (std::find(leftOut.begin(), leftOut.end(), k) == leftOut.end()) expected[k] = v;
    // Peers' "last_observed" ages may tick between the two reads.
    for (Json* doc : {&expected, &verdict})
      if ((*doc)["peer_ledger"].is_array())
        for (auto& row : (*doc)["peer_ledger"].as_array()) row.as_object().erase("last_observed");
    EXPECT_EQ(text(verdict), text(expected)) << label;
    // With its head: the same, and the exact block's "latest_certificate" where it has one.
    Json head = block(LedgerTableReads::VerdictWithHead);
    // Blocks without a certificate or with a failed table read have no such key, so it is added
    // just where the exact block has it.
    if (exact.contains("latest_certificate")) expected["latest_certificate"] = exact["latest_certificate"];
    if (head["peer_ledger"].is_array())
      for (auto& row : head["peer_ledger"].as_array()) row.as_object().erase("last_observed");
    for (const auto& k : leftOut) {
      if (k == "latest_certificate") continue;
      EXPECT_FALSE(head.contains(k)) << label << " " << k;
    }
    EXPECT_EQ(text(head), text(expected)) << label;
    return verdict;
  };
  // The states build on one another: rows and switches set for one step stay in force for the next
  // unless they are removed.
  same("foundation");
  certificate(1);
  same("shadow");
  // Two members with different hashes at height 1; the epoch inserted next makes both of them
  // members.
  peer("a", "https://relay-a.example", "ok", 1, "aaaaaaaaaaaaaaaa");
  peer("b", "https://relay-b.example", "ok", 1, "bbbbbbbbbbbbbbbb");
  membership(2, R"(["https://relay-a.example","https://relay-b.example"])");
  env_.set("RELAY_LEDGER_PRODUCTION_FINALITY", "1");
  EXPECT_EQ(same("disagreeing peers")["status"], Json("broken"));
  // Removing the peers ends the disagreement. This node then counts by itself, which meets the
  // quorum of 1 set next.
  exec("DELETE FROM relay_sync_peer_state; DELETE FROM network_membership_epochs");
  membership(1, R"(["https://relay-a.example"])");
  env_.set("RELAY_LEDGER_CERTIFIED_WRITES", "1");
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  EXPECT_EQ(same("production")["financial_writes"], Json("enabled"));
  exec("DELETE FROM ledger_certificates");
  EXPECT_EQ(same("production without genesis")["reason"], Json("genesis_certificate_missing"));
  // Restores the production state, so the unreadable table is the only thing left that can change
  // the verdict.
  certificate(1);
  // A table that cannot be read breaks both, with the database's error.
  exec(
      "ALTER TABLE ledger_apply_log RENAME TO ledger_apply_log_away;"
      " INSERT INTO ledger_apply_log_away (ledger_height, certificate_hash, apply_status) VALUES (1, 'h', "
      "'a');"
      " CREATE VIEW ledger_apply_log AS SELECT * FROM ledger_apply_log_away"
      " WHERE 1 / (ledger_height - ledger_height) = 0");
  // The view keeps the table's name, so the lookup finds it, but reading it divides by zero. That
  // happens only when a row is evaluated, which is why one is inserted; the probe with its LIMIT 1
  // must evaluate that row too. The comparison covers "db_error", so both ways must report the
  // same message.
  Json broken = same("an unreadable table");
  EXPECT_EQ(broken["status"], Json("broken"));
  EXPECT_NE(frame::relayString(broken["db_error"]).find("division by zero"), std::string::npos)
      << text(broken);
}

}  // namespace
}  // namespace meshd::settlement
