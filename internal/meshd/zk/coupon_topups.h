// Coupon top-ups: a wallet transfer to the dev-fund wallet whose memo, trimmed,
// is "zk01" followed by the coupon id pays that coupon. One such transfer is
// recorded once as a payment (zk_payments, unique by hash) and once as a
// top-up row of the coupon ledger (deterministic id), whoever sees it first:
// a coupon read, daily billing, or the projection of a replicated payment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

inline constexpr std::string_view kZKTopUpMemoPrefix = "zk01";
// The ledger id form of earlier releases: "zk-topup:" + the hash hex.
inline constexpr std::string_view kZKLegacyTopUpLedgerPrefix = "zk-topup:";

// "zk01" + the trimmed coupon id.
std::string zkTopUpMemo(std::string_view zkID);
// The memo with ASCII blanks (space, tab, CR, LF, VT, FF) cut at both ends; a
// missing memo is "". The transfer lookup trims the same characters.
std::string_view zkTrimTopUpMemo(std::string_view memo);

// The parts of one ledger transfer that decide whether it pays a coupon.
struct ZKTopUpTransfer {
  std::string Receiver;
  std::optional<std::string> Memo;
  std::string AmountUnits;  // decimal integer text
};

// True when the transfer goes to the dev-fund wallet, its trimmed memo is
// exactly "zk01" + the coupon id (case-sensitive) and its amount is above 0.
// Whether the coupon exists is the caller's to know. An empty dev-fund wallet
// or a malformed coupon id matches nothing.
bool zkTransferIsTopUpFor(const ZKTopUpTransfer& transfer, std::string_view zkID,
                          std::string_view devFundWallet);

// One matching transfer as the sync holds it.
struct topUpCandidate {
  std::string txHashHex;    // lower-case hex
  std::string amountUnits;  // decimal integer text
  std::string createdAt;    // the transfer time as the database prints a timestamp (UTC)
};

// The coupon's top-up transfers in ttx, oldest first, then by hash.
platform::Result<std::vector<topUpCandidate>> zkTopUpCandidatesTx(const platform::Context& ctx,
                                                                  platform::db::Tx& tx, std::string_view zkID,
                                                                  std::string_view devFundWallet);

// What recording one transfer did.
struct ZKTopUpCredit {
  bool PaymentInserted = false;
  bool Credited = false;  // a new top-up ledger row was written
  std::string LedgerID;
};

// Records one transfer of the coupon in the caller's transaction: the payment
// row, the top-up ledger row unless either ledger id form exists, and their
// sync events. The amount must be positive and fit a bigint, else the ledger
// amount error. The cached balance is the caller's to refresh.
platform::Result<ZKTopUpCredit> creditZKTopUpTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view zkID, const topUpCandidate& transfer);

}  // namespace meshd::zk
