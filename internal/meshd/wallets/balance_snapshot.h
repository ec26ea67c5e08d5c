// The historical balance snapshot of two wallets over ttx and minting, and the
// supply rule every money movement checks: no movement may push the positive
// circulating supply above the minted total (unless it does not raise it).
//
// The four figures are kept by triggers on ttx and minting (wallet_history_*),
// so a snapshot reads two balance rows and one totals row, whatever the length
// of the history.
#pragma once

#include <string_view>

#include "meshd/frame/amounts.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::wallets {

using frame::BigInt;

struct historicalSnapshot {
  BigInt SenderUnits;
  BigInt ReceiverUnits;
  BigInt MintedUnits;
  BigInt PositiveSupply;
};

// Inside the caller's transaction: when total_circulation_cache exists, locks
// its row 1 (which serialises the money movements that take a snapshot until
// the transaction ends), then reads the four figures in a statement of their
// own, so a read-committed caller sees what committed before it got the lock.
platform::Result<historicalSnapshot> querySignupFaucetSnapshot(const platform::Context& ctx,
                                                               platform::db::Tx& tx, std::string_view sender,
                                                               std::string_view receiver);

// The two statements of the snapshot, for a caller that sends them in a
// pipeline of its own (the lock only when the table exists), and the reader of
// the figures statement's answer.
platform::db::Statement circulationLockStatement();
platform::db::Statement historicalSnapshotStatement(std::string_view sender, std::string_view receiver);
platform::Result<historicalSnapshot> historicalSnapshotFromRows(const platform::db::Rows& rows);

// The positive supply after moving amount from the sender to the receiver:
// positive - max(S,0) - max(R,0) + max(S-amount,0) + max(R+amount,0).
BigInt futurePositiveSupply(const BigInt& sender, const BigInt& receiver, const BigInt& minted,
                            const BigInt& positive, const BigInt& amount);
// True when that supply is above the minted total and above the current one.
bool futurePositiveSupplyExceedsMint(const BigInt& sender, const BigInt& receiver, const BigInt& minted,
                                     const BigInt& positive, const BigInt& amount);
// The value when above 0, else 0.
BigInt positiveBigInt(const BigInt& v);

}  // namespace meshd::wallets
