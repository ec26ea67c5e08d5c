/*
 * Drives a pipeline run step by step from a caller's event loop. The run owns the connection's
 * lease and, once reading ends, the stored answer; whether that answer is set decides what
 * advance, finish and the destructor do. A caller starts it, may advance it on socket readiness,
 * and collects the answer once with finish, which blocks for whatever is left.
 */
#include "platform/db/pipeline_in_flight.h"

#include <utility>

#include "platform/db/connection.h"
#include "platform/db/pipeline_run.h"

namespace platform::db {

Result<PipelineInFlight> PipelineInFlight::start(Conn conn, std::vector<Statement> statements,
                                                 const PipelineOptions& options) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "pipeline: no connection");
  PipelineInFlight p;
  p.run_ = std::make_unique<detail::PipelineRun>(conn.impl(), options);
  detail::PipelineRun& run = *p.run_;
  run.lease = std::move(conn);
  // An empty batch is answered at once, so finish returns without reading the socket.
  if (statements.empty()) {
    run.answer = std::vector<Rows>{};
    return p;
  }
  if (auto st = run.send(statements); !st) {
    // Nothing to read: the lease goes back as send left it (broken if half was queued).
    run.answer = std::unexpected(st.error());
    return std::unexpected(std::move(st.error()));
  }
  // The first push; advance sends the rest once the socket takes it.
  if (PQflush(run.c->pg()) < 0) {
    run.read_failed();
    run.answer = run.conclude(Context());
    return std::unexpected(run.answer->error());
  }
  return p;
}

PipelineInFlight::PipelineInFlight() = default;
PipelineInFlight::PipelineInFlight(PipelineInFlight&&) noexcept = default;

PipelineInFlight& PipelineInFlight::operator=(PipelineInFlight&& other) noexcept {
  if (this != &other) {
    // The old run moves into a temporary whose destructor marks an unfinished connection broken;
    // assigning run_ directly would skip that.
    PipelineInFlight gone(std::move(*this));
    run_ = std::move(other.run_);
  }
  return *this;
}

PipelineInFlight::~PipelineInFlight() {
  // Results may still be on their way: nobody else may read them as theirs.
  if (run_ && run_->c && !run_->answer) run_->c->mark_broken();
}

PipelineInFlight::Progress PipelineInFlight::advance() {
  if (done()) return Progress::Done;
  Progress p = run_->advance();
  // The blank context has no effect on the answer: only a blocking read records an interruption.
  if (p == Progress::Done) run_->answer = run_->conclude(Context());
  return p;
}

int PipelineInFlight::socket() const {
  return run_ && run_->c ? PQsocket(run_->c->pg()) : -1;
}

bool PipelineInFlight::done() const {
  return !run_ || run_->answer.has_value();
}

Result<std::vector<Rows>> PipelineInFlight::finish(const Context& ctx) {
  if (!run_) return fail(ErrorCode::InvalidArgument, "pipeline: not started");
  if (run_->answered) return fail(ErrorCode::InvalidArgument, "pipeline: finished already");
  if (!run_->answer) {
    run_->read(ctx);
    run_->answer = run_->conclude(ctx);
  }
  // The answer stays set after being moved from, so done() still holds and the destructor leaves
  // the connection alone; this flag is what refuses a second finish.
  run_->answered = true;
  return std::move(*run_->answer);
}

// 0 means either the first statement or no failed statement, so it tells something only after an
// error.
std::size_t PipelineInFlight::failed_at() const {
  return run_ ? run_->failed_at.value_or(0) : 0;
}

Conn& PipelineInFlight::conn() {
  // An empty run gives the returned reference something to refer to. Its preset answer keeps
  // done() true and makes finish report the same error.
  if (!run_) {
    run_ = std::make_unique<detail::PipelineRun>();
    run_->answer = fail(ErrorCode::InvalidArgument, "pipeline: not started");
  }
  return run_->lease;
}

}  // namespace platform::db
