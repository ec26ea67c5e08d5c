// POST /network/node/join: a node enters the registry as pending with an
// ownership challenge, its join recorded on the system chain (and paid for in
// the signature-guarded mode). A repeated join with the same identity is
// answered from the stored node, renewing a challenge that has run out.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/route_registry.h"
#include "meshd/registry/nodes.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

inline constexpr std::string_view kErrNetworkNodeAlreadyExists = "network node already exists";

// The registry store over the hot pool; nothing without a database.
std::unique_ptr<NetworkRegistryStore> networkRegistryStore(frame::App& app);

// The candidate record of a join body (the mode decides the first fee status).
platform::Result<NetworkNodeRecord> nodeRecordFromPayload(frame::App& app, const platform::Context& ctx,
                                                          const platform::json::Json& body, int64_t now,
                                                          std::string_view mode);
platform::Result<NetworkServiceRecord> serviceRecordFromPayload(frame::App& app, const platform::Context& ctx,
                                                                const platform::json::Json& body, int64_t now,
                                                                std::string_view mode);

// The record to answer a repeated join with, and whether its challenge was
// renewed; "network node already exists" when it may not resume.
platform::Result<std::pair<NetworkNodeRecord, bool>> resumeExistingNodeJoin(
    const platform::Context& ctx, NetworkRegistryStore& store, int64_t now, NetworkNodeRecord stored,
    const NetworkNodeRecord& candidate);

void handleNetworkNodeJoin(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& body, frame::Instant start);

}  // namespace meshd::registry
