#include "meshd/frame/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace meshd::frame {
namespace {

using R = Router<int>;

// match() skips cleaning for a path isCleanPath accepts, so the two must agree:
// a path is "already clean" exactly when cleaning gives it back unchanged.
void expectShortcutAgrees(std::string_view p) {
  const std::string clean = R::cleanPath(p);
  EXPECT_EQ(R::isCleanPath(p), clean == p) << "'" << p << "' cleans to '" << clean << "'";
}

TEST(RouterCleanPath, ShortcutAgreesWithCleanPath) {
  const std::string_view paths[] = {
      // clean
      "/",
      "/a",
      "/a/",
      "/a/b",
      "/a/b/",
      "/wallet/balance",
      "/peer/",
      "/.a",
      "/a.",
      "/..a",
      "/a..",
      "/...",
      "/a/.../b",
      "/a\\..\\b",
      "/a?b=../c",
      "/a#/../b",
      "/ /",
      "/a/ ",
      "/ . /",
      "/~",
      "/a;b",
      "/a/b.c",
      // an escaped "/" stays inside its segment, so these stay clean
      "/%2f",
      "/a%2f..%2fb",
      "/a/%2F%2F/b",
      "/a/%2e%2fb",
      "/%2e%2e%2e",
      "/%2",
      "/%2ex",
      // escaped dots are dot segments
      "/%2e",
      "/%2E",
      "/%2e%2e",
      "/a/%2e/b",
      "/a/%2E%2E/b",
      "/.%2e/",
      "/%2e./a",
      // empty segments
      "//",
      "///",
      "//a",
      "/a//",
      "/a//b",
      "/a/b//",
      "/a///b/",
      // "." and ".." segments, inside, at the end, with and without a final "/"
      "/.",
      "/./",
      "/..",
      "/../",
      "/./a",
      "/../a",
      "/a/.",
      "/a/./",
      "/a/..",
      "/a/../",
      "/a/./b",
      "/a/../b",
      "/a/b/.",
      "/a/b/..",
      "/a/b/../..",
      "/a/b/../../..",
      "/a/./../b/.",
      "/../../a/",
      // not rooted
      "",
      ".",
      "..",
      "a",
      "a/b",
      "./a",
      "../a",
      "a/",
      " /a",
  };
  for (std::string_view p : paths) expectShortcutAgrees(p);
}

// Every path of up to nine pieces over "/", "." and "a", and of up to six
// with the escaped dot and slash besides, covers each way the separators and
// dots can meet.
TEST(RouterCleanPath, ShortcutAgreesOnEveryShortPath) {
  auto walkAll = [](std::initializer_list<std::string_view> pieces, int depth) {
    std::string p;
    auto walk = [&](auto&& self, int left) -> void {
      expectShortcutAgrees(p);
      if (left == 0) return;
      for (std::string_view piece : pieces) {
        p += piece;
        self(self, left - 1);
        p.resize(p.size() - piece.size());
      }
    };
    walk(walk, depth);
  };
  walkAll({"/", ".", "a"}, 9);
  walkAll({"/", ".", "a", "%2e", "%2E", "%2f"}, 6);
}

// The cleaned form itself, and the redirect match() gives for it.
TEST(RouterCleanPath, CleanFormsAndRedirects) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"/./a", "/a"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/../b/./c/", "/b/c/"},
      // Escaped dots count as dots; an escaped "/" never splits a segment.
      {"/%2e/a", "/a"},
      {"/a/%2e%2e/b", "/b"},
      {"/a/%2E%2E/b", "/b"},
      {"/a/.%2e/b", "/b"},
      {"/a/%2E./b", "/b"},
      {"/a/b/%2e", "/a/b/"},
      {"/a/b/%2e%2e", "/a/"},
      {"/a/%2e%2e%2e/b", "/a/%2e%2e%2e/b"},
      {"/a%2f..%2fb", "/a%2f..%2fb"},
      {"/a/%2e%2fb", "/a/%2e%2fb"},
      {"/a/%2F/b", "/a/%2F/b"},
      {"", "/"},
      {"a/b", "/a/b"},
  };
  R router;
  router.add("GET /a/b", 1);
  for (const auto& c : cases) {
    EXPECT_EQ(R::cleanPath(c.in), c.want) << c.in;
    if (c.in.empty() || c.in[0] != '/') continue;  // match() refuses those before cleaning
    auto m = router.match("GET", c.in);
    if (c.want == c.in) {
      EXPECT_NE(m.outcome, R::Outcome::Redirect) << c.in;
    } else {
      EXPECT_EQ(m.outcome, R::Outcome::Redirect) << c.in;
      EXPECT_EQ(m.location, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace meshd::frame
