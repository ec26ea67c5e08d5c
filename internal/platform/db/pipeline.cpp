/*
 * Runs a batch of statements on one connection through libpq's pipeline mode. Sending queues them
 * all plus one sync, reading hands each result to take, and conclude leaves pipeline mode and
 * turns the collected state into Rows or one error. Results come back in the order sent, so a
 * running counter over the list of sent commands tells which one each result answers. Prepares and
 * the plan setting are in that list too but add no Rows of their own.
 */
#include "platform/db/pipeline.h"

#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/db/cached_pipeline.h"
#include "platform/db/connection.h"
#include "platform/db/pipeline_run.h"

namespace platform::db {
namespace {

using namespace std::chrono_literals;
// How long results are still read after a cancel request before the connection is given up.
constexpr auto kCancelGrace = 5s;

}  // namespace

namespace detail {

// A cache capacity of 0 turns caching off whatever the options say, and generic plans with it. The
// generic_plans initializer reads the member cached, so cached must stay declared before it.
PipelineRun::PipelineRun(Connection& conn, const PipelineOptions& options)
    : c(&conn),
      cached(options.cached && conn.cache_capacity() > 0),
      generic_plans(cached && options.generic_plans),
      replan_after(options.replan_after) {}

Status PipelineRun::send(const std::vector<Statement>& statements) {
  PGconn* pg = c->pg();
  if (c->broken()) return fail(ErrorCode::Unavailable, "pipeline: connection is broken");
  if (PQpipelineStatus(pg) != PQ_PIPELINE_OFF || !PQenterPipelineMode(pg)) {
    return std::unexpected(c->connection_error("pipeline: enter pipeline mode"));
  }

  sent.reserve(statements.size() + 2);
  out.reserve(statements.size());
  // Prepared earlier in this same pipeline: filed only once the server confirms.
  std::unordered_map<std::string, std::string> preparing;
  // A local setting: it lasts as long as the transaction. Sent inside an open
  // one, or right after the BEGIN that opens it (before it, its snapshot
  // would refuse the BEGIN's isolation level); never into an aborted one,
  // where the caller's first statement is to be the one that fails.
  const PGTransactionStatusType status = c->tx_status();
  const bool begins = !statements.empty() && statements.front().sql.starts_with("BEGIN");
  const bool setGeneric = generic_plans && (status == PQTRANS_INTRANS || (status == PQTRANS_IDLE && begins)) &&
                          !c->generic_plans_in_tx(status == PQTRANS_IDLE);
  static const Statement kGenericPlans{"SELECT set_config('plan_cache_mode', 'force_generic_plan', true)", {}};
  // With the setting wanted, BEGIN and one more statement on an idle connection give position 1:
  // the loop sends BEGIN, the setting, then the statement. Without it the position lies past the
  // loop's end and matches nothing.
  const size_t hiddenAt = setGeneric ? (begins ? 1 : 0) : statements.size() + 1;
  for (size_t at = 0, next = 0; at < statements.size() + (setGeneric ? 1 : 0); ++at) {
    const bool hidden = at == hiddenAt;
    const Statement& st = hidden ? kGenericPlans : statements[next++];
    std::vector<const char*> values(st.params.size());
    std::vector<Oid> types(st.params.size());
    for (size_t i = 0; i < st.params.size(); ++i) {
      values[i] = st.params[i].is_null() ? nullptr : st.params[i].text().c_str();
      types[i] = st.params[i].type();
    }
    bool ok = false;
    if (cached) {
      Sent item;
      // The parameter types are part of the key, so the same SQL with other types is looked up
      // separately.
      item.key = Connection::statement_key(st.sql, types);
      if (auto it = preparing.find(item.key); it != preparing.end()) {
        item.name = it->second;
      } else if (auto name = c->cached_statement(item.key, replan_after)) {
        item.name = std::move(*name);
      } else {
        item.name = c->new_statement_name();
        if (!PQsendPrepare(pg, item.name.c_str(), st.sql.c_str(), static_cast<int>(st.params.size()),
                           types.data())) {
          Error e = c->connection_error("pipeline: send statement");
          c->mark_broken();
          return std::unexpected(std::move(e));
        }
        preparing.emplace(item.key, item.name);
        // Recorded ahead of its execution because the server answers in that order. An uncached
        // INSERT given twice makes three entries (prepare, run, run) but two Rows.
        sent.push_back(Sent{true, hidden, item.key, item.name});
      }
      item.hidden = hidden;
      ok = PQsendQueryPrepared(pg, item.name.c_str(), static_cast<int>(st.params.size()), values.data(),
                               nullptr, nullptr, 0);
      sent.push_back(std::move(item));
    } else {
      ok = PQsendQueryParams(pg, st.sql.c_str(), static_cast<int>(st.params.size()), types.data(),
                             values.data(), nullptr, nullptr, 0);
      // A blank entry keeps the list in step with the results; its empty name keeps take from
      // forgetting a cached statement.
      sent.emplace_back();
    }
    if (!ok) {
      // Half a batch is queued; nothing can tell which part the server will see.
      Error e = c->connection_error("pipeline: send statement");
      c->mark_broken();
      return std::unexpected(std::move(e));
    }
  }
  if (!PQpipelineSync(pg)) {
    Error e = c->connection_error("pipeline: sync");
    c->mark_broken();
    return std::unexpected(std::move(e));
  }
  if (setGeneric) c->set_generic_plans_in_tx();
  return {};
}

// An error already recorded is kept, as it came first. Setting lost makes conclude drop the
// connection.
void PipelineRun::read_failed() {
  if (!first_error) first_error = c->connection_error("pipeline: read result");
  lost = true;
}

// Takes ownership of one result and matches it to the next entry of sent; the sync has no entry.
// Since hidden entries and prepares add nothing to out, its size gives the caller's statement:
// after two answered ones, a failure is reported as statement 3 with failed_at 2.
void PipelineRun::take(PGresult* raw) {
  if (!raw) {
    // Each statement's results end with one empty read; more than that means no sync is coming.
    if (++empty_reads > sent.size() + 1) lost = true;
    return;
  }
  PgResult res(raw);
  const ExecStatusType status = PQresultStatus(raw);
  const Sent* item = status != PGRES_PIPELINE_SYNC && results < sent.size() ? &sent[results] : nullptr;
  if (status != PGRES_PIPELINE_SYNC) ++results;
  if (item && item->prepare) {
    if (status == PGRES_COMMAND_OK) {
      c->file_statement(item->key, item->name);
    } else if (status != PGRES_PIPELINE_ABORTED && !first_error && item->hidden) {
      // Nothing of the caller's ran: the failure names no statement.
      first_error = c->result_error(raw).wrap("pipeline: plan setting");
    } else if (status != PGRES_PIPELINE_ABORTED && !first_error) {
      // The statement it prepares fails here, as an unnamed one would at its parse.
      first_error = c->result_error(raw).wrap(fmt::format("pipeline statement {}", out.size() + 1));
      // No Rows are added here: the execution queued behind this prepare comes back aborted and
      // fills the slot.
      failed_at = out.size();
    }
    return;
  }
  if (item && !item->name.empty() && status == PGRES_FATAL_ERROR) {
    const char* raw_state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
    const std::string_view state = raw_state ? raw_state : "";
    // Its tables changed shape, or the server lost it: prepared afresh next time.
    if (state == "0A000" || state == "26000") c->forget_statement(item->name, state == "26000");
  }
  // The setting's own result. Should it fail, nothing of the caller's runs
  // and the failure names no statement.
  if (item && item->hidden && status != PGRES_PIPELINE_SYNC) {
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED &&
        !first_error)
      first_error = c->result_error(raw).wrap("pipeline: plan setting");
    return;
  }
  switch (status) {
    case PGRES_PIPELINE_SYNC:
      synced = true;
      break;
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      out.emplace_back(std::shared_ptr<pg_result>(res.release(), PQclear));
      break;
    case PGRES_PIPELINE_ABORTED:
      out.emplace_back();
      break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      c->mark_broken();
      refused = true;
      break;
    default:
      if (!first_error) {
        first_error = c->result_error(raw).wrap(fmt::format("pipeline statement {}", out.size() + 1));
        failed_at = out.size();
      }
      out.emplace_back();
      break;
  }
}

// Input is read even while statements are unsent, because a server blocked on sending its results
// would stop taking ours. Results are taken only while PQisBusy is false, since PQgetResult would
// otherwise block.
PipelineInFlight::Progress PipelineRun::advance() {
  using Progress = PipelineInFlight::Progress;
  if (!reading()) return Progress::Done;
  PGconn* pg = c->pg();
  const int unsent = PQflush(pg);
  if (unsent < 0 || !PQconsumeInput(pg)) {
    read_failed();
    return Progress::Done;
  }
  while (reading() && !PQisBusy(pg)) take(PQgetResult(pg));
  if (!reading()) return Progress::Done;
  return unsent == 1 ? Progress::Write : Progress::Read;
}

// The first deadline or stop asks the server to cancel, and reading goes on under a 5 s grace so
// that the batch can still reach its sync and keep its connection. A second one, or a cancel that
// cannot be sent, gives the pipeline up as lost.
void PipelineRun::read(const Context& ctx) {
  Context grace;
  const Context* cur = &ctx;
  while (reading()) {
    Wait w = c->await_result(*cur);
    if (w == Wait::Deadline || w == Wait::Stopped) {
      if (!interrupted) {
        interrupted = context_error(ctx, "pipeline canceled on the server");
        if (c->send_cancel()) {
          grace = Context().with_timeout(kCancelGrace);
          cur = &grace;
          continue;
        }
      }
      lost = true;
      break;
    }
    if (w == Wait::Failed) {
      read_failed();
      break;
    }
    take(PQgetResult(c->pg()));
  }
}

// Call it once, after reading has ended, as it moves the results and errors out. On a lost
// pipeline an interruption outranks a statement's error.
Result<std::vector<Rows>> PipelineRun::conclude(const Context& ctx) {
  // The protocol would now wait for copy data this layer never sends.
  if (refused) return fail(ErrorCode::InvalidArgument, "pipeline: COPY is not supported");
  if (lost || !PQexitPipelineMode(c->pg())) {
    c->mark_broken();
    if (interrupted) return std::unexpected(context_error(ctx, "pipeline interrupted; connection dropped"));
    if (first_error) return std::unexpected(std::move(*first_error));
    return std::unexpected(c->connection_error("pipeline: exit pipeline mode"));
  }
  // 57014 is query_canceled, so the deadline or stop is reported as the cause. If the batch
  // finished before the cancel took effect, no error is recorded and the results are returned as
  // usual.
  if (interrupted && first_error && first_error->sqlstate() == "57014") {
    Error e = std::move(*interrupted);
    e.set_sqlstate("57014");
    return std::unexpected(std::move(e));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return std::move(out);
}

}  // namespace detail

Result<std::vector<Rows>> exec_pipeline(const Context& ctx, Conn& conn,
                                        const std::vector<Statement>& statements) {
  return exec_pipeline(ctx, conn, statements, PipelineOptions{});
}

Result<std::vector<Rows>> exec_pipeline(const Context& ctx, Conn& conn,
                                        const std::vector<Statement>& statements,
                                        const PipelineOptions& options) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "pipeline: no connection");
  if (statements.empty()) return std::vector<Rows>{};
  if (ctx.done()) return std::unexpected(detail::context_error(ctx, "pipeline"));
  detail::PipelineRun run(conn.impl(), options);
  if (auto st = run.send(statements); !st) return std::unexpected(std::move(st.error()));
  run.read(ctx);
  // Copied before conclude, and only if a particular statement failed; otherwise the caller's
  // value stays as it was.
  if (run.failed_at && options.failed_at) *options.failed_at = *run.failed_at;
  return run.conclude(ctx);
}

}  // namespace platform::db
