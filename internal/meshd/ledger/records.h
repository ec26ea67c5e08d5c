// The records every reader and mover of wallet money shares: a balance, a page
// of history, the outcome of a transfer, and what a transfer asks for.
// Amounts are integers of units written as base-10 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/digest.h"
#include "meshd/wallets/signed_message_once.h"
#include "platform/json/value.h"

namespace meshd::ledger {

using platform::json::Json;
using Bytes = platform::crypto::Bytes;

struct WalletBalance {
  std::string WalletID;
  std::string AvailableUnits;  // total minus locked; negative when holds exceed the total
  std::string LockedUnits;     // the wallet's active balance holds
  std::string TotalUnits;      // net of all ledger movements
  std::string Source;
  int64_t UpdatedAtUnix = 0;

  // {"wallet_id", "available_units", "locked_units", "total_units", "source", "updated_at"}.
  Json toJSON() const;
};

struct LedgerTransaction {
  std::string TxID;
  std::string TxType;
  std::string Direction;
  std::string FromWalletID;
  std::string ToWalletID;
  std::string CounterpartyID;
  std::string AmountUnits;
  std::string Status;
  std::string Reason;
  std::string ReferenceType;
  std::string ReferenceID;
  std::string IdempotencyKey;
  std::string Memo;
  int64_t CreatedAtUnix = 0;
  int64_t SettledAtUnix = 0;

  // Field order; direction, the wallet ids, memo and settled_at left out when empty (0).
  Json toJSON() const;
};

struct WalletTransactionPage {
  std::string WalletID;
  std::vector<LedgerTransaction> Transactions;
  std::string NextCursor;
  std::string Source;
  int64_t UpdatedAtUnix = 0;

  // {"wallet_id", "transactions" (a list, empty when none), "next_cursor" (when
  // set), "source", "updated_at"}.
  Json toJSON() const;
};

struct SettlementResult {
  std::string Status;
  std::string TxID;
  std::string ErrorCode;
  std::string AmountUnits;
  std::string FromWalletID;
  std::string ToWalletID;
  std::string ReferenceType;
  std::string ReferenceID;
  std::string BalanceAfterUnits;

  // Field order; tx_id, error_code, the wallet ids and balance_after_units left out when empty.
  Json toJSON() const;
};

// One transfer to apply (in memory only).
struct walletTransferRequest {
  std::string FromWalletID;
  std::string ToWalletID;
  std::string AmountUnits;
  std::string AmountDecimal;
  std::string Reason;
  std::string ReferenceType;
  std::string ReferenceID;
  std::string IdempotencyKey;
  std::string Memo;
  std::string Signature;
  int64_t Microtimestamp = 0;
  std::string DelegatePubkey;
};

// Extra facts of one transfer (in memory only).
struct WalletLedgerTransferMetadata {
  std::string SettlementRunID;  // reward payouts only
  std::string EpochDay;         // reward payouts only, YYYY-MM-DD
  Bytes TxHash;                 // empty: derived from the idempotency key
  Bytes Signature;              // empty: the ledger's synthetic signature
  int64_t CreatedAtMicro = 0;   // below 1: now
  std::string Memo;
  bool MemoSet = false;  // false: the stored memo is derived from the reason
  int64_t DSRRuleID = 0;
  std::string DelegatePubkey;
  std::string BalanceHoldID;
  // What the owner or its delegate signed, for a transfer made on a wallet's
  // signature; such a message moves money once.
  wallets::signedMessage SignedMessage;
};

}  // namespace meshd::ledger
