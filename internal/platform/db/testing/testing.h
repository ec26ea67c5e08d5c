// Databases for tests, made on the server named by MESHD_TEST_DATABASE_URL.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::db::testing {

// A new, empty database named from `name`, the process id and a counter; its URL.
// Fails when MESHD_TEST_DATABASE_URL is not set.
Result<std::string> emptyDatabase(std::string name);

// A new database with the project's baseline schema and migrations applied (from
// MESHD_SOURCE_DIR/sql, else the source tree this was built from); its URL.
Result<std::string> freshDatabase(std::string name);

// The connection string with its database replaced.
std::string withDatabase(std::string_view conn_string, std::string_view dbname);

// The database name that emptyDatabase would derive from `name` and `serial`: [a-z0-9_], at most 63
// characters.
std::string databaseName(std::string_view name, long pid, long serial);

}  // namespace platform::db::testing
