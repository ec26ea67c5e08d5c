// POST /wallet/transfer: one signed public transfer, applied here through the
// certified engine when this node is the ready primary, else forwarded once to
// the primary. The answer says whether it was applied: "ok_final" with the
// certificate, or an error that names why not.
#pragma once

#include <expected>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/records.h"
#include "meshd/ledger/transfer_request.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The whole budget of one transfer request.
inline constexpr std::chrono::milliseconds kWalletTransferDeadline{5500};

// Signature and delegated spend checks, then the certified engine; "blocked_by_policy"
// while certified apply may not write public money.
std::expected<platform::json::Json, walletLedgerErrorPayload> executePublicWalletTransfer(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req, int64_t nowMicro);

// The details with every missing key of a fresh readiness record, "reason" and "backend".
platform::json::Json walletTransferErrorDetails(frame::App& app, const platform::Context& ctx,
                                                const platform::json::Json& details, std::string_view reason);

void handleWalletTransfer(frame::App& app, platform::http::ResponseWriter& w,
                          const platform::http::Request& req, const platform::json::Json& payload,
                          frame::Instant start);

void registerWalletTransferHandlers(frame::HandlerTable& table);

}  // namespace meshd::ledger
