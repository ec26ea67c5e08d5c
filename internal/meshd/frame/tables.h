// Whether an optional table exists, without ever putting an unchecked name into SQL.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/db/pool.h"

namespace meshd::frame {

// True when the name matches ^[A-Za-z0-9_]+$ and to_regclass finds it (the name
// travels as a query parameter, so it is resolved like an unquoted identifier:
// folded to lower case, searched on the search path). False without a pool, for
// a name failing the pattern (no query is made), and on any database error.
// Not cached.
bool tableExists(const platform::Context& ctx, platform::db::Pool* pool, std::string_view name);

}  // namespace meshd::frame
