#include "meshd/frame/peer_urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "meshd/frame/env_test_support.h"

namespace meshd::frame {
namespace {

TEST(NormalizeRelayBaseURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // the documented forms
      {"node-a:8443", "https://node-a:8443/"},
      {"HTTP://node-a/peer/ping?x=1#top", "http://node-a/"},
      {"https://node-a/api//", "https://node-a/api/"},
      {"ftp://node-a", ""},
      {"https://", ""},
      // one base URL, many spellings
      {"https://node-a", "https://node-a/"},
      {"https://node-a/", "https://node-a/"},
      {"https://node-a/peer/", "https://node-a/"},
      {"https://node-a/PEER", "https://node-a/"},
      {"https://node-a/Peer/Ping//", "https://node-a/"},
      {"  https://node-a/x?y=1#z  ", "https://node-a/x/"},
      {"https://node-a/?", "https://node-a/"},
      {"node-b", "https://node-b/"},
      {"1.2.3.4:80/peer/ping/", "https://1.2.3.4:80/"},
      // what is kept as written
      {"https://Node-A/", "https://Node-A/"},
      {"https://node-a:443/", "https://node-a:443/"},
      {"HTTPS://NODE/Api", "https://NODE/Api/"},
      {"https://node-a/peer/other", "https://node-a/peer/other/"},
      {"https://node-a/peers", "https://node-a/peers/"},
      {"https://node/api/peer", "https://node/api/peer/"},
      {"https://node/a%2Fb", "https://node/a%2Fb/"},
      {"https://node/a%20b", "https://node/a%20b/"},
      {"https://node/a'b", "https://node/a'b/"},
      {"https://user:pass@node-a/", "https://user:pass@node-a/"},
      {"https://node:/", "https://node:/"},
      {"https://[::1]:8080/peer", "https://[::1]:8080/"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/"},
      // what is brought to its escaped form
      {"https://node/a b", "https://node/a%20b/"},
      {"https://node/\xC3\xA4", "https://node/%C3%A4/"},
      {"http://b%C3%BCcher.de/", "http://b%C3%BCcher.de/"},
      {"http://b\xC3\xBC"
       "cher.de",
       "http://b%C3%BCcher.de/"},
      {"https://us%40er@node", "https://us%40er@node/"},
      {"https://a@b@node/", "https://a%40b@node/"},
      // unusable
      {"", ""},
      {"   ", ""},
      {"mailto://x", ""},
      {"https+x://node", ""},
      {"//node-c", ""},
      {"https:///path", ""},
      {"https://node a/", ""},
      {"https://node:abc/", ""},
      {"https://node%41/", ""},
      {"https://[::1/", ""},
      {"https://[::1]x/", ""},
      {"https://user:pa ss@node", ""},
      {"https://node/%zz", ""},
      {"https://node/#%zz", ""},
      {"https://node/\x01", ""},
      {"https://node/\x7f", ""},
      {"://node", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRelayBaseURL(c.in), c.want) << c.in;
}

TEST(URLEscaping, QueryAndHost) {
  EXPECT_EQ(queryEscape("a b&c=d/e+f~g-h_i.j"), "a+b%26c%3Dd%2Fe%2Bf~g-h_i.j");
  EXPECT_EQ(queryEscape("\xC3\xA4%"), "%C3%A4%25");
  EXPECT_EQ(hostEscape("[::1]:5432"), "[::1]:5432");
  EXPECT_EQ(hostEscape("a b/c?d#e@f%"), "a%20b%2Fc%3Fd%23e%40f%25");
}

platform::http::Request requestWith(
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
    std::string target = "/peer/ping") {
  platform::http::Request req;
  req.method = "GET";
  req.target = std::move(target);
  req.headers = platform::http::Headers(headers);
  return req;
}

TEST(ConfiguredRelayBaseURL, KeysInOrder) {
  test_support::EnvGuard env;
  struct Case {
    std::optional<std::string> publicURL, appURL, localURL;
    std::string want;
  } cases[] = {
      {"  ", "node-b", std::nullopt, "https://node-b/"},
      {"https://node-a/peer", "node-b", "node-c", "https://node-a/"},
      {"ftp://bad", std::nullopt, "http://node-c:9081/", "http://node-c:9081/"},
      {std::nullopt, "", "node-c", "https://node-c/"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"ftp://x", "https://", "   ", ""},
  };
  for (const auto& c : cases) {
    auto put = [&](const char* key, const std::optional<std::string>& v) {
      if (v) {
        env.set(key, *v);
      } else {
        env.unset(key);
      }
    };
    put("RELAY_PUBLIC_URL", c.publicURL);
    put("APP_URL", c.appURL);
    put("LOCAL_URL", c.localURL);
    EXPECT_EQ(configuredRelayBaseURL(), c.want) << c.publicURL.value_or("<unset>");
  }
}

TEST(FirstForwardedHeader, Table) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"node-c, proxy-1", "node-c"},
      {"  node-c  ,proxy-1", "node-c"},
      {"node-c", "node-c"},
      {" , proxy-1", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstForwardedHeader(requestWith({{"X-Forwarded-Host", c.value}}), "x-forwarded-host"), c.want)
        << "[" << c.value << "]";
  }
  EXPECT_EQ(firstForwardedHeader(requestWith({}), "X-Forwarded-Host"), "");
}

TEST(RequestRelayBaseURL, Table) {
  struct Case {
    const char* name;
    platform::http::Request req;
    std::string want;
  } cases[] = {
      {"forwarded host and proto",
       requestWith(
           {{"Host", "inner:9081"}, {"X-Forwarded-Host", "node-c, proxy-1"}, {"X-Forwarded-Proto", "https"}}),
       "https://node-c/"},
      {"upper-case proto follows the connection",
       requestWith({{"X-Forwarded-Host", "node-c"}, {"X-Forwarded-Proto", "HTTPS"}}), "http://node-c/"},
      {"proto list", requestWith({{"Host", "node-d"}, {"X-Forwarded-Proto", "https, http"}}),
       "https://node-d/"},
      {"unknown proto", requestWith({{"Host", "node-d"}, {"X-Forwarded-Proto", "ftp"}}), "http://node-d/"},
      {"host header", requestWith({{"Host", " node-d:8080 "}}), "http://node-d:8080/"},
      {"blank forwarded host", requestWith({{"Host", "node-d"}, {"X-Forwarded-Host", " , x"}}),
       "http://node-d/"},
      {"absolute target", requestWith({{"Host", "other"}}, "http://node-e:81/peer/ping?x=1"),
       "http://node-e:81/"},
      {"no host", requestWith({{"X-Forwarded-Proto", "https"}}), ""},
      {"blank host", requestWith({{"Host", "  "}}), ""},
      {"unusable host", requestWith({{"Host", "bad host"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requestRelayBaseURL(c.req), c.want) << c.name;
}

TEST(StableRelayPeerID, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://node-a", "3f3c605669f4b1314b9baab93d07a19c"},
      {"https://node-a/", "3f3c605669f4b1314b9baab93d07a19c"},
      {"https://node-a/peer/", "3f3c605669f4b1314b9baab93d07a19c"},
      {"node-a/peer/ping", "3f3c605669f4b1314b9baab93d07a19c"},
      {"https://Node-A/", "65d064c94adb4765fcf7e4efe10aa289"},
      {"https://node-a:443/", "d0f8fd43363594247176a187db3fbbe8"},
      {"", "e3b0c44298fc1c149afbf4c8996fb924"},
      {"ftp://node-a", "e3b0c44298fc1c149afbf4c8996fb924"},
  };
  for (const auto& c : cases) EXPECT_EQ(stableRelayPeerID(c.in), c.want) << c.in;
}

TEST(RelayPeerID, DevelopmentAndEnforced) {
  test_support::EnvGuard env;
  struct Case {
    const char* name;
    std::optional<std::string> enforce;
    platform::http::Request req;
    RelayPeer want;
  } cases[] = {
      {"dev: no headers", "0", requestWith({}), {"unsigned-peer", true}},
      {"dev: trimmed 0", " 0\n", requestWith({}), {"unsigned-peer", true}},
      {"dev: X-Peer-Id", "0", requestWith({{"X-Peer-Id", "peer-9"}}), {"peer-9", true}},
      {"dev: blank headers",
       "0",
       requestWith({{"X-Orvek-Peer-Id", "  "}, {"X-Peer-Id", ""}}),
       {"unsigned-peer", true}},
      {"dev: first non-blank wins",
       "0",
       requestWith({{"X-Orvek-Peer-Id", " "}, {"X-Relay-Peer-Id", "peer-r"}, {"X-Peer-Id", "peer-p"}}),
       {"peer-r", true}},
      {"dev: order of names",
       "0",
       requestWith({{"X-Peer-Id", "peer-p"}, {"X-Orvek-Peer-Id", "peer-o"}}),
       {"peer-o", true}},
      {"dev: blanks kept", "0", requestWith({{"X-Orvek-Peer-Id", "  peer-1 "}}), {"  peer-1 ", true}},
      {"unset: no headers", std::nullopt, requestWith({}), {"", false}},
      {"1: no headers", "1", requestWith({}), {"", false}},
      {"false is not 0", "false", requestWith({}), {"", false}},
      {"unset: unproven claim", std::nullopt, requestWith({{"X-Orvek-Peer-Id", "peer-1"}}), {"", false}},
      {"1: unproven claim", "1", requestWith({{"X-Peer-Id", "peer-1"}}), {"", false}},
  };
  for (const auto& c : cases) {
    if (c.enforce) {
      env.set("RELAY_PEER_SIGNATURE_ENFORCE", *c.enforce);
    } else {
      env.unset("RELAY_PEER_SIGNATURE_ENFORCE");
    }
    RelayPeer got = relayPeerID(c.req);
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.found, c.want.found) << c.name;
  }
}

TEST(RelayPeerID, ProofDecidesWhenEnforced) {
  test_support::EnvGuard env;
  env.set("RELAY_PEER_SIGNATURE_ENFORCE", "1");
  std::vector<std::string> asked;
  RelayPeerProof onlyGood = [&](const platform::http::Request& req, std::string_view peer) {
    asked.emplace_back(peer);
    return req.header("X-Orvek-Peer-Signature") == "good";
  };

  auto proven = relayPeerID(requestWith({{"X-Relay-Peer-Id", " peer-1"}, {"X-Orvek-Peer-Signature", "good"}}),
                            onlyGood);
  EXPECT_TRUE(proven.found);
  EXPECT_EQ(proven.id, " peer-1");

  auto refused =
      relayPeerID(requestWith({{"X-Relay-Peer-Id", "peer-1"}, {"X-Orvek-Peer-Signature", "bad"}}), onlyGood);
  EXPECT_FALSE(refused.found);
  EXPECT_EQ(refused.id, "");

  // Without a claim there is nothing to prove.
  auto none = relayPeerID(requestWith({{"X-Orvek-Peer-Signature", "good"}}), onlyGood);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(asked, (std::vector<std::string>{" peer-1", "peer-1"}));

  // In development the proof is not consulted.
  env.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  auto dev = relayPeerID(requestWith({{"X-Peer-Id", "peer-2"}}), onlyGood);
  EXPECT_TRUE(dev.found);
  EXPECT_EQ(dev.id, "peer-2");
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace meshd::frame
