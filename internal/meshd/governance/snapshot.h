// The electorate frozen when a vote opens: who may vote, with what power and
// under which weights, thresholds, quorums and wallet minimum; the casts that
// take their power from it; and the voting-power sources it is built from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

inline constexpr std::string_view kErrGovernanceSnapshotUnavailable =
    "governance voting power snapshot is unavailable";
inline constexpr std::string_view kErrGovernanceVotingPowerSourceUnavailable =
    "governance voting power source is unavailable";
inline constexpr std::string_view kErrGovernanceVoterNotEligible =
    "voter is not eligible in vote_start snapshot";
inline constexpr std::string_view kErrGovernanceGroupInactive =
    "voter group is inactive in vote_start snapshot";
inline constexpr std::string_view kErrGovernanceNoVotingPower =
    "voter has no positive voting power in vote_start snapshot";

// The voting power behind a snapshot. Every source answers for one wallet; a
// source may also list the wallets at or above a minimum, or the whole
// electorate of all four groups.
class GovernanceVotingPowerSource {
 public:
  virtual ~GovernanceVotingPowerSource() = default;
  virtual platform::Result<GovernanceVoterSnapshot> GovernanceWalletVotingPower(const platform::Context& ctx,
                                                                                std::string_view walletID,
                                                                                int64_t at) = 0;
  virtual bool offersWalletList() const { return false; }
  virtual platform::Result<std::vector<GovernanceVoterSnapshot>> GovernanceWalletVotingPowerSnapshot(
      const platform::Context&, std::string_view, int64_t) {
    return platform::fail(platform::ErrorCode::Unavailable, std::string(kErrGovernanceSnapshotUnavailable));
  }
  virtual bool offersFullSnapshot() const { return false; }
  virtual platform::Result<std::vector<GovernanceVoterSnapshot>> GovernanceVotingPowerSnapshot(
      const platform::Context&, std::string_view, int64_t) {
    return platform::fail(platform::ErrorCode::Unavailable, std::string(kErrGovernanceSnapshotUnavailable));
  }
};

// The built-in source over the App: wallet balances, the wallet balance cache
// and the electorate. Reads current state.
class appGovernanceWalletVotingPowerSource final : public GovernanceVotingPowerSource {
 public:
  explicit appGovernanceWalletVotingPowerSource(frame::App& app) : app_(&app) {}
  platform::Result<GovernanceVoterSnapshot> GovernanceWalletVotingPower(const platform::Context& ctx,
                                                                        std::string_view walletID,
                                                                        int64_t at) override;
  bool offersWalletList() const override { return true; }
  platform::Result<std::vector<GovernanceVoterSnapshot>> GovernanceWalletVotingPowerSnapshot(
      const platform::Context& ctx, std::string_view minimum, int64_t at) override;
  bool offersFullSnapshot() const override { return true; }
  platform::Result<std::vector<GovernanceVoterSnapshot>> GovernanceVotingPowerSnapshot(
      const platform::Context& ctx, std::string_view minimum, int64_t at) override;

 private:
  frame::App* app_;
};

platform::Result<std::string> hashGovernanceSnapshot(const GovernanceVoteSnapshot& snapshot);

// One voter per voter key in order of first appearance, powers summed.
platform::Result<std::vector<GovernanceVoterSnapshot>> aggregateGovernanceVotingPowerBySigner(
    const std::vector<GovernanceVoterSnapshot>& voters);

// Over integer settings (0..1000000) laid on the defaults.
std::map<std::string, int64_t> governanceIntSettings(const Json& value,
                                                     const std::map<std::string, int64_t>& defaults);

// The snapshot of a vote opening by signerWalletID; the source is the given
// one, else the built-in one over the App's pool.
platform::Result<GovernanceVoteSnapshot> buildGovernanceVoteSnapshot(
    frame::App& app, const platform::Context& ctx, std::string_view signerWalletID, int64_t now,
    const GovernanceVote& vote, GovernanceVotingPowerSource* source = nullptr);

GovernanceVoteSnapshot newDevGovernanceSnapshot(int64_t now, const GovernanceVote& vote);

platform::Result<GovernanceVoteCast> deriveGovernanceCastFromSnapshot(
    const Json& payload, const std::optional<GovernanceVoteSnapshot>& snapshot,
    std::string_view signerWalletID, int64_t now);

}  // namespace meshd::governance
