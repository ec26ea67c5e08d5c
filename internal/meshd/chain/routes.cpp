/*
 * Answers two HTTP routes from one resolved system settings state. Each request resolves the state
 * anew through a shared helper, which either writes a 500 with the error or passes the state to
 * the route's own callback. The callbacks differ in the body they build and in their cache
 * lifetime. Handlers are reached through the table, so registration has to come before the first
 * lookup.
 */
#include "meshd/chain/routes.h"

#include <chrono>

#include "meshd/chain/config_routes.h"
#include "meshd/chain/legacy_snapshot.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::chain {

namespace {

// An absent section becomes null, so the answer keeps the same set of keys whatever the settings
// hold.
Json settingsSection(const Json& settings, std::string_view key) {
  const Json* v = settings.find(key);
  return v ? *v : Json();
}

// Trimming only decides blankness: "  " gives null, while " a " is returned with its spaces.
Json blankAsNull(const std::string& s) {
  if (frame::trimSpace(s).empty()) return Json();
  return Json(s);
}

using frame::unixNow;

// Resolves the state and answers the error, or hands the state to answer.
template <class Answer>
void serveSystemState(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start,
                      Answer&& answer) {
  // Requests carry no context of their own here; the resolution runs under a background one.
  auto result = networkSystemState(app, platform::Context::background());
  // The state is read only past this check, so the callback never has to handle a failed
  // resolution.
  if (result.error) {
    frame::writeJSON(w, 500, systemChainStateErrorPayload(*result.error), start);
    return;
  }
  answer(*result.state);
}

}  // namespace

Json systemChainStateErrorPayload(const SystemStateFailure& err) {
  Json out = Json::obj({{"error", err.message}});
  if (!err.code.empty()) out["error_code"] = err.code;
  return out;
}

// The config_ pair repeats the settings_ pair: revision 8 shows up as both settings_revision and
// config_epoch. Because server_time is read on each call, the same state can give different
// bodies.
Json networkSettingsResponse(const systemSettingsState& st) {
  const Json& s = st.ActiveSettings;
  return Json::obj({
      {"protocol", "v3"},
      {"status", "ok"},
      {"source", st.Source},
      {"settings_revision", st.SettingsRevision},
      {"settings_hash", st.SettingsHash},
      {"config_epoch", st.SettingsRevision},
      {"config_hash", st.SettingsHash},
      {"effective_at", blankAsNull(st.EffectiveAt)},
      {"source_proposal_id", blankAsNull(st.SourceProposalID)},
      {"server_time", frame::unixRFC3339(unixNow())},
      {"capabilities", Json::arr({"governance_auto_finalize_v1", "governance_config_events_v1"})},
      {"settings", s},
      {"network", settingsSection(s, "network")},
      {"qor", settingsSection(s, "qor")},
      {"fees", settingsSection(s, "fees")},
      {"storage", settingsSection(s, "storage")},
      {"wallets", settingsSection(s, "wallets")},
      {"governance", settingsSection(s, "governance")},
      {"meshd_shadow_ready", true},
  });
}

void handleNetworkSettings(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           frame::Instant start) {
  serveSystemState(app, w, start, [&](const systemSettingsState& st) {
    // Read per request and only after a successful resolution, so a changed variable applies
    // without registering again; 30 seconds is the fallback.
    auto ttl = frame::envDuration("RELAY_NETWORK_SETTINGS_CACHE_TTL", std::chrono::seconds(30));
    frame::writeCacheableJSONWithPolicy(w, &req, 200, networkSettingsResponse(st), ttl, "private", start);
  });
}

void handleNetworkSystemState(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, frame::Instant start) {
  serveSystemState(app, w, start, [&](const systemSettingsState& st) {
    auto ttl = frame::envDuration("RELAY_NETWORK_SYSTEM_STATE_CACHE_TTL", std::chrono::seconds(10));
    frame::writeCacheableJSONWithPolicy(w, &req, 200, st.toJSON(), ttl, "private", start);
  });
}

// The lambdas capture nothing and get the app as an argument, so the table holds no reference to
// one. The last two calls add the routes of two neighbouring areas to the same table.
void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/settings",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
               frame::Instant start, const frame::RouteSpec&) { handleNetworkSettings(app, w, req, start); });
  table.set(
      "/network/system/state",
      [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
         frame::Instant start, const frame::RouteSpec&) { handleNetworkSystemState(app, w, req, start); });
  registerNetworkConfigHandlers(table);
  registerLegacySnapshotHandler(table);
}

}  // namespace meshd::chain
