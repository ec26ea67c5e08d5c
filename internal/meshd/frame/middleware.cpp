/*
 * Builds the request handler by nesting its steps around the router. The request id and the
 * status-tracking writer come first, then the optional gzip writer, and inside both the in-flight
 * count, recovery, CORS and admission. Exceptions stop at the recovery step, so the code after it
 * can still close the gzip stream and write the log line. Response headers have to be set before
 * the status is written, hence the id, Vary and CORS headers come ahead of admission and routing.
 */
#include "meshd/frame/middleware.h"

#include <algorithm>
#include <exception>

#include "meshd/frame/answers.h"
#include "meshd/frame/env.h"
#include "meshd/frame/response_writers.h"
#include "meshd/frame/text.h"
#include "platform/log/log.h"

namespace meshd::frame {

namespace http = platform::http;
using platform::json::Json;

namespace {

// A browser sends a custom cross-origin request header only if the preflight answer names it, so a
// new one has to be added here.
constexpr std::string_view kAllowHeaders =
    "Authorization, Content-Type, Accept, Origin, X-Requested-With, X-Api-Key, X-Sign, X-Sign-Relay, "
    "X-Orvek-Peer-Id, X-Orvek-Peer-Signature, X-Orvek-Peer-Timestamp, X-Client-Time, X-Trace-Id, Cache-Control, "
    "Pragma, Expires, If-None-Match, If-Modified-Since";
// Scripts on another origin can read only the response headers named here, besides the few that
// CORS exposes by default.
constexpr std::string_view kExposeHeaders =
    "X-Execution-Time, Server-Timing, X-Relay-Request-Id, X-Meshd, X-Relay-Handled-By, X-Meshd-Canary, "
    "X-Meshd-Route, X-Meshd-Route-State, X-Meshd-Fast-Path, X-Meshd-Fast-Path-Reason, X-Meshd-DB-Issue-Fast-Ms, "
    "X-Meshd-SQL-Count, X-Meshd-SQL-Rows, X-Meshd-PQ-Count, X-Meshd-Materializer-Lag-Ms, X-Meshd-PQ-Cache, "
    "X-Relay-Cache, X-Relay-Snapshot-Age-Ms, X-Meshd-Execution-Time, X-Meshd-Stages, X-Meshd-Queue-Ms, "
    "X-Meshd-Handler-Ms, X-Meshd-DB-Pool-Wait-Ms, X-Meshd-Response-Write-Ms, X-Meshd-Stage-Sum-Ms, "
    "X-Meshd-Missing-Ms, X-Meshd-Intentional-Wait-Ms, X-Meshd-Fallback, X-Meshd-Fallback-Reason, "
    "X-Meshd-Admission, X-Meshd-Admission-Class, X-Meshd-Admission-Wait-Ms, X-Meshd-Overload-Reason, "
    "X-Relay-Drain, X-Orvek-Runtime, X-Orvek-Backend, X-Orvek-Route-Mode";

// Works in one pass, so the ampersand of an entity just written is not escaped again: x=1&y=2
// becomes x=1&amp;y=2.
void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

void writePlain(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(body);
}

void route(const NodeRouter& router, http::Request& req, http::ResponseWriter& w) {
  auto m = router.match(req.method, req.path);
  switch (m.outcome) {
    case NodeRouter::Outcome::Found: (*m.handler)(req, w); return;
    case NodeRouter::Outcome::Redirect: {
      std::string location = m.location;
      // The match is made on the path alone, so the query is put back here; otherwise a redirected
      // request would lose its parameters.
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      w.headers().set("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        w.headers().set("Content-Type", "text/html; charset=utf-8");
        w.write_header(301);
        std::string body = "<a href=\"";
        // The link sits in a quoted attribute and the query may hold quotes or angle brackets, so
        // the body takes the escaped form while the Location header keeps the raw one.
        appendHTMLEscaped(body, location);
        body += "\">Moved Permanently</a>.\n\n";
        w.write(body);
      } else {
        w.write_header(301);
      }
      return;
    }
    case NodeRouter::Outcome::MethodNotAllowed:
      w.headers().set("Allow", m.allow);
      writePlain(w, 405, "Method Not Allowed\n");
      return;
    case NodeRouter::Outcome::NotFound: writePlainNotFound(w); return;
  }
}

void setCORS(http::Request& req, http::ResponseWriter& w) {
  auto& h = w.headers();
  const std::string* rawOrigin = req.headers.find("Origin");
  std::string_view origin = rawOrigin ? trimSpace(*rawOrigin) : std::string_view();
  bool listed = false;
  if (!origin.empty()) {
    auto allowed = envCSV("RELAY_CORS_ALLOWED_ORIGINS");
    listed = std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
  }
  // Browsers refuse credentials together with a wildcard origin, so a listed origin is echoed by
  // name and others get the star without the credentials header.
  if (listed) {
    h.set("Access-Control-Allow-Origin", origin);
    h.set("Access-Control-Allow-Credentials", "true");
  } else {
    h.set("Access-Control-Allow-Origin", "*");
  }
  // Uses add, not set, to keep a Vary value that is already there, such as the one from the gzip
  // branch.
  if (!origin.empty()) h.add("Vary", "Origin");
  h.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", kAllowHeaders);
  h.set("Access-Control-Expose-Headers", kExposeHeaders);
  h.set("Access-Control-Max-Age", "31536000");
}

}  // namespace

void writePlainNotFound(http::ResponseWriter& w) { writePlain(w, 404, "404 page not found\n"); }

// The handler keeps its own share of the router but only a reference to app, so app must outlive
// it.
http::Handler buildMiddlewareChain(App& app, std::shared_ptr<const NodeRouter> router, AdmissionFn admission) {
  return [&app, router = std::move(router), admission = std::move(admission)](http::Request& req,
                                                                              http::ResponseWriter& out) {
    // Request log (outermost).
    const Instant start = std::chrono::steady_clock::now();
    std::string requestID = relayRequestID(req);
    out.headers().set("X-Relay-Request-Id", requestID);
    trackingResponseWriter tracked(out);

    auto inner = [&](http::ResponseWriter& w) {
      // In-flight count: the control endpoints never count themselves.
      bool counted = !req.path.starts_with("/internal/");
      if (counted) app.inflight.fetch_add(1, std::memory_order_acq_rel);
      // Declared outside the try block, so the count drops only after a recovery answer has been
      // written, and on every way out, the early OPTIONS return included.
      struct Uncount {
        App& app;
        bool on;
        ~Uncount() {
          if (on) app.inflight.fetch_sub(1, std::memory_order_acq_rel);
        }
      } uncount{app, counted};

      // Recovery.
      try {
        setCORS(req, w);
        // Preflights are answered for any path before admission and routing, so they take no slot
        // and need no route.
        if (req.method == "OPTIONS") {
          w.write_header(204);
          return;
        }
        if (admission) {
          admission(app, req, w, [&] { route(*router, req, w); });
        } else {
          route(*router, req, w);
        }
      } catch (const std::exception& e) {
        platform::log::error("meshd panic", {{"panic", e.what()}, {"stack", "(not available)"}});
        // A status already sent cannot be changed, so in that case the failure is only logged.
        if (!w.wrote_header()) writeJSON(w, 500, Json::obj({{"error", "internal server error"}}), start);
      } catch (...) {
        platform::log::error("meshd panic", {{"panic", "unknown failure"}, {"stack", "(not available)"}});
        if (!w.wrote_header()) writeJSON(w, 500, Json::obj({{"error", "internal server error"}}), start);
      }
    };

    if (requestAcceptsGzip(req)) {
      tracked.headers().add("Vary", "Accept-Encoding");
      gzipResponseWriter gz(tracked);
      inner(gz);
      // Has to run before the status is read below, so that anything the gzip writer still holds
      // reaches the tracked writer first.
      gz.close();
    } else {
      inner(tracked);
    }

    int status = tracked.status();
    auto level = relayRequestLogLevel(status);
    if (platform::log::enabled(level)) {
      double elapsed = elapsedMS(start);
      platform::log::write(level, level == platform::log::Level::Error ? "meshd request failed" : "meshd request",
                           {{"request_id", requestID},
                            {"method", req.method},
                            {"path", req.decoded_path},
                            {"status", status},
                            {"elapsed_ms", elapsed}});
    }
  };
}

}  // namespace meshd::frame
