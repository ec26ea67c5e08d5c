// The router's path cleaning and matching on request paths as sent. A path is
// "already clean" exactly when cleaning gives it back; cleaning is idempotent
// and keeps segments as written; the match key decodes each segment without
// making a new one; and on the node's own pattern table a match never
// redirects in a loop and finds only a pattern that covers the path.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz_check.h"
#include "meshd/frame/route_registry.h"
#include "meshd/frame/router.h"
#include "platform/http/request.h"

namespace frame = meshd::frame;
using meshd::fuzz::shown;

namespace {

using R = frame::Router<std::string>;

// The patterns the node serves: its direct routes and every registry row.
const R& nodeRouter() {
  static const R router = [] {
    R r;
    for (std::string_view p :
         {"GET /{$}", "GET /docs", "GET /docs/", "GET /favicon.ico", "GET /favicon.svg", "GET /version",
          "GET /healthz", "GET /readyz", "GET /deploy/readyz", "GET /internal/drain",
          "POST /internal/drain/start", "GET /internal/inflight", "GET /__meshd/health",
          "GET /__meshd/canary-health", "GET /__meshd/migration", "GET /__meshd/routes"})
      r.add(p, std::string(p));
    for (const auto& row : frame::NewRouteRegistry().List()) {
      const std::string pattern = row.muxPattern();
      r.add(pattern, pattern);
    }
    return r;
  }();
  return router;
}

size_t slashes(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// Each segment of the key, percent-decoded, is the decoded segment of the path.
void checkMatchKey(std::string_view p) {
  auto key = R::matchKey(p);
  if (!key) return;
  FUZZ_CHECK(slashes(*key) == slashes(p), "decoding made a new segment: " + shown(p) + " -> " + shown(*key));
  size_t i = 1, k = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i), l = key->find('/', k);
    if (j == std::string_view::npos) j = p.size();
    if (l == std::string::npos) l = key->size();
    auto want = platform::http::percent_decode(p.substr(i, j - i), false);
    auto got = platform::http::percent_decode(std::string_view(*key).substr(k, l - k), false);
    FUZZ_CHECK(want && got && *want == *got, "segment decodes differently: " + shown(p));
    i = j + 1;
    k = l + 1;
  }
}

void checkMatch(std::string_view method, std::string path) {
  const R& router = nodeRouter();
  for (int hop = 0;; ++hop) {
    FUZZ_CHECK(hop < 3, "redirects do not settle: " + shown(path));
    auto m = router.match(method, path);
    if (m.outcome != R::Outcome::Redirect) {
      if (m.outcome == R::Outcome::Found) {
        const std::string& pattern = *m.handler;
        const std::string_view pm = std::string_view(pattern).substr(0, pattern.find(' '));
        FUZZ_CHECK(pm == method || (method == "HEAD" && pm == "GET"),
                   "pattern of another method: " + pattern);
      }
      if (m.outcome == R::Outcome::MethodNotAllowed) FUZZ_CHECK(!m.allow.empty(), "405 without Allow");
      return;
    }
    FUZZ_CHECK(!m.location.empty() && m.location != path, "redirect to itself: " + shown(path));
    FUZZ_CHECK(m.location.front() == '/', "redirect off the site: " + shown(m.location));
    path = m.location;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS"};
  const std::string_view method = kMethods[in.ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)];
  std::string path = in.ConsumeRemainingBytesAsString();
  if (path.size() > 2048) return 0;

  const std::string clean = R::cleanPath(path);
  if (!path.empty() && path.front() == '/')
    FUZZ_CHECK(R::isCleanPath(path) == (clean == path),
               "isCleanPath disagrees with cleanPath: " + shown(path));
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', "clean path does not start with /: " + shown(clean));
  FUZZ_CHECK(R::isCleanPath(clean), "cleaning is not clean: " + shown(path) + " -> " + shown(clean));
  FUZZ_CHECK(R::cleanPath(clean) == clean, "cleaning is not idempotent: " + shown(path));

  if (!path.empty() && path.front() == '/') {
    checkMatchKey(path);
    checkMatch(method, path);
  }
  return 0;
}
