// What carrying out a passed proposal gives the finalizer, and the hook
// through which the finalizer reaches the appliers: they work on the network
// registry, which is built above governance, so the node installs them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/records.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"

namespace meshd::governance {

struct GovernanceApplicationOutcome {
  // "applied", "not_applicable", "unsupported" or "failed".
  std::string Status;
  // Empty unless the status is "failed" or "unsupported".
  std::string ErrorCode;
  // The hash of the chain entry that records the application; may be empty.
  std::string CertificateID;

  bool operator==(const GovernanceApplicationOutcome&) const = default;
};

using GovernanceProposalApplier = std::function<GovernanceApplicationOutcome(
    frame::App& app, const platform::Context& ctx, int64_t appliedAtUnix, std::string_view signerWalletID,
    const GovernanceVote& vote, const GovernanceTallyResult& result)>;

}  // namespace meshd::governance
