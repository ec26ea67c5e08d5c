// The "zk" events of the sync log: each reads the current row inside the
// caller's transaction, after the caller's writes, and appends it through the
// replication writer in that same transaction, so the change and its event
// commit or roll back together. Event ids derive from the whole payload, so an
// unchanged row appended again adds nothing.
#pragma once

#include <string_view>

#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// Row readers: the columns as texts (timestamps as PostgreSQL prints them in
// UTC, NULLs as ""); a key without a row is an error.
platform::Result<Json> zkCouponSyncRow(const platform::Context& ctx, platform::db::Tx& tx, std::string_view zkID);
platform::Result<Json> zkPaymentSyncRow(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view txHashHex);
platform::Result<Json> zkBillingEventSyncRow(const platform::Context& ctx, platform::db::Tx& tx,
                                             std::string_view billingEventID);
platform::Result<Json> zkCouponLedgerSyncRow(const platform::Context& ctx, platform::db::Tx& tx,
                                             std::string_view ledgerID);
platform::Result<Json> zkBlockSyncRow(const platform::Context& ctx, platform::db::Tx& tx, std::string_view blockID);

platform::Status appendZKCouponSyncEvent(const platform::Context& ctx, platform::db::Tx& tx, std::string_view zkID);
platform::Status appendZKPaymentSyncEvent(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view txHashHex);
platform::Status appendZKBillingEventSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 std::string_view billingEventID);
platform::Status appendZKCouponLedgerSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 std::string_view ledgerID);

// A row event of any ZK type: {"source": "zk", "event_type", "row"} with the
// id stablePayloadID of the prefix and that payload (the replay's block and
// subscription events use it directly).
platform::Status appendZKRowSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx, std::string_view eventType,
                                        std::string_view idPrefix, std::string_view entityType,
                                        std::string_view entityID, Json row);

// The block-sign event: coupon, signed and removed lists, the client's
// signature text (trimmed), the signing time and its deadline.
Json zkBlockSignSyncPayload(std::string_view zkID, std::string_view signature, const BlockIDs& blocks,
                            const BlockIDs& removed, UtcTime signedAt, UtcTime deadline);
platform::Status appendZKBlockSignSyncEvent(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view zkID, std::string_view signature,
                                            const BlockIDs& blocks, const BlockIDs& removed, UtcTime signedAt,
                                            UtcTime deadline);

}  // namespace meshd::zk
