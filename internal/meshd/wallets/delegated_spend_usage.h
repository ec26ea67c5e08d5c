// Usage records of delegated spend rules: one delegated_spend_usage row per
// spend made under a rule (a delegate-signed transfer or nonce purchase), the
// WALLET_DSR_USAGE sync event that carries it to the other relays, written in
// the same transaction, and the projection of that event on a receiving relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

using Bytes = platform::crypto::Bytes;

// Who spent under which rule: the owner wallet (the transfer's sender), the
// rule id and the delegate key that signed. No rule (id 0 or a blank key)
// records nothing.
struct delegatedSpendUse {
  int64_t RuleID = 0;
  std::string WalletID;
  std::string DelegatePubkey;
  std::string OperationType = "transfer";  // "read" and "write" for nonce purchases
};

// The usage row of a delegate-signed spend (a certified transfer, a nonce purchase),
// written once: not when a row with that tx hash, or a hash-less row with the
// same other columns, exists. When it added a row, its WALLET_DSR_USAGE event
// follows in the same transaction. An error aborts the caller's transaction.
platform::Status insertDelegatedSpendUsageTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             int64_t amount, const Bytes& txHash, int64_t createdAtMicro,
                                             const delegatedSpendUse& use);

// The row alone, its event held back: for a spend whose money moves later in
// another transaction (a certified nonce billing). The event follows with
// publishDelegatedSpendUsageTx once the money moved; a refused spend drops
// the row with dropDelegatedSpendUsageTx, so no other relay ever counts it.
platform::Status insertDelegatedSpendUsageRowTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                int64_t amount, const Bytes& txHash, int64_t createdAtMicro,
                                                const delegatedSpendUse& use);
platform::Status publishDelegatedSpendUsageTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              int64_t ruleID, const Bytes& txHash);
platform::Status dropDelegatedSpendUsageTx(const platform::Context& ctx, platform::db::Tx& tx, int64_t ruleID,
                                           const Bytes& txHash);
// Appends the WALLET_DSR_USAGE sync event of one usage row; nothing (and no
// error) when the usage is not well formed or relay_sync_events does not exist.
platform::Status appendWalletDSRUsageSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 int64_t ruleID, std::string_view walletID,
                                                 std::string_view delegatePubkey,
                                                 std::string_view operationType, int64_t amount,
                                                 std::string_view billingNonceID, const Bytes& txHash,
                                                 int64_t createdAtMicro);

// That event as a statement for a pipeline, for a caller that knows
// relay_sync_events exists; none when the usage is not well formed.
platform::Result<std::optional<platform::db::Statement>> walletDSRUsageSyncEventStatement(
    int64_t ruleID, std::string_view walletID, std::string_view delegatePubkey, std::string_view operationType,
    int64_t amount, std::string_view billingNonceID, const Bytes& txHash, int64_t createdAtMicro);

// What a projection made of a received usage record: "projected", or
// "conflict" with a reason; a database error is the error.
struct walletDSRUsageProjection {
  std::string Status;
  std::string Reason;
};
// Inserts the usage row of a received record (keys of the event payload) unless
// it is already there; bad input is a conflict and leaves the table unchanged.
platform::Result<walletDSRUsageProjection> projectWalletDSRUsage(const platform::Context& ctx,
                                                                 platform::db::Tx& tx,
                                                                 const platform::json::Json& usage);

// Rule id above 0, a well-formed wallet id, a delegate key, an operation type
// of 1 to 32 bytes of letters, digits, "_", "-", "." or ":", created at above 0.
bool relaySyncSafeDSRUsage(int64_t ruleID, std::string_view walletID, std::string_view delegatePubkey,
                           std::string_view operationType, int64_t createdAt);

// Trimmed; blank gives no bytes; otherwise hex of either case, whole pairs only.
platform::Result<std::optional<Bytes>> relaySyncDecodeOptionalHex(std::string_view text);

}  // namespace meshd::wallets
