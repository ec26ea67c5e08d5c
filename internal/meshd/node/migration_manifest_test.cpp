/*
 * Pins the migration answer to its exact bytes by running the handler against a fake writer and
 * comparing the body with one long constant. The constant is joined at compile time from raw
 * literals, in which a backslash is an ordinary character, so each "\/" stands for two bytes of
 * the body. A changed word, a reordered key, an added space or a final newline makes the
 * comparison fail. When the text in the builder changes, the same change belongs here, with its
 * slashes escaped.
 */
#include "meshd/node/migration_manifest.h"

#include <gtest/gtest.h>

#include "meshd/frame/fake_writer_test_support.h"

namespace meshd::node {
namespace {

// The document as the former system wrote it: every "/" escaped, keys in field
// order, no trailing newline.
constexpr std::string_view kManifest =
    R"({"ok":true,)"
    R"("goal":"Relay runs as a single production runtime that owns API, service process, package install, docs and static public surface.",)"
    R"("runtime_policy":["Tracked legacy runtime files are forbidden by CI.","Public API routes must be registered with explicit active or disabled state.","Static docs and OpenAPI are served from RELAY_PUBLIC_DIR."],)"
    R"("current_canary":["GET \/network\/defaults","GET \/market\/resolve\/*","GET \/wallet\/balance","POST \/wallet\/balance","POST \/batch\/block\/commit no-billing"],)"
    R"("execution_order":[)"
    R"({"id":"phase-1-runtime","status":"done","why":"Relay process, direct routing, package install and docs are owned by the production runtime.","exit_gate":["tracked legacy runtime files are absent","package smoke verifies runtime binary, systemd unit, docs and OpenAPI","health\/readiness report the production runtime"]},)"
    R"({"id":"phase-2-public-api","status":"done","why":"SDK read\/write, wallet, block, registry, explorer and sync aliases are owned by the production runtime.","exit_gate":["route safety requires active runtime routes","wallet\/block\/service registry contract tests pass","legacy-disabled responses are explicit for removed routes"]},)"
    R"({"id":"phase-3-relay-sync-write-path","status":"remaining","why":"Multi-relay pull\/push\/apply needs operator safety gates before production writes.","exit_gate":["signed event export\/import has replay protection","conflict policy is observable","operator smoke validates two relay nodes"]}],)"
    R"("route_migrations":[)"
    R"({"route":"GET \/network\/defaults","state":"runtime_active","canary_safe":true,"completion_evidence":["market resolve\/read defaults have passed production canary","OpenAPI is generated from the runtime route registry and static spec"]},)"
    R"({"route":"GET \/market\/resolve\/*","state":"runtime_active","canary_safe":true,"completion_evidence":["qor-usdt and unknown-market parity confirmed","market write endpoints have owner\/operator auth"]},)"
    R"({"route":"GET|POST \/wallet\/balance","state":"runtime_active","canary_safe":true,"completion_evidence":["cache-hit and cache-miss parity confirmed","dev fund env parity confirmed"]},)"
    R"({"route":"POST \/batch\/wallet\/nonce\/read","state":"runtime_active","canary_safe":true,"completion_evidence":["read\/basic\/custom\/dsr canary has zero unexplained fallback\/mismatch","batch preverify handled by the runtime path"]},)"
    R"({"route":"POST \/batch\/wallet\/nonce\/write","state":"runtime_active","canary_safe":true,"completion_evidence":["write\/basic\/dsr canary has zero unexplained fallback\/mismatch","append\/pay-on-commit slices are runtime-owned or explicitly guarded"]}],)"
    R"("admin_migration":{"state":"legacy-console-removed","principle":"Keep only static HTML\/CSS\/JS in admin; every dynamic action must call the admin API.","next":["design a new static console if operator UI is needed","serve any future admin surface from runtime\/static assets only"]}})";

// Calls the handler directly, so neither the router nor the local-only check takes part. A default
// App will do because the handler ignores it. Both passes share the App and the request but get a
// fresh writer, so the second would show anything the first had left behind, and bodies do not run
// together. The two headers come from the writing step, not from the document builder, so they
// also pin which form of answer the handler uses. Each check is an EXPECT, so a wrong status does
// not hide a wrong body.
TEST(MigrationManifest, ExactBytesOnTheWire) {
  frame::App app;
  platform::http::Request req;
  req.method = "GET";
  req.target = req.path = req.decoded_path = "/__meshd/migration";
  for (int i = 0; i < 2; ++i) {  // the same document every time
    frame::test_support::FakeWriter w;
    handleMigrationManifest(app, w, req);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, kManifest);
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.sent.get("X-Meshd"), "1");
  }
}

}  // namespace
}  // namespace meshd::node
