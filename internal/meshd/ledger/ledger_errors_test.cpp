/*
 * Checks ledger errors from the outside: the code, public code and status each one maps to, the
 * exact JSON bytes a response writer receives, and the shape of the generated ids. The first two
 * tests are tables of cases, and answers are captured in a FakeWriter, created anew for each
 * answer. Bodies are compared as whole strings, so key order, omitted fields and the closing
 * newline all count as part of the contract.
 */
#include "meshd/ledger/ledger_errors.h"

#include <gtest/gtest.h>

#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/ledger/ledger_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using frame::test_support::FakeWriter;

// The Timeout row stands for an error outside the ledger set. It shares its recorded code with the
// backend error, but its public code comes from the fallback, so the two still differ for the
// client.
TEST(LedgerErrors, CodesStatusesAndMessagesThroughWrapping) {
  struct Case {
    platform::Error err;
    const char* code;
    const char* publicCode;
    int status;
    const char* message;
  } cases[] = {
      {ledgerWritesDisabledError(), "LEDGER_WRITES_DISABLED", "LEDGER_WRITES_DISABLED", 403,
       "ledger writes are disabled"},
      {ledgerBackendUnavailableError(), "LEDGER_WRITE_BACKEND_UNAVAILABLE", "LEDGER_BACKEND_UNAVAILABLE", 503,
       "ledger backend is unavailable"},
      {ledgerInsufficientBalanceError(), "LEDGER_INSUFFICIENT_BALANCE", "WALLET_INSUFFICIENT_FUNDS", 409,
       "wallet has insufficient available funds"},
      {ledgerInvalidAmountError(), "LEDGER_INVALID_AMOUNT", "WALLET_TRANSFER_AMOUNT_INVALID", 400,
       "wallet transfer amount is invalid"},
      {ledgerWalletNotFoundError(), "LEDGER_WALLET_NOT_FOUND", "WALLET_NOT_FOUND", 404, "wallet not found"},
      {ledgerHoldNotFoundError(), "LEDGER_HOLD_NOT_FOUND", "WALLET_BALANCE_UNAVAILABLE", 503,
       "wallet ledger is unavailable"},
      {ledgerIdempotencyConflictError(), "LEDGER_IDEMPOTENCY_CONFLICT", "LEDGER_IDEMPOTENCY_CONFLICT", 409,
       "ledger idempotency conflict"},
      {platform::Error(platform::ErrorCode::Timeout, "statement timeout"), "LEDGER_WRITE_BACKEND_UNAVAILABLE",
       "WALLET_BALANCE_UNAVAILABLE", 503, "wallet ledger is unavailable"},
  };
  for (const auto& c : cases) {
    // Each error is tried bare and under two layers of context, which shows that the lookup
    // follows the whole chain and not just the outermost error.
    for (const platform::Error& e : {c.err, c.err.wrap("outer").wrap("outermost")}) {
      EXPECT_EQ(ledgerErrorCode(e), c.code) << e.message();
      EXPECT_EQ(publicLedgerErrorCode(e, "WALLET_BALANCE_UNAVAILABLE"), c.publicCode) << e.message();
      EXPECT_EQ(statusForLedgerError(e), c.status) << e.message();
      FakeWriter w;
      writeWalletLedgerRepositoryError(w, e, "WALLET_BALANCE_UNAVAILABLE", frame::Instant());
      EXPECT_EQ(w.status(), c.status);
      // The repository answer carries no details key here, and error sorts before ok.
      EXPECT_EQ(w.body, std::string(R"({"error":{"code":")") + c.publicCode + R"(","message":")" + c.message +
                            R"("},"ok":false})" + "\n");
    }
  }
  // No row of the table above yields these two codes, so their messages are checked directly.
  EXPECT_EQ(publicLedgerErrorMessage("NOT_WALLET_LEDGER_PRIMARY"),
            "this Relay is not the wallet ledger primary");
  EXPECT_EQ(publicLedgerErrorMessage("blocked_by_policy"), "certified ledger apply is not enabled");
}

// The signature case passes an empty object as details, which must vanish from the body, while its
// message appears a second time as signature_error. The policy case keeps its details and gains
// status and reason at the top level, beside error.
TEST(LedgerErrors, AnswerForms) {
  struct Case {
    const char* code;
    const char* message;
    Json details;
    const char* body;
  } cases[] = {
      {"WALLET_SIGNATURE_INVALID", "wallet transfer signature is invalid", Json::object(),
       R"({"error":{"code":"WALLET_SIGNATURE_INVALID","message":"wallet transfer signature is invalid",)"
       R"("signature_error":"wallet transfer signature is invalid"},"ok":false})"},
      {"blocked_by_policy", "certified ledger apply is not enabled", Json::obj({{"stage", "x"}}),
       R"({"error":{"code":"blocked_by_policy","details":{"stage":"x"},"message":"certified ledger apply is not )"
       R"(enabled"},"ok":false,"reason":"certified_transfer_apply_not_enabled","status":"blocked_by_policy"})"},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    writeWalletLedgerError(w, 409, c.code, c.message, c.details, frame::Instant());
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body, std::string(c.body) + "\n");
  }
}

TEST(LedgerErrors, DeterministicIDs) {
  EXPECT_EQ(deterministicLedgerID("wallet-transfer", "abc"), "wallet-transfer-b28e54cc301e82a134701130");
  EXPECT_EQ(deterministicLedgerID("hold", "k").substr(0, 5), "hold-");
  // The length is 5 characters of "hold-" plus 24 hex digits, hence 29.
  EXPECT_EQ(deterministicLedgerID("hold", "k").size(), 29u);
}

}  // namespace
}  // namespace meshd::ledger
