// The governance area's part of the App: the finalizer's runtime record (every
// field under mu, which is never held across a database call), the electorate
// summary cache (under its own lock) and the stores a test may inject in place
// of the built-in ones over the hot pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meshd/governance/application_outcome.h"
#include "meshd/governance/electorate.h"

namespace meshd::governance {

class GovernanceVotingPowerSource;
class GovernanceSignatureVerifier;
class GovernanceNonceStore;
class GovernanceSettlementService;

struct State {
  // Finalization latencies kept for the percentile report.
  static constexpr size_t kLatencySamplesKept = 2048;

  mutable std::mutex mu;
  // Set once when the finalizer task starts.
  bool started = false;
  // The batch loop's wake signal, open once the worker started: at most one
  // wake waits, so any number of signals between two looks make one more look.
  bool wakeOpen = false;
  bool wakePending = false;
  std::condition_variable_any wakeCv;
  // The deadline the batch loop last waited for; the zero time when there was none.
  std::chrono::system_clock::time_point nextDue{};
  // The last recorded error, cut to its first 500 bytes.
  std::string lastError;
  int64_t openProposals = 0;
  int64_t dueProposals = 0;
  int64_t finalizedTotal = 0;
  int64_t failuresTotal = 0;
  int64_t conflictsTotal = 0;
  int64_t applicationPending = 0;
  int64_t depositPending = 0;
  double oldestDueLag = 0;    // seconds
  double applicationLag = 0;  // seconds
  double outboxLag = 0;       // seconds
  std::vector<double> latencySeconds;
  std::map<std::string, int64_t> finalizedByOutcome;
  std::map<std::string, int64_t> failuresByReason;

  governanceElectorateRuntime electorate;
  // Unset in meshd: the built-in implementations over the hot pool serve.
  std::shared_ptr<GovernanceElectorateSource> electorateSource;
  std::shared_ptr<GovernanceVotingPowerSource> votingPower;
  std::shared_ptr<GovernanceSignatureVerifier> verifier;
  std::shared_ptr<GovernanceNonceStore> nonces;
  std::shared_ptr<GovernanceSettlementService> settlement;
  // Carries out passed proposals other than settings updates; installed by the
  // node at start (the appliers work on the registry). Unset: every such
  // application fails with "GOVERNANCE_APPLICATION_UNAVAILABLE" and is retried.
  GovernanceProposalApplier proposalApplier;
  // Unset in meshd: a test's call between the finalizer's tally of a vote and
  // the append of its VOTE_FINALIZED (the vote id).
  std::function<void(const std::string&)> afterFinalizerTally;
};

}  // namespace meshd::governance
