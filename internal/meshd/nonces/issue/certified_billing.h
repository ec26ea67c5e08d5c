// Billing a stored production nonce through the certified apply engine: the
// two fee-leg transfers, the user texts of the engine's failures, the billing
// meta, and the clean-up of a nonce whose billing failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/ledger/certified_batch_apply.h"
#include "meshd/ledger/records.h"
#include "meshd/nonces/issue/issue_input.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::nonces {

struct walletNonceBilling {
  Json Meta;
  std::string UserError;
};

// The engine failed for no reason of the purchase's own and the legs' stored
// rows could not be read either: they may have paid on an earlier send. Also
// a refusal whose unpaid row or held rule use could not be removed. Not a
// refusal; the same request sent again gets its answer.
inline constexpr std::string_view kNonceBillingUnconfirmed = "unavailable:certified_settlement_unconfirmed";
// The user text of an engine failure that names no reason of the purchase.
inline constexpr std::string_view kNonceBillingFailed = "Не удалось выполнить certified settlement.";

// The ledger idempotency key of a leg: its once-only key (fee_leg_once.h),
// else, for a record the signature check did not see,
// "wallet-nonce:<id>:<leg>:<pre-sign hash>".
std::string walletNonceFeeLegKey(const walletNonceReadBasicInput& in, bool server,
                                 std::string_view preSignHash);
// Server leg first. Reason: the nonce's operation; references nonce id +
// ":server"/":relay"; keys walletNonceFeeLegKey.
std::vector<ledger::walletTransferRequest> walletNonceFeeRequests(const walletNonceReadBasicInput& in,
                                                                  std::string_view preSignHash);

walletNonceBilling certifyWalletNonceBillingTimed(frame::App& app, const platform::Context& ctx,
                                                  std::string_view createdAt, std::string_view preSignHash,
                                                  frame::stageTimings& timings,
                                                  const walletNonceReadBasicInput& in);
std::string walletNonceCertifiedBillingUserError(const platform::Error& err);
// After an engine failure that is no refusal: the legs as stored (a replay,
// "duplicate_noop"), nothing when neither leg is stored, an error when they
// cannot be read. Read under a time of its own: the request's may be spent.
platform::Result<std::optional<ledger::certifiedBatchOutcome>> storedWalletNonceBilling(
    frame::App& app, const std::vector<ledger::walletTransferRequest>& requests,
    const std::vector<ledger::WalletLedgerTransferMetadata>& metas);
std::optional<BigInt> walletNonceBalanceAfterFromMeta(const Json& meta);
// Deletes the unpaid nonce row under a deadline of its own unless its legs
// are paid by now; an error when the row may still be there. A rule usage
// recorded with it stays: it has replicated already.
platform::Status cleanupWalletNonceAfterCertifiedFailure(frame::App& app, std::string_view preSignHash,
                                                         const walletNonceReadBasicInput& in);

// {"billing_status", "finality", "money_path", "certificate", "settlements",
// "duplicate_noop", and "certificate_id", "settlement_id", "ledger_height" when
// the certificate has them}.
Json blockValidateCertifiedBillingMeta(const std::vector<ledger::SettlementResult>& results,
                                       const Json& certificate, bool duplicate);
Json blockValidateSettlementResults(const std::vector<ledger::SettlementResult>& results);

}  // namespace meshd::nonces
