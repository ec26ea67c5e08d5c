// What the database benchmarks share: their way out on a failure, a fresh
// database of the server named by MESHD_TEST_DATABASE_URL with a pool on it,
// and SQL scripts run on a pool. A bench has nothing to recover from, so each
// of these ends the process with the error instead of returning it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/db/pool.h"

namespace bench {

// "<who>: <what>" on stderr, then exit status 1.
[[noreturn]] void dieAs(std::string_view who, const std::string& what);
// The same under this program's name.
[[noreturn]] void die(const std::string& what);

// The URL of a new database with the schema and migrations, named from `name`.
std::string freshDatabaseURL(const std::string& name);
// A pool on the database at `url`.
platform::db::Pool openPool(const std::string& url, platform::db::PoolOptions options = {});
// A pool on a new database with the schema and migrations, named from `name`.
platform::db::Pool freshPool(const std::string& name, platform::db::PoolOptions options = {});

// One or more statements run on a connection of the pool, within the timeout.
void runScript(platform::db::Pool& pool, std::string_view sql,
               std::chrono::seconds timeout = std::chrono::seconds(1800));

}  // namespace bench
