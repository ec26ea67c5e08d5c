/*
 * Turns the data-sync status, reason codes, relay and matrix rows and the checksums document into
 * a headline, blocking reasons and next actions in Russian. relayBuildOperatorSummary first asks
 * the attention rule whether the reasons deserve an operator, and then translates those that
 * remain. A lasting reason calls for attention at once; transient ones do so only when the times
 * found on the lagging or mismatching entries all lie before the window. Nothing is kept between
 * calls, but the rule reads the clock, so the same input can give another summary later.
 */
#include "meshd/observability/sync/operator_summary.h"

#include <algorithm>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/sync_matrix.h"

namespace meshd::observability {

using frame::asciiLower;
using frame::member;
using frame::relayInt;
using frame::relayString;
using platform::json::Json;

namespace {

// Codes that are held back until they grow stale. Any code not listed, an unknown one included,
// counts as lasting. The match is on the whole trimmed code and respects case.
constexpr std::string_view kTransientReasons[] = {"relay_sync_lag",      "sync_lag_detected",
                                                  "pending_sync_events", "relay_queue_pending",
                                                  "matrix_status_lagging", "checksum_status_syncing"};

bool transientReason(std::string_view r) {
  r = frame::trimSpace(r);
  return std::find(std::begin(kTransientReasons), std::end(kTransientReasons), r) != std::end(kTransientReasons);
}

// Keeps the order of first appearance and drops empty strings. Several codes share one text:
// version_mismatch and package_version_mismatch together give a single problem and a single
// action.
void summaryAddOnce(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && !relayStringSliceContains(list, s)) list.push_back(s);
}

bool summaryWordIn(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The dictionaries of a list value; other entries are skipped.
std::vector<const Json*> summaryDictionaries(const Json& list) {
  // The pointers lead into list, so they hold only as long as the caller keeps that document alive
  // and unchanged.
  std::vector<const Json*> out;
  if (!list.is_array()) return out;
  for (const Json& e : list.as_array())
    if (e.is_object()) out.push_back(&e);
  return out;
}

// With both keys blank the result is an empty string rather than null; relaySyncAttentionTime
// takes that as no time at all.
Json summaryFirstNonBlank(const Json& entry, std::string_view a, std::string_view b) {
  std::string v = relayString(member(entry, a));
  if (v.empty()) v = relayString(member(entry, b));
  return v;
}

Json summaryTextOrNull(const Json& v) {
  std::string s = relayString(v);
  return s.empty() ? Json() : Json(std::move(s));
}

}  // namespace

bool relaySyncHasTransientReason(const std::vector<std::string>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return transientReason(r); });
}

// No value means the time is unknown, which the staleness check must not take for old.
std::optional<frame::UtcTime> relaySyncAttentionTime(const Json& value) {
  const std::string s = relayString(value);
  if (s.empty()) return std::nullopt;
  return frame::explorerParseDBTime(s);
}

// True only when at least one time was found and none lies within the window; lag without any
// usable time is therefore not stale. With now at 12:00 and 30 min the cut-off is 11:30: times of
// 11:10 and 11:45 give false, 11:10 alone gives true.
bool relaySyncTransientStale(const JsonRows& matrixRows, const Json& checksums, frame::UtcTime now,
                             std::chrono::nanoseconds maxAge) {
  if (maxAge <= std::chrono::nanoseconds::zero()) maxAge = kRelaySyncAttentionWindow;
  const frame::UtcTime cutoff = now - maxAge;
  bool found = false, fresh = false;
  auto consider = [&](const Json& v) {
    if (auto t = relaySyncAttentionTime(v)) {
      found = true;
      // A time exactly on the cut-off still counts as fresh, and one fresh time outweighs any
      // number of old ones.
      if (*t >= cutoff) fresh = true;
    }
  };
  for (const Json& r : matrixRows) {
    // Any one of the three signs is enough. Rows without them are left out, because the recent
    // time of a healthy row would otherwise hide an old lag.
    if (asciiLower(relayString(member(r, "status"))) == "lagging" || relayInt(member(r, "pending_events")) > 0 ||
        relayInt(member(r, "lag_events")) > 0)
      consider(member(r, "updated_at"));
  }
  const std::vector<const Json*> domains = summaryDictionaries(member(checksums, "domains"));
  // Domain entries decide when there are some. The flat rows are a fallback for a document without
  // them, and there the overall status stands in for the missing status per domain.
  if (!domains.empty()) {
    for (const Json* d : domains) {
      if (asciiLower(relayString(member(*d, "status"))) != "mismatch") continue;
      // A mismatch is as old as its start: the rows' own times are those of
      // the latest recomputation, which a lasting fork renews every cycle.
      if (const Json& since = member(*d, "mismatch_since"); relaySyncAttentionTime(since)) {
        consider(since);
        continue;
      }
      // Without a usable start, the peers' own times must do, and a single recent one makes the
      // mismatch count as fresh.
      const Json& peers = member(*d, "peers");
      if (!peers.is_array()) continue;
      for (const Json& p : peers.as_array()) consider(summaryFirstNonBlank(p, "max_updated_at", "calculated_at"));
    }
  } else if (asciiLower(relayString(member(checksums, "overall_status"))) == "mismatch") {
    const Json& rows = member(checksums, "rows");
    if (rows.is_array())
      for (const Json& r : rows.as_array()) consider(summaryFirstNonBlank(r, "max_updated_at", "calculated_at"));
  }
  return found && !fresh;
}

// Blank reasons are ignored. The first lasting reason settles the answer, wherever it stands in
// the list; the rows and checksums are looked at only when the reasons are purely transient. An
// empty list needs no attention.
bool relaySyncOperatorNeedsAttentionAt(const std::vector<std::string>& reasons, const JsonRows& matrixRows,
                                       const Json& checksums, frame::UtcTime now) {
  bool transient = false;
  for (const auto& r : reasons) {
    if (frame::trimSpace(r).empty()) continue;
    if (!transientReason(r)) return true;
    transient = true;
  }
  if (!transient) return false;
  return relaySyncTransientStale(matrixRows, checksums, now, kRelaySyncAttentionWindow);
}

bool relaySyncOperatorNeedsAttention(const std::vector<std::string>& reasons, const JsonRows& matrixRows,
                                     const Json& checksums) {
  return relaySyncOperatorNeedsAttentionAt(reasons, matrixRows, checksums,
                                           std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now()));
}

// A code without a text comes back trimmed as its own problem with an empty action, so an
// unfamiliar code still reaches the operator. relay_queue_pending, for one, is shown this way.
std::pair<std::string, std::string> relayOperatorReasonText(std::string_view reason) {
  const std::string_view r = frame::trimSpace(reason);
  const std::string upgrade = "Обновить Ferro/Corvid до одной версии через apt/.deb";
  if (summaryWordIn(r, {"version_unknown", "package_version_unknown", "protocol_version_unknown",
                        "crypto_profile_unknown"}))
    return {"Одна из Relay-нод не отдаёт version/package/protocol", upgrade};
  if (r == "schema_version_unknown") return {"Одна из Relay-нод не отдаёт schema_version", upgrade};
  if (summaryWordIn(r, {"version_mismatch", "package_version_mismatch", "protocol_version_mismatch",
                        "crypto_profile_mismatch"}))
    return {"Relay-ноды на разных версиях или протоколах", "Привести обе Relay-ноды к одному commit/package"};
  if (r == "schema_version_mismatch")
    return {"Relay-ноды на разных версиях sync schema", "Обновить обе Relay-ноды одним .deb и дождаться sync worker"};
  if (r == "failed_sync_events" || r == "relay_failures_or_conflicts")
    return {"Есть failed sync events или конфликты", "Проверить relay_sync_events и conflicts"};
  if (r == "peer_verify_failed")
    return {"peer verify failed", "Остановить приёмку и проверить version/protocol mismatch"};
  if (r == "peer_verify_unknown") return {"peer verify не подтверждён", "Повторить /peer/verify в обе стороны"};
  if (r == "pending_sync_events")
    return {"Есть pending sync events", "Дождаться догонки relay_sync_events и повторить checksum"};
  if (r == "node_not_bootstrapped")
    return {"Одна из Relay-нод не прошла первичный bootstrap",
            "Запустить bootstrap пустой Relay-ноды от наполненной ноды и проверить checksums"};
  if (r == "update_status_unknown" || r == "update_status_warning")
    return {"Release manifest/packages не подтверждены", "Опубликовать " + relayPackageChannelHost() + " без 404"};
  if (summaryWordIn(r, {"matrix_status_pending", "matrix_status_unknown", "matrix_status_warning"}))
    return {"Матрица синхронизации ещё не готова", "Дождаться sync worker и проверить /network/relay/sync/matrix"};
  if (summaryWordIn(r, {"checksum_status_pending", "checksum_status_unknown", "checksum_status_warning"}))
    return {"Checksums ещё не готовы", "Дождаться relay_sync_checksums rows"};
  if (r == "checksum_status_syncing")
    return {"Relay догоняет checksum", "Подождать ближайший sync tick и повторить /network/relay/sync/checksums"};
  return {std::string(r), ""};
}

// One entry per row, in the same order. A missing status or peer_verify reads "unknown", whereas
// missing version fields become null; base_url is passed on as it stands.
Json relayOperatorNodes(const JsonRows& relayRows) {
  Json out = Json::array();
  for (const Json& r : relayRows) {
    std::string name;
    // The first key that has text names the node; a row with none of them is still listed, under
    // an empty name.
    for (std::string_view key : {"name", "peer_id", "base_url"}) {
      name = relayString(member(r, key));
      if (!name.empty()) break;
    }
    std::string status = relayString(member(r, "status"));
    std::string verify = relayString(member(r, "peer_verify"));
    out.push_back(Json::obj({{"name", name},
                             {"base_url", member(r, "base_url")},
                             {"status", status.empty() ? "unknown" : status},
                             {"version", summaryTextOrNull(member(r, "version"))},
                             {"package_version", summaryTextOrNull(member(r, "package_version"))},
                             {"protocol_version", summaryTextOrNull(member(r, "protocol_version"))},
                             {"crypto_profile", summaryTextOrNull(member(r, "crypto_profile"))},
                             {"peer_verify", verify.empty() ? "unknown" : verify}}));
  }
  return out;
}

relayOperatorSummary relayBuildOperatorSummary(std::string_view dataSyncStatus,
                                               const std::vector<std::string>& reasons, const JsonRows& relayRows,
                                               const Json& checksums, const JsonRows& matrixRows) {
  std::string working = asciiLower(dataSyncStatus);
  // An empty status counts as "warning", which still allows the in-progress headline further down.
  if (working.empty()) working = "warning";
  const bool attention = relaySyncOperatorNeedsAttention(reasons, matrixRows, checksums);
  relayOperatorSummary s;
  s.nodes = relayOperatorNodes(relayRows);
  s.headline = "Синхронизация подтверждена";
  for (const auto& r : reasons) {
    // Without attention, the non-blank reasons are all transient, as a lasting one would have
    // raised it. This skip then drops them, and a blank one yields empty strings that
    // summaryAddOnce rejects. So blockingReasons can only fill when attention is set.
    if (!attention && transientReason(r)) continue;
    auto [problem, action] = relayOperatorReasonText(r);
    summaryAddOnce(s.blockingReasons, problem);
    summaryAddOnce(s.nextActions, action);
  }
  // Covers a matrix that is not synced although no reason code said so. The action is word for
  // word that of the matrix_status codes, so it is not listed twice.
  if (attention && relayMatrixStatus(matrixRows) != "synced") {
    summaryAddOnce(s.blockingReasons, "Матрица синхронизации не подтверждена");
    summaryAddOnce(s.nextActions, "Дождаться sync worker и проверить /network/relay/sync/matrix");
  }
  const std::string checksum = asciiLower(relayString(member(checksums, "overall_status")));
  const bool syncing = relayStringSliceContains(reasons, "checksum_status_syncing");
  // An absent overall status adds nothing here. A mismatch during a checksum sync reuses the texts
  // of checksum_status_syncing, which summaryAddOnce folds into the lines already there.
  if (attention && !checksum.empty() && checksum != "match") {
    if (checksum == "mismatch" && syncing) {
      summaryAddOnce(s.blockingReasons, "Relay догоняет checksum");
      summaryAddOnce(s.nextActions, "Подождать ближайший sync tick и повторить /network/relay/sync/checksums");
    } else {
      summaryAddOnce(s.blockingReasons, "Checksums по доменам данных не подтверждены");
      summaryAddOnce(s.nextActions, "Дождаться checksum worker и проверить /network/relay/sync/checksums");
    }
  }
  // Blocking reasons overrule an "ok". For example, "ok" with a stale checksum_status_syncing
  // becomes "warning", and as syncing is set the headline says that the sync is in progress; any
  // other reason alone gives the unconfirmed headline.
  if (!s.blockingReasons.empty()) {
    if (working == "ok") working = "warning";
    s.headline = working == "warning" && syncing ? "Синхронизация идёт" : "Синхронизация не подтверждена";
  }
  if (working == "broken") s.headline = "Синхронизация сломана";
  // Reasons that were held back must not read as a confirmed sync. With no transient reason the
  // headline chosen above stays.
  if (s.blockingReasons.empty() && !attention && relaySyncHasTransientReason(reasons))
    s.headline = "Синхронизация идёт";
  return s;
}

}  // namespace meshd::observability
