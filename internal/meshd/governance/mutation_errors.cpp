/*
 * Maps an error from a governance step to the HTTP status, code and message the client sees. The
 * writer walks one ordered table of matchers and takes the first row that accepts the error, so a
 * row's place is part of its meaning. An error that no row accepts goes to the signed-request
 * error writer when it is the signer mismatch, and otherwise gets the 400 defaults. The table is
 * built once and then only read, so calls share no changing state.
 */
#include "meshd/governance/mutation_errors.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/chain/store.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/finalization_jobs.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/governance/snapshot.h"
#include "meshd/ledger/ledger_errors.h"
#include "platform/db/tx.h"
#include "platform/json/value.h"

namespace meshd::governance {

namespace {

using platform::json::Json;

// One row of the table. With no fixedMessage the error's own full text goes out; a set one
// replaces that text, wrapping included.
struct errorKind {
  std::function<bool(const platform::Error&)> matches;
  int status;
  std::string_view code;
  std::optional<std::string_view> fixedMessage;
};

// The lambda keeps a view, not a copy, so the characters behind t must live as long as the static
// table that holds it.
std::function<bool(const platform::Error&)> text(std::string_view t) {
  return [t](const platform::Error& err) { return governanceErrorIs(err, t); };
}

// The row holds the function pointer and calls it at each match, so no ledger error object is made
// when the table is built.
std::function<bool(const platform::Error&)> ledgerError(const platform::Error& (*which)()) {
  return [which](const platform::Error& err) { return ledger::isLedgerError(err, which()); };
}

bool storeTransient(const platform::Error& err) {
  return platform::db::is_retryable(err) || platform::db::is_unavailable(err) ||
         governanceErrorIs(err, chain::kErrSystemChainAppendOutcomeUnknown);
}

// Tried in order; the first kind the error is or wraps decides.
const std::vector<errorKind>& errorKinds() {
  // Specific kinds stand before storeTransient: an error that wraps both
  // kErrGovernanceVoterAlreadyCast and a retryable database error answers 409
  // GOVERNANCE_DUPLICATE_CAST, not 503. A new row must be placed with that in mind.
  static const std::vector<errorKind> kinds = {
      {text(kErrGovernanceVoteNotFound), 404, "GOVERNANCE_VOTE_NOT_FOUND", "vote not found"},
      {text(chain::kErrGovernanceVoterAlreadyCast), 409, "GOVERNANCE_DUPLICATE_CAST", std::nullopt},
      {text(chain::kErrGovernanceVoteAlreadyExists), 409, "GOVERNANCE_VOTE_ALREADY_EXISTS", std::nullopt},
      {text(chain::kErrGovernanceVoteAlreadyFinalized), 409, "GOVERNANCE_VOTE_FINALIZED", std::nullopt},
      {text(kErrGovernanceVoteEnded), 409, "VOTE_ENDED", std::nullopt},
      {text(kErrGovernanceVoteNotReady), 409, "VOTE_NOT_ENDED", std::nullopt},
      {text(kErrGovernanceFinalizationConflict), 409, "FINALIZATION_CONFLICT", std::nullopt},
      {text(kErrGovernanceStoreUnavailable), 503, "GOVERNANCE_STORE_UNAVAILABLE",
       "system chain write store is unavailable"},
      {text(kErrGovernanceSettlementNotConfigured), 503, "GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE",
       std::nullopt},
      {ledgerError(ledger::ledgerWritesDisabledError), 503, "LEDGER_WRITES_DISABLED", std::nullopt},
      {ledgerError(ledger::ledgerBackendUnavailableError), 503, "LEDGER_WRITE_BACKEND_UNAVAILABLE",
       std::nullopt},
      {ledgerError(ledger::ledgerInsufficientBalanceError), 409, "LEDGER_INSUFFICIENT_FUNDS", std::nullopt},
      {text(kErrGovernanceDepositNotLocked), 503, "GOVERNANCE_DEPOSIT_LOCK_FAILED", std::nullopt},
      {text(kErrGovernanceDepositTransferFailed), 503, "GOVERNANCE_SETTLEMENT_TRANSFER_FAILED", std::nullopt},
      {text(kErrGovernanceSnapshotUnavailable), 503, "GOVERNANCE_SNAPSHOT_UNAVAILABLE", std::nullopt},
      {text(kErrGovernanceVotingPowerSourceUnavailable), 503, "GOVERNANCE_VOTING_POWER_SOURCE_UNAVAILABLE",
       std::nullopt},
      {text(kErrGovernanceVoterNotEligible), 403, "GOVERNANCE_VOTER_NOT_ELIGIBLE", std::nullopt},
      {text(kErrGovernanceGroupInactive), 403, "GOVERNANCE_GROUP_INACTIVE", std::nullopt},
      {text(kErrGovernanceNoVotingPower), 403, "GOVERNANCE_INSUFFICIENT_VOTING_POWER", std::nullopt},
      {isGovernanceDepositMismatch, 409, "GOVERNANCE_DEPOSIT_MISMATCH", std::nullopt},
      // A lost race, a store that went away or a commit whose outcome is not
      // known is no fault of the request: the caller may send it again.
      {storeTransient, 503, "GOVERNANCE_STORE_UNAVAILABLE", std::nullopt},
  };
  return kinds;
}

}  // namespace

void writeGovernanceMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                  frame::Instant start) {
  // These stay in force when the loop finds no kind, which gives a 400 with the error's full text.
  int status = 400;
  std::string_view code = "GOVERNANCE_INVALID_REQUEST";
  std::string message = err.message();
  bool known = false;
  for (const auto& kind : errorKinds()) {
    if (!kind.matches(err)) continue;
    status = kind.status;
    code = kind.code;
    // A wrapped kErrGovernanceVoteNotFound thus answers 404 with just "vote not found", whatever
    // text surrounds it.
    if (kind.fixedMessage) message = std::string(*kind.fixedMessage);
    known = true;
    break;
  }
  // The signer mismatch is answered as the other signed-request refusals are.
  if (!known && governanceErrorIs(err, kErrGovernanceSignerMismatch)) {
    // This call writes the whole answer, so the return is needed to keep a second one from
    // following it.
    writeGovernanceSecurityError(w, err, start);
    return;
  }
  frame::writeLegacyCompatibleJSON(
      w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
}

}  // namespace meshd::governance
