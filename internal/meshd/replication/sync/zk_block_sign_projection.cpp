// A coupon's signed block list as received from the relay that accepted it:
// the newest snapshot of a coupon decides its subscriptions, coverage and
// blocks, and an older one arriving later changes nothing. The signature's
// digest is recorded here too, so that a signing captured from the log cannot
// bring an older list back on this relay either.
#include <string>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/active_blocks.h"
#include "meshd/zk/block_sign_snapshots.h"
#include "meshd/zk/block_subscriptions.h"
#include "meshd/zk/sql_text.h"
#include "platform/crypto/digest.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

namespace {

// A missing list, a null or any other value that is not an array counts as empty and does not
// refuse the event.
zk::BlockIDs zkSnapshotList(const Json& v) {
  if (!v.is_array()) return {};
  return zk::normalizeZKSignBlockIDs(v);
}

}  // namespace

// Looks in the event log, not in the projected tables, for a later list of the same coupon. The
// comparison is strict, so an event already in the log does not supersede itself: with lists
// signed at 10:00 and 10:05 logged, the first is superseded and the second is not.
platform::Result<bool> zkBlockSignSnapshotSuperseded(const platform::Context& ctx, platform::db::Tx& tx,
                                                     std::string_view zkID, zk::UtcTime signedAt) {
  auto rows =
      tx.query(ctx,
               "SELECT EXISTS (SELECT 1 FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN'"
               " AND entity_type = 'zk_block_sign' AND entity_id = $1"
               " AND relay_sync_try_timestamptz(payload_canonical_json->>'signed_at') > $2::timestamptz)",
               {std::string(zkID), zk::timeParam(signedAt)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk block-sign superseded"));
  // The boolean arrives as text, and PostgreSQL writes true as "t".
  return !rows->empty() && (*rows)[0].text(0) == "t";
}

// The payload is checked first, then the signature is recorded, and only a list that no later one
// supersedes goes on to change subscriptions, blocks and coverage. The caller's transaction holds
// all of these writes together.
platform::Result<relaySyncProjection> projectZKBlockSign(const platform::Context& ctx, platform::db::Tx& tx,
                                                         const Json& payload) {
  const std::string zkID(frame::trimSpace(frame::relayString(member(payload, "zk_id"))));
  if (!zk::isZKCouponID(zkID)) return zkProjectionConflict("zk_sign_invalid_coupon:" + zkID);
  const zk::BlockIDs blocks = zkSnapshotList(member(payload, "block_ids"));
  const zk::BlockIDs listedRemoved = zkSnapshotList(member(payload, "removed_blocks"));
  auto signedAt = zkSyncTime(member(payload, "signed_at"));
  auto expiresAt = zkSyncTime(member(payload, "expires_at"));
  if (!signedAt || !expiresAt) return zkProjectionConflict("zk_sign_invalid_time:" + zkID);
  auto signature =
      frame::decodeBase64URLRaw(frame::trimSpace(frame::relayString(member(payload, "signature"))));
  if (!signature) return zkProjectionConflict("zk_sign_invalid_signature:" + zkID);
  // The digest is taken over the decoded bytes, so blanks around the signature text do not change
  // it.
  const std::string digest =
      platform::crypto::hexEncode(platform::crypto::sha3_256(platform::crypto::ByteView(*signature)));
  // This comes before the superseded check, which may return early; an older list therefore leaves
  // its signature on record even though it changes nothing else.
  if (auto st = zk::zkRecordBlockSignSignature(ctx, tx, zkID, digest); !st)
    return std::unexpected(std::move(st.error()));

  auto superseded = zkBlockSignSnapshotSuperseded(ctx, tx, zkID, *signedAt);
  if (!superseded) return std::unexpected(std::move(superseded.error()));
  // Counted as projected, since an older list is an expected arrival and not a conflict.
  if (*superseded) return relaySyncProjection{std::string(kRelaySyncProjected), ""};

  // Asked before the upserts below, while the tables still show the coupon's blocks from before
  // this list.
  auto missing = zk::zkBlocksMissingFromSnapshot(ctx, tx, zkID, blocks, *signedAt);
  if (!missing) return std::unexpected(std::move(missing.error()));
  // A block can leave without being named in removed_blocks: if the coupon had a, b and c and now
  // signs only a and b, c still has to be treated as removed.
  const zk::BlockIDs removed = zk::mergeZKBlockIDs({&listedRemoved, &*missing});
  if (auto st = zk::zkUpsertSubscriptions(ctx, tx, zkID, blocks, *signedAt, *expiresAt); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zk::zkUpsertBlocks(ctx, tx, blocks, *signedAt, *expiresAt); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zk::zkMarkSubscriptionsRemoved(ctx, tx, zkID, removed, *signedAt, *expiresAt); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = zk::zkApplyCoverageSnapshot(ctx, tx, zkID, blocks, removed, *signedAt); !st)
    return std::unexpected(std::move(st.error()));
  // Removed blocks are included because the coupon that leaves may have been the one paying for
  // them.
  zk::BlockIDs affected = blocks;
  affected.insert(affected.end(), removed.begin(), removed.end());
  // Runs last, so the paying coupons are chosen after the additions, removals and coverage of this
  // list are written.
  if (auto st = zk::zkRefreshWinnersForBlocks(ctx, tx, affected); !st)
    return std::unexpected(std::move(st.error()));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

}  // namespace meshd::replication
