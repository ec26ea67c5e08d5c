// Whether an optional table exists, without ever putting an unchecked name into SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::frame {

class App;

// True when the name matches ^[A-Za-z0-9_]+$ and to_regclass finds it (the name
// travels as a query parameter, so it is resolved like an unquoted identifier:
// folded to lower case, searched on the search path). False without a pool, for
// a name failing the pattern (no query is made), and on any database error.
// Not cached.
bool tableExists(const platform::Context& ctx, platform::db::Pool* pool, std::string_view name);

// The cached check (the table-existence cache of the App) for a name matching
// ^[A-Za-z0-9_]+$; false without a hot pool, for another name, or on an error.
// For read paths that answer empty when they cannot tell.
bool explorerTableExists(App& app, const platform::Context& ctx, std::string_view name);
// The same check with a failed lookup returned: for a caller that must not
// read "the database did not answer" as "no such table" (a worker that would
// otherwise go idle, a writer that would skip its lease).
platform::Result<bool> explorerTableLookup(App& app, const platform::Context& ctx, std::string_view name);
// The planner's row estimate (reltuples, at least 0) of a lower-case table name;
// 0 without a hot pool, for another name, an unknown table or an error.
int64_t estimatedTableCount(App& app, const platform::Context& ctx, std::string_view name);
// The same estimate, or nothing while the planner has not measured the table
// (reltuples -1: never vacuumed or analysed), where 0 would read as "empty".
std::optional<int64_t> measuredTableEstimate(App& app, const platform::Context& ctx, std::string_view name);
// SELECT COUNT(*) of a lower-case table name that exists; 0 otherwise or on an error.
int64_t safeTableCount(App& app, const platform::Context& ctx, std::string_view name);

// Whether each named table exists, seen from inside the transaction, in one
// statement; a failed lookup is returned (it aborts the transaction). Names come
// from fixed lists in code and travel as parameters.
platform::Result<std::vector<bool>> tablesExistTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  std::span<const std::string_view> names);
platform::Result<bool> tableExistsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                     std::string_view name);
// The same lookup as a statement for a pipeline, and its answer.
platform::db::Statement tablesExistStatement(std::span<const std::string_view> names);
platform::Result<std::vector<bool>> tablesExistFromRows(const platform::db::Rows& rows, size_t count);

}  // namespace meshd::frame
