// The join fee of the signature-guarded registry: its amount per target type
// from the active settings, its certified settlement from the owner to the
// dev-fund wallet (one idempotency key per target, so a target pays once) and
// the answers of a fee that did not settle.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

inline constexpr std::string_view kErrRegistryJoinFeeBackendUnavailable =
    "registry join fee settlement backend is unavailable";

// fees.relay_join_fee, fees.storage_join_fee or fees.service_join_fee as
// trimmed text (empty when unset); "0" for any other target type.
std::string registryJoinFeeUnits(const platform::json::Json& activeSettings, std::string_view targetType);

// The transfer of one join fee from payer to the dev-fund wallet: one
// idempotency key (and so one tx hash) per target type and id.
std::pair<ledger::walletTransferRequest, ledger::WalletLedgerTransferMetadata>
registryJoinFeeCertifiedTransfer(std::string_view targetType, std::string_view targetID,
                                 std::string_view payer, std::string_view devFundWallet,
                                 int64_t microtimestamp, std::string_view units);

// The certified transfer of one join fee through the certified apply engine.
class CertifiedRegistryJoinFeeSettlementService {
 public:
  explicit CertifiedRegistryJoinFeeSettlementService(frame::App& app) : app_(&app) {}
  // A database, certified apply ready and the public certified money path on.
  bool ready(const platform::Context& ctx);
  platform::Result<ledger::SettlementResult> Settle(const platform::Context& ctx, std::string_view targetType,
                                                    std::string_view targetID, std::string_view payer,
                                                    std::string_view devFundWallet, std::string_view units);

 private:
  frame::App* app_;
};

// The dev-fund wallet must be a wallet id; the result counts only as
// "settled" with a tx id.
platform::Result<ledger::SettlementResult> settleRegistryJoinFee(
    frame::App& app, const platform::Context& ctx, std::string_view targetType, std::string_view targetID,
    std::string_view payer, std::string_view units);

void writeRegistryJoinFeeError(platform::http::ResponseWriter& w, const platform::Error& err,
                               frame::Instant start);

}  // namespace meshd::registry
