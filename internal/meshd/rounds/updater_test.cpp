// The updater's environment file and the manifest fetch against a local server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "meshd/frame/env_test_support.h"
#include "meshd/rounds/updater/updater.h"
#include "platform/http/test_util.h"

namespace meshd::rounds {
namespace {

using Settings = std::map<std::string, std::string>;

// Each case parses one text and compares the whole map, so an unexpected extra key fails too. In
// the second case only "B = 2" survives: the comment, the blank lines and NOEQUALS give no entry.
TEST(UpdaterEnv, LinesOfTheFile) {
  struct Case {
    const char* name;
    std::string content;
    Settings want;
  } cases[] = {
      {"export and double quotes",
       "export ORVEK_RELAY_UPDATE_MANIFEST_URL=\"https://m.example/x.json\"\n",
       {{"ORVEK_RELAY_UPDATE_MANIFEST_URL", "https://m.example/x.json"}}},
      {"comments, blanks and lines without =", "# A=1\n\n   \nNOEQUALS\r\nB = 2 \r\n", {{"B", "2"}}},
      {"the later line wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"quotes inside quotes", "Q=\"'v'\"\n", {{"Q", "v"}}},
      {"an empty key and value", "=x\nE=\n", {{"", "x"}, {"E", ""}}},
      {"= in the value", "U=a=b", {{"U", "a=b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelayUpdaterEnv(c.content), c.want) << c.name;

  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const auto path =
      std::filesystem::temp_directory_path() / ("meshd_updater_env_" + std::to_string(getpid()) + ".env");
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // read below.
  std::ofstream(path) << "A=1\n";
  EXPECT_EQ(readRelayUpdaterEnv(path.string()), (Settings{{"A", "1"}}));
  std::filesystem::remove(path);
  // A file that is gone gives an empty map, not an error.
  EXPECT_TRUE(readRelayUpdaterEnv(path.string()).empty());

  frame::test_support::EnvGuard env;
  env.set("RELAY_UPDATER_ENV_FILE", "   ");
  EXPECT_EQ(updateStatusEnvFile(), kDefaultUpdaterEnvFile);
  // The leading space must survive: trimming serves only to tell whether the variable is blank.
  env.set("RELAY_UPDATER_ENV_FILE", " /tmp/u.env");
  EXPECT_EQ(updateStatusEnvFile(), " /tmp/u.env");
}

TEST(UpdateManifest, StatusAndSizeLimit) {
  std::string body;
  int status = 200;
  // The handler holds status and body by reference, so setting them changes the next answer
  // without a new server.
  platform::http::testing::TestServer server(
      [&](platform::http::Request&, platform::http::ResponseWriter& w) {
        w.write_header(status);
        w.write(body);
      });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/manifest.json";
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(10));

  status = 404;
  body = "not here";
  // An HTTP failure still hands back what the server said, next to the error.
  auto missing = fetchUpdateManifestBody(ctx, url);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "HTTP 404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here");

  status = 200;
  // Exactly 2 * 1024 * 1024 = 2097152 bytes must pass, and the one byte added below must fail.
  body.assign(kUpdateManifestMaxBytes, 'x');
  auto exact = fetchUpdateManifestBody(ctx, url);
  EXPECT_FALSE(exact.error) << exact.error->message();
  EXPECT_EQ(exact.body.size(), size_t(kUpdateManifestMaxBytes));
  body.push_back('x');
  auto over = fetchUpdateManifestBody(ctx, url);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->message(), "response body exceeds max bytes: 2097152");
}

}  // namespace
}  // namespace meshd::rounds
