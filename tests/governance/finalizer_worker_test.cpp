// The governance finalizer of a running meshd in the signature-guarded mode,
// with votes opened and cast through the signed routes (envelopes signed by
// lattix's library, verified by the lattix program): once the YES is
// irreversible the worker, with no finalize request, finalizes the vote,
// settles the proposer's deposit and applies the settings update, with the
// events in the event log and its totals in /__meshd/health; a delayed
// settings update is scheduled and later activated by the worker alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

int64_t integer(const Json& v) {
  if (v.is_number_text()) return std::stoll(v.as_number_text());
  return -1;
}

// A ten-day settings update of the relay join fee taking effect delaySeconds
// after its finalization.
Json delayedSettingsVote(const std::string& voteID, const std::string& proposer, int64_t delaySeconds,
                         const std::string& fee) {
  Json body = settingsVoteBody(voteID, proposer, kSettingsDepositUnits, fee);
  body["proposal"]["settings"] = Json::obj({{"fees", Json::obj({{"relay_join_fee", fee}})}});
  body["proposal"]["effective_delay_seconds"] = delaySeconds;
  return body;
}

// One relay that is its own wallet-ledger primary with certified apply and
// the finalizer on; the proposer holds the wallet group's majority, so its
// YES alone is irreversible. The relay node itself has no voting power (a
// finalized availability score of 0).
class FinalizerWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.database());
    certifiedNetworkRows(relay_, relay_, {&relay_}, alice_);
    relay_.exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g');" +
        fundedVoterRows(proposer_, 20000) + fundedVoterRows(voter_, 15000) +
        "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm) VALUES"
        " ('2026-12-01', '" +
        relay_.name + "', 'relay', 'finalized', 0)");
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = "1";
    env["RELAY_GOVERNANCE_DEV_MODE"] = "0";
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    env["GOVERNANCE_AUTO_FINALIZE_ENABLED"] = "1";
    ASSERT_TRUE(relay_.start(env));
  }
  Answer signedPost(const std::string& path, const Signer& by, const Json& body) {
    Json signedBody =
        signedPayload(by, by.wallet, "nonce-finalizer-" + std::to_string(++nonce_), unixNow(), body, path);
    return relay_.node->request("POST", path, dumped(signedBody), {{"Content-Type", "application/json"}});
  }
  // Opens the vote and casts the proposer's YES; no finalize request follows.
  void openAndPass(const Json& body) {
    const std::string id = member(body, "vote_id").as_string();
    Answer opened = signedPost("/network/vote/open", proposer_, body);
    ASSERT_EQ(opened.status, 201) << opened.body;
    Answer cast = signedPost("/network/vote/cast", proposer_, castBody(id, proposer_.wallet, "YES"));
    ASSERT_EQ(cast.status, 201) << cast.body;
  }
  std::string job(const std::string& id, const std::string& columns) {
    return relay_.q("SELECT " + columns + " FROM governance_finalization_jobs WHERE proposal_id = '" + id +
                    "'");
  }
  // Polls the job's columns until they read `want` (a loaded machine may take a while).
  std::string waitJob(const std::string& id, const std::string& columns, const std::string& want) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      got = job(id, columns);
      if (got == want) break;
    }
    return got;
  }
  std::string waitStatuses(const std::string& id, const std::string& want) {
    return waitJob(id, "lifecycle_status, outbox_status, application_status, deposit_status", want);
  }
  Json settings() { return parseBody(relay_.node->request("GET", "/network/settings")); }
  Json healthGovernance() {
    return member(parseBody(relay_.node->request("GET", "/__meshd/health")), "governance");
  }
  std::string events(const std::string& id) {
    return relay_.q("SELECT event_domain, payload ->> 'schema' FROM relay_event_log WHERE operation_id = '" +
                    id + "' ORDER BY event_id");
  }

  Relay relay_{"governance_finalizer_", "worker", 0x81};
  meshd::wallets::test_support::TestWallet alice_ = meshd::wallets::test_support::testWallet(0x82);
  Signer proposer_ = meshd::governance::test_support::signer(0x83);
  Signer voter_ = meshd::governance::test_support::signer(0x84);
  int nonce_ = 0;
};

TEST_F(FinalizerWorker, FinalizesSettlesAndAppliesWithoutARequest) {
  const Json before = settings();
  const int64_t revision = integer(member(before, "settings_revision"));
  ASSERT_GT(revision, 0) << dumped(before);
  ASSERT_NO_FATAL_FAILURE(openAndPass(settingsVoteBody("vote-w-1", proposer_.wallet)));
  EXPECT_EQ(relay_.q("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-w-1'"), "active");

  EXPECT_EQ(waitStatuses("vote-w-1", "finalized|published|applied|settled"),
            "finalized|published|applied|settled")
      << relay_.node->log();
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
  // The deposit went back to the proposer.
  EXPECT_EQ(relay_.q("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-w-1'"), "released");
  EXPECT_EQ(job("vote-w-1",
                "deposit_json ->> 'status', application_json ->> 'status', lease_owner IS NULL,"
                " application_json ->> 'certificate_id' = (SELECT entry_hash FROM system_chain_entries"
                " WHERE entry_type = 'SETTINGS_UPDATE' AND payload_json ->> 'vote_id' = 'vote-w-1')"),
            "returned|applied|t|t");
  // The proposal-finalized, config-activated and deposit-settled events.
  EXPECT_EQ(events("vote-w-1"),
            "governance|orvek.governance.proposal-finalized.v1;config|orvek.network.config-activated.v1;"
            "governance|orvek.governance.deposit-settled.v1");

  // The settings the node serves carry the change at a higher revision.
  const Json after = settings();
  EXPECT_GT(integer(member(after, "settings_revision")), revision) << dumped(after);
  EXPECT_EQ(member(member(after, "fees"), "service_join_fee"), Json("7")) << dumped(after);
  EXPECT_EQ(member(after, "source_proposal_id"), Json("vote-w-1")) << dumped(after);

  // The worker's totals (refreshed after its batch).
  Json g;
  for (int i = 0; i < 300; ++i) {
    g = healthGovernance();
    if (integer(member(g, "governance_finalization_total_all")) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(member(g, "enabled"), Json(true)) << dumped(g);
  EXPECT_EQ(integer(member(g, "governance_finalization_total_all")), 1) << dumped(g);
  EXPECT_EQ(dumped(member(g, "governance_finalization_total")), R"({"passed":1})") << dumped(g);
  EXPECT_EQ(integer(member(member(g, "governance_finalization_latency_seconds"), "count")), 1) << dumped(g);
  EXPECT_EQ(integer(member(g, "governance_finalization_failures_all")), 0) << dumped(g);
  EXPECT_EQ(integer(member(g, "governance_open_proposals")), 0) << dumped(g);
  EXPECT_EQ(member(g, "governance_scheduler_next_due_timestamp"), Json()) << dumped(g);

  // The detail route shows the after-life from the job row.
  Json detail = parseBody(relay_.node->request("GET", "/network/votes/vote-w-1"));
  EXPECT_EQ(member(member(detail, "deposit"), "status"), Json("settled")) << dumped(detail);
}

// A cast that races the early finalization: the worker's VOTE_FINALIZED insert
// is held (a test trigger waits on a lock the test holds) while a second voter's
// cast passes its own "not final" reading and waits for the chain. Once the
// finalization commits, the cast is refused in its append instead of being
// stored uncounted, and the job ends clean: one result, no conflict, the
// deposit settled; a later finalize request is a duplicate.
TEST_F(FinalizerWorker, CastRacingTheFinalizationIsRefusedAndTheJobEndsClean) {
  constexpr const char* kGate = "770038";
  relay_.exec(holdFinalizationsAtGate(kGate));
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(120));
  auto gate = relay_.pool->acquire(ctx);
  ASSERT_TRUE(gate) << gate.error().message();
  ASSERT_TRUE(gate->query(ctx, std::string("SELECT pg_advisory_lock(") + kGate + ")"));
  auto waiting = [&](const std::string& queryPrefix) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
        "'Lock'"
        " AND wait_event = 'advisory' AND query LIKE '" +
        queryPrefix + "%'";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (relay_.q(sql) != "0") return true;
    }
    return false;
  };

  ASSERT_NO_FATAL_FAILURE(openAndPass(settingsVoteBody("vote-race", proposer_.wallet)));
  // The proposer's YES is irreversible: the worker finalizes, and waits at the gate.
  ASSERT_TRUE(waiting("INSERT INTO system_chain_entries")) << relay_.node->log();
  Answer late;
  std::thread caster(
      [&] { late = signedPost("/network/vote/cast", voter_, castBody("vote-race", voter_.wallet, "NO")); });
  // The cast has read the vote as open and waits for the chain behind the finalization.
  const bool castWaits = waiting("SELECT pg_advisory_xact_lock(hashtextextended");
  ASSERT_TRUE(gate->query(ctx, std::string("SELECT pg_advisory_unlock(") + kGate + ")"));
  caster.join();
  ASSERT_TRUE(castWaits) << late.body;
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(member(parseBody(late), "error_code"), Json("GOVERNANCE_VOTE_FINALIZED")) << late.body;

  EXPECT_EQ(waitStatuses("vote-race", "finalized|published|applied|settled"),
            "finalized|published|applied|settled")
      << relay_.node->log();
  EXPECT_EQ(relay_.q("SELECT entry_type, count(*) FROM system_chain_entries WHERE entry_type LIKE 'VOTE_%'"
                     " GROUP BY entry_type ORDER BY 1"),
            "VOTE_CAST|1;VOTE_FINALIZED|1;VOTE_OPENED|1");
  EXPECT_EQ(relay_.q("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-race'"), "released");

  // Anyone may ask again: a duplicate, and still no conflict.
  Answer again = relay_.node->request("POST", "/network/vote/finalize", R"({"vote_id":"vote-race"})",
                                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(member(parseBody(again), "duplicate_noop"), Json(true)) << again.body;
  EXPECT_EQ(job("vote-race", "lifecycle_status, last_error IS NULL"), "finalized|t");
  EXPECT_EQ(integer(member(healthGovernance(), "governance_finalization_conflicts_total")), 0);
}

TEST_F(FinalizerWorker, DelayedSettingsAreScheduledThenActivatedByTheWorker) {
  const int64_t revision = integer(member(settings(), "settings_revision"));
  ASSERT_NO_FATAL_FAILURE(openAndPass(delayedSettingsVote("vote-w-2", proposer_.wallet, 4, "11")));
  const std::string scheduled = waitStatuses("vote-w-2", "finalized|published|scheduled|settled");
  ASSERT_EQ(scheduled, "finalized|published|scheduled|settled") << relay_.node->log();
  const std::string effective = relay_.q(
      "SELECT (payload_json -> 'result' ->> 'effective_at_unix') FROM system_chain_entries"
      " WHERE entry_type = 'VOTE_FINALIZED' AND payload_json ->> 'vote_id' = 'vote-w-2'");
  // Scheduled at the result's effective time; the entry is on the chain, not in effect yet.
  EXPECT_EQ(job("vote-w-2",
                "floor(extract(epoch FROM next_attempt_at))::bigint, application_json -> 'applied_at',"
                " applied_at IS NULL"),
            effective + "|null|t");
  EXPECT_EQ(relay_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'SETTINGS_UPDATE'"), "1");

  // The worker wakes at that time by itself and activates the settings.
  EXPECT_EQ(waitStatuses("vote-w-2", "finalized|published|applied|settled"),
            "finalized|published|applied|settled")
      << relay_.node->log();
  EXPECT_GE(unixNow(), std::stoll(effective));
  EXPECT_EQ(job("vote-w-2",
                "application_json ->> 'applied_at' <> '', applied_at IS NOT NULL, next_attempt_at IS NULL"),
            "t|t|t");
  EXPECT_EQ(relay_.q("SELECT payload ->> 'schema', payload ->> 'source_proposal_id' FROM relay_event_log"
                     " WHERE event_domain = 'config'"),
            "orvek.network.config-activated.v1|vote-w-2");
  const Json after = settings();
  EXPECT_GT(integer(member(after, "settings_revision")), revision) << dumped(after);
  EXPECT_EQ(member(member(after, "fees"), "relay_join_fee"), Json("11")) << dumped(after);
}

// Every applier with its errors through the worker: a passed proposal of each
// type, the application status and error the job row records, and the
// registry row it leaves. A failing applier keeps its job retrying.
TEST_F(FinalizerWorker, AppliersThroughTheWorker) {
  relay_.exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status) VALUES"
      " ('n-ready', 'storage', 'o', 'w', 'k', 'https://d.example', 'approval_pending', 'verified'),"
      " ('n-unverified', 'storage', 'o', 'w', 'k', 'https://f.example', 'pending', 'pending'),"
      " ('n-offline', 'storage', 'o', 'w', 'k', 'https://a.example', 'offline', 'verified'),"
      " ('n-busy', 'storage', 'o', 'w', 'k', 'https://b.example', 'draining', 'verified');"
      "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, base_url,"
      " sign_pubkey, status, challenge_status) VALUES"
      " ('s-ready', 'o', 'w', 'dns', 'https://s.example', 'k', 'approval_pending', 'verified')");
  const Json deposits = member(member(settings(), "governance"), "vote_deposits");
  auto deposit = [&](const std::string& type) {
    // A ten-day vote pays the base deposit; node removal falls back to node approval's.
    const Json& d =
        member(deposits, type == "node_remove" && !deposits.contains(type) ? "node_approve" : type);
    return d.is_string() ? d.as_string() : (d.is_number_text() ? d.as_number_text() : std::string("0"));
  };
  struct Case {
    std::string id, type;
    Json proposal;
    // The application status, its error text (last_error or application_error_code) and a row check.
    std::string status, error, check, answer;
  } cases[] = {
      {"vote-a-1", "node_approve", Json::obj({{"node_id", "n-ready"}}), "applied", "",
       "SELECT status, approved_vote_id FROM network_nodes WHERE node_id = 'n-ready'", "syncing|vote-a-1"},
      {"vote-a-2", "node_approve", Json::obj({{"node_id", "n-unverified"}}), "retrying",
       "governance application failed: REGISTRY_CHALLENGE_NOT_VERIFIED",
       "SELECT status FROM network_nodes WHERE node_id = 'n-unverified'", "pending"},
      {"vote-a-3", "node_remove", Json::obj({{"node_id", "n-offline"}, {"reason", "gone for good"}}),
       "applied", "", "SELECT status FROM network_nodes WHERE node_id = 'n-offline'", "removed"},
      {"vote-a-4", "node_remove", Json::obj({{"node_id", "n-busy"}, {"reason", "too slow"}}), "retrying",
       "governance application failed: REGISTRY_NODE_NOT_OFFLINE",
       "SELECT status FROM network_nodes WHERE node_id = 'n-busy'", "draining"},
      {"vote-a-5", "service_approve", Json::obj({{"service_id", "s-ready"}}), "applied", "",
       "SELECT approved_vote_id FROM network_services WHERE service_id = 's-ready'", "vote-a-5"},
      {"vote-a-6", "service_approve", Json::obj({{"service_id", "s-none"}}), "retrying",
       "governance application failed: REGISTRY_SERVICE_NOT_FOUND", "", ""},
      {"vote-a-7", "block_delete_or_blocklist", Json::obj({{"action", "blocklist"}, {"target_id", "blk-1"}}),
       "applied", "",
       "SELECT target_id, action, vote_id, system_entry_hash = (SELECT entry_hash FROM system_chain_entries"
       " WHERE entry_type = 'BLOCKLIST_ADD') FROM network_blocklist_tombstones",
       "blk-1|BLOCKLIST_ADD|vote-a-7|t"},
      {"vote-a-8", "block_delete_or_blocklist", Json::obj({{"action", "ban"}, {"target_id", "blk-2"}}),
       "retrying", "governance application failed: REGISTRY_BLOCKLIST_ACTION_INVALID", "", ""},
      {"vote-a-9", "token_mint", Json::obj({{"amount_units", "5"}}), "blocked_conflict",
       "GOVERNANCE_APPLICATION_UNSUPPORTED", "", ""},
  };
  for (const auto& c : cases) {
    Json body = Json::obj({{"vote_id", c.id},
                           {"proposal_type", c.type},
                           {"title", "apply " + c.type},
                           {"proposer_wallet_id", proposer_.wallet},
                           {"deposit_units", deposit(c.type)},
                           {"duration_days", 10},
                           {"proposal", c.proposal}});
    ASSERT_NO_FATAL_FAILURE(openAndPass(body)) << c.id;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A retrying job is worked on again after its delay: statuses and error are read together.
    const std::string errorColumn = c.status == "retrying" ? "last_error" : "application_error_code";
    const std::string want = "finalized|published|" + c.status + "|settled|" + c.error;
    EXPECT_EQ(waitJob(c.id,
                      "lifecycle_status, outbox_status, application_status, deposit_status, COALESCE(" +
                          errorColumn + ", '')",
                      want),
              want);
    if (!c.check.empty()) {
      EXPECT_EQ(relay_.q(c.check), c.answer);
    }
  }
  // Each successful application was recorded once on the chain.
  EXPECT_EQ(
      relay_.q("SELECT entry_type, count(*) FROM system_chain_entries WHERE entry_type IN ('NODE_APPROVED',"
               " 'SERVICE_APPROVED', 'NODE_STATUS_CHANGED', 'BLOCKLIST_ADD') GROUP BY entry_type ORDER BY 1"),
      "BLOCKLIST_ADD|1;NODE_APPROVED|1;NODE_STATUS_CHANGED|1;SERVICE_APPROVED|1");
}

}  // namespace
}  // namespace meshd_test
