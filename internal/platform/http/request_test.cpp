/*
 * Checks the URL helpers and the peer address functions against fixed inputs. Table rows do not
 * depend on each other, and the input is printed when a result differs. parse_target and
 * parse_query both rely on percent_decode, so a change there can show up in several tests at once.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(Request, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b%2Fc", false), "a b/c");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  // Hex digits in either case are accepted, and bytes above 0x7f come through unchanged: three
  // escapes give the three bytes of one UTF-8 character.
  EXPECT_EQ(percent_decode("%e2%82%AC", false), "\xe2\x82\xac");
  EXPECT_EQ(percent_decode("%", false), std::nullopt);
  EXPECT_EQ(percent_decode("%4", false), std::nullopt);
  EXPECT_EQ(percent_decode("%zz", false), std::nullopt);
  EXPECT_EQ(percent_decode("", false), "");
}

TEST(Request, ParseQueryTable) {
  struct Case {
    std::string raw;
    QueryParams want;
  };
  // Repeated names stay in order, only the first '=' splits a pair, and "bad=%zz" is dropped
  // without harming "ok=1".
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"flag", {{"flag", ""}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"q=x+y%21", {{"q", "x y!"}}},
      {"k%20ey=v=w", {{"k ey", "v=w"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.want) << c.raw;
}

TEST(Request, ParseTargetTable) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, decoded, raw_query;
  };
  const std::vector<Case> cases = {
      {"/", true, "/", "/", ""},
      {"/wallet/a%20b?x=1&y", true, "/wallet/a%20b", "/wallet/a b", "x=1&y"},
      {"/a?", true, "/a", "/a", ""},
      {"/a?b?c", true, "/a", "/a", "b?c"},
      {"*", true, "*", "*", ""},
      {"http://example.test/p/q?z=9", true, "/p/q", "/p/q", "z=9"},
      {"http://example.test", true, "", "", ""},
      {"http://example.test?x", true, "", "", "x"},
      {"/bad%zz", false, "", "", ""},
      {"relative/path", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    auto st = parse_target(r);
    // An ASSERT rather than an EXPECT, because st.error() below is meaningful only when parsing
    // failed.
    ASSERT_EQ(st.has_value(), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_EQ(st.error().code(), ErrorCode::InvalidArgument);
      continue;
    }
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.decoded_path, c.decoded) << c.target;
    EXPECT_EQ(r.raw_query, c.raw_query) << c.target;
  }
  Request r;
  r.target = "/x?a=1&b&a=2";
  ASSERT_TRUE(parse_target(r));
  // A name without '=' is present with an empty value, which differs from an absent one.
  EXPECT_EQ(r.query_value("a"), "1");
  EXPECT_EQ(r.query_value("b"), "");
  EXPECT_EQ(r.query_value("c"), std::nullopt);
}

TEST(Request, LoopbackTable) {
  struct Case {
    std::string ip;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},
      {"", false},
      {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_ip(c.ip), c.loopback) << c.ip;

  // text uses neither the loopback flag nor, for a Unix socket, ip and port.
  PeerAddress v4{"127.0.0.1", 5000, true, false};
  EXPECT_EQ(v4.text(), "127.0.0.1:5000");
  PeerAddress v6{"::1", 5000, true, false};
  EXPECT_EQ(v6.text(), "[::1]:5000");
  PeerAddress sock{"", 0, false, true};
  EXPECT_EQ(sock.text(), "@");
}

}  // namespace
}  // namespace platform::http
