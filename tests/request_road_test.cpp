// The request road of a running meshd: dispatcher answers, CORS, drain, shut-down, listeners.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "platform/json/reader.h"
#include "support/meshd_db_fixture.h"
#include "support/meshd_process.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// One node without a database serves all the answers that need none.
class RequestRoad : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the RequestRoad tests share one process and its state. A
  // test that drains, stops or reconfigures a node has to start its own, as the RequestRoadLife
  // tests do.
  static void SetUpTestSuite() {
    // The limit is set low so that PayloadAndMethodErrors can pass it with a body of about 2 KB,
    // while the small bodies of the other tests stay under it.
    node_ = new MeshdProcess(std::map<std::string, std::string>{{"MESHD_MAX_BODY_BYTES", "1024"}});
    ASSERT_TRUE(node_->start()) << node_->log();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static MeshdProcess* node_;
};
MeshdProcess* RequestRoad::node_ = nullptr;

// A registry row that answers without a database (the operator's servers
// view), used to watch the common road of the dispatcher.
constexpr const char* kProbeMethod = "GET";
constexpr const char* kProbe = "/network/relay/admin/servers";
constexpr int kProbeStatus = 200;

TEST_F(RequestRoad, RegistryRowAnswersWithRouteHeaders) {
  // The id is sent with blanks around it and has to come back without them in X-Relay-Request-Id.
  auto a = node_->request(kProbeMethod, kProbe, "", {{"X-Request-Id", "  trace-42 "}});
  EXPECT_EQ(a.status, kProbeStatus);
  EXPECT_NE(a.body.find("\"schema\":\"orvek.relay.admin.servers.v1\""), std::string::npos) << a.body;
  EXPECT_EQ(a.headers.get("X-Meshd-Route"), kProbe);
  EXPECT_EQ(a.headers.get("X-Meshd-Route-State"), "active");
  EXPECT_EQ(a.headers.get("X-Meshd-Pool-Class"), "sync");
  EXPECT_EQ(a.headers.get("X-Meshd"), "1");
  EXPECT_EQ(a.headers.get("X-Relay-Handled-By"), "meshd");
  EXPECT_EQ(a.headers.get("X-Orvek-Runtime"), "meshd");
  EXPECT_EQ(a.headers.get("X-Orvek-Backend"), "meshd");
  EXPECT_EQ(a.headers.get("X-Relay-Request-Id"), "trace-42");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_FALSE(a.headers.get("X-Meshd-Execution-Time").empty());

  // Any route outside the sync prefixes is in the hot pool class.
  auto hot = node_->request("GET", "/explorer/nope", "");
  EXPECT_EQ(hot.headers.get("X-Meshd-Route"), "/explorer/*");
  EXPECT_EQ(hot.headers.get("X-Meshd-Pool-Class"), "hot_api");
  auto generated = node_->request(kProbeMethod, kProbe, "");
  // No X-Request-Id was sent here, so the node makes an id itself. Its tail is not predictable,
  // which is why the prefix alone is compared.
  EXPECT_TRUE(generated.headers.get("X-Relay-Request-Id").starts_with("relay-"));
}

TEST_F(RequestRoad, DisabledRowsAnswerTheirEnvelope) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, reason;
  } cases[] = {
      {"GET", "/zk/other", "", 410, "LEGACY_ENDPOINT_DISABLED", "/zk/*"},
      {"POST", "/service/unknown", "{\"a\":1}", 403, "MUTATIONS_DISABLED", "/service/*"},
      {"POST", "/wallet/verify-read", "{}", 410, "LEGACY_ENDPOINT_DISABLED", "/wallet/verify-read"},
      {"GET", "/explorer/anything", "", 410, "LEGACY_ENDPOINT_DISABLED", "/explorer/*"},
  };
  for (const auto& c : cases) {
    auto a = node_->request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    auto j = parseBody(a);
    // An ASSERT, because the lines below read members out of the parsed body.
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_EQ(*j.find("ok"), Json(false));
    EXPECT_EQ(*j.find("legacy_php_fallback"), Json(false));
    const Json* e = j.find("error");
    ASSERT_TRUE(e && e->is_object()) << a.body;
    EXPECT_EQ(e->find("code")->as_string(), c.code);
    EXPECT_EQ(e->find("reason")->as_string(), c.reason);
    EXPECT_EQ(e->find("message")->as_string(), "legacy fallback is disabled; this route is Meshd-owned");
  }
}

// Rows the dispatcher answers itself, whichever area serves their neighbours.
TEST_F(RequestRoad, FixedRowAnswers) {
  // Bodies are compared byte for byte, so the order of the keys and the closing newline belong to
  // the expected answer.
  const std::string unknownBlock = "{\"error\":\"unknown block read endpoint\",\"ok\":false}\n";
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the whole body; empty: not looked at
  } cases[] = {
      {"GET", "/block/abc", "", 404, unknownBlock},
      {"GET", "/block/abc/info", "", 404, unknownBlock},
      {"GET", "/block/", "", 404, unknownBlock},
      {"GET", "/block/availability-of/abc", "", 404, unknownBlock},
      {"HEAD", "/block/abc", "", 404, ""},
      // The availability read is its area's, for any block id.
      {"GET", "/block/abc/availability", "", 200,
       "{\"block_id\":\"abc\",\"certificates\":[],\"ok\":true,"
       "\"schema\":\"orvek.relay.block.availability.v1\",\"storage_votes\":[]}\n"},
      {"POST", "/sync/validate", "{\"sql\":\"select 1\"}", 410,
       "{\"apply_enabled\":true,\"error\":{\"code\":\"RELAY_SYNC_RAW_SQL_DISABLED\",\"message\":"
       "\"Legacy raw SQL sync is disabled; use event relay sync endpoints.\"},\"event_sync\":true,"
       "\"legacy_php_fallback\":false,\"ok\":false,\"raw_sql_public\":false}\n"},
      // The shared checks still come first.
      {"POST", "/sync/validate", "{not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = node_->request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.method << " " << c.path;
    }
    // All of these answers come from a matched row and have to name it, the 404s and the 400 for
    // broken JSON included.
    EXPECT_FALSE(a.headers.get("X-Meshd-Route").empty()) << c.path;
  }
}

TEST_F(RequestRoad, PayloadAndMethodErrors) {
  // Six characters before the run of letters and two after it make 2008 bytes, well over the 1024
  // the suite's node accepts.
  std::string big = "{\"x\":\"" + std::string(2000, 'a') + "\"}";
  // Over the body limit: 413 before the disabled answer.
  auto a = node_->request("POST", "/wallet/verify-read", big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "{\"error\":\"request body too large\"}\n");

  // Three different faults of a body are told apart: text that does not parse, no text at all, and
  // valid JSON that is not an object. All give 400, the last two with a fixed message.
  auto bad = node_->request("POST", "/wallet/nonce/verify", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(parseBody(bad).find("error"));
  auto empty = node_->request("POST", "/wallet/nonce/verify", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"EOF\"}\n");
  auto null = node_->request("POST", "/wallet/nonce/verify", "null");
  EXPECT_EQ(null.status, 400);
  EXPECT_EQ(null.body, "{\"error\":\"JSON object body is required\"}\n");

  // The items field is present but is an object. The answer, in Russian, says that the field is
  // required and must be an array.
  auto envelope = node_->request("POST", "/batch/block/init", "{\"items\":{}}");
  EXPECT_EQ(envelope.status, 400);
  EXPECT_EQ(parseBody(envelope).find("error")->as_string(), "Поле items обязательно и должно быть массивом");

  // A path that only takes POST: any other method, a read too though /wallet/*
  // takes reads, answers 405 with what the path takes.
  auto wrong = node_->request("PUT", "/wallet/nonce/verify", "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.get("Allow"), "POST");
  auto read = node_->request("GET", "/wallet/nonce/verify");
  EXPECT_EQ(read.status, 405);
  EXPECT_EQ(read.headers.get("Allow"), "POST");
  EXPECT_EQ(read.body, "Method Not Allowed\n");
  auto unknown = node_->request("GET", "/no/such/path");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The missing slash is supplied by a redirect that keeps the query string.
  auto redirect = node_->request("GET", "/wallet?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/wallet/?x=1");
  // Escaped dots are cleaned before routing, as plain ones are.
  auto dots = node_->request("GET", "/wallet/%2e%2E/version?x=1");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.headers.get("Location"), "/version?x=1");
  auto head = node_->request("HEAD", "/wallet/balance");  // the GET row's handler: no wallet_id given
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.headers.get("X-Meshd-Route"), "/wallet/balance");
}

TEST_F(RequestRoad, CorsAndOptions) {
  // The path has no row and a GET of such a path gives 404, yet OPTIONS gets 204: the preflight
  // answer does not depend on a route being there.
  auto a = node_->request("OPTIONS", "/no/route/here", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(a.body.empty());
  // The wildcard and the absent credentials header belong together, since browsers reject a
  // credentialed answer whose allowed origin is "*".
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(a.headers.has("Access-Control-Allow-Credentials"));
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // The value is in seconds: 365 days of 86400 seconds.
  EXPECT_EQ(a.headers.get("Access-Control-Max-Age"), "31536000");
  // Searched for inside the header, so that other names may stand beside Origin.
  EXPECT_NE(a.headers.get("Vary").find("Origin"), std::string::npos);
}

TEST_F(RequestRoad, GzipWhenAsked) {
  // Written in capitals to check that the coding name is matched without regard to case.
  auto a = node_->request(kProbeMethod, kProbe, "", {{"Accept-Encoding", "GZIP"}});
  EXPECT_EQ(a.status, kProbeStatus);
  EXPECT_EQ(a.headers.get("Content-Encoding"), "gzip");
  ASSERT_GE(a.body.size(), 2u);
  // These two bytes open any gzip stream. The cast is needed because plain char may be signed, and
  // 0x8b would then compare as -117.
  EXPECT_EQ(static_cast<unsigned char>(a.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(a.body[1]), 0x8b);
}

TEST_F(RequestRoad, NonLocalDrainStartIsRefused) {
  // DrainThenTerminate makes the same call without a forwarded address and gets 200. Here
  // X-Forwarded-For names an address that is not loopback, and the call is refused.
  auto a = node_->request("POST", "/internal/drain/start", "", {{"X-Forwarded-For", "10.0.0.5"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body,
            "{\"error\":\"internal control endpoint is local-only\",\"ok\":false,\"status\":\"forbidden\"}\n");
  // Proves that the refused call changed nothing. Had the drain begun, this registry route would
  // answer 503, here and in the tests that follow on the shared node.
  auto still = node_->request(kProbeMethod, kProbe, "");
  EXPECT_EQ(still.status, kProbeStatus);
}

// Drain, then SIGTERM: registry routes answer 503 while direct routes still answer.
TEST(RequestRoadLife, DrainThenTerminate) {
  // A node of its own, because nothing in this test ends the drain again and the process is
  // terminated at the end.
  MeshdProcess node;
  ASSERT_TRUE(node.start()) << node.log();
  auto start = node.request("POST", "/internal/drain/start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.headers.get("X-Relay-Drain"), "1");
  auto j = parseBody(start);
  EXPECT_EQ(*j.find("changed"), Json(true));
  EXPECT_EQ(j.find("drain")->find("status")->as_string(), "draining");
  // Starting a drain twice is harmless: the repeated call still answers with JSON, and "changed"
  // tells that the node was draining already.
  EXPECT_EQ(*parseBody(node.request("POST", "/internal/drain/start")).find("changed"), Json(false));

  auto refused = node.request("POST", "/wallet/nonce/verify", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("X-Relay-Drain"), "1");
  // The refusal comes before a row is reported, so the route header is missing although the path
  // has a row.
  EXPECT_FALSE(refused.headers.has("X-Meshd-Route"));
  auto body = parseBody(refused);
  EXPECT_EQ(body.find("status")->as_string(), "draining");
  EXPECT_EQ(body.find("error")->as_string(), "relay is draining");
  EXPECT_EQ(*body.find("drain")->find("draining"), Json(true));

  auto inflight = node.request("GET", "/internal/inflight");
  EXPECT_EQ(inflight.status, 200);
  // The count is 0 while this very request is being served, so the read does not count itself.
  EXPECT_EQ(parseBody(inflight).find("inflight")->as_number_text(), "0");

  node.signal(SIGTERM);
  // A second signal during the shut-down window changes nothing.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  // Read after the exit, so that the last line of the shut-down is already in the log.
  auto log = node.log();
  EXPECT_NE(log.find("meshd shutdown started"), std::string::npos);
  EXPECT_NE(log.find("meshd shutdown complete"), std::string::npos) << log;
}

TEST(RequestRoadLife, UnixSocketReplacesStaleSocket) {
  // The process id in the name keeps test runs on one machine apart.
  std::string dir = "/tmp/meshd-sock-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/meshd.sock";
  // A stale socket file: bound, then left behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // bind creates the socket file and close does not remove it. A later bind to the same path fails
  // with "address in use" unless the file is taken away first, so the node can start only by
  // replacing it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  {
    // The TCP address is deliberately unusable. The start succeeds only if the socket path takes
    // its place and the address is not needed.
    MeshdProcess node(std::map<std::string, std::string>{{"MESHD_UNIX_SOCKET", path}, {"MESHD_LISTEN", "not an address"}});
    ASSERT_TRUE(node.start()) << node.log();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask strips the file type bits and leaves the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660);
    auto a = node.request(kProbeMethod, kProbe, "");
    EXPECT_EQ(a.status, kProbeStatus);
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit(), 0) << node.log();
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(RequestRoadLife, StartsWithDatabaseDown) {
  // Nothing listens on port 1: the pools open lazily and the node still serves.
  MeshdProcess node({{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DB_NAME", "meshd"}, {"DB_USER", "meshd"},
                     {"DB_PASS", "s3cret-pass"}});
  ASSERT_TRUE(node.start()) << node.log();
  EXPECT_EQ(node.request(kProbeMethod, kProbe, "").status, kProbeStatus);
  // SIGINT has to end the node as cleanly as SIGTERM does in the other tests.
  node.signal(SIGINT);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  // The log now covers start, one request and shut-down, and the database password may appear
  // nowhere in it.
  EXPECT_EQ(node.log().find("s3cret-pass"), std::string::npos);
}

TEST(RequestRoadLife, InvalidConfigurationExitsOne) {
  // The first and third rows together show that the source name is case-sensitive: "DB" is refused
  // as invalid, while "db" is accepted and leads on to the next check, which fails because no
  // database settings are given.
  struct Case {
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {{{"RELAY_SYSTEM_CHAIN_SOURCE", "DB"}}, "invalid RELAY_SYSTEM_CHAIN_SOURCE: DB"},
      {{{"MESHD_MAX_BODY_BYTES", "0"}}, "MESHD_MAX_BODY_BYTES must be positive"},
      {{{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}, {"RELAY_SYSTEM_CHAIN_REQUIRE_DB", "1"}},
       "RELAY_SYSTEM_CHAIN_REQUIRE_DB=1 requires configured database"},
  };
  for (auto& c : cases) {
    MeshdProcess node(c.env);
    EXPECT_FALSE(node.start(std::chrono::seconds(10)));
    // Status 1 sets a refused configuration apart from the 0 of an ordered shut-down.
    EXPECT_EQ(node.wait_exit(), 1) << node.log();
    EXPECT_NE(node.log().find(c.text), std::string::npos) << node.log();
  }
  // A listener that cannot be opened: the port is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads back
  // which port it was, in network byte order, hence the ntohs below.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // The socket keeps listening until the end of the test, so the port stays taken while the node
  // tries to open it.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  MeshdProcess busy({{"MESHD_LISTEN", "127.0.0.1:" + std::to_string(ntohs(in.sin_port))}});
  EXPECT_FALSE(busy.start(std::chrono::seconds(10)));
  EXPECT_EQ(busy.wait_exit(), 1);
  EXPECT_NE(busy.log().find("failed to listen"), std::string::npos) << busy.log();
  ::close(fd);
}

}  // namespace
}  // namespace meshd_test
