// A batch of statements sent in one go through libpq's pipeline mode.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/param.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace platform::db {

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// Sends every statement, then one sync, and reads all results: one Rows per statement, in order.
// All or nothing: outside a transaction the batch is one implicit transaction that a failing
// statement rolls back; inside the caller's transaction a failure aborts that transaction. The
// error names the statement that failed.
Result<std::vector<Rows>> exec_pipeline(const Context& ctx, Conn& conn,
                                        const std::vector<Statement>& statements);

}  // namespace platform::db
