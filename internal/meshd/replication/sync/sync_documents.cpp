// The read-only documents of a relay's place in replication: checkpoint,
// conflicts, legacy table estimate and the well-known relay document.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/metrics/metrics.h"
#include "meshd/registry/lifecycle/resource_metrics.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync/sync_operator.h"

namespace meshd::replication {

using frame::member;
using platform::json::Json;
using namespace std::chrono_literals;

// Starts from a document of defaults and fills in the newest checkpoint row only once it has been
// read in full. Early returns therefore still carry every key, with ready and either reason or
// error telling the cases apart.
Json relaySyncCheckpoint(frame::App& app, const platform::Context& ctx) {
  // The lags and the sync time begin as null, so a reader can tell an unknown lag from a measured
  // lag of 0.
  Json doc = Json::obj({{"last_sync_at", Json()},
                        {"lag_events", Json()},
                        {"lag_seconds", Json()},
                        {"ready", true},
                        {"source", "local"},
                        {"cursor", ""},
                        {"last_event_id", ""},
                        {"table_present", false},
                        {"apply_enabled", true},
                        {"event_sync", true},
                        {"raw_sql_public", false}});
  auto* pool = app.hotPool();
  if (!pool) {
    doc.set("ready", false);
    doc.set("reason", "database_not_configured");
    return doc;
  }
  auto failed = [&] {
    doc.set("ready", false);
    doc.set("error", "checkpoint_lookup_failed");
    return doc;
  };
  auto conn = pool->acquire(ctx);
  if (!conn) return failed();
  auto rows =
      conn->query(ctx,
                  "SELECT COALESCE(cursor_event_id, ''), COALESCE(last_event_id, ''),"
                  " COALESCE(last_sync_at::text, ''), COALESCE(lag_events, 0), COALESCE(lag_seconds, 0)"
                  " FROM relay_sync_checkpoints ORDER BY updated_at DESC LIMIT 1");
  if (!rows) {
    // 42P01 is PostgreSQL's code for an undefined table. That case keeps ready true and is told
    // only by table_present false; other query errors clear ready.
    if (rows.error().sqlstate() == "42P01") return doc;
    return failed();
  }
  // A table without a checkpoint row is answered in the same way as a failed query.
  if (rows->empty()) return failed();
  auto row = (*rows)[0];
  auto lagEvents = row.get<int64_t>(3);
  auto lagSeconds = row.get<int64_t>(4);
  // The query already turns null lags into 0, so a missing value here means the column could not
  // be read. Checking before the first set below keeps half a row out of a failed document.
  if (!lagEvents || !lagSeconds) return failed();
  doc.set("table_present", true);
  doc.set("cursor", std::string(row.text(0)));
  doc.set("last_event_id", std::string(row.text(1)));
  doc.set("lag_events", *lagEvents);
  doc.set("lag_seconds", *lagSeconds);
  // A null time arrives as an empty text, and last_sync_at then stays null rather than becoming
  // "".
  if (!row.text(2).empty()) doc.set("last_sync_at", std::string(row.text(2)));
  return doc;
}

// A missing pool, a failed acquire and a failed query all give an empty array, which the caller
// cannot tell from having no conflicts.
Json relaySyncConflicts(frame::App& app, const platform::Context& ctx) {
  Json out = Json::array();
  auto* pool = app.hotPool();
  if (!pool) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  // The table name in ORDER BY matters: a bare created_at would name the text output column and
  // sort by its text. conflict_id settles ties, so the cut at 50 is stable.
  auto rows =
      conn->query(ctx,
                  "SELECT conflict_id, event_id, entity_type, entity_id, status, reason, created_at::text"
                  " FROM relay_sync_conflicts"
                  " ORDER BY relay_sync_conflicts.created_at DESC, conflict_id LIMIT 50");
  if (!rows) return out;
  // The keys pair with the selected columns by position, so this list, the SELECT and the bound of
  // 7 below must change together.
  static constexpr std::string_view kKeys[] = {"conflict_id", "event_id", "entity_type", "entity_id",
                                               "status",      "reason",   "created_at"};
  for (auto row : *rows) {
    Json entry = Json::object();
    // A null entry doubles as the stop signal: a null reason at c = 5 discards the five values
    // already set, ends the loop and skips the push.
    for (int c = 0; c < 7 && !entry.is_null(); ++c) {
      if (row.is_null(c)) {
        entry = Json();  // a row that cannot be read into seven texts is left out
      } else {
        entry.set(std::string(kKeys[c]), std::string(row.text(c)));
      }
    }
    if (!entry.is_null()) out.push_back(std::move(entry));
  }
  return out;
}

Json legacySyncStats(frame::App& app, const platform::Context& ctx) {
  // Without a pool both keys are still present, as null.
  if (!app.hotPool()) return Json::obj({{"waves_count", Json()}, {"query_log_count", Json()}});
  return Json::obj({{"waves_count", frame::estimatedTableCount(app, ctx, "waves")},
                    {"query_log_count", frame::estimatedTableCount(app, ctx, "query_log")}});
}

Json relayWellKnownDocument(frame::App& app, const platform::http::Request& req) {
  std::string base = frame::configuredRelayBaseURL();
  // The request's address is only a fallback, so a configured base URL wins whatever host the
  // client used.
  if (base.empty()) base = frame::requestRelayBaseURL(req);
  std::string wallet;
  // The lookup is optional and limited to 1200ms on a context of its own; without it wallet_id is
  // an empty string.
  if (app.replication && app.replication->selfWalletID)
    wallet = app.replication->selfWalletID(app, platform::Context().with_timeout(1200ms));
  // Only the copy is trimmed, so a base ending in "//" still gives a status_url with one slash
  // before "network", while base_url keeps its form.
  std::string statusBase = base;
  while (!statusBase.empty() && statusBase.back() == '/') statusBase.pop_back();
  return Json::obj({{"ok", true},
                    {"schema", "orvek.relay.well-known.v1"},
                    {"service", "relay"},
                    {"base_url", base},
                    {"wallet_id", wallet},
                    {"version", app.cfg.Version},
                    {"build", frame::buildInfoPublicMap(app.buildInfo())},
                    {"protocol_version", 3},
                    {"crypto_profile", "qor-pq-v1"},
                    {"sync", Json::obj({{"status_url", statusBase + "/network/relay/sync/status"},
                                        {"apply_enabled", true},
                                        {"event_sync", true},
                                        {"raw_sql_enabled", false}})}});
}

void handleRelayWellKnown(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req) {
  const frame::Instant start = frame::requestStart(req);
  frame::writeJSON(w, 200, relayWellKnownDocument(app, req), start);
}

}  // namespace meshd::replication
