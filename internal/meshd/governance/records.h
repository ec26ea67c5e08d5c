// The records governance passes between its steps and writes into system-chain
// payloads: voters and the vote snapshot, the tally result with its per-group
// parts, the early-finality proof and the proposer's deposit. Each has one JSON
// form (toJSON) and one reader of that form (fromJSON), which fails on a member
// of the wrong kind rather than guessing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::governance {

using Json = platform::json::Json;

// The voter groups and the options, in the order every walk uses.
inline constexpr std::array<std::string_view, 4> kGovernanceGroups = {"relay", "storage", "wallet",
                                                                      "service"};
inline constexpr std::array<std::string_view, 4> kGovernanceOptions = {"YES", "NO", "ABSTAIN", "COMPLAINT"};
bool isGovernanceGroup(std::string_view group);
bool isGovernanceOption(std::string_view option);

struct GovernanceVoterSnapshot {
  std::string VoterID;
  std::string SubjectID;     // left out when empty
  std::string SubjectLabel;  // left out when empty
  std::string Group;
  std::string PowerUnits;
  std::string Source;

  Json toJSON() const;
  static platform::Result<GovernanceVoterSnapshot> fromJSON(const Json& v);
  bool operator==(const GovernanceVoterSnapshot&) const = default;
};

// The voter's id for the wallet group, else "group:voter_id".
std::string governanceVoterKey(std::string_view group, std::string_view voterID);

struct GovernanceVoteSnapshot {
  std::string VoteID;
  std::string SnapshotHash;
  int64_t SettingsRevision = 0;
  std::string SettingsHash;
  int64_t CreatedAtUnix = 0;
  std::map<std::string, int64_t> GroupWeightsPPM;
  std::map<std::string, int64_t> ThresholdsPPM;
  std::map<std::string, int64_t> QuorumPPM;
  std::map<std::string, bool> ActiveGroups;
  std::string WalletMinCastPowerUnits;
  std::map<std::string, GovernanceVoterSnapshot> EligibleVoters;  // by voter key
  std::string Source;
  std::vector<std::string> Limitations;  // left out when empty

  Json toJSON() const;
  static platform::Result<GovernanceVoteSnapshot> fromJSON(const Json& v);
  bool operator==(const GovernanceVoteSnapshot&) const = default;
};

struct GovernanceGroupTally {
  bool Active = false;
  bool QuorumMet = false;
  int64_t WeightPPM = 0;
  std::string TotalPowerUnits;
  std::map<std::string, std::string> PowerByOptionUnits;
  std::string AbstainAllocatedTo;  // left out when empty
  std::string Winner;              // left out when empty
  bool Tie = false;
  int64_t IgnoredCasts = 0;

  Json toJSON() const;
  static platform::Result<GovernanceGroupTally> fromJSON(const Json& v);
  bool operator==(const GovernanceGroupTally&) const = default;
};

struct GovernanceEarlyFinalityProof {
  std::string Mode;
  std::vector<std::string> LockedYesGroups;
  int64_t GuaranteedYesWeightPPM = 0;
  int64_t ActiveWeightPPM = 0;
  int64_t GuaranteedYesPPM = 0;
  int64_t ThresholdPPM = 0;
  std::string ProofHash;

  Json toJSON() const;
  static platform::Result<GovernanceEarlyFinalityProof> fromJSON(const Json& v);
  bool operator==(const GovernanceEarlyFinalityProof&) const = default;
};

struct GovernanceDeposit {
  std::string VoteID;
  std::string WalletID;
  std::string AmountUnits;
  std::string Status;
  int64_t LockedAtUnix = 0;       // left out when 0
  int64_t SettledAtUnix = 0;      // left out when 0
  std::string Destination;        // left out when empty
  std::string SettlementEntryID;  // left out when empty
  std::string ErrorCode;          // left out when empty

  Json toJSON() const;
  static platform::Result<GovernanceDeposit> fromJSON(const Json& v);
  bool operator==(const GovernanceDeposit&) const = default;
};

struct GovernanceTallyResult {
  std::string VoteID;
  std::string ResultHash;
  std::string NetworkID;
  std::string SnapshotHash;
  std::string PolicyHash;
  std::string ActionHash;
  int64_t EndsAtUnix = 0;
  int64_t FinalizedAtUnix = 0;
  std::string ActivationMode;
  std::optional<int64_t> EffectiveAtUnix;
  bool QuorumMet = false;
  std::string EligiblePowerUnits;
  std::string ParticipatingPower;
  std::map<std::string, std::string> PowerByOptionUnits;
  std::string IdempotencyKey;
  std::string CertificateID;
  std::string Status;
  std::string Outcome;
  std::string WinningOption;
  int64_t ThresholdPPM = 0;
  std::map<std::string, int64_t> FinalPPM;
  std::map<std::string, GovernanceGroupTally> Groups;
  bool NoQuorum = false;
  bool Tie = false;
  std::vector<std::string> Reasons;
  std::string SettlementStatus;
  std::optional<GovernanceDeposit> Deposit;
  std::string ApplicationStatus;
  std::string ApplicationErrorCode;
  std::optional<GovernanceEarlyFinalityProof> EarlyFinality;

  Json toJSON() const;
  static platform::Result<GovernanceTallyResult> fromJSON(const Json& v);
  bool operator==(const GovernanceTallyResult&) const = default;

  // A passed vote whose outcome is yes.
  bool passedYes() const { return Status == "passed" && Outcome == "YES_PASSED"; }
};

// Readers shared by the records of this area: a missing or null member leaves
// the field as it is; a member of another kind fails with
// "<key>: <what> expected".
namespace recordjson {
platform::Status readText(const Json& obj, std::string_view key, std::string& out);
platform::Status readInt(const Json& obj, std::string_view key, int64_t& out);
platform::Status readOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out);
platform::Status readBool(const Json& obj, std::string_view key, bool& out);
platform::Status readTexts(const Json& obj, std::string_view key, std::vector<std::string>& out);
platform::Status readIntMap(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out);
platform::Status readBoolMap(const Json& obj, std::string_view key, std::map<std::string, bool>& out);
platform::Status readTextMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
// Null or absent is fine; anything but an object fails.
platform::Status requireObject(const Json& v, std::string_view what);
Json intMapJSON(const std::map<std::string, int64_t>& m);
Json textsJSON(const std::vector<std::string>& list);
}  // namespace recordjson

}  // namespace meshd::governance
