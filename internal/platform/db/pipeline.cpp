#include "platform/db/pipeline.h"

#include <optional>

#include <fmt/format.h>

#include "platform/db/connection.h"

namespace platform::db {
namespace {

using namespace std::chrono_literals;
constexpr auto kCancelGrace = 5s;

}  // namespace

Result<std::vector<Rows>> exec_pipeline(const Context& ctx, Conn& conn,
                                        const std::vector<Statement>& statements) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "pipeline: no connection");
  if (statements.empty()) return std::vector<Rows>{};
  if (ctx.done()) return std::unexpected(detail::context_error(ctx, "pipeline"));
  detail::Connection& c = conn.impl();
  PGconn* pg = c.pg();
  if (c.broken()) return fail(ErrorCode::Unavailable, "pipeline: connection is broken");
  if (PQpipelineStatus(pg) != PQ_PIPELINE_OFF || !PQenterPipelineMode(pg)) {
    return std::unexpected(c.connection_error("pipeline: enter pipeline mode"));
  }

  for (const auto& st : statements) {
    std::vector<const char*> values(st.params.size());
    std::vector<Oid> types(st.params.size());
    for (size_t i = 0; i < st.params.size(); ++i) {
      values[i] = st.params[i].is_null() ? nullptr : st.params[i].text().c_str();
      types[i] = st.params[i].type();
    }
    if (!PQsendQueryParams(pg, st.sql.c_str(), static_cast<int>(st.params.size()), types.data(),
                           values.data(), nullptr, nullptr, 0)) {
      // Half a batch is queued; nothing can tell which part the server will see.
      Error e = c.connection_error("pipeline: send statement");
      c.mark_broken();
      return std::unexpected(std::move(e));
    }
  }
  if (!PQpipelineSync(pg)) {
    Error e = c.connection_error("pipeline: sync");
    c.mark_broken();
    return std::unexpected(std::move(e));
  }

  std::vector<Rows> out;
  out.reserve(statements.size());
  std::optional<Error> first_error;
  std::optional<Error> interrupted;
  bool lost = false;
  Context grace;
  const Context* cur = &ctx;
  bool synced = false;
  size_t empty_reads = 0;
  while (!synced) {
    detail::Wait w = c.await_result(*cur);
    if (w == detail::Wait::Deadline || w == detail::Wait::Stopped) {
      if (!interrupted) {
        interrupted = detail::context_error(ctx, "pipeline canceled on the server");
        if (c.send_cancel()) {
          grace = Context().with_timeout(kCancelGrace);
          cur = &grace;
          continue;
        }
      }
      lost = true;
      break;
    }
    if (w == detail::Wait::Failed) {
      if (!first_error) first_error = c.connection_error("pipeline: read result");
      lost = true;
      break;
    }
    PGresult* raw = PQgetResult(pg);
    if (!raw) {
      // Each statement's results end with one empty read; more than that means no sync is coming.
      if (++empty_reads > statements.size() + 1) {
        lost = true;
        break;
      }
      continue;
    }
    detail::PgResult res(raw);
    switch (PQresultStatus(raw)) {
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
        c.mark_broken();
        return fail(ErrorCode::InvalidArgument, "pipeline: COPY is not supported");
      default:
        if (!first_error) {
          first_error = c.result_error(raw).wrap(fmt::format("pipeline statement {}", out.size() + 1));
        }
        out.emplace_back();
        break;
    }
  }
  if (lost || !PQexitPipelineMode(pg)) {
    c.mark_broken();
    if (interrupted)
      return std::unexpected(detail::context_error(ctx, "pipeline interrupted; connection dropped"));
    if (first_error) return std::unexpected(std::move(*first_error));
    return std::unexpected(c.connection_error("pipeline: exit pipeline mode"));
  }
  if (interrupted && first_error && first_error->sqlstate() == "57014") {
    Error e = std::move(*interrupted);
    e.set_sqlstate("57014");
    return std::unexpected(std::move(e));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return out;
}

}  // namespace platform::db
