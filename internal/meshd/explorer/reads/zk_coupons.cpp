// ZK coupons with their payment and block totals, one coupon's detail, and
// the table of active blocks.
#include <string>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"

namespace meshd::explorer {

namespace {

namespace db = platform::db;

// couponRow reads these thirteen columns by position, so a column added or moved here must move
// there too. Each child table is grouped by zk_id before it is joined, which keeps one row per
// coupon. Joined raw, a coupon with 3 payments and 2 subscriptions would give 6 rows and count its
// payment sum twice. LEFT JOIN with COALESCE keeps coupons that have no children and shows them as
// 0. The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kCouponSelect =
    "SELECT c.id, c.public_key, c.public_key_algorithm, c.crypto_profile, c.balance::text, c.created_at::text,"
    " c.expires_at::text, COALESCE(c.last_billing_date::text, ''), COALESCE(c.payment_verified_at::text, ''),"
    " COALESCE(p.payments_count, 0) AS payments_count, COALESCE(p.payments_sum, 0)::text AS payments_sum_text,"
    " COALESCE(s.blocks_count, 0) AS blocks_count, COALESCE(a.active_blocks_count, 0) AS active_blocks_count"
    " FROM zk_coupons c"
    " LEFT JOIN (SELECT zk_id, COUNT(*) AS payments_count, SUM(amount) AS payments_sum FROM zk_payments"
    " GROUP BY zk_id) p ON p.zk_id = c.id"
    " LEFT JOIN (SELECT zk_id, COUNT(*) AS blocks_count FROM zk_block_subscriptions GROUP BY zk_id) s"
    " ON s.zk_id = c.id"
    " LEFT JOIN (SELECT zk_id, COUNT(*) AS active_blocks_count FROM zk_active_blocks GROUP BY zk_id) a"
    " ON a.zk_id = c.id ";

// The selected texts are named apart from the columns, so that sorting by
// balance or a time orders by the value, not by its text.
constexpr std::string_view kActiveBlockSelect =
    "SELECT block_id, COALESCE(zk_id, '') AS zk_text, COALESCE(signed_at::text, '') AS signed_text,"
    " COALESCE(expires_at::text, '') AS expires_text, balance::text AS balance_text,"
    " COALESCE(coupon_expires_at::text, '') AS coupon_expires_text,"
    " COALESCE(coupon_created_at::text, '') AS coupon_created_text,"
    " COALESCE(updated_at::text, '') AS updated_text FROM zk_active_blocks ";

// Keys are sort names and values are the SQL they stand for. The select has no status column, so
// "status" sorts by the expiry time. The three counts use the select's output names, which
// PostgreSQL accepts in ORDER BY only as bare names, not inside an expression.
const explorerSortMap& couponSorts() {
  static const explorerSortMap sorts = {
      {"zk_id", "c.id"},
      {"id", "c.id"},
      {"balance", "c.balance"},
      {"status", "c.expires_at"},
      {"expires_at", "c.expires_at"},
      {"expires", "c.expires_at"},
      {"created_at", "c.created_at"},
      {"created", "c.created_at"},
      {"payments_count", "payments_count"},
      {"blocks_count", "blocks_count"},
      {"active_blocks_count", "active_blocks_count"},
  };
  return sorts;
}

// "created_at" is another name for signed_at here. The bare names reach the table's columns
// because kActiveBlockSelect renames its texts, so balance sorts 9 before 10, where text would put
// "10" first.
const explorerSortMap& activeBlockSorts() {
  static const explorerSortMap sorts = {
      {"block_id", "block_id"},     {"zk_id", "zk_id"},           {"balance", "balance"},
      {"signed_at", "signed_at"},   {"created_at", "signed_at"},  {"expires_at", "expires_at"},
      {"updated_at", "updated_at"},
  };
  return sorts;
}

// Turns one kCouponSelect row into JSON, or returns the error of the first column that cannot be
// read.
platform::Result<Json> couponRow(const db::Row& r) {
  // Columns 0 to 6 are selected without COALESCE, so a null can reach this point and fails the
  // row. Columns 7 to 12 have a default in the SQL and need no null check.
  for (int c = 0; c < 7; ++c)
    if (r.is_null(c)) return std::unexpected(r.null_value(c));
  // Column 10 lies between the counts but is the payment sum as text, so it is passed on as text
  // and not read as an integer.
  auto payments = r.get<int64_t>(9);
  auto blocks = r.get<int64_t>(11);
  auto active = r.get<int64_t>(12);
  if (!payments) return std::unexpected(std::move(payments.error()));
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  if (!active) return std::unexpected(std::move(active.error()));
  return explorerPublicZKCouponRow(r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6),
                                   r.text(7), r.text(8), *payments, r.text(10), *blocks, *active);
}

// The caller must first check columns 0 (block_id) and 4 (balance) for null. The other six are
// turned into empty text by kActiveBlockSelect.
Json activeBlockRow(const db::Row& r) {
  return explorerPublicActiveBlockRow(r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6),
                                      r.text(7));
}

// The where and order texts become part of the SQL, so they must come from fixed text or the sort
// maps, with values passed in args. limitAt and offsetAt are 1-based positions in args: after a
// filter with two values they are 3 and 4, giving LIMIT $3 OFFSET $4.
platform::Result<Json> explorerZKCouponRows(frame::App& app, const platform::Context& ctx, std::string_view where,
                                            std::string_view order, size_t limitAt, size_t offsetAt,
                                            const std::vector<db::Param>& args) {
  std::string sql(kCouponSelect);
  sql += where;
  sql += " ORDER BY " + std::string(order) + " LIMIT $" + std::to_string(limitAt) + " OFFSET $" +
         std::to_string(offsetAt);
  auto rows = explorerQuery(app, ctx, sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer zk coupons"));
  Json out = Json::array();
  for (auto r : *rows) {
    auto row = couponRow(r);
    // One unreadable coupon fails the whole read, so a page never comes back silently short.
    if (!row) return std::unexpected(std::move(row.error()).wrap("explorer zk coupon"));
    out.push_back(std::move(*row));
  }
  return out;
}

// Errors are returned without a label, and the callers add which count failed. A result without
// rows counts as 0.
platform::Result<int64_t> countRows(frame::App& app, const platform::Context& ctx, const std::string& sql,
                                    const std::vector<db::Param>& args) {
  auto rows = explorerQuery(app, ctx, sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return int64_t{0};
  return (*rows)[0].get<int64_t>(0);
}

// A missing table or a failed read gives an empty array, so the coupon's detail is still returned
// without its payments.
Json explorerZKCouponPayments(frame::App& app, const platform::Context& ctx, std::string_view id) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "zk_payments")) return out;
  // The sort column carries its table name because PostgreSQL also names the output of
  // created_at::text created_at, and a bare name in ORDER BY would pick that text instead of the
  // stored value.
  auto rows = explorerQuery(app, ctx,
                            "SELECT id, LOWER(encode(tx_hash, 'hex')), amount::text, created_at::text"
                            " FROM zk_payments WHERE zk_id = $1"
                            " ORDER BY zk_payments.created_at DESC LIMIT 50",
                            {std::string(id)});
  if (!rows) return out;
  for (auto r : *rows) {
    auto pid = r.get<int64_t>(0);
    // An unreadable payment is left out and the rest are kept. It has already used one of the 50
    // places, so the list can be shorter than the limit.
    if (!pid || r.is_null(1) || r.is_null(2) || r.is_null(3)) continue;
    out.push_back(Json::obj({{"id", *pid},
                             {"tx_hash", std::string(r.text(1))},
                             {"amount", frame::formatDecimal9(r.text(2))},
                             {"created_at", explorerPublicDBTime(r.text(3))}}));
  }
  return out;
}

// Fails the same way as the payments: without the table or after a read error the list is empty.
Json explorerZKCouponBlocks(frame::App& app, const platform::Context& ctx, std::string_view id) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "zk_block_subscriptions")) return out;
  auto rows = explorerQuery(app, ctx,
                            "SELECT block_id, zk_id, present_today::text, present_next::text,"
                            " last_signed_at::text, sign_deadline_at::text, created_at::text"
                            " FROM zk_block_subscriptions WHERE zk_id = $1"
                            " ORDER BY zk_block_subscriptions.last_signed_at DESC, block_id ASC LIMIT 100",
                            {std::string(id)});
  if (!rows) return out;
  for (auto r : *rows) {
    bool unreadable = false;
    // None of the seven columns has a default in the SQL, so a null in any one of them drops the
    // row.
    for (int c = 0; c < 7; ++c) unreadable = unreadable || r.is_null(c);
    if (unreadable) continue;
    // Presence is decided by text: after trimming, "0" is false and anything else is true, so both
    // "1" and "2" count as present.
    out.push_back(Json::obj({{"block_id", std::string(r.text(0))},
                             {"zk_id", std::string(r.text(1))},
                             {"present_today", frame::trimSpace(r.text(2)) != "0"},
                             {"present_next", frame::trimSpace(r.text(3)) != "0"},
                             {"last_signed_at", explorerPublicDBTime(r.text(4))},
                             {"sign_deadline_at", explorerPublicDBTime(r.text(5))},
                             {"created_at", explorerPublicDBTime(r.text(6))}}));
  }
  return out;
}

Json explorerZKCouponActiveBlocks(frame::App& app, const platform::Context& ctx, std::string_view id) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "zk_active_blocks")) return out;
  // PostgreSQL puts nulls first in a descending sort, so blocks without a signing time lead the
  // list and count towards the 100.
  auto rows = explorerQuery(app, ctx,
                            std::string(kActiveBlockSelect) +
                                "WHERE zk_id = $1 ORDER BY signed_at DESC, block_id ASC LIMIT 100",
                            {std::string(id)});
  if (!rows) return out;
  for (auto r : *rows) {
    // A null block_id or balance only drops the row here, whereas
    // explorerZKActiveBlocksWithPageLimit fails the whole page for it.
    if (r.is_null(0) || r.is_null(4)) continue;
    out.push_back(activeBlockRow(r));
  }
  return out;
}

}  // namespace

// The total and the page come from two separate queries, so rows written between them can make the
// two disagree slightly. A missing table is an empty page, not an error.
platform::Result<Json> explorerZKCouponsWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                      const Json& payload, int64_t defaultPerPage,
                                                      int64_t maxPerPage) {
  const explorerPageBounds b = explorerPaginationInputBounded(payload, defaultPerPage, maxPerPage);
  if (!frame::explorerTableExists(app, ctx, "zk_coupons")) return explorerListPage(Json::array(), b, 0, "exact");
  explorerWhere where = explorerZKCouponWhere(payload);
  const std::string order = explorerOrderSQL(payload, couponSorts(), "expires_at", "DESC", "c.id", "ASC");
  // The same filter text serves the count and the page, so the table needs the alias c here as it
  // has in kCouponSelect.
  auto total = countRows(app, ctx, "SELECT COUNT(*) FROM zk_coupons c " + where.Text, where.Args);
  if (!total) return std::unexpected(std::move(total.error()).wrap("explorer zk coupons count"));
  // The filter's own values keep their places and the page bounds follow them. With one filter
  // value, PerPage is $2 and Offset is $3.
  const size_t n = where.Args.size();
  std::vector<db::Param> args = where.Args;
  args.emplace_back(b.PerPage);
  args.emplace_back(b.Offset);
  auto items = explorerZKCouponRows(app, ctx, where.Text, order, n + 1, n + 2, args);
  if (!items) return std::unexpected(std::move(items.error()));
  return explorerListPage(std::move(*items), b, *total, "exact");
}

// An empty optional means that the table or the coupon does not exist. An error means that the
// coupon itself could not be read, since the three lists added below turn their failures into
// empty arrays.
platform::Result<std::optional<Json>> explorerZKCouponDetail(frame::App& app, const platform::Context& ctx,
                                                             std::string_view zkID) {
  if (!frame::explorerTableExists(app, ctx, "zk_coupons")) return std::optional<Json>();
  // The id is $1, and the limit of 1 and offset of 0 fill $2 and $3, so the list query can be
  // reused for one coupon.
  auto rows = explorerZKCouponRows(app, ctx, "WHERE c.id = $1", "c.id ASC", 2, 3,
                                   {std::string(zkID), int64_t{1}, int64_t{0}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->as_array().empty()) return std::optional<Json>();
  Json coupon = std::move(rows->as_array().front());
  coupon.set("payments", explorerZKCouponPayments(app, ctx, zkID));
  coupon.set("blocks", explorerZKCouponBlocks(app, ctx, zkID));
  coupon.set("active_blocks", explorerZKCouponActiveBlocks(app, ctx, zkID));
  return std::optional<Json>(std::move(coupon));
}

platform::Result<Json> explorerZKActiveBlocksWithPageLimit(frame::App& app, const platform::Context& ctx,
                                                           const Json& payload, int64_t defaultPerPage,
                                                           int64_t maxPerPage) {
  const explorerPageBounds b = explorerPaginationInputBounded(payload, defaultPerPage, maxPerPage);
  if (!frame::explorerTableExists(app, ctx, "zk_active_blocks"))
    return explorerListPage(Json::array(), b, 0, "exact");
  explorerWhere where = explorerZKActiveBlockWhere(payload);
  const std::string order =
      explorerOrderSQL(payload, activeBlockSorts(), "signed_at", "DESC", "block_id", "ASC");
  auto total = countRows(app, ctx, "SELECT COUNT(*) FROM zk_active_blocks " + where.Text, where.Args);
  if (!total) return std::unexpected(std::move(total.error()).wrap("explorer zk active blocks count"));
  // Taken before the page bounds are appended, so that n + 1 and n + 2 point at PerPage and
  // Offset.
  const size_t n = where.Args.size();
  std::vector<db::Param> args = where.Args;
  args.emplace_back(b.PerPage);
  args.emplace_back(b.Offset);
  auto rows = explorerQuery(app, ctx,
                            std::string(kActiveBlockSelect) + where.Text + " ORDER BY " + order + " LIMIT $" +
                                std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2),
                            args);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer zk active blocks"));
  Json items = Json::array();
  for (auto r : *rows) {
    // activeBlockRow relies on this check. When both columns are null, the error names block_id.
    if (r.is_null(0) || r.is_null(4))
      return std::unexpected(r.null_value(r.is_null(0) ? 0 : 4).wrap("explorer zk active block"));
    items.push_back(activeBlockRow(r));
  }
  return explorerListPage(std::move(items), b, *total, "exact");
}

}  // namespace meshd::explorer
