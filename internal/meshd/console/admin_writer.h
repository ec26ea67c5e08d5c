// What stands between a console section and the wire: the redacting writer
// with its one error shape, and the per-section response cache.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/admin_cache.h"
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

// What adminReserveCachedRead keeps for the request: the key and time of the
// lookup, the entry as found then (until the request's route takes it), and
// the session the request was checked with before its chain ran.
struct adminReservedHit {
  std::string key;
  frame::AdminCacheClock::time_point now;
  std::optional<frame::adminSharedEntry> entry;
  std::string csrf;
  int64_t sessionExpiresAt = 0;
};
// The request's reserved hit; nullptr for a request answered on its lane.
adminReservedHit* adminReservedHitOf(const platform::http::Request& req);

// A cached payload as the console writer encodes it: each top-level member,
// redacted, as its "key":value text in key order, beside the payload it was
// made from and the expiry of its cache entry.
struct adminEncodedAnswer {
  frame::AdminCacheClock::time_point expiresAt;
  std::shared_ptr<const Json> source;
  std::vector<std::pair<std::string, std::string>> members;
};
// A hit of the cache for one request: its status, the whole milliseconds
// left, and its payload encoded (or, when it cannot be encoded apart, as is).
struct adminCachedHit {
  int status = 0;
  int64_t ttlMs = 0;
  std::shared_ptr<const adminEncodedAnswer> encoded;
  Json payload;
};
// The hit of a GET of a cached section; none for a miss, another method or a
// zero lifetime, which go through adminCachedRead as usual.
std::optional<adminCachedHit> adminCachedSectionHit(frame::App& app, const platform::http::Request& req,
                                                    std::string_view section,
                                                    std::chrono::nanoseconds lifetime);
// Writes the hit as writeAdminJSON writes its payload with "cache" {"status":
// "hit", "ttl_ms"} and the members of decorations added.
void writeAdminCachedHit(platform::http::ResponseWriter& w, adminCachedHit hit, const Json& decorations,
                         frame::Instant start);

// {"entries": the count after sweeping, "max_entries"}.
Json adminCacheStats(frame::App* app);

}  // namespace meshd::console
