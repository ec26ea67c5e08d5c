// What one answer of a peer means for the call: success, a terminal failure,
// or a retry later, with the time of the next attempt.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/traffic/outbound/policy.h"
#include "platform/http/headers.h"

namespace meshd::traffic {

inline constexpr std::string_view kOutcomeSuccess = "success";
inline constexpr std::string_view kOutcomeTerminal = "terminal";
inline constexpr std::string_view kOutcomeRetryWait = "retry_wait";

struct relayRetryDecision {
  std::string outcome;  // "success", "terminal" or "retry_wait"
  std::optional<std::chrono::system_clock::time_point> nextAttemptAt;
};

// A failure or status 0: retry after the base delay; 2xx and 304: success; a
// terminal status: terminal; 429: retry after the answer's Retry-After (the
// base delay when it has none); 5xx: retry after the base delay; any other
// status: terminal. The delay neither grows nor is capped; a wait beyond what
// the clock can hold gives its latest time instead of wrapping.
relayRetryDecision relayOutboundRetryDecision(
    int status, const platform::http::Headers& headers, bool failed,
    const relayEffectiveTrafficPolicy& policy,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A Retry-After value: a decimal number of seconds (0 allowed), or an HTTP
// date (IMF-fixdate, RFC 850 or asctime form) in the future, as the time until
// it. Blank, negative, unreadable or past: the fallback. A number or date too
// far ahead for a duration gives the largest duration.
Duration relayRetryAfter(std::string_view value, Duration fallback,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The time an HTTP date names, in any of the three forms HTTP allows; nothing
// when the text is none of them.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text);

}  // namespace meshd::traffic
