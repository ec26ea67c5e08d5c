// The node's JSON answer writers, the legacy-disabled envelope, the shared batch
// result record and the per-request id and log level.
//
// Every writer sets the no-cache and runtime marker headers and the default
// X-Meshd-* timing headers; timing headers a handler set before calling a
// writer stay as they are, except X-Meshd-Response-Write-Ms, which the writer
// always measures itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/route_registry.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"
#include "platform/log/log.h"

namespace meshd::frame {

using Instant = std::chrono::steady_clock::time_point;

// Milliseconds since start: whole microseconds divided by 1000.
double elapsedMS(Instant start);

// When the server had the whole request (now for a request built by hand).
Instant requestStart(const platform::http::Request& req);

// Writes a dictionary (an object, or a record whose fields keep their order)
// with HTML escaping and a trailing newline. When the value cannot be encoded
// (a non-finite double) the status and headers go out with an empty body.
void writeJSON(platform::http::ResponseWriter& w, int status, const platform::json::Json& dict,
               Instant start);

// writeJSON for a body its caller encoded already (with the same options: HTML
// escaping and a trailing newline), for answers too large to build as values.
void writeEncodedJSON(platform::http::ResponseWriter& w, int status, std::string_view body, Instant start);

// Writes any value in the former system's form: no HTML escaping, every "/" as
// "\/", no trailing newline. A value that cannot be encoded becomes the body
// {"error":"failed to encode response"} with status 500.
void writeLegacyCompatibleJSON(platform::http::ResponseWriter& w, int status,
                               const platform::json::Json& value, Instant start);

// {"ok": false, "error": {"code", "message", "reason"}, "legacy_php_fallback": false}.
void writeLegacyDisabled(platform::http::ResponseWriter& w, int status, std::string_view code,
                         std::string_view reason, Instant start);

// 503 for a reason that is "database_not_configured" or contains "_failed",
// "_unavailable" or "_not_configured"; else 403 when it contains "disabled";
// else 501. The reason is trimmed first.
int legacyDisabledStatus(std::string_view reason);

// The legacy-disabled envelope with code MESHD_ROUTE_NOT_IMPLEMENTED, for an
// operation this node does not carry out.
void writeMeshdDeferred(platform::http::ResponseWriter& w, std::string_view reason, Instant start);

// The answer of a registry row whose state is "disabled": the row's code and
// status (LEGACY_ENDPOINT_DISABLED and 501 when unset), its path as the reason.
void handleDisabledRoute(platform::http::ResponseWriter& w, Instant start, const RouteSpec& row);

// The trimmed environment value as a non-negative decimal integer made of
// ASCII digits only; def when it is empty, holds any other character, or does
// not fit in 64 bits.
int64_t envIntDefault(const std::string& key, int64_t def);

// One result of a list of operations.
struct batchResult {
  platform::json::Json ID{};  // written always, null included
  bool Success = false;
  std::optional<platform::json::Json> Data{};  // left out when absent or null
  std::string Error{};                         // left out when empty

  // {"id", "success", "data", "error"} in this order.
  platform::json::Json toJSON() const;
};

// X-Request-Id, else X-Trace-Id (each trimmed; the first non-empty wins), else
// a generated "relay-<unix nanoseconds hex>-<process counter hex>".
std::string relayRequestID(const platform::http::Request& req);

// Error for a status of 500 or more; else info when RELAY_REQUEST_INFO_LOG_ENABLED
// is on (read on each call); else debug.
platform::log::Level relayRequestLogLevel(int status);

}  // namespace meshd::frame
