#include "meshd/frame/peer_urls.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace meshd::frame
