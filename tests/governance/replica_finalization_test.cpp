// Finalization on two running relays over their own databases: A is the
// governance (wallet-ledger) primary, B a replica that pulls A's chain. A vote
// opened and cast on A is finalized by A alone; B's job waits for A's
// VOTE_FINALIZED and then ends without an entry of its own, so B's chain stays
// A's chain; B's finalize route is forwarded to A.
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

class ReplicaFinalization : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Relay* r : {&a_, &b_}) {
      ASSERT_TRUE(r->database());
      certifiedNetworkRows(*r, a_, {&a_, &b_}, alice_);
      // The relays have no voting power: the proposer's YES alone is irreversible.
      r->exec(
          "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm)"
          " VALUES ('2026-12-01', '" +
          a_.name + "', 'relay', 'finalized', 0), ('2026-12-01', '" + b_.name +
          "', 'relay', 'finalized', 0)");
    }
    a_.exec(
        "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g');" +
        fundedVoterRows(proposer_, 20000));
    auto env = kCertifiedLedgerSwitches;
    env["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = "1";
    env["RELAY_GOVERNANCE_DEV_MODE"] = "0";
    env["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
    env["RELAY_EARLY_REJECT_ENABLED"] = "0";
    env["GOVERNANCE_AUTO_FINALIZE_ENABLED"] = "1";
    ASSERT_TRUE(a_.start(env));
    ASSERT_TRUE(b_.start(env));
  }
  Answer signedPost(Relay& r, const std::string& path, const Json& body) {
    Json signedBody =
        signedPayload(proposer_, proposer_.wallet, "nonce-replica-finalization-" + std::to_string(++nonce_),
                      unixNow(), body, path);
    return r.node->request("POST", path, dumped(signedBody), {{"Content-Type", "application/json"}});
  }
  void pullFromA() {
    Answer pulled =
        b_.node->request("POST", "/network/relay/sync/pull", dumped(Json::obj({{"peer_id", a_.peerID()}})),
                         {{"Content-Type", "application/json"}});
    ASSERT_EQ(pulled.status, 200) << pulled.body;
  }
  static std::string job(Relay& r, const std::string& id, const std::string& columns) {
    return r.q("SELECT " + columns + " FROM governance_finalization_jobs WHERE proposal_id = '" + id + "'");
  }
  // Polls until the job's columns read `want`; pulls A's chain first on each
  // round when pull is set.
  std::string waitJob(Relay& r, const std::string& id, const std::string& columns, const std::string& want,
                      bool pull = false) {
    std::string got;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      if (pull) pullFromA();
      got = job(r, id, columns);
      if (got == want) break;
    }
    return got;
  }
  static std::string chain(Relay& r) {
    return r.q(
        "SELECT string_agg(revision || ':' || entry_type || ':' || entry_hash, ',' ORDER BY revision)"
        " FROM system_chain_entries");
  }

  Relay a_{"governance_replica_", "a", 0x91};
  Relay b_{"governance_replica_", "b", 0x92};
  meshd::wallets::test_support::TestWallet alice_ = meshd::wallets::test_support::testWallet(0x93);
  Signer proposer_ = meshd::governance::test_support::signer(0x94);
  int nonce_ = 0;
};

TEST_F(ReplicaFinalization, OnlyThePrimaryFinalizesAndTheReplicaFollowsItsChain) {
  const std::string kStatuses = "lifecycle_status, outbox_status, application_status, deposit_status";
  // A's finalization is held at a test trigger until B has seen the cast.
  constexpr const char* kGate = "770039";
  a_.exec(holdFinalizationsAtGate(kGate));
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(120));
  auto gate = a_.pool->acquire(ctx);
  ASSERT_TRUE(gate) << gate.error().message();
  ASSERT_TRUE(gate->query(ctx, std::string("SELECT pg_advisory_lock(") + kGate + ")"));

  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-r-1", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  Answer cast = signedPost(a_, "/network/vote/cast", castBody("vote-r-1", proposer_.wallet, "YES"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  // B holds the vote and its irreversible YES; its job looks and waits
  // instead of finalizing on its own copy of the chain.
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  EXPECT_EQ(
      waitJob(
          b_, "vote-r-1",
          "attempt_count >= 1 AND lease_owner IS NULL AND next_attempt_at IS NOT NULL, last_error IS NULL",
          "t|t"),
      "t|t")
      << b_.node->log();
  EXPECT_EQ(b_.q("SELECT entry_type FROM system_chain_entries ORDER BY revision"), "VOTE_OPENED;VOTE_CAST");
  ASSERT_TRUE(gate->query(ctx, std::string("SELECT pg_advisory_unlock(") + kGate + ")"));

  EXPECT_EQ(waitJob(a_, "vote-r-1", kStatuses, "finalized|published|applied|settled"),
            "finalized|published|applied|settled")
      << a_.node->log();
  EXPECT_EQ(waitJob(b_, "vote-r-1", kStatuses, "finalized|primary|primary|primary", true),
            "finalized|primary|primary|primary")
      << b_.node->log();
  EXPECT_EQ(job(b_, "vote-r-1", "result_hash"), job(a_, "vote-r-1", "result_hash"));
  // B's chain is A's: one finalization (A's), the settings application, nothing of B's own.
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  const std::string aChain = chain(a_);
  EXPECT_EQ(chain(b_), aChain);
  EXPECT_NE(aChain.find("VOTE_FINALIZED"), std::string::npos) << aChain;
  EXPECT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_conflicts WHERE entity_type = 'system_chain_entry'"), "0");
  EXPECT_EQ(b_.q("SELECT count(*) FROM relay_sync_events WHERE entity_type = 'system_chain_entry'"
                 " AND applied_at IS NULL"),
            "0");
  // The deposit was held and given back on the primary only.
  EXPECT_EQ(a_.q("SELECT status FROM wallet_balance_holds WHERE reference_id = 'vote-r-1'"), "released");

  // B's finalize route is A's: a duplicate there, answered through B.
  Answer finalize = b_.node->request("POST", "/network/vote/finalize", R"({"vote_id":"vote-r-1"})",
                                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(finalize.status, 200) << finalize.body;
  Json f = parseBody(finalize);
  EXPECT_EQ(member(f, "forwarded"), Json(true)) << finalize.body;
  EXPECT_EQ(member(f, "forwarded_relay"), Json(meshd::frame::normalizeRelayBaseURL(a_.url))) << finalize.body;
  EXPECT_EQ(member(f, "duplicate_noop"), Json(true)) << finalize.body;
  EXPECT_EQ(a_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
}

// B's database drops the connection of B's job as it records A's
// finalization (a database restart under the job: 57P01). The vote was
// finalized early, its due time days away: B's job must be taken up again at
// its retry time and end as A's finalization, once.
TEST_F(ReplicaFinalization, AReplicaJobCutByALostConnectionIsTakenUpAgain) {
  b_.exec(
      "CREATE SEQUENCE finalize_cut_seq;"
      " CREATE FUNCTION finalize_cut() RETURNS trigger LANGUAGE plpgsql AS $$"
      " BEGIN IF NEW.lifecycle_status = 'finalized' AND OLD.lifecycle_status <> 'finalized' THEN"
      " IF nextval('finalize_cut_seq') = 1 THEN"
      " PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; END IF;"
      " RETURN NEW; END $$;"
      " CREATE TRIGGER finalize_cut BEFORE UPDATE ON governance_finalization_jobs"
      " FOR EACH ROW EXECUTE FUNCTION finalize_cut()");
  Answer opened = signedPost(a_, "/network/vote/open", settingsVoteBody("vote-r-cut", proposer_.wallet));
  ASSERT_EQ(opened.status, 201) << opened.body << a_.node->log();
  Answer cast = signedPost(a_, "/network/vote/cast", castBody("vote-r-cut", proposer_.wallet, "YES"));
  ASSERT_EQ(cast.status, 201) << cast.body;
  const std::string kStatuses = "lifecycle_status, outbox_status, application_status, deposit_status";
  EXPECT_EQ(waitJob(a_, "vote-r-cut", kStatuses, "finalized|published|applied|settled"),
            "finalized|published|applied|settled")
      << a_.node->log();
  ASSERT_EQ(job(a_, "vote-r-cut", "due_at > now() + interval '1 day'"), "t");
  EXPECT_EQ(waitJob(b_, "vote-r-cut", kStatuses, "finalized|primary|primary|primary", true),
            "finalized|primary|primary|primary")
      << b_.node->log();
  // The cut happened, and the job went on after it.
  EXPECT_EQ(b_.q("SELECT last_value FROM finalize_cut_seq"), "2");
  EXPECT_NE(b_.node->log().find("57P01"), std::string::npos) << b_.node->log();
  EXPECT_EQ(job(b_, "vote-r-cut", "result_hash, lease_owner IS NULL"), job(a_, "vote-r-cut", "result_hash") + "|t");
  ASSERT_NO_FATAL_FAILURE(pullFromA());
  EXPECT_EQ(chain(b_), chain(a_));
  EXPECT_EQ(b_.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
}

}  // namespace
}  // namespace meshd_test
