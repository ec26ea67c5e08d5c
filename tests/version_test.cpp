// The public front of a running meshd: /version, /healthz, the docs tree and the icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json/reader.h"
#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

// Parent folders are made first because an ofstream does not create directories. Binary mode
// writes the bytes unchanged, so a served body can be compared exactly, and the temporary stream
// closes at the end of the statement, so the file is complete on return.
void put(const fs::path& p, std::string_view body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// One node without a database, serving the default "public" folder of its
// working directory, with a file beside it that must stay out of reach.
class PublicFront : public ::testing::Test {
 protected:
  // Runs once for the suite. The tree is written before start(), and the tests only send requests,
  // so they can share the process in any order.
  static void SetUpTestSuite() {
    node_ = new MeshdProcess(std::map<std::string, std::string>{{"RELAY_PROTOCOL_VERSION", "x9"}});
    const fs::path dir = node_->workdir();
    put(dir / "public" / "docs" / "index.html", "<html>docs</html>");
    put(dir / "public" / "docs" / "app.css", "body{}");
    put(dir / "public" / "favicon.svg", "<svg/>");
    put(dir / "secret.txt", "top secret");
    // The link sits inside the served folder while its target lies outside "public", so a check of
    // the request path alone would not notice it.
    fs::create_symlink(dir / "secret.txt", dir / "public" / "docs" / "leak.txt");
    ASSERT_TRUE(node_->start()) << node_->log();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // Static because gtest builds a new fixture object for each test while the process has to
  // outlive them.
  static MeshdProcess* node_;
};
MeshdProcess* PublicFront::node_ = nullptr;

TEST_F(PublicFront, VersionCarriesBuildAndProtocol) {
  auto a = node_->request("GET", "/version");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("X-Meshd"), "1");
  EXPECT_EQ(a.headers.get("X-Orvek-Backend"), "meshd");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto j = parseBody(a);
  EXPECT_EQ(j["service"].as_string(), "meshd");
  // A non-numeric value falls back to the default.
  EXPECT_EQ(j["protocol_version"].as_number_text(), "3");
  EXPECT_EQ(j["crypto_profile"].as_string(), "qor-pq-v1");
  // These fields are compared with one another rather than with fixed text, so the test holds for
  // whatever build is running.
  EXPECT_EQ(j["commit"].as_string(), j["version"].as_string());
  EXPECT_EQ(j["package_version"].as_string(), j["build_version"].as_string());
  EXPECT_EQ(j["build"]["version"].as_string(), j["version"].as_string());
  EXPECT_TRUE(j["build"].contains("timestamp"));

  auto head = node_->request("HEAD", "/version");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // This local hides the helper put() for the rest of the test.
  auto put = node_->request("PUT", "/version", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("Allow"), "GET, HEAD");
}

TEST_F(PublicFront, HealthzAnswersAlive) {
  auto a = node_->request("GET", "/healthz");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = parseBody(a);
  EXPECT_EQ(j["ok"].as_bool(), true);
  EXPECT_EQ(j["status"].as_string(), "alive");
  EXPECT_EQ(j["runtime"].as_string(), "meshd");
}

TEST_F(PublicFront, DocsAndIcon) {
  auto redirect = node_->request("GET", "/docs");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get("Location"), "/docs/");
  EXPECT_EQ(redirect.headers.get("X-Relay-Handled-By"), "meshd");

  auto index = node_->request("GET", "/docs/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>docs</html>");
  EXPECT_EQ(index.headers.get("Cache-Control"), "no-store");

  auto css = node_->request("GET", "/docs/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  // No caching header is expected on the asset, while the index page above must carry "no-store".
  EXPECT_EQ(css.headers.get("Cache-Control"), "");

  // The .ico path is answered from public/favicon.svg, so the content type follows the file and
  // not the requested name.
  auto icon = node_->request("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "<svg/>");
  EXPECT_EQ(icon.headers.get("Content-Type"), "image/svg+xml");
}

TEST_F(PublicFront, TraversalIsNotFound) {
  // Decoded, the first path climbs from public/docs by two folders to the working directory, where
  // secret.txt really exists.
  for (const char* path : {"/docs/..%2f..%2fsecret.txt", "/docs/leak.txt"}) {
    auto a = node_->request("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << path;
  }
  // Dot segments, plain or escaped, never reach the handler: the router cleans them first.
  for (const char* path : {"/docs/../secret.txt", "/docs/%2e%2e/%2e%2e/secret.txt"}) {
    // The exact status is left open here, and the search is for the file's content, since an
    // answer may repeat the requested path.
    auto dots = node_->request("GET", path);
    EXPECT_NE(dots.status, 200) << path;
    EXPECT_EQ(dots.body.find("top secret"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace meshd_test
