/*
 * Exercises the public front through its handlers, with a FakeWriter taking the answer and
 * targetRequest building the request. The PublicDir fixture lays out a fresh temporary tree for
 * each test, points app_ at it and removes it afterwards, so file tests may delete or relink files
 * freely. Tests of the version and liveness documents build their own App and parse the JSON body
 * back, while the date, content type and header helpers are called directly.
 */
#include "meshd/frame/docs_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "platform/json/reader.h"

namespace meshd::frame {
namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using test_support::EnvGuard;
using test_support::FakeWriter;

void writeFile(const fs::path& p, std::string_view body) {
  // Creates missing parents first, since ofstream makes no directories. The temporary stream is
  // closed at the end of the next statement, so the content is on file before the caller goes on.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

Request targetRequest(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a Request.
  EXPECT_TRUE(platform::http::parse_target(r)) << r.target;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Reads sent, so the handler must have answered before this is called; tests that only set headers
// look at headers() instead.
void expectMarkers(const FakeWriter& w) {
  EXPECT_EQ(w.sent.get("X-Meshd"), "1");
  EXPECT_EQ(w.sent.get("X-Relay-Handled-By"), "meshd");
  EXPECT_EQ(w.sent.get("X-Orvek-Runtime"), "meshd");
  EXPECT_EQ(w.sent.get("X-Orvek-Backend"), "meshd");
}

// A public directory with a docs tree, an icon and things outside it that
// must never be served.
class PublicDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/meshd-public-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    pub_ = base_ / "public";
    writeFile(pub_ / "docs" / "index.html", "<html>docs</html>");
    writeFile(pub_ / "docs" / "openapi.json", "{\"openapi\":\"3.0.3\"}");
    writeFile(pub_ / "docs" / "app.css", "body{margin:0}");
    writeFile(pub_ / "docs" / "guide" / "index.html", "<html>guide</html>");
    writeFile(pub_ / "docs" / "empty" / "note.txt", "no index here");
    writeFile(pub_ / "favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // Two levels of escape are laid out: private.txt is one step above docs but still inside the
    // public directory, while secret.txt and outdir lie outside both. Each has its own text, so a
    // leaked body shows where it came from.
    writeFile(pub_ / "private.txt", "beside docs");
    writeFile(base_ / "secret.txt", "outside");
    fs::create_directories(base_ / "outdir");
    writeFile(base_ / "outdir" / "index.html", "outside index");
    // The first two links leave the docs tree, one to a file and one to a directory with an index
    // page; alias.css stays inside and must keep working.
    fs::create_symlink(base_ / "secret.txt", pub_ / "docs" / "leak.txt");
    fs::create_symlink(base_ / "outdir", pub_ / "docs" / "leakdir");
    fs::create_symlink(pub_ / "docs" / "app.css", pub_ / "docs" / "alias.css");
    app_.cfg.HTTP.PublicDir = pub_.string();
  }
  void TearDown() override { fs::remove_all(base_); }

  FakeWriter docs(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET") {
    FakeWriter w;
    Request r = targetRequest(std::move(method), target, std::move(headers));
    handleDocs(app_, w, r);
    return w;
  }

  fs::path base_;
  fs::path pub_;
  App app_;
};

TEST(DocsCacheHeaders, NoStoreOnlyForPagesAndJSON) {
  struct Case {
    std::string path;
    bool noStore;
  };
  // The suffix is matched on the whole path and case-sensitively: INDEX.HTML stays cacheable
  // although contentTypeForName ignores case, a.json.gz ends in .gz, and /docs lacks the final
  // slash.
  const Case cases[] = {{"/docs/", true},
                        {"/docs/index.html", true},
                        {"/docs/openapi.json", true},
                        {"/docs/app.css", false},
                        {"/docs/app.js", false},
                        {"/docs", false},
                        {"/docs/INDEX.HTML", false},
                        {"/docs/a.json.gz", false}};
  for (const auto& c : cases) {
    FakeWriter w;
    Request r = targetRequest("GET", c.path);
    setDocsCacheHeaders(w, &r);
    EXPECT_EQ(w.headers().get("Cache-Control"), c.noStore ? "no-store" : "") << c.path;
    EXPECT_EQ(w.headers().get("Pragma"), c.noStore ? "no-cache" : "") << c.path;
  }
  FakeWriter w;
  setDocsCacheHeaders(w, nullptr);
  EXPECT_TRUE(w.headers().empty());
}

TEST(MeshdStaticHeaders, ReplaceEarlierValues) {
  FakeWriter w;
  // Two earlier values are planted so that both adding a third and replacing just one of them
  // would fail the check for exactly {"1"}.
  w.headers().add("X-Meshd", "0");
  w.headers().add("X-Meshd", "2");
  setMeshdStaticHeaders(w);
  EXPECT_EQ(w.headers().values("X-Meshd"), std::vector<std::string>{"1"});
  EXPECT_EQ(w.headers().get("X-Orvek-Backend"), "meshd");
}

TEST_F(PublicDir, DocsRedirectsToTheTree) {
  FakeWriter w;
  Request r = targetRequest("GET", "/docs");
  handleDocsRedirect(app_, w, r);
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.sent.get("Location"), "/docs/");
  EXPECT_EQ(w.sent.get("Cache-Control"), "");
  expectMarkers(w);
}

TEST_F(PublicDir, ServesTheTreeWithCacheRules) {
  auto index = docs("/docs/");
  EXPECT_EQ(index.status(), 200);
  EXPECT_EQ(index.body, "<html>docs</html>");
  // The URL has no extension, so the type has to come from the index.html that was found, whereas
  // the cache rule looks at the request path.
  EXPECT_EQ(index.sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(index.sent.get("Pragma"), "no-cache");
  EXPECT_FALSE(index.sent.get("Last-Modified").empty());
  expectMarkers(index);

  auto api = docs("/docs/openapi.json");
  EXPECT_EQ(api.status(), 200);
  EXPECT_EQ(api.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(api.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(api.sent.get("Pragma"), "no-cache");

  auto css = docs("/docs/app.css");
  EXPECT_EQ(css.status(), 200);
  EXPECT_EQ(css.body, "body{margin:0}");
  EXPECT_EQ(css.sent.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.sent.has("Cache-Control"));
  EXPECT_FALSE(css.sent.has("Pragma"));

  // A symlink that stays inside the tree is fine.
  EXPECT_EQ(docs("/docs/alias.css").body, "body{margin:0}");
  // Escaped names are looked up decoded.
  writeFile(pub_ / "docs" / "a b.txt", "spaced");
  EXPECT_EQ(docs("/docs/a%20b.txt").body, "spaced");
}

TEST_F(PublicDir, DirectoriesAnswerTheirIndexOrNotFound) {
  auto guide = docs("/docs/guide/");
  EXPECT_EQ(guide.status(), 200);
  EXPECT_EQ(guide.body, "<html>guide</html>");

  // The query has to survive the redirect. The final slash matters to the browser, which resolves
  // relative links in the index page against /docs/guide/ and not /docs/.
  auto bare = docs("/docs/guide?x=1");
  EXPECT_EQ(bare.status(), 301);
  EXPECT_EQ(bare.sent.get("Location"), "/docs/guide/?x=1");

  // No listing of a directory without an index page.
  auto empty = docs("/docs/empty/");
  EXPECT_EQ(empty.status(), 404);
  EXPECT_EQ(empty.body, "404 page not found\n");
}

TEST_F(PublicDir, NothingOutsideTheTreeIsServed) {
  // Covers dot segments and slashes hidden by percent-encoding, links out of the tree, and a NUL
  // byte. "/docs//etc/passwd" leaves "/etc/passwd" after the prefix, and std::filesystem drops the
  // root when an absolute path is appended to it. The last two literals have no comma between them
  // and form one target; split, "/docs/" alone would answer 200 and fail the test.
  const char* targets[] = {
      "/docs/missing.html",
      "/docs/%2e%2e/private.txt",
      "/docs/..%2fprivate.txt",
      "/docs/%2E%2E/%2E%2E/secret.txt",
      "/docs/guide/%2e%2e/%2e%2e/private.txt",
      "/docs/leak.txt",
      "/docs/leakdir/",
      "/docs/leakdir/index.html",
      "/docs//etc/passwd",
      "/docs/%00index.html",
      "/docs/"
      "%2Fetc%2Fpasswd",
  };
  for (const char* t : targets) {
    auto w = docs(t);
    EXPECT_EQ(w.status(), 404) << t;
    EXPECT_EQ(w.body, "404 page not found\n") << t;
    EXPECT_EQ(w.body.find("outside"), std::string::npos) << t;
    EXPECT_EQ(w.body.find("beside"), std::string::npos) << t;
  }
}

TEST_F(PublicDir, PathOutsideThePrefixIsNotFound) {
  FakeWriter w;
  // Calls the handler directly with a path no /docs route would match, so the handler's own prefix
  // check is what answers; the marker headers are present on this 404 too.
  Request r = targetRequest("GET", "/other/index.html");
  handleDocs(app_, w, r);
  EXPECT_EQ(w.status(), 404);
  expectMarkers(w);
}

TEST_F(PublicDir, MissingDocsDirectoryIsNotFound) {
  fs::remove_all(pub_ / "docs");
  EXPECT_EQ(docs("/docs/").status(), 404);
}

TEST_F(PublicDir, ConditionalAndRangeRequests) {
  auto first = docs("/docs/app.css");
  // Sent back verbatim below. HTTP dates carry whole seconds while file times can be finer, so the
  // 304 and the matching If-Range case hold only if the comparison drops the fraction.
  const std::string lastModified = first.sent.get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  EXPECT_EQ(first.sent.get("Accept-Ranges"), "bytes");

  auto notModified = docs("/docs/app.css", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status(), 304);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_FALSE(notModified.sent.has("Content-Type"));

  // The file was written moments ago, so against a 1994 date it counts as modified:
  // If-Modified-Since gives the full 200 and If-Unmodified-Since fails with 412.
  auto older = docs("/docs/app.css", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(older.status(), 200);
  auto precondition = docs("/docs/app.css", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(precondition.status(), 412);

  // body{margin:0} is 14 bytes.
  struct Case {
    std::string range;
    std::string ifRange;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Offsets run from 0 to 13. "bytes=-2" means the last two, 14 - 2 = 12 to 13; "bytes=10-99" is
  // cut to 10-13, four bytes; "bytes=14-" starts just past the end, hence 416. With If-Range, only
  // the current Last-Modified keeps the range; an older date or an entity tag falls back to the
  // whole body.
  const Case cases[] = {
      {"bytes=0-3", "", 206, "body", "bytes 0-3/14"},
      {"bytes=5-", "", 206, "margin:0}", "bytes 5-13/14"},
      {"bytes=-2", "", 206, "0}", "bytes 12-13/14"},
      {"bytes=10-99", "", 206, "n:0}", "bytes 10-13/14"},
      {"bytes=14-", "", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=0-1,3-4", "", 200, "body{margin:0}", ""},
      {"items=0-1", "", 200, "body{margin:0}", ""},
      {"bytes=0-3", lastModified, 206, "body", "bytes 0-3/14"},
      {"bytes=0-3", "Sun, 06 Nov 1994 08:49:37 GMT", 200, "body{margin:0}", ""},
      {"bytes=0-3", "\"some-etag\"", 200, "body{margin:0}", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h{{"Range", c.range}};
    if (!c.ifRange.empty()) h.emplace_back("If-Range", c.ifRange);
    auto w = docs("/docs/app.css", h);
    EXPECT_EQ(w.status(), c.status) << c.range << " / " << c.ifRange;
    EXPECT_EQ(w.body, c.body) << c.range << " / " << c.ifRange;
    EXPECT_EQ(w.sent.get("Content-Range"), c.contentRange) << c.range << " / " << c.ifRange;
  }
}

TEST_F(PublicDir, HeadSaysTheLengthWithoutReading) {
  auto w = docs("/docs/app.css", {}, "HEAD");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent.get("Content-Length"), "14");
  EXPECT_TRUE(w.body.empty());
}

TEST_F(PublicDir, UnreadableFileIsNotServed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // TearDown can still remove this file, since deleting needs rights on the directory and not on
  // the file.
  fs::permissions(pub_ / "docs" / "app.css", fs::perms::none);
  auto w = docs("/docs/app.css");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body.find("margin"), std::string::npos);
}

TEST_F(PublicDir, FaviconIsTheSVGFileOnBothPaths) {
  for (const char* path : {"/favicon.ico", "/favicon.svg"}) {
    FakeWriter w;
    Request r = targetRequest("GET", path);
    handleFavicon(app_, w, r);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>") << path;
    EXPECT_EQ(w.sent.get("Content-Type"), "image/svg+xml") << path;
    expectMarkers(w);
  }
  fs::remove(pub_ / "favicon.svg");
  // The link leads out of the public directory, so the icon gets the same containment check as the
  // docs tree. The text/plain check below shows that the error answer does not keep the SVG type.
  fs::create_symlink(base_ / "secret.txt", pub_ / "favicon.svg");
  FakeWriter w;
  Request r = targetRequest("GET", "/favicon.ico");
  handleFavicon(app_, w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
}

platform::json::Json parsed(const FakeWriter& w) {
  auto j = platform::json::parse(w.body);
  EXPECT_TRUE(j) << w.body;
  // A body that fails to parse is reported above and replaced by an empty value, so the caller's
  // field checks still run.
  return j ? *j : platform::json::Json();
}

TEST(Version, DocumentFromBuildAndEnvironment) {
  struct Case {
    std::optional<std::string> protocol;
    std::optional<std::string> profile;
    int64_t wantProtocol;
    std::string wantProfile;
  };
  // Text that is no number and a negative number both fall back to 3, while " 7 " is trimmed and
  // accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, "qor-pq-v1"},
      {"abc", std::nullopt, 3, "qor-pq-v1"},
      {"-4", std::nullopt, 3, "qor-pq-v1"},
      {" 7 ", "qor-pq-v2", 7, "qor-pq-v2"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // Each case sets or unsets both variables, so neither the surrounding environment nor the
    // previous case decides the result.
    c.protocol ? env.set("RELAY_PROTOCOL_VERSION", *c.protocol) : env.unset("RELAY_PROTOCOL_VERSION");
    c.profile ? env.set("RELAY_CRYPTO_PROFILE", *c.profile) : env.unset("RELAY_CRYPTO_PROFILE");
    // A decoy: only the RELAY_ name may choose the profile, so this value must not appear in the
    // answer.
    env.set("CRYPTO_PROFILE", "not-this-one");

    App app;
    app.cfg.Version = "cfg-version";
    app.cfg.Build = BuildInfoFrom("abc123", "2026-08-16T03:54:00+03:00");
    FakeWriter w;
    Request r = targetRequest("GET", "/version");
    handleVersion(app, w, r);
    EXPECT_EQ(w.status(), 200);
    expectMarkers(w);
    auto j = parsed(w);
    EXPECT_EQ(j["ok"].as_bool(), true);
    EXPECT_EQ(j["service"].as_string(), "meshd");
    EXPECT_EQ(j["runtime"].as_string(), "meshd");
    // The build's commit wins over cfg.Version, which is set to a different text to tell them
    // apart.
    EXPECT_EQ(j["version"].as_string(), "abc123");
    EXPECT_EQ(j["commit"].as_string(), "abc123");
    // The tail 08.160354 is month 08, day 16, 03:54 as written in the timestamp; converting the
    // +03:00 offset to UTC would give 160054.
    EXPECT_EQ(j["build_version"].as_string(), "0.6.08.160354");
    EXPECT_EQ(j["package_version"].as_string(), "0.6.08.160354");
    EXPECT_EQ(j["build"]["timestamp"].as_string(), "2026-08-16T03:54:00+03:00");
    EXPECT_EQ(j["build"]["time_source"].as_string(), "ldflags");
    EXPECT_EQ(j["protocol_version"].as_number_text(), std::to_string(c.wantProtocol));
    EXPECT_EQ(j["crypto_profile"].as_string(), c.wantProfile);
    EXPECT_FALSE(j.contains("checked_at"));
  }
}

TEST(Liveness, AliveWithTheCommonHead) {
  App app;
  app.cfg.Version = "cfg-version";
  // Draining must not turn liveness into a failure, so the answer stays 200 "alive".
  app.draining.store(true);
  FakeWriter w;
  Request r = targetRequest("GET", "/healthz");
  handleLiveness(app, w, r);
  EXPECT_EQ(w.status(), 200);
  auto j = parsed(w);
  EXPECT_EQ(j["ok"].as_bool(), true);
  EXPECT_EQ(j["status"].as_string(), "alive");
  EXPECT_EQ(j["service"].as_string(), "meshd");
  EXPECT_EQ(j["runtime"].as_string(), "meshd");
  // No build identity is filled in here, so the version falls back to cfg.Version.
  EXPECT_EQ(j["version"].as_string(), "cfg-version");
  EXPECT_EQ(j["build"]["version"].as_string(), "cfg-version");
  EXPECT_GT(std::stoll(j["checked_at"].as_number_text()), 1'700'000'000);
}

TEST(HTTPDate, FormatsAndParsesIMFFixdate) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // Rejected in turn: empty text, the older long-weekday form, a day that February lacks, hour 25,
  // a zone other than GMT, and an unknown weekday.
  for (const char* bad :
       {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad)) << bad;
  }
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(contentTypeForName("/x/openapi.JSON"), "application/json");
  EXPECT_EQ(contentTypeForName("a.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeForName("a.js"), "text/javascript; charset=utf-8");
  // The only dot is in the directory part, so the name has no extension and gets the fallback
  // type.
  EXPECT_EQ(contentTypeForName("dir.d/README"), "application/octet-stream");
}

}  // namespace
}  // namespace meshd::frame
