// GET /block/{block id}/availability: what this relay knows of a storage
// block's availability, its data-availability certificates and the storage
// nodes' votes. Any other read below /block/ is answered 404 by the dispatcher.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::replication {

// The path less a leading "/block/" and then a trailing "/availability",
// nothing else changed ("/block/a/b/availability" gives "a/b").
std::string blockAvailabilityBlockID(std::string_view path);

// The block's storage votes, newest first: {"storage_node", "entry_hash",
// "vote", "signature_present", "created_at"}; empty for a blank id, without a
// database or the table, and on a failed read.
platform::json::Json blockAvailabilityVotes(frame::App& app, const platform::Context& ctx,
                                            std::string_view blockID);

// Always 200: {"ok", "schema", "block_id", "certificates", "storage_votes"}.
void handleBlockAvailability(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, frame::Instant start);

void registerBlockAvailabilityHandler(frame::HandlerTable& table);

}  // namespace meshd::replication
