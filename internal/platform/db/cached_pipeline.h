// Pipelines whose statements the connection prepares once and keeps.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/param.h"
#include "platform/db/pipeline.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace platform::db {

struct PipelineOptions {
  // Each statement runs as the connection's cached prepared statement, prepared
  // in the same pipeline on its first use, so that the server parses it once per
  // connection. A cached statement whose tables changed shape fails once (and is
  // prepared afresh next time), which an unnamed one never does: for hot paths
  // over a fixed schema. Without a statement cache the same as without it.
  bool cached = false;
  // With cached: a statement run this many times (its first run included) is
  // prepared afresh on its next use. The server keeps the plan it chose while
  // a table was nearly empty (a whole-table scan) until that table is next
  // analysed; prepared again, it is planned for the table's size now. 0: never.
  unsigned replan_after = 0;
  // With cached: the transaction the pipeline runs in, or the one its first
  // statement (a BEGIN) opens, runs its prepared statements on generic plans,
  // made once per prepare, instead of planning them anew for each run's
  // values: for statements whose plan does not depend on the values (lookups
  // by key, unnest of arrays). Sent once per transaction; a rollback to a
  // savepoint taken before it takes it back (plans only). Outside a
  // transaction a pipeline that begins none plans as without it.
  bool generic_plans = false;
  // When given, set to the index of the statement that failed (the first one).
  size_t* failed_at = nullptr;
};

// exec_pipeline with these options; the same answers and errors.
Result<std::vector<Rows>> exec_pipeline(const Context& ctx, Conn& conn,
                                        const std::vector<Statement>& statements,
                                        const PipelineOptions& options);

// Conn::query (the same answer and errors) as the connection's cached
// statement, prepared afresh once it has run replan_after times (0: never),
// as PipelineOptions::replan_after does for a pipeline.
Result<Rows> query_cached(const Context& ctx, Conn& conn, std::string_view sql,
                          const std::vector<Param>& params, unsigned replan_after);

}  // namespace platform::db
