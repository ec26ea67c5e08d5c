// A governance vote and a cast: their records, how each is built from a request
// payload, and the checks of each with their fixed messages. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meshd/governance/records.h"
#include "platform/error.h"

namespace meshd::governance {

struct GovernanceVote {
  std::string NetworkID;
  std::string VoteID;
  std::string ProposalType;
  std::string Title;
  std::string Description;  // left out when empty
  std::string ProposerWalletID;
  std::string DepositUnits;
  int64_t DurationDays = 0;
  int64_t VoteStartUnix = 0;
  int64_t VoteEndUnix = 0;
  int64_t FinalizeDueAtUnix = 0;
  std::string Status;
  std::string LifecycleStatus;
  std::string FinalizationMode;
  bool RequiredUserAction = false;
  Json Proposal = Json::object();
  std::string ActionHash;  // left out when empty
  std::string PolicyHash;  // left out when empty
  std::string ActivationMode;
  std::optional<int64_t> EffectiveAtUnix;
  std::string SignatureStatus;
  std::string VerificationStatus;  // left out when empty
  std::string SettlementStatus;    // left out when empty
  std::string SnapshotHash;        // left out when empty
  std::optional<GovernanceVoteSnapshot> Snapshot;
  std::optional<GovernanceDeposit> Deposit;
  std::optional<GovernanceTallyResult> FinalResult;
  std::vector<std::string> ConflictResultHashes;
  int64_t CastCount = 0;
  std::map<std::string, int64_t> GroupCastCount;

  Json toJSON() const;
  static platform::Result<GovernanceVote> fromJSON(const Json& v);
};

struct GovernanceVoteCast {
  std::string VoteID;
  std::string VoterID;
  std::string Group;
  std::string Option;
  std::string PowerUnits;
  int64_t CreatedAtUnix = 0;
  std::string SignatureStatus;
  std::string VerificationStatus;  // left out when empty

  Json toJSON() const;
  static platform::Result<GovernanceVoteCast> fromJSON(const Json& v);
  bool operator==(const GovernanceVoteCast&) const = default;
};

// Exactly 32 bytes, each 0x21..0x7E.
bool isGovernanceWalletID(std::string_view id);

// Start time ≤ 0 means now. The vote id is derived when the payload has none.
platform::Result<GovernanceVote> GovernanceVoteFromPayload(const Json& payload, int64_t startUnix);
// Creation time ≤ 0 means now.
platform::Result<GovernanceVoteCast> GovernanceVoteCastFromPayload(const Json& payload, int64_t createdUnix);

platform::Status validateGovernanceVote(const GovernanceVote& vote);
platform::Status validateGovernanceCast(const GovernanceVoteCast& cast);

// at when above 0, else the current Unix time.
int64_t nowUnixOrCurrent(int64_t at);

}  // namespace meshd::governance
