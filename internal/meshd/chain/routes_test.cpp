/*
 * Tests the settings and system state routes by looking their handlers up in the app's table and
 * calling them with a fake writer, without a server. The fixture clears the environment and
 * selects the bootstrap source, so most expected values can be computed from
 * bootstrapSystemSettingsState in the test itself. Covered are the bodies, cache headers, ETag
 * revalidation and resolution errors; one last test calls the response builder directly with a
 * handmade state.
 */
#include "meshd/chain/routes.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"

namespace meshd::chain {
namespace {

using namespace test_support;
using frame::test_support::FakeWriter;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values left in the developer's shell would change the lifetimes or the bootstrap state, so
    // they are unset before any request.
    for (auto k : {"RELAY_NETWORK_SETTINGS_CACHE_TTL", "RELAY_NETWORK_SYSTEM_STATE_CACHE_TTL", "NETWORK_ID",
                   "NETWORK_SYSTEM_SETTINGS_REVISION", "NETWORK_SYSTEM_GENESIS_ENTRY_HASH"}) {
      env_.unset(k);
    }
    app_.cfg.SystemChain.Source = "bootstrap";
    registerHandlers(app_.handlers);
  }
  FakeWriter get(std::string_view path, std::string ifNoneMatch = "") {
    platform::http::Request req;
    req.method = "GET";
    req.path = std::string(path);
    if (!ifNoneMatch.empty()) req.headers.set("If-None-Match", ifNoneMatch);
    FakeWriter w;
    const frame::RouteHandler* h = app_.handlers.find(path);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the check below then avoids calling a null handler.
    EXPECT_NE(h, nullptr) << path;
    if (h) (*h)(app_, w, req, Json(), std::chrono::steady_clock::now(), frame::RouteSpec{});
    return w;
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(RoutesTest, BootstrapSettingsAnswer) {
  auto w = get("/network/settings");
  ASSERT_EQ(w.status(), 200) << w.body;
  Json body = parseJSON(w.body);
  auto state = bootstrapSystemSettingsState(systemSettingsBootstrapFromEnv()).value();
  EXPECT_EQ(body["protocol"], Json("v3"));
  EXPECT_EQ(body["status"], Json("ok"));
  EXPECT_EQ(body["source"], Json("bootstrap_defaults"));
  EXPECT_EQ(body["settings_revision"], Json::number_text("1"));
  EXPECT_EQ(body["config_epoch"], body["settings_revision"]);
  EXPECT_EQ(body["settings_hash"], Json(state.SettingsHash));
  EXPECT_EQ(body["config_hash"], body["settings_hash"]);
  EXPECT_TRUE(body["effective_at"].is_null());
  EXPECT_TRUE(body["source_proposal_id"].is_null());
  // The bootstrap settings give no storage section, so the key is present but null; that is why
  // the loop below leaves storage out.
  EXPECT_TRUE(body["storage"].is_null());
  EXPECT_EQ(jsonText(body["capabilities"]),
            R"(["governance_auto_finalize_v1","governance_config_events_v1"])");
  EXPECT_EQ(body["meshd_shadow_ready"], Json(true));
  EXPECT_EQ(body["settings"], state.ActiveSettings);
  for (auto section : {"network", "qor", "fees", "wallets", "governance"}) {
    EXPECT_EQ(body[section], state.ActiveSettings[section]) << section;
  }
  // Only the shape is matched, as the clock moves: UTC in whole seconds with a trailing Z.
  EXPECT_TRUE(RE2::FullMatch(body["server_time"].as_string(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  // Pins the full key count, so a field added to or removed from the answer fails here even if no
  // other line names it.
  EXPECT_EQ(body.size(), 19u);
  EXPECT_EQ(w.sent.get("Cache-Control"), "private, max-age=30");
  EXPECT_FALSE(w.sent.get("ETag").empty());
}

TEST_F(RoutesTest, SystemStateAnswerAndRevalidation) {
  auto w = get("/network/system/state");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto state = bootstrapSystemSettingsState(systemSettingsBootstrapFromEnv()).value();
  // Compares the exact text, including the newline that ends the body.
  EXPECT_EQ(w.body, jsonText(state.toJSON()) + "\n");
  // Unlike the settings answer, which shows blank provenance as null, this body leaves the two
  // keys out, yet it keeps genesis_entry_hash as null.
  EXPECT_EQ(w.body.find("source_proposal_id"), std::string::npos);
  EXPECT_EQ(w.body.find("effective_at"), std::string::npos);
  EXPECT_NE(w.body.find(R"("genesis_entry_hash":null)"), std::string::npos);
  EXPECT_EQ(w.sent.get("Cache-Control"), "private, max-age=10");
  // Sending the ETag back must give 304 with no body and the same tag. This relies on the state
  // serializing identically in both requests.
  auto again = get("/network/system/state", w.sent.get("ETag"));
  EXPECT_EQ(again.status(), 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.sent.get("ETag"), w.sent.get("ETag"));
}

// Values that are zero, negative, unparsable or without a unit ("45") fall back to the route's
// default of 30 or 10 seconds. Fractions are cut, not rounded: 1500ms gives max-age=1.
TEST_F(RoutesTest, CacheLifetimesFromTheEnvironment) {
  struct Case {
    std::string key, value, path, cacheControl;
  } cases[] = {
      {"RELAY_NETWORK_SETTINGS_CACHE_TTL", "2m", "/network/settings", "private, max-age=120"},
      {"RELAY_NETWORK_SETTINGS_CACHE_TTL", "0", "/network/settings", "private, max-age=30"},
      {"RELAY_NETWORK_SETTINGS_CACHE_TTL", "soon", "/network/settings", "private, max-age=30"},
      {"RELAY_NETWORK_SETTINGS_CACHE_TTL", "45", "/network/settings", "private, max-age=30"},
      {"RELAY_NETWORK_SYSTEM_STATE_CACHE_TTL", "1500ms", "/network/system/state", "private, max-age=1"},
      {"RELAY_NETWORK_SYSTEM_STATE_CACHE_TTL", "-1s", "/network/system/state", "private, max-age=10"},
  };
  for (const auto& c : cases) {
    frame::test_support::EnvGuard local;
    // Setting the variable after SetUp has registered the routes works because the handlers read
    // it on each request.
    local.set(c.key, c.value);
    EXPECT_EQ(get(c.path).sent.get("Cache-Control"), c.cacheControl) << c.key << "=" << c.value;
  }
}

TEST_F(RoutesTest, ResolutionFailuresAnswer500) {
  struct Case {
    std::string source, expectSettingsHash, body;
  } cases[] = {
      {"bootstrap", "not-the-hash",
       R"({"error":"system chain settings_hash does not match RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH",)"
       R"("error_code":"SYSTEM_CHAIN_EXPECT_SETTINGS_HASH_MISMATCH"})"},
      {"db", "",
       R"({"error":"system chain db source requires configured database",)"
       R"("error_code":"SYSTEM_CHAIN_DB_REQUIRED_MISSING"})"},
      {"other", "", R"({"error":"unsupported system chain source"})"},
  };
  for (const auto& c : cases) {
    // The app is shared by all rounds, so both fields are written each time; the empty hash in the
    // second case clears the mismatch left by the first.
    app_.cfg.SystemChain.Source = c.source;
    app_.cfg.SystemChain.ExpectSettingsHash = c.expectSettingsHash;
    // Both routes must fail with the same body, since the error is written before either route's
    // own callback runs.
    for (auto path : {"/network/settings", "/network/system/state"}) {
      auto w = get(path);
      EXPECT_EQ(w.status(), 500) << path;
      EXPECT_EQ(w.body, c.body + "\n") << path;
      // An error must not be stored or revalidated, or clients could keep seeing it after the
      // state resolves again.
      EXPECT_EQ(w.sent.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
      EXPECT_FALSE(w.sent.has("ETag"));
    }
  }
}

TEST(SettingsResponse, CarriesTheStateProvenance) {
  systemSettingsState st;
  st.Source = "system_chain_entries";
  st.SettingsRevision = 8;
  st.SettingsHash = "h";
  st.SourceProposalID = "v8";
  st.EffectiveAt = "2030-01-01T00:00:00Z";
  // Holds storage and fees but no qor, so one state shows both a section copied through and a
  // missing one turned into null.
  st.ActiveSettings = parseJSON(R"({"storage":{"k":1},"fees":{}})");
  Json r = networkSettingsResponse(st);
  EXPECT_EQ(r["source_proposal_id"], Json("v8"));
  EXPECT_EQ(r["effective_at"], Json("2030-01-01T00:00:00Z"));
  EXPECT_EQ(jsonText(r["storage"]), R"({"k":1})");
  EXPECT_TRUE(r["qor"].is_null());
  EXPECT_EQ(r["config_epoch"], Json(8));
  // The state's own status and identity stay out of this answer.
  EXPECT_EQ(r["status"], Json("ok"));
  // These keys must be absent altogether; a null value would still fail the check.
  for (auto key : {"repository", "network_id", "system_root_block_id", "genesis_entry_hash"}) {
    EXPECT_FALSE(r.contains(key)) << key;
  }
}

}  // namespace
}  // namespace meshd::chain
