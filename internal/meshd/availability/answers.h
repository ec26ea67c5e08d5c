// The shared answers of the availability routes.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::availability {

// {"error": {"code", "message"}} with the status.
void writeAvailabilityError(platform::http::ResponseWriter& w, int status, std::string_view code,
                            std::string_view message, frame::Instant start);
// 200 {"status": "ok", "source": "availability_unavailable", "count": 0, listKey: []}.
void writeAvailabilityListUnavailable(platform::http::ResponseWriter& w, std::string_view listKey,
                                      frame::Instant start);

// The payload's text or number under key, trimmed; empty otherwise.
std::string paramText(const platform::json::Json& payload, std::string_view key);

// Empty when the day may be finalized; else why not ("current incomplete UTC
// <what> day cannot be finalized", "future UTC <what> day is not allowed"). A
// day that is not a date is left to the calculation, which names the error.
std::string closedDayRefusal(std::string_view day, std::string_view what);

}  // namespace meshd::availability
