/*
 * Defines the ledger's shared error values and turns an error into a code, an HTTP status, a
 * message and a JSON answer. Callers return or wrap one of the fixed errors, and the lookups find
 * it again by testing what the error wraps, so added context does not hide it. For a repository
 * failure the public code is chosen first, the message is looked up from that code, and the status
 * is taken from the error itself. The file also derives repeatable ledger IDs from a prefix and a
 * seed.
 */
#include "meshd/ledger/ledger_errors.h"

#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"

namespace meshd::ledger {

namespace {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;

// A ledger error and its code; a table of them is checked in its order.
struct errorCodeRow {
  // A function rather than a reference, so each shared error is built on first use and the table
  // does not depend on static initialization order.
  const Error& (*error)();
  std::string_view code;
};

template <size_t N>
std::string firstCode(const errorCodeRow (&rows)[N], const Error& err, std::string_view fallback) {
  // The first matching row wins, so row order matters only for an error that wraps more than one
  // ledger error.
  for (const auto& r : rows) {
    if (platform::wraps(err, r.error())) return std::string(r.code);
  }
  return std::string(fallback);
}

}  // namespace

const Error& ledgerWritesDisabledError() {
  static const Error e(ErrorCode::Unavailable, "ledger writes are disabled");
  return e;
}
const Error& ledgerBackendUnavailableError() {
  static const Error e(ErrorCode::Unavailable, "ledger write backend is unavailable");
  return e;
}
const Error& ledgerInsufficientBalanceError() {
  static const Error e(ErrorCode::Conflict, "ledger available balance is insufficient");
  return e;
}
const Error& ledgerInvalidAmountError() {
  // Hands out the frame's own amount error, so an error wrapping that one matches the
  // invalid-amount rows below without translation.
  return frame::ledgerAmountError();
}
const Error& ledgerWalletNotFoundError() {
  static const Error e(ErrorCode::NotFound, "ledger wallet not found");
  return e;
}
const Error& ledgerHoldNotFoundError() {
  static const Error e(ErrorCode::NotFound, "ledger balance hold not found");
  return e;
}
const Error& ledgerIdempotencyConflictError() {
  static const Error e(ErrorCode::Conflict, "ledger idempotency conflict");
  return e;
}

bool isLedgerError(const Error& err, const Error& which) {
  return platform::wraps(err, which);
}

std::string ledgerErrorCode(const Error& err) {
  static const errorCodeRow rows[] = {
      {ledgerWritesDisabledError, "LEDGER_WRITES_DISABLED"},
      {ledgerBackendUnavailableError, "LEDGER_WRITE_BACKEND_UNAVAILABLE"},
      {ledgerInsufficientBalanceError, "LEDGER_INSUFFICIENT_BALANCE"},
      {ledgerInvalidAmountError, "LEDGER_INVALID_AMOUNT"},
      {ledgerWalletNotFoundError, "LEDGER_WALLET_NOT_FOUND"},
      {ledgerHoldNotFoundError, "LEDGER_HOLD_NOT_FOUND"},
      {ledgerIdempotencyConflictError, "LEDGER_IDEMPOTENCY_CONFLICT"},
  };
  // An error matching no row is reported as a backend failure, the same code as the explicit
  // backend row.
  return firstCode(rows, err, "LEDGER_WRITE_BACKEND_UNAVAILABLE");
}

// The hold-not-found error has no row here, so it takes the caller's fallback, as does any error
// from outside the ledger.
std::string publicLedgerErrorCode(const Error& err, std::string_view fallback) {
  static const errorCodeRow rows[] = {
      {ledgerWalletNotFoundError, "WALLET_NOT_FOUND"},
      {ledgerInsufficientBalanceError, "WALLET_INSUFFICIENT_FUNDS"},
      {ledgerInvalidAmountError, "WALLET_TRANSFER_AMOUNT_INVALID"},
      {ledgerWritesDisabledError, "LEDGER_WRITES_DISABLED"},
      {ledgerIdempotencyConflictError, "LEDGER_IDEMPOTENCY_CONFLICT"},
      {ledgerBackendUnavailableError, "LEDGER_BACKEND_UNAVAILABLE"},
  };
  return firstCode(rows, err, fallback);
}

int statusForLedgerError(const Error& err) {
  if (isLedgerError(err, ledgerWalletNotFoundError())) return 404;
  if (isLedgerError(err, ledgerInvalidAmountError())) return 400;
  if (isLedgerError(err, ledgerWritesDisabledError())) return 403;
  if (isLedgerError(err, ledgerInsufficientBalanceError())) return 409;
  if (isLedgerError(err, ledgerIdempotencyConflictError())) return 409;
  // Covers the unavailable backend and everything not tested above, including hold-not-found.
  return 503;
}

// Also knows codes that publicLedgerErrorCode has no row for, such as blocked_by_policy, because a
// caller can pass them as its fallback. The match is exact and case-sensitive.
std::string publicLedgerErrorMessage(std::string_view code) {
  struct Row {
    std::string_view code;
    std::string_view message;
  };
  static constexpr Row rows[] = {
      {"WALLET_NOT_FOUND", "wallet not found"},
      {"blocked_by_policy", "certified ledger apply is not enabled"},
      {"LEDGER_WRITES_DISABLED", "ledger writes are disabled"},
      {"NOT_WALLET_LEDGER_PRIMARY", "this Relay is not the wallet ledger primary"},
      {"WALLET_INSUFFICIENT_FUNDS", "wallet has insufficient available funds"},
      {"LEDGER_BACKEND_UNAVAILABLE", "ledger backend is unavailable"},
      {"LEDGER_IDEMPOTENCY_CONFLICT", "ledger idempotency conflict"},
      {"WALLET_TRANSFER_AMOUNT_INVALID", "wallet transfer amount is invalid"},
  };
  for (const auto& r : rows) {
    if (r.code == code) return std::string(r.message);
  }
  return "wallet ledger is unavailable";
}

void writeWalletLedgerError(platform::http::ResponseWriter& w, int status, std::string_view code,
                            std::string_view message, const Json& details, frame::Instant start,
                            const frame::stageTimings* timings) {
  Json error = Json::obj({{"code", code}, {"message", message}});
  if (details.size() > 0) error["details"] = details;
  // Repeats the message under its own key for this code only; an empty message adds no key.
  if (code == "WALLET_SIGNATURE_INVALID" && !message.empty()) error["signature_error"] = message;
  Json answer = Json::obj({{"ok", false}, {"error", std::move(error)}});
  // The policy refusal also carries its status and reason at the top level, beside "error".
  if (code == "blocked_by_policy") {
    answer["status"] = "blocked_by_policy";
    answer["reason"] = "certified_transfer_apply_not_enabled";
  }
  if (timings) answer = frame::withStageTimings(std::move(answer), timings);
  frame::writeJSON(w, status, answer, start);
}

void writeWalletLedgerRepositoryError(platform::http::ResponseWriter& w, const Error& err,
                                      std::string_view fallbackCode, frame::Instant start) {
  std::string code = publicLedgerErrorCode(err, fallbackCode);
  writeWalletLedgerError(w, statusForLedgerError(err), code, publicLedgerErrorMessage(code), Json(), start);
}

// The same prefix and seed give the same ID. The prefix is hashed too, so one seed under two
// prefixes differs in the digest as well as in the leading text. With prefix "hold" the result is
// "hold-" plus the first 24 characters of the hash.
std::string deterministicLedgerID(std::string_view prefix, std::string_view seed) {
  auto hash = frame::canonicalHash(Json::obj({{"prefix", prefix}, {"seed", seed}}));
  // A failed hash is not returned as an error; it shows only in this fixed suffix, which does not
  // depend on the seed.
  if (!hash) return std::string(prefix) + "-invalid";
  return std::string(prefix) + "-" + hash->substr(0, 24);
}

}  // namespace meshd::ledger
