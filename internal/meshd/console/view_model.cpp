/*
 * Builds the JSON that the console's status views answer with, and rolls many statuses up into one
 * word. Statuses are normalised when a card or problem is built and again when a roll-up reads it,
 * so the comparisons with "OK" and "BROKEN" also hold for cards that carry raw words. Reasons
 * become problems, and the actions of those problems can then be collected for the envelope's next
 * actions. The roll-ups differ in how they treat an empty list and which statuses they let
 * through, so they are not interchangeable.
 */
#include "meshd/console/view_model.h"

#include <chrono>

#include "meshd/console/status_words.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::console {

namespace {

constexpr std::string_view kNoData = "Нет данных.";

Json viewTextList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json(s));
  return out;
}

Json viewDictList(const JsonList& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

}  // namespace

Json adminCard(std::string_view id, std::string_view title, const Json& status, std::string_view summary,
               std::optional<Json> metrics) {
  // Metrics that are absent or not an object become {}, so a reader of the card can always index
  // into them.
  Json m = metrics && metrics->is_object() ? *metrics : Json::object();
  return Json::obj({{"id", Json(id)},
                    {"title", Json(title)},
                    {"status", Json(adminNormalizeStatus(status))},
                    {"summary", Json(summary)},
                    {"metrics", std::move(m)}});
}

Json adminProblem(const Json& severity, std::string_view title, std::string_view impact,
                  std::string_view action, std::string_view link) {
  return Json::obj({{"severity", Json(adminNormalizeStatus(severity))},
                    {"title", Json(title)},
                    {"impact", Json(impact)},
                    {"action", Json(action)},
                    {"link", Json(link)}});
}

Json adminFreshness() {
  // The clock is read once, so both times below agree to the second. The age of 0 and stale =
  // false are fixed, because the block describes a view made at this moment.
  const std::string now = frame::unixRFC3339(frame::unixNow());
  return Json::obj({{"generated_at", Json(now)},
                    {"checked_at", Json(now)},
                    {"age_sec", Json(0)},
                    {"stale", Json(false)},
                    {"status_max_age_sec", Json(60)},
                    {"traffic_window_days", Json(30)}});
}

Json consoleRuntimeBlock(const frame::App& app) {
  const auto b = app.buildInfo();
  return Json::obj({{"service", Json("relay")},
                    {"version", Json(app.cfg.Version)},
                    {"build", Json::obj({{"version", Json(b.Version)},
                                         {"build_version", Json(b.BuildVersion)},
                                         {"timestamp", Json(b.Timestamp)},
                                         {"timezone", Json(b.Timezone)},
                                         {"utc_offset", Json(b.UTCOffset)},
                                         {"time_source", Json(b.TimeSource)}})}});
}

Json adminViewEnvelope(const frame::App& app, std::string_view section, const Json& status,
                       std::string_view headline, std::string_view rawDetailsURL,
                       std::optional<JsonList> cards, std::optional<JsonList> problems,
                       std::optional<std::vector<std::string>> nextActions, Json rawDetails) {
  Json out = Json::object();
  out["ok"] = Json(true);
  out["section"] = Json(section);
  out["status"] = Json(adminNormalizeStatus(status));
  // An empty headline is replaced by the "no data" text, so the view never shows a bare title
  // line.
  out["headline"] = Json(headline.empty() ? kNoData : headline);
  // A missing list must stay null and not turn into []: the two tell the reader "not supplied" and
  // "nothing to show".
  out["cards"] = cards ? viewDictList(*cards) : Json();
  out["problems"] = problems ? viewDictList(*problems) : Json();
  out["next_actions"] = nextActions ? viewTextList(*nextActions) : Json();
  out["freshness"] = adminFreshness();
  out["raw_details_url"] = Json(rawDetailsURL);
  out["details_url"] = Json(rawDetailsURL);
  out["raw_details"] = std::move(rawDetails);
  out["qor_build_version"] = Json(app.buildInfo().BuildVersion);
  out["runtime"] = consoleRuntimeBlock(app);
  return out;
}

// Takes the first of the three keys, in the order listed, whose text is not blank. {"status": "",
// "overall_status": "stale"} therefore gives "WARNING". An object with none of them is "UNKNOWN",
// and a value that is not an object is itself read as the status.
std::string adminStatusFromPart(const Json& part) {
  if (part.is_object()) {
    for (std::string_view key : {"status", "overall_status", "ledger_status"}) {
      if (const Json* v = part.find(key); v && !frame::relayString(*v).empty())
        return adminNormalizeStatus(*v);
    }
    return "UNKNOWN";
  }
  return adminNormalizeStatus(part);
}

// BROKEN wins wherever it stands; otherwise the first status other than OK is kept, with no
// ranking among the rest. OK, SHADOW, WARNING gives "SHADOW", so the order of the cards matters.
// No cards gives "OK".
std::string adminSectionStatus(const JsonList& cards) {
  std::string out = "OK";
  for (const auto& c : cards) {
    std::string s = adminNormalizeStatus(frame::member(c, "status"));
    if (s == "BROKEN") return s;
    if (out == "OK" && s != "OK") out = s;
  }
  return out;
}

// Answers only "OK", "WARNING" or "BROKEN", whatever finer words the cards hold. An empty list
// gives "OK".
std::string adminDashboardOverall(const JsonList& cards) {
  bool warn = false;
  for (const auto& c : cards) {
    std::string s = adminNormalizeStatus(frame::member(c, "status"));
    std::string id = frame::relayString(frame::member(c, "id"));
    // A broken release_packages or updates card does not break the whole dashboard. It falls
    // through to the next test and counts as a warning.
    if (s == "BROKEN" && id != "release_packages" && id != "updates") return "BROKEN";
    if (s != "OK") warn = true;
  }
  return warn ? "WARNING" : "OK";
}

std::string adminStorageRollup(const JsonList& rows) {
  // No rows means nothing was measured, so the answer is "UNKNOWN" and not the "OK" that the card
  // roll-ups give for an empty list.
  if (rows.empty()) return "UNKNOWN";
  bool warn = false;
  for (const auto& r : rows) {
    std::string s = adminNormalizeStatus(frame::member(r, "status"));
    if (s == "BROKEN") return "BROKEN";
    if (s != "OK") warn = true;
  }
  return warn ? "WARNING" : "OK";
}

// The result refers into the vector itself. A later call that appends a card may reallocate the
// storage and leave earlier references dangling, so finish with one card before asking for the
// next.
Json& adminFindCard(JsonList& cards, std::string_view id, std::string_view title) {
  for (auto& c : cards) {
    if (frame::relayString(frame::member(c, "id")) == id) return c;
  }
  cards.push_back(adminCard(id, title, Json("UNKNOWN"), kNoData));
  return cards.back();
}

std::string adminReasonTitle(std::string_view reason) {
  // Trimming serves the comparisons below, so a padded code still finds its title. A reason that
  // matches none of them becomes its own title, which keeps a new code visible to the operator.
  std::string_view r = frame::trimSpace(reason);
  if (r.empty()) return "Требуется проверка";
  if (r == "version_mismatch" || r == "package_version_mismatch") return "Версии Relay не совпадают";
  if (r == "checksum_mismatch" || r == "checksum_status_mismatch" || r == "relay_sync_checksum_mismatch")
    return "Контрольные суммы Relay не совпадают";
  if (r == "sync_lag_detected") return "Relay-нода догоняет события";
  if (r == "checksum_status_syncing") return "Relay синхронизируется";
  if (r == "target_not_reporting_sync_state") return "Relay-нода не отдаёт состояние синхронизации";
  if (r == "relay_sync_cursors_empty_or_missing") return "Нет подтверждённой матрицы синхронизации";
  if (r == "target_sync_endpoint_missing_or_unreachable")
    return "Целевая Relay-нода не отвечает на sync endpoint";
  return std::string(reason);
}

JsonList adminProblemsFromReasons(std::string_view section, const std::vector<std::string>& reasons,
                                  const std::vector<std::string>& actions, std::string_view link) {
  JsonList out;
  const std::string impact = "Раздел " + std::string(section) + " не полностью подтверждён.";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    std::string action = "Проверить технические детали.";
    // Actions pair with reasons by index. With three reasons and one action, the second and third
    // problems get the default text, as does a reason whose action is blank; actions beyond the
    // last reason are ignored.
    if (i < actions.size() && !frame::trimSpace(actions[i]).empty()) action = actions[i];
    out.push_back(adminProblem(Json("WARNING"), adminReasonTitle(reasons[i]), impact, action, link));
  }
  return out;
}

// Keeps the order of the problems and does not merge duplicates: two problems with the same
// default action yield that text twice.
std::vector<std::string> adminProblemActions(const JsonList& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) {
    std::string a = frame::relayString(frame::member(p, "action"));
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

Json consoleMutationsBlock(std::initializer_list<std::string_view> actions) {
  Json list = Json::array();
  for (auto a : actions) list.push_back(Json(a));
  // The flag and mode are constants, so listing an action here describes it without enabling it.
  return Json::obj({{"enabled", Json(false)},
                    {"mode", Json("read_only")},
                    {"actions", std::move(list)},
                    {"reason", Json("operator mutations require a separate signed approval packet")}});
}

}  // namespace meshd::console
