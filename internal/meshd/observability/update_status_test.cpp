// The update status snapshot against a manifest host started by the test: the
// manifest URL's sources, fetch results, and the cache that hands out copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "meshd/frame/env_test_support.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/state.h"
#include "platform/crypto/digest.h"
#include "platform/http/test_util.h"

namespace meshd::observability {
namespace {

using namespace std::chrono_literals;

// A test sets the canned answer, then snapshot() makes the code under test fetch it from the local
// server. The handler may run on another thread, so the answer and the call count are touched
// under mu_. Each test starts with a new fixture and a fresh observability state.
class UpdateStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.observability = newState();
    env_.set("ORVEK_RELAY_UPDATE_MANIFEST_URL", url("/stable.json"));
    env_.unset("RELAY_UPDATE_STATUS_FETCH_MANIFEST");
    env_.unset("RELAY_UPDATE_STATUS_CACHE_TTL");
    env_.set("RELAY_UPDATER_ENV_FILE", envFile_.string());
  }
  // Removing a file that is absent is no error, so tests that never write it, or remove it
  // themselves, pass through here too.
  void TearDown() override { std::filesystem::remove(envFile_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  Json snapshot() { return relayUpdateStatusSnapshot(app_, platform::Context().with_timeout(5s)); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
  // The process id keeps test processes running side by side from sharing one file.
  std::filesystem::path envFile_ =
      std::filesystem::temp_directory_path() / ("meshd_update_status_" + std::to_string(getpid()) + ".env");
  std::mutex mu_;
  int status_ = 200, calls_ = 0;
  // The first test hashes the same literal, so the two must change together.
  std::string body_ = R"({"version": "1.2.3", "signature": "sig"})";
  std::string lastPath_;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  platform::http::testing::TestServer server_{
      [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
        std::lock_guard lock(mu_);
        ++calls_;
        lastPath_ = req.path;
        w.write_header(status_);
        w.write(body_);
      }};
};

TEST_F(UpdateStatus, FetchedManifestAndTheCache) {
  Json first = snapshot();
  EXPECT_EQ(first["status"], Json("ok"));
  EXPECT_EQ(first["service"], Json("relay"));
  EXPECT_EQ(first["manifest_url"], Json(url("/stable.json")));
  EXPECT_EQ(first["manifest_checked"], Json(true));
  EXPECT_EQ(first["manifest_version"], Json("1.2.3"));
  EXPECT_EQ(first["manifest_signature_present"], Json(true));
  EXPECT_EQ(first["manifest_sha256"],
            Json(platform::crypto::sha256Hex(R"({"version": "1.2.3", "signature": "sig"})")));
  EXPECT_EQ(first["stable_manifest_sha256"], first["manifest_sha256"]);
  EXPECT_EQ(first["cache"], Json::obj({{"status", "miss"}, {"ttl_ms", int64_t{30000}}}));

  // A caller may change its copy: the cached one stays as it was.
  first["status"] = "changed";
  // The server would now give a warning, so a second "ok" together with one call in total proves
  // the answer came from the cache.
  answer(404, "gone");
  Json second = snapshot();
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(second["status"], Json("ok"));
  EXPECT_EQ(second["cache"]["status"], Json("hit"));
  // A hit reports the time left rather than the full TTL. The lower bound leaves a slow run about
  // ten seconds.
  EXPECT_LE(second["cache"]["ttl_ms"].as_int(), 30000);
  EXPECT_GT(second["cache"]["ttl_ms"].as_int(), 20000);
}

TEST_F(UpdateStatus, ManifestOutcomes) {
  // Each case builds afresh: the cache keeps an answer only as long as its TTL.
  env_.set("RELAY_UPDATE_STATUS_CACHE_TTL", "1ns");
  answer(404, "gone");
  Json missing = snapshot();
  EXPECT_EQ(missing["status"], Json("warning"));
  EXPECT_EQ(missing["manifest_ok"], Json(false));
  EXPECT_EQ(missing["manifest_http_status"], Json(404));
  EXPECT_EQ(missing["manifest_error"], Json("HTTP 404"));
  EXPECT_FALSE(missing.contains("manifest_sha256"));

  // An array is valid JSON but has no fields to read: the status stays "ok", the version is empty,
  // and the hash still covers the raw body.
  answer(200, "[1, 2]");
  // Outlasts the 1ns TTL, so the next snapshot is built anew.
  std::this_thread::sleep_for(1ms);
  Json notObject = snapshot();
  EXPECT_EQ(notObject["status"], Json("ok"));
  EXPECT_EQ(notObject["manifest_version"], Json(""));
  EXPECT_EQ(notObject["manifest_signature_present"], Json(false));
  EXPECT_EQ(notObject["manifest_sha256"], Json(platform::crypto::sha256Hex("[1, 2]")));

  // The spaces around the 0 check that the switch is trimmed before it is read.
  env_.set("RELAY_UPDATE_STATUS_FETCH_MANIFEST", " 0 ");
  const int before = calls();
  std::this_thread::sleep_for(1ms);
  Json off = snapshot();
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(off["manifest_checked"], Json(false));
  EXPECT_EQ(off["status"], Json("unknown"));
  EXPECT_EQ(off["reason"], Json("manifest_fetch_disabled"));
}

// Walks down the sources in order: the environment, then the updater's env file, then the built-in
// URL. A blank variable counts as unset.
TEST_F(UpdateStatus, ManifestURLAndTTLSettings) {
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // first read.
  std::ofstream(envFile_) << "export ORVEK_RELAY_UPDATE_MANIFEST_URL='" << url("/from-file.json") << "'\n";
  EXPECT_EQ(relayUpdateManifestURL(), url("/stable.json"));
  env_.set("ORVEK_RELAY_UPDATE_MANIFEST_URL", "  ");
  EXPECT_EQ(relayUpdateManifestURL(), url("/from-file.json"));
  std::filesystem::remove(envFile_);
  EXPECT_EQ(relayUpdateManifestURL(), kStableReleaseManifestURL);
  // The updater's own default document, so a default install compares one manifest.
  EXPECT_TRUE(relayUpdateManifestURL().starts_with("https://")) << relayUpdateManifestURL();
  EXPECT_TRUE(relayUpdateManifestURL().ends_with("/relay/stable.json")) << relayUpdateManifestURL();

  // Zero and negative values give the 30 second default, and a number without a unit yields 30
  // seconds as well.
  for (const char* ttl : {"0", "-5s", "30"}) {
    env_.set("RELAY_UPDATE_STATUS_CACHE_TTL", ttl);
    EXPECT_EQ(relayUpdateStatusCacheTTL(), std::chrono::seconds(30)) << ttl;
  }
}

}  // namespace
}  // namespace meshd::observability
