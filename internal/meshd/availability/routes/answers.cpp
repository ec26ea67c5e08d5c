/*
 * Shared steps of the availability routes: error and empty-list answers, reading of parameters,
 * and the two gates a finalize passes before it may write. A finalize route calls admitFinalize
 * first and writeStoreAndSettings second. When either returns nothing, the response has already
 * been written and the route must return without writing another.
 */
#include "meshd/availability/routes/answers.h"

#include <chrono>

#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/text.h"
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

// A number is taken as its own text, so 7 and "7" both give "7". Other kinds, such as a boolean or
// an array, count as absent.
std::string paramText(const Json& payload, std::string_view key) {
  const Json& v = frame::member(payload, key);
  if (v.is_string()) return std::string(frame::trimSpace(v.as_string()));
  if (v.is_number_text()) return std::string(frame::trimSpace(v.as_number_text()));
  return {};
}

std::string closedDayRefusal(std::string_view day, std::string_view what) {
  namespace chr = std::chrono;
  auto parsed = frame::parseEpochDay(day);
  if (!parsed) return {};
  // Flooring to whole days gives the current UTC date. At 13:00 UTC on the 2nd, the 1st passes,
  // the 2nd is refused as incomplete and the 3rd as future.
  const auto today = chr::floor<chr::days>(chr::system_clock::now());
  if (*parsed > today) return "future UTC " + std::string(what) + " day is not allowed";
  if (*parsed == today) return "current incomplete UTC " + std::string(what) + " day cannot be finalized";
  return {};
}

std::optional<std::string_view> admitFinalize(platform::http::ResponseWriter& w, const platform::http::Request& req,
                                              const finalizeGate& gate, frame::Instant start) {
  // The checks run from method to host to switch to day, and the first that fails decides the
  // answer, so a remote caller does not learn whether the switch is on.
  if (req.method != "POST") {
    frame::writeJSON(w, 405, Json::obj({{"error", "method not allowed"}}), start);
    return std::nullopt;
  }
  if (!frame::allowLocalRequest(req)) {
    writeAvailabilityError(w, 403, gate.LocalOnlyCode, gate.LocalOnlyMessage, start);
    return std::nullopt;
  }
  if (!gate.Enabled) {
    writeAvailabilityError(w, 403, gate.DisabledCode, gate.DisabledMessage, start);
    return std::nullopt;
  }
  // Cuts the day out of the path: the gate's prefix followed by D/finalize leaves D. The result is
  // a view into the request's path, so the request must outlive it. Trimming applies only to the
  // check below, not to the returned day.
  std::string_view day = req.decoded_path;
  if (day.starts_with(gate.Prefix)) day.remove_prefix(gate.Prefix.size());
  if (day.ends_with("/finalize")) day.remove_suffix(std::string_view("/finalize").size());
  if (auto refusal = closedDayRefusal(frame::trimSpace(day), gate.Area); !refusal.empty()) {
    writeAvailabilityError(w, 400, gate.DayNotClosedCode, refusal, start);
    return std::nullopt;
  }
  return day;
}

std::optional<storeAndSettings> writeStoreAndSettings(frame::App& app, platform::http::ResponseWriter& w,
                                                      const platform::Context& ctx, frame::Instant start) {
  auto store = availabilityStore(app);
  if (!store) {
    writeAvailabilityError(w, 503, "AVAILABILITY_STORE_UNAVAILABLE", "availability store unavailable", start);
    return std::nullopt;
  }
  // Settings are resolved only once a store exists. A missing state without an error also counts
  // as unavailable and gets the fixed message.
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) {
    writeAvailabilityError(w, 503, "SYSTEM_SETTINGS_UNAVAILABLE",
                           resolved.error ? resolved.error->message : "system settings are unavailable", start);
    return std::nullopt;
  }
  return storeAndSettings{std::move(store), std::move(*resolved.state)};
}

}  // namespace meshd::availability
