// Transactions on a leased connection, and a helper that retries a whole transaction when the
// server asks for it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/conn.h"
#include "platform/db/pipeline.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace platform::db {

enum class IsolationLevel { ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::ReadCommitted;
  bool read_only = false;
};

// The BEGIN statement for the options.
std::string begin_statement(const TxOptions& options);

// Rolls back on destruction unless commit or rollback ran. The Conn must outlive it.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  static Result<Tx> begin(const Context& ctx, Conn& conn, const TxOptions& options = {});
  // For a caller that sends begin_statement(options) itself, first in its own
  // pipeline, so that the BEGIN costs no round trip of its own: the Tx that
  // ends that transaction (a rollback when the BEGIN never ran is harmless).
  static Result<Tx> begun_by_caller(Conn& conn);

  Result<Rows> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) {
    return conn_->query(ctx, sql, params);
  }
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) {
    return conn_->exec(ctx, sql, params);
  }
  Status exec_script(const Context& ctx, std::string_view sql) { return conn_->exec_script(ctx, sql); }

  // A COMMIT that the server turns into a rollback (the transaction had failed) is an error.
  Status commit(const Context& ctx);
  Status rollback(const Context& ctx);
  // The statements and then COMMIT in one pipeline, so the last writes and the
  // commit cost one round trip: the statements' results on success. A failing
  // statement skips the rest and the transaction is rolled back; a COMMIT the
  // server refuses is the error. The transaction has ended either way.
  Result<std::vector<Rows>> commit_after(const Context& ctx, const std::vector<Statement>& statements);
  // The same, except that a statement before the COMMIT that fails (named by
  // options.failed_at) leaves the transaction open, aborted, for the caller to
  // roll back to a savepoint and go on; the COMMIT's own failure, or one that
  // names no statement, ends it.
  Result<std::vector<Rows>> commit_after_or_stay(const Context& ctx, const std::vector<Statement>& statements,
                                                 PipelineOptions options);
  bool active() const { return conn_ != nullptr && conn_->valid() && !done_; }
  Conn& conn() { return *conn_; }

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  // Ends a transaction a failed statement left open (aborted).
  void end_aborted();
  Conn* conn_;
  bool done_ = false;
};

// Serialization failure, deadlock, lock not available, or a statement the server cancelled; never
// a statement that our own deadline or stop cancelled.
bool is_retryable(const Error& e);
// The database cannot be reached or is going away: a lost connection, a
// connection failure (SQLSTATE class 08) or the server's own shutdown or
// restart (class 57P). The work may be sent again once it is back.
bool is_unavailable(const Error& e);

namespace detail {
Status run_with_tx_retry(Pool& pool, const Context& ctx, const TxOptions& options, int max_attempts,
                         const std::function<Status(Tx&)>& attempt);
}

// Runs fn in a new transaction on a connection from the pool and commits; when fn or the commit
// fails with a retryable error, rolls back, waits a little and runs the whole transaction again, at
// most max_attempts times. fn returns Status or Result<T>.
template <class F>
auto with_tx_retry(Pool& pool, const Context& ctx, const TxOptions& options, int max_attempts, F&& fn)
    -> std::invoke_result_t<F&, Tx&> {
  using R = std::invoke_result_t<F&, Tx&>;
  if constexpr (std::is_same_v<R, Status>) {
    return detail::run_with_tx_retry(pool, ctx, options, max_attempts, std::ref(fn));
  } else {
    std::optional<R> out;
    Status st = detail::run_with_tx_retry(pool, ctx, options, max_attempts, [&](Tx& tx) -> Status {
      out.emplace(fn(tx));
      if (!*out) return std::unexpected(out->error());
      return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return std::move(*out);
  }
}

}  // namespace platform::db
