#include "meshd/frame/tables.h"

#include <string>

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

}  // namespace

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
