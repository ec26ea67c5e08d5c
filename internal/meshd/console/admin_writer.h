// What stands between a console section and the wire: the redacting writer
// with its one error shape, and the per-section response cache.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::console {

using platform::json::Json;
using SectionAnswer = std::pair<Json, int>;

// A key whose value the console never shows: one naming a secret (secret,
// private, pass, token, cookie, authorization, dsn) that is not a public name
// (a public key, or a hash of public data such as tx_hash).
bool adminSecretKey(std::string_view key);
// A copy with every secret key's value replaced by "[redacted]", at any depth.
Json adminRedact(const Json& value);
// Redacts, completes the error object of a status of 400 or more ("ok" false;
// code, message, request_id, retryable) and writes with the node's JSON writer.
void writeAdminJSON(platform::http::ResponseWriter& w, int status, const Json& dict, frame::Instant start);
// {"ok": false, "error": {"code", "message"}} through writeAdminJSON.
void writeAdminError(platform::http::ResponseWriter& w, int status, std::string_view code,
                     std::string_view message, frame::Instant start);

// How long a section's answers are kept; zero means not cached.
std::chrono::nanoseconds adminViewCacheTTL(std::string_view section);
// A GET with a positive lifetime goes through the cache: a hit is answered
// from it, a 200 miss is stored; each answer gets "cache" {"status", "ttl_ms"}.
SectionAnswer adminCachedRead(frame::App& app, const platform::http::Request& req, std::string_view section,
                              std::chrono::nanoseconds lifetime,
                              const std::function<SectionAnswer()>& loader);
// Looks the section's answer up ahead of the request's chain, for a request to
// be answered on the I/O thread (frame/inline_pass.h): true with the hit kept in
// answer, which adminCachedRead then serves for this request as its hit.
bool adminReserveCachedRead(frame::App& app, const platform::http::Request& req, std::string_view section,
                            std::chrono::nanoseconds lifetime, std::any& answer);
// {"entries": the count after sweeping, "max_entries"}.
Json adminCacheStats(frame::App* app);

}  // namespace meshd::console
