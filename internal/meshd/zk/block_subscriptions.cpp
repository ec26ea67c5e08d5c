/*
 * Writes a coupon's signed block list into the subscription, coverage and block tables, and keeps
 * a record of accepted signatures. Every statement runs in the caller's transaction, and nothing
 * here commits. Lists are split into chunks, and each chunk is unnested into rows by a single
 * statement. Conflicts are settled in SQL by comparing signing times, so signings can arrive late
 * or twice. When a chunk fails, the earlier ones are already applied in the transaction, so the
 * caller has to roll back to get all or nothing.
 */
#include "meshd/zk/block_subscriptions.h"

#include "meshd/zk/sql_text.h"
#include "platform/db/param.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;

// An incoming signing wins over a stored row when it is at least as new.
constexpr std::string_view kSubscriptionUpsertSQL =
    "INSERT INTO zk_block_subscriptions AS s"
    " (block_id, zk_id, present_today, present_next, last_signed_at, sign_deadline_at)"
    " SELECT b, $1, 1, $5::integer, $3::timestamptz, $4::timestamptz FROM unnest($2::text[]) AS b"
    " ON CONFLICT (block_id, zk_id) DO UPDATE SET"
    " present_today = CASE WHEN EXCLUDED.last_signed_at >= s.last_signed_at THEN 1 ELSE s.present_today END,"
    " present_next = CASE WHEN EXCLUDED.last_signed_at >= s.last_signed_at THEN EXCLUDED.present_next"
    " ELSE s.present_next END,"
    " sign_deadline_at = CASE WHEN EXCLUDED.last_signed_at >= s.last_signed_at THEN EXCLUDED.sign_deadline_at"
    " ELSE s.sign_deadline_at END,"
    " last_signed_at = GREATEST(s.last_signed_at, EXCLUDED.last_signed_at)";

// Subscribing and dropping differ only in presentNext. With a row signed at 10:00, a signing from
// 09:00 changes nothing, while one from 10:00 or later replaces flags and deadline; letting equal
// times win makes a repeat write the same values. An id may occur only once in a chunk, because
// Postgres rejects an ON CONFLICT DO UPDATE that touches the same row twice.
platform::Status writeSubscriptions(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                    const BlockIDs& blocks, UtcTime signedAt, UtcTime deadline, int presentNext) {
  for (const auto& chunk : zkBlockIDChunks(blocks)) {
    auto n = tx.exec(ctx, kSubscriptionUpsertSQL,
                     {std::string(zkID), db::array_literal(chunk), timeParam(signedAt), timeParam(deadline),
                      static_cast<int64_t>(presentNext)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("zk subscriptions"));
  }
  return {};
}

}  // namespace

// Collation C orders ids by bytes, so the result does not depend on the database locale.
platform::Result<BlockIDs> zkCurrentNextBlocks(const platform::Context& ctx, db::Tx& tx, std::string_view zkID) {
  auto rows = tx.query(ctx,
                       "SELECT block_id FROM zk_block_subscriptions WHERE zk_id = $1 AND present_next = 1"
                       " ORDER BY block_id COLLATE \"C\"",
                       {std::string(zkID)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk current blocks"));
  BlockIDs out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (auto r : *rows) out.emplace_back(r.text(0));
  return out;
}

platform::Status zkUpsertSubscriptions(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                       const BlockIDs& blocks, UtcTime signedAt, UtcTime deadline) {
  return writeSubscriptions(ctx, tx, zkID, blocks, signedAt, deadline, 1);
}

// A drop keeps the row and stamps its signing time instead of deleting it. An older signing
// replayed afterwards then loses to that time and cannot subscribe the block again.
platform::Status zkMarkSubscriptionsRemoved(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                            const BlockIDs& blocks, UtcTime signedAt, UtcTime deadline) {
  return writeSubscriptions(ctx, tx, zkID, blocks, signedAt, deadline, 0);
}

// A coupon and block have at most one open interval, which the conflict target over current rows
// relies on. Closed intervals stay as history, and signing the block again later inserts a new row
// beside them. Opening runs before closing, so a block in both lists would end up closed.
platform::Status zkApplyCoverageSnapshot(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                         const BlockIDs& signedBlocks, const BlockIDs& removed, UtcTime signedAt) {
  const std::string snapshot = zkBlockSnapshotID(zkID, signedBlocks, signedAt);
  const std::string at = timeParam(signedAt);
  for (const auto& chunk : zkBlockIDChunks(signedBlocks)) {
    // The subscription test is strict, so a subscription already written by this same signing does
    // not block its own interval. On conflict first_seen_at is kept and only last_seen_at moves,
    // never backwards: an interval last seen at 10:00 ignores a snapshot from 09:00.
    auto n = tx.exec(
        ctx,
        "INSERT INTO zk_block_coverage AS c (zk_id, block_id, first_seen_at, last_seen_at, current,"
        " source_snapshot_id)"
        " SELECT $1, b, $3::timestamptz, $3::timestamptz, true, $4 FROM unnest($2::text[]) AS b"
        " WHERE NOT EXISTS (SELECT 1 FROM zk_block_subscriptions s WHERE s.zk_id = $1 AND s.block_id = b"
        " AND s.last_signed_at > $3::timestamptz)"
        " ON CONFLICT (zk_id, block_id) WHERE current DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at,"
        " source_snapshot_id = EXCLUDED.source_snapshot_id"
        " WHERE COALESCE(c.last_seen_at, c.first_seen_at) <= EXCLUDED.last_seen_at",
        {std::string(zkID), db::array_literal(chunk), at, snapshot});
    if (!n) return std::unexpected(std::move(n.error()).wrap("zk coverage open"));
  }
  for (const auto& chunk : zkBlockIDChunks(removed)) {
    // Only open intervals match, so a repeated close finds nothing to change and keeps the first
    // removed_at. Matching no row is not an error.
    auto n = tx.exec(ctx,
                     "UPDATE zk_block_coverage SET current = false, removed_at = $3::timestamptz,"
                     " last_seen_at = $3::timestamptz, source_snapshot_id = $4"
                     " WHERE zk_id = $1 AND block_id = ANY($2::text[]) AND current"
                     " AND COALESCE(last_seen_at, first_seen_at) <= $3::timestamptz",
                     {std::string(zkID), db::array_literal(chunk), at, snapshot});
    if (!n) return std::unexpected(std::move(n.error()).wrap("zk coverage close"));
  }
  return {};
}

// The payer column is set to null on insert and left out of the update, so a payer already stored
// survives a new signing. An older signing can still create a missing row, but on an existing one
// it changes neither deadline nor deletion mark.
platform::Status zkUpsertBlocks(const platform::Context& ctx, db::Tx& tx, const BlockIDs& blocks, UtcTime signedAt,
                                UtcTime deadline) {
  for (const auto& chunk : zkBlockIDChunks(blocks)) {
    auto n = tx.exec(
        ctx,
        "INSERT INTO zk_blocks AS k (block_id, zk_id, signed_at, expires_at, deletion_scheduled_at)"
        " SELECT b, NULL, $2::timestamptz, $3::timestamptz, NULL FROM unnest($1::text[]) AS b"
        " ON CONFLICT (block_id) DO UPDATE SET"
        " expires_at = CASE WHEN EXCLUDED.signed_at >= k.signed_at THEN EXCLUDED.expires_at ELSE k.expires_at END,"
        " deletion_scheduled_at = CASE WHEN EXCLUDED.signed_at >= k.signed_at THEN NULL"
        " ELSE k.deletion_scheduled_at END,"
        " signed_at = GREATEST(k.signed_at, EXCLUDED.signed_at)",
        {db::array_literal(chunk), timeParam(signedAt), timeParam(deadline)});
    if (!n) return std::unexpected(std::move(n.error()).wrap("zk blocks"));
  }
  return {};
}

// The lookup is per coupon: the same digest recorded under another coupon does not count.
platform::Result<bool> zkBlockSignSignatureSeen(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                                std::string_view signatureSHA3) {
  auto rows = tx.query(ctx, "SELECT 1 FROM zk_block_sign_signatures WHERE zk_id = $1 AND signature_sha3 = $2",
                       {std::string(zkID), std::string(signatureSHA3)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("zk block-sign signatures"));
  return !rows->empty();
}

// A signature already on record also returns success, so the status does not tell whether it was
// new. Callers that need to know must ask zkBlockSignSignatureSeen first, under the same lock.
platform::Status zkRecordBlockSignSignature(const platform::Context& ctx, db::Tx& tx, std::string_view zkID,
                                            std::string_view signatureSHA3) {
  auto n = tx.exec(ctx,
                   "INSERT INTO zk_block_sign_signatures (zk_id, signature_sha3) VALUES ($1, $2)"
                   " ON CONFLICT DO NOTHING",
                   {std::string(zkID), std::string(signatureSHA3)});
  if (!n) return std::unexpected(std::move(n.error()).wrap("zk block-sign signature record"));
  return {};
}

}  // namespace meshd::zk
