// Finalization jobs over PostgreSQL: the row the database makes for a new vote,
// the lease that keeps an inline run off a job a worker holds, the processing
// that finalizes, publishes, applies and settles once, the not-ready release,
// the retry mark, and settings updates applied at once or at their time.
#include "meshd/governance/finalization_jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "meshd/chain/settings.h"
#include "meshd/chain/state.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/governance/automatic_application.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/deposits_test_support.h"
#include "meshd/governance/finalizer_worker.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/apply/proposal_application.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/governance/tally.h"
#include "meshd/ledger/certified_test_support.h"
#include "platform/db/tx.h"

namespace meshd::governance {
namespace {

using ledger::test_support::ctx;
using ledger::test_support::walletOf;

const std::string P = walletOf('P');

std::string voter(char c) {
  return std::string(32, c);
}

// One voter of 10 units in each group.
GovernanceVoteSnapshot fourVoterSnapshot() {
  GovernanceVoteSnapshot s;
  s.GroupWeightsPPM = defaultGovernanceGroupWeights();
  s.ThresholdsPPM = governanceThresholds(nullptr);
  s.QuorumPPM = defaultGovernanceQuorums();
  const std::pair<const char*, char> voters[] = {
      {"relay", 'a'}, {"storage", 'b'}, {"wallet", 'c'}, {"service", 'd'}};
  for (auto [group, c] : voters) {
    s.ActiveGroups[group] = true;
    s.EligibleVoters[governanceVoterKey(group, voter(c))] =
        GovernanceVoterSnapshot{voter(c), "", "", group, "10", "test"};
  }
  s.Source = "vote_start";
  return s;
}

class FinalizationJobs : public ledger::test_support::CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("governance_finalization_jobs");
    enablePublicMoneyPath();
    app_.cfg.SystemChain.Source = "db";
    app_.chain = chain::newState(app_);
    app_.governance = governance::newState(app_);
    installGovernanceProposalAppliers(app_);
    registerWallets({P});
    mint(P, "100");
  }

  GovernanceRepository repo() { return *governanceRepository(app_); }

  // A vote opened at openAt (three days long) with a snapshot of four voters;
  // its deposit is locked on P's wallet, or bypassed when units is empty.
  GovernanceVote openVote(const std::string& type, Json proposal, int64_t openAt,
                          const std::string& units = "") {
    Json payload = Json::obj({{"proposal_type", type},
                              {"title", "t " + type},
                              {"proposer_wallet_id", P},
                              {"deposit_units", units.empty() ? "0" : units},
                              {"duration_days", 3},
                              {"proposal", std::move(proposal)}});
    auto candidate = GovernanceVoteFromPayload(payload, openAt);
    EXPECT_TRUE(candidate) << candidate.error().message();
    GovernanceVoteOpenOptions o;
    o.VerificationStatus = "verified";
    o.SignerWalletID = P;
    o.Snapshot = fourVoterSnapshot();
    if (units.empty()) {
      o.SettlementStatus = "dev_bypassed";
      o.Deposit = GovernanceDeposit{candidate->VoteID, P, "0", "dev_bypassed", openAt, 0, "", "", ""};
    } else {
      CertifiedGovernanceSettlementService service(app_);
      auto lock = test_support::lockDepositAlone(app_, service, ctx(), *candidate, P, openAt);
      EXPECT_TRUE(lock.ok()) << lock.Error->message();
      o.SettlementStatus = "deposit_locked";
      o.Deposit = lock.Deposit;
    }
    auto opened = repo().OpenVoteWithOptions(ctx(), payload, openAt, o);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? opened->first : GovernanceVote{};
  }
  void castAll(const GovernanceVote& v, const std::string& option, int64_t at) {
    for (auto [group, c] : std::initializer_list<std::pair<const char*, char>>{
             {"relay", 'a'}, {"storage", 'b'}, {"wallet", 'c'}, {"service", 'd'}}) {
      GovernanceVoteCast cast{v.VoteID, voter(c), group, option, "10", at, "verified", "verified"};
      auto r = repo().CastVoteWithOptions(
          ctx(),
          Json::obj({{"vote_id", v.VoteID}, {"voter_id", voter(c)}, {"group", group}, {"option", option}}),
          at, "verified", voter(c), cast);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  std::string job(const std::string& id, const std::string& columns) {
    return q("SELECT " + columns + " FROM governance_finalization_jobs WHERE proposal_id = '" + id + "'");
  }
  std::string statuses(const std::string& id) {
    return job(id, "lifecycle_status, outbox_status, application_status, deposit_status");
  }
  std::string events(const std::string& id) {
    return q("SELECT payload ->> 'schema' FROM relay_event_log WHERE operation_id = '" + id +
             "' ORDER BY event_id");
  }
  int64_t settingsRevision() {
    auto s = chain::networkSystemState(app_, ctx());
    return s.state ? s.state->SettingsRevision : -1;
  }
};

TEST_F(FinalizationJobs, DatabaseMakesTheJobAndCastsMarkItForALook) {
  const int64_t now = nowUnixOrCurrent(0);
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), now);
  EXPECT_EQ(job(v.VoteID,
                "lifecycle_status, floor(extract(epoch FROM due_at))::bigint, attempt_count,"
                " early_finality_check_pending, application_json IS NULL"),
            "open|" + std::to_string(v.VoteEndUnix) + "|0|f|t");
  auto loaded = loadGovernanceFinalizationJob(app_, ctx(), v.VoteID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ApplicationJSON, Json::object());
  EXPECT_EQ(loaded->DepositJSON, Json::object());
  EXPECT_FALSE(loaded->NextAttemptAt);
  auto missing = loadGovernanceFinalizationJob(app_, ctx(), "vote-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(governanceErrorIs(missing.error(), kErrGovernanceFinalizationJobNotFound));

  castAll(v, "NO", now + 1);
  EXPECT_EQ(job(v.VoteID, "early_finality_check_pending"), "t");
  // The claim clears the mark and, before the due time, leaves the row open.
  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
  EXPECT_EQ(job(v.VoteID, "lifecycle_status, early_finality_check_pending, lease_owner, attempt_count"),
            "open|f|node-x|1");
  // NO everywhere is no early YES: released without a retry, due at the end again.
  auto st = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, claim->Token);
  ASSERT_FALSE(st);
  EXPECT_TRUE(governanceErrorIs(st.error(), kErrGovernanceVoteNotReady));
  EXPECT_EQ(job(v.VoteID,
                "lease_owner IS NULL, lease_token IS NULL, next_attempt_at IS NULL, last_error IS NULL,"
                " floor(extract(epoch FROM due_at))::bigint"),
            "t|t|t|t|" + std::to_string(v.VoteEndUnix));
  EXPECT_EQ(app_.governance->failuresTotal, 0);
}

TEST_F(FinalizationJobs, InlineRunNeverTakesAJobAWorkerHoldsAndTheHolderFinishesItOnce) {
  const int64_t now = nowUnixOrCurrent(0);
  const int64_t open = now - 3 * 86400 - 60;  // ended a minute ago
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open, "60");
  castAll(v, "YES", open + 10);

  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
  EXPECT_EQ(job(v.VoteID, "lifecycle_status, lease_owner"), "finalization_pending|node-x");

  // The finalize route's two calls while the worker holds the job: the row is
  // made due, the lease stays, and the inline run does nothing.
  auto due = makeGovernanceFinalizationJobDue(app_, ctx(), v.VoteID, true);
  ASSERT_TRUE(due);
  EXPECT_TRUE(*due);
  EXPECT_EQ(job(v.VoteID, "lease_owner, lease_token"), "node-x|" + claim->Token);
  auto inline_ = processGovernanceFinalizationJob(app_, ctx(), v.VoteID);
  ASSERT_FALSE(inline_);
  EXPECT_TRUE(governanceErrorIs(inline_.error(), kErrGovernanceFinalizationJobHeld));
  EXPECT_FALSE(repo().GetVote(ctx(), v.VoteID)->Vote.FinalResult);
  EXPECT_EQ(job(v.VoteID, "lease_owner, attempt_count"), "node-x|1");

  auto done = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, claim->Token);
  ASSERT_TRUE(done) << done.error().message();
  auto after = repo().GetVote(ctx(), v.VoteID);
  ASSERT_TRUE(after && after->Vote.FinalResult);
  const GovernanceTallyResult& result = *after->Vote.FinalResult;
  EXPECT_EQ(result.Status, "passed");
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|blocked_conflict|settled");
  EXPECT_EQ(job(v.VoteID,
                "application_error_code, result_hash, lease_owner IS NULL, last_error IS NULL,"
                " deposit_settled_at IS NOT NULL"),
            "GOVERNANCE_APPLICATION_UNSUPPORTED|" + result.ResultHash + "|t|t|t");
  EXPECT_EQ(job(v.VoteID,
                "application_json ->> 'status', deposit_json ->> 'status', deposit_json ->> 'amount_units'"),
            "blocked_conflict|returned|60");
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "released");
  EXPECT_EQ(events(v.VoteID), "orvek.governance.proposal-finalized.v1;orvek.governance.deposit-settled.v1");
  {
    std::lock_guard lock(app_.governance->mu);
    EXPECT_EQ(app_.governance->finalizedTotal, 1);
    EXPECT_EQ(app_.governance->finalizedByOutcome["passed"], 1);
    EXPECT_EQ(app_.governance->latencySeconds.size(), 1u);
  }

  // A second run is a duplicate: nothing more on the chain, in the ledger or the log.
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
  EXPECT_EQ(events(v.VoteID), "orvek.governance.proposal-finalized.v1;orvek.governance.deposit-settled.v1");
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|blocked_conflict|settled");
  EXPECT_EQ(app_.governance->finalizedTotal, 1);
}

// A cast that lands after the finalizer read the casts, before its append took
// the chain's lock, is stored below the VOTE_FINALIZED: the finalizer sees the
// casts moved under the lock and tallies again, so the result counts it; a
// cast after the finalization is refused.
TEST_F(FinalizationJobs, ACastBetweenTheTallyAndTheAppendIsCounted) {
  const int64_t now = nowUnixOrCurrent(0);
  const int64_t open = now - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open);
  for (auto [group, c] : std::initializer_list<std::pair<const char*, char>>{
           {"relay", 'a'}, {"storage", 'b'}, {"wallet", 'c'}}) {
    GovernanceVoteCast cast{v.VoteID, voter(c), group, "YES", "10", open + 10, "verified", "verified"};
    ASSERT_TRUE(repo().CastVoteWithOptions(
        ctx(), Json::obj({{"vote_id", v.VoteID}, {"voter_id", voter(c)}, {"group", group}, {"option", "YES"}}),
        open + 10, "verified", voter(c), cast));
  }
  auto castService = [&](int64_t at) {
    GovernanceVoteCast cast{v.VoteID, voter('d'), "service", "NO", "10", at, "verified", "verified"};
    return repo().CastVoteWithOptions(
        ctx(), Json::obj({{"vote_id", v.VoteID}, {"voter_id", voter('d')}, {"group", "service"}, {"option", "NO"}}),
        at, "verified", voter('d'), cast);
  };
  int tallies = 0;
  {
    std::lock_guard lock(app_.governance->mu);
    app_.governance->afterFinalizerTally = [&](const std::string& id) {
      if (id == v.VoteID && ++tallies == 1) {
        EXPECT_TRUE(castService(open + 20));
      }
    };
  }
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  EXPECT_EQ(tallies, 2);
  auto after = repo().GetVote(ctx(), v.VoteID);
  ASSERT_TRUE(after && after->Vote.FinalResult);
  EXPECT_EQ(after->Casts.size(), 4u);
  EXPECT_EQ(after->Vote.FinalResult->ParticipatingPower, "40");
  // Every cast stored below the finalization is in its result.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries c, system_chain_entries f"
              " WHERE c.entry_type = 'VOTE_CAST' AND f.entry_type = 'VOTE_FINALIZED' AND c.revision < f.revision"),
            "4");
  auto late = castService(open + 30);
  ASSERT_FALSE(late);
  EXPECT_TRUE(chain::isGovernanceError(late.error(), chain::kErrGovernanceVoteAlreadyFinalized));
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_CAST'"), "4");
}

// An open row whose retry time has passed is still not claimed before its due
// time (nor without a cast's mark): the worker's next deadline is the due
// time, not the retry time it would wake for again and again.
TEST_F(FinalizationJobs, APassedRetryTimeAloneMakesNoDeadline) {
  const int64_t now = nowUnixOrCurrent(0);
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), now);
  ASSERT_EQ(q("UPDATE governance_finalization_jobs SET next_attempt_at = now() - interval '5 seconds'"
              " WHERE proposal_id = '" + v.VoteID + "' RETURNING proposal_id"),
            v.VoteID);
  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_TRUE(claim->ProposalIDs.empty());
  auto deadline = nextGovernanceFinalizerDeadline(app_, ctx());
  ASSERT_TRUE(deadline) << deadline.error().message();
  ASSERT_TRUE(*deadline);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(**deadline - std::chrono::system_clock::time_point())
                .count(),
            v.VoteEndUnix);
}

// A change of the vote's end that commits with the row's new due time while a
// job runs: the job, not ready by what it read, goes back to waiting with the
// vote's end as it stands once the change committed, so the row is due.
TEST_F(FinalizationJobs, ANotReadyJobKeepsADueTimeThatChangedWhileItRan) {
  const int64_t now = nowUnixOrCurrent(0);
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), now);
  castAll(v, "NO", now + 1);
  const int64_t ended = now - 60;
  auto conn = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn) << conn.error().message();
  auto moving = platform::db::Tx::begin(ctx(), *conn);
  ASSERT_TRUE(moving) << moving.error().message();
  ASSERT_TRUE(moving->exec(
      ctx(),
      "UPDATE system_chain_entries SET payload_json = jsonb_set(jsonb_set(payload_json, '{vote,vote_end_unix}',"
      " to_jsonb($2::bigint)), '{vote,finalize_due_at_unix}', to_jsonb($2::bigint))"
      " WHERE entry_type = 'VOTE_OPENED' AND payload_json -> 'vote' ->> 'vote_id' = $1",
      {v.VoteID, ended}));
  ASSERT_TRUE(moving->exec(ctx(),
                           "UPDATE governance_finalization_jobs SET due_at = to_timestamp($2::bigint)"
                           " WHERE proposal_id = $1",
                           {v.VoteID, ended}));
  platform::Status ran;
  std::thread worker([&] { ran = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, ""); });
  bool waiting = false;
  for (int i = 0; i < 1500 && !waiting; ++i) {
    waiting = q("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                " AND query LIKE '%governance_finalization_jobs%'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting) << "the job never reached the row";
  ASSERT_TRUE(moving->commit(ctx()));
  worker.join();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(governanceErrorIs(ran.error(), kErrGovernanceVoteNotReady)) << ran.error().message();
  EXPECT_EQ(job(v.VoteID, "floor(extract(epoch FROM due_at))::bigint, lease_owner IS NULL"),
            std::to_string(ended) + "|t");
  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim) << claim.error().message();
  EXPECT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
}

// The end of a not-ready job needs one connection at a time and ends under a
// caller's context without a deadline: a release that held the row while it
// waited for a second connection of a drained pool waited for ever.
TEST_F(FinalizationJobs, ANotReadyJobIsReleasedWithOneFreeConnectionAndNoCallerDeadline) {
  const int64_t now = nowUnixOrCurrent(0);
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), now);
  exec("UPDATE governance_finalization_jobs SET due_at = now() - interval '1 minute'");
  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
  // Every connection the pool may open is taken but one.
  auto taken = frame::test_support::takeEveryConnection(*app_.hotPool());
  ASSERT_FALSE(taken.empty());
  taken.release(1);
  auto running = std::async(std::launch::async, [&] {
    return processLeasedGovernanceFinalizationJob(app_, ctx(), platform::Context(), v.VoteID, claim->Token);
  });
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  taken.releaseAll();  // lets a stuck release go on, so the test ends either way
  EXPECT_TRUE(ended) << "the release waited for a second connection";
  auto ran = running.get();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(governanceErrorIs(ran.error(), kErrGovernanceVoteNotReady)) << ran.error().message();
  EXPECT_EQ(job(v.VoteID, "floor(extract(epoch FROM due_at))::bigint >= " + std::to_string(v.VoteEndUnix) +
                              ", lease_owner IS NULL, lease_token IS NULL, lifecycle_status"),
            "t|t|t|finalization_pending");
}

TEST_F(FinalizationJobs, AJobAnotherClaimTookIsLeftUntouched) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open);
  auto first = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ProposalIDs.size(), 1u);
  // The first lease ran out while the batch was busy, and another node claimed the row.
  exec("UPDATE governance_finalization_jobs SET lease_until = now() - interval '1 second'");
  auto second = claimGovernanceFinalizationJobs(app_, ctx(), "node-y");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->ProposalIDs.size(), 1u);
  auto late = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, first->Token);
  ASSERT_FALSE(late);
  EXPECT_TRUE(governanceErrorIs(late.error(), kErrGovernanceFinalizationLeaseLost));
  EXPECT_FALSE(repo().GetVote(ctx(), v.VoteID)->Vote.FinalResult);
  EXPECT_EQ(job(v.VoteID, "lease_owner, lease_token = '" + second->Token + "', next_attempt_at IS NULL"),
            "node-y|t|t");
}

TEST_F(FinalizationJobs, ConcurrentInlineRunsProcessAJobOnce) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("node_approve", Json::obj({{"node_id", "node-missing"}}), open);
  castAll(v, "YES", open + 10);
  constexpr int kRuns = 4;
  std::vector<platform::Status> outcomes(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] { outcomes[i] = processGovernanceFinalizationJob(app_, ctx(), v.VoteID); });
  for (auto& t : threads) t.join();
  int ran = 0;
  for (const auto& o : outcomes) {
    if (o || !governanceErrorIs(o.error(), kErrGovernanceFinalizationJobHeld)) ++ran;
  }
  // Every run either took the lease (one attempt each, one after another) or
  // found it held and did nothing.
  EXPECT_GE(ran, 1);
  EXPECT_EQ(job(v.VoteID, "attempt_count"), std::to_string(ran));
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "1");
}

// A relay that is not the governance primary never finalizes: its job waits
// (no chain entry, no failure, the next look held back) until the primary's
// VOTE_FINALIZED lands, which makes the job due at once; it then records that
// finalization and leaves the application and the deposit to the primary.
TEST_F(FinalizationJobs, ReplicaWaitsForThePrimarysFinalizationAndWritesNothingOfItsOwn) {
  env_.set("RELAY_PUBLIC_URL", "http://replica.example/");
  env_.set("RELAY_WALLET_TRANSFER_PRIMARY_URL", "http://primary.example/");
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open, "60");
  castAll(v, "YES", open + 10);

  auto waiting = processGovernanceFinalizationJob(app_, ctx(), v.VoteID);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(governanceErrorIs(waiting.error(), kErrGovernanceAwaitingPrimary));
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"), "0");
  EXPECT_EQ(
      job(v.VoteID, "lifecycle_status, lease_owner IS NULL, next_attempt_at > now(), last_error IS NULL"),
      "finalization_pending|t|t|t");
  // Held back, the worker does not take it.
  auto early = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->ProposalIDs.empty());

  // The primary's finalization arrives.
  auto got = repo().GetVote(ctx(), v.VoteID);
  ASSERT_TRUE(got);
  auto result = enrichGovernanceResult(repo().networkID(), got->Casts, open + 3 * 86400 + 1, got->Vote,
                                       TallyGovernanceVote(got->Vote, got->Casts));
  ASSERT_TRUE(result);
  result->SettlementStatus = "settlement_pending";
  result->ApplicationStatus = "pending";
  auto primary = repo().appendGovernanceEntryWithSigner(
      ctx(), "VOTE_FINALIZED", Json::obj({{"vote_id", v.VoteID}, {"result", result->toJSON()}}),
      open + 3 * 86400 + 1, "");
  ASSERT_TRUE(primary) << primary.error().message();
  EXPECT_EQ(job(v.VoteID, "next_attempt_at IS NULL, early_finality_check_pending"), "t|t");
  const std::string entries = q("SELECT count(*) FROM system_chain_entries");
  const std::string logged = q("SELECT count(*) FROM relay_event_log");

  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
  ASSERT_TRUE(processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, claim->Token));
  EXPECT_EQ(statuses(v.VoteID), "finalized|primary|primary|primary");
  EXPECT_EQ(job(v.VoteID, "result_hash, lease_owner IS NULL, next_attempt_at IS NULL"),
            result->ResultHash + "|t|t");
  // Nothing of its own: no entry, no event, the hold untouched, nothing counted.
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), entries);
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), logged);
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "active");
  auto again = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ProposalIDs.empty());
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  EXPECT_EQ(statuses(v.VoteID), "finalized|primary|primary|primary");
  std::lock_guard lock(app_.governance->mu);
  EXPECT_EQ(app_.governance->finalizedTotal, 0);
  EXPECT_EQ(app_.governance->failuresTotal, 0);
}

TEST_F(FinalizationJobs, FailedApplicationIsRetriedWhileTheDepositIsSettled) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("node_approve", Json::obj({{"node_id", "node-missing"}}), open);
  castAll(v, "YES", open + 10);
  auto st = processGovernanceFinalizationJob(app_, ctx(), v.VoteID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "governance application failed: REGISTRY_NODE_NOT_FOUND");
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|retrying|dev_bypassed");
  EXPECT_EQ(job(v.VoteID, "last_error, lease_owner IS NULL, next_attempt_at > now(), attempt_count"),
            "governance application failed: REGISTRY_NODE_NOT_FOUND|t|t|1");
  std::lock_guard lock(app_.governance->mu);
  EXPECT_EQ(app_.governance->failuresTotal, 1);
  EXPECT_EQ(app_.governance->failuresByReason["governance"], 1);
  EXPECT_EQ(app_.governance->lastError, "governance application failed: REGISTRY_NODE_NOT_FOUND");
}

TEST_F(FinalizationJobs, StoredResultThatDoesNotRecomputeBlocksTheJob) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("block_delete_or_blocklist",
                              Json::obj({{"action", "blocklist"}, {"target_id", "blk-1"}}), open, "60");
  castAll(v, "YES", open + 10);
  // A finalization whose result hash no tally of these casts gives.
  auto got = repo().GetVote(ctx(), v.VoteID);
  ASSERT_TRUE(got);
  auto forged = enrichGovernanceResult(repo().networkID(), got->Casts, open + 3 * 86400 + 1, got->Vote,
                                       TallyGovernanceVote(got->Vote, got->Casts));
  ASSERT_TRUE(forged);
  const std::string calculated = forged->ResultHash;
  forged->ResultHash = "forged-hash";
  ASSERT_TRUE(repo().appendGovernanceEntryWithSigner(
      ctx(), "VOTE_FINALIZED", Json::obj({{"vote_id", v.VoteID}, {"result", forged->toJSON()}}),
      open + 3 * 86400 + 1, ""));

  auto st = processGovernanceFinalizationJob(app_, ctx(), v.VoteID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(governanceErrorIs(st.error(), kErrGovernanceFinalizationConflict));
  EXPECT_EQ(
      job(v.VoteID,
          "lifecycle_status, application_status, application_error_code, deposit_status, last_error,"
          " lease_owner IS NULL, next_attempt_at IS NULL"),
      "finalization_conflict|blocked_conflict|FINALIZATION_CONFLICT|locked|stored_result_hash=forged-hash"
      " calculated_result_hash=" +
          calculated + "|t|t");
  // Nothing applied, nothing settled, no failure counted: one conflict.
  EXPECT_EQ(q("SELECT count(*) FROM network_blocklist_tombstones"), "0");
  EXPECT_EQ(q("SELECT status FROM wallet_balance_holds"), "active");
  std::lock_guard lock(app_.governance->mu);
  EXPECT_EQ(app_.governance->conflictsTotal, 1);
  EXPECT_EQ(app_.governance->failuresTotal, 0);
}

TEST_F(FinalizationJobs, SettingsUpdateWithoutDelayIsAppliedAtOnce) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  const int64_t before = settingsRevision();
  GovernanceVote v =
      openVote("settings_update",
               Json::obj({{"settings", Json::obj({{"fees", Json::obj({{"service_join_fee", "7"}})}})},
                          {"reason", "cheaper services"},
                          {"effective_delay_seconds", 0}}),
               open);
  castAll(v, "YES", open + 10);
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|applied|dev_bypassed");
  auto entry = repo().SettingsApplication(ctx(), v.VoteID);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(job(v.VoteID,
                "application_json ->> 'certificate_id', (application_json ->> 'config_epoch')::bigint,"
                " application_json ->> 'config_hash', applied_at IS NOT NULL, next_attempt_at IS NULL"),
            (*entry)->EntryHash + "|" + std::to_string((*entry)->Revision) + "|" +
                (*entry)->Payload.find("config_hash")->as_string() + "|t|t");
  EXPECT_GT(settingsRevision(), before);
  auto s = chain::networkSystemState(app_, ctx());
  ASSERT_TRUE(s.state);
  EXPECT_EQ(*s.state->ActiveSettings.find("fees")->find("service_join_fee"), Json("7"));
  // The chain append wrote the config-activated event itself.
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log WHERE event_domain = 'config'"), "1");

  // Another pass finds the same entry and records the same epoch and certificate.
  ASSERT_TRUE(markGovernanceApplication(app_, ctx(), v.VoteID, "pending", Json::obj({{"status", "pending"}}),
                                        std::nullopt, ""));
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  EXPECT_EQ(job(v.VoteID, "application_status, application_json ->> 'certificate_id'"),
            "applied|" + (*entry)->EntryHash);
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'SETTINGS_UPDATE'"), "1");
}

TEST_F(FinalizationJobs, SettingsUpdateWithDelayIsScheduledThenAppliedWithItsEvent) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  const int64_t before = settingsRevision();
  GovernanceVote v =
      openVote("settings_update",
               Json::obj({{"settings", Json::obj({{"fees", Json::obj({{"relay_join_fee", "9"}})}})},
                          {"reason", "later"},
                          {"effective_delay_seconds", 2}}),
               open);
  castAll(v, "YES", open + 10);
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  auto result = repo().GetVote(ctx(), v.VoteID)->Vote.FinalResult;
  ASSERT_TRUE(result && result->EffectiveAtUnix);
  const int64_t effective = *result->EffectiveAtUnix;
  EXPECT_EQ(job(v.VoteID,
                "application_status, floor(extract(epoch FROM next_attempt_at))::bigint,"
                " application_json -> 'applied_at', applied_at IS NULL"),
            "scheduled|" + std::to_string(effective) + "|null|t");
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log WHERE event_domain = 'config'"), "0");

  // The worker brings the row back once its effective time has come.
  while (nowUnixOrCurrent(0) <= effective) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
  ASSERT_TRUE(processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, claim->Token));
  EXPECT_EQ(job(v.VoteID,
                "application_status, application_json ->> 'applied_at' <> '', applied_at IS NOT NULL,"
                " next_attempt_at IS NULL"),
            "applied|t|t|t");
  EXPECT_EQ(q("SELECT payload ->> 'schema' FROM relay_event_log WHERE event_domain = 'config'"),
            "orvek.network.config-activated.v1");
  EXPECT_GT(settingsRevision(), before);
}

TEST_F(FinalizationJobs, WorkerFinalizesADueJobWithoutARequest) {
  env_.set("GOVERNANCE_AUTO_FINALIZE_ENABLED", "1");
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open);
  castAll(v, "NO", open + 10);
  startGovernanceFinalizer(app_);
  startGovernanceFinalizer(app_);  // once only
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (statuses(v.VoteID) != "finalized|published|not_required|dev_bypassed" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|not_required|dev_bypassed");
  Json snap;
  while (std::chrono::steady_clock::now() < deadline) {
    snap = governanceFinalizerSnapshot(app_);
    if (*snap.find("governance_finalization_total_all") == Json(int64_t{1})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(*snap.find("enabled"), Json(true));
  EXPECT_EQ(*snap.find("governance_finalization_total_all"), Json(int64_t{1}));
  EXPECT_EQ(*snap.find("governance_finalization_total"), Json::obj({{"rejected", int64_t{1}}}));
  app_.Close();
}

// A node killed after a job's finalization, before its event, leaves the row
// finalized with its event pending and a lease in this node's name that runs
// on for a while. The worker of the restarted node must take the row once
// that lease runs out.
TEST_F(FinalizationJobs, WorkerTakesAFinalizedJobOnceADeadHoldersLeaseRunsOut) {
  env_.set("GOVERNANCE_AUTO_FINALIZE_ENABLED", "1");
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open);
  castAll(v, "NO", open + 10);
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  ASSERT_EQ(statuses(v.VoteID), "finalized|published|not_required|dev_bypassed");
  exec("DELETE FROM relay_event_log WHERE operation_id = '" + v.VoteID + "'");
  exec("UPDATE governance_finalization_jobs SET outbox_status = 'pending', next_attempt_at = NULL,"
       " lease_owner = '" + governanceFinalizerOwner() + "', lease_token = 'killed-holder',"
       " lease_until = now() + interval '3 seconds' WHERE proposal_id = '" + v.VoteID + "'");
  const std::string attempts = job(v.VoteID, "attempt_count");

  startGovernanceFinalizer(app_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (job(v.VoteID, "outbox_status") != "published" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|not_required|dev_bypassed");
  EXPECT_EQ(job(v.VoteID, "attempt_count > " + attempts + ", lease_owner IS NULL"), "t|t");
  EXPECT_EQ(events(v.VoteID), "orvek.governance.proposal-finalized.v1");
  app_.Close();
}

// The same for a vote finalized early, before its end: its due time is still
// days away, yet the row's event is owed now. The next deadline is the dead
// holder's lease end, not the vote's end, and no cast or notification is
// needed to wake the worker for it.
TEST_F(FinalizationJobs, WorkerTakesAnEarlyFinalizedJobOnceADeadHoldersLeaseRunsOut) {
  env_.set("GOVERNANCE_AUTO_FINALIZE_ENABLED", "1");
  const int64_t now = nowUnixOrCurrent(0);
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), now);
  castAll(v, "YES", now + 1);
  ASSERT_TRUE(processGovernanceFinalizationJob(app_, ctx(), v.VoteID));
  const std::string finished = statuses(v.VoteID);
  ASSERT_EQ(finished.substr(0, 20), "finalized|published|");
  ASSERT_EQ(job(v.VoteID, "due_at > now() + interval '1 day'"), "t");
  exec("DELETE FROM relay_event_log WHERE operation_id = '" + v.VoteID + "'");
  exec("UPDATE governance_finalization_jobs SET outbox_status = 'pending', next_attempt_at = NULL,"
       " lease_owner = '" + governanceFinalizerOwner() + "', lease_token = 'killed-holder',"
       " lease_until = now() + interval '3 seconds' WHERE proposal_id = '" + v.VoteID + "'");
  const std::string attempts = job(v.VoteID, "attempt_count");

  auto deadline = nextGovernanceFinalizerDeadline(app_, ctx());
  ASSERT_TRUE(deadline) << deadline.error().message();
  ASSERT_TRUE(*deadline);
  EXPECT_LT(**deadline, std::chrono::system_clock::now() + std::chrono::seconds(10));

  startGovernanceFinalizer(app_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (job(v.VoteID, "outbox_status") != "published" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(statuses(v.VoteID), finished);
  EXPECT_EQ(job(v.VoteID, "attempt_count > " + attempts + ", lease_owner IS NULL"), "t|t");
  EXPECT_EQ(events(v.VoteID), "orvek.governance.proposal-finalized.v1");
  app_.Close();
}

// A vote finalized early whose job loses its database connection in the
// middle (the backend terminated: 57P01) is taken up again at its retry time,
// on the primary and on a relay that records the primary's finalization, and
// a job whose holder died before it could mark the retry is taken up once the
// lease runs out. Its due time is still days away: the job must not wait for
// it. Each vote ends finalized with one VOTE_FINALIZED and one event.
TEST_F(FinalizationJobs, AnEarlyJobCutByALostConnectionIsTakenUpAgainAndFinalizedOnce) {
  struct Case {
    const char* name;
    bool replica;
    bool holderDied;  // no retry mark: the lease is left to run out
    bool markedDue;   // then a cast's look clears the run-out lease
  };
  const Case cases[] = {
      {"primary, retry marked", false, false, false},
      {"replica, retry marked", true, false, false},
      {"replica, holder died", true, true, false},
      {"replica, holder died, then marked due", true, true, true},
  };
  // The first move of a listed row to finalized kills its own backend, as a
  // database restart would under the job (a sequence, as the kill rolls back
  // whatever else it wrote, counts the moves).
  exec("CREATE SEQUENCE finalize_cut_seq");
  exec("CREATE TABLE finalize_cut (proposal_id text PRIMARY KEY, cut_at bigint NOT NULL)");
  exec("CREATE FUNCTION finalize_cut() RETURNS trigger LANGUAGE plpgsql AS $$"
       " BEGIN IF NEW.lifecycle_status = 'finalized' AND OLD.lifecycle_status <> 'finalized'"
       " AND EXISTS (SELECT 1 FROM finalize_cut WHERE proposal_id = NEW.proposal_id) THEN"
       " IF nextval('finalize_cut_seq') = (SELECT cut_at FROM finalize_cut WHERE proposal_id = NEW.proposal_id)"
       " THEN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; END IF;"
       " RETURN NEW; END $$");
  exec("CREATE TRIGGER finalize_cut BEFORE UPDATE ON governance_finalization_jobs"
       " FOR EACH ROW EXECUTE FUNCTION finalize_cut()");
  int amount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replica) {
      env_.set("RELAY_PUBLIC_URL", "http://replica.example/");
      env_.set("RELAY_WALLET_TRANSFER_PRIMARY_URL", "http://primary.example/");
    }
    const int64_t now = nowUnixOrCurrent(0);
    // Each case its own vote, also within one second.
    GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", std::to_string(++amount)}}), now);
    castAll(v, "YES", now + 1);
    ASSERT_EQ(job(v.VoteID, "due_at > now() + interval '1 day'"), "t");
    if (c.replica) {
      // The primary's finalization arrives.
      auto got = repo().GetVote(ctx(), v.VoteID);
      ASSERT_TRUE(got);
      auto result = enrichGovernanceResult(repo().networkID(), got->Casts, now + 2, got->Vote,
                                           TallyGovernanceVote(got->Vote, got->Casts));
      ASSERT_TRUE(result);
      result->SettlementStatus = "dev_bypassed";
      result->ApplicationStatus = "pending";
      auto primary = repo().appendGovernanceEntryWithSigner(
          ctx(), "VOTE_FINALIZED", Json::obj({{"vote_id", v.VoteID}, {"result", result->toJSON()}}), now + 2,
          "");
      ASSERT_TRUE(primary) << primary.error().message();
    }
    // A relay that records the primary's finalization publishes nothing of its own.
    const std::string eventsBefore = events(v.VoteID);
    if (!c.holderDied) {
      exec("INSERT INTO finalize_cut SELECT '" + v.VoteID +
           "', COALESCE((SELECT last_value + 1 FROM finalize_cut_seq WHERE is_called), 1)");
    }

    auto claim = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
    ASSERT_TRUE(claim) << claim.error().message();
    ASSERT_EQ(claim->ProposalIDs, std::vector<std::string>{v.VoteID});
    if (c.holderDied) {
      // The holder is gone before it marked anything; its lease runs out.
      exec("UPDATE governance_finalization_jobs SET lease_until = now() - interval '1 second'"
           " WHERE proposal_id = '" + v.VoteID + "'");
      if (c.markedDue) {
        auto due = makeGovernanceFinalizationJobDue(app_, ctx(), v.VoteID, false);
        ASSERT_TRUE(due && *due);
        EXPECT_EQ(job(v.VoteID, "lease_until IS NULL"), "t");
      }
    } else {
      auto cut = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, claim->Token);
      ASSERT_FALSE(cut);
      EXPECT_EQ(job(v.VoteID, "lifecycle_status, lease_owner IS NULL, next_attempt_at IS NOT NULL"), "open|t|t");
    }

    // The worker's next deadline is seconds away, not the vote's end.
    auto deadline = nextGovernanceFinalizerDeadline(app_, ctx());
    ASSERT_TRUE(deadline) << deadline.error().message();
    ASSERT_TRUE(*deadline);
    EXPECT_LT(**deadline, std::chrono::system_clock::now() + std::chrono::seconds(10));

    std::vector<std::string> taken;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.empty() && std::chrono::steady_clock::now() < until) {
      auto again = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
      ASSERT_TRUE(again) << again.error().message();
      taken = again->ProposalIDs;
      if (taken.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ASSERT_EQ(taken, std::vector<std::string>{v.VoteID});
      auto st = processLeasedGovernanceFinalizationJob(app_, ctx(), ctx(), v.VoteID, again->Token);
      ASSERT_TRUE(st) << st.error().message();
    }
    ASSERT_FALSE(taken.empty()) << "the job was never taken up again";
    EXPECT_EQ(job(v.VoteID, "lifecycle_status, lease_owner IS NULL"), "finalized|t");
    EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_FINALIZED'"
                " AND payload_json ->> 'vote_id' = '" + v.VoteID + "'"),
              "1");
    EXPECT_EQ(events(v.VoteID), c.replica ? eventsBefore : "orvek.governance.proposal-finalized.v1");
    // Nothing is left for the worker.
    auto after = claimGovernanceFinalizationJobs(app_, ctx(), "node-x");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ProposalIDs.empty());
  }
}

// A job table lookup that fails is an error of the batch, of the deadline and
// of an inline run, never "no table": read that way, the worker would wait for
// a wake with nothing recorded, and an inline run would go on unleased.
TEST_F(FinalizationJobs, AFailedJobTableLookupIsAnErrorNotAMissingTable) {
  const int64_t open = nowUnixOrCurrent(0) - 3 * 86400 - 60;
  GovernanceVote v = openVote("token_mint", Json::obj({{"amount_units", "5"}}), open);
  castAll(v, "NO", open + 10);
  auto spent = platform::Context().with_timeout(std::chrono::seconds(-1));
  app_.hotCaches.tableExistsCache.clear();
  auto batch = processGovernanceFinalizerBatch(app_, spent);
  EXPECT_FALSE(batch.has_value()) << "claimed " << *batch;
  auto deadline = nextGovernanceFinalizerDeadline(app_, spent);
  EXPECT_FALSE(deadline.has_value());
  EXPECT_FALSE(governanceFinalizationJobsAvailable(app_, spent).has_value());
  EXPECT_EQ(job(v.VoteID, "lifecycle_status, attempt_count, lease_owner IS NULL"), "open|0|t");

  // Once the database answers, the same calls find the job.
  auto available = governanceFinalizationJobsAvailable(app_, ctx());
  ASSERT_TRUE(available.has_value()) << available.error().message();
  EXPECT_TRUE(*available);
  deadline = nextGovernanceFinalizerDeadline(app_, ctx());
  ASSERT_TRUE(deadline.has_value()) << deadline.error().message();
  EXPECT_TRUE(deadline->has_value());
  batch = processGovernanceFinalizerBatch(app_, ctx());
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(*batch, 1);
  EXPECT_EQ(statuses(v.VoteID), "finalized|published|not_required|dev_bypassed");
}

}  // namespace
}  // namespace meshd::governance
