/*
 * Takes a request for a registered route through a fixed chain of checks and hands it to the bound
 * handler when no check has answered first. Draining is tested before the response is wrapped and
 * tagged; method, body, envelope, early rejection, disabled state and fixed answers follow in that
 * order. A step that answers returns at once, so later steps can rely on the earlier ones having
 * passed. One start time is carried through to the replies and the metrics.
 */
#include "meshd/frame/dispatcher.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/response_writers.h"
#include "meshd/frame/route_metrics.h"

namespace meshd::frame {

using platform::json::Json;

std::string_view routePoolClass(std::string_view p) {
  // Plain prefix tests: "/network/nodes" has no final slash and so also covers longer names, while
  // "/network/relay" without its slash falls through to "hot_api".
  if (p.starts_with("/network/relay/") || p.starts_with("/network/node/") || p.starts_with("/network/nodes") ||
      p.starts_with("/host/keep-alive"))
    return "sync";
  return "hot_api";
}

namespace {

// Rows whose answer never depends on a handler: any read below /block/ other
// than the availability read, and the raw SQL sync that replication retired.
bool answerFixedRow(platform::http::ResponseWriter& w, const platform::http::Request& req,
                    const RouteSpec& row, Instant start) {
  if (row.Path == "/block/*") {
    // False sends the request on to the bound handler: /block/7/availability passes, /block/7 gets
    // the 404.
    if (req.decoded_path.ends_with("/availability")) return false;
    writeJSON(w, 404, Json::obj({{"ok", false}, {"error", "unknown block read endpoint"}}), start);
    return true;
  }
  if (row.Path == "/sync/validate") {
    // The error reply of the sync routes, with their three flags.
    writeJSON(
        w, 410,
        Json::obj(
            {{"ok", false},
             {"legacy_php_fallback", false},
             {"apply_enabled", true},
             {"event_sync", true},
             {"raw_sql_public", false},
             {"error",
              Json::obj({{"code", "RELAY_SYNC_RAW_SQL_DISABLED"},
                         {"message", "Legacy raw SQL sync is disabled; use event relay sync endpoints."}})}}),
        start);
    return true;
  }
  return false;
}

}  // namespace

void handleHotRoute(App& app, platform::http::ResponseWriter& out, platform::http::Request& req,
                    const RouteSpec& row, const RouteHandler* bound) {
  // A request whose read began before its chain ran is timed from then.
  const InlinePass* pass = inlinePass(req);
  const Instant start =
      pass && pass->startedAt != Instant{} ? pass->startedAt : std::chrono::steady_clock::now();
  // Answers through out, before the tracking writer and Completion exist, so a drained request
  // gets no route headers and no record from Completion.
  if (app.isDraining()) {
    out.headers().set("X-Relay-Drain", "1");
    writeJSON(out, 503,
              Json::obj({{"ok", false},
                         {"status", "draining"},
                         {"error", "relay is draining"},
                         {"service", "meshd"},
                         {"drain", app.drainSnapshot()}}),
              start);
    return;
  }
  trackingResponseWriter w(out);
  // Route metrics are recorded here when the handler returns, also after a failure.
  struct Completion {
    App& app;
    const RouteSpec& row;
    std::string_view method;
    trackingResponseWriter& w;
    Instant start;
    // Runs on every return below and during unwinding. completion is declared after w and so
    // destroyed before it, which keeps the reference to w valid here.
    ~Completion() { recordRouteCompletion(app, row, method, w, start); }
  } completion{app, row, req.method, w, start};

  auto& h = w.headers();
  h.set("X-Meshd-Route-State", row.State);
  h.set("X-Meshd-Route", row.Path);
  h.set("X-Meshd-Pool-Class", routePoolClass(row.Path));

  // A GET row also accepts HEAD; a POST to it gets 405 before the body is decoded.
  if (!(req.method == row.Method || (row.Method == "GET" && req.method == "HEAD"))) {
    writeJSON(w, 405, Json::obj({{"error", "method not allowed"}}), start);
    return;
  }
  auto payload = decodeRoutePayload(req, app.cfg.HTTP.MaxBodyBytes);
  if (!payload) {
    writeJSON(w, isBodyTooLarge(payload.error()) ? 413 : 400, Json::obj({{"error", payload.error().message()}}),
              start);
    return;
  }
  if (auto refused = validateRouteEnvelope(*payload, row)) {
    writeJSON(w, 400, *refused, start);
    return;
  }
  // The hook sees the decoded payload and the row path; when it returns true, nothing more is
  // written here.
  if (app.earlyReject && app.earlyReject(app, w, row.Path, *payload, start)) return;
  // Must stay ahead of the handler call, or a disabled row with a bound handler would still run
  // it.
  if (row.State == "disabled") {
    handleDisabledRoute(w, start, row);
    return;
  }
  if (answerFixedRow(w, req, row, start)) return;
  if (bound) {
    (*bound)(app, w, req, *payload, start, row);
    return;
  }
  writeRouteNotImplemented(w, row, start);
}

void writeRouteNotImplemented(platform::http::ResponseWriter& w, const RouteSpec& row, Instant start) {
  writeJSON(w, 501,
            Json::obj({{"error", "meshd route is registered but the business handler is not implemented yet"},
                       {"route", row.Path},
                       {"route_state", row.State},
                       {"canary_safe", row.State == "stub"},
                       {"shadow_ready", true}}),
            start);
}

}  // namespace meshd::frame
