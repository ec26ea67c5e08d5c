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
  if (!app.hotPool() || !plainTableName(name)) return false;
  auto found = tableExistsCached(&app, ctx, name);
  return found && *found;
}

int64_t estimatedTableCount(App& app, const platform::Context& ctx, std::string_view name) {
  if (!lowerTableName(name)) return 0;
  return singleCount(app, ctx,
                     "SELECT COALESCE((SELECT GREATEST(reltuples, 0)::bigint FROM pg_class"
                     " WHERE oid = to_regclass($1::text)), 0)",
                     {std::string(name)});
}

int64_t safeTableCount(App& app, const platform::Context& ctx, std::string_view name) {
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

}  // namespace meshd::frame
