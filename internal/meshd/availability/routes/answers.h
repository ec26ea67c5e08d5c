// The shared answers of the availability routes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::availability {

// A route's whole deadline: reads, and a finalize that writes a day's rows.
inline constexpr auto kAvailabilityReadDeadline = std::chrono::seconds(5);
inline constexpr auto kAvailabilityFinalizeDeadline = std::chrono::seconds(30);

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

// An operator's finalize of one area: the path before the day, the area's word
// in the closed-day message, its switch and its refusal codes.
struct finalizeGate {
  std::string_view Prefix;
  std::string_view Area;
  std::string_view LocalOnlyCode;
  std::string_view LocalOnlyMessage;
  bool Enabled = false;
  std::string_view DisabledCode;
  std::string_view DisabledMessage;
  std::string_view DayNotClosedCode;
};

// The day of a POST from this host, with the switch on and the day closed;
// otherwise the refusal is written (405, 403 or 400) and nothing returned. A
// read never finalizes, and an open day would be frozen with only what it
// has so far.
std::optional<std::string_view> admitFinalize(platform::http::ResponseWriter& w, const platform::http::Request& req,
                                              const finalizeGate& gate, frame::Instant start);

struct storeAndSettings {
  std::unique_ptr<AvailabilityRewardStore> Store;
  chain::systemSettingsState State;
};
// The store and the resolved system settings of a write; nothing when either
// is missing, its 503 written.
std::optional<storeAndSettings> writeStoreAndSettings(frame::App& app, platform::http::ResponseWriter& w,
                                                      const platform::Context& ctx, frame::Instant start);

}  // namespace meshd::availability
