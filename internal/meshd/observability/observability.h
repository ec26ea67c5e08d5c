// What other areas may call of the node's status snapshots. The low library
// (meshd_observability, this folder) holds the ledger status snapshot and its
// route and the update status snapshot; the observation of relays over the
// sync peers, the checksums and the sync status routes sit above replication
// in meshd_observability_sync (sync/), which node/ wires.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::observability {

using Json = platform::json::Json;

// The node's ledger finality status, built afresh on every call: the prefilled
// defaults, then (with a hot pool) the finality block of the ledger tables,
// membership and peers; without one "db_configured" false.
Json relayLedgerStatusSnapshot(frame::App& app, const platform::Context& ctx);
// The same status for the switches that read only its verdict ("status",
// "ledger_status", "financial_writes", "reason", the quorum figures): without
// the row counts and the other reads that grow with the ledger
// (settlement::LedgerTableReads::VerdictOnly).
Json relayLedgerStatusVerdict(frame::App& app, const platform::Context& ctx);
// The verdict and "latest_certificate" as the snapshot has them, for readers
// of this node's height and hash (its own sync observation).
Json relayLedgerStatusHead(frame::App& app, const platform::Context& ctx);

// Sets "latest_certificate" from the highest ledger certificate; leaves the
// dictionary untouched when there is none or the read fails.
void relayLedgerLatestCertificate(frame::App& app, const platform::Context& ctx, Json& status);

// The manifest URL used when neither the environment nor the updater's file
// names one: the same built-in URL as meshctl's updater.
using frame::kStableReleaseManifestURL;

// RELAY_UPDATE_STATUS_CACHE_TTL as a duration above zero, else 30 s.
std::chrono::nanoseconds relayUpdateStatusCacheTTL();
// ORVEK_RELAY_UPDATE_MANIFEST_URL of the environment when not blank, else of
// the updater's file when not blank, else the stable release manifest URL.
std::string relayUpdateManifestURL();

// The running build and, unless RELAY_UPDATE_STATUS_FETCH_MANIFEST is "0", the
// state of the fetched manifest (a failed fetch is "status" "warning").
Json buildRelayUpdateStatusSnapshot(frame::App& app, const platform::Context& ctx);
// The same through the App's cache, with "cache" {"status": "hit" or "miss",
// "ttl_ms"}; the caller owns the answer. Without the area's state every call
// builds afresh.
Json relayUpdateStatusSnapshot(frame::App& app, const platform::Context& ctx);

void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
