// What a public wallet transfer asks for, read from its body, and the
// network's single-transfer limit.
#pragma once

#include <expected>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The request's fields with their aliases and defaults, checked in order:
// wallet ids, amount, memo, delegate key.
std::expected<walletTransferRequest, walletLedgerErrorPayload> parseWalletTransferPayload(
    const platform::json::Json& body);

struct publicTransferUnits {
  std::string Units;    // canonical decimal units
  std::string Decimal;  // the nine-decimal text the sender signs
};
// "amount_units" (digits, above 0, a multiple of 10) or else "amount" (a token
// amount of public precision, above 0).
std::expected<publicTransferUnits, walletLedgerErrorPayload> publicTransferUnitsFromPayload(
    const platform::json::Json& body);

// The network's single-transfer limit as token text (may be empty).
std::string maxSingleTransferQOR(frame::App& app, const platform::Context& ctx);
// 409 "rejected_limit_exceeded" above the limit; nothing when unlimited or within.
std::optional<walletLedgerErrorPayload> walletTransferLimitViolation(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     const walletTransferRequest& req);

}  // namespace meshd::ledger
