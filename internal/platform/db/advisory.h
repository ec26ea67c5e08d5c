// PostgreSQL advisory locks, keyed by a number or by a text that the server hashes with hashtext().
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace platform::db {

using AdvisoryKey = std::variant<int64_t, std::string>;

// Session-scoped: held until advisory_unlock or the end of the connection. Waits for the lock up to
// the context's deadline, cancelling the wait on the server when it passes.
Status advisory_lock(const Context& ctx, Conn& conn, const AdvisoryKey& key);
Result<bool> try_advisory_lock(const Context& ctx, Conn& conn, const AdvisoryKey& key);
// False when this session did not hold the lock.
Result<bool> advisory_unlock(const Context& ctx, Conn& conn, const AdvisoryKey& key);

// Transaction-scoped: released by commit or rollback.
Status advisory_xact_lock(const Context& ctx, Tx& tx, const AdvisoryKey& key);
Result<bool> try_advisory_xact_lock(const Context& ctx, Tx& tx, const AdvisoryKey& key);

}  // namespace platform::db
