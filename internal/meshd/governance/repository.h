// Votes, casts and finalizations as system-chain entries: the one writer and
// reader of VOTE_OPENED, VOTE_CAST and VOTE_FINALIZED, which folds them back
// into votes. Holds no state; the chain is the state, and the store's unique
// indexes turn a lost race into the same errors as the checks here.
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/chain/store.h"
#include "meshd/frame/app.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::governance {

// The chain a blank chain id stands for.
inline constexpr std::string_view kDefaultChainID = "fff0000000000000";

inline constexpr std::string_view kErrGovernanceStoreUnavailable =
    "governance system chain store unavailable";
inline constexpr std::string_view kErrGovernanceVoteNotFound = "governance vote not found";
inline constexpr std::string_view kErrGovernanceVoteEnded = "governance vote has ended";
// The fixed errors of the store (already exists, already cast, already
// finalized) are those of chain/store.h.

// Whether err, or an error it wraps, carries exactly that fixed text.
bool governanceErrorIs(const platform::Error& err, std::string_view text);

struct GovernanceVoteOpenOptions {
  std::string VerificationStatus;
  std::string SettlementStatus;
  std::string SignerWalletID;
  std::optional<GovernanceVoteSnapshot> Snapshot;
  std::optional<GovernanceDeposit> Deposit;
  // Places the deposit inside the transaction that appends the vote, so that
  // no hold stands without its vote nor a vote without its hold; what it gives
  // is the vote's Deposit. Needs the SQL chain store.
  std::function<platform::Result<GovernanceDeposit>(const platform::Context&, platform::db::Tx&)> PlaceDeposit;
};

struct GovernanceFinalizeOptions {
  std::string SignerWalletID;
  std::string SettlementStatus;
  std::optional<GovernanceDeposit> Deposit;
  std::string ApplicationStatus;
  std::string ApplicationErrorCode;
  std::optional<chain::SystemChainEntryDraft> ApplicationDraft;
  // Runs after the casts were read and tallied, before the append takes the
  // chain's lock (a test's window for a cast in between).
  std::function<void()> AfterTally;
};

struct GovernanceFinalizeOutcome {
  GovernanceTallyResult Result;
  chain::SystemChainEntry Entry;
  std::optional<chain::SystemChainEntry> Application;
};

struct GovernanceVoteWithCasts {
  GovernanceVote Vote;
  std::vector<GovernanceVoteCast> Casts;
};

// The fold of a list of entries: the votes and each vote id's casts (a cast
// after its vote's first finalization in chain order is left out).
struct governanceFold {
  std::map<std::string, GovernanceVote> Votes;
  std::map<std::string, std::vector<GovernanceVoteCast>> Casts;
};
platform::Result<governanceFold> reconstructGovernanceVotes(std::vector<chain::SystemChainEntry> entries,
                                                            int64_t nowUnix);
// The vote id an entry names (cast.vote_id, vote.vote_id or vote_id).
std::string governanceEntryVoteID(const chain::SystemChainEntry& entry);

class GovernanceRepository {
 public:
  // The chain id is trimmed ("fff0000000000000" when blank); the network id is
  // the bootstrap's. A null store leaves every operation unavailable.
  GovernanceRepository(std::string_view chainID, std::shared_ptr<chain::SystemChainEntryStore> store);

  const std::string& chainID() const { return chainID_; }
  const std::string& networkID() const { return networkID_; }

  platform::Result<std::vector<GovernanceVote>> ListVotes(const platform::Context& ctx);
  platform::Result<GovernanceVoteWithCasts> GetVote(const platform::Context& ctx, std::string_view voteID);
  platform::Result<std::optional<chain::SystemChainEntry>> SettingsApplication(const platform::Context& ctx,
                                                                               std::string_view voteID);
  platform::Result<std::pair<GovernanceVote, chain::SystemChainEntry>> OpenVoteWithOptions(
      const platform::Context& ctx, const Json& payload, int64_t openAt,
      const GovernanceVoteOpenOptions& opts);
  platform::Result<std::pair<GovernanceVoteCast, chain::SystemChainEntry>> CastVoteWithOptions(
      const platform::Context& ctx, const Json& payload, int64_t castAt, std::string_view verificationStatus,
      std::string_view signerWalletID, std::optional<GovernanceVoteCast> built = std::nullopt);
  platform::Result<GovernanceFinalizeOutcome> FinalizeVoteWithApplicationOptions(
      const platform::Context& ctx, std::string_view voteID, int64_t finalizeAt,
      const GovernanceFinalizeOptions& opts);
  platform::Result<chain::SystemChainEntry> AppendApplicationDraft(const platform::Context& ctx,
                                                                   const chain::SystemChainEntryDraft& draft);
  platform::Result<chain::SystemChainEntry> appendGovernanceEntryWithSigner(const platform::Context& ctx,
                                                                            std::string_view entryType,
                                                                            const Json& payload,
                                                                            int64_t createdAt,
                                                                            std::string_view signerWalletID);

  chain::SystemChainEntryDraft governanceEntryDraft(std::string_view entryType, const Json& payload,
                                                    int64_t createdAt, std::string_view signerWalletID) const;

 private:
  platform::Result<std::vector<chain::SystemChainEntry>> loadEvents(const platform::Context& ctx);
  platform::Result<std::vector<chain::SystemChainEntry>> loadScopedEntries(
      const platform::Context& ctx, std::string_view voteID, const std::vector<std::string>& kinds);
  platform::Result<std::vector<chain::SystemChainEntry>> appendGovernanceDrafts(
      const platform::Context& ctx, const std::vector<chain::SystemChainEntryDraft>& drafts);
  platform::Result<std::optional<std::string>> latestEntryHash(const platform::Context& ctx);

  std::string chainID_;
  std::string networkID_;
  std::shared_ptr<chain::SystemChainEntryStore> store_;
  chain::SystemChainEntryAppendStore* append_ = nullptr;
};

// The repository governance works on: over the App's chain store, else over a
// SQL store on the hot pool; nothing without either.
std::optional<GovernanceRepository> governanceRepository(frame::App& app);

}  // namespace meshd::governance
