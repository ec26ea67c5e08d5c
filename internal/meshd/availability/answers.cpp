#include "meshd/availability/answers.h"

#include "platform/json/value.h"

namespace meshd::availability {

using platform::json::Json;

void writeAvailabilityError(platform::http::ResponseWriter& w, int status, std::string_view code,
                            std::string_view message, frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", Json::obj({{"code", code}, {"message", message}})}}), start);
}

void writeAvailabilityListUnavailable(platform::http::ResponseWriter& w, std::string_view listKey,
                                      frame::Instant start) {
  Json body = Json::obj({{"status", "ok"}, {"source", "availability_unavailable"}, {"count", 0}});
  body[listKey] = Json::array();
  frame::writeLegacyCompatibleJSON(w, 200, body, start);
}

}  // namespace meshd::availability
