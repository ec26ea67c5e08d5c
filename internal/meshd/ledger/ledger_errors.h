// The seven ledger errors, their codes, HTTP statuses and public messages, the
// JSON error answer of the ledger paths, and the deterministic ledger ids.
//
// An error "is" a ledger error when it or any error it wraps is that error, so
// callers may wrap them with context freely.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/stage_timings.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::ledger {

const platform::Error& ledgerWritesDisabledError();       // "ledger writes are disabled"
const platform::Error& ledgerBackendUnavailableError();   // "ledger write backend is unavailable"
const platform::Error& ledgerInsufficientBalanceError();  // "ledger available balance is insufficient"
const platform::Error& ledgerInvalidAmountError();        // frame's "ledger amount must be ..."
const platform::Error& ledgerWalletNotFoundError();       // "ledger wallet not found"
const platform::Error& ledgerHoldNotFoundError();         // "ledger balance hold not found"
const platform::Error& ledgerIdempotencyConflictError();  // "ledger idempotency conflict"

// An error answer of the ledger paths, in memory: the route writes it with
// writeWalletLedgerError.
struct walletLedgerErrorPayload {
  int Status = 503;
  std::string Code;
  std::string Message;
  platform::json::Json Details;  // null when there are none
};

inline walletLedgerErrorPayload walletLedgerRefusal(int status, std::string_view code,
                                                    std::string_view message,
                                                    platform::json::Json details = {}) {
  return walletLedgerErrorPayload{status, std::string(code), std::string(message), std::move(details)};
}

// Whether err is, or wraps, the given ledger error.
bool isLedgerError(const platform::Error& err, const platform::Error& which);

// The recorded code: LEDGER_WRITES_DISABLED, ..., LEDGER_WRITE_BACKEND_UNAVAILABLE for anything else.
std::string ledgerErrorCode(const platform::Error& err);
// The public code, or the fallback for an error without one.
std::string publicLedgerErrorCode(const platform::Error& err, std::string_view fallback);
int statusForLedgerError(const platform::Error& err);
std::string publicLedgerErrorMessage(std::string_view publicCode);

// {"ok": false, "error": {"code", "message", "details" (when not empty),
// "signature_error" (the message, for WALLET_SIGNATURE_INVALID)}}; for
// blocked_by_policy also "status" and "reason"; the timings under "timings"
// when given.
void writeWalletLedgerError(platform::http::ResponseWriter& w, int status, std::string_view code,
                            std::string_view message, const platform::json::Json& details,
                            frame::Instant start, const frame::stageTimings* timings = nullptr);
// The answer of a store error: public code (with the fallback), status and message.
void writeWalletLedgerRepositoryError(platform::http::ResponseWriter& w, const platform::Error& err,
                                      std::string_view fallbackCode, frame::Instant start);

// prefix + "-" + the first 24 hex digits of the canonical hash of
// {"prefix": prefix, "seed": seed}; prefix + "-invalid" when hashing fails.
std::string deterministicLedgerID(std::string_view prefix, std::string_view seed);

}  // namespace meshd::ledger
