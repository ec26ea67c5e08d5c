// Cacheable JSON answers: a strong entity tag over the exact body bytes, a
// Cache-Control policy chosen by the caller, and 304 without a body for a
// client that already holds the current tag.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

// True when both texts, each with quotation marks stripped from both ends and
// then trimmed, are non-empty and equal. A weak tag, a list of tags or "*"
// therefore never match.
bool relayETagMatches(std::string_view header, std::string_view tag);

// A duration as text: 5s, 1m30s, 1h0m0s, 1.5s, 250ms, 1.5µs, 40ns, 0s.
std::string durationText(std::chrono::nanoseconds d);

// Writes the value (HTML escaping off, trailing newline) with ETag,
// Cache-Control ("policy, max-age=N", plus ", stale-while-revalidate=2N" for
// "public"), X-Orvek-Cache-TTL, Content-Type, the runtime markers and
// X-Relay-Execution-Time. A time to live of 0 or less counts as 5 seconds.
// With a request whose If-None-Match matches the tag: 304 and no body.
void writeCacheableJSONWithPolicy(platform::http::ResponseWriter& w, const platform::http::Request* req,
                                  int status, const platform::json::Json& value, std::chrono::nanoseconds ttl,
                                  std::string_view policy, Instant start);

}  // namespace meshd::frame
