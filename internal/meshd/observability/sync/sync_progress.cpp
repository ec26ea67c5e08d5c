/*
 * Grades each relay's synchronization as a state, a label, a problem text and a percentage, and
 * serves the result on the peer-state route. The handler gathers the relay rows, the sync matrix
 * and the checksums, then annotates the rows in place. Matrix counters are first totalled per
 * relay; each relay then starts at 100 percent and is lowered by lag, version or checksum
 * disagreement, failures, conflicts, silence and missing verification. The order of those checks
 * matters, because later ones can replace the label and the problem text.
 */
#include "meshd/observability/sync/sync_progress.h"

#include <algorithm>
#include <cstdio>

#include "meshd/console/status_words.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/sync_matrix.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/sync_log.h"

namespace meshd::observability {

using frame::asciiLower;
using frame::member;
using frame::relayInt;
using frame::relayString;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The cast fixes the precision at nanoseconds, as the system clock's own tick differs between
// platforms.
frame::UtcTime progressNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool progressAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH:MM:SS[.f]" followed by "Z" or "+HH"/"-HH", as RFC 3339.
std::optional<std::string> spacedTimeAsRFC3339(std::string_view s) {
  // Nineteen characters of date and time plus at least one of zone; this also makes the fixed
  // positions below valid.
  if (s.size() < 20 || s[10] != ' ') return std::nullopt;
  size_t end = 19;
  if (end < s.size() && s[end] == '.') {
    ++end;
    const size_t digits = end;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A point without digits after it is no valid fraction.
    if (end == digits) return std::nullopt;
  }
  std::string_view zone = s.substr(end);
  std::string head = std::string(s.substr(0, 10)) + "T" + std::string(s.substr(11, end - 11));
  if (zone == "Z") return head + "Z";
  // Completes an hour-only offset: "12:00:00.5+03" becomes "12:00:00.5+03:00" after the "T". An
  // offset that already has minutes is not accepted in the spaced form.
  if (zone.size() == 3 && (zone[0] == '+' || zone[0] == '-') && progressAllDigits(zone.substr(1)))
    return head + std::string(zone) + ":00";
  return std::nullopt;
}

// A condition that can lower a relay's grade; a higher rank is more serious and decides which
// state is kept.
struct progressState {
  std::string_view state;
  int rank;
  std::string_view label;
};

constexpr progressState kCatchingUp{"CATCHING_UP", 1, "Догоняет"};
constexpr progressState kStale{"STALE", 1, "Stale"};
constexpr progressState kVersionMismatch{"VERSION_MISMATCH", 1, "Версии требуют проверки"};
constexpr progressState kPeerVerify{"PEER_VERIFY_REQUIRED", 1, "Verify требует проверки"};
constexpr progressState kChecksumMismatch{"CHECKSUM_MISMATCH", 2, "Checksums требуют проверки"};
constexpr progressState kFailedEvents{"FAILED_EVENTS", 3, "Есть ошибки"};
constexpr progressState kConflicts{"CONFLICTS", 4, "Конфликты"};
constexpr progressState kOffline{"OFFLINE", 4, "Не в сети"};

// The grade of one relay, starting out perfect; conditions can only raise the rank and lower the
// percentage.
struct progressOfRow {
  std::string state = "OK";
  int rank = 0;
  std::string label = "OK";
  std::string problem;
  double percent = 100;

  // replaceProblem: the condition's text wins over an earlier one.
  void apply(const progressState& s, std::string_view text, bool replaceProblem, double cap) {
    // Strictly higher, so among equal ranks the first state applied stays: a relay with conflicts
    // that is also offline keeps CONFLICTS, both being rank 4.
    if (s.rank > rank) {
      state = s.state;
      rank = s.rank;
    }
    // Unlike the state, the label follows the last condition applied, whatever its rank.
    label = s.label;
    if (replaceProblem || problem.empty()) problem = text;
    // A cap, not a deduction: failed events (95) and offline (80) together give 80, not 75.
    percent = std::min(percent, cap);
  }
};

// A full 100 is printed without decimals, other values with two: 98.3 becomes "98.30%".
std::string percentText(double v) {
  if (v == 100) return "100%";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%%", v);
  return buf;
}

}  // namespace

// The second value tells whether the text could be read, so an age of 0 is distinct from an
// unknown one. A text with "T" in eleventh place is parsed as it is; otherwise the spaced form is
// converted first. Fractions are cut toward zero, so 1.9 seconds count as 1.
std::pair<int64_t, bool> relayAgeSecondsAt(std::string_view text, frame::UtcTime now) {
  const std::string_view s = frame::trimSpace(text);
  if (s.empty()) return {0, false};
  std::optional<frame::UtcTime> t;
  if (s.size() > 10 && s[10] == 'T') {
    t = frame::explorerParseDBTime(s);
  } else if (auto rfc = spacedTimeAsRFC3339(s)) {
    t = frame::explorerParseDBTime(*rfc);
  }
  if (!t) return {0, false};
  return {std::chrono::duration_cast<std::chrono::seconds>(now - *t).count(), true};
}

std::pair<int64_t, bool> relayAgeSeconds(std::string_view text) {
  return relayAgeSecondsAt(text, progressNow());
}

// Keeps the order of first appearance, comparing after trimming: " a", "a" and "" give just "a".
// The search is linear, which suits short lists such as role labels.
std::vector<std::string> relayUniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t(frame::trimSpace(s));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// Each matrix row counts for both its ends, so 3 pending from a to b and 2 from b to a give both
// relays 5. Event counts add up, while lag seconds take the maximum because delays on different
// links overlap in time.
std::map<std::string, relayProgressStats> relayProgressMatrixStats(const JsonRows& matrixRows) {
  std::map<std::string, relayProgressStats> out;
  for (const Json& r : matrixRows) {
    for (std::string_view key : {"source_peer_id", "target_peer_id"}) {
      const std::string id = relayString(member(r, key));
      if (id.empty()) continue;
      relayProgressStats& s = out[id];
      s.pending += relayInt(member(r, "pending_events"));
      s.failed += relayInt(member(r, "failed_events"));
      s.lagEvents += relayInt(member(r, "lag_events"));
      s.lagSec = std::max(s.lagSec, relayInt(member(r, "lag_seconds")));
    }
  }
  return out;
}

bool relayProgressChecksumMatch(const Json& checksums) {
  const std::string s = asciiLower(relayString(member(checksums, "overall_status")));
  return s == "match" || s == "ok" || s == "synced";
}

// Complete means that at least one of the two lists holds an object and nothing is named as
// missing. Whether the sums agree is a separate question, answered by relayProgressChecksumMatch.
bool relayProgressChecksumKnown(const Json& checksums) {
  auto holdsDictionary = [](const Json& list) {
    return list.is_array() &&
           std::any_of(list.as_array().begin(), list.as_array().end(), [](const Json& e) { return e.is_object(); });
  };
  if (!holdsDictionary(member(checksums, "domains")) && !holdsDictionary(member(checksums, "rows"))) return false;
  return console::adminStrings(member(checksums, "missing")).empty();
}

// Returns (offline, stale), never both true. This node's own row is exempt, and a BROKEN status
// means offline whatever the timestamp says.
std::pair<bool, bool> relayProgressOffline(const Json& row, frame::UtcTime now) {
  if (relayString(member(row, "role")) == "self") return {false, false};
  const std::string status = console::adminNormalizeStatus(member(row, "status"));
  if (status == "BROKEN") return {true, false};
  auto [age, ok] = relayAgeSecondsAt(relayString(member(row, "last_seen")), now);
  // Up to 300 seconds is fresh, 301 to 900 stale, beyond that offline; a time in the future counts
  // as fresh. Without a readable time the relay is stale unless its status is OK.
  if (ok) {
    if (age > 900) return {true, false};
    return {false, age > 300};
  }
  return {false, status != "OK"};
}

bool relayProgressPeerVerified(const Json& row) {
  if (relayString(member(row, "role")) == "self") return true;
  const std::string v = asciiLower(relayString(member(row, "peer_verify")));
  return v == "ok" || v == "verified" || v == "true" || v == "match";
}

// Takes the time as an argument so that all rows are judged against the same instant and a result
// can be reproduced.
JsonRows& relayAnnotateSyncProgressAt(JsonRows& relayRows, const JsonRows& matrixRows, const Json& checksums,
                                      frame::UtcTime now) {
  if (relayRows.empty()) return relayRows;
  const Json versions = relayVersionSummary(relayRows);
  // A relay alone has nobody to compare versions or checksums with: that is no
  // mismatch. With two or more, the versions must agree and the checksums be
  // complete and matching.
  const bool alone = relayRows.size() < 2;
  bool versionsAgree = true;
  for (std::string_view f : {"version", "package_version", "schema_version", "protocol_version", "crypto_profile"}) {
    const Json& m = member(versions, std::string(f) + "_match");
    // A comparison that is absent or not a boolean counts as disagreement; all five fields must be
    // confirmed equal.
    versionsAgree = versionsAgree && m.is_bool() && m.as_bool();
  }
  const auto totals = relayProgressMatrixStats(matrixRows);
  const bool checksumMatch = relayProgressChecksumMatch(checksums);
  const bool checksumKnown = relayProgressChecksumKnown(checksums);
  for (Json& row : relayRows) {
    if (!row.is_object()) continue;
    relayProgressStats t;
    if (auto it = totals.find(relayString(member(row, "peer_id"))); it != totals.end()) t = it->second;
    // The relay's own queues plus its matrix total. The stored "pending_events" is overwritten and
    // not read, so annotating the rows twice does not add the total twice.
    const int64_t pending = relayInt(member(row, "outbox_pending")) + relayInt(member(row, "inbox_pending")) + t.pending;
    const int64_t lagEvents = t.lagEvents;
    const int64_t lagSec = std::max(t.lagSec, relayInt(member(row, "sync_lag_sec")));
    row.set("pending_events", pending);
    row.set("lag_events", lagEvents);
    row.set("sync_lag_sec", lagSec);

    progressOfRow p;
    // Set directly rather than through apply, as this is the first check and computes its
    // percentage instead of capping it.
    if (pending > 0 || lagEvents > 0 || lagSec > 0) {
      p.state = kCatchingUp.state;
      p.rank = kCatchingUp.rank;
      p.label = kCatchingUp.label;
      p.problem = "Есть неподтверждённые sync events или lag между Relay.";
      // Each deduction has its own ceiling, 2, 2 and 5, so lag alone never goes below 91. For
      // example, 150 seconds, 200 lagging events and 1000 pending cost 0.5, 0.2 and 1, leaving
      // 98.3.
      p.percent = 100.0 - (std::min(static_cast<double>(lagSec) / 300.0, 2.0) +
                           std::min(static_cast<double>(lagEvents) / 1000.0, 2.0) +
                           std::min(static_cast<double>(pending) / 1000.0, 5.0));
    }
    if (!alone && !versionsAgree)
      p.apply(kVersionMismatch,
              "Версии, schema или crypto profile не подтверждены как одинаковые на всех Relay.", false, 99);
    if (!alone && (!checksumKnown || !checksumMatch)) {
      // A proven difference replaces an earlier problem text; an incomplete comparison only fills
      // an empty one. The state and the cap are the same for both.
      if (checksumKnown) {
        p.apply(kChecksumMismatch, "Контрольные суммы данных между Relay не совпадают.", true, 99);
      } else {
        p.apply(kChecksumMismatch, "Нет полного checksum-подтверждения между Relay.", false, 99);
      }
    }
    // Failures from either the matrix or the relay's own row are enough.
    if (t.failed + relayInt(member(row, "failed_events")) > 0)
      p.apply(kFailedEvents, "Есть failed sync events, синхронизация не завершена.", true, 95);
    if (relayInt(member(row, "conflicts")) > 0) p.apply(kConflicts, "Есть открытые sync conflicts.", true, 90);
    const auto [offline, stale] = relayProgressOffline(row, now);
    if (offline) {
      p.apply(kOffline, "Relay давно не подтверждала peer ping/heartbeat.", true, 80);
    } else if (stale) {
      // Ranks with lag, so it leaves an existing state and problem text alone, but still caps the
      // percentage at 80.
      p.apply(kStale, "Relay heartbeat устарел.", false, 80);
    }
    if (!relayProgressPeerVerified(row)) p.apply(kPeerVerify, "Peer verify не подтверждён как OK.", false, 99);

    const double percent = frame::roundFloat(2, std::clamp(p.percent, 0.0, 100.0));
    row.set("sync_percent_value", percent);
    row.set("sync_percent", percentText(percent));
    row.set("sync_state", p.state);
    row.set("sync_status", p.label);
    const std::string problem(frame::trimSpace(p.problem));
    row.set("problem", problem.empty() ? Json() : Json(problem));
  }
  return relayRows;
}

JsonRows& relayAnnotateSyncProgress(JsonRows& relayRows, const JsonRows& matrixRows, const Json& checksums) {
  return relayAnnotateSyncProgressAt(relayRows, matrixRows, checksums, progressNow());
}

// Names each relay's role from its registry status, or from its own role when that is empty, or
// else "peer". Only an active registry entry is marked as an entrypoint.
JsonRows& relayAnnotateSemanticRoles(JsonRows& relayRows) {
  for (Json& row : relayRows) {
    if (!row.is_object()) continue;
    const std::string role = relayString(member(row, "role"));
    const std::string registry = asciiLower(relayString(member(row, "registry_status")));
    std::vector<std::string> labels;
    if (role == "self") labels.emplace_back("self");
    if (registry == "active") {
      row.set("semantic_role", "registry_active");
      row.set("entrypoint", true);
      labels.emplace_back("active registry");
      labels.emplace_back("client entrypoint");
    } else {
      std::string semantic = !registry.empty() ? registry : !role.empty() ? role : "peer";
      row.set("semantic_role", semantic);
      row.set("entrypoint", false);
      labels.push_back(std::move(semantic));
    }
    std::string joined;
    // Removing duplicates matters for a self relay without a registry status, which would
    // otherwise read "self / self". An active one reads "self / active registry / client
    // entrypoint".
    for (const auto& l : relayUniqueNonEmptyStrings(labels)) joined += (joined.empty() ? "" : " / ") + l;
    row.set("role_label", joined);
  }
  return relayRows;
}

void registerPeerStateHandler(frame::HandlerTable& table) {
  table.set("/network/relay/sync/peer-state", [](frame::App& app, platform::http::ResponseWriter& w,
                                                 platform::http::Request& req, const Json&, frame::Instant start,
                                                 const frame::RouteSpec&) {
    // One deadline covers the peer proof, the relay rows, the matrix and the checksums together.
    const platform::Context ctx = platform::Context().with_timeout(1500ms);
    std::optional<std::string> caller;
    // When signatures are enforced only a proven id is echoed back; otherwise the id named in the
    // request is enough. A caller with neither still gets the list, with a null "request_peer_id".
    if (frame::relayPeerSignaturesEnforced()) {
      caller = replication::provenRelaySyncPeer(app, ctx, req);
    } else if (frame::RelayPeer named = frame::relayPeerID(req); named.found) {
      caller = std::string(frame::trimSpace(named.id));
    }
    const Json query = frame::queryPayload(req);
    JsonRows rows = relaySyncAdminRelays(app, ctx, &req, query);
    const JsonRows matrix = relaySyncMatrixRows(app, ctx, 500);
    const Json checksums = relaySyncChecksumsPayload(app, ctx, query);
    // Both functions change the rows in place and return them, so this must run before the rows
    // are moved into the answer.
    relayAnnotateSemanticRoles(relayAnnotateSyncProgress(rows, matrix, checksums));
    Json list = Json::array();
    for (auto& r : rows) list.push_back(std::move(r));
    frame::writeJSON(w, 200,
                     Json::obj({{"ok", true},
                                {"schema", "orvek.relay.sync.peer-state.v1"},
                                {"runtime", "meshd"},
                                {"request_peer_id", caller && !caller->empty() ? Json(*caller) : Json()},
                                {"peer_state", std::move(list)}}),
                     start);
  });
}

}  // namespace meshd::observability
