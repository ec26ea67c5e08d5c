// The governance error answers (which kind of error, also wrapped, gives which
// status, code and message, and which row wins when one error holds two
// kinds) and the after-life views of a vote as the vote alone gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/chain/store.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/finalization_views.h"
#include "meshd/governance/governance_test_support.h"
#include "meshd/governance/mutation_errors.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/governance/snapshot.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::governance {
namespace {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;

using test_support::text;

// The code is Unknown for each text, so a case built with this helper can get its own status only
// if the mapping recognises the text, wrapped or not.
Error fixedError(std::string_view t) {
  return Error(ErrorCode::Unknown, std::string(t));
}

// One row of the error table: the error to write and the answer expected for it. The name appears
// in the trace of a failing row. The message is the text the client should see, which for some
// kinds is a fixed sentence and for others the error's own text with its wrapping.
struct ErrorCase {
  const char* name;
  Error err;
  int status;
  std::string code;
  std::string message;
};

// Sends each error through writeGovernanceMutationError and compares status and body. The rows
// cover plain errors, wrapped errors, errors with a suffix, and database errors told apart by
// SQLSTATE or by their wrapping text.
TEST(GovernanceMutationError, EachKindGetsItsStatusCodeAndMessage) {
  // The prefix from wrap must not hide the kind and must not reach the client either: the expected
  // message is just "vote not found", without "load vote vote-1".
  const Error wrappedNotFound = fixedError(kErrGovernanceVoteNotFound).wrap("load vote vote-1");
  // The opposite of the case above: here the wrapping is part of the answer, so the client reads
  // "lock deposit: " in front of the ledger's text.
  const Error insufficient = ledger::ledgerInsufficientBalanceError().wrap("lock deposit");
  const std::vector<ErrorCase> cases = {
      {"not found wrapped, fixed message", wrappedNotFound, 404, "GOVERNANCE_VOTE_NOT_FOUND",
       "vote not found"},
      {"duplicate cast", fixedError(chain::kErrGovernanceVoterAlreadyCast), 409, "GOVERNANCE_DUPLICATE_CAST",
       std::string(chain::kErrGovernanceVoterAlreadyCast)},
      {"vote exists", fixedError(chain::kErrGovernanceVoteAlreadyExists).wrap("append"), 409,
       "GOVERNANCE_VOTE_ALREADY_EXISTS", "append: governance vote already exists"},
      {"finalized", fixedError(chain::kErrGovernanceVoteAlreadyFinalized), 409, "GOVERNANCE_VOTE_FINALIZED",
       "governance vote already finalized"},
      {"ended", fixedError(kErrGovernanceVoteEnded), 409, "VOTE_ENDED", "governance vote has ended"},
      {"not ready", fixedError(kErrGovernanceVoteNotReady), 409, "VOTE_NOT_ENDED",
       "governance vote is not ready to finalize"},
      {"conflict", fixedError("governance finalization result hash conflict"), 409, "FINALIZATION_CONFLICT",
       "governance finalization result hash conflict"},
      {"store, fixed message", fixedError(kErrGovernanceStoreUnavailable).wrap("list"), 503,
       "GOVERNANCE_STORE_UNAVAILABLE", "system chain write store is unavailable"},
      {"settlement backend", fixedError(kErrGovernanceSettlementNotConfigured), 503,
       "GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE", std::string(kErrGovernanceSettlementNotConfigured)},
      {"ledger writes off", ledger::ledgerWritesDisabledError(), 503, "LEDGER_WRITES_DISABLED",
       "ledger writes are disabled"},
      {"ledger backend", ledger::ledgerBackendUnavailableError(), 503, "LEDGER_WRITE_BACKEND_UNAVAILABLE",
       "ledger write backend is unavailable"},
      {"funds, wrapped text kept", insufficient, 409, "LEDGER_INSUFFICIENT_FUNDS",
       "lock deposit: ledger available balance is insufficient"},
      {"lock failed", fixedError(kErrGovernanceDepositNotLocked), 503, "GOVERNANCE_DEPOSIT_LOCK_FAILED",
       std::string(kErrGovernanceDepositNotLocked)},
      {"transfer failed", fixedError(kErrGovernanceDepositTransferFailed), 503,
       "GOVERNANCE_SETTLEMENT_TRANSFER_FAILED", std::string(kErrGovernanceDepositTransferFailed)},
      {"snapshot", fixedError(kErrGovernanceSnapshotUnavailable), 503, "GOVERNANCE_SNAPSHOT_UNAVAILABLE",
       std::string(kErrGovernanceSnapshotUnavailable)},
      {"power source", fixedError(kErrGovernanceVotingPowerSourceUnavailable), 503,
       "GOVERNANCE_VOTING_POWER_SOURCE_UNAVAILABLE", std::string(kErrGovernanceVotingPowerSourceUnavailable)},
      {"not eligible", fixedError(kErrGovernanceVoterNotEligible), 403, "GOVERNANCE_VOTER_NOT_ELIGIBLE",
       std::string(kErrGovernanceVoterNotEligible)},
      {"group inactive", fixedError(kErrGovernanceGroupInactive), 403, "GOVERNANCE_GROUP_INACTIVE",
       std::string(kErrGovernanceGroupInactive)},
      {"no power", fixedError(kErrGovernanceNoVotingPower), 403, "GOVERNANCE_INSUFFICIENT_VOTING_POWER",
       std::string(kErrGovernanceNoVotingPower)},
      {"deposit mismatch with its suffix",
       fixedError(std::string(kErrGovernanceDepositMismatch) + ": required 5 amount_units"), 409,
       "GOVERNANCE_DEPOSIT_MISMATCH",
       std::string(kErrGovernanceDepositMismatch) + ": required 5 amount_units"},
      {"signer mismatch", fixedError(kErrGovernanceSignerMismatch), 401, "GOVERNANCE_WALLET_ID_MISMATCH",
       std::string(kErrGovernanceSignerMismatch)},
      {"validation text", Error(ErrorCode::InvalidArgument, "unsupported proposal_type"), 400,
       "GOVERNANCE_INVALID_REQUEST", "unsupported proposal_type"},
      // Not the request's fault: a lost race, a lost store, an unknown commit.
      {"serialization failure",
       Error(ErrorCode::Database, "could not serialize access").set_sqlstate("40001").wrap("balance hold"), 503,
       "GOVERNANCE_STORE_UNAVAILABLE", "balance hold: could not serialize access"},
      {"connection lost", Error(ErrorCode::Database, "server closed the connection").set_sqlstate("08006"), 503,
       "GOVERNANCE_STORE_UNAVAILABLE", "server closed the connection"},
      {"outcome unknown",
       Error(ErrorCode::Database, "EOF").wrap(std::string(chain::kErrSystemChainAppendOutcomeUnknown)), 503,
       "GOVERNANCE_STORE_UNAVAILABLE", std::string(chain::kErrSystemChainAppendOutcomeUnknown) + ": EOF"},
      // The earlier row wins: "not found" is tried before "store unavailable".
      {"two kinds, the earlier row",
       fixedError(kErrGovernanceStoreUnavailable).wrap(std::string(kErrGovernanceVoteNotFound)), 404,
       "GOVERNANCE_VOTE_NOT_FOUND", "vote not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer for each row, so the status and body of one case can't be taken for those of
    // the next.
    frame::test_support::FakeWriter w;
    writeGovernanceMutationError(w, c.err, std::chrono::steady_clock::now());
    EXPECT_EQ(w.status(), c.status);
    auto body = platform::json::parse(w.body);
    // ASSERT, not EXPECT, because the next check dereferences the parsed body. A body that does
    // not parse ends the whole test, and the rows after it do not run.
    ASSERT_TRUE(body) << w.body;
    // The whole object is compared, so a member too many fails the row just as a missing or wrong
    // one does.
    EXPECT_EQ(text(*body),
              text(Json::obj({{"status", "error"}, {"error_code", c.code}, {"message", c.message}})));
  }
}

// A vote with its end at 2000 and with no lifecycle status, deposit or final result set. Each test
// adds what it needs, so what the views show for the bare vote is their default.
GovernanceVote openVote() {
  GovernanceVote v;
  v.VoteID = "vote-1";
  v.VoteEndUnix = 2000;
  v.SnapshotHash = "sh";
  v.PolicyHash = "ph";
  v.ActionHash = "ah";
  v.ActivationMode = "immediate";
  return v;
}

// A final result whose activation differs from that of openVote ("at_time" against "immediate"),
// so a test can tell which of the two a view has read. The application status and the deposit are
// left unset for the tests to fill in.
GovernanceTallyResult result(std::string status, std::string outcome) {
  GovernanceTallyResult r;
  r.VoteID = "vote-1";
  r.Status = std::move(status);
  r.Outcome = std::move(outcome);
  r.ResultHash = "rh";
  r.CertificateID = "cert";
  r.FinalizedAtUnix = 1800000000;
  r.QuorumMet = true;
  r.FinalPPM = {{"YES", 1000000}};
  r.PowerByOptionUnits = {{"YES", "7"}};
  r.EligiblePowerUnits = "7";
  r.ParticipatingPower = "7";
  r.ActivationMode = "at_time";
  r.EffectiveAtUnix = 1800000100;
  return r;
}

// Walks through what decides the status, from weakest to strongest: the clock against the vote's
// end, then a lifecycle status on the vote, then a final result.
TEST(GovernanceViews, FinalizationStatusFollowsLifecycleEndAndResult) {
  GovernanceVote v = openVote();
  // One second before the end of 2000 the vote is still open. The expected text lists its members
  // in alphabetical order, as the other full-text checks here do.
  EXPECT_EQ(text(governanceFinalizationViewOfVote(v, 1999)),
            R"({"action_hash":"ah","mode":"automatic","policy_hash":"ph","required_user_action":false,)"
            R"("snapshot_hash":"sh","status":"open"})");
  // The end itself no longer belongs to the voting time: at exactly 2000 the status turns to
  // pending. The finalize route draws the same line with now < VoteEndUnix.
  EXPECT_EQ(frame::member(governanceFinalizationViewOfVote(v, 2000), "status"), Json("finalization_pending"));
  // A lifecycle status that is set beats the clock: at 5000, long past the end, the view still
  // says "open".
  v.LifecycleStatus = "open";
  EXPECT_EQ(frame::member(governanceFinalizationViewOfVote(v, 5000), "status"), Json("open"));

  // The lifecycle status stays "open" from the step above, so "finalized" below shows that the
  // presence of a result outranks it.
  v.FinalResult = result("passed", "YES_PASSED");
  Json finalized = governanceFinalizationViewOfVote(v, 5000);
  EXPECT_EQ(frame::member(finalized, "status"), Json("finalized"));
  EXPECT_EQ(frame::member(finalized, "outcome"), Json("passed"));
  EXPECT_EQ(frame::member(finalized, "outcome_code"), Json("YES_PASSED"));
  // 1800000000 seconds after the epoch, the FinalizedAtUnix of the result helper, written as UTC.
  EXPECT_EQ(frame::member(finalized, "finalized_at"), Json("2027-01-15T08:00:00Z"));
  EXPECT_EQ(text(frame::member(finalized, "tally")),
            R"({"eligible_power_units":"7","final_ppm":{"YES":1000000},"participating_power_units":"7",)"
            R"("power_by_option_units":{"YES":"7"}})");
  // The member is left out entirely when there is no proof. Once a proof is present, even a
  // default-built one, the member appears.
  EXPECT_FALSE(finalized.find("early_finality"));
  v.FinalResult->EarlyFinality = GovernanceEarlyFinalityProof{};
  EXPECT_TRUE(governanceFinalizationViewOfVote(v, 5000).find("early_finality"));
}

// Covers the application view without a result and then with one, where the result's status,
// outcome and stored application status together decide what is shown.
TEST(GovernanceViews, ApplicationStatusByResult) {
  GovernanceVote v = openVote();
  // Zero means that no time is set, and the view gives null for it, not the first second of 1970.
  v.EffectiveAtUnix = 0;
  EXPECT_EQ(text(governanceApplicationViewOfVote(v)),
            R"({"activation_mode":"immediate","effective_at":null,"status":"pending"})");
  struct Case {
    const char* status;
    const char* outcome;
    const char* applied;
    const char* want;
  };
  // A passed YES_PASSED result without a stored status is pending, and a stored status is trimmed
  // before use (" applied " gives "applied"). For other outcomes the stored status is disregarded:
  // passed with OTHER gives "not_required" although "applied" is stored.
  for (const Case& c :
       {Case{"passed", "YES_PASSED", "", "pending"}, Case{"passed", "YES_PASSED", " applied ", "applied"},
        Case{"rejected", "NO_WON", "", "not_required"}, Case{"passed", "OTHER", "applied", "not_required"}}) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.outcome);
    // The result is built anew in each round, so no application status is carried over from the
    // row before.
    v.FinalResult = result(c.status, c.outcome);
    v.FinalResult->ApplicationStatus = c.applied;
    Json view = governanceApplicationViewOfVote(v);
    EXPECT_EQ(frame::member(view, "status"), Json(c.want));
    // With a result, its activation wins over the vote's.
    EXPECT_EQ(frame::member(view, "activation_mode"), Json("at_time"));
    // EffectiveAtUnix is 1800000100, that is 100 seconds after 08:00:00, hence 08:01:40.
    EXPECT_EQ(frame::member(view, "effective_at"), Json("2027-01-15T08:01:40Z"));
  }
}

// Goes up the sources of the deposit view in order: no deposit, the vote's own deposit, and the
// deposit inside the final result.
TEST(GovernanceViews, DepositFromVoteThenFromResult) {
  GovernanceVote v = openVote();
  // With no deposit on the vote the view holds the status alone and takes it to be "locked".
  EXPECT_EQ(text(governanceDepositViewOfVote(v)), R"({"status":"locked"})");
  // The initialiser goes by position, so a new field in the middle of GovernanceDeposit would
  // shift these values. The empty fourth value is the status, which the view shows as "locked",
  // and the zero after the 10 is the settling time, shown as an empty text.
  v.Deposit = GovernanceDeposit{"vote-1", "w", "5", "", 10, 0, "", "hold-1", ""};
  EXPECT_EQ(text(governanceDepositViewOfVote(v)),
            R"({"disposition":"","settled_at":"","settlement_id":"hold-1","status":"locked"})");
  v.Deposit->Status = "dev_bypassed";
  EXPECT_EQ(frame::member(governanceDepositViewOfVote(v), "status"), Json("dev_bypassed"));
  v.FinalResult = result("passed", "YES_PASSED");
  // The vote still carries its own deposit, "dev_bypassed" with hold-1. The expected answer shows
  // "returned" and tx-1, so the deposit of the result replaces it as a whole.
  v.FinalResult->Deposit = GovernanceDeposit{"vote-1", "w", "5", "returned", 10, 1800000000, "", "tx-1", ""};
  EXPECT_EQ(text(governanceDepositViewOfVote(v)),
            R"({"disposition":"returned","settled_at":"2027-01-15T08:00:00Z","settlement_id":"tx-1",)"
            R"("status":"returned"})");
}

// Gives the vote and the job row conflicting values on purpose, so each check shows which source
// was used. The row decides the statuses, and its JSON members are laid over those of the vote.
TEST(GovernanceViews, JobRowWinsOverTheVote) {
  GovernanceVote v = openVote();
  v.FinalResult = result("passed", "YES_PASSED");
  v.FinalResult->ApplicationStatus = "applied";
  v.Deposit = GovernanceDeposit{"vote-1", "w", "5", "returned", 10, 20, "", "tx-1", ""};
  governanceFinalizationJobState row;
  row.LifecycleStatus = "finalization_conflict";
  row.ApplicationStatus = "blocked_conflict";
  row.DepositStatus = "retrying";
  // The "status" in this JSON must lose to the row's ApplicationStatus, while the other members
  // must come through: entry_hash is added, and activation_mode replaces the "at_time" of the
  // result.
  row.ApplicationJSON =
      Json::obj({{"status", "ignored"}, {"entry_hash", "e1"}, {"activation_mode", "next_epoch"}});
  row.DepositJSON = Json::obj({{"error_code", "LEDGER_WRITE_BACKEND_UNAVAILABLE"}});
  // The final result alone would make this "finalized"; the row's lifecycle status overrules it.
  EXPECT_EQ(frame::member(governanceFinalizationView(v, 5000, &row), "status"),
            Json("finalization_conflict"));
  Json app = governanceApplicationView(v, &row);
  EXPECT_EQ(frame::member(app, "status"), Json("blocked_conflict"));
  EXPECT_EQ(frame::member(app, "entry_hash"), Json("e1"));
  EXPECT_EQ(frame::member(app, "activation_mode"), Json("next_epoch"));
  Json dep = governanceDepositView(v, &row);
  // A mix of both sources: the status and error code come from the row, while disposition,
  // settlement id and settling time stay those of the vote's deposit. Its settling time of 20
  // becomes 00:00:20 on the first day of 1970.
  EXPECT_EQ(text(dep), R"({"disposition":"returned","error_code":"LEDGER_WRITE_BACKEND_UNAVAILABLE",)"
                       R"("settled_at":"1970-01-01T00:00:20Z","settlement_id":"tx-1","status":"retrying"})");
  // Without a row the vote alone speaks.
  EXPECT_EQ(frame::member(governanceApplicationView(v, nullptr), "status"), Json("applied"));
}

}  // namespace
}  // namespace meshd::governance
