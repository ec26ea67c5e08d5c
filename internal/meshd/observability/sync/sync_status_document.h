// The sync status document: the node's one answer to whether replication
// between the relays is healthy and what an operator must do. Also the relay
// rows' bootstrap summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/observability/sync/status_breakdown.h"
#include "platform/context.h"
#include "meshd/observability/sync/relay_rows.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::observability {

inline constexpr std::string_view kRelaySyncStatusSchema = "orvek.relay.sync.status.v1";

// The bootstrap summary of the relay rows from the checksum view's rows.
platform::json::Json relayBootstrapSummary(frame::App& app, const platform::Context& ctx, const JsonRows& relayRows,
                                           const platform::json::Json& checksums);
// The summary without the stored last run, for a caller that has no database.
platform::json::Json relayBootstrapSummaryOf(const JsonRows& relayRows, const platform::json::Json& checksums,
                                             const platform::json::Json& lastState);
JsonRows relayApplyBootstrapToPeers(const JsonRows& relayRows, const platform::json::Json& bootstrap);
platform::json::Json relayBootstrapSourceForPeer(std::string_view nodeKey, const JsonRows& relayRows);
// The newest row of relay_bootstrap_state, or null.
platform::json::Json relayLatestBootstrapState(frame::App& app, const platform::Context& ctx);

// The document, built afresh; it never fails. req is none for the snapshot;
// options are the request's query parameters.
platform::json::Json relaySyncStatusPayload(frame::App& app, const platform::Context& ctx,
                                            const platform::http::Request* req, const platform::json::Json& options,
                                            frame::stageTimings* timings = nullptr);

}  // namespace meshd::observability
