// Storage rows against hosts on loopback HTTPS: each relay's host list read
// once, every host's /readyz probed, all under the view's one deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/storage_health.h"
#include "platform/json/reader.h"
#include "support/tls_front.h"

namespace meshd_test {
namespace {

using platform::json::Json;
namespace obs = meshd::observability;

// Builds a complete raw response. Content-Length comes from the body's size, so the client can
// tell where the body ends, and the reason phrase is the same for every status, so only the number
// can sway the probe.
std::string httpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The time is worked out when this is called, so by the moment a row is judged its age may be a
// little above the argument, never below it unless the clock moves back.
std::string ago(int64_t seconds) {
  return meshd::frame::unixDateTimeUTC(meshd::frame::unixNow() - seconds) + "+00";
}

// A loopback port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  // The zeroed port lets the kernel pick a free one, which getsockname then reads back. Listening
  // alone is enough for a connect to succeed. As nothing here calls accept or writes, a client
  // waits for the TLS handshake until its own time limit.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t n = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class StorageHealthHTTPS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front_.makeCertificate());
    ASSERT_TRUE(front_.start(unused_));
    env_.set("RELAY_STORAGE_HEALTH_ALLOW_LOOPBACK", "1");
    env_.set("RELAY_STORAGE_HEALTH_CA_FILE", front_.certFile());
    env_.set("RELAY_STORAGE_RELAY_LABELS", "127.0.0.1");
    env_.unset("RELAY_EXCLUDED_STORAGE_HOST");
    env_.unset("RELAY_REGISTRY_EXCLUDED_STORAGE_HOST");
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(front_.port()); }
  meshd::frame::test_support::EnvGuard env_;
  MeshdProcess unused_;  // never started: every answer comes from the stub
  TLSFront front_;
};

TEST_F(StorageHealthHTTPS, ReadinessAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    const char* want;
  } cases[] = {
      {"200 with a plain body", httpAnswer(200, "ok"), "ok"},
      {"not ready and starting", httpAnswer(200, R"({"ready": false, "status": "starting"})"), "error"},
      {"ready as a text", httpAnswer(200, R"({"ready": "true"})"), "ok"},
      {"status ready", httpAnswer(200, R"({"status": " Ready "})"), "ok"},
      {"503", httpAnswer(503, R"({"ready": true})"), "error"},
      {"a redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /readyz2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "error"},
      {"a body past the cap reads as what came", httpAnswer(200, std::string(200000, 'x')), "ok"},
  };
  // One context serves the whole table, so the cases share five seconds between them rather than
  // getting five each.
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(5));
  for (const auto& c : cases) {
    std::string seenPath;
    // The stub gives the same answer for any path and notes the last one asked for. A probe that
    // followed the redirect would therefore leave "/readyz2" in seenPath and fail the check below.
    front_.answerWith([&](const std::string& path) {
      seenPath = path;
      return c.answer;
    });
    EXPECT_EQ(obs::relayProbeStorageReadyz(ctx, host()), c.want) << c.name;
    EXPECT_EQ(seenPath, "/readyz") << c.name;
  }
  // The answer is a healthy one, so the error can only come from the loopback address no longer
  // being allowed.
  env_.unset("RELAY_STORAGE_HEALTH_ALLOW_LOOPBACK");
  front_.answerWith([](const std::string&) { return httpAnswer(200, R"({"ready": true})"); });
  EXPECT_EQ(obs::relayProbeStorageReadyz(ctx, host()), "error") << "loopback without the test setting";
}

TEST_F(StorageHealthHTTPS, RowsCarryWhatEachRelaySeesAndTheProbeWithinOneDeadline) {
  SilentPort silent;
  const std::string silentHost = "127.0.0.1:" + std::to_string(silent.port());
  // The ages sit just past the limits under test: 901 seconds must read as stale and 7201 as dead.
  // "fresh.example" is in this relay's list but not among the hosts passed in, and the row count
  // below shows that it adds no row.
  const std::string hostList = R"({"hosts": [{"domain": "fresh.example", "last_active": ")" + ago(900) +
                               R"("}, {"domain": "stale.example", "last_active": ")" + ago(901) +
                               R"("}, {"domain": "dead.example", "last_active": ")" + ago(7201) +
                               R"("}, {"domain": ")" + host() + R"(", "last_active": ")" + ago(5) + R"("}]})";
  front_.answerWith([&](const std::string& path) {
    // The query string is matched too. A host list asked for with other parameters gets the 404,
    // and the "seen_on" checks then fail.
    if (path.starts_with("/host/list?limit=200&peer_merge=0")) return httpAnswer(200, hostList);
    if (path == "/readyz") return httpAnswer(200, R"({"ready": true})");
    return httpAnswer(404, "{}");
  });
  // The stub is relay "corvid" (its host list) and the one healthy storage host.
  const std::vector<Json> relays = {
      Json::obj({{"peer_id", "corvid-relay"}, {"base_url", "https://" + host()}, {"status", "ok"}}),
      Json::obj({{"peer_id", "gone-relay"}, {"base_url", "https://[::1]:1"}, {"status", "ok"}})};
  // The checks below go by index: 0 to 5 are silent, 6 is healthy, 7 stale, 8 dead and 9 has
  // neither a name nor a readable time.
  std::vector<Json> hosts;
  // Hosts that never answer come first: probed one after another they would
  // use up the deadline before the healthy host's turn.
  for (int i = 0; i < 6; ++i)
    hosts.push_back(Json::obj({{"domain", silentHost}, {"last_active", ago(10)}, {"wss", "wss://x"}}));
  hosts.push_back(Json::obj({{"domain", host()}, {"last_active", ago(10)}, {"wss", "wss://h"}}));
  hosts.push_back(Json::obj({{"domain", "stale.example"}, {"last_active", ago(901)}}));
  hosts.push_back(Json::obj({{"domain", "dead.example"}, {"last_active", ago(7201)}}));
  hosts.push_back(Json::obj({{"domain", ""}, {"last_active", "not a time"}}));
  // The context passed in has no deadline, so the limit that ends the silent probes has to come
  // from the call itself.
  const auto rows = obs::relaySyncAdminStorageRowsWithContext(platform::Context(), hosts, relays);
  ASSERT_EQ(rows.size(), hosts.size());
  auto text = [](const Json& row, const char* key) {
    return meshd::frame::relayString(meshd::frame::member(row, key));
  };
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text(rows[i], "readyz_health"), "error");
    EXPECT_EQ(text(rows[i], "status"), "warning");  // fresh, but not ready
    EXPECT_EQ(text(rows[i], "seen_on_127.0.0.1"), "missing");
  }
  const Json& healthy = rows[6];
  EXPECT_EQ(text(healthy, "readyz_health"), "ok");
  EXPECT_EQ(text(healthy, "wss_health"), "ok");
  EXPECT_EQ(text(healthy, "status"), "ok");
  EXPECT_EQ(text(healthy, "seen_on_127.0.0.1"), "ok");
  // The second relay can't be reached but has status "ok", so it counts as active without having
  // seen the host: one of two, hence not seen on all.
  EXPECT_EQ(text(healthy, "seen_on_relay_count"), "1");
  EXPECT_EQ(text(healthy, "active_relay_count"), "2");
  EXPECT_EQ(text(healthy, "seen_on_all_active_relays"), "false");
  EXPECT_EQ(text(healthy, "reported_by_relay"), "local");
  EXPECT_EQ(text(rows[7], "status"), "stale");
  EXPECT_EQ(text(rows[7], "seen_on_127.0.0.1"), "stale");
  // Comparing only "90" accepts 900 to 909, which leaves a slow run about eight seconds beyond the
  // 901 set above.
  EXPECT_EQ(text(rows[7], "last_active_age_sec").substr(0, 2), "90");
  EXPECT_EQ(text(rows[8], "status"), "dead");
  EXPECT_EQ(text(rows[8], "seen_on_127.0.0.1"), "dead");
  // This host was given no "wss" value, unlike the healthy one, so its health is missing rather
  // than an error.
  EXPECT_EQ(text(rows[8], "wss_health"), "missing");
  EXPECT_EQ(text(rows[9], "status"), "unknown");
  // A time that can't be read gives no age at all, so the key is left out instead of holding a
  // made-up number.
  EXPECT_FALSE(rows[9].contains("last_active_age_sec"));
  EXPECT_EQ(text(rows[9], "readyz_health"), "missing");
  // There is one entry per relay in the order they were passed, and the unreachable relay keeps
  // its entry with status "missing".
  const Json* byRelay = rows[7].find("seen_by_relays");
  ASSERT_TRUE(byRelay && byRelay->as_array().size() == 2);
  EXPECT_EQ(text(byRelay->as_array()[0], "relay_id"), "corvid-relay");
  EXPECT_EQ(text(byRelay->as_array()[1], "status"), "missing");
}

}  // namespace
}  // namespace meshd_test
