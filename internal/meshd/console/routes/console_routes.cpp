/*
 * Serves the operator console: one handler picks an HTML page by session state, and the JSON API
 * answers under /console/api. API calls enter through handleAdminAPI, which measures them around
 * handleAdminAPIRequest; that one answers the auth routes first, then checks session, CSRF token
 * and method before a section is read. reserveAdminCachedAnswer does its work ahead of the
 * dispatcher: it checks the session with a key already at hand and leaves a reserved hit, which
 * the dispatcher takes in place of its own checks. Headers are set before the status or body is
 * written throughout.
 */
#include "meshd/console/routes/console_routes.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "meshd/console/admin_writer.h"
#include "meshd/console/routes/operator_login.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/routes/section_router.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/docs_version.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/response_writers.h"
#include "meshd/frame/route_metrics.h"
#include "meshd/frame/timefmt.h"

namespace meshd::console {

namespace http = platform::http;

namespace {

// Keeps the set of metric routes bounded, because a path's first segment comes from the client. A
// section left out of this list is counted under "unknown", and the array size has to change along
// with the entries.
constexpr std::array<std::string_view, 17> kMetricLabels = {
    "zk",        "dsr",        "auth",        "load",         "sync",        "money",
    "nodes",     "latency",    "network",     "wallets",      "services",    "dashboard",
    "stats-raw", "relay-sync", "diagnostics", "system-chain", "transactions"};

// The path after /console/api, as the HTTP layer decoded it ("/" for none);
// sections decode identifiers once more.
std::string adminAPISubPath(const http::Request& req) {
  // The decoded path wins; the raw one stands in when the decoded one is empty.
  std::string_view sub =
      req.decoded_path.empty() ? std::string_view(req.path) : std::string_view(req.decoded_path);
  // "/console/api" is 12 characters, so "/console/api/zk/1" becomes "/zk/1" and the bare prefix
  // becomes "/".
  if (sub.starts_with("/console/api")) sub.remove_prefix(12);
  return sub.empty() ? std::string("/") : std::string(sub);
}

// Every call starts a fresh three-second budget, so call it just before the lookup it is meant to
// limit.
platform::Context routesContext() {
  return platform::Context().with_timeout(std::chrono::seconds(3));
}

}  // namespace

// Reduces a path to its first segment: "/console/api/zk/1/" loses the prefix, then its outer
// slashes, and "zk/1" is cut to "zk". The result points at static text and not into the path, so
// it may outlive the argument.
std::string_view adminAPIMetricLabel(std::string_view path) {
  if (path.starts_with("/console/api")) path.remove_prefix(12);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Without a slash, find gives npos and substr keeps the whole remainder.
  path = path.substr(0, path.find('/'));
  if (path.empty()) return "dashboard";
  for (auto l : kMetricLabels)
    if (l == path) return l;
  return "unknown";
}

// The stored handlers keep a reference to app, so app has to outlive the router. The wrapper also
// swaps the arguments: the router passes request then writer, the handlers take writer then
// request.
void registerAdminConsole(frame::App& app, frame::NodeRouter& router) {
  auto bind = [&](std::string_view pattern, void (*fn)(frame::App&, http::ResponseWriter&, http::Request&)) {
    router.add(pattern, [&app, fn](http::Request& r, http::ResponseWriter& w) { fn(app, w, r); });
  };
  bind("GET /console", handleAdminConsoleRedirect);
  bind("GET /console/", handleAdminConsole);
  bind("GET /console/api", handleAdminAPI);
  bind("GET /console/api/", handleAdminAPI);
  bind("POST /console/api/", handleAdminAPI);
}

// Content type and body go out for GET only; other methods get just the status and Location.
void handleAdminConsoleRedirect(frame::App& /*app*/, http::ResponseWriter& w, http::Request& req) {
  w.headers().set("Location", "/console/");
  if (req.method == "GET") w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(302);
  if (req.method == "GET") w.write("<a href=\"/console/\">Found</a>.\n\n");
}

void handleAdminConsole(frame::App& app, http::ResponseWriter& w, http::Request& req) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& path = req.path;
  // "/" is accepted because the login script lands there. Paths under /console/api/ get a plain
  // 404 here, so an API caller isn't handed an HTML page.
  if ((path != "/" && !path.starts_with("/console/")) || path.starts_with("/console/api/")) {
    frame::writePlainNotFound(w);
    return;
  }
  frame::setMeshdStaticHeaders(w);
  auto& h = w.headers();
  h.set("Content-Type", "text/html; charset=utf-8");
  // The same URL yields different pages before and after login, so a stored copy could show the
  // login form to a signed-in operator or the console after logout.
  h.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
  const auto ctx = routesContext();
  auto key = adminSessionSecret(app, ctx);
  std::string_view page;
  int status = 200;
  // A failed lookup and an empty secret are treated alike, before any session check, since there
  // is no key to check one with. The login page, by contrast, goes out with status 200.
  if (!key || key->empty()) {
    page = kConsoleNotConfiguredPage;
    status = 403;
  } else if (adminVerifySessionWithKey(app, req, *key)) {
    page = kConsolePage;
  } else {
    page = kConsoleLoginPage;
  }
  // Headers must precede write_header, so the time covers choosing the page and not sending it.
  h.set("X-Meshd-Execution-Time", fmt::format("{:.2f}ms", frame::elapsedMS(start)));
  w.write_header(status);
  if (req.method != "HEAD") w.write(page);
}

void handleAdminAPI(frame::App& app, http::ResponseWriter& w, http::Request& req) {
  const auto start = std::chrono::steady_clock::now();
  // The wrapper remembers the status the dispatcher writes, which the metric below needs once the
  // answer has gone out.
  frame::trackingResponseWriter tw(w);
  handleAdminAPIRequest(app, tw, req, start);
  if (app.metrics) {
    const std::string route = "/console/api/" + std::string(adminAPIMetricLabel(req.path));
    app.metrics->recordMeshdRequest(route, req.method, tw.status(), false, w.headers(),
                                    frame::elapsedMS(start));
  }
}

bool reserveAdminCachedAnswer(frame::App& app, const http::Request& req, std::any& answer) {
  // The slash in the prefix test keeps out neighbours such as "/console/apix". Returning false
  // from this function is no error to the client: the dispatcher then makes the full checks
  // itself.
  if (req.method != "GET" || !(req.path == "/console/api" || req.path.starts_with("/console/api/")))
    return false;
  // The session check must not need the database, nor the section its loader.
  auto key = adminSessionSecretAtHand(app);
  if (!key || key->empty()) return false;
  auto session = adminVerifySessionWithKey(app, req, *key);
  if (!session) return false;
  const std::string subPath = adminAPISubPath(req);
  // The dispatcher answers this route before it looks for a reserved hit, so a reservation would
  // go unused.
  if (subPath == "/auth/challenge") return false;
  const consoleSectionPath p = consoleNameSection(subPath);
  const auto cache = consoleCacheOf(p.name);
  if (!cache || !adminReserveCachedRead(app, req, cache->section, adminViewCacheTTL(cache->lifetime), answer))
    return false;
  // The request's own check, made once: its route carries the verdict on.
  auto& reserved = std::any_cast<adminReservedHit&>(answer);
  // The cast yields a reference into answer, so these writes land in the stored hit. It would
  // throw std::bad_any_cast if answer held another type, hence it comes only after a successful
  // reservation.
  reserved.csrf = std::move(session->CSRF);
  reserved.sessionExpiresAt = session->ExpiresAt;
  return true;
}

void handleAdminAPIRequest(frame::App& app, http::ResponseWriter& w, http::Request& req,
                           frame::Instant start) {
  w.headers().set("X-Meshd-Pool-Class", "admin");
  const std::string subPath = adminAPISubPath(req);
  // The challenge and verify routes come before the session check because their callers have no
  // session yet.
  if (req.method == "GET" && subPath == "/auth/challenge") {
    const auto ctx = routesContext();
    auto key = adminSessionSecret(app, ctx);
    frame::writeJSON(w, 200,
                     Json::obj({{"ok", Json(true)},
                                {"configured", Json(key && !key->empty())},
                                {"methods", Json::arr({Json("password"), Json("operator_token")})},
                                {"password_label", Json("Пароль")},
                                {"session_ttl_sec", Json(adminSessionTTLSeconds())}}),
                     start);
    return;
  }
  if (req.method == "POST" && subPath == "/auth/verify") {
    handleAdminAuthVerify(app, w, req, start);
    return;
  }
  // Logout also precedes the check, so an expired session can still be cleared.
  if (req.method == "POST" && subPath == "/auth/logout") {
    adminClearSession(w, req);
    frame::writeJSON(w, 200, Json::obj({{"ok", Json(true)}}), start);
    return;
  }
  // Both branches below either fill this or return, so the later session-> uses have a value.
  std::optional<adminSession> session;
  if (const adminReservedHit* reserved = adminReservedHitOf(req)) {
    // Checked with the key at hand before the chain ran; a GET needs no CSRF token.
    session = adminSession{reserved->csrf, reserved->sessionExpiresAt};
  } else {
    const auto ctx = routesContext();
    auto key = adminSessionSecret(app, ctx);
    if (!key || key->empty()) {
      writeAdminError(w, 403, "ADMIN_AUTH_NOT_CONFIGURED", "operator token is not configured", start);
      return;
    }
    session = adminVerifySessionWithKey(app, req, *key);
    if (!session) {
      writeAdminError(w, 401, "ADMIN_AUTH_REQUIRED", "operator session is required", start);
      return;
    }
    // The order decides the error: a POST without a session gets 401, one with a bad token 403,
    // and one with a valid token 405.
    if (!adminCSRFValid(req, session->CSRF)) {
      writeAdminError(w, 403, "ADMIN_CSRF_INVALID", "CSRF token is required for admin mutations", start);
      return;
    }
    // Past this block only GET remains, as reserved hits are made for GET alone.
    if (req.method != "GET") {
      writeAdminError(w, 405, "ADMIN_READ_ONLY", "operator console mutations are disabled in this build",
                      start);
      return;
    }
  }
  // The page size is a response header, so both the cached and the fresh path call the helper
  // before writing.
  const bool pageSized = subPath.starts_with("/zk") || subPath.starts_with("/transactions");
  auto pageSize = [&] {
    const Json payload = adminExplorerListPayload(frame::queryPayload(req));
    w.headers().set("X-Relay-Admin-Page-Size", frame::relayString(frame::member(payload, "per_page")));
  };
  // The CSRF token and expiry belong to one session, so they are kept apart from the section's
  // document and added to each answer, cached or fresh.
  const Json decorations = Json::obj({{"csrf", Json(session->CSRF)},
                                      {"session_expires_at", Json(frame::unixRFC3339(session->ExpiresAt))},
                                      {"qor_build_version", Json(app.buildInfo().BuildVersion)}});
  // A hit is written from its kept encoding.
  if (auto hit = adminReadAPICachedHit(app, req, subPath)) {
    w.headers().set("X-Relay-Cache", "hit");
    if (pageSized) pageSize();
    writeAdminCachedHit(w, std::move(*hit), decorations, start);
    return;
  }
  auto [dict, status] = adminReadAPI(app, req, subPath);
  // The decorations need an object to go into; any other result is replaced by an empty one, while
  // its status is kept.
  if (!dict.is_object()) dict = Json::object();
  // A cache block without a status reports "unknown"; without a block the header is not set here.
  if (const Json* cache = dict.find("cache"); cache && cache->is_object() && cache->size() > 0) {
    std::string s = frame::relayString(frame::member(*cache, "status"));
    w.headers().set("X-Relay-Cache", s.empty() ? "unknown" : s);
  }
  if (pageSized) pageSize();
  // Decorations are written last and replace section keys of the same name.
  for (const auto& [k, v] : decorations.as_object()) dict[k] = v;
  writeAdminJSON(w, status, dict, start);
}

}  // namespace meshd::console
