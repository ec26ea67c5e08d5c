// Which relays a storage view asks, what each one's host rows say of a
// storage host, and how a storage row is annotated.
#include "meshd/observability/sync/storage_health.h"

#include <gtest/gtest.h>

#include <chrono>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/sync_helpers.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::observability {
namespace {

using platform::json::Json;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json storageJSON(const std::string& text) {
  return *platform::json::parse(text);
}

std::vector<Json> storageRows(const std::string& text) {
  return storageJSON(text).as_array();
}

// The "+00" is an hour-only zone, which relayAgeSecondsKnown requires of a time written with a
// space before the hour.
std::string agoText(int64_t seconds) {
  return frame::unixDateTimeUTC(frame::unixNow() - seconds) + "+00";
}

// In the first case the status of "b" turns on registry mode, so "a" is dropped as paused and "c"
// for having no registry status. The second case has none, so the relay status decides, whatever
// its case or padding. In the third, "z" and "k" differ only by a trailing slash, become one
// target after normalization, and the later "k" stays.
TEST(StorageHealth, TargetsFollowTheRegistryStatusOrElseTheRelayStatus) {
  frame::test_support::EnvGuard env;
  // The expected labels are the built-in ones, so a value from the surrounding environment must
  // not reach the test.
  env.unset("RELAY_STORAGE_RELAY_LABELS");
  struct Case {
    const char* name;
    const char* relays;
    std::vector<std::string> want;  // "id base_url label"
  } cases[] = {
      {"only active registry rows when some carry a registry status",
       R"([{"peer_id": "b", "base_url": "https://ferro.example", "registry_status": "active"},
           {"peer_id": "a", "base_url": "https://corvid.example", "registry_status": " Paused"},
           {"peer_id": "c", "base_url": "https://c.example"}])",
       {"b https://ferro.example/ ferro"}},
      {"without registry statuses, paused or draining relays dropped",
       R"([{"peer_id": "p", "base_url": "https://p.example", "status": "Paused "},
           {"peer_id": "s", "base_url": "https://s.example", "status": "syncing"},
           {"node_id": "n", "peer_id": "x", "base_url": "https://N.example/", "status": "draining"},
           {"base_url": "", "status": "ok"}])",
       {"s https://s.example/ "}},
      {"one target per base URL, the later row winning, sorted by id",
       R"([{"peer_id": "z", "base_url": "https://one.example"}, {"peer_id": "m", "base_url": "https://two.example"},
           {"node_id": "k", "base_url": "https://one.example/"}])",
       {"k https://one.example/ ", "m https://two.example/ "}},
  };
  // Compares whole vectors, so the order by ID is checked along with the contents.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : relayStoragePeerTargets(storageRows(c.relays)))
      got.push_back(t.ID + " " + t.BaseURL + " " + t.LegacyLabel);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // With neither node_id nor peer_id the ID is derived from the normalized URL, which is why the
  // expected call carries the trailing slash.
  const auto byURL = relayStoragePeerTargets(storageRows(R"([{"base_url": "https://x.example"}])"));
  ASSERT_EQ(byURL.size(), 1u);
  EXPECT_EQ(byURL[0].ID, frame::stableRelayPeerID("https://x.example/"));
  // The space and the capital in the setting show that labels are trimmed and lower-cased before
  // matching.
  env.set("RELAY_STORAGE_RELAY_LABELS", "north, South");
  EXPECT_EQ(relayStorageRelayLabel("https://relay-south.example"), "south");
  // A name without a scheme is searched as it stands. It holds both labels, and "north" wins by
  // coming first in the setting.
  EXPECT_EQ(relayStorageRelayLabel("relay-north-south"), "north");
  // The setting replaces the built-in labels instead of adding to them, so "corvid" no longer
  // matches.
  EXPECT_EQ(relayStorageRelayLabel("https://corvid.example"), "");
}

// Tests both sides of the 900 s and 7200 s limits. The last three rows have no readable age: too
// short a text, a space-separated time whose offset has minutes, and an empty one.
TEST(StorageHealth, SeenStatusByAge) {
  struct Case {
    std::string lastActive;
    const char* want;
  } cases[] = {
      {agoText(900), "ok"},
      {agoText(901), "stale"},
      {agoText(7200), "stale"},
      {agoText(7201), "dead"},
      {"yesterday", "seen"},
      {"2026-01-02 03:04:05+00:30", "seen"},
      {"", "seen"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relayStorageSeenStatus(Json::obj({{"last_active", c.lastActive}})), c.want) << c.lastActive;
  // With a "T" separator the zone check for the space form is not applied, and the time goes
  // straight to the parser.
  EXPECT_EQ(relayAgeSecondsKnown("2026-01-02T03:04:05Z").has_value(), true);
}

TEST(StorageHealth, AnnotationCountsTheRelaysThatListTheHost) {
  const std::vector<relayStoragePeerTarget> targets = {{"a", "https://corvid.example/", "corvid"},
                                                       {"b", "https://ferro.example/", "ferro"},
                                                       {"c", "https://c.example/", ""}};
  relayStorageSeenMap seen;
  seen["s1.example"]["a"] = "ok";
  seen["s1.example"]["b"] = "stale";
  seen["s1.example"]["c"] = "ok";
  seen["s2.example"]["b"] = "dead";
  // The padded domain is trimmed for the lookup, while the row keeps its own text, as the expected
  // JSON shows.
  Json all = Json::obj({{"domain", " s1.example "}});
  relayAnnotateStorageSeen(all, targets, seen);
  // Relay "c" has no label, so it appears in the list and the counts but gets no seen_on_ field of
  // its own.
  EXPECT_EQ(
      platform::json::dump(all).value_or(""),
      R"({"active_relay_count":3,"domain":" s1.example ","seen_by_relays":[{"base_url":"https://corvid.example/",)"
      R"("relay_id":"a","status":"ok"},{"base_url":"https://ferro.example/","relay_id":"b","status":"stale"},)"
      R"({"base_url":"https://c.example/","relay_id":"c","status":"ok"}],"seen_on_all_active_relays":true,)"
      R"("seen_on_corvid":"ok","seen_on_ferro":"stale","seen_on_relay_count":3,"seen_on_relay_ok_count":2})");
  // Only "b" lists this host, and as "dead": that still counts as seen by one relay.
  Json some = Json::obj({{"domain", "s2.example"}});
  relayAnnotateStorageSeen(some, targets, seen);
  EXPECT_EQ(some.find("seen_on_corvid")->as_string(), "missing");
  EXPECT_EQ(some.find("seen_on_relay_count")->as_int(), 1);
  EXPECT_FALSE(some.find("seen_on_all_active_relays")->as_bool());
  // An empty target list must not read as being seen by all relays.
  Json none = Json::obj({{"domain", "s3.example"}});
  relayAnnotateStorageSeen(none, {}, seen);
  EXPECT_FALSE(none.find("seen_on_all_active_relays")->as_bool());
  EXPECT_EQ(none.find("active_relay_count")->as_int(), 0);

  // Each row gives wss, probe result, expected readyz_health and expected wss_health. A host
  // without wss stays "missing" there even when the probe is ok.
  for (auto [wss, probe, wantReady, wantWSS] : {std::tuple{"wss://s", "error", "error", "error"},
                                                {"", "ok", "ok", "missing"},
                                                {"wss://s", "ok", "ok", "ok"},
                                                {"wss://s", "", "missing", "missing"}}) {
    Json row = Json::obj({{"wss", wss}});
    relayAnnotateStorageReadyzWith(row, probe);
    EXPECT_EQ(row.find("readyz_health")->as_string(), wantReady) << wss << " " << probe;
    EXPECT_EQ(row.find("wss_health")->as_string(), wantWSS) << wss << " " << probe;
  }
}

TEST(StorageHealth, ProbesRefuseLoopbackAndPrivateAddressesWithoutTheTestSetting) {
  frame::test_support::EnvGuard env;
  env.unset("RELAY_STORAGE_HEALTH_ALLOW_LOOPBACK");
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(2));
  // Covers loopback by address and by name, private, link-local and unspecified addresses, and
  // IPv6 loopback in brackets.
  for (const char* domain : {"127.0.0.1:1", "localhost:1", "10.1.2.3", "169.254.1.1", "0.0.0.0", "[::1]:1"})
    EXPECT_EQ(relayProbeStorageReadyz(ctx, domain), "error") << domain;
  // No rows, whatever the view asks.
  const auto seen = relayStorageSeenByRelays(ctx, {{"a", "http://127.0.0.1:1/", ""}});
  // A refused read leaves no entry at all, so a failed relay cannot add a domain to the map.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace meshd::observability
