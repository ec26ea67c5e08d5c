/*
 * Checks how a policy is resolved from document, fallback and environment, and how paths map to
 * groups and limits. The fixture unsets the policy's environment keys before each of its tests,
 * because a value inherited from the shell would override the document under test. Its tests feed
 * JSON patches through the same merge that relayTrafficPolicy uses, while the plain tests call
 * functions that read no environment. Most cases sit in tables whose failure messages carry the
 * input, so a new rule usually needs just a new row.
 */
#include "meshd/traffic/outbound/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "meshd/chain/settings.h"
#include "meshd/frame/env_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// The environment keys that relayTrafficPolicyFromMap passes to its lookups. A key added there
// belongs here as well, or a value set on the developer's machine could change the expected
// results.
const char* const kPolicyEnv[] = {
    "RELAY_TRAFFIC_MAX_GLOBAL_INFLIGHT",   "RELAY_TRAFFIC_MAX_PER_PEER",
    "RELAY_TRAFFIC_MAX_EVENTS_PULL",       "RELAY_TRAFFIC_MAX_EVENTS_WAKEUP",
    "RELAY_TRAFFIC_MAX_CHECKSUMS",         "RELAY_TRAFFIC_MAX_TRANSFER_FORWARD",
    "RELAY_SYNC_PULL_IDLE_INTERVAL",       "RELAY_SYNC_HEAD_INTERVAL",
    "RELAY_SYNC_CHECKSUM_INTERVAL",        "RELAY_TRAFFIC_CIRCUIT_OPEN_AFTER",
    "RELAY_TRAFFIC_CIRCUIT_OPEN_DURATION", "RELAY_TRAFFIC_HTTP_TIMEOUT",
    "RELAY_TRAFFIC_RETRY_BASE_DELAY",      "RELAY_TRAFFIC_RETRY_MAX_DELAY",
};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset, not set to an empty text, so that the tests start from the state of a node without
    // overrides.
    for (auto k : kPolicyEnv) env_.unset(k);
  }
  // The built-in document with a configuration patch merged in, as a node
  // with that network configuration sees it. The patch is JSON text, so its
  // numbers are number texts as the database delivers them.
  static relayEffectiveTrafficPolicy withPatch(std::string_view patch) {
    auto parsed = platform::json::parse(patch);
    // A non-fatal check, since ASSERT_TRUE needs a function returning void. The code therefore
    // goes on after a failed parse, and the conditional below keeps it from dereferencing an empty
    // result.
    EXPECT_TRUE(parsed) << patch;
    return relayTrafficPolicyFromMap(
        chain::mergeSettings(defaultTrafficPolicyMap(), parsed ? *parsed : Json()));
  }
  frame::test_support::EnvGuard env_;
};

// The numbers are written out and not compared with a default-constructed policy, so a changed
// default in the struct or in the reader shows up as a failure here.
void expectFallbacks(const relayEffectiveTrafficPolicy& p) {
  EXPECT_EQ(p.GlobalMaxInFlight, 32);
  EXPECT_EQ(p.PerPeerMaxInFlight, 4);
  EXPECT_EQ(p.EventsPullLimit, 1);
  EXPECT_EQ(p.EventsWakeupLimit, 4);
  EXPECT_EQ(p.ChecksumsLimit, 1);
  EXPECT_EQ(p.TransferForwardLimit, 2);
  EXPECT_EQ(p.IdlePullInterval, 30s);
  EXPECT_EQ(p.HeadInterval, 10s);
  EXPECT_EQ(p.ChecksumsInterval, 60s);
  EXPECT_EQ(p.CircuitOpenAfter, 5);
  EXPECT_EQ(p.CircuitOpenDuration, 60s);
  EXPECT_EQ(p.TerminalStatuses, (std::set<int64_t>{400, 401, 402, 403, 409}));
  EXPECT_EQ(p.HTTPTimeout, 5s);
  EXPECT_EQ(p.RetryBaseDelay, 500ms);
  EXPECT_EQ(p.RetryMaxDelay, 60s);
}

// The built-in document and the fallback literals are two separate sources of the same numbers;
// the first two calls hold them equal. A change to one alone fails one of these lines.
TEST_F(PolicyTest, BuiltInDocumentAndEmptyDocumentGiveTheFallbacks) {
  expectFallbacks(relayTrafficPolicyFromMap(defaultTrafficPolicyMap()));
  expectFallbacks(relayTrafficPolicyFromMap(Json::object()));
  // A document that is itself a text has no members to find, so each field takes its fallback.
  expectFallbacks(relayTrafficPolicyFromMap(Json("not a document")));
  // Nested sections that are not objects count as empty.
  expectFallbacks(withPatch(R"({"route_limits": 7, "cadence": "fast", "retry": [1, 2]})"));
  // Without an App the built-in document is used.
  expectFallbacks(relayTrafficPolicy(nullptr, platform::Context()));

  Json doc = defaultTrafficPolicyMap();
  EXPECT_EQ(doc["schema"], Json(kTrafficPolicySchema));
  // The HTTP time limit has no entry in the built-in document, so the 5s expected above comes from
  // the fallback in relayTrafficPolicyFromMap.
  EXPECT_FALSE(doc.contains("http_timeout"));
  doc["global_max_in_flight"] = 1;  // a fresh copy each time
  // The change to doc one line up must not reach the next caller; a shared document would give 1
  // here.
  EXPECT_EQ(defaultTrafficPolicyMap()["global_max_in_flight"], Json(32));
}

// Each patch touches a few keys and the rest must keep their built-in values. Counts of 0, -3 and
// "many" return to 32, while "12" and 12.9 both give 12. For the open duration, 1500 means 1500ms,
// but 0.4 truncates to 0 ms, which is not positive, and so gives 60s.
TEST_F(PolicyTest, DocumentValues) {
  struct Case {
    const char* patch;
    std::function<void(const relayEffectiveTrafficPolicy&)> check;
  };
  const Case cases[] = {
      {R"({"retry": {"terminal_statuses": [404]}})",
       [](const auto& p) {
         // The list replaces the default statuses; it is not joined with them.
         EXPECT_EQ(p.TerminalStatuses, std::set<int64_t>{404});
         EXPECT_EQ(p.CircuitOpenAfter, 5);  // the rest of "retry" keeps its defaults
         EXPECT_EQ(p.RetryBaseDelay, 500ms);
       }},
      {R"({"retry": {"terminal_statuses": "409, 410"}})",
       [](const auto& p) {
         EXPECT_EQ(p.TerminalStatuses, (std::set<int64_t>{409, 410}));
       }},
      {R"({"retry": {"terminal_statuses": []}})",
       [](const auto& p) {
         // An empty list cannot switch terminal statuses off: the parsed set is empty, so the
         // struct's default stays.
         EXPECT_EQ(p.TerminalStatuses, (std::set<int64_t>{400, 401, 402, 403, 409}));
       }},
      {R"({"retry": {"terminal_statuses": ["x", -1, 0]}})",
       [](const auto& p) {
         // Each member is dropped on its own, the text as unreadable and the numbers as not
         // positive, which leaves the same empty set as above.
         EXPECT_EQ(p.TerminalStatuses, (std::set<int64_t>{400, 401, 402, 403, 409}));
       }},
      {R"({"global_max_in_flight": 0})", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 32); }},
      {R"({"global_max_in_flight": -3})", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 32); }},
      {R"({"global_max_in_flight": "many"})", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 32); }},
      {R"({"global_max_in_flight": "12"})", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 12); }},
      {R"({"global_max_in_flight": 12.9})", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 12); }},
      {R"({"route_limits": {"events_pull": 3, "checksums": 2}})",
       [](const auto& p) {
         EXPECT_EQ(p.EventsPullLimit, 3);
         EXPECT_EQ(p.ChecksumsLimit, 2);
         // The merge goes key by key inside "route_limits", so the two limits the patch leaves out
         // survive.
         EXPECT_EQ(p.EventsWakeupLimit, 4);
         EXPECT_EQ(p.TransferForwardLimit, 2);
       }},
      {R"({"retry": {"circuit_open_duration": 1500}})",
       [](const auto& p) { EXPECT_EQ(p.CircuitOpenDuration, 1500ms); }},
      {R"({"retry": {"circuit_open_duration": "90s"}})",
       [](const auto& p) { EXPECT_EQ(p.CircuitOpenDuration, 90s); }},
      {R"({"retry": {"circuit_open_duration": 0.4}})",
       [](const auto& p) { EXPECT_EQ(p.CircuitOpenDuration, 60s); }},
      {R"({"retry": {"circuit_open_duration": "soon"}})",
       [](const auto& p) { EXPECT_EQ(p.CircuitOpenDuration, 60s); }},
      {R"({"http_timeout": "2s"})", [](const auto& p) { EXPECT_EQ(p.HTTPTimeout, 2s); }},
      {R"({"cadence": {"idle_pull_interval": "1m30s", "head_interval": 250}})",
       [](const auto& p) {
         EXPECT_EQ(p.IdlePullInterval, 90s);
         // A bare 250 counts as milliseconds, next to a text with units in the same section.
         EXPECT_EQ(p.HeadInterval, 250ms);
         EXPECT_EQ(p.ChecksumsInterval, 60s);
       }},
  };
  for (const auto& c : cases) {
    // Adds the patch to the failure message; the expectations sit in lambdas that do not know
    // which row they serve.
    SCOPED_TRACE(c.patch);
    c.check(withPatch(c.patch));
  }
}

// Takes one count and one duration through a usable, a non-positive and an unreadable override.
TEST_F(PolicyTest, EnvironmentWinsWhenItIsUsable) {
  env_.set("RELAY_TRAFFIC_MAX_PER_PEER", "8");
  EXPECT_EQ(withPatch(R"({"per_peer_max_in_flight": 2})").PerPeerMaxInFlight, 8);
  env_.set("RELAY_TRAFFIC_MAX_PER_PEER", "0");
  // The result is 2 and not the built-in 4: a rejected override gives way to the document value.
  EXPECT_EQ(withPatch(R"({"per_peer_max_in_flight": 2})").PerPeerMaxInFlight, 2);
  env_.set("RELAY_TRAFFIC_MAX_PER_PEER", "lots");
  EXPECT_EQ(withPatch(R"({"per_peer_max_in_flight": 2})").PerPeerMaxInFlight, 2);

  env_.set("RELAY_TRAFFIC_HTTP_TIMEOUT", "750ms");
  EXPECT_EQ(withPatch(R"({"http_timeout": "2s"})").HTTPTimeout, 750ms);
  env_.set("RELAY_TRAFFIC_HTTP_TIMEOUT", "750");  // a bare number is no duration
  EXPECT_EQ(withPatch(R"({"http_timeout": "2s"})").HTTPTimeout, 2s);
  env_.set("RELAY_TRAFFIC_HTTP_TIMEOUT", "-1s");
  // A negative duration is refused like the bare number before it, and the document's 2s stands.
  EXPECT_EQ(withPatch(R"({"http_timeout": "2s"})").HTTPTimeout, 2s);

  struct Override {
    const char* key;
    const char* value;
    std::function<void(const relayEffectiveTrafficPolicy&)> check;
  };
  // The twelve keys not covered above. Each value differs from its built-in default, such as 7
  // against 32 or 2m against 10s, so a key wired to the wrong field, or to none, fails its row.
  const Override overrides[] = {
      {"RELAY_TRAFFIC_MAX_GLOBAL_INFLIGHT", "7", [](const auto& p) { EXPECT_EQ(p.GlobalMaxInFlight, 7); }},
      {"RELAY_TRAFFIC_MAX_EVENTS_PULL", "2", [](const auto& p) { EXPECT_EQ(p.EventsPullLimit, 2); }},
      {"RELAY_TRAFFIC_MAX_EVENTS_WAKEUP", "9", [](const auto& p) { EXPECT_EQ(p.EventsWakeupLimit, 9); }},
      {"RELAY_TRAFFIC_MAX_CHECKSUMS", "3", [](const auto& p) { EXPECT_EQ(p.ChecksumsLimit, 3); }},
      {"RELAY_TRAFFIC_MAX_TRANSFER_FORWARD", "5",
       [](const auto& p) { EXPECT_EQ(p.TransferForwardLimit, 5); }},
      {"RELAY_SYNC_PULL_IDLE_INTERVAL", "5s", [](const auto& p) { EXPECT_EQ(p.IdlePullInterval, 5s); }},
      {"RELAY_SYNC_HEAD_INTERVAL", "2m", [](const auto& p) { EXPECT_EQ(p.HeadInterval, 120s); }},
      {"RELAY_SYNC_CHECKSUM_INTERVAL", "1h", [](const auto& p) { EXPECT_EQ(p.ChecksumsInterval, 3600s); }},
      {"RELAY_TRAFFIC_CIRCUIT_OPEN_AFTER", "2", [](const auto& p) { EXPECT_EQ(p.CircuitOpenAfter, 2); }},
      {"RELAY_TRAFFIC_CIRCUIT_OPEN_DURATION", "3s",
       [](const auto& p) { EXPECT_EQ(p.CircuitOpenDuration, 3s); }},
      {"RELAY_TRAFFIC_RETRY_BASE_DELAY", "1s", [](const auto& p) { EXPECT_EQ(p.RetryBaseDelay, 1s); }},
      {"RELAY_TRAFFIC_RETRY_MAX_DELAY", "5m", [](const auto& p) { EXPECT_EQ(p.RetryMaxDelay, 300s); }},
  };
  for (const auto& o : overrides) {
    SCOPED_TRACE(o.key);
    // Declared inside the loop, so each guard is destroyed before the next row sets its key.
    frame::test_support::EnvGuard scoped;
    scoped.set(o.key, o.value);
    o.check(relayTrafficPolicyFromMap(defaultTrafficPolicyMap()));
  }
}

TEST(RelayDuration, Forms) {
  // No readable row yields 7s, so a result of 7s can only be the fallback.
  const Duration fb = 7s;
  // The text "90" gives the fallback although the number 90 would mean 90ms, because a text needs
  // a unit. The padded " 30s " is trimmed first, and 2.75 and 1500.9 lose their fractions.
  struct Case {
    Json value;
    Duration want;
  } cases[] = {
      {Json(1500), 1500ms},
      {Json(uint64_t{20}), 20ms},
      {Json::number_text("250"), 250ms},
      {Json::number_text("1500.9"), 1500ms},
      {Json(2.75), 2ms},
      {Json(0.4), fb},
      {Json(0), fb},
      {Json(-5), fb},
      {Json(" 30s "), 30s},
      {Json("1m30s"), 90s},
      {Json("250ms"), 250ms},
      {Json("0s"), fb},
      {Json("-1s"), fb},
      {Json("90"), fb},
      {Json(""), fb},
      {Json(), fb},
      {Json(true), fb},
      {Json::arr({1}), fb},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayDuration(c.value, fb), c.want) << platform::json::default_text(c.value);
  }
}

TEST(RelayTerminalStatuses, Forms) {
  using Set = std::set<int64_t>;
  // The second row splits into " 400 ", "x", an empty piece, " -2", " 0" and "401", of which 400
  // and 401 remain. In the list, a number, a number text and a text all count. A lone 409 is
  // neither text nor list and gives the empty set.
  struct Case {
    Json value;
    Set want;
  } cases[] = {
      {Json("409, 410"), Set{409, 410}},
      {Json(" 400 ,x,, -2, 0,401"), Set{400, 401}},
      {Json::arr({400, Json::number_text("404"), Json("409"), Json(-1), Json("no")}), Set{400, 404, 409}},
      {Json::arr({}), Set{}},
      {Json(409), Set{}},
      {Json(), Set{}},
      {Json::obj({{"a", 400}}), Set{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayTerminalStatuses(c.value), c.want) << platform::json::default_text(c.value);
  }
}

TEST(RouteGroups, ByPathAndLimit) {
  // "/network/relay/sync/checksums/domain" is matched by the shorter
  // "/network/relay/sync/checksum". A path merely ending in "/status" stays generic unless it
  // holds "/network/relay/sync/status" or another marker.
  struct Case {
    const char* path;
    const char* group;
  } cases[] = {
      {"/network/relay/events/wakeup", "events_wakeup"},
      {"/network/relay/events/pull", "events_pull"},
      {"/network/relay/sync/export", "events_pull"},
      {"/network/relay/sync/apply", "events_pull"},
      {"/network/relay/sync/pull", "events_pull"},
      {"/network/relay/sync/push", "events_pull"},
      {"/network/relay/sync/checksums/domain", "checksums"},
      {"/network/relay/sync/checksum", "checksums"},
      {"/wallet/transfer", "transfer_forward"},
      {"/wallet/transfer/multiple", "transfer_forward"},
      {"/network/relay/operation/ingest", "transfer_forward"},
      {"/peer/ping", "observability"},
      {"/network/relay/sync/status", "observability"},
      {"/network/relay/wallet-write/status", "generic"},
      {"/", "generic"},
      {"", "generic"},
      // The first match wins.
      {"/peer/x/network/relay/events/wakeup", "events_wakeup"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayOutboundRouteGroup(c.path), c.group) << c.path;

  // Five different numbers, so a group that reads the wrong field cannot pass by chance.
  relayEffectiveTrafficPolicy p;
  p.PerPeerMaxInFlight = 6;
  p.EventsPullLimit = 2;
  p.EventsWakeupLimit = 3;
  p.ChecksumsLimit = 4;
  p.TransferForwardLimit = 5;
  // Also lists names that relayOutboundRouteGroup never returns, such as "nonce_verify" and
  // "peer"; they take the per-peer limit of 6.
  struct Limit {
    const char* group;
    int64_t want;
  } limits[] = {
      {"events_pull", 2},           {"events_wakeup", 3}, {"checksums", 4}, {"transfer_forward", 5},
      {"wallet_signup_forward", 5}, {"observability", 6}, {"generic", 6},   {"nonce_verify", 6},
      {"update_manifest", 6},       {"peer", 6},
  };
  for (const auto& l : limits) EXPECT_EQ(relayRouteLimit(l.group, p), l.want) << l.group;
  // Set directly on the struct, past the checks of relayTrafficPolicyFromMap, to reach the lower
  // bound in relayRouteLimit itself.
  p.ChecksumsLimit = 0;
  p.PerPeerMaxInFlight = -2;
  EXPECT_EQ(relayRouteLimit("checksums", p), 1);
  EXPECT_EQ(relayRouteLimit("generic", p), 1);
}

}  // namespace
}  // namespace meshd::traffic
