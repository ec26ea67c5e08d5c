// What other areas may call of the wallet nonces area. The low library
// (meshd_nonces, this folder) holds the rule limits, the fast metrics and
// schema, the fee-leg text and the hot statements; the issue and verify routes
// sit above the ledger in meshd_nonces_issue (issue/), which node/ wires.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/nonces/dsr_limits.h"
#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/pool.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::nonces {

struct State;

// The area's App state (the fast read-nonce path counters).
frame::AreaState<State> newState(frame::App& app);

// With RELAY_REQUIRE_FAST_NONCE_SCHEMA on, the fast read-nonce tables and database
// function must exist (a database is needed); off, nothing is checked.
// Error: "fast nonce schema is missing".
platform::Status requireFastNonceSchemaReady(platform::db::Pool* hot, const platform::Context& ctx);

// Prepares the two hot nonce statements (hot_statements.h) on a new hot
// connection; errors are ignored.
void prepareHotStatements(const platform::Context& ctx, platform::db::Conn& conn);

// The fast read-nonce switch: RELAY_FAST_READ_NONCE_ENABLED when set (only a
// strict "off" spelling turns it off), else off only for RELAY_NONCE_FAST_PATH "0".
bool nonceFastPathEnabled();

// The fast read-nonce path counters since start: "enabled", "fallback_enabled",
// "hit_count", "batch_hit_count", "fallback_count", "error_count", "slow_count",
// "hit_rate", "top_fallback_reasons" (at most 5), "latest_error",
// "latest_slow_sample", "updated_at_unix". Each counter is read on its own, so
// the whole is not one atomic picture. Zero counters while the App has no nonce
// state.
platform::json::Json walletNonceFastMetricsSnapshot(const frame::App& app);

}  // namespace meshd::nonces
