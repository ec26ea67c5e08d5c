// What other areas may call of the wallet nonces area.
#pragma once

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::nonces {

// With RELAY_REQUIRE_FAST_NONCE_SCHEMA on, the fast read-nonce tables and database
// function must exist (a database is needed); off, nothing is checked.
// Error: "fast nonce schema is missing".
platform::Status requireFastNonceSchemaReady(platform::db::Pool* hot, const platform::Context& ctx);

// Prepares the hot read-nonce statements on a new hot connection; errors are ignored.
// The statements arrive with the nonce issue and consume paths.
void prepareHotStatements(const platform::Context& ctx, platform::db::Conn& conn);

}  // namespace meshd::nonces
