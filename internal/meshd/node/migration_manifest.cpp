/*
 * Builds a constant JSON document about the migration and serves it. Small helpers shape the
 * repeated entries, buildMigrationManifest joins them under the top-level keys, and the handler
 * passes the result to the legacy-compatible writer. Nothing is read from the App, the registry or
 * the environment, so the statuses change only when the text here is edited. The order of keys and
 * entries is part of the answer: the test compares it byte by byte, so an edit here needs the same
 * edit there.
 */
#include "meshd/node/migration_manifest.h"

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "meshd/frame/answers.h"

namespace meshd::node {

namespace http = platform::http;
using platform::json::Json;

namespace {

// Keeps the items in the order given, which is the order they have on the wire.
Json texts(std::initializer_list<std::string_view> items) {
  Json out = Json::array();
  for (auto s : items) out.push_back(Json(s));
  return out;
}

// The fields go out as id, status, why, exit_gate. status is free text that nothing here checks;
// the entries below use "done" and "remaining".
Json phase(std::string_view id, std::string_view status, std::string_view why,
           std::initializer_list<std::string_view> exitGate) {
  return Json::rec({{"id", id}, {"status", status}, {"why", why}, {"exit_gate", texts(exitGate)}});
}

// Every listed route is runtime-owned and canary-safe, with nothing left to slice.
Json routeMigration(std::string_view route, std::initializer_list<std::string_view> evidence) {
  // State and canary_safe are fixed for each entry, so a route that is still being moved cannot be
  // described with this helper as it stands.
  return Json::rec({{"route", route},
                    {"state", "runtime_active"},
                    {"canary_safe", true},
                    {"completion_evidence", texts(evidence)}});
}

}  // namespace

// Builds the whole document anew on each call, so the nested parts can be moved into the result
// and no state is shared between requests. Slashes are plain here; the escaping happens when the
// answer is written.
Json buildMigrationManifest() {
  // The array order is the order of the phases. Moving one forward means editing its status text,
  // as no code works out whether an exit gate is met.
  Json order = Json::arr({
      phase("phase-1-runtime", "done",
            "Relay process, direct routing, package install and docs are owned by the production runtime.",
            {"tracked legacy runtime files are absent",
             "package smoke verifies runtime binary, systemd unit, docs and OpenAPI",
             "health/readiness report the production runtime"}),
      phase(
          "phase-2-public-api", "done",
          "SDK read/write, wallet, block, registry, explorer and sync aliases are owned by the production "
          "runtime.",
          {"route safety requires active runtime routes", "wallet/block/service registry contract tests pass",
           "legacy-disabled responses are explicit for removed routes"}),
      phase("phase-3-relay-sync-write-path", "remaining",
            "Multi-relay pull/push/apply needs operator safety gates before production writes.",
            {"signed event export/import has replay protection", "conflict policy is observable",
             "operator smoke validates two relay nodes"}),
  });
  Json routes = Json::arr({
      routeMigration("GET /network/defaults",
                     {"market resolve/read defaults have passed production canary",
                      "OpenAPI is generated from the runtime route registry and static spec"}),
      routeMigration("GET /market/resolve/*", {"qor-usdt and unknown-market parity confirmed",
                                               "market write endpoints have owner/operator auth"}),
      routeMigration("GET|POST /wallet/balance",
                     {"cache-hit and cache-miss parity confirmed", "dev fund env parity confirmed"}),
      routeMigration("POST /batch/wallet/nonce/read",
                     {"read/basic/custom/dsr canary has zero unexplained fallback/mismatch",
                      "batch preverify handled by the runtime path"}),
      routeMigration("POST /batch/wallet/nonce/write",
                     {"write/basic/dsr canary has zero unexplained fallback/mismatch",
                      "append/pay-on-commit slices are runtime-owned or explicitly guarded"}),
  });
  Json admin = Json::rec({
      {"state", "legacy-console-removed"},
      {"principle", "Keep only static HTML/CSS/JS in admin; every dynamic action must call the admin API."},
      {"next", texts({"design a new static console if operator UI is needed",
                      "serve any future admin surface from runtime/static assets only"})},
  });
  // ok is a constant and does not follow the phases: it is true even while phase 3 is "remaining".
  // The pieces of the goal text are adjacent literals that the compiler joins into one string, so
  // the space at the end of a piece matters.
  return Json::rec({
      {"ok", true},
      {"goal",
       "Relay runs as a single production runtime that owns API, service process, package install, docs and "
       "static "
       "public surface."},
      {"runtime_policy",
       texts({"Tracked legacy runtime files are forbidden by CI.",
              "Public API routes must be registered with explicit active or disabled state.",
              "Static docs and OpenAPI are served from RELAY_PUBLIC_DIR."})},
      {"current_canary", texts({"GET /network/defaults", "GET /market/resolve/*", "GET /wallet/balance",
                                "POST /wallet/balance", "POST /batch/block/commit no-billing"})},
      {"execution_order", std::move(order)},
      {"route_migrations", std::move(routes)},
      {"admin_migration", std::move(admin)},
  });
}

void handleMigrationManifest(frame::App& /*app*/, http::ResponseWriter& w, http::Request& req) {
  // This writer gives the answer its escaped slashes, so "GET /wallet/balance" leaves as "GET
  // \/wallet\/balance". The request serves only to supply the start time.
  frame::writeLegacyCompatibleJSON(w, 200, buildMigrationManifest(), frame::requestStart(req));
}

}  // namespace meshd::node
