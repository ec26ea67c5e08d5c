/*
 * Turns cursors stored in relay_sync_cursors into one graded row per directed relay pair, and
 * folds those rows into a single status for the matrix route. relaySyncMatrixRows asks for the
 * sync peers, keeps the cursors whose two ends are both active and grades each from its counters
 * and last error. The text functions then derive a reason from the error or status, and the
 * operator's advice from that reason. When no cursor is kept, the same peer list supplies
 * placeholder rows instead.
 */
#include "meshd/observability/sync/sync_matrix.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/replication/sync_log.h"

namespace meshd::observability {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// Trims and lowercases so words compare without regard to case; the cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string lowerTrim(std::string_view s) {
  std::string out(frame::trimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rank 0 takes in whatever neither list holds, so "synced", an empty text and an unfamiliar word
// all count as harmless and cannot worsen a total.
int textRank(std::string_view word) {
  const std::string w = lowerTrim(word);
  for (std::string_view s : {"pending", "unknown", "warning", "lagging", "stale", "foundation_only"})
    if (w == s) return 1;
  for (std::string_view s : {"broken", "mismatch", "failed", "error", "blocked"})
    if (w == s) return 2;
  return 0;
}

Json trimmedOrNull(std::string_view s) {
  const std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(std::string(t));
}

}  // namespace

// The comparison is strict, so on a tie the first word stays: "Lagging" followed by "pending",
// both rank 1, gives "Lagging" in its original spelling.
std::string relayWorstTextStatus(std::string_view a, std::string_view b) {
  return std::string(textRank(b) > textRank(a) ? b : a);
}

std::string relayMatrixStatus(const std::vector<Json>& rows) {
  if (rows.empty()) return "unknown";
  std::string status = "synced";
  for (const Json& row : rows) {
    // A row whose status is missing or not a string becomes an empty word, which ranks 0 and
    // leaves the total as it was.
    const Json* s = row.find("status");
    const std::string word =
        s && s->is_string() ? std::string(frame::trimSpace(s->as_string())) : std::string();
    status = relayWorstTextStatus(status, word);
  }
  return status;
}

// Compares the whole trimmed text, not a part of it: " SYNC_LAG_DETECTED " matches, while the same
// word with a detail appended does not and counts as a real error.
bool relayCursorLastErrorIsLagOnly(std::string_view lastError) {
  const std::string e = lowerTrim(lastError);
  return e == "sync_lag_detected" || e == "event_count_mismatch";
}

// A non-blank error decides the reason alone; the status is consulted only without one. The
// searches are case-sensitive and run in order, so an error naming both a missing endpoint and a
// peer that does not report is given the endpoint reason. An unrecognized error is returned
// trimmed, as its own reason.
std::string relayCursorReason(std::string_view status, std::string_view lastError) {
  const std::string_view err = frame::trimSpace(lastError);
  if (!err.empty()) {
    if (relayCursorLastErrorIsLagOnly(err)) return "sync_lag_detected";
    if (err.find("endpoint_missing") != std::string_view::npos ||
        err.find("HTTP 404") != std::string_view::npos || err.find("HTTP 405") != std::string_view::npos)
      return "target_sync_endpoint_missing_or_unreachable";
    if (err.find("not_reporting_sync_state") != std::string_view::npos)
      return "target_not_reporting_sync_state";
    return std::string(err);
  }
  const std::string s = lowerTrim(status);
  if (s == "synced") return "";
  if (s == "blocked") return "sync_observability_blocked";
  if (s == "lagging") return "sync_lag_detected";
  if (s.empty()) return "unknown";
  return std::string(frame::trimSpace(status));
}

// Works from the reason rather than the raw inputs, so advice and reason cannot disagree. The
// strings compared here must stay equal to those relayCursorReason returns; a changed spelling
// there would fall through to the general advice.
std::string relayCursorNextAction(std::string_view status, std::string_view lastError) {
  const std::string reason = relayCursorReason(status, lastError);
  if (reason.empty()) return "";
  if (reason == "sync_lag_detected") return "Wait for the sync worker or inspect failed relay_sync_events";
  if (reason == "target_not_reporting_sync_state" || reason == "target_sync_endpoint_missing_or_unreachable")
    return "Deploy the current relay package to the target node and rerun the sync worker";
  return "Inspect relay_sync_cursors.last_error and peer reachability";
}

std::vector<Json> relaySyncMatrixRows(frame::App& app, const platform::Context& ctx, int64_t limit) {
  if (limit < 1) limit = 500;
  const std::vector<replication::relaySyncPeer> peers = replication::relaySyncPeersOf(app, ctx, nullptr);
  const std::set<std::string> active = relayActivePeerIDs(peers);
  std::vector<Json> rows;
  // No pool, no table, no connection or a failed query all leave the rows empty, so each ends in
  // the placeholders below instead of an error.
  if (app.hotPool() && frame::explorerTableExists(app, ctx, "relay_sync_cursors")) {
    if (auto conn = app.hotPool()->acquire(ctx)) {
      auto result = conn->query(
          ctx,
          "SELECT source_peer_id, target_peer_id, last_sent_seq, last_acked_seq, last_received_seq,"
          " last_applied_seq, COALESCE(last_wave_id, ''), COALESCE(last_ack_wave_id, ''), lag_events, "
          "lag_seconds,"
          " pending_events, failed_events, retry_count, COALESCE(last_error, ''), updated_at::text"
          " FROM relay_sync_cursors ORDER BY relay_sync_cursors.updated_at DESC LIMIT $1",
          {limit});
      if (result) {
        for (auto row : *result) {
          const std::string source(row.text(0)), target(row.text(1));
          if (!active.contains(std::string(frame::trimSpace(source))) ||
              !active.contains(std::string(frame::trimSpace(target))))
            continue;
          // Sequences in columns 2..5, then lag, lag seconds, pending, failed, retries in 8..12.
          int64_t n[9] = {};
          for (int i = 0; i < 4; ++i) n[i] = row.get<int64_t>(2 + i).value_or(0);
          // Columns 6 and 7 hold the wave ids, hence the offset of 4: n[4] reads column 8 and n[8]
          // reads column 12. A NULL counter counts as 0.
          for (int i = 4; i < 9; ++i) n[i] = row.get<int64_t>(4 + i).value_or(0);
          const std::string lastError(row.text(13));
          std::string status = "synced";
          const bool lagOnly = relayCursorLastErrorIsLagOnly(lastError);
          // Failures are tested before lag, so a cursor with one failed event and three lagging
          // ones is "broken", not "lagging". A lag-only error text does not count as a failure
          // here. Lag seconds and retries are reported in the row but do not affect its status.
          if (n[7] >= 1 || (!frame::trimSpace(lastError).empty() && !lagOnly)) {
            status = lastError.find("endpoint_missing") != std::string::npos ||
                             lastError.find("not_reporting_sync_state") != std::string::npos
                         ? "blocked"
                         : "broken";
          } else if (n[4] > 0 || n[6] > 0 || lagOnly) {
            status = "lagging";
          }
          const auto updated = frame::explorerFormatDBTimestamp(row.text(14));
          rows.push_back(Json::obj({{"source_peer_id", source},
                                    {"target_peer_id", target},
                                    {"status", status},
                                    {"reason", trimmedOrNull(relayCursorReason(status, lastError))},
                                    {"next_action", trimmedOrNull(relayCursorNextAction(status, lastError))},
                                    {"last_sent_seq", n[0]},
                                    {"last_acked_seq", n[1]},
                                    {"last_received_seq", n[2]},
                                    {"last_applied_seq", n[3]},
                                    {"last_wave_id", trimmedOrNull(row.text(6))},
                                    {"last_ack_wave_id", trimmedOrNull(row.text(7))},
                                    {"lag_events", n[4]},
                                    {"lag_seconds", n[5]},
                                    {"pending_events", n[6]},
                                    {"failed_events", n[7]},
                                    {"retry_count", n[8]},
                                    {"last_error", trimmedOrNull(lastError)},
                                    {"updated_at", updated ? Json(*updated) : Json()}}));
        }
      }
    }
  }
  if (!rows.empty()) return rows;
  // Falls back to the id derived from the base URL when a peer carries no id of its own.
  auto idOf = [](const replication::relaySyncPeer& p) {
    std::string id(frame::trimSpace(p.PeerID));
    return id.empty() ? frame::stableRelayPeerID(p.BaseURL) : id;
  };
  for (const auto& s : peers)
    for (const auto& t : peers) {
      const std::string from = idOf(s), to = idOf(t);
      // Drops the pair of a peer with itself, and also two entries that share an id. Two distinct
      // peers give two rows, three give six.
      if (from == to) continue;
      rows.push_back(Json::obj(
          {{"source_peer_id", from},
           {"target_peer_id", to},
           {"status", "blocked"},
           {"reason", "relay_sync_cursors_empty_or_missing"},
           {"next_action",
            "Wait for sync observability worker or deploy the current relay package to both nodes"}}));
    }
  return rows;
}

void registerMatrixHandler(frame::HandlerTable& table) {
  table.set("/network/relay/sync/matrix",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&, const Json&,
               frame::Instant start, const frame::RouteSpec&) {
              const platform::Context ctx = platform::Context().with_timeout(1500ms);
              std::vector<Json> rows = relaySyncMatrixRows(app, ctx, 500);
              Json list = Json::array();
              // Must be computed before the loop below moves the rows into the list; afterwards
              // their "status" could no longer be relied on.
              const std::string status = relayMatrixStatus(rows);
              for (auto& r : rows) list.push_back(std::move(r));
              // Answers 200 whatever the state of the relays; trouble shows only in "status" and
              // in the rows.
              frame::writeJSON(w, 200,
                               Json::obj({{"ok", true},
                                          {"schema", "orvek.relay.sync.matrix.v1"},
                                          {"runtime", "meshd"},
                                          {"raw_sql_public", false},
                                          {"status", status},
                                          {"matrix", std::move(list)}}),
                               start);
            });
}

}  // namespace meshd::observability
