// The governance routes and the network overview on running meshd processes:
// dev mode without signatures; the signature-guarded mode with funded voters
// whose envelopes lattix's library signs and the node verifies with the lattix
// program, where the open holds the deposit and a cast takes its power from
// the vote's snapshot; and a node without any database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "vote_requests.h"

#include "meshd/frame/timefmt.h"

namespace meshd_test {
namespace {

using meshd::governance::test_support::signedPayload;
using meshd::governance::test_support::Signer;

using meshd::frame::unixNow;

// The body goes out through dumped, so a value the writer can't encode would be sent as the text
// "<unencodable>" and fail the caller's status check. Nothing is signed here: on a guarded node a
// signed body has to be built first, as signedPost does.
Answer post(const MeshdProcess& node, const std::string& path, const Json& body) {
  return node.request("POST", path, dumped(body), {{"Content-Type", "application/json"}});
}

// Gives "" when error_code is missing or not a string, so a comparison with an expected code fails
// as a plain mismatch. The parsed body is kept in a local because c is a reference taken from it.
std::string errorCode(const Answer& a) {
  const Json body = parseBody(a);
  const Json& c = member(body, "error_code");
  return c.is_string() ? c.as_string() : "";
}

// JSON numbers are read from their text. Anything that is not a number gives -1, which callers
// must keep apart from a real value: the settings revision checks do so by asking for more than 0
// first.
int64_t intOf(const Json& v) {
  return v.is_number_text() ? std::stoll(v.as_number_text()) : -1;
}

// Builds the complete error body, which tests compare as one string with the answer. An extra
// member, another member order or a reworded message therefore fails the test, where errorCode
// would let it pass.
std::string errorAnswer(const std::string& code, const std::string& message) {
  return dumped(Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}));
}

// With mutations on and dev mode on, the node reports "enabled_dev" and takes unsigned posts. The
// map is shared by several tests, so one that needs other switches changes a copy.
const std::map<std::string, std::string> kDevMode = {{"RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1"},
                                                     {"RELAY_GOVERNANCE_DEV_MODE", "1"},
                                                     {"RELAY_SYSTEM_CHAIN_SOURCE", "db"},
                                                     {"RELAY_EARLY_REJECT_ENABLED", "0"}};

// Walks one dev node through open, cast, list, detail and finalize with unsigned requests. The
// steps build on each other: vote-dev-1 gets the one ballot and is the target of the finalize
// cases, while vote-dev-2 stays without casts for the list count and the detail check. Neither
// wallet id has a key or a balance row, since dev mode asks for none.
TEST(GovernanceVoteRoutes, DevModeOpenCastListAndFinalizeTooEarly) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("governance_routes_dev", kDevMode));
  const MeshdProcess& node = db.node();
  const std::string proposer(32, 'P'), voter(32, 'V');

  // A deposit of 1 unit is enough here. On the guarded node a deposit of 5 units for the same kind
  // of vote is refused with GOVERNANCE_DEPOSIT_MISMATCH.
  Answer opened = post(node, "/network/vote/open", settingsVoteBody("vote-dev-1", proposer, "1"));
  ASSERT_EQ(opened.status, 201) << opened.body;
  Json o = parseBody(opened);
  EXPECT_EQ(member(o, "status"), Json("ok"));
  EXPECT_EQ(member(o, "verification_status"), Json("dev_bypass"));
  EXPECT_EQ(member(o, "settlement_status"), Json("dev_bypassed"));
  const Json& vote = member(o, "vote");
  EXPECT_EQ(member(vote, "vote_id"), Json("vote-dev-1"));
  EXPECT_EQ(member(vote, "proposer_wallet_id"), Json(proposer));
  EXPECT_EQ(member(vote, "status"), Json("open"));
  EXPECT_EQ(member(vote, "lifecycle_status"), Json("open"));
  EXPECT_EQ(member(vote, "finalization_mode"), Json("automatic"));
  EXPECT_EQ(member(vote, "verification_status"), Json("dev_bypass"));
  EXPECT_EQ(member(member(vote, "deposit"), "status"), Json("dev_bypassed"));
  EXPECT_EQ(member(member(vote, "deposit"), "amount_units"), Json("1"));
  EXPECT_EQ(member(member(vote, "snapshot"), "source"), Json("dev_bypass"));
  // The returned hash is looked up in the chain table, which proves that the answer names a stored
  // entry and that the entry is the vote's opening.
  const Json& entryHash = member(o, "entry_hash");
  ASSERT_TRUE(entryHash.is_string());
  EXPECT_EQ(db.query("SELECT entry_type FROM system_chain_entries WHERE entry_hash = '" +
                     entryHash.as_string() + "'"),
            "VOTE_OPENED");
  // Nothing was held in dev mode.
  EXPECT_EQ(db.query("SELECT count(*) FROM wallet_balance_holds"), "0");

  // A second vote goes in before the first id is tried again, so the 409 shows that the duplicate
  // check finds an older vote and not just the latest entry.
  ASSERT_EQ(post(node, "/network/vote/open", settingsVoteBody("vote-dev-2", proposer, "1")).status, 201);
  Answer again = post(node, "/network/vote/open", settingsVoteBody("vote-dev-1", proposer, "1"));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(errorCode(again), "GOVERNANCE_VOTE_ALREADY_EXISTS");

  // In dev mode the power comes from the body: 5 units sent, 5 units recorded. The repeat below
  // changes YES to NO and is still a duplicate, so a voter can't change a ballot by casting again.
  Answer cast = post(node, "/network/vote/cast", castBody("vote-dev-1", voter, "YES", "5"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  Json c = parseBody(cast);
  EXPECT_EQ(member(c, "verification_status"), Json("dev_bypass"));
  EXPECT_EQ(member(member(c, "cast"), "voter_id"), Json(voter));
  EXPECT_EQ(member(member(c, "cast"), "power_units"), Json("5"));
  EXPECT_TRUE(member(c, "entry_hash").is_string());
  Answer twice = post(node, "/network/vote/cast", castBody("vote-dev-1", voter, "NO", "5"));
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(errorCode(twice), "GOVERNANCE_DUPLICATE_CAST");

  // The list has every vote whatever the query says.
  Answer list = node.request("GET", "/network/votes?limit=1");
  ASSERT_EQ(list.status, 200) << list.body;
  Json l = parseBody(list);
  EXPECT_EQ(member(l, "source"), Json("system_chain_entries"));
  EXPECT_EQ(member(l, "votes").size(), 2u);
  // The request asked for limit=1, yet both votes come back and the reported limit is 2, the
  // number of votes returned. The node without a database reports 0 in the same way.
  EXPECT_EQ(dumped(member(l, "pagination")), R"({"limit":2,"offset":0,"total":2})");
  EXPECT_EQ(member(l, "mutation_mode"), Json("enabled_dev"));
  EXPECT_EQ(member(l, "verification_status"), Json("dev_bypass"));
  EXPECT_EQ(member(l, "settlement_status"), Json("dev_bypassed"));
  EXPECT_EQ(dumped(member(l, "available_options")), R"(["YES","NO","ABSTAIN","COMPLAINT"])");
  EXPECT_TRUE(member(l, "settings_revision").is_number());
  EXPECT_TRUE(member(l, "server_time").is_string());

  Answer detail = node.request("GET", "/network/votes/vote-dev-1");
  ASSERT_EQ(detail.status, 200) << detail.body;
  Json d = parseBody(detail);
  EXPECT_EQ(member(d, "proposal_id"), Json("vote-dev-1"));
  EXPECT_EQ(member(d, "protocol"), Json("v3"));
  // One cast is on record: the refused NO left nothing behind. While the vote is open there is no
  // tally and the outcome is null.
  EXPECT_EQ(member(d, "casts").size(), 1u);
  EXPECT_TRUE(member(d, "tally").is_null());
  EXPECT_EQ(dumped(member(d, "result_summary")), R"({"outcome":null,"status":"open"})");
  EXPECT_EQ(member(member(d, "finalization"), "status"), Json("open"));
  EXPECT_EQ(member(member(d, "application"), "status"), Json("pending"));
  // The job row's deposit status wins over the vote's own.
  EXPECT_EQ(member(member(d, "deposit"), "status"), Json("locked"));
  // The disposition still tells that the deposit was bypassed, so the two deposit fields are
  // expected to differ: "locked" from the job row and "dev_bypassed" here.
  EXPECT_EQ(member(member(d, "deposit"), "disposition"), Json("dev_bypassed"));
  EXPECT_EQ(member(d, "mutation_mode"), Json("enabled_dev"));
  // A vote without ballots has null for its casts, not an empty array, so a reader of the detail
  // route has to accept both forms.
  Answer noCasts = node.request("GET", "/network/votes/vote-dev-2");
  EXPECT_TRUE(member(parseBody(noCasts), "casts").is_null()) << noCasts.body;

  // An empty id after the slash still reaches the detail route and gets its own message, with
  // status 404. The finalize route answers a blank id with the same message but with 400.
  Answer empty = node.request("GET", "/network/votes/");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, errorAnswer("GOVERNANCE_VOTE_NOT_FOUND", "vote_id is required"));
  Answer unknown = node.request("GET", "/network/votes/vote-none");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, errorAnswer("GOVERNANCE_VOTE_NOT_FOUND", "vote not found"));

  // Each case compares the whole answer body, so the message is checked as well as the status and
  // the code.
  struct FinalizeCase {
    const char* name;
    Json body;
    int status;
    std::string answer;
  };
  // The vote runs for ten days and has one YES of 5 units, which does not settle its result.
  // Finalizing needs either the end of the vote or a result that can no longer change.
  const std::string tooEarly =
      errorAnswer("VOTE_NOT_ENDED", "vote has not reached ends_at and its result is not irreversible");
  // The second case names a real vote in proposal_id and an unknown one in vote_id. Reading
  // vote_id first would give 404, so the 409 proves which field wins. The third case sends two
  // spaces, which count as no id at all.
  for (const auto& f : {
           FinalizeCase{"right after opening", Json::obj({{"vote_id", "vote-dev-1"}}), 409, tooEarly},
           FinalizeCase{"proposal_id wins over vote_id",
                        Json::obj({{"proposal_id", "vote-dev-1"}, {"vote_id", "vote-none"}}), 409, tooEarly},
           FinalizeCase{"no id", Json::obj({{"vote_id", "  "}}), 400,
                        errorAnswer("GOVERNANCE_INVALID_REQUEST", "vote_id is required")},
           FinalizeCase{"unknown vote", Json::obj({{"proposal_id", "vote-none"}}), 404,
                        errorAnswer("GOVERNANCE_VOTE_NOT_FOUND", "vote not found")},
       }) {
    SCOPED_TRACE(f.name);
    Answer a = post(node, "/network/vote/finalize", f.body);
    EXPECT_EQ(a.status, f.status) << a.body;
    EXPECT_EQ(a.body, f.answer);
  }

  // Everything but the proposal type is taken from a body that opens votes elsewhere in this test,
  // and the id is new, so the 400 can be put down to the type.
  Json bad = settingsVoteBody("vote-dev-3", proposer, "1");
  bad["proposal_type"] = "coffee";
  Answer invalid = post(node, "/network/vote/open", bad);
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(errorCode(invalid), "GOVERNANCE_INVALID_REQUEST");
}

// Without a database the read routes still answer 200 with empty content, while the write routes
// answer 503. The process is started directly, without the database fixture, and the chain source
// "db" is taken out of the copied switches.
TEST(GovernanceVoteRoutes, NodeWithoutDatabase) {
  auto env = kDevMode;
  env.erase("RELAY_SYSTEM_CHAIN_SOURCE");
  MeshdProcess node(env);
  ASSERT_TRUE(node.start()) << node.log();

  Answer list = node.request("GET", "/network/votes");
  ASSERT_EQ(list.status, 200) << list.body;
  Json l = parseBody(list);
  EXPECT_EQ(member(l, "source"), Json("system_chain_entries_unavailable"));
  EXPECT_EQ(dumped(member(l, "votes")), "[]");
  EXPECT_EQ(dumped(member(l, "pagination")), R"({"limit":0,"offset":0,"total":0})");
  EXPECT_EQ(node.request("GET", "/network/votes/vote-1").body,
            errorAnswer("GOVERNANCE_VOTE_NOT_FOUND", "vote not found"));
  // This body has no voter, option or proposal, yet open and cast answer 503 and not 400: the
  // store is checked before the fields of the request.
  for (const char* path : {"/network/vote/open", "/network/vote/cast", "/network/vote/finalize"}) {
    SCOPED_TRACE(path);
    Answer a = post(node, path, Json::obj({{"vote_id", "vote-1"}}));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.body, errorAnswer("GOVERNANCE_STORE_UNAVAILABLE", "system chain write store is unavailable"));
  }

  Answer overview = node.request("GET", "/network/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  Json v = parseBody(overview);
  EXPECT_EQ(member(v, "ok"), Json(false));
  EXPECT_EQ(member(member(v, "health"), "ok"), Json(false));
  EXPECT_EQ(dumped(member(v, "legacy")),
            R"({"error_code":"LEGACY_DB_UNAVAILABLE","ok":false,"snapshot_status":"source_unavailable",)"
            R"("source":"relay-db","total_supply_units":"0","wallet_count":0})");
  // These sections stay ok with no error code even though their sources are unavailable. The
  // missing database shows in the legacy section, in the health section and in the top-level ok,
  // so a reader can't judge the node by one section.
  for (const char* section : {"governance", "registry", "blocklist", "availability", "rewards", "billing"}) {
    SCOPED_TRACE(section);
    EXPECT_EQ(member(member(v, section), "ok"), Json(true));
    EXPECT_FALSE(member(v, section).find("error_code"));
  }
  EXPECT_EQ(member(member(v, "registry"), "source"), Json("network_registry_unavailable"));
  EXPECT_EQ(member(member(v, "governance"), "source"), Json("system_chain_entries_unavailable"));
  EXPECT_EQ(member(member(v, "billing"), "billing_source_available"), Json(false));
  EXPECT_EQ(member(member(v, "system"), "status"), Json("bootstrap"));
  // A default Json is null: a node in bootstrap has no genesis entry to name, and the member says
  // so with null.
  EXPECT_EQ(member(member(v, "system"), "genesis_entry_hash"), Json());
}

// A guarded node without a database is not ready for production mutations,
// and one whose settings miss the operator's expectation has no overview.
TEST(GovernanceVoteRoutes, UnreadyGuardedNodeAndUnresolvedSettings) {
  // Dev mode is off and the node gets no database, while the operator expects settings from
  // system_chain_entries. The one process therefore shows both results: mutations reported as
  // disabled, and an overview that is refused.
  MeshdProcess node({{"RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1"},
                     {"RELAY_GOVERNANCE_DEV_MODE", "0"},
                     {"RELAY_SYSTEM_CHAIN_EXPECT_SOURCE", "system_chain_entries"}});
  ASSERT_TRUE(node.start()) << node.log();
  Json l = parseBody(node.request("GET", "/network/votes"));
  EXPECT_EQ(member(l, "mutation_mode"), Json("disabled"));
  EXPECT_EQ(member(l, "verification_status"), Json("disabled"));
  EXPECT_EQ(member(l, "settlement_status"), Json("disabled"));
  // The settings members are left out of the list, not set to null. The votes route still gives
  // its mode fields when the settings can't be resolved, where the overview turns the same failure
  // into a 500.
  EXPECT_FALSE(l.find("settings_revision"));
  EXPECT_FALSE(l.find("settings_hash"));

  Answer overview = node.request("GET", "/network/overview");
  EXPECT_EQ(overview.status, 500) << overview.body;
  Json o = parseBody(overview);
  EXPECT_EQ(member(o, "error_code"), Json("SYSTEM_CHAIN_EXPECT_SOURCE_MISMATCH"));
  EXPECT_TRUE(member(o, "error").is_string());
}

// Fills the registry, blocklist and legacy tables with known rows, opens one vote through the
// route and checks the count each section makes of them. The last part takes one table away to see
// how far a failed read spreads.
TEST(GovernanceVoteRoutes, OverviewCountsTheRegistryVotesAndLegacyTables) {
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("governance_routes_overview", kDevMode));
  std::string sql;
  // Appends one registry row to the shared SQL text. The nodes have the same owner and the same
  // node wallet, so the counts below can't come from counting wallets.
  auto node = [&](const std::string& id, const std::string& type, const std::string& status) {
    sql +=
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
        "base_url,"
        " status) VALUES ('" +
        id + "', '" + type + "', '" + std::string(32, 'o') + "', '" + std::string(32, 'n') +
        "', 'key', 'https://" + id + ".example/', '" + status + "');";
  };
  // Expected from these five rows: 2 relays and 3 storage nodes; 2 active (relay-1, storage-3); 1
  // blocked (relay-2); and 2 pending, because "pending" and "approval_pending" are counted
  // together.
  node("relay-1", "relay", "active");
  node("relay-2", "relay", "blocked");
  node("storage-1", "storage", "pending");
  node("storage-2", "storage", "approval_pending");
  node("storage-3", "storage", "active");
  for (const char* id : {"svc-1", "svc-2"})
    sql += std::string(
               "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type,"
               " base_url, sign_pubkey) VALUES ('") +
           id + "', 'o', 's', 'dns', 'https://s.example/', 'k');";
  // Seven tombstones, one a second later than the other; t1 and t2 block one
  // target, t3 names it too without blocking.
  for (int i = 1; i <= 7; ++i) {
    // Rows 1 to 3 share the target node-x, and rows 4 to 7 name node-4 to node-7. Blocking is set
    // for rows 1, 2 and 5, so the blocked targets are node-x, counted once, and node-5: 2 targets
    // out of 7 active tombstones.
    const std::string target = i <= 3 ? "node-x" : "node-" + std::to_string(i);
    const std::string block = (i <= 2 || i == 5) ? "true" : "false";
    sql +=
        "INSERT INTO network_blocklist_tombstones (tombstone_id, target_type, target_id, action, reason_code,"
        " status, block_future_interaction, created_at) VALUES ('t" +
        std::to_string(i) + "', 'node', '" + target + "', 'blocklist', 'abuse', 'active', " + block +
        ", to_timestamp(" + std::to_string(1800000000 + i) + "));";
  }
  sql += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + std::string(32, 'K') +
         "', 'key'); INSERT INTO minting (receiver, amount) VALUES ('" + std::string(32, 'M') + "', 1500);";
  db.exec(sql);
  ASSERT_EQ(
      post(db.node(), "/network/vote/open", settingsVoteBody("vote-o-1", std::string(32, 'P'), "1")).status,
      201);

  Answer a = db.node().request("GET", "/network/overview");
  ASSERT_EQ(a.status, 200) << a.body;
  Json v = parseBody(a);
  EXPECT_EQ(member(v, "ok"), Json(true)) << a.body;
  EXPECT_EQ(member(v, "network_id"), Json("orvek-mainnet"));
  // The registry reports its mutations as disabled although governance is in "enabled_dev" on the
  // same node: the governance switches don't open the registry's routes.
  EXPECT_EQ(
      dumped(member(v, "registry")),
      R"({"active_nodes":2,"blocked_nodes":1,"mutation_mode":"disabled","nodes_total":5,"ok":true,)"
      R"("pending_nodes":2,"relay_nodes":2,"services_total":2,"source":"network_registry_sql","storage_nodes":3})");
  const Json& blocklist = member(v, "blocklist");
  EXPECT_EQ(dumped(member(blocklist, "active_tombstones")), "7");
  EXPECT_EQ(dumped(member(blocklist, "blocklisted_targets")), "2");
  // The list is cut to five, newest first: t7, t6, t5, t4, t3. So t1 and t2 are missing from it
  // but still count among the 7 active ones. The size is asserted first because the indexes 0 and
  // 4 below rely on it.
  ASSERT_EQ(member(blocklist, "latest").size(), 5u);
  EXPECT_EQ(dumped(member(blocklist, "latest").as_array()[0]),
            R"({"action":"blocklist","created_at":1800000007,"reason_code":"abuse","status":"active",)"
            R"("target_id":"node-7","target_type":"node","tombstone_id":"t7"})");
  EXPECT_EQ(member(member(blocklist, "latest").as_array()[4], "tombstone_id"), Json("t3"));
  const Json& governance = member(v, "governance");
  EXPECT_EQ(member(governance, "source"), Json("system_chain_entries"));
  // The one vote came in through the open route, so it counts in the total and as open, and none
  // is finalized.
  EXPECT_EQ(dumped(member(governance, "votes_total")), "1");
  EXPECT_EQ(dumped(member(governance, "votes_open")), "1");
  EXPECT_EQ(dumped(member(governance, "votes_finalized")), "0");
  EXPECT_EQ(member(governance, "mutation_mode"), Json("enabled_dev"));
  // The supply is the single minting row of 1500. The two wallets are the one with a key row and
  // the one that received the minting, so the count joins both tables. Node owners and the vote's
  // proposer are not part of it.
  EXPECT_EQ(
      dumped(member(v, "legacy")),
      R"({"ok":true,"snapshot_status":"full","source":"relay-db","total_supply_units":"1500","wallet_count":2})");
  // The chain already holds the entry of the opened vote, but the settings source is still the
  // empty fallback: a vote's opening alone does not provide settings.
  EXPECT_EQ(member(member(v, "system"), "source"), Json("system_chain_entries_empty_fallback"));
  EXPECT_EQ(member(member(v, "health"), "ok"), Json(true));

  // A tombstone listing that fails marks the blocklist alone.
  db.exec("ALTER TABLE network_blocklist_tombstones RENAME TO network_blocklist_tombstones_away");
  // The registry's node table is untouched and its section stays ok, while the one failed section
  // is enough to turn the top-level ok and the health to false. This must remain the last step,
  // because the table is not renamed back.
  Json broken = parseBody(db.node().request("GET", "/network/overview"));
  EXPECT_EQ(member(member(broken, "blocklist"), "ok"), Json(false));
  EXPECT_EQ(member(member(broken, "blocklist"), "error_code"), Json("REGISTRY_READ_FAILED"));
  EXPECT_EQ(member(member(broken, "registry"), "ok"), Json(true));
  EXPECT_EQ(member(broken, "ok"), Json(false));
  EXPECT_EQ(member(member(broken, "health"), "ok"), Json(false));
}

// One relay that is its own wallet-ledger primary, with certified apply on,
// a proposer and a voter funded above the wallet minimum; its own relay node
// is kept out of the electorate (a finalized availability score of 0), so the
// wallet group alone decides.
class GuardedVotes : public ::testing::Test {
 protected:
  // Writes the rows before a node runs; each test then calls startNode itself with the mode it
  // needs. The two funded wallets hold 20000 and 15000 QOR, 35000 together, and the percentages
  // the tests rely on come from these numbers. The joined SQL works because fundedVoterRows ends
  // with a semicolon.
  void SetUp() override {
    ASSERT_TRUE(relay_.database());
    certifiedNetworkRows(relay_, relay_, {&relay_}, alice_);
    relay_.exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g');" +
        fundedVoterRows(proposer_, 20000) + fundedVoterRows(voter_, 15000) +
        "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm)"
        " VALUES ('2026-12-01', '" +
        relay_.name + "', 'relay', 'finalized', 0)");
  }
  // The node, by default with its finalizer off: what these tests look at is
  // the routes' own work. Without the job table (and its trigger) when asked.
  ::testing::AssertionResult startNode(bool withJobTable = true, bool finalizer = false) {
    // The trigger sits on the chain table and has to go together with the job table it serves;
    // dropping both before the start lets the node run without jobs from its first request.
    if (!withJobTable) {
      relay_.exec(
          "DROP TRIGGER governance_finalization_jobs_track ON system_chain_entries;"
          "DROP TABLE governance_finalization_jobs");
    }
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = "1";
    env["RELAY_GOVERNANCE_DEV_MODE"] = "0";
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    // With the finalizer on, it could finish an irreversible vote before the test's own finalize
    // request, which would then be answered as a duplicate. Tests that post finalize leave it off.
    env["GOVERNANCE_AUTO_FINALIZE_ENABLED"] = finalizer ? "1" : "0";
    return relay_.start(env);
  }
  // Reads the revision from the running node, so startNode must have succeeded. An overview
  // without a numeric revision, such as an error answer, gives -1.
  int64_t settingsRevision() {
    const Json v = parseBody(relay_.node->request("GET", "/network/overview"));
    return intOf(member(member(v, "system"), "settings_revision"));
  }
  // Opens and casts on its own vote, so the caller just starts the node. The argument is the
  // settlement_status expected from the first successful finalize: "settled" with the job table,
  // "locked" without it.
  void irreversibleYesFinalizesAndAppliesTheSettings(const std::string& settlementStatus);
  // Signs the body for this path and with a new nonce per call, so sending the same body twice is
  // two requests and not a replay. The signer and the wallet named in the body may differ, which
  // is how the tests produce a wallet mismatch.
  Answer signedPost(const std::string& path, const Signer& by, const Json& body) {
    Json signedBody = signedPayload(by, by.wallet, "nonce-governance-routes-" + std::to_string(++nonce_),
                                    unixNow(), body, path);
    return post(*relay_.node, path, signedBody);
  }
  // Gives wallet, units and status joined by "|", or "" when there is no hold, so one string
  // comparison checks the number of holds as well as their content.
  std::string holds() {
    return relay_.q("SELECT wallet_id, amount_units, status FROM wallet_balance_holds ORDER BY hold_id");
  }

  Relay relay_{"governance_routes_", "guarded", 0x71};
  meshd::wallets::test_support::TestWallet alice_ = meshd::wallets::test_support::testWallet(0x72);
  Signer proposer_ = meshd::governance::test_support::signer(0x73);
  Signer voter_ = meshd::governance::test_support::signer(0x74);
  int nonce_ = 0;
};

// The refused opens come first and use the same vote id as the good one. The empty hold list then
// shows that they held nothing, and the later 201 shows that they did not use up the id.
TEST_F(GuardedVotes, OpenHoldsTheDepositAndCastsTakeSnapshotPower) {
  ASSERT_TRUE(startNode());
  // Signed by someone else than the proposer: refused, nothing held.
  Answer stranger = signedPost("/network/vote/open", voter_, settingsVoteBody("vote-g-1", proposer_.wallet));
  // The signature belongs to a known, funded wallet. What is refused is that this wallet differs
  // from the proposer named in the body.
  EXPECT_EQ(stranger.status, 401) << stranger.body;
  EXPECT_EQ(stranger.body, errorAnswer("GOVERNANCE_WALLET_ID_MISMATCH",
                                       "governance signer wallet_id does not match request actor"));
  // This time the proposer signs, so the request gets past the wallet check and fails on the
  // amount: 5 units against the 100000000000 of kSettingsDepositUnits.
  Answer cheap =
      signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-1", proposer_.wallet, "5"));
  EXPECT_EQ(cheap.status, 409) << cheap.body;
  EXPECT_EQ(errorCode(cheap), "GOVERNANCE_DEPOSIT_MISMATCH");
  EXPECT_EQ(holds(), "");

  Answer opened = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << "\n" << relay_.node->log();
  Json o = parseBody(opened);
  EXPECT_EQ(member(o, "verification_status"), Json("verified"));
  EXPECT_EQ(member(o, "settlement_status"), Json("deposit_locked"));
  const Json& deposit = member(member(o, "vote"), "deposit");
  EXPECT_EQ(member(deposit, "status"), Json("locked"));
  EXPECT_EQ(member(deposit, "amount_units"), Json(kSettingsDepositUnits));
  const std::string held = proposer_.wallet + "|" + kSettingsDepositUnits + "|active";
  EXPECT_EQ(holds(), held);
  // The balance cache holds whole tokens and the snapshot holds units: 15000 QOR times 1000000000
  // is 15000000000000 units.
  const Json& voters = member(member(member(o, "vote"), "snapshot"), "eligible_voters");
  EXPECT_EQ(member(member(voters, voter_.wallet), "power_units"), Json("15000000000000"));

  // The same vote id again: refused before any lock, and the first hold stays.
  Answer twice = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-1", proposer_.wallet));
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(errorCode(twice), "GOVERNANCE_VOTE_ALREADY_EXISTS");
  EXPECT_EQ(holds(), held);

  // The body says 1 unit; the snapshot says 15000 QOR.
  Answer cast = signedPost("/network/vote/cast", voter_, castBody("vote-g-1", voter_.wallet, "YES", "1"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  Json c = parseBody(cast);
  EXPECT_EQ(member(member(c, "cast"), "power_units"), Json("15000000000000"));
  EXPECT_EQ(member(c, "verification_status"), Json("verified"));
  // A ballot in another's name, and one by a wallet outside the snapshot.
  Answer forOther = signedPost("/network/vote/cast", voter_, castBody("vote-g-1", proposer_.wallet, "YES"));
  EXPECT_EQ(forOther.status, 401) << forOther.body;
  EXPECT_EQ(errorCode(forOther), "GOVERNANCE_WALLET_ID_MISMATCH");
  // The outsider gets a key row, so its signature can be checked, but no balance. The refusal is
  // therefore 403 from the snapshot and not a signature error.
  const Signer outsider = meshd::governance::test_support::signer(0x75);
  relay_.exec(meshd::governance::test_support::walletKeyRow(outsider));
  Answer notEligible =
      signedPost("/network/vote/cast", outsider, castBody("vote-g-1", outsider.wallet, "NO"));
  EXPECT_EQ(notEligible.status, 403) << notEligible.body;
  EXPECT_EQ(errorCode(notEligible), "GOVERNANCE_VOTER_NOT_ELIGIBLE");
  Answer missing = signedPost("/network/vote/cast", voter_, castBody("vote-none", voter_.wallet, "YES"));
  EXPECT_EQ(missing.status, 404) << missing.body;

  // The read meta of a guarded node that is ready for production mutations.
  Json l = parseBody(relay_.node->request("GET", "/network/votes"));
  // The guarded node without a database reports "disabled" in these three fields; here the
  // database and the certified ledger are present.
  EXPECT_EQ(member(l, "mutation_mode"), Json("signature_guarded"));
  EXPECT_EQ(member(l, "verification_status"), Json("signature_required"));
  EXPECT_EQ(member(l, "settlement_status"), Json("certified_ledger_ready"));
}

// A signed envelope is one request however its signature is written: the
// same open with its signature in upper-case hex, with "0x" or in base64url
// is refused as the replay it is, and only the first deposit is held. The
// registry's signed routes take the same envelope and nonce store.
TEST_F(GuardedVotes, AReEncodedEnvelopeIsAReplay) {
  ASSERT_TRUE(startNode());
  const std::string path = "/network/vote/open";
  // The body is signed once under a fixed nonce and then sent with post. signedPost would give
  // each attempt a new nonce and a new signature, and nothing would be replayed.
  const Json body = signedPayload(proposer_, proposer_.wallet, "nonce-reencoded-1", unixNow(),
                                  settingsVoteBody("vote-r-1", proposer_.wallet), path);
  Answer opened = post(*relay_.node, path, body);
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string held = holds();
  const std::string hex = member(member(body, "signature_envelope"), "signature").as_string();
  std::string upper = hex;
  // Changes just the letters a to f, so "a3f0" becomes "A3F0": other text for the same signature
  // bytes.
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = platform::crypto::hexDecode(hex);
  ASSERT_TRUE(bytes);
  // The first entry is the unchanged text, a plain replay; the other three write the same bytes
  // differently. Nonce, time and vote stay as they were signed.
  for (const std::string& signature :
       {hex, upper, "0x" + hex, meshd::frame::encodeBase64URLRaw(*bytes)}) {
    Json again = body;
    again["signature_envelope"]["signature"] = signature;
    Answer a = post(*relay_.node, path, again);
    EXPECT_EQ(a.status, 409) << a.body;
    // Both reasons hold by now, since the nonce is used and the vote id is taken, so either
    // refusal is accepted. The counts below show that no second hold and no second nonce row came
    // of it.
    EXPECT_TRUE(errorCode(a) == "GOVERNANCE_NONCE_REPLAY" || errorCode(a) == "GOVERNANCE_VOTE_ALREADY_EXISTS")
        << a.body;
  }
  EXPECT_EQ(holds(), held);
  EXPECT_EQ(relay_.q("SELECT count(*) FROM governance_request_nonces WHERE nonce = 'nonce-reencoded-1'"), "1");
}

// YES of the voter (15000 of 35000 QOR) leaves the result open; YES of the
// proposer too makes it irreversible in the wallet group, the only active one,
// so the vote may be finalized before its end, and the passed settings update
// raises the settings revision.
void GuardedVotes::irreversibleYesFinalizesAndAppliesTheSettings(const std::string& settlementStatus) {
  const int64_t before = settingsRevision();
  // Rules out the -1 of a failed read, which would make the later "greater than before" check pass
  // for no reason. A failed ASSERT leaves this helper but not the test that called it, so the
  // caller's own checks still run.
  ASSERT_GT(before, 0);
  ASSERT_EQ(
      signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-2", proposer_.wallet)).status,
      201);
  ASSERT_EQ(signedPost("/network/vote/cast", voter_, castBody("vote-g-2", voter_.wallet, "YES")).status, 201);
  // Finalize is sent unsigned even to the guarded node. With 15000 QOR cast, the 20000 still to
  // come can turn the result, so the answer is 409.
  Answer early = post(*relay_.node, "/network/vote/finalize", Json::obj({{"vote_id", "vote-g-2"}}));
  EXPECT_EQ(early.status, 409) << early.body;
  ASSERT_EQ(signedPost("/network/vote/cast", proposer_, castBody("vote-g-2", proposer_.wallet, "YES")).status,
            201);

  // This request carries vote_id and a signature_envelope, empty as it is, and the answer has the
  // Deprecation and Sunset headers. The repeat below sends proposal_id alone and gets no
  // Deprecation header.
  Answer done = post(*relay_.node, "/network/vote/finalize",
                     Json::obj({{"vote_id", "vote-g-2"}, {"signature_envelope", Json::object()}}));
  ASSERT_EQ(done.status, 200) << done.body << "\n" << relay_.node->log();
  EXPECT_EQ(done.headers.get("Deprecation"), "true");
  EXPECT_EQ(done.headers.get("Sunset"), "Wed, 20 Jan 2027 00:00:00 GMT");
  Json d = parseBody(done);
  EXPECT_EQ(member(member(d, "result"), "status"), Json("passed"));
  EXPECT_EQ(member(member(d, "result"), "outcome"), Json("YES_PASSED"));
  EXPECT_EQ(member(d, "duplicate_noop"), Json(false));
  EXPECT_EQ(member(d, "application_status"), Json("applied")) << done.body;
  EXPECT_EQ(member(d, "settlement_status"), Json(settlementStatus)) << done.body;
  EXPECT_EQ(member(member(d, "finalization"), "status"), Json("finalized"));
  // The vote is finalized ahead of its end, and the answer has to carry the grounds for that as an
  // object.
  EXPECT_TRUE(member(member(d, "finalization"), "early_finality").is_object()) << done.body;
  EXPECT_GT(settingsRevision(), before);
  // Counting the entries on the chain, here and after the repeat, shows that the settings were
  // written once; the revision alone would not tell one update from two.
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'SETTINGS_UPDATE'"), "1");

  // A second finalize changes nothing.
  Answer again = post(*relay_.node, "/network/vote/finalize", Json::obj({{"proposal_id", "vote-g-2"}}));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(member(parseBody(again), "duplicate_noop"), Json(true));
  EXPECT_TRUE(again.headers.get("Deprecation").empty());
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'SETTINGS_UPDATE'"), "1");
}

// With the job table the route runs the job: finalization, application and
// the deposit's settlement (returned to the proposer).
TEST_F(GuardedVotes, IrreversibleYesThroughTheFinalizationJob) {
  ASSERT_TRUE(startNode());
  irreversibleYesFinalizesAndAppliesTheSettings("settled");
  // The job keeps three separate states: the vote's result, the settings update and the deposit.
  // One finalize request brings them all to their end, and the hold turns from active to released.
  EXPECT_EQ(relay_.q("SELECT lifecycle_status, application_status, deposit_status FROM"
                     " governance_finalization_jobs WHERE proposal_id = 'vote-g-2'"),
            "finalized|applied|settled");
  EXPECT_EQ(holds(), proposer_.wallet + "|" + kSettingsDepositUnits + "|released");
}

// Without it the route finalizes and applies itself; the deposit waits.
TEST_F(GuardedVotes, IrreversibleYesInlineWithoutJobTable) {
  ASSERT_TRUE(startNode(false));
  irreversibleYesFinalizesAndAppliesTheSettings("locked");
  // The vote is final and applied, but with no job to settle the deposit the hold stays active.
  EXPECT_EQ(holds(), proposer_.wallet + "|" + kSettingsDepositUnits + "|active");
}

// With the finalizer on, the irreversible YES is finalized and applied with no
// finalize request: the overview shows the higher settings revision.
TEST_F(GuardedVotes, TheFinalizerAppliesWithoutARequest) {
  ASSERT_TRUE(startNode(true, true));
  // Read before the cast, because the finalizer may raise the revision at once after it.
  const int64_t before = settingsRevision();
  ASSERT_EQ(
      signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-6", proposer_.wallet)).status,
      201);
  // The proposer's YES is enough alone: 20000 of 35000 QOR is about 57 percent, and the 15000 left
  // can't overturn it. The voter's YES, about 43 percent, would not do.
  ASSERT_EQ(signedPost("/network/vote/cast", proposer_, castBody("vote-g-6", proposer_.wallet, "YES")).status,
            201);
  int64_t after = before;
  // Polls up to 600 times with pauses of 100 ms, about 60 seconds plus the requests, and stops at
  // the first higher revision. A failed read gives -1 and just leads to another round.
  for (int i = 0; i < 600 && after <= before; ++i) {
    after = settingsRevision();
    if (after <= before) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(after, before) << relay_.node->log();
  Json detail = parseBody(relay_.node->request("GET", "/network/votes/vote-g-6"));
  EXPECT_EQ(member(member(detail, "finalization"), "status"), Json("finalized"));
  EXPECT_EQ(member(member(detail, "application"), "status"), Json("applied"));
}

// A job under another worker's lease: the route makes it due and leaves it
// to that worker, lease and all; once the lease has run out it does the work.
TEST_F(GuardedVotes, FinalizeLeavesAHeldJobToItsWorker) {
  ASSERT_TRUE(startNode());
  ASSERT_EQ(
      signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-5", proposer_.wallet)).status,
      201);
  ASSERT_EQ(signedPost("/network/vote/cast", proposer_, castBody("vote-g-5", proposer_.wallet, "YES")).status,
            201);
  // next_attempt_at is cleared so that a value found there later must come from the finalize
  // request. The lease of ten minutes is long enough not to run out during the test.
  relay_.exec(
      "UPDATE governance_finalization_jobs SET lease_owner = 'another-node', lease_token = 'theirs',"
      " lease_until = now() + interval '10 minutes', next_attempt_at = NULL WHERE proposal_id = 'vote-g-5'");
  Answer queued = post(*relay_.node, "/network/vote/finalize", Json::obj({{"vote_id", "vote-g-5"}}));
  // The status is 202, yet the body has the form of an error answer, so a client has to go by the
  // status or the code and not by "status": "error".
  EXPECT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.body, errorAnswer("FINALIZATION_QUEUED", "automatic finalization queued"));
  // Read in order: the other worker's owner and token are kept, the lease is still running, the
  // job is now due and the vote is still open. The missing VOTE_FINALIZED entry shows that the
  // route did not finalize around the job.
  EXPECT_EQ(relay_.q("SELECT lease_owner, lease_token, lease_until > now(), next_attempt_at IS NOT NULL,"
                     " lifecycle_status FROM governance_finalization_jobs WHERE proposal_id = 'vote-g-5'"),
            "another-node|theirs|t|t|open");
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "0");

  // Moves the end of the lease into the past by the database clock, so there is no wait. Owner and
  // token stay in the row: it is the time that frees the job, and the finished job has no owner.
  relay_.exec(
      "UPDATE governance_finalization_jobs SET lease_until = now() - interval '1 second'"
      " WHERE proposal_id = 'vote-g-5'");
  Answer done = post(*relay_.node, "/network/vote/finalize", Json::obj({{"vote_id", "vote-g-5"}}));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(relay_.q("SELECT lifecycle_status, lease_owner IS NULL FROM governance_finalization_jobs"
                     " WHERE proposal_id = 'vote-g-5'"),
            "finalized|t");
}

// The deposit's hold commits with its vote or not at all: an append the chain
// refuses, and one whose commit fails (its outcome unknown to the route, as
// after a crash between the two), leave neither a hold nor its event behind;
// a hold an earlier open placed for the same vote stays.
TEST_F(GuardedVotes, AFailedAppendLeavesNoHoldWithoutItsVote) {
  ASSERT_TRUE(startNode());
  // Two triggers fail at different moments. The one for vote-g-3 raises during the insert; the one
  // for vote-g-5 is deferred, so the insert succeeds and the commit fails. Both look at the vote
  // id, so other votes get through.
  relay_.exec(
      "CREATE FUNCTION refuse_vote_open() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.entry_type = 'VOTE_OPENED' AND NEW.payload_json -> 'vote' ->> 'vote_id' = 'vote-g-3' THEN"
      " RAISE EXCEPTION 'vote opening refused by the test'; END IF;"
      " RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_vote_open BEFORE INSERT ON system_chain_entries FOR EACH ROW"
      " EXECUTE FUNCTION refuse_vote_open();"
      "CREATE FUNCTION fail_vote_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.entry_type = 'VOTE_OPENED' AND NEW.payload_json -> 'vote' ->> 'vote_id' = 'vote-g-5' THEN"
      " RAISE EXCEPTION 'commit lost in the test'; END IF;"
      " RETURN NEW; END $$;"
      "CREATE CONSTRAINT TRIGGER fail_vote_commit AFTER INSERT ON system_chain_entries"
      " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fail_vote_commit()");
  // Counts the published hold events. A hold and its event have to appear or vanish together, so
  // the test looks at both after each outcome.
  auto holdEvents = [&] {
    return relay_.q("SELECT count(*) FROM relay_outbox WHERE event_type = 'wallet_balance_hold_locked'");
  };
  Answer refused = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-3", proposer_.wallet));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("vote opening refused by the test"), std::string::npos) << refused.body;
  Answer lost = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-5", proposer_.wallet));
  // The route can't know what a failed commit left behind, so the test asks just that it does not
  // report success; the three checks below look at the stored state.
  EXPECT_NE(lost.status, 201) << lost.body;
  EXPECT_EQ(holds(), "");
  EXPECT_EQ(holdEvents(), "0");
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "0");

  // A hold for vote-g-3 that an earlier open placed (before this relay placed
  // holds with their votes) stays where it is.
  relay_.exec(
      "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reason, reference_type,"
      " reference_id, idempotency_key) VALUES ('hold-other', '" +
      proposer_.wallet + "', " + kSettingsDepositUnits +
      ", 'active', 'governance_deposit', 'governance_vote', 'vote-g-3', 'governance:deposit:lock:vote-g-3')");
  // The open now meets an active hold for its own vote id and is refused by the chain again.
  // Dropping its own work must not touch that older row.
  Answer other = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-3", proposer_.wallet));
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(relay_.q("SELECT status FROM wallet_balance_holds WHERE hold_id = 'hold-other'"), "active");

  // A vote the chain takes holds its deposit and publishes the hold with it.
  Answer taken = signedPost("/network/vote/open", proposer_, settingsVoteBody("vote-g-6", proposer_.wallet));
  ASSERT_EQ(taken.status, 201) << taken.body;
  // Looked up by vote id, since the proposer has two holds by now and holds() would list both.
  EXPECT_EQ(relay_.q("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-g-6'"), "active");
  // One event in total: the refused opens published none, and the hold inserted by plain SQL did
  // not pass through the route.
  EXPECT_EQ(holdEvents(), "1");
}

}  // namespace
}  // namespace meshd_test
