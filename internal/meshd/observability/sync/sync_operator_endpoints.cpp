/*
 * Takes reconcile requests and results from relays and records them in relay_reconcile_runs, one
 * row per run id. Both routes share handleReconcile, which identifies the caller, settles the run
 * id and dry-run flag, checks the peer's rate and only then writes. A request and its later result
 * meet in the same row through the run id, each updating its own columns. A request is also
 * answered with the checksum domains that disagree, whether or not it was recorded.
 */
#include "meshd/observability/sync/sync_operator_endpoints.h"

#include <chrono>
#include <optional>

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync/sync_operator.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace meshd::observability {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The peer a run is recorded under: the proven peer, or for this host's own
// tools the peer label its header names.
std::optional<std::string> reconcileRequester(const replication::relaySyncCaller& caller, const Request& req) {
  // A remote caller is recorded under its proven id; a name in its header is not consulted.
  if (!caller.local()) return caller.peerID;
  // Only a local caller gets here, so the name serves as a label for the record; without one the
  // request is refused with 401.
  frame::RelayPeer named = frame::relayPeerID(req, [](const Request&, std::string_view) { return true; });
  std::string id(frame::trimSpace(named.id));
  if (!named.found || id.empty()) return std::nullopt;
  return id;
}

// Whether the peer has written its share of records in the last minute.
platform::Result<bool> reconcileRateExceeded(frame::App& app, const platform::Context& ctx, std::string_view peer) {
  auto* pool = app.hotPool();
  // Without a pool persistRelayReconcileRun writes nothing either, so there is no rate to limit.
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // The peer counts both as requester and as reporter, so the two routes draw on one allowance.
  auto rows = conn->query(ctx,
                          "SELECT count(*)::bigint FROM relay_reconcile_runs WHERE updated_at > now() - interval"
                          " '1 minute' AND (requested_by_peer_id = $1 OR reported_by_peer_id = $1)",
                          {peer});
  if (!rows) return platform::fail(std::move(rows.error()));
  // The count is taken before the new write, so with a limit of 30 the thirtieth record passes and
  // the next is refused.
  return !rows->empty() && (*rows)[0].get<int64_t>(0).value_or(0) >= relaySyncReconcileRateLimit();
}

// The flag result tells the two routes apart: true for a finished run being reported, false for a
// request to start one.
void handleReconcile(frame::App& app, ResponseWriter& w, const Request& req, const Json& body,
                     frame::Instant start, bool result) {
  const platform::Context ctx = platform::Context().with_timeout(2s);
  auto caller = replication::relaySyncOperatorCaller(app, ctx, req);
  if (!caller)
    return replication::writeRelaySyncError(w, 403, "RELAY_SYNC_PEER_REQUIRED",
                                            "Only a relay that proves it is a sync peer of this node may do this.",
                                            start);
  auto peer = reconcileRequester(*caller, req);
  if (!peer)
    return replication::writeRelaySyncError(w, 401, "RELAY_SYNC_PEER_REQUIRED", "Peer identity header is required.",
                                            start);
  const std::string runID = relaySyncReconcileRunID(body);
  // A result ignores the body's "dry_run" and is passed on as a dry run; the value is neither
  // logged nor returned for it.
  const bool dryRun = result ? true : relaySyncReconcileDryRun(body);
  std::string status = "accepted";
  if (result) {
    status = frame::trimSpace(frame::valueToLegacyString(frame::member(body, "status")));
    if (status.empty()) status = "reported";
  }
  // The outer test is for a failed query, answered with 500; the inner value says whether the
  // limit was reached, answered with 429. A dry-run request passes this check as well, though it
  // writes nothing.
  if (auto over = reconcileRateExceeded(app, ctx, *peer); !over) {
    return replication::writeRelaySyncError(w, 500, "RELAY_SYNC_RECONCILE_FAILED", over.error().message(), start);
  } else if (*over) {
    return replication::writeRelaySyncError(w, 429, "RELAY_SYNC_RECONCILE_RATE_LIMITED",
                                            "Too many reconcile records from this peer; try again later.", start);
  }
  // A dry-run request only reports what a run would start from, the domains
  // on which the relays disagree; it records nothing.
  const bool record = result || !dryRun;
  // Stays at its default when nothing is recorded, so a dry run answers with "persisted" false.
  relayReconcilePersisted saved;
  if (record) {
    saved = persistRelayReconcileRun(app, ctx, runID, *peer, dryRun, body, status, result);
    if (saved.error)
      return replication::writeRelaySyncError(w, 500, "RELAY_SYNC_RECONCILE_FAILED", saved.error->message(),
                                              start);
  }
  platform::log::info(!record  ? "relay reconcile dry run answered"
                      : result ? "relay reconcile result recorded"
                               : "relay reconcile request recorded",
                      {{"run_id", runID}, {"peer_id", *peer}, {"status", status}, {"by", caller->label()}});
  Json out = Json::obj({{"ok", true}, {"run_id", runID}, {"peer_id", *peer}, {"persisted", saved.persisted},
                        {"status", status}});
  // Only a request gets the dry-run flag and the mismatched domains; a result already describes
  // the outcome.
  if (!result) {
    out.set("dry_run", dryRun);
    Json domains = Json::array();
    for (auto& d : relayChecksumMismatchedDomains(app, ctx)) domains.push_back(std::move(d));
    out.set("mismatched_domains", std::move(domains));
  }
  frame::writeJSON(w, 202, out, start);
}

}  // namespace

int64_t relaySyncReconcileRateLimit() {
  return frame::envPositiveInt("RELAY_SYNC_RECONCILE_RATE_LIMIT", 30);
}

// A run id that is present but blank is treated as absent.
std::string relaySyncReconcileRunID(const Json& body) {
  if (const Json* v = body.find("run_id")) {
    std::string id(frame::trimSpace(frame::valueToLegacyString(*v)));
    if (!id.empty()) return id;
  }
  // Derived from the body, so sending the same body again yields the same id and updates the
  // existing row instead of adding one.
  auto id = frame::stablePayloadID("reconcile", body);
  return id ? *id : "reconcile_unhashable";
}

// Leans towards the dry run: a missing flag, a number, null or an unlisted text all mean true. The
// spellings must match exactly, so "fAlSe" or a padded "false" still gives a dry run.
bool relaySyncReconcileDryRun(const Json& body) {
  const Json* v = body.find("dry_run");
  if (!v) return true;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) {
    const std::string& s = v->as_string();
    return !(s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False");
  }
  return true;
}

// Upserts the run by its id, with separate statements for a request and a result so that neither
// overwrites what belongs to the other.
relayReconcilePersisted persistRelayReconcileRun(frame::App& app, const platform::Context& ctx, std::string_view runID,
                                                 std::string_view peerID, bool dryRun, const Json& body,
                                                 std::string_view status, bool finished) {
  auto* pool = app.hotPool();
  if (!pool) return {};
  const platform::Context write = ctx.with_timeout(1s);
  // Serialized before a connection is taken, so a body that cannot be written out does not occupy
  // one.
  auto summary = platform::json::dump(body);
  if (!summary) return {false, summary.error()};
  auto conn = pool->acquire(write);
  if (!conn) return {false, conn.error()};
  platform::Result<int64_t> done;
  // A repeated request refreshes requester, flag, status and summary, but leaves the reporter,
  // finish time and last error of an earlier result in place.
  if (!finished) {
    done = conn->exec(write,
                      "INSERT INTO relay_reconcile_runs (run_id, requested_by_peer_id, dry_run, status, summary_json)"
                      " VALUES ($1, $2, $3, $4, $5::jsonb) ON CONFLICT (run_id) DO UPDATE SET"
                      " requested_by_peer_id = EXCLUDED.requested_by_peer_id, dry_run = EXCLUDED.dry_run,"
                      " status = EXCLUDED.status, summary_json = EXCLUDED.summary_json, updated_at = now()",
                      {runID, peerID, dryRun, status, *summary});
  } else {
    std::string lastError(frame::trimSpace(frame::valueToLegacyString(frame::member(body, "last_error"))));
    // A result may arrive without a recorded request; the peer is then entered as both requester
    // and reporter. If the row exists, its requester and dry-run flag are kept. An empty error
    // becomes NULL, so a later clean result clears an earlier error.
    done = conn->exec(
        write,
        "INSERT INTO relay_reconcile_runs (run_id, requested_by_peer_id, reported_by_peer_id, dry_run, status,"
        " summary_json, finished_at, last_error) VALUES ($1, $2, $2, true, $3, $4::jsonb, now(), NULLIF($5, ''))"
        " ON CONFLICT (run_id) DO UPDATE SET reported_by_peer_id = EXCLUDED.reported_by_peer_id,"
        " status = EXCLUDED.status, summary_json = EXCLUDED.summary_json, finished_at = now(),"
        " last_error = EXCLUDED.last_error, updated_at = now()",
        {runID, peerID, status, *summary, lastError});
  }
  if (!done) return {false, done.error()};
  return {true, std::nullopt};
}

void registerReconcileHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/sync/reconcile-request",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& body, frame::Instant start,
               const frame::RouteSpec&) { handleReconcile(app, w, req, body, start, false); });
  table.set("/network/relay/sync/reconcile-result",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& body, frame::Instant start,
               const frame::RouteSpec&) { handleReconcile(app, w, req, body, start, true); });
}

}  // namespace meshd::observability
