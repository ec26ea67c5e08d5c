/*
 * Builds error and empty-list replies, reads payload values as trimmed text, and decides whether a
 * UTC day is closed; the functions are independent and keep no state.
 */
#include "meshd/availability/answers.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/timefmt.h"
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

std::string paramText(const Json& payload, std::string_view key) {
  const Json& v = frame::member(payload, key);
  if (v.is_string()) return std::string(frame::trimSpace(v.as_string()));
  // A JSON number comes back as its own text, so 12 and "12" both give "12"; a boolean, array or
  // object falls through to the empty string.
  if (v.is_number_text()) return std::string(frame::trimSpace(v.as_number_text()));
  return {};
}

std::string closedDayRefusal(std::string_view day, std::string_view what) {
  namespace chr = std::chrono;
  auto parsed = frame::parseEpochDay(day);
  if (!parsed) return {};
  // system_clock counts UTC, so this is the current UTC midnight: during 2025-01-02 the day
  // 2025-01-01 passes, 2025-01-02 is incomplete and 2025-01-03 is future.
  const auto today = chr::floor<chr::days>(chr::system_clock::now());
  if (*parsed > today) return "future UTC " + std::string(what) + " day is not allowed";
  if (*parsed == today) return "current incomplete UTC " + std::string(what) + " day cannot be finalized";
  return {};
}

}  // namespace meshd::availability
