// A coupon as received from the relay that wrote it. Its key is fixed at its
// first projection and its expiry only grows; its balance is never the peer's
// figure but this relay's own coupon-ledger sum.
#include <string>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/sync/zk_projections.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sql_text.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;

// Turns a peer's coupon row into an insert or a merge of the local one, inside the caller's
// transaction. The fields are checked first, then two lookups tie key and id to each other in both
// directions, and only then is anything written. A refusal comes back as a conflict result, a
// failed query as an error. The balance cache is rebuilt just for a coupon new here, but the
// paying coupons of its blocks are recomputed after an update too.
platform::Result<relaySyncProjection> projectZKCouponUpsert(const platform::Context& ctx,
                                                            platform::db::Tx& tx, const Json& row) {
  const std::string id = zkRowText(row, "id");
  if (!zk::isZKCouponID(id)) return zkProjectionConflict("zk_coupon_invalid_id:" + id);
  const std::string key = zkRowText(row, "public_key");
  const std::string algorithm = zkRowText(row, "public_key_algorithm", "ML-DSA-65");
  const std::string profile = zkRowText(row, "crypto_profile", "qor-pq-v1");
  if (!frame::validateMLDSA65PublicKeyTransport(algorithm, key))
    return zkProjectionConflict("zk_coupon_invalid_public_key:" + id);
  auto created = zkSyncTime(member(row, "created_at"));
  auto expires = zkSyncTime(member(row, "expires_at"));
  // An unreadable time gives an empty optional and refuses the row; a blank one gives "", which
  // NULLIF below stores as NULL.
  auto verified = zkOptionalSyncTimeParam(member(row, "payment_verified_at"));
  if (!created || !expires || !verified) return zkProjectionConflict("zk_coupon_invalid_time:" + id);
  const std::string lastBilling = zkRowText(row, "last_billing_date");
  if (!lastBilling.empty() && !frame::epochDayRange(lastBilling))
    return zkProjectionConflict("zk_coupon_invalid_day:" + id);

  // On a clash the conflict names the coupon that already has the key, not the incoming id.
  auto holder =
      tx.query(ctx, "SELECT id FROM zk_coupons WHERE public_key = $1 AND id <> $2 LIMIT 1", {key, id});
  if (!holder) return std::unexpected(std::move(holder.error()).wrap("zk coupon key holder"));
  if (!holder->empty())
    return zkProjectionConflict("zk_coupon_public_key_conflict:" + std::string((*holder)[0].text(0)));
  // The upsert leaves public_key untouched, so without this check a row with another key would
  // still change the stored coupon's dates.
  auto stored = tx.query(ctx, "SELECT public_key FROM zk_coupons WHERE id = $1", {id});
  if (!stored) return std::unexpected(std::move(stored.error()).wrap("zk coupon key"));
  if (!stored->empty() && (*stored)[0].text(0) != key)
    return zkProjectionConflict("zk_coupon_id_conflict:" + id);

  // LEAST and GREATEST skip NULL in PostgreSQL, so a blank date erases nothing. With a stored
  // expiry of 2025-03-01, an incoming 2025-02-01 changes nothing, in whatever order the rows
  // arrive. xmax is 0 only for a freshly inserted row, which tells an insert from an update.
  auto written = tx.query(
      ctx,
      "INSERT INTO zk_coupons AS z (id, public_key, public_key_algorithm, crypto_profile, balance, "
      "created_at,"
      " expires_at, last_billing_date, payment_verified_at)"
      " VALUES ($1, $2, $3, $4, 0, $5::timestamptz, $6::timestamptz, NULLIF($7, '')::date,"
      " NULLIF($8, '')::timestamptz)"
      " ON CONFLICT (id) DO UPDATE SET public_key_algorithm = EXCLUDED.public_key_algorithm,"
      " crypto_profile = EXCLUDED.crypto_profile, created_at = LEAST(z.created_at, EXCLUDED.created_at),"
      " expires_at = GREATEST(z.expires_at, EXCLUDED.expires_at),"
      " last_billing_date = GREATEST(z.last_billing_date, EXCLUDED.last_billing_date),"
      " payment_verified_at = GREATEST(z.payment_verified_at, EXCLUDED.payment_verified_at)"
      " RETURNING (xmax = 0)",
      {id, key, algorithm, profile, zk::timeParam(*created), zk::timeParam(*expires), lastBilling,
       *verified});
  if (!written) return std::unexpected(std::move(written.error()).wrap("zk coupon projection"));
  // A new coupon holds what this relay's ledger holds for it, whatever figure
  // the peer's row carries.
  if (!written->empty() && (*written)[0].text(0) == "t")
    if (auto st = zk::rebuildZKCouponBalanceCacheTx(ctx, tx, id, ""); !st)
      return std::unexpected(std::move(st.error()));
  if (auto st = zkRefreshWinnersForCoupon(ctx, tx, id); !st) return std::unexpected(std::move(st.error()));
  return relaySyncProjection{std::string(kRelaySyncProjected), ""};
}

}  // namespace meshd::replication
