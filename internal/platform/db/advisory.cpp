/*
 * Takes and frees PostgreSQL advisory locks by running one SELECT of a server function on the
 * caller's connection. The key decides both the SQL text and the parameter type, and run_void or
 * run_bool sends the statement and reads the answer. Session locks take a connection; transaction
 * locks take a Tx and run on its connection.
 */
#include "platform/db/advisory.h"

#include <fmt/format.h>

namespace platform::db {
namespace {

// The function name comes from this file only; the key always travels as a parameter.
std::string lock_sql(std::string_view function, const AdvisoryKey& key) {
  // Both forms end in the one-argument lock functions, so they share one key space: two texts with
  // the same hash, or a number equal to a text's hash, are the same lock.
  if (std::holds_alternative<int64_t>(key)) return fmt::format("SELECT {}($1::bigint)", function);
  return fmt::format("SELECT {}(hashtext($1::text))", function);
}

Param key_param(const AdvisoryKey& key) {
  if (const auto* n = std::get_if<int64_t>(&key)) return Param(*n);
  return Param(std::get<std::string>(key));
}

Status run_void(const Context& ctx, Conn& conn, std::string_view function, const AdvisoryKey& key) {
  auto r = conn.query(ctx, lock_sql(function, key), {key_param(key)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// False is a normal answer from the server; only a failed query or an unexpected row count is an
// error.
Result<bool> run_bool(const Context& ctx, Conn& conn, std::string_view function, const AdvisoryKey& key) {
  auto r = conn.query(ctx, lock_sql(function, key), {key_param(key)});
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->size() != 1) return fail(ErrorCode::Internal, fmt::format("{}: expected one row", function));
  return (*r)[0].get<bool>(0);
}

}  // namespace

Status advisory_lock(const Context& ctx, Conn& conn, const AdvisoryKey& key) {
  return run_void(ctx, conn, "pg_advisory_lock", key);
}

Result<bool> try_advisory_lock(const Context& ctx, Conn& conn, const AdvisoryKey& key) {
  return run_bool(ctx, conn, "pg_try_advisory_lock", key);
}

Result<bool> advisory_unlock(const Context& ctx, Conn& conn, const AdvisoryKey& key) {
  return run_bool(ctx, conn, "pg_advisory_unlock", key);
}

Status advisory_xact_lock(const Context& ctx, Tx& tx, const AdvisoryKey& key) {
  return run_void(ctx, tx.conn(), "pg_advisory_xact_lock", key);
}

Result<bool> try_advisory_xact_lock(const Context& ctx, Tx& tx, const AdvisoryKey& key) {
  return run_bool(ctx, tx.conn(), "pg_try_advisory_xact_lock", key);
}

}  // namespace platform::db
