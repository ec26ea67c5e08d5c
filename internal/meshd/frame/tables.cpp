/*
 * Answers whether PostgreSQL tables exist and how many rows they hold, by planner estimate or by
 * full count. Functions taking an App work over its hot pool, and all of them except
 * explorerTableLookup turn failures into false, 0 or the like. Those taking a transaction look up
 * a list of names in one statement and hand errors back. Names travel as query parameters;
 * safeTableCount alone writes one into the SQL text, after the pattern and existence checks.
 */
#include "meshd/frame/tables.h"

#include <algorithm>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/hot_caches.h"

namespace meshd::frame {
namespace {

bool plainTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Lower case letters, digits and "_": the only names that may be put into a statement.
bool lowerTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Expects exactly one row with an integer. No pool, no connection, a failed query, another row
// count or an unreadable value gives 0, and a negative number is raised to 0, so callers cannot
// tell an empty table from a failure.
int64_t singleCount(App& app, const platform::Context& ctx, const std::string& sql,
                    const std::vector<platform::db::Param>& params) {
  auto* pool = app.hotPool();
  if (!pool) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  auto rows = conn->query(ctx, sql, params);
  if (!rows || rows->size() != 1) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? std::max<int64_t>(*n, 0) : 0;
}

}  // namespace

bool explorerTableExists(App& app, const platform::Context& ctx, std::string_view name) {
  auto found = explorerTableLookup(app, ctx, name);
  return found && *found;
}

platform::Result<bool> explorerTableLookup(App& app, const platform::Context& ctx, std::string_view name) {
  // A missing pool or a rejected name is a definite "no" here, so an error can only come from the
  // cached lookup.
  if (!app.hotPool() || !plainTableName(name)) return false;
  return tableExistsCached(&app, ctx, name);
}

int64_t estimatedTableCount(App& app, const platform::Context& ctx, std::string_view name) {
  if (!lowerTableName(name)) return 0;
  // For an unknown table the inner SELECT finds no row; COALESCE still supplies the single row
  // singleCount insists on, and GREATEST turns an unmeasured -1 into 0.
  return singleCount(app, ctx,
                     "SELECT COALESCE((SELECT GREATEST(reltuples, 0)::bigint FROM pg_class"
                     " WHERE oid = to_regclass($1::text)), 0)",
                     {std::string(name)});
}

// Reads the row itself because singleCount would clamp the sign away: -1 gives nothing, while a
// measured 0, an unknown table and a failure all give 0.
std::optional<int64_t> measuredTableEstimate(App& app, const platform::Context& ctx, std::string_view name) {
  if (!app.hotPool() || !lowerTableName(name)) return int64_t{0};
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return int64_t{0};
  auto rows = conn->query(ctx, "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass($1::text)",
                          {std::string(name)});
  if (!rows) return int64_t{0};
  if (rows->empty()) return int64_t{0};  // no such table
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return int64_t{0};
  if (*n < 0) return std::nullopt;
  return *n;
}

int64_t safeTableCount(App& app, const platform::Context& ctx, std::string_view name) {
  // The existence check also lets upper case through, so the stricter pattern is tested as well:
  // "Settings_2" exists but counts as 0.
  if (!app.hotPool() || !lowerTableName(name) || !explorerTableExists(app, ctx, name)) return 0;
  // The name passed both checks above before it is put into the statement.
  return singleCount(app, ctx, "SELECT COUNT(*) FROM " + std::string(name), {});
}

bool tableExists(const platform::Context& ctx, platform::db::Pool* pool, std::string_view name) {
  if (!pool || !plainTableName(name)) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  auto rows = conn->query(ctx, "SELECT to_regclass($1::text) IS NOT NULL", {std::string(name)});
  if (!rows || rows->size() != 1) return false;
  auto found = (*rows)[0].get<bool>(0);
  return found && *found;
}

platform::db::Statement tablesExistStatement(std::span<const std::string_view> names) {
  std::vector<std::string> list(names.begin(), names.end());
  // WITH ORDINALITY numbers the names and ORDER BY i keeps that order, so row k answers names[k]
  // and a repeated name gets a row for each use.
  return {"SELECT to_regclass(n) IS NOT NULL FROM unnest($1::text[]) WITH ORDINALITY AS t(n, i) ORDER BY i",
          {platform::db::array_literal(list)}};
}

platform::Result<std::vector<bool>> tablesExistFromRows(const platform::db::Rows& rows, size_t count) {
  // Answers are matched to names by position alone, so any other row count is refused.
  if (static_cast<size_t>(rows.size()) != count)
    return platform::fail(platform::ErrorCode::Database, "table lookup returned a wrong number of rows");
  std::vector<bool> out;
  out.reserve(count);
  for (auto row : rows) {
    auto found = row.get<bool>(0);
    if (!found) return std::unexpected(found.error());
    out.push_back(*found);
  }
  return out;
}

platform::Result<std::vector<bool>> tablesExistTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  std::span<const std::string_view> names) {
  if (names.empty()) return std::vector<bool>{};
  auto st = tablesExistStatement(names);
  auto rows = tx.query(ctx, st.sql, st.params);
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("table lookup"));
  return tablesExistFromRows(*rows, names.size());
}

platform::Result<bool> tableExistsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                     std::string_view name) {
  auto found = tablesExistTx(ctx, tx, std::span<const std::string_view>(&name, 1));
  if (!found) return std::unexpected(std::move(found.error()));
  // Index 0 is present: a successful lookup holds one answer per name, and one name was passed.
  return (*found)[0];
}

}  // namespace meshd::frame
