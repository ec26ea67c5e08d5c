// Request payloads of registry routes: the JSON body decoder, the query form,
// and the batch envelope check.
#pragma once

#include <cstdint>
#include <optional>

#include "meshd/frame/route_registry.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::frame {

// The body limit used when the caller gives none (0 or negative).
inline constexpr int64_t kDefaultMaxBodyBytes = 1048576;

// Reads the first JSON value of the body as an object, numbers kept as their
// text. Only the first maxBytes bytes are read: a body whose value ends within
// them is accepted whatever follows; otherwise a body longer than the limit
// fails with "request body too large" (see isBodyTooLarge). An empty body fails
// with "EOF"; a null with "JSON object body is required". A request whose body
// the server cut off at its limit (body_too_large) counts as over the limit.
platform::Result<platform::json::Json> decodeJSONBody(const platform::http::Request& req, int64_t maxBytes);

// Whether a decode error is the over-limit one (answered 413, not 400).
bool isBodyTooLarge(const platform::Error& err);

// Whether a decode error is the end-of-input one ("EOF"): an empty body.
bool isEndOfInput(const platform::Error& err);

// The payload of a registry request: the query form for a GET or HEAD without
// a body (or with an empty one), else the JSON body.
platform::Result<platform::json::Json> decodeRoutePayload(const platform::http::Request& req,
                                                          int64_t maxBytes);

// One entry per query name: its only value as text, or the list of its values
// in query order when it occurs more than once.
platform::json::Json queryPayload(const platform::http::Request& req);

// The error answer for a payload whose envelope list (the row's envelope key)
// is missing, not a list, empty or longer than 100 items; nothing when it
// passes or the row has no envelope key.
std::optional<platform::json::Json> validateRouteEnvelope(const platform::json::Json& payload,
                                                          const RouteSpec& row);

}  // namespace meshd::frame
