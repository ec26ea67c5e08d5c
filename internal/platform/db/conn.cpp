/*
 * Implements a lease on a database connection: a Conn owns the connection, shares the pool it goes
 * back to, and passes statements on to it. Successful queries hand the libpq result over to Rows,
 * and errors travel up unchanged. Once moved from, released or detached, a Conn holds no
 * connection and its SQL calls answer InvalidArgument.
 */
#include "platform/db/conn.h"

#include "platform/db/cached_pipeline.h"
#include "platform/db/connection.h"
#include "platform/db/pool_core.h"

namespace platform::db {
namespace {

Status no_connection() {
  return fail(ErrorCode::InvalidArgument, "no connection: the lease has ended");
}

Rows to_rows(detail::PgResult res) {
  // The shared pointer takes the result over and calls PQclear when its last holder goes.
  return Rows(std::shared_ptr<pg_result>(res.release(), PQclear));
}

}  // namespace

Conn::Conn() = default;

Conn::Conn(std::shared_ptr<detail::PoolCore> pool, std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Conn::Conn(Conn&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // Gives the current connection back first, as overwriting conn_ would destroy it. The
    // self-assignment test keeps a Conn from giving away its own connection.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Conn::~Conn() {
  release();
}

void Conn::release() {
  // The move empties conn_, so a second call, such as the destructor's, returns nothing twice.
  // Without a pool the connection is simply destroyed.
  if (conn_) {
    if (pool_) {
      pool_->release(std::move(conn_));
    } else {
      conn_.reset();
    }
  }
  pool_.reset();
}

std::unique_ptr<detail::Connection> Conn::detach() {
  // With both members empty afterwards, the destructor has nothing to return and the caller alone
  // owns the connection.
  pool_.reset();
  return std::move(conn_);
}

bool Conn::broken() const {
  return !conn_ || conn_->broken();
}

bool Conn::in_transaction() const {
  // Any status but idle counts, including a failed transaction block that still awaits its
  // rollback.
  return conn_ && conn_->tx_status() != PQTRANS_IDLE;
}

int Conn::backend_pid() const {
  return conn_ ? conn_->backend_pid() : 0;
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  if (!conn_) return std::unexpected(no_connection().error());
  auto r = conn_->exec_params(ctx, sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return to_rows(std::move(*r));
}

Result<Rows> query_cached(const Context& ctx, Conn& conn, std::string_view sql,
                          const std::vector<Param>& params, unsigned replan_after) {
  if (!conn) return std::unexpected(no_connection().error());
  auto r = conn.impl().exec_params(ctx, sql, params, replan_after);
  if (!r) return std::unexpected(std::move(r.error()));
  return to_rows(std::move(*r));
}

Result<int64_t> Conn::exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  auto rows = query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->affected();
}

Status Conn::prepare(const Context& ctx, std::string_view name, std::string_view sql,
                     const std::vector<Param>& params) {
  if (!conn_) return no_connection();
  return conn_->prepare_named(ctx, name, sql, params);
}

Status Conn::exec_script(const Context& ctx, std::string_view sql) {
  if (!conn_) return no_connection();
  auto r = conn_->exec_simple(ctx, sql);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace platform::db
