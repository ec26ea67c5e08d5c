// The repository over PostgreSQL: a vote's life on the system chain, from the
// opening through casts and refusals to its finalization, and the fold of
// entries appended in any order.
#include "meshd/governance/repository.h"
#include "meshd/governance/governance_test_support.h"

#include <gtest/gtest.h>

#include <string>

#include "meshd/chain/chain.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/governance/commitments.h"
#include "meshd/ledger/ledger_test_support.h"
#include "platform/json/reader.h"

namespace meshd::governance {
namespace {

using frame::test_support::connect;
using frame::test_support::rowsText;

using ledger::test_support::ctx;

using test_support::wallet;

// Gives the full message, wraps included, so comparing it with a fixed text also shows that the
// error came back unwrapped.
std::string errorText(const platform::Error& e) {
  return e.message();
}

// The steps share one vote and build on each other, so their order matters. Times are passed in
// explicitly: casts fall inside a window that is already over by the real clock, which GetVote
// uses.
TEST(GovernanceRepository, VoteLifeOnTheChain) {
  frame::App app;
  connect(app, "governance_repository");
  auto repo = governanceRepository(app);
  ASSERT_TRUE(repo.has_value());

  const int64_t now = nowUnixOrCurrent(0);
  // Three days are 259200 s, so the vote opens at now - 259300 and ends at now - 100.
  const int64_t open = now - 3 * 86400 - 100;  // the vote ended 100 s ago
  const int64_t end = open + 3 * 86400;
  Json payload = Json::obj({{"proposal_type", "token_mint"},
                            {"title", "Mint for the pilot"},
                            {"proposer_wallet_id", wallet('P')},
                            {"deposit_units", "0"},
                            {"duration_days", 3},
                            {"proposal", Json::obj({{"amount_units", "5"}})}});
  GovernanceVoteOpenOptions openOptions;
  openOptions.VerificationStatus = "verified";
  openOptions.SignerWalletID = wallet('P');
  auto opened = repo->OpenVoteWithOptions(ctx(), payload, open, openOptions);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto& [vote, openEntry] = *opened;
  EXPECT_EQ(vote.VoteEndUnix, end);
  EXPECT_EQ(vote.NetworkID, repo->networkID());
  // The payload gives no action hash, so a filled one shows that opening the vote added it.
  EXPECT_FALSE(vote.ActionHash.empty());
  EXPECT_EQ(openEntry.EntryType, "VOTE_OPENED");
  EXPECT_EQ(openEntry.SignerWalletID.value_or(""), wallet('P'));

  // The same opening again is refused by the store.
  auto again = repo->OpenVoteWithOptions(ctx(), payload, open, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(errorText(again.error()), chain::kErrGovernanceVoteAlreadyExists);

  // The voter and the power stay the same in each call. Only group, option and time vary, so a
  // refusal must come from one of these or from the state of the vote.
  auto cast = [&](const char* group, const char* option, int64_t at) {
    return repo->CastVoteWithOptions(ctx(),
                                     Json::obj({{"vote_id", vote.VoteID},
                                                {"voter_id", wallet('V')},
                                                {"group", group},
                                                {"option", option},
                                                {"power_units", "7"}}),
                                     at, "verified", wallet('V'));
  };
  auto relay = cast("relay", "YES", open + 10);
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(relay->first.SignatureStatus, "verified");
  // The stray space and the lower case are deliberate: group and option have to be stored in one
  // normal form, or the same group spelled differently would pass as another.
  auto walletCast = cast("Wallet ", "no", open + 20);
  ASSERT_TRUE(walletCast) << walletCast.error().message();
  EXPECT_EQ(walletCast->first.Group, "wallet");
  EXPECT_EQ(walletCast->first.Option, "NO");

  // A second cast in one group is refused, whatever its option; so is one at the end.
  auto second = cast("relay", "NO", open + 30);
  ASSERT_FALSE(second);
  EXPECT_EQ(errorText(second.error()), chain::kErrGovernanceVoterAlreadyCast);
  // Uses a group without a cast, so that the time is the only ground for refusal. It also pins the
  // end as exclusive.
  auto atEnd = cast("storage", "YES", end);
  ASSERT_FALSE(atEnd);
  EXPECT_EQ(errorText(atEnd.error()), kErrGovernanceVoteEnded);
  // A lost race ends in the same error: the store's index refuses the entry.
  auto raced = repo->appendGovernanceEntryWithSigner(
      ctx(), "VOTE_CAST", Json::obj({{"cast", relay->first.toJSON()}}), open + 40, "");
  // appendGovernanceEntryWithSigner skips the checks of CastVoteWithOptions, so this refusal
  // cannot have come from them.
  ASSERT_FALSE(raced);
  EXPECT_EQ(errorText(raced.error()), chain::kErrGovernanceVoterAlreadyCast);

  // One second before the end, and the two casts so far do not give early finality.
  auto early = repo->FinalizeVoteWithApplicationOptions(ctx(), vote.VoteID, end - 1, {});
  ASSERT_FALSE(early);
  EXPECT_EQ(errorText(early.error()), kErrGovernanceVoteNotReady);

  auto pending = repo->GetVote(ctx(), vote.VoteID);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->Vote.LifecycleStatus, "finalization_pending");
  EXPECT_EQ(pending->Vote.Status, "open");
  // Two, not four: the refused casts left nothing on the chain.
  EXPECT_EQ(pending->Vote.CastCount, 2);
  EXPECT_EQ(pending->Casts.size(), 2u);

  GovernanceFinalizeOptions finalizeOptions;
  finalizeOptions.SignerWalletID = wallet('F');
  // The end second itself is allowed here, though it was already too late for a cast.
  auto done = repo->FinalizeVoteWithApplicationOptions(ctx(), vote.VoteID, end, finalizeOptions);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Entry.EntryType, "VOTE_FINALIZED");
  EXPECT_EQ(done->Result.CertificateID, done->Entry.EntryHash);
  EXPECT_EQ(done->Result.IdempotencyKey, governanceFinalizeIdempotencyKey(repo->networkID(), vote.VoteID));
  EXPECT_EQ(done->Result.FinalizedAtUnix, end);
  EXPECT_FALSE(done->Result.ResultHash.empty());
  EXPECT_FALSE(done->Application.has_value());

  auto twice = repo->FinalizeVoteWithApplicationOptions(ctx(), vote.VoteID, end + 5, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(errorText(twice.error()), chain::kErrGovernanceVoteAlreadyFinalized);
  // An unused group and a time within the window leave the finalization as the only reason to
  // refuse.
  auto afterFinal = cast("service", "YES", open + 50);
  ASSERT_FALSE(afterFinal);
  EXPECT_EQ(errorText(afterFinal.error()), chain::kErrGovernanceVoteAlreadyFinalized);

  auto folded = repo->GetVote(ctx(), vote.VoteID);
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->Vote.LifecycleStatus, "finalized");
  ASSERT_TRUE(folded->Vote.FinalResult.has_value());
  EXPECT_EQ(folded->Vote.FinalResult->CertificateID, done->Entry.EntryHash);
  EXPECT_EQ(folded->Vote.Status, done->Result.Status);
  // Each cast counts as 1 although it carries 7 power units.
  EXPECT_EQ(folded->Vote.GroupCastCount, (std::map<std::string, int64_t>{{"relay", 1}, {"wallet", 1}}));

  auto listed = repo->ListVotes(ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  // A single vote also shows that the refused second opening left none behind.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().VoteID, vote.VoteID);
  auto noApplication = repo->SettingsApplication(ctx(), vote.VoteID);
  ASSERT_TRUE(noApplication) << noApplication.error().message();
  // No application is an empty success, while the unknown vote below is an error.
  EXPECT_FALSE(noApplication->has_value());
  auto missing = repo->GetVote(ctx(), "vote-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorText(missing.error()), kErrGovernanceVoteNotFound);

  // Exactly the accepted entries, each linked to the one before.
  EXPECT_EQ(
      rowsText(
          *app.hotPool(),
          "SELECT revision, entry_type, signer_wallet_id, (prev_entry_hash IS NOT DISTINCT FROM"
          " lag(entry_hash) OVER (ORDER BY revision))::text FROM system_chain_entries ORDER BY revision"),
      "1|VOTE_OPENED|" + wallet('P') + "|true;2|VOTE_CAST|" + wallet('V') + "|true;3|VOTE_CAST|" +
          wallet('V') + "|true;4|VOTE_FINALIZED|" + wallet('F') + "|true");
  EXPECT_EQ(rowsText(*app.hotPool(),
                     "SELECT count(*) FROM system_chain_entries WHERE revision = 1 AND"
                     " prev_entry_hash IS NULL"),
            "1");
}

// Builds an entry without a store. The fold does not read the previous hash, so none is linked,
// and with all times at 100 the revision is what tells the entries apart in order. The id is set
// afterwards so that error texts can be predicted.
chain::SystemChainEntry sealed(const std::string& kind, int64_t revision, Json payload, std::string id) {
  auto e = chain::BuildSystemChainEntry("c", kind, revision, payload, std::nullopt, 100, 100, std::nullopt,
                                        std::nullopt, "active");
  EXPECT_TRUE(e);
  e->EntryID = std::move(id);
  return *e;
}

// Needs no database, since the fold is a plain function over a list of entries.
TEST(GovernanceRepository, FoldOrderAndConflicts) {
  GovernanceVote v;
  v.VoteID = "vote-x";
  v.ProposalType = "token_mint";
  v.VoteStartUnix = 100;
  v.VoteEndUnix = 200;
  v.Status = "open";
  GovernanceTallyResult a;
  a.VoteID = "vote-x";
  a.Status = "passed";
  a.ResultHash = "aa";
  GovernanceTallyResult b = a;
  b.Status = "rejected";
  b.ResultHash = "bb";
  // Listed backwards, as revisions 3, 2, 1, so the expectations below hold only if the fold sorts
  // first.
  std::vector<chain::SystemChainEntry> entries = {
      sealed("VOTE_FINALIZED", 3, Json::obj({{"vote_id", "vote-x"}, {"result", b.toJSON()}}), "e3"),
      sealed("VOTE_FINALIZED", 2, Json::obj({{"vote_id", "vote-x"}, {"result", a.toJSON()}}), "e2"),
      sealed("VOTE_OPENED", 1, Json::obj({{"vote", v.toJSON()}}), "e1"),
  };
  // 150 lies before the end at 200, so the state found must come from the results and not from the
  // clock.
  auto fold = reconstructGovernanceVotes(entries, 150);
  ASSERT_TRUE(fold) << fold.error().message();
  const auto& got = fold->Votes.at("vote-x");
  EXPECT_EQ(got.LifecycleStatus, "finalization_conflict");
  // Revision 2 comes first in chain order, so its "passed" stands against the "rejected" of
  // revision 3.
  EXPECT_EQ(got.Status, "passed");
  EXPECT_EQ(got.ConflictResultHashes, (std::vector<std::string>{"aa", "bb"}));
  // The fold sorts its own copy, so entries[1] is still revision 2 here.
  EXPECT_EQ(got.FinalResult->CertificateID, entries[1].EntryHash);

  // Equal result hashes: finalized, with the later entry's hash.
  entries[0] = sealed("VOTE_FINALIZED", 3, Json::obj({{"vote_id", "vote-x"}, {"result", a.toJSON()}}), "e3");
  fold = reconstructGovernanceVotes(entries, 150);
  ASSERT_TRUE(fold);
  EXPECT_EQ(fold->Votes.at("vote-x").LifecycleStatus, "finalized");
  // With equal hashes the later result replaces the first, so the certificate is now that of
  // revision 3.
  EXPECT_EQ(fold->Votes.at("vote-x").FinalResult->CertificateID, entries[0].EntryHash);

  // A cast after the first finalization (a chain written before appends
  // refused it) is left out; one before it counts.
  auto castOf = [](const char* voter, int64_t revision, const char* id) {
    return sealed("VOTE_CAST", revision,
                  Json::obj({{"cast", Json::obj({{"vote_id", "vote-x"},
                                                 {"voter_id", std::string(32, voter[0])},
                                                 {"group", "wallet"},
                                                 {"option", "NO"},
                                                 {"power_units", "5"}})}}),
                  id);
  };
  auto withCasts = entries;
  // Revision 4 follows the finalization at revision 2 and is dropped. Revision 1 precedes it and
  // counts; sharing that number with the opening does no harm, because casts are matched to votes
  // only after all entries are read.
  withCasts.push_back(castOf("b", 4, "e4"));
  withCasts.push_back(castOf("a", 1, "e1a"));
  fold = reconstructGovernanceVotes(withCasts, 150);
  ASSERT_TRUE(fold) << fold.error().message();
  ASSERT_EQ(fold->Casts.at("vote-x").size(), 1u);
  EXPECT_EQ(fold->Casts.at("vote-x")[0].VoterID, std::string(32, 'a'));
  EXPECT_EQ(fold->Votes.at("vote-x").CastCount, 1);

  // An unreadable payload names its entry.
  entries.push_back(sealed("VOTE_CAST", 4, Json::obj({{"cast", Json::obj({{"power_units", 5}})}}), "e4"));
  fold = reconstructGovernanceVotes(entries, 150);
  ASSERT_FALSE(fold);
  EXPECT_EQ(fold.error().message(), "decode vote cast e4: power_units: text expected");
}

}  // namespace
}  // namespace meshd::governance
