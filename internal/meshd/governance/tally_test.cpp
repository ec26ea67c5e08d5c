// The tally and early finality over votes built in memory: one table of cases
// for the outcome and the early answer, and the per-group details.
#include "meshd/governance/tally.h"
#include "meshd/governance/governance_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/governance/commitments.h"

namespace meshd::governance {
namespace {

// Every vote of the outcome table ends here; a cast without its own time lands 100 seconds
// earlier, inside the voting period.
constexpr int64_t kEnd = 10000;

// A voter to be entered in a snapshot.
struct V {
  std::string group, id, power;
};
// A cast in short form, verified and in time unless a case says otherwise.
struct C {
  std::string group, id, option, power;
  bool verified = true;
  int64_t at = kEnd - 100;
};

using test_support::wallet;

// Empty weights mean the built-in ones. Thresholds pass through governanceThresholds, so the
// snapshot holds the full table with the given valid entries laid over it.
GovernanceVoteSnapshot snapshotOf(const std::vector<V>& voters, PPMMap weights = {}, PPMMap thresholds = {},
                                  ActiveMap active = {}) {
  GovernanceVoteSnapshot s;
  s.VoteID = "vote-t";
  s.GroupWeightsPPM = weights.empty() ? defaultGovernanceGroupWeights() : weights;
  s.ThresholdsPPM = governanceThresholds(&thresholds);
  s.QuorumPPM = defaultGovernanceQuorums();
  for (auto g : kGovernanceGroups) s.ActiveGroups[std::string(g)] = true;
  // Groups not named here stay active.
  for (const auto& [k, b] : active) s.ActiveGroups[k] = b;
  for (const auto& v : voters) {
    // Keyed the way governanceCastsMatchSnapshot looks voters up first, by group and id.
    s.EligibleVoters[governanceVoterKey(v.group, v.id)] =
        GovernanceVoterSnapshot{v.id, "", "", v.group, v.power, "x"};
  }
  s.Source = "vote_start";
  return s;
}

// Both status fields get the same text, so one flag makes a cast pass or fail the snapshot match.
std::vector<GovernanceVoteCast> castsOf(const std::vector<C>& list) {
  std::vector<GovernanceVoteCast> out;
  for (const auto& c : list) {
    std::string status = c.verified ? "verified" : "verification_pending";
    out.push_back(GovernanceVoteCast{"vote-t", c.id, c.group, c.option, c.power, c.at, status, status});
  }
  return out;
}

// One voter of 10 units in each group: relay a, storage b, wallet c, service d.
std::vector<V> fourVoters() {
  // Equal powers leave the outcome to the group weights.
  return {{"relay", wallet('a'), "10"},
          {"storage", wallet('b'), "10"},
          {"wallet", wallet('c'), "10"},
          {"service", wallet('d'), "10"}};
}

// A null option means that group does not cast. Letters and power repeat those of fourVoters, so
// these casts match its snapshot until a case alters one.
std::vector<C> fourCasts(const char* relay, const char* storage, const char* walletOpt, const char* service) {
  std::vector<C> out;
  const std::pair<const char*, char> groups[] = {
      {"relay", 'a'}, {"storage", 'b'}, {"wallet", 'c'}, {"service", 'd'}};
  const char* options[] = {relay, storage, walletOpt, service};
  for (int i = 0; i < 4; ++i) {
    if (options[i]) out.push_back({groups[i].first, wallet(groups[i].second), options[i], "10"});
  }
  return out;
}

// yesPPM is expected even when the vote is undecided. Where early is false, locked and
// guaranteedPPM stay empty and 0, because the returned proof is empty.
struct Case {
  const char* name;
  std::string type;
  std::optional<GovernanceVoteSnapshot> snapshot;
  std::vector<C> casts;
  std::string status, outcome, winner;
  int64_t yesPPM;
  std::string reasons;  // joined by ","
  bool early;
  std::string locked;  // joined by ","
  int64_t guaranteedPPM = 0;
};

std::string joined(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ","));
}

TEST(GovernanceTally, OutcomesAndEarlyFinality) {
  // Relay 10 eligible: YES 5, NO 3 leaves 2 uncast, so YES equals NO plus the rest.
  std::vector<C> relayNotLocked = fourCasts(nullptr, "YES", "YES", "YES");
  // The appended casts need the relay slot above left null, or wallet a would cast twice and fail
  // the snapshot match.
  relayNotLocked.push_back({"relay", wallet('a'), "YES", "5"});
  relayNotLocked.push_back({"relay", wallet('e'), "NO", "3"});
  // Relay's 10 units are split over three voters, 5, 3 and 2, and the last one does not cast.
  // Relay still goes to YES in the tally, but just the other three groups lock: 225000 + 450000 +
  // 100000 = 775000.
  std::vector<V> relayTwoVoters = fourVoters();
  relayTwoVoters[0].power = "5";
  relayTwoVoters.push_back({"relay", wallet('e'), "3"});
  relayTwoVoters.push_back({"relay", wallet('f'), "2"});

  // Storage and service met their quorum with NO but hold far more uncast power.
  std::vector<V> bigStorageService = fourVoters();
  // Storage now has 10 of 100 units cast, a participation of 100000, so quorum holds. Relay and
  // wallet alone guarantee 225000 + 450000 = 675000.
  bigStorageService.push_back({"storage", wallet('g'), "90"});
  bigStorageService.push_back({"service", wallet('h'), "90"});

  std::vector<C> mismatched = fourCasts("YES", "YES", "YES", "YES");
  // Index 2 is the wallet group. The tally sums the power written in the cast and still passes;
  // the snapshot match sees 9 against 10 and refuses.
  mismatched[2].power = "9";
  std::vector<C> unverified = fourCasts("YES", "YES", "YES", "YES");
  // The tally does not look at the verification status, so just the early answer changes.
  unverified[0].verified = false;
  std::vector<C> late = fourCasts("YES", "YES", "YES", "YES");
  late[1].at = kEnd;
  std::vector<C> twice = fourCasts("YES", "YES", "YES", "YES");
  // The wallet group's sum doubles to 20 without changing its winner, while the repeated voter key
  // rules out early finality.
  twice.push_back({"wallet", wallet('c'), "YES", "10"});

  // Equal weights make two groups exactly half of the active weight, the edge between passing at a
  // threshold of 500000 and being irreversible.
  PPMMap quarter = {{"relay", 250000}, {"storage", 250000}, {"wallet", 250000}, {"service", 250000}};

  // Shares follow from the weights. Wallet and service on YES give 450000 + 100000 = 550000, which
  // passes at 500001 and misses 600000. In the weight tie, relay and storage hold 450000 for NO
  // against wallet's 450000, and service, having just an abstention, picks no winner. A case
  // without a snapshot still gets a tally, since quorum then needs merely some cast power, but
  // cannot be final early.
  const Case cases[] = {
      {"no casts",
       "settings_update",
       snapshotOf(fourVoters()),
       {},
       "no_quorum",
       "NO_QUORUM",
       "",
       0,
       "relay_quorum_failed,storage_quorum_failed,wallet_quorum_failed,service_quorum_failed",
       false,
       ""},
      {"all four YES", "token_mint", snapshotOf(fourVoters()), fourCasts("YES", "YES", "YES", "YES"),
       "passed", "YES_PASSED", "YES", 1000000, "", true, "relay,service,storage,wallet", 1000000},
      {"wallet and service YES against NO", "settings_update", snapshotOf(fourVoters()),
       fourCasts("NO", "NO", "YES", "YES"), "passed", "YES_PASSED", "YES", 550000, "", true, "service,wallet",
       550000},
      {"same split under a higher threshold", "wallet_action_block", snapshotOf(fourVoters()),
       fourCasts("NO", "NO", "YES", "YES"), "rejected", "THRESHOLD_NOT_MET", "YES", 550000, "", false, ""},
      {"weights tie whatever the powers",
       "settings_update",
       std::nullopt,
       {{"relay", wallet('a'), "NO", "1"},
        {"storage", wallet('b'), "NO", "1"},
        {"wallet", wallet('c'), "YES", "999999"},
        {"service", wallet('d'), "ABSTAIN", "5"}},
       "tie_no_decision",
       "TIE_NO_DECISION",
       "",
       450000,
       "",
       false,
       ""},
      {"complaint outweighs yes",
       "settings_update",
       std::nullopt,
       {{"relay", wallet('a'), "YES", "1000"},
        {"storage", wallet('b'), "YES", "1000"},
        {"wallet", wallet('c'), "COMPLAINT", "1"},
        {"service", wallet('d'), "COMPLAINT", "1"}},
       "complaint_won",
       "COMPLAINT_WON",
       "COMPLAINT",
       450000,
       "",
       false,
       ""},
      {"no won", "node_approve", snapshotOf(fourVoters()), fourCasts("NO", "NO", "NO", "YES"), "rejected",
       "NO_WON", "NO", 100000, "", false, ""},
      {"only wallet and service active", "settings_update",
       snapshotOf(fourVoters(), {}, {}, {{"relay", false}, {"storage", false}}),
       fourCasts(nullptr, nullptr, "YES", "YES"), "passed", "YES_PASSED", "YES", 1000000, "", true,
       "service,wallet", 1000000},
      {"no active group",
       "settings_update",
       snapshotOf(fourVoters(), {}, {},
                  {{"relay", false}, {"storage", false}, {"wallet", false}, {"service", false}}),
       {},
       "tie_no_decision",
       "TIE_NO_DECISION",
       "",
       0,
       "",
       false,
       ""},
      {"relay and wallet locked, the rest NO", "settings_update", snapshotOf(bigStorageService),
       fourCasts("YES", "NO", "YES", "NO"), "passed", "YES_PASSED", "YES", 675000, "", true, "relay,wallet",
       675000},
      {"wallet alone locked", "settings_update", snapshotOf(fourVoters()), fourCasts("NO", "NO", "YES", "NO"),
       "rejected", "NO_WON", "NO", 450000, "", false, ""},
      {"yes equal to no plus the rest is not locked", "settings_update", snapshotOf(relayTwoVoters),
       relayNotLocked, "passed", "YES_PASSED", "YES", 1000000, "", true, "service,storage,wallet", 775000},
      {"locked half of the active weight is not enough", "settings_update",
       snapshotOf(fourVoters(), quarter, {{"settings_update", 500000}}),
       fourCasts("YES", "YES", "ABSTAIN", "ABSTAIN"), "passed", "YES_PASSED", "YES", 500000, "", false, ""},
      {"a cast power off its snapshot", "settings_update", snapshotOf(fourVoters()), mismatched, "passed",
       "YES_PASSED", "YES", 1000000, "", false, ""},
      {"a cast not verified", "settings_update", snapshotOf(fourVoters()), unverified, "passed", "YES_PASSED",
       "YES", 1000000, "", false, ""},
      {"a cast at the vote end", "settings_update", snapshotOf(fourVoters()), late, "passed", "YES_PASSED",
       "YES", 1000000, "", false, ""},
      {"two casts of one wallet in a group", "settings_update", snapshotOf(fourVoters()), twice, "passed",
       "YES_PASSED", "YES", 1000000, "", false, ""},
      {"a group short of its quorum blocks early finality", "settings_update", snapshotOf(fourVoters()),
       fourCasts("YES", "YES", "YES", nullptr), "no_quorum", "NO_QUORUM", "", 900000, "service_quorum_failed",
       false, ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all of them share the assertions below.
    SCOPED_TRACE(c.name);
    GovernanceVote vote;
    vote.VoteID = "vote-t";
    vote.ProposalType = c.type;
    vote.VoteEndUnix = kEnd;
    vote.Snapshot = c.snapshot;
    auto casts = castsOf(c.casts);
    auto r = TallyGovernanceVote(vote, casts);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.WinningOption, c.winner);
    EXPECT_EQ(r.FinalPPM["YES"], c.yesPPM);
    EXPECT_EQ(joined(r.Reasons), c.reasons);
    EXPECT_EQ(r.QuorumMet, !r.NoQuorum);
    auto [early, proof] = governanceEarlyFinality(casts, vote);
    EXPECT_EQ(early, c.early);
    EXPECT_EQ(joined(proof.LockedYesGroups), c.locked);
    EXPECT_EQ(proof.GuaranteedYesPPM, c.guaranteedPPM);
    if (early) {
      EXPECT_EQ(proof.Mode, "irreversible_yes");
      // Recomputed from the finished proof, as another node would do it.
      EXPECT_EQ(governanceEarlyFinalityProofHash(proof).value_or(""), proof.ProofHash);
      // Before the end the completed result carries the proof; without it
      // the result builder refuses.
      auto done = enrichGovernanceResult("net", casts, kEnd - 1, vote, r);
      // Stops here on an error, since the lines below dereference the result.
      ASSERT_TRUE(done) << done.error().message();
      ASSERT_TRUE(done->EarlyFinality.has_value());
      EXPECT_EQ(done->EarlyFinality->ProofHash, proof.ProofHash);
    } else {
      EXPECT_TRUE(proof.ProofHash.empty());
      // One second before the end, a vote that is not irreversible must be refused even if its
      // tally already reads as passed.
      auto done = enrichGovernanceResult("net", casts, kEnd - 1, vote, r);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), kErrGovernanceVoteNotReady);
      // The same input is accepted at the end second itself, so the end counts as reached there,
      // matching the refusal of casts stamped at it.
      EXPECT_TRUE(enrichGovernanceResult("net", casts, kEnd, vote, r).has_value());
    }
  }
}

TEST(GovernanceTally, GroupDetails) {
  // Fixes an active wallet group with a quorum of 1. Without an eligible power, any usable cast
  // power meets the quorum.
  auto tally = [](std::vector<C> list, std::optional<frame::BigInt> eligible = std::nullopt) {
    return tallyGovernanceGroup("wallet", 450000, true, 1, eligible, castsOf(list));
  };
  // YES leads 4 to 3 and takes the 2 abstaining units, giving 6, while the total counts them once:
  // 4 + 3 + 2 = 9.
  auto g = tally({{"wallet", "a", "YES", "4"}, {"wallet", "b", "NO", "3"}, {"wallet", "c", "ABSTAIN", "2"}});
  EXPECT_EQ(g.AbstainAllocatedTo, "YES");
  EXPECT_EQ(g.Winner, "YES");
  EXPECT_EQ(g.TotalPowerUnits, "9");
  EXPECT_EQ(g.PowerByOptionUnits, (std::map<std::string, std::string>{
                                      {"YES", "6"}, {"NO", "3"}, {"ABSTAIN", "2"}, {"COMPLAINT", "0"}}));

  // With the lead tied there is no one to receive the abstentions, so they stay unallocated and
  // the tie stands.
  g = tally({{"wallet", "a", "YES", "5"}, {"wallet", "b", "NO", "5"}, {"wallet", "c", "ABSTAIN", "3"}});
  EXPECT_TRUE(g.Tie);
  EXPECT_EQ(g.Winner, "");
  EXPECT_EQ(g.AbstainAllocatedTo, "");
  EXPECT_EQ(g.PowerByOptionUnits["ABSTAIN"], "3");

  // Abstentions alone meet the quorum but produce neither a winner nor a tie.
  g = tally({{"wallet", "a", "ABSTAIN", "3"}});
  EXPECT_TRUE(g.QuorumMet);
  EXPECT_FALSE(g.Tie);
  EXPECT_EQ(g.Winner, "");

  // Five wallet casts are unusable: a lower-case option, then a zero, a negative, a fractional and
  // an empty power. The relay cast is bad too but belongs to another group, so it is not counted.
  g = tally({{"wallet", "a", "yes", "3"},
             {"wallet", "b", "YES", "0"},
             {"wallet", "c", "YES", "-5"},
             {"wallet", "d", "YES", "1.5"},
             {"wallet", "e", "YES", ""},
             {"relay", "f", "YES", "bad"}});
  EXPECT_EQ(g.IgnoredCasts, 5);
  EXPECT_EQ(g.TotalPowerUnits, "0");
  EXPECT_FALSE(g.QuorumMet);

  // 1 * 1000000 / 2000000 rounds down to 0, below the quorum of 1; with 2 units the result is
  // exactly 1.
  EXPECT_FALSE(tally({{"wallet", "a", "YES", "1"}}, frame::BigInt(2000000)).QuorumMet);
  EXPECT_TRUE(tally({{"wallet", "a", "YES", "2"}}, frame::BigInt(2000000)).QuorumMet);

  // Snapshot thresholds out of range keep the built-in value; a new type is used.
  GovernanceVote vote;
  vote.ProposalType = "token_mint";
  vote.Snapshot = snapshotOf({}, {}, {});
  // Replaces the whole table snapshotOf built, so the built-in value checked next can come just
  // from the tally's own defaults. The threshold is set before the quorum check, so no casts are
  // needed to read it.
  vote.Snapshot->ThresholdsPPM = {{"token_mint", 0}, {"custom_type", 123}};
  EXPECT_EQ(TallyGovernanceVote(vote, {}).ThresholdPPM, 666667);
  // One above the upper bound, as 0 was one below the lower.
  vote.Snapshot->ThresholdsPPM = {{"token_mint", 1000001}};
  EXPECT_EQ(TallyGovernanceVote(vote, {}).ThresholdPPM, 666667);
  vote.ProposalType = "custom_type";
  vote.Snapshot->ThresholdsPPM = {{"custom_type", 123}};
  EXPECT_EQ(TallyGovernanceVote(vote, {}).ThresholdPPM, 123);
  // custom_type has no entry any more, so the snapshot's own default_simple_majority applies, not
  // the built-in 500001.
  vote.Snapshot->ThresholdsPPM = {{"default_simple_majority", 700000}};
  EXPECT_EQ(TallyGovernanceVote(vote, {}).ThresholdPPM, 700000);

  std::vector<GovernanceVote> votes(3);
  votes[0].VoteStartUnix = 100;
  votes[0].VoteID = "a";
  votes[1].VoteStartUnix = 200;
  votes[1].VoteID = "z";
  votes[2].VoteStartUnix = 200;
  votes[2].VoteID = "b";
  sortGovernanceVotes(votes);
  // The two votes starting at 200 come first, b before z by id, then the one starting at 100.
  EXPECT_EQ(votes[0].VoteID + votes[1].VoteID + votes[2].VoteID, "bza");
}

}  // namespace
}  // namespace meshd::governance
