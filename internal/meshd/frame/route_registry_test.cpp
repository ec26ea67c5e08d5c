/*
 * Pins the route table and its two ways of being matched. The registry tests check row counts,
 * uniqueness, lookup, sort order and pattern text; the router test then registers the patterns of
 * the whole table and runs requests through Router::match. Each test builds its own registry, so
 * no state passes between them. Changing a row usually means changing the expected counts as well.
 */
#include "meshd/frame/route_registry.h"

#include <gtest/gtest.h>

#include <set>

#include "meshd/frame/router.h"

namespace meshd::frame {
namespace {

// The totals act as a tripwire: a row added, dropped or altered by accident shifts at least one of
// the sums, or trips a check made per row.
TEST(RouteRegistry, TableShape) {
  auto reg = NewRouteRegistry();
  const auto& rows = reg.routes();
  ASSERT_EQ(rows.size(), 206u);
  int get = 0, post = 0, active = 0, disabled = 0, prefix = 0, shadow = 0, envelope = 0;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& r : rows) {
    // insert reports false in second for a pair already present, so a repeated method and path
    // fails here and is named. Find could never return the later of two such rows.
    EXPECT_TRUE(seen.insert({r.Method, r.Path}).second) << r.Method << " " << r.Path;
    (r.Method == "GET" ? get : post)++;
    (r.State == "active" ? active : disabled)++;
    prefix += r.isPrefix();
    shadow += r.ShadowSafe;
    // Runs one way only: a row with a key must lie below "/batch/", but a batch row need not have
    // one. "POST /batch" has none.
    if (!r.EnvelopeKey.empty()) {
      envelope++;
      EXPECT_EQ(r.EnvelopeKey, "items");
      EXPECT_TRUE(r.Path.starts_with("/batch/"));
    }
    // A disabled row needs a code to report and must not be marked shadow safe.
    if (r.State == "disabled") {
      EXPECT_FALSE(r.ShadowSafe);
      EXPECT_FALSE(r.DisabledCode.empty());
    }
  }
  // Both splits must add up to the row count: 108 + 98 and 199 + 7 each give 206.
  EXPECT_EQ(get, 108);
  EXPECT_EQ(post, 98);
  EXPECT_EQ(active, 199);
  EXPECT_EQ(disabled, 7);
  EXPECT_EQ(prefix, 33);
  // One more than the GET rows, because the flag does not follow the method: two disabled GET rows
  // lack it and three POST rows, among them "/wallet/balance", have it, so 108 - 2 + 3 = 109.
  EXPECT_EQ(shadow, 109);
  EXPECT_EQ(envelope, 6);
}

// want is the Path of the row expected, not the path asked for, which shows whether the exact or
// the prefix pass answered. An empty want means that no row may fit.
TEST(RouteRegistry, Find) {
  auto reg = NewRouteRegistry();
  struct Case {
    std::string_view method, path;
    std::optional<std::string_view> want;
  } cases[] = {
      {"POST", "/network/relay/sync/ack", "/network/relay/sync/ack"},
      {"POST", "/network/relay/sync/anything", "/network/relay/sync/*"},
      {"GET", "/zk/coupon/abc", "/zk/coupon/*"},
      {"GET", "/zk/other", "/zk/*"},
      {"GET", "/explorer/", std::nullopt},
      {"GET", "/wallet/abc", "/wallet/*"},
      {"GET", "/wallet/", std::nullopt},
      {"GET", "/wallet", std::nullopt},
      {"GET", "/wallet/*", "/wallet/*"},
      {"get", "/wallet/balance", std::nullopt},
      {"HEAD", "/wallet/balance", std::nullopt},
      {"POST", "/wallet/balance", "/wallet/balance"},
  };
  for (const auto& c : cases) {
    auto got = reg.Find(c.method, c.path);
    if (!c.want) {
      EXPECT_FALSE(got) << c.method << " " << c.path;
    } else {
      // Has to be an ASSERT, as the next lines dereference got.
      ASSERT_TRUE(got) << c.method << " " << c.path;
      EXPECT_EQ(got->Path, *c.want) << c.method << " " << c.path;
      EXPECT_EQ(got->Method, c.method);
    }
  }
  // The loop above has already asserted that this lookup finds a row, so the result is
  // dereferenced without a check.
  auto zk = reg.Find("GET", "/zk/other");
  EXPECT_EQ(zk->State, "disabled");
  EXPECT_EQ(zk->DisabledStatus, 410);
}

TEST(RouteRegistry, ListOrder) {
  // The temporary registry is gone after this statement; the rows stay valid because their views
  // point into string literals.
  auto list = NewRouteRegistry().List();
  ASSERT_EQ(list.size(), 206u);
  // A row that is not found yields list.size(), beyond each real index, so a missing left-hand row
  // fails the EXPECT_LT checks below.
  auto pos = [&](std::string_view m, std::string_view p) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].Method == m && list[i].Path == p) return i;
    return list.size();
  };
  EXPECT_LT(pos("GET", "/wallet/balance"), pos("POST", "/wallet/balance"));
  EXPECT_LT(pos("POST", "/batch"), pos("POST", "/batch/block/bind"));
  // Starts at 1 to compare each row with the one before. The comparison is strict, so two equal
  // neighbours fail too.
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i - 1].Path < list[i].Path ||
                (list[i - 1].Path == list[i].Path && list[i - 1].Method < list[i].Method));
  }
}

TEST(RouteRegistry, MuxPatterns) {
  auto reg = NewRouteRegistry();
  EXPECT_EQ(reg.Find("GET", "/peer/")->muxPattern(), "GET /peer/{$}");
  EXPECT_EQ(reg.Find("GET", "/block/*")->muxPattern(), "GET /block/");
  // "/version" is no registry row; the router test adds it by hand.
  EXPECT_EQ(reg.Find("GET", "/version") ? "" : "none", std::string("none"));
  EXPECT_EQ(reg.Find("POST", "/wallet/transfer")->muxPattern(), "POST /wallet/transfer");
}

// The router over the registry's own patterns, as the node registers them.
TEST(Router, RegistryPatterns) {
  auto reg = NewRouteRegistry();
  Router<std::string> router;
  // The handler is the row's own method and path, so a match shows which row answered.
  for (const auto& r : reg.List()) router.add(r.muxPattern(), std::string(r.Method) + " " + std::string(r.Path));
  router.add("GET /version", "version");
  router.add("GET /docs/", "docs");
  router.add("GET /{$}", "root");
  using O = Router<std::string>::Outcome;
  // "GET /peer/x" shows the effect of "{$}": "/peer/" is exact for GET, the subtree holds only
  // POST, and the answer is 405 with "POST". For "PUT /network/relay/sync/status" the Allow value
  // joins GET from the exact row, the HEAD that comes with it, and POST from the subtree.
  struct Case {
    std::string_view method, path;
    O outcome;
    std::string_view want;  // handler, location or Allow
  } cases[] = {
      {"GET", "/wallet/balance", O::Found, "GET /wallet/balance"},
      {"HEAD", "/wallet/balance", O::Found, "GET /wallet/balance"},
      {"GET", "/wallet/abc", O::Found, "GET /wallet/*"},
      {"GET", "/wallet/", O::Found, "GET /wallet/*"},
      {"GET", "/wallet", O::Redirect, "/wallet/"},
      {"GET", "/peer/", O::Found, "GET /peer/"},
      {"GET", "/peer/x", O::MethodNotAllowed, "POST"},
      {"POST", "/peer/x", O::Found, "POST /peer/*"},
      {"GET", "/zk/coupon/abc", O::Found, "GET /zk/coupon/*"},
      {"GET", "/zk/other", O::Found, "GET /zk/*"},
      {"GET", "/block/abc/availability", O::Found, "GET /block/*"},
      {"GET", "/", O::Found, "root"},
      {"GET", "/nothing", O::NotFound, ""},
      {"PUT", "/version", O::MethodNotAllowed, "GET, HEAD"},
      // A path registered for POST only is that path with a wrong method, even
      // under a GET subtree.
      {"GET", "/wallet/transfer", O::MethodNotAllowed, "POST"},
      {"HEAD", "/wallet/transfer", O::MethodNotAllowed, "POST"},
      {"PUT", "/wallet/transfer", O::MethodNotAllowed, "POST"},
      {"GET", "/wallet/signup", O::MethodNotAllowed, "POST"},
      {"GET", "/wallet/transfer/health", O::Found, "GET /wallet/transfer/health"},
      {"POST", "/wallet/balance", O::Found, "POST /wallet/balance"},
      {"PUT", "/wallet/balance", O::MethodNotAllowed, "GET, HEAD, POST"},
      // Writes keep their subtrees.
      {"POST", "/network/relay/sync/status", O::Found, "POST /network/relay/sync/*"},
      {"PUT", "/network/relay/sync/status", O::MethodNotAllowed, "GET, HEAD, POST"},
      {"GET", "/network/relay/sync/ack", O::MethodNotAllowed, "POST"},
      {"GET", "/docs", O::Redirect, "/docs/"},
      {"GET", "/docs/a/b", O::Found, "docs"},
      {"GET", "/wallet//balance", O::Redirect, "/wallet/balance"},
      {"GET", "/wallet/../version", O::Redirect, "/version"},
      // Escaped dots are cleaned like plain ones, before any match.
      {"GET", "/wallet/%2e%2e/version", O::Redirect, "/version"},
      {"GET", "/wallet/%2E%2E/version", O::Redirect, "/version"},
      {"GET", "/wallet/.%2e/__meshd/routes", O::Redirect, "/__meshd/routes"},
      {"GET", "/wallet/%2e/balance", O::Redirect, "/wallet/balance"},
      {"POST", "/peer/x/%2e%2e/%2e%2e/wallet/transfer", O::Redirect, "/wallet/transfer"},
      // Segments are matched decoded.
      {"GET", "/wallet/%62alance", O::Found, "GET /wallet/balance"},
      {"GET", "/%76ersion", O::Found, "version"},
      {"GET", "/wall%65t", O::Redirect, "/wall%65t/"},
      // An escaped "/" stays inside its segment: no new segments, no dots made of it.
      {"GET", "/wallet%2fbalance", O::NotFound, ""},
      {"GET", "/wallet/a%2fb", O::Found, "GET /wallet/*"},
      {"GET", "/wallet/x%2f..%2f..%2fversion", O::Found, "GET /wallet/*"},
      {"GET", "/zk/coupon%2Fabc", O::Found, "GET /zk/*"},
      {"GET", "/docs%2f", O::NotFound, ""},
      {"GET", "/wallet/%zz", O::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome) << c.method << " " << c.path;
    switch (c.outcome) {
      // The ASSERT stops the test before a null handler would be dereferenced.
      case O::Found: ASSERT_TRUE(m.handler); EXPECT_EQ(*m.handler, c.want) << c.path; break;
      case O::Redirect: EXPECT_EQ(m.location, c.want) << c.path; break;
      case O::MethodNotAllowed: EXPECT_EQ(m.allow, c.want) << c.method << " " << c.path; break;
      // The outcome compared above is all there is to check here.
      case O::NotFound: break;
    }
  }
}

}  // namespace
}  // namespace meshd::frame
