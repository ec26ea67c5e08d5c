// The statements that record a coupon's signed block list: subscriptions,
// coverage intervals and block rows. A signing made here and one replayed from
// a peer go through the same statements, so each is idempotent and lets the
// newer signing win; every list travels as array parameters of at most 300 ids.
#pragma once

#include <string_view>

#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::zk {

// The coupon's blocks with present_next 1, ascending.
platform::Result<BlockIDs> zkCurrentNextBlocks(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view zkID);

// Subscribe (present_today 1, present_next 1) or drop (present_today 1,
// present_next 0) the blocks; a row signed later than signedAt keeps its flags
// and deadline, and the stored signing time becomes the later of the two.
platform::Status zkUpsertSubscriptions(const platform::Context& ctx, platform::db::Tx& tx, std::string_view zkID,
                                       const BlockIDs& blocks, UtcTime signedAt, UtcTime deadline);
platform::Status zkMarkSubscriptionsRemoved(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view zkID, const BlockIDs& blocks, UtcTime signedAt,
                                            UtcTime deadline);

// Opens or confirms the coverage interval of each signed block (unless the
// coupon signed that block later) and closes the open interval of each removed
// block that was last seen at or before signedAt.
platform::Status zkApplyCoverageSnapshot(const platform::Context& ctx, platform::db::Tx& tx, std::string_view zkID,
                                         const BlockIDs& signedBlocks, const BlockIDs& removed, UtcTime signedAt);

// Block rows: new ones with no payer; an existing row takes the deadline and
// loses its deletion mark only from a signing at least as new as its own.
platform::Status zkUpsertBlocks(const platform::Context& ctx, platform::db::Tx& tx, const BlockIDs& blocks,
                                UtcTime signedAt, UtcTime deadline);

// Whether the coupon has had this signature accepted before (by the SHA3-256
// hex of the signature bytes), and the record of one accepted now. Run under
// the coupon's row lock.
platform::Result<bool> zkBlockSignSignatureSeen(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view zkID, std::string_view signatureSHA3);
platform::Status zkRecordBlockSignSignature(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view zkID, std::string_view signatureSHA3);

}  // namespace meshd::zk
