// The HTTP face of governance: the vote list and detail, and the open, cast
// and finalize routes, with the descriptive members every read answer carries.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::governance {

// "available_options", "mutation_mode", "verification_status",
// "settlement_status" and, when the active settings resolve,
// "settings_revision" and "settings_hash". Never fails: a guarded node that is
// not ready for production mutations reports "disabled".
platform::json::Json governanceReadMeta(frame::App& app, const platform::Context& ctx);
std::string governanceReadSettlementStatus(frame::App& app, const platform::Context& ctx,
                                           std::string_view mode);

void handleNetworkVotes(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                        frame::Instant start);
void handleNetworkVoteDetail(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             frame::Instant start);
void handleNetworkVoteOpen(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& payload, frame::Instant start);
void handleNetworkVoteCast(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const platform::json::Json& payload, frame::Instant start);
void handleNetworkVoteFinalize(frame::App& app, platform::http::ResponseWriter& w,
                               platform::http::Request& req, const platform::json::Json& payload,
                               frame::Instant start);

// Binds the five routes to their rows.
void registerGovernanceRoutes(frame::HandlerTable& table);

}  // namespace meshd::governance
