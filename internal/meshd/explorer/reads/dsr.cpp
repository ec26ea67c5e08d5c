// Delegated spend rules with what was spent under them.
#include <string>

#include "meshd/explorer/reads/db_read.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"

namespace meshd::explorer {

namespace {

namespace db = platform::db;

// explorerScanDSRRule reads these columns by position, 0 to 18, so a column added or moved here
// must be changed there too. Usage is summed per rule before the join, which keeps one row per
// rule, and the LEFT JOIN keeps rules never used, with zeros. The text ends in a space so that a
// WHERE clause can follow.
constexpr std::string_view kRuleSelect =
    "SELECT r.id, r.wallet_id, r.delegate_pubkey, r.status, r.created::text, r.updated::text,"
    " LOWER(encode(r.creation_signature, 'hex')), r.can_read::text, r.can_write::text, r.can_transfer::text,"
    " r.transfer_scope, COALESCE(r.allowed_wallets, ''), COALESCE(r.tx_per_hour_limit::text, ''),"
    " COALESCE(r.amount_per_hour_limit::text, ''), COALESCE(r.single_tx_limit::text, ''),"
    " COALESCE(r.daily_limit::text, ''), COALESCE(u.usage_count, 0) AS usage_count,"
    " COALESCE(u.usage_amount, 0)::text AS usage_amount_text, COALESCE(u.latest_usage_at, 0)::text AS latest_text"
    " FROM delegated_spend_rules r LEFT JOIN (SELECT dsr_id, COUNT(*) AS usage_count,"
    " COALESCE(SUM(amount), 0) AS usage_amount, MAX(created_at) AS latest_usage_at"
    " FROM delegated_spend_usage GROUP BY dsr_id) u ON u.dsr_id = r.id ";

// Maps the sort names a client may send to SQL expressions, several names sharing one column. The
// right-hand sides become part of the query text, so they must be fixed SQL. usage_count is the
// alias given in kRuleSelect.
const explorerSortMap& dsrSorts() {
  static const explorerSortMap sorts = {
      {"id", "r.id"},           {"wallet_id", "r.wallet_id"},   {"wallet", "r.wallet_id"},
      {"status", "r.status"},   {"created_at", "r.created"},    {"created", "r.created"},
      {"updated_at", "r.updated"}, {"updated", "r.updated"},    {"transfer_scope", "r.transfer_scope"},
      {"usage_count", "usage_count"},
  };
  return sorts;
}

// Only "0", after trimming, means off; any other text counts as on.
bool flagOn(std::string_view text) {
  return frame::trimSpace(text) != "0";
}

// Builds one rule from a kRuleSelect row. Columns 11 to 18 are not checked for NULL because the
// query coalesces them to empty text or zero.
platform::Result<Json> explorerScanDSRRule(const db::Row& r) {
  // Columns read as stored: a NULL there makes the rule unreadable.
  for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
    if (r.is_null(c)) return std::unexpected(r.null_value(c));
  auto id = r.get<int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto usageCount = r.get<int64_t>(16);
  if (!usageCount) return std::unexpected(std::move(usageCount.error()));
  const std::string usageAmount = frame::formatUnitsToDecimal9(r.text(17));
  const Json latest = explorerFormatMicroTimestamp(r.text(18));
  // A NULL and a blank column both end up as null in the output.
  const std::string allowed(frame::trimSpace(r.text(11)));
  // The usage figures appear twice, at the top level and under usage_stats. explorerDSRDetail
  // later sets usage_stats again from its own query, and the top-level ones stay as read here.
  return Json::obj({
      {"id", *id},
      {"wallet_id", std::string(r.text(1))},
      {"delegate_pubkey", std::string(r.text(2))},
      {"status", std::string(r.text(3))},
      {"created_at", explorerFormatMicroTimestamp(r.text(4))},
      {"updated_at", explorerFormatMicroTimestamp(r.text(5))},
      {"creation_signature", std::string(r.text(6))},
      {"permissions", Json::obj({{"can_read", flagOn(r.text(7))},
                                 {"can_write", flagOn(r.text(8))},
                                 {"can_transfer", flagOn(r.text(9))}})},
      {"transfer_scope", std::string(r.text(10))},
      {"allowed_wallets", allowed.empty() ? Json() : Json(allowed)},
      {"usage_count", *usageCount},
      {"usage_amount", usageAmount},
      {"latest_usage_at", latest},
      {"limits", Json::obj({{"tx_per_hour_limit", explorerNullableInt(r.text(12))},
                            {"amount_per_hour_limit", explorerNullableUnits(r.text(13))},
                            {"single_tx_limit", explorerNullableUnits(r.text(14))},
                            {"daily_limit", explorerNullableUnits(r.text(15))}})},
      {"usage_stats", Json::obj({{"usage_count", *usageCount}, {"amount", usageAmount}, {"latest_usage_at", latest}})},
  });
}

// The rule query with the clause and order given, LIMIT and OFFSET at the
// placeholders named.
platform::Result<Json> explorerDSRRows(frame::App& app, const platform::Context& ctx, std::string_view where,
                                       std::string_view order, size_t limitAt, size_t offsetAt,
                                       const std::vector<db::Param>& args) {
  // where and order are pasted in as SQL, so callers pass only fixed text or what the builders
  // return; values travel in args. limitAt and offsetAt must match the positions of the page size
  // and offset in args.
  std::string sql(kRuleSelect);
  sql += where;
  sql += " ORDER BY " + std::string(order) + " LIMIT $" + std::to_string(limitAt) + " OFFSET $" +
         std::to_string(offsetAt);
  auto rows = explorerQuery(app, ctx, sql, args);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("explorer dsr rules"));
  Json out = Json::array();
  for (auto r : *rows) {
    auto rule = explorerScanDSRRule(r);
    // One unreadable rule fails the whole read, so a page never comes back with a rule silently
    // missing.
    if (!rule) return std::unexpected(std::move(rule.error()).wrap("explorer dsr rule"));
    out.push_back(std::move(*rule));
  }
  return out;
}

// Falls back to zeros when the table is absent or the read fails, so a detail page is still
// served.
Json explorerDSRUsageStats(frame::App& app, const platform::Context& ctx, int64_t id) {
  Json stats = Json::obj({{"usage_count", 0}, {"amount", "0.000000000"}, {"latest_usage_at", Json()}});
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_usage")) return stats;
  auto rows = explorerQuery(app, ctx,
                            "SELECT COUNT(*), COALESCE(SUM(amount), 0)::text, COALESCE(MAX(created_at), 0)::text"
                            " FROM delegated_spend_usage WHERE dsr_id = $1",
                            {id});
  // An aggregate without GROUP BY returns one row even for a rule with no usage, which then counts
  // 0.
  if (!rows || rows->empty()) return stats;
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return stats;
  return Json::obj({{"usage_count", *n},
                    {"amount", frame::formatUnitsToDecimal9((*rows)[0].text(1))},
                    {"latest_usage_at", explorerFormatMicroTimestamp((*rows)[0].text(2))}});
}

// Totals per operation type, the most frequent first; empty when they cannot be read.
Json explorerDSROperationStats(frame::App& app, const platform::Context& ctx, int64_t id) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_usage")) return out;
  auto rows = explorerQuery(app, ctx,
                            "SELECT operation_type, COUNT(*), COALESCE(SUM(amount), 0)::text"
                            " FROM delegated_spend_usage WHERE dsr_id = $1 GROUP BY operation_type"
                            " ORDER BY COUNT(*) DESC",
                            {id});
  if (!rows) return out;
  for (auto r : *rows) {
    auto n = r.get<int64_t>(1);
    // Usage without a type forms a group of its own and is skipped, so these counts can add up to
    // less than usage_count.
    if (r.is_null(0) || !n) continue;
    out.push_back(Json::obj({{"type", std::string(r.text(0))},
                             {"count", *n},
                             {"amount", frame::formatUnitsToDecimal9(r.text(2))}}));
  }
  return out;
}

// The newest 50 uses of the rule; empty when they cannot be read.
Json explorerDSRRecentUsage(frame::App& app, const platform::Context& ctx, int64_t id) {
  Json out = Json::array();
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_usage")) return out;
  // The table name in ORDER BY matters: created_at::text is also called created_at in the output,
  // and a bare name would sort by that text, where "999" comes after "1000".
  auto rows = explorerQuery(app, ctx,
                            "SELECT id, operation_type, COALESCE(amount::text, ''),"
                            " COALESCE(LOWER(encode(tx_hash, 'hex')), ''), COALESCE(billing_nonce_id, ''),"
                            " created_at::text FROM delegated_spend_usage WHERE dsr_id = $1"
                            " ORDER BY delegated_spend_usage.created_at DESC LIMIT 50",
                            {id});
  if (!rows) return out;
  for (auto r : *rows) {
    auto usageID = r.get<int64_t>(0);
    // A row without an id, type or time is dropped, while a missing amount, hash or nonce is shown
    // as null.
    if (!usageID || r.is_null(1) || r.is_null(5)) continue;
    const std::string hash(frame::trimSpace(r.text(3)));
    const std::string nonce(frame::trimSpace(r.text(4)));
    out.push_back(Json::obj({{"id", *usageID},
                             {"operation_type", std::string(r.text(1))},
                             {"amount", explorerNullableUnits(r.text(2))},
                             {"tx_hash", hash.empty() ? Json() : Json(hash)},
                             {"billing_nonce_id", nonce.empty() ? Json() : Json(nonce)},
                             {"created_at", explorerFormatMicroTimestamp(r.text(5))}}));
  }
  return out;
}

}  // namespace

// Counts the matching rules, then reads one page with the same conditions. A missing table gives
// an empty page, not an error.
platform::Result<Json> explorerDSR(frame::App& app, const platform::Context& ctx, const Json& payload) {
  const explorerPageBounds b = explorerPaginationInputBounded(payload, 25, 100);
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_rules"))
    return explorerListPage(Json::array(), b, 0, "exact");
  explorerWhere where = explorerDSRWhere(payload);
  const std::string order = explorerOrderSQL(payload, dsrSorts(), "created_at", "DESC", "r.id", "DESC");
  // The alias r is required because the conditions name it. The usage join can be left out, as it
  // neither adds nor removes rules. Count and page are separate statements, so a rule added in
  // between can make them differ.
  auto count = explorerQuery(app, ctx, "SELECT COUNT(*) FROM delegated_spend_rules r " + where.Text, where.Args);
  if (!count) return std::unexpected(std::move(count.error()).wrap("explorer dsr count"));
  int64_t total = 0;
  if (!count->empty()) {
    auto n = (*count)[0].get<int64_t>(0);
    if (!n) return std::unexpected(std::move(n.error()).wrap("explorer dsr count"));
    total = *n;
  }
  // The paging values go after the filter arguments. With a wallet and a status filter n is 2, so
  // the limit is $3 and the offset $4.
  const size_t n = where.Args.size();
  std::vector<db::Param> args = where.Args;
  args.emplace_back(b.PerPage);
  args.emplace_back(b.Offset);
  auto items = explorerDSRRows(app, ctx, where.Text, order, n + 1, n + 2, args);
  if (!items) return std::unexpected(std::move(items.error()));
  return explorerListPage(std::move(*items), b, total, "exact");
}

platform::Result<std::optional<Json>> explorerDSRDetail(frame::App& app, const platform::Context& ctx,
                                                        int64_t id) {
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_rules")) return std::optional<Json>();
  // Reuses the list query for a single rule: $1 is the id, $2 a limit of 1 and $3 an offset of 0.
  auto rows = explorerDSRRows(app, ctx, "WHERE r.id = $1", "r.id DESC", 2, 3, {id, int64_t{1}, int64_t{0}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->as_array().empty()) return std::optional<Json>();
  Json rule = std::move(rows->as_array().front());
  // These three reads never fail the detail; they fall back to zeros or empty lists. Each runs as
  // its own statement, so usage recorded meanwhile can make their figures differ slightly.
  rule.set("usage_stats", explorerDSRUsageStats(app, ctx, id));
  rule.set("operation_stats", explorerDSROperationStats(app, ctx, id));
  rule.set("recent_usage", explorerDSRRecentUsage(app, ctx, id));
  return std::optional<Json>(std::move(rule));
}

// limit goes into the query unchecked. PostgreSQL refuses a negative one, which the caller then
// sees as an empty list.
Json explorerDSRRulesByWallet(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                              int64_t limit) {
  if (!frame::explorerTableExists(app, ctx, "delegated_spend_rules")) return Json::array();
  auto rows = explorerDSRRows(app, ctx, "WHERE r.wallet_id = $1", "r.created DESC, r.id DESC", 2, 3,
                              {std::string(walletID), limit, int64_t{0}});
  // A failed read looks the same as a wallet without rules, so callers must not take an empty
  // array as proof that there are none.
  return rows ? std::move(*rows) : Json::array();
}

}  // namespace meshd::explorer
