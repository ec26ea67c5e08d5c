/*
 * Builds the transfer that charges a registry target its join fee, settles it on the certified
 * wallet ledger and turns a failed settlement into an HTTP answer. settleRegistryJoinFee looks up
 * the receiving wallet and hands over to the service, which checks readiness, builds the request
 * and applies it. Nothing is remembered here between calls: a repeated charge is recognised by the
 * ledger through the idempotency key, which depends on the target alone. Errors leave either as
 * the ledger's own refusal or under the backend text, and writeRegistryJoinFeeError picks the
 * status by that difference.
 */
#include "meshd/registry/lifecycle/join_fee.h"

#include <chrono>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/nodes.h"
#include "meshd/wallets/balance_caches.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;

namespace {

// One error for three causes: a service that is not ready, a fund wallet that is no wallet id, and
// a result that did not settle. The writer below answers it with 503.
std::unexpected<platform::Error> backendUnavailable() {
  return platform::fail(ErrorCode::Unavailable, std::string(kErrRegistryJoinFeeBackendUnavailable));
}

// Checks the form only: exactly 32 bytes, each printable ASCII and no space. An empty setting
// fails on its length. Whether the wallet exists is left to the ledger.
bool isWalletIDText(std::string_view s) {
  if (s.size() != 32) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A value that is neither text nor a number gives an empty string, which the ledger refuses as an
// invalid amount. It refuses "0" the same way, so a caller with no fee to take must not go on to
// settle it.
std::string registryJoinFeeUnits(const platform::json::Json& activeSettings, std::string_view targetType) {
  std::string_view key;
  if (targetType == "relay") {
    key = "relay_join_fee";
  } else if (targetType == "storage") {
    key = "storage_join_fee";
  } else if (targetType == "service") {
    key = "service_join_fee";
  } else {
    return "0";
  }
  const auto& v = frame::member(frame::member(activeSettings, "fees"), key);
  if (v.is_string()) return std::string(frame::trimSpace(v.as_string()));
  if (v.is_number_text()) return std::string(frame::trimSpace(v.as_number_text()));
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_uint()) return std::to_string(v.as_uint());
  return "";
}

// The timestamp takes no part in the key, so a retry made later still has the key and the tx hash
// of the first attempt. Service "svc-1" gives "network-registry-join-fee:service:svc-1". No
// signature is set on the request.
std::pair<ledger::walletTransferRequest, ledger::WalletLedgerTransferMetadata>
registryJoinFeeCertifiedTransfer(std::string_view targetType, std::string_view targetID,
                                 std::string_view payer, std::string_view devFundWallet,
                                 int64_t microtimestamp, std::string_view units) {
  ledger::walletTransferRequest request;
  request.FromWalletID = std::string(payer);
  request.ToWalletID = std::string(devFundWallet);
  request.AmountUnits = std::string(units);
  // Nine decimals: "2500000001" units become "2.500000001".
  request.AmountDecimal = frame::formatUnitsToDecimal9(units);
  request.Reason = "network_registry_join_fee";
  request.ReferenceType = "network_registry_" + std::string(targetType);
  request.ReferenceID = std::string(targetID);
  request.IdempotencyKey =
      "network-registry-join-fee:" + std::string(targetType) + ":" + std::string(targetID);
  request.Memo = "registryfee";
  request.Microtimestamp = microtimestamp;
  ledger::WalletLedgerTransferMetadata metadata;
  metadata.TxHash = ledger::ledgerTransferTxHash(request.IdempotencyKey);
  metadata.CreatedAtMicro = microtimestamp;
  metadata.Memo = request.Memo;
  metadata.MemoSet = true;
  // Both objects are moved out last, since the metadata is filled from the request's key and memo.
  return {std::move(request), std::move(metadata)};
}

bool CertifiedRegistryJoinFeeSettlementService::ready(const platform::Context& ctx) {
  // The order matters: the pointer is tested before it is used, and the ledger is asked only once
  // there is a database.
  return app_ != nullptr && app_->hotPool() && ledger::protocolCertifiedWalletApplyReady(*app_, ctx) &&
         ledger::publicCertifiedMoneyPathEnabled(*app_, ctx);
}

Result<ledger::SettlementResult> CertifiedRegistryJoinFeeSettlementService::Settle(
    const platform::Context& ctx, std::string_view targetType, std::string_view targetID,
    std::string_view payer, std::string_view devFundWallet, std::string_view units) {
  if (!ready(ctx)) return backendUnavailable();
  frame::App& app = *app_;
  auto [request, metadata] =
      registryJoinFeeCertifiedTransfer(targetType, targetID, payer, devFundWallet, nowMicros(), units);
  auto applied = ledger::applyCertifiedWalletTransferGrouped(app, ctx, request, metadata);
  if (!applied) {
    const platform::Error& err = applied.error();
    // These four pass unwrapped so that a caller can tell a refusal of this payment from a broken
    // backend. Every other error is wrapped in the backend text.
    for (const platform::Error* passed :
         {&ledger::ledgerInsufficientBalanceError(), &ledger::ledgerInvalidAmountError(),
          &ledger::ledgerWalletNotFoundError(), &ledger::ledgerIdempotencyConflictError()}) {
      if (ledger::isLedgerError(err, *passed)) return platform::fail(err);
    }
    return platform::fail(err.wrap(std::string(kErrRegistryJoinFeeBackendUnavailable)));
  }
  return applied->Result;
}

Result<ledger::SettlementResult> settleRegistryJoinFee(frame::App& app, const platform::Context& ctx,
                                                       std::string_view targetType, std::string_view targetID,
                                                       std::string_view payer, std::string_view units) {
  const std::string devFund = wallets::zkDevFundWallet(app, ctx);
  if (!isWalletIDText(devFund)) return backendUnavailable();
  CertifiedRegistryJoinFeeSettlementService service(app);
  auto result = service.Settle(ctx, targetType, targetID, payer, devFund, units);
  if (!result) return platform::fail(std::move(result.error()));
  // A call without an error may still not have moved the fee, so status and tx id are both
  // checked; a blank tx id counts as missing.
  if (result->Status != "settled" || frame::trimSpace(result->TxID).empty()) return backendUnavailable();
  return result;
}

// An owner short of funds gets 402. A wallet the ledger does not know gets 503 with the backend
// failures. What remains is answered with 400, such as an invalid amount or a key already used for
// another amount.
void writeRegistryJoinFeeError(platform::http::ResponseWriter& w, const platform::Error& err,
                               frame::Instant start) {
  const std::string message = err.message();
  if (ledger::isLedgerError(err, ledger::ledgerInsufficientBalanceError())) {
    writeRegistryError(w, 402, "REGISTRY_JOIN_FEE_SETTLEMENT_FAILED", message, start);
    return;
  }
  if (isRegistryError(err, kErrRegistryJoinFeeBackendUnavailable) ||
      ledger::isLedgerError(err, ledger::ledgerWritesDisabledError()) ||
      ledger::isLedgerError(err, ledger::ledgerBackendUnavailableError()) ||
      ledger::isLedgerError(err, ledger::ledgerWalletNotFoundError())) {
    writeRegistryError(w, 503, "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE", message, start);
    return;
  }
  writeRegistryError(w, 400, "REGISTRY_JOIN_FEE_SETTLEMENT_FAILED", message, start);
}

}  // namespace meshd::registry
