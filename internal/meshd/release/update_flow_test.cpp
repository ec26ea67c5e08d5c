/*
 * Exercises the update path from version comparison to waiting for other nodes, using real HTTP
 * exchanges, files and child processes. Pure decisions are checked through tables of cases, where
 * each row gives the inputs and the expected answer. RouteServer plays the peers, the node
 * registry and the manifest host on loopback, while TempRoot supplies a working directory or a
 * substitute file system root. Many error texts are compared word for word, so rewording a message
 * means changing the tests as well. Settings lookups consult the process environment too, so
 * variables set where the tests run can change some results.
 */
#include "meshd/release/update_flow.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "meshd/release/manifest_fetch.h"
#include "meshd/release/release_test_support.h"
#include "meshd/release/update_package.h"
#include "meshd/release/update_peers.h"
#include "meshd/release/update_settings.h"

namespace meshd::release {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::fileMode;
using testing::readAll;
using testing::RouteServer;
using testing::TempRoot;

// With no version named, the candidate must be strictly higher: 1.10.0 beats 1.9.5 because parts
// compare as numbers, 10 against 9, not as text. A candidate with a suffix, such as 1.2-rc1, is
// not taken in that mode.
TEST(UpdateVersions, DottedComparison) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
    // A named version has to equal the candidate once its outer blanks are gone. Then even a step
    // down, 2.0 to 1.99.99, is accepted, while a name of rc2 refuses a candidate of rc1.
    const char* named = "";
  } cases[] = {
      {"1.9.5", "1.10.0", true},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2-rc1", false},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "", false},
      {"", "0.1", true},
      {"2.0", "1.99.99", false},
      {"0.6.12.171200", "9.0.0", true},
      {"1.02", "1.2", false},
      {"1..2", "1.2", false},
      {"0.6.12.171200", "0.5-old", false},
      // A version the operator names is taken unless it is the current one.
      {"1.2", "1.2-rc1", true, " 1.2-rc1 "},
      {"2.0", "1.99.99", true, "1.99.99"},
      {"1.2.3", "1.2.3", false, "1.2.3"},
      {"1.2", "1.2-rc1", false, "1.2-rc2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updateManifestIsNewer(c.current, c.candidate, c.named), c.newer)
        << c.current << " -> " << c.candidate << " named " << c.named;
  // A part that is not a number gives no ordering at all, which is a different outcome from
  // "equal".
  EXPECT_FALSE(compareDottedPackageVersions("1.x", "1.0"));
  // Absent trailing parts count as zero, so 1 is read like 1.0.0.
  EXPECT_EQ(compareDottedPackageVersions("1.0.0", "1").value(), 0);
}

TEST(UpdateSettings, EnvFilesAndValueLookup) {
  // Six keys come out of this text. The comment line, the line without an equals sign and the line
  // without a key are dropped, and the two DUP lines fold into one entry that keeps the later
  // value.
  const EnvMap m = parseUpdateEnv(
      "# comment\n"
      "export ORVEK_RELAY_UPDATE_APPLY='0'\n"
      "  QUOTED=\"it's here\"  \n"
      "HASH=a#b\n"
      "noequals\n"
      "=x\n"
      "DUP=1\nDUP=2\n"
      "TIMEOUT=10\n"
      "GOOD=1m30s\n");
  EXPECT_EQ(m.at("ORVEK_RELAY_UPDATE_APPLY"), "0");
  // Only the outer pair of quotes is removed; the apostrophe inside the value stays.
  EXPECT_EQ(m.at("QUOTED"), "it's here");
  // A # within a value belongs to it and does not begin a comment.
  EXPECT_EQ(m.at("HASH"), "a#b");
  EXPECT_EQ(m.at("DUP"), "2");
  EXPECT_EQ(m.size(), 6u);
  EXPECT_FALSE(updateBool(m, "ORVEK_RELAY_UPDATE_APPLY", true));
  // A duration needs a unit: the bare 10 falls back to the 4 s default, while 1m30s adds up to 60
  // + 30 = 90 s.
  EXPECT_EQ(updateDuration(m, "TIMEOUT", 4s), Duration(4s));
  EXPECT_EQ(updateDuration(m, "GOOD", 4s), Duration(90s));
  struct Case {
    const char* value;
    bool result;
  } bools[] = {{"1", true}, {"YES", true}, {"on", true}, {"false", false}, {"off", false}, {"maybe", false}, {"", true}};
  // The default passed in is true, so the false expected for "maybe" shows that an unrecognised
  // word does not fall back to the default.
  for (const auto& c : bools) EXPECT_EQ(updateBool({{"K", c.value}}, "K", true), c.result) << c.value;
  ::setenv("ORVEK_RELAY_TEST_SETTING", " from-env ", 1);
  // The process environment outranks the map read from the file, and its value is trimmed. The
  // variable is unset right after, since the two lookups that follow need it gone.
  EXPECT_EQ(updateValue({{"ORVEK_RELAY_TEST_SETTING", "file"}}, "ORVEK_RELAY_TEST_SETTING", "d"), "from-env");
  ::unsetenv("ORVEK_RELAY_TEST_SETTING");
  EXPECT_EQ(updateValue({{"ORVEK_RELAY_TEST_SETTING", "file"}}, "ORVEK_RELAY_TEST_SETTING", "d"), "file");
  EXPECT_EQ(updateValue({}, "ORVEK_RELAY_TEST_SETTING", "d"), "d");
  // Letter case, outer blanks and trailing slashes are levelled, which lets two spellings of one
  // node's URL compare equal.
  EXPECT_EQ(normalizedBaseURL(" HTTPS://A.example// "), "https://a.example");
}

TEST(UpdateSettings, PolicyDefaultsAndOverrides) {
  TempRoot dir;
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    EnvMap updater;
    // Expected policy after both sources are merged. Updater settings rank above the policy file,
    // so "no" turns the signature requirement off although the file says true. A field the file
    // leaves out keeps its default, as the auto_update row shows.
    bool requireSignature, requireAgreement, autoUpdate;
    std::string health;
  } cases[] = {
      {"no file", nullptr, {}, true, true, true, "http://127.0.0.1:38982/deploy/readyz"},
      {"auto_update only", R"({"auto_update": false})", {}, true, true, false, "http://127.0.0.1:38982/deploy/readyz"},
      {"signature off by setting", R"({"require_signature": true})", {{"ORVEK_RELAY_UPDATE_REQUIRE_SIGNATURE", "no"}},
       false, true, true, "http://127.0.0.1:38982/deploy/readyz"},
      {"agreement and health by setting", R"({"healthcheck_url": ""})",
       {{"ORVEK_RELAY_UPDATE_REQUIRE_PEER_AGREEMENT", "0"}, {"ORVEK_RELAY_UPDATE_LOCAL_HEALTH_URL", "http://h/r"}},
       true, false, true, "http://h/r"},
      {"empty health", R"({"healthcheck_url": ""})", {}, true, true, true, ""},
  };
  for (const auto& c : cases) {
    // No row writes missing.json, so the row without a file reads a path that does not exist and
    // must still succeed with the defaults.
    const std::string path = c.file ? dir.write(std::string(c.name) + ".json", c.file) : dir.at("missing.json");
    auto p = readUpdatePolicy(path, c.updater);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->RequireSignature, c.requireSignature) << c.name;
    EXPECT_EQ(p->RequirePeerManifestAgreement, c.requireAgreement) << c.name;
    EXPECT_EQ(p->AutoUpdate, c.autoUpdate) << c.name;
    EXPECT_EQ(p->HealthcheckURL, c.health) << c.name;
  }
  // A file that is present but malformed is an error, unlike an absent one.
  EXPECT_TRUE(readUpdatePolicy(dir.write("bad.json", "{nope"), {}).error().message().starts_with("decode release policy: "));
  EXPECT_TRUE(readUpdatePeers(dir.write("badpeers.json", "[1]")).error().message().starts_with("decode peers: "));
  // An absent peers file counts as an empty list, so a node without one is not stopped by a read
  // error.
  EXPECT_TRUE(readUpdatePeers(dir.at("nopeers.json"))->Peers.empty());
}

TEST(UpdatePackage, DebURLResolution) {
  struct Case {
    const char* manifestURL;
    const char* url;
    const char* path;
    // The path resolves like a link found in the manifest: relative to its directory, from the
    // host root with a leading slash, and upwards with "..", where /relay/ plus ../x.deb gives
    // /x.deb. A full URL in the manifest wins over the path, and the manifest's query does not
    // carry over.
    const char* want;  // nullptr: error
  } cases[] = {
      {"https://pkg.example/relay/stable.json", "", "pool/x.deb", "https://pkg.example/relay/pool/x.deb"},
      {"https://pkg.example/relay/stable.json?t=1", "", "pool/x.deb", "https://pkg.example/relay/pool/x.deb"},
      {"https://pkg.example/relay/stable.json", "", "/pool/x.deb", "https://pkg.example/pool/x.deb"},
      {"https://pkg.example/relay/stable.json", "", "../x.deb", "https://pkg.example/x.deb"},
      {"https://pkg.example/relay/stable.json", " https://cdn.example/y.deb ", "pool/x.deb", "https://cdn.example/y.deb"},
      {"https://pkg.example/relay/stable.json", "", "", nullptr},
  };
  for (const auto& c : cases) {
    ReleaseManifest m;
    m.Deb.URL = c.url;
    m.Deb.Path = c.path;
    auto got = resolveDebURL(c.manifestURL, m);
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "release manifest deb path is empty");
    }
  }
}

TEST(UpdatePackage, AptSourceLines) {
  struct Case {
    const char* line;
    // Accepted lines have a signed-by option and an https address. Each refused row breaks one
    // rule, and the last one shows that a valid first line does not excuse a second line after it.
    bool ok;
  } cases[] = {
      {"deb [signed-by=/usr/share/keyrings/orvek.gpg] https://apt.example stable main", true},
      {"deb [arch=amd64 signed-by=/k.gpg] https://apt.example stable main", true},
      {"deb https://apt.example stable main", false},
      {"deb [signed-by=/k.gpg] http://apt.example stable main", false},
      {"deb [signed-by=/k.gpg trusted=yes] https://apt.example stable main", false},
      {"deb-src [signed-by=/k.gpg] https://apt.example stable main", false},
      {"deb [signed-by=/k.gpg] https://apt.example stable main\ndeb http://evil stable main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(validateAptSource(c.line)), c.ok) << c.line;
}

TEST(UpdatePackage, ReadinessChecksAndDeploymentURLs) {
  // Of 3000 bytes the first 2048 are kept and the marker is added after them, so the result is
  // longer than the limit itself.
  EXPECT_EQ(readLimitedErrorBody(std::string(3000, 'x'), 2048), std::string(2048, 'x') + "... (truncated)");
  // A limit of 0 selects the built-in 2048 instead of cutting everything away.
  EXPECT_EQ(readLimitedErrorBody("  short \n", 0), "short");

  TempRoot root;
  root.write("var/lib/orvek-relay/active-slot", " green\n");
  struct Case {
    const char* listen;
    const char* slot;  // nullptr: no slot file
    std::string readiness;
    // Rows follow the order of choice. A known slot supplies the port, 9102 for green and 9101 for
    // blue, on a loopback form of the listen host. Without a slot, the listen address is used only
    // when the readiness URL equals the default deployment URL. "/run/sock" has no port to split
    // off, so even with a slot the default remains.
    std::string want;
  } cases[] = {
      {"0.0.0.0:38982", "green", "http://127.0.0.1:38982/deploy/readyz", "http://127.0.0.1:9102/deploy/readyz"},
      {"[::]:38982", "blue", "http://x/readyz", "http://[::1]:9101/deploy/readyz"},
      {"127.0.0.1:9081", nullptr, "http://127.0.0.1:38982/deploy/readyz", "http://127.0.0.1:9081/deploy/readyz"},
      {"127.0.0.1:9081", nullptr, "http://other/readyz", "http://127.0.0.1:38982/deploy/readyz"},
      {"/run/sock", "green", "http://127.0.0.1:38982/deploy/readyz", "http://127.0.0.1:38982/deploy/readyz"},
  };
  for (const auto& c : cases) {
    // The file has to be removed for rows without a slot, or the slot written by an earlier row
    // would still decide the result.
    if (c.slot) root.write("var/lib/orvek-relay/active-slot", c.slot);
    else std::filesystem::remove(root.at("var/lib/orvek-relay/active-slot"));
    EXPECT_EQ(chooseDeploymentHealthURL(c.readiness, {{"MESHD_LISTEN", c.listen}}, {}, root.path()), c.want)
        << c.listen;
  }

  RouteServer node;
  // The body is longer than the 2048 bytes quoted in errors, so the same route also tests
  // truncation of a failed health answer.
  node.set("/strict", {503, std::string(3000, 'y')});
  node.set("/deploy", {200, "{}"});
  auto fallback = checkUpdateHealthWithFallback(node.url("/strict"), node.url("/deploy"), 2s);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->URL, node.url("/deploy"));
  EXPECT_EQ(fallback->Warning, "strict cluster readiness was still settling; local deployment readiness passed");
  // The extra slash disappears in normalisation, so both URLs count as one and no fallback probe
  // is made. The strict error then comes back unchanged.
  auto same = checkUpdateHealthWithFallback(node.url("/strict"), node.url("/strict/"), 2s);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "healthcheck HTTP 503: " + std::string(2048, 'y') + "... (truncated)");
  // Two calls with one strict probe each; a fallback does not ask the strict URL again.
  EXPECT_EQ(node.count("/strict"), 2);
}

TEST(UpdatePackage, CommandsRunWithTheirOutputInTheError) {
  TempRoot dir;
  // The script writes to both streams and echoes the variable that the runner adds, so a single
  // error text proves the capture, the environment and the exit status.
  const std::string tool = dir.write("tool.sh", "#!/bin/sh\necho \"out $DEBIAN_FRONTEND\"\necho err >&2\nexit 100\n");
  ::chmod(tool.c_str(), 0755);
  auto st = runUpdateCommand(std::chrono::steady_clock::now() + 10s, tool, {"update"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tool + " update failed: exit status 100: out noninteractive\nerr");
  // With exec the shell becomes the sleep itself, so the process that gets killed is the one
  // sleeping and no orphan keeps running for 30 s.
  const std::string slow = dir.write("slow.sh", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(slow.c_str(), 0755);
  // The 300 ms deadline lies far below the 30 s sleep, so only the kill can end this command
  // early.
  auto killed = runUpdateCommand(std::chrono::steady_clock::now() + 300ms, slow, {});
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().message().find("signal: killed"), std::string::npos);
}

TEST(UpdatePeers, AgreementNeedsEqualDigestsWhenBothAreKnown) {
  RouteServer a, b, c, d;
  // Each server covers one way to agree or not: a matches by digest, b by the
  // stable_manifest_sha256 key, c has the right version but another digest, and d reports no
  // digest, so its version decides.
  a.set("/network/relay/update/status", {200, R"({"manifest_sha256": "d1", "manifest_version": "2.0"})"});
  b.set("/network/relay/update/status", {200, R"({"stable_manifest_sha256": "d1"})"});
  c.set("/network/relay/update/status", {200, R"({"manifest_sha256": "other", "manifest_version": "2.0"})"});
  d.set("/network/relay/update/status", {200, R"({"manifest_version": "2.0"})"});
  updatePeers peers;
  peers.Self = "https://me.example";
  peers.Peers = {a.url(), b.url() + "/", "https://ME.example/", c.url(), d.url()};
  auto got = checkUpdatePeers("d1", "2.0", 2s, peers);
  // Five entries give four statuses, because the node's own URL is skipped despite its different
  // case and trailing slash.
  ASSERT_EQ(got.Statuses.size(), 4u);
  ASSERT_TRUE(got.Failure);
  // Only c is named: its equal version 2.0 does not make up for the digest "other" against "d1".
  EXPECT_EQ(got.Failure->message(), "peer release agreement failed: " + c.url() + ": release manifest mismatch");
  EXPECT_EQ(got.Statuses[1].find("peer")->as_string(), b.url());
  EXPECT_TRUE(got.Statuses[3].find("ok")->as_bool());

  // A node alone in its list has nobody to disagree with and nobody to wait for, so neither check
  // may hold it back.
  updatePeers onlySelf;
  onlySelf.Self = "https://me.example";
  onlySelf.Peers = {"https://me.example"};
  EXPECT_FALSE(checkUpdatePeers("d1", "2.0", 2s, onlySelf).Failure);
  EXPECT_TRUE(updateRolloutPredecessors("https://me.example", onlySelf).empty());
}

TEST(UpdatePeers, DiscoveryKeepsActiveHTTPSRelaysInByteOrder) {
  RouteServer registry;
  // Of the five entries only a and b qualify. Status ignores letter case, plain http and draining
  // nodes are left out, and the repeated a counts once.
  registry.set("/network/nodes",
               {200, R"({"nodes": [{"status": "ACTIVE", "base_url": "https://b.example/"},
                                   {"status": "active", "base_url": "http://plain.example"},
                                   {"status": "draining", "base_url": "https://c.example"},
                                   {"status": "active", "base_url": "https://a.example"},
                                   {"status": "active", "base_url": "https://a.example"}]})"});
  // This node's own URL is asked first; here it is the loopback registry.
  auto got = discoverUpdatePeers({{"RELAY_PUBLIC_URL", registry.url()}}, 2s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Peers, (std::vector<std::string>{"http://127.0.0.1:" + registry.url().substr(17),
                                                   "https://a.example", "https://b.example"}));
  // Three URLs less the node itself leave two others that must be ready.
  EXPECT_EQ(got->QuorumMinReady, 2);
  EXPECT_EQ(registry.requests().at(0).target, "/network/nodes?node_type=relay&limit=100");
  EXPECT_EQ(registry.requests().at(0).headers.get("User-Agent"), "orvek-relay-updater/1");
  EXPECT_EQ(discoverUpdatePeers({}, 1s).error().message(), "RELAY_PUBLIC_URL or KNOWN_PEERS is required");
}

TEST(UpdatePeers, PredecessorsArePolledUntilTheWaitEnds) {
  RouteServer first, last;
  // The version is nested under "build" here and at the top level in the other server, so both
  // accepted answer shapes are covered.
  first.set("/version", {200, R"({"build": {"build_version": "1.0"}})"});
  first.set("/healthz", {200, R"({"ok": true})"});
  last.set("/version", {200, R"({"build_version": "0.9"})"});
  updatePeers peers;
  peers.Peers = {first.url(), last.url(), "https://me.example"};
  updatePeers firstOnly;
  firstOnly.Peers = {first.url(), "https://me.example"};
  auto ok = waitForUpdatePredecessors("https://me.example", "1.0", 2s, 100ms, 1s, firstOnly);
  EXPECT_FALSE(ok.Failure);
  // With a wait of 1 s and a pause of 500 ms, rounds start near 0, 0.5 and 1.0 s. The last one
  // ends at or past the deadline, hence the three /version requests counted below. Slow probes
  // would lower that count.
  auto late = waitForUpdatePredecessors("https://me.example", "1.0", 1s, 500ms, 1s, peers);
  ASSERT_TRUE(late.Failure);
  EXPECT_EQ(late.Failure->message(), "rollout predecessors did not reach version 1.0 before timeout");
  EXPECT_EQ(last.count("/version"), 3);
  EXPECT_EQ(late.Statuses.at(1).find("error")->as_string(), "target version is not active");
  // The first in the order waits for nobody.
  EXPECT_TRUE(updateRolloutPredecessors(first.url(), peers).empty());
}

TEST(ManifestFetch, ConditionalRequestsAndTheCache) {
  TempRoot dir;
  RouteServer srv;
  const std::string body = R"({"schema": "orvek.relay.release.v1", "version": "2.0"})";
  // Behaves like a server with one fixed version: a request that carries the known tag gets a bare
  // 304, and other requests get the full body with the tag.
  srv.decide("/stable.json", [&](const platform::http::Request& r) {
    if (r.headers.get("If-None-Match") == "\"v1\"") return Answer{304, "", {}};
    return Answer{200, body, {{"ETag", "\"v1\""}}};
  });
  const std::string cache = dir.at("state/cache.json");
  auto first = fetchReleaseManifest(srv.url("/stable.json"), 5s, cache);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->NotModified);
  // The fetch creates the state directory and the cache file itself, so their modes are part of
  // its contract.
  EXPECT_EQ(fileMode(cache), 0600u);
  EXPECT_EQ(fileMode(dir.at("state")), 0750u);
  auto second = fetchReleaseManifest(srv.url("/stable.json"), 5s, cache);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->NotModified);
  // The 304 carried no body, so this text can only have come from the cache.
  EXPECT_EQ(second->Body, body);
  EXPECT_EQ(second->Manifest.Version, "2.0");
  EXPECT_EQ(srv.requests().at(0).headers.has("If-None-Match"), false);

  // A cache of another URL is ignored, so the server's 304 finds nothing.
  srv.set("/always304", {304, ""});
  EXPECT_EQ(fetchReleaseManifest(srv.url("/always304"), 5s, cache).error().message(),
            "release manifest returned 304 but local cache is empty");
  // A cached body that no longer decodes.
  auto rec = readAll(cache);
  testing::TempRoot other;
  // The record names the requested URL, so the 304 does lead to its body, and the unclosed "[1"
  // then fails to decode.
  const std::string broken = other.write("c.json", R"({"url": ")" + srv.url("/always304") + R"(", "etag": "x", "body": "[1"})");
  EXPECT_TRUE(fetchReleaseManifest(srv.url("/always304"), 5s, broken).error().message().starts_with("decode cached release manifest: "));
  srv.set("/fail", {500, " boom \n"});
  EXPECT_EQ(fetchReleaseManifest(srv.url("/fail"), 5s, cache).error().message(), "GET release manifest: HTTP 500: boom");
  // An uncreatable cache directory does not fail the fetch.
  EXPECT_TRUE(fetchReleaseManifest(srv.url("/stable.json"), 5s, "/proc/none/cache.json"));

  // The flag widens the rule for loopback only: the local http server passes when it is true,
  // while plain http to another host is refused either way.
  EXPECT_TRUE(checkManifestURL("https://pkg.example/relay/stable.json", false));
  EXPECT_FALSE(checkManifestURL(srv.url("/stable.json"), false));
  EXPECT_TRUE(checkManifestURL(srv.url("/stable.json"), true));
  EXPECT_FALSE(checkManifestURL("http://pkg.example/stable.json", true));
}

}  // namespace
}  // namespace meshd::release
