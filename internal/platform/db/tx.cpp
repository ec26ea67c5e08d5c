/*
 * Runs transactions on a leased connection and repeats a whole transaction when its error is worth
 * another try. A Tx borrows the Conn and counts as active until done_ is set, which commit,
 * rollback and the pipelined commits do before or right after talking to the server, so the
 * destructor rolls back only what nobody ended. When a cleaning ROLLBACK fails, the connection is
 * marked broken, because its transaction state is no longer known. The retry loop leases a
 * connection, begins, calls the function, commits or rolls back, and backs off before the next
 * round.
 */
#include "platform/db/tx.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/db/connection.h"

namespace platform::db {
namespace {

using namespace std::chrono_literals;

// A rollback that runs on the way out has no caller's deadline.
constexpr auto kRollbackLimit = 5s;

// Sleeps unless that would pass the deadline; false when the context ended first.
bool sleep_for(const Context& ctx, std::chrono::milliseconds d) {
  auto until = Context::Clock::now() + d;
  // A sleep that would end exactly at the deadline is refused too, since no time would remain for
  // another attempt.
  if (ctx.deadline() && *ctx.deadline() <= until) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token stop = ctx.stop_token();
  // Nothing notifies this condition variable and the predicate stays false, so the wait ends only
  // at the chosen time or on a stop request.
  cv.wait_until(lk, stop, until, [] { return false; });
  return !ctx.stop_requested();
}

}  // namespace

std::string begin_statement(const TxOptions& options) {
  std::string s = "BEGIN ISOLATION LEVEL ";
  switch (options.isolation) {
    case IsolationLevel::ReadCommitted:
      s += "READ COMMITTED";
      break;
    case IsolationLevel::RepeatableRead:
      s += "REPEATABLE READ";
      break;
    case IsolationLevel::Serializable:
      s += "SERIALIZABLE";
      break;
  }
  if (options.read_only) s += " READ ONLY";
  return s;
}

Result<Tx> Conn::begin(const Context& ctx, const TxOptions& options) {
  return Tx::begin(ctx, *this, options);
}
Result<Tx> Conn::begin(const Context& ctx) {
  return Tx::begin(ctx, *this, TxOptions{});
}

Result<Tx> Tx::begin(const Context& ctx, Conn& conn, const TxOptions& options) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "begin transaction: no connection");
  if (conn.in_transaction()) {
    return fail(ErrorCode::InvalidArgument, "begin transaction: connection is already in a transaction");
  }
  if (auto st = conn.exec_script(ctx, begin_statement(options)); !st) {
    return std::unexpected(std::move(st.error()).wrap("begin transaction"));
  }
  return Tx(&conn);
}

Result<Tx> Tx::begun_by_caller(Conn& conn) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "begin transaction: no connection");
  // The caller's BEGIN must not have been sent yet: a connection already inside a transaction is
  // refused here.
  if (conn.in_transaction()) {
    return fail(ErrorCode::InvalidArgument, "begin transaction: connection is already in a transaction");
  }
  return Tx(&conn);
}

Tx::Tx(Tx&& other) noexcept : conn_(other.conn_), done_(other.done_) {
  // Without a connection the moved-from Tx is inactive, so its destructor does not roll back the
  // transaction that now belongs to the new object.
  other.conn_ = nullptr;
}

Tx::~Tx() {
  if (active()) (void)rollback(Context().with_timeout(kRollbackLimit));
}

Status Tx::commit(const Context& ctx) {
  if (!active()) return fail(ErrorCode::InvalidArgument, "commit: transaction already ended");
  // Set before the COMMIT is sent, so that whatever the outcome, neither a second commit nor the
  // destructor acts on this transaction again.
  done_ = true;
  auto r = conn_->impl().exec_simple(ctx, "COMMIT");
  if (!r) {
    // Still open when the COMMIT never got through (deadline before it ran): end it here.
    if (!conn_->broken() && conn_->in_transaction()) {
      if (!conn_->impl().exec_simple(Context().with_timeout(kRollbackLimit), "ROLLBACK")) {
        conn_->impl().mark_broken();
      }
    }
    return std::unexpected(std::move(r.error()).wrap("commit transaction"));
  }
  // PostgreSQL answers COMMIT in a failed transaction without an error, but with the command tag
  // ROLLBACK; the tag is the only sign that the writes were lost.
  if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") {
    return fail(ErrorCode::Database, "commit transaction: the transaction had failed and was rolled back");
  }
  return {};
}

Result<std::vector<Rows>> Tx::commit_after(const Context& ctx, const std::vector<Statement>& statements) {
  auto rows = commit_after_or_stay(ctx, statements, {});
  // Still active means that a statement before the COMMIT failed. In the other failures the call
  // above has already ended the transaction and worded the error.
  if (!rows && active()) {
    // After a failed statement the transaction is still open (aborted): end it here.
    end_aborted();
    return std::unexpected(std::move(rows.error()).wrap("commit transaction"));
  }
  return rows;
}

Result<std::vector<Rows>> Tx::commit_after_or_stay(const Context& ctx, const std::vector<Statement>& statements,
                                                     PipelineOptions options) {
  if (!active()) return fail(ErrorCode::InvalidArgument, "commit: transaction already ended");
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t failed = kNone;
  size_t* const callerFailedAt = options.failed_at;
  // The index is caught locally because the choice below needs it even when the caller did not ask
  // for it; the caller's pointer is filled in on failure.
  options.failed_at = &failed;
  std::vector<Statement> batch = statements;
  batch.push_back({"COMMIT", {}});
  auto rows = exec_pipeline(ctx, *conn_, batch, options);
  if (!rows) {
    if (callerFailedAt) *callerFailedAt = failed;
    // COMMIT sits at index statements.size(): with two statements, 0 or 1 leaves the transaction
    // open, while 2 ends it. kNone is larger than any real index, so a failure that names no
    // statement ends it as well.
    if (failed < statements.size() && !conn_->broken() && conn_->in_transaction())
      return std::unexpected(std::move(rows.error()));
    end_aborted();
    return std::unexpected(std::move(rows.error()).wrap("commit transaction"));
  }
  done_ = true;
  if (rows->back().command_tag() == "ROLLBACK") {
    return fail(ErrorCode::Database, "commit transaction: the transaction had failed and was rolled back");
  }
  // Drops the COMMIT's own result, so the caller gets one entry for each statement it passed.
  rows->pop_back();
  return rows;
}

void Tx::end_aborted() {
  done_ = true;
  if (!conn_->broken() && conn_->in_transaction()) {
    if (!conn_->impl().exec_simple(Context().with_timeout(kRollbackLimit), "ROLLBACK")) {
      conn_->impl().mark_broken();
    }
  }
}

Status Tx::rollback(const Context& ctx) {
  // Rolling back an ended transaction succeeds without doing anything, so cleanup paths may call
  // this unconditionally.
  if (!active()) return {};
  done_ = true;
  auto r = conn_->impl().exec_simple(ctx, "ROLLBACK");
  if (!r) {
    // A connection whose transaction state is unknown must not be reused.
    conn_->impl().mark_broken();
    return std::unexpected(std::move(r.error()).wrap("rollback transaction"));
  }
  return {};
}

bool is_retryable(const Error& e) {
  // The error code is checked first because a statement cancelled by our own deadline or stop also
  // carries 57014.
  if (e.is(ErrorCode::Timeout) || e.is(ErrorCode::Canceled)) return false;
  const std::string& s = e.sqlstate();
  return s == "40001" || s == "40P01" || s == "55P03" || s == "57014";
}

bool is_unavailable(const Error& e) {
  if (e.is(ErrorCode::Unavailable)) return true;
  const std::string& s = e.sqlstate();
  return s.starts_with("08") || s.starts_with("57P");
}

namespace detail {

Status run_with_tx_retry(Pool& pool, const Context& ctx, const TxOptions& options, int max_attempts,
                         const std::function<Status(Tx&)>& attempt_fn) {
  // A limit of zero or less still gives one attempt.
  max_attempts = std::max(1, max_attempts);
  std::minstd_rand rng(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    auto conn = pool.acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    Status st;
    {
      auto tx = Tx::begin(ctx, *conn, options);
      if (!tx) {
        st = std::unexpected(std::move(tx.error()));
      } else {
        // On success attempt_fn must leave the transaction open: the commit below reports an error
        // if it has already ended.
        st = attempt_fn(*tx);
        if (st) {
          st = tx->commit(ctx);
        } else {
          (void)tx->rollback(Context().with_timeout(kRollbackLimit));
        }
      }
    }
    if (st) return st;
    if (attempt >= max_attempts || !is_retryable(st.error()) || ctx.done()) return st;
    // The lease is given back before the sleep, so others can use the connection meanwhile; the
    // next round acquires anew.
    conn->release();
    // Back off a little, growing and jittered, so the competing transactions spread out.
    auto cap = std::min<int64_t>(200, int64_t{5} << std::min(attempt - 1, 6));
    // The first retry waits 2 to 5 ms, the fourth 20 to 40 ms, and from the seventh on 100 to 200
    // ms. If the context ends first, the caller gets the transaction's own error.
    std::uniform_int_distribution<int64_t> dist(cap / 2, cap);
    if (!sleep_for(ctx, std::chrono::milliseconds(dist(rng)))) return st;
  }
}

}  // namespace detail
}  // namespace platform::db
