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

namespace meshd_test {
namespace {

using meshd::governance::test_support::signedPayload;
using meshd::governance::test_support::Signer;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
  // Polls the job's four statuses until they read `want` (a loaded machine may take a while).
  std::string waitStatuses(const std::string& id, const std::string& want) {
    const std::string cols = "lifecycle_status, outbox_status, application_status, deposit_status";
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      got = job(id, cols);
      if (got == want) break;
    }
    return got;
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

}  // namespace
}  // namespace meshd_test
