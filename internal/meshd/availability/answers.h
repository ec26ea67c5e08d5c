// The shared answers of the availability routes.
#pragma once

#include <string_view>

#include "meshd/frame/answers.h"
#include "platform/http/response_writer.h"

namespace meshd::availability {

// {"error": {"code", "message"}} with the status.
void writeAvailabilityError(platform::http::ResponseWriter& w, int status, std::string_view code,
                            std::string_view message, frame::Instant start);
// 200 {"status": "ok", "source": "availability_unavailable", "count": 0, listKey: []}.
void writeAvailabilityListUnavailable(platform::http::ResponseWriter& w, std::string_view listKey,
                                      frame::Instant start);

}  // namespace meshd::availability
