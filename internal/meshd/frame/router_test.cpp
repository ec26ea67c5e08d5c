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
      "/%2e",
      "/%2e%2e",
      "/a/%2e/b",
      "/a/%2E%2E/b",
      "/.%2e/",
      "/%2f",
      "/a%2f..%2fb",
      "/a\\..\\b",
      "/a?b=../c",
      "/a#/../b",
      "/ /",
      "/a/ ",
      "/ . /",
      "/~",
      "/a;b",
      "/a/b.c",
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

// Every path of up to nine characters over "/", "." and "a" covers each way
// the separators and dots can meet.
TEST(RouterCleanPath, ShortcutAgreesOnEveryShortPath) {
  constexpr char kAlphabet[] = {'/', '.', 'a'};
  std::string p;
  auto walk = [&](auto&& self, int left) -> void {
    expectShortcutAgrees(p);
    if (left == 0) return;
    for (char c : kAlphabet) {
      p.push_back(c);
      self(self, left - 1);
      p.pop_back();
    }
  };
  walk(walk, 9);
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
      {"/%2e/a", "/%2e/a"},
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
