// What other areas may call of the node's status snapshots. Built so far: the
// ledger status snapshot and the ledger status route.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::observability {

using Json = platform::json::Json;

// The node's ledger finality status, built afresh on every call: the prefilled
// defaults, then (with a hot pool) the finality block of the ledger tables,
// membership and peers; without one "db_configured" false.
Json relayLedgerStatusSnapshot(frame::App& app, const platform::Context& ctx);

// Sets "latest_certificate" from the highest ledger certificate; leaves the
// dictionary untouched when there is none or the read fails.
void relayLedgerLatestCertificate(frame::App& app, const platform::Context& ctx, Json& status);

void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
