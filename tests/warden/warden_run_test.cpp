// warden run against fake HTTPS relays: discovery from a bootstrap, one
// signed heartbeat per cycle to every relay, the accepted and refused log
// lines, the proof kept in step with the token, and the end on SIGTERM.
#include <gtest/gtest.h>

#include <string>

#include "support/https_stub.h"
#include "warden_harness.h"

namespace meshd_test {
namespace {

// No owner key is configured in these tests, so run must work with the owner's wallet ID alone and
// sign with the node key.
const std::string kRunOwner = "OwnerWallet0123456789abcdefABCDE";

// The tests share just the CA. Each makes its own directory, key and relays, so their logs and
// request counts do not mix.
class WardenRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<ThrowawayCA>();
    // The process ID in the path keeps test processes running side by side from writing into the
    // same CA directory. The result is kept for SetUp, which reports a failure in each test.
    made_ = ca_->make(
        (std::filesystem::temp_directory_path() / ("warden_run_ca_" + std::to_string(::getpid()))).string());
  }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the throwaway CA"; }

  static std::unique_ptr<ThrowawayCA> ca_;
  static bool made_;
};
std::unique_ptr<ThrowawayCA> WardenRun::ca_;
bool WardenRun::made_ = false;

StubAnswer stubJSON(int status, const std::string& body) {
  return {status, body};
}

// Lets warden complete two cycles, stops it, and then checks the finished log and the requests
// each stub recorded.
TEST_F(WardenRun, HeartbeatsToEveryRelayEachCycleSignedAndLoggedUntilSIGTERM) {
  WardenDir dir("run");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x51);
  // The bootstrap accepts; the relays it lists refuse each in its own way.
  HTTPSStub boot(*ca_), missing(*ca_), plain(*ca_), html(*ca_), slow(*ca_);
  // The relay appears twice in the list, once with blanks around the address and once without,
  // both with a trailing slash. It must still get one heartbeat per cycle, logged under the
  // address without the slash.
  const std::string listed = missing.baseURL() + "/";
  boot.handle([&](const StubRequest& r) {
    // The whole query string is compared, so a change in the filters or the limit would get the
    // 404 below and the listed relays would stay unknown.
    if (r.target == "/network/nodes?node_type=relay&status=active&limit=100") {
      // Beside the five stubs the list holds a storage node, a relay that is still syncing and one
      // with a plain http address. The bootstrap lists itself too and must not get a second
      // heartbeat for it.
      return stubJSON(200,
                      R"({"nodes":[)"
                      R"({"node_type":"relay","status":"active","base_url":")" +
                          boot.baseURL() +
                          R"("},)"
                          R"({"node_type":"storage","status":"active","base_url":"https://storage.invalid"},)"
                          R"({"node_type":"relay","status":"syncing","base_url":"https://syncing.invalid"},)"
                          R"({"node_type":"relay","status":"active","base_url":"http://plain.invalid"},)"
                          R"({"node_type":"relay","status":"active","base_url":" )" +
                          listed +
                          R"( "},)"
                          R"({"node_type":"relay","status":"active","base_url":")" +
                          listed +
                          R"("},)"
                          R"({"node_type":"relay","status":"active","base_url":")" +
                          plain.baseURL() +
                          R"("},)"
                          R"({"node_type":"relay","status":"active","base_url":")" +
                          html.baseURL() +
                          R"("},)"
                          R"({"node_type":"relay","status":"active","base_url":")" +
                          slow.baseURL() + R"("}]})");
    }
    if (r.target == "/readyz") return stubJSON(200, R"({"ok":true})");
    if (r.target == "/network/node/heartbeat") return stubJSON(202, R"({"status":"accepted"})");
    return stubJSON(404, "{}");
  });
  missing.handle([](const StubRequest&) {
    return stubJSON(
        404,
        R"({"status":"error","error":{"code":"AVAILABILITY_NODE_NOT_FOUND","message":"node not found"}})");
  });
  // Status 200 with "ok" in the body still counts as refused: the relays whose heartbeats are
  // accepted in these tests answer 202.
  plain.handle([](const StubRequest&) { return stubJSON(200, R"({"status":"ok"})"); });
  html.handle([](const StubRequest&) { return StubAnswer{502, "<html>bad gateway</html>", "text/html"}; });
  // Here the code is at the top level and "error" is a plain string. The code must still reach the
  // log, as HTTP 429 (SLOW_DOWN).
  slow.handle([](const StubRequest&) { return stubJSON(429, R"({"code":"SLOW_DOWN","error":"too many"})"); });
  // The base URLs were already used above, so they have to be known before start().
  for (HTTPSStub* s : {&boot, &missing, &plain, &html, &slow}) s->start();

  const std::string token = "00112233445566778899aabbccddeeff0011223344556677";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before warden starts.
  std::ofstream(dir.tokenFile()) << token << "\n";
  const std::string baseURL = "https://127.0.0.1:1/node";  // the node's own /readyz does not answer
  // The readiness URL points at the bootstrap, which answers 200, while the node's own address is
  // dead. The status is expected to be ok all the same.
  Env env = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", kRunOwner},
                     {"RELAY_NODE_BASE_URL", baseURL},
                     {"RELAY_NODE_BOOTSTRAP_URLS", boot.baseURL()},
                     {"RELAY_NODE_PRIVATE_KEY_FILE", key.path},
                     {"RELAY_NODE_LOCAL_READINESS_URL", boot.baseURL() + "/readyz"},
                     {"RELAY_NODE_HEARTBEAT_INTERVAL", "10s"},
                     {"RELAY_NODE_HTTP_TIMEOUT", "5s"},
                     {"SSL_CERT_FILE", ca_->caFile()}});
  WardenProcess warden({"run"}, env);
  // Two accepted lines stand for two cycles, 10 seconds apart, so the limit of 40 seconds leaves
  // ample room.
  ASSERT_TRUE(warden.waitErr("msg=\"Relay heartbeat accepted\"", 2, std::chrono::seconds(40)))
      << warden.err();
  // Four refusing relays in two cycles make 8 lines. The signal has to follow before a third cycle
  // begins, because the counts below are exact.
  ASSERT_TRUE(warden.waitErr("msg=\"Relay heartbeat was not accepted\"", 8, std::chrono::seconds(20)))
      << warden.err();
  warden.signal(SIGTERM);
  ASSERT_EQ(warden.wait(std::chrono::seconds(20)), 0) << warden.err();
  // Read after the exit, so lines written during shutdown are included.
  const std::string log = warden.err();

  const std::string nodeID = expectedNodeID(baseURL, key.walletID, kRunOwner);
  EXPECT_NE(log.find("msg=\"orvek Relay node agent started\" node_id=" + nodeID +
                     " node_wallet_id=" + key.walletID),
            std::string::npos)
      << log;
  EXPECT_EQ(
      WardenProcess::count(log, "msg=\"Relay heartbeat accepted\" relay=" + boot.baseURL() + " status=ok"), 2)
      << log;
  // The expected text is the quoted form in the log: the HTTP status, then the code in parentheses
  // if the reply had one.
  struct Refusal {
    const HTTPSStub* relay;
    std::string error;
  } refusals[] = {{&missing, "\"HTTP 404 (AVAILABILITY_NODE_NOT_FOUND)\""},
                  {&plain, "\"HTTP 200\""},
                  {&html, "\"HTTP 502\""},
                  {&slow, "\"HTTP 429 (SLOW_DOWN)\""}};
  for (const auto& f : refusals)
    EXPECT_EQ(WardenProcess::count(log, "msg=\"Relay heartbeat was not accepted\" relay=" +
                                            f.relay->baseURL() + " error=" + f.error),
              2)
        << f.error << "\n"
        << log;
  // One proof for the one token, in the first cycle only.
  EXPECT_EQ(WardenProcess::count(log, "msg=\"node challenge proof is ready\" node_id=" + nodeID), 1) << log;
  // The proof must carry the very token of the file, without its newline.
  EXPECT_NE(readWholeFile(dir.proofFile()).find("\"challenge_token\":\"" + token + "\""), std::string::npos);
  EXPECT_TRUE(filesStartingWith(dir.tmp(), "orvek-relay-signing-message-").empty());

  // Two cycles, one post per relay each, every one signed over its twelve keys.
  std::vector<std::string> bodies;
  for (const HTTPSStub* s : {&boot, &missing, &plain, &html, &slow}) {
    auto posts = s->requestsTo("POST", "/network/node/heartbeat");
    // Exactly two posts per relay, which also shows that a refusal is not retried within the
    // cycle.
    EXPECT_EQ(posts.size(), 2u) << s->baseURL();
    for (const auto& p : posts) {
      EXPECT_EQ(p.headers.at("content-type"), "application/json");
      EXPECT_EQ(p.headers.at("user-agent"), "warden/1");
      bodies.push_back(p.body);
    }
  }
  // The list is fetched anew in each cycle, not once at the start.
  EXPECT_EQ(boot.requestsTo("GET", "/network/nodes?node_type=relay&status=active&limit=100").size(), 2u);
  for (const auto& body : bodies) {
    auto doc = platform::json::parse(body);
    ASSERT_TRUE(doc && doc->is_object()) << body;
    // The signature covers the document without its own key, so that key is removed before
    // counting and verifying. The checks below go through the twelve that remain.
    Json signedKeys = *doc;
    signedKeys.as_object().erase("signature");
    EXPECT_EQ(signedKeys.as_object().size(), 12u) << body;
    EXPECT_EQ(doc->find("node_id")->as_string(), nodeID);
    EXPECT_EQ(doc->find("node_type")->as_string(), "relay");
    EXPECT_EQ(doc->find("owner_wallet_id")->as_string(), kRunOwner);
    EXPECT_EQ(doc->find("node_wallet_id")->as_string(), key.walletID);
    EXPECT_EQ(doc->find("status")->as_string(), "ok");
    EXPECT_EQ(doc->find("source")->as_string(), "self_report");
    EXPECT_EQ(doc->find("protocol_version")->as_string(), "3");
    EXPECT_EQ(doc->find("crypto_profile")->as_string(), "qor-pq-v1");
    EXPECT_EQ(doc->find("signature_algorithm")->as_string(), "ML-DSA-65");
    EXPECT_EQ(doc->find("base_url")->as_string(), baseURL);
    EXPECT_TRUE(doc->find("reported_at")->is_number_text());
    // Digits alone: a sign, a fraction or an exponent would be found here. The same holds for the
    // latency.
    EXPECT_EQ(doc->find("reported_at")->as_number_text().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(doc->find("latency_ms")->as_number_text().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(signatureVerifies(signedKeys, doc->find("signature")->as_string(), key.pk)) << body;
    // A changed report time no longer matches the signature.
    Json changed = signedKeys;
    // One second is added and written back in the same number form, so the value is the single
    // difference and the failed verification can be put down to it.
    changed["reported_at"] =
        Json::number_text(std::to_string(std::stoll(doc->find("reported_at")->as_number_text()) + 1));
    EXPECT_FALSE(signatureVerifies(changed, doc->find("signature")->as_string(), key.pk));
  }
}

// One stub plays the relay, the bootstrap and the node itself. Discovery gets a 404 here, and the
// configured bootstrap must receive its heartbeat regardless.
TEST_F(WardenRun, UnreadyNodeReportsDegradedAndABadTokenIsWarnedEachCycleWithoutAProof) {
  WardenDir dir("run_degraded");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x52);
  HTTPSStub relay(*ca_);
  relay.handle([](const StubRequest& r) {
    if (r.target == "/network/node/heartbeat") return stubJSON(202, "{}");
    // An answered probe with status 503 makes the node degraded. The heartbeat is still sent and
    // accepted, with that status in it.
    if (r.target == "/readyz") return stubJSON(503, R"({"ok":false})");
    return stubJSON(404, R"({"status":"error"})");
  });
  relay.start();
  // Three characters instead of 48. The bad token must cost a warning and the proof, not the
  // heartbeat.
  std::ofstream(dir.tokenFile()) << "abc\n";
  Env env = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", kRunOwner},
                     {"RELAY_NODE_BASE_URL", relay.baseURL()},
                     {"RELAY_NODE_BOOTSTRAP_URLS", relay.baseURL()},
                     {"RELAY_NODE_PRIVATE_KEY_FILE", key.path},
                     {"RELAY_NODE_LOCAL_READINESS_URL", relay.baseURL() + "/readyz"},
                     {"RELAY_NODE_HEARTBEAT_INTERVAL", "10s"},
                     {"SSL_CERT_FILE", ca_->caFile()}});
  WardenProcess warden({}, env);  // no command is run
  ASSERT_TRUE(warden.waitErr("msg=\"Relay heartbeat accepted\"", 1)) << warden.err();
  // SIGINT must end the process as cleanly as SIGTERM does in the other tests, with exit code 0.
  warden.signal(SIGINT);
  ASSERT_EQ(warden.wait(std::chrono::seconds(20)), 0) << warden.err();
  const std::string log = warden.err();
  EXPECT_NE(log.find("msg=\"Relay heartbeat accepted\" relay=" + relay.baseURL() + " status=degraded"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("msg=\"node challenge token is invalid\" error=\"node challenge token must be 48 hexadecimal "
               "characters\""),
      std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(dir.proofFile()));
  // The readiness URL equal to the node's own /readyz is asked once per cycle.
  EXPECT_EQ(relay.requestsTo("GET", "/readyz").size(), 1u);
  auto posts = relay.requestsTo("POST", "/network/node/heartbeat");
  // One accepted line was awaited and the next cycle is 10 seconds away, so a second post would
  // mean two in one cycle.
  ASSERT_EQ(posts.size(), 1u);
  auto doc = platform::json::parse(posts[0].body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("status")->as_string(), "degraded");
}

// Relays that answer a mebibyte of garbage, each in its own shape: one
// short line per relay and cycle, however much of the reply decodes.
TEST_F(WardenRun, AMebibyteOfGarbageGivesOneShortLinePerCycle) {
  WardenDir dir("run_garbage");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x53);
  const std::size_t mib = std::size_t{1} << 20;
  std::string noise(mib, '\0');
  // A fixed formula, so each run sends the same bytes. The cast keeps bits 13 to 20 of the
  // product: index 0 gives 0, and index 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Garbage {
    const char* name;
    int status;
    // Three bodies have a mebibyte of filler or noise and cannot be decoded. The other two are
    // valid JSON with codes of 256000 and 204800 bytes, so there the code itself has to be
    // shortened. The check at the end expects 256 letters B and then the size, 256000.
    std::string body;
  } garbage[] = {
      {"binary noise", 500, noise},
      {"an unterminated code", 400, R"({"code":")" + std::string(mib, 'A')},
      {"a code that fits the read limit", 400, R"({"code":")" + std::string(250 << 10, 'B') + R"("})"},
      {"an error code that fits", 404, R"({"error":{"code":")" + std::string(200 << 10, 'C') + R"("}})"},
      {"an unterminated literal", 502, "{\"status\":" + std::string(mib, 't')},
  };
  HTTPSStub boot(*ca_);
  // Held by pointer so that a stub keeps its address while the vector grows.
  std::vector<std::unique_ptr<HTTPSStub>> hostile;
  std::string nodes;
  for (const auto& g : garbage) {
    hostile.push_back(std::make_unique<HTTPSStub>(*ca_));
    // The reference is bound to the array element, not to the loop variable, and the array
    // outlives the stubs' use of it.
    hostile.back()->handle([&g](const StubRequest&) { return StubAnswer{g.status, g.body}; });
    if (!nodes.empty()) nodes += ",";
    nodes += R"({"node_type":"relay","status":"active","base_url":")" + hostile.back()->baseURL() + R"("})";
  }
  boot.handle([&](const StubRequest& r) {
    if (r.target == "/network/nodes?node_type=relay&status=active&limit=100")
      return stubJSON(200, R"({"nodes":[)" + nodes + "]}");
    if (r.target == "/readyz") return stubJSON(200, R"({"ok":true})");
    if (r.target == "/network/node/heartbeat") return stubJSON(202, "{}");
    return stubJSON(404, "{}");
  });
  boot.start();
  for (auto& h : hostile) h->start();
  Env env = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", kRunOwner},
                     {"RELAY_NODE_BASE_URL", boot.baseURL()},
                     {"RELAY_NODE_BOOTSTRAP_URLS", boot.baseURL()},
                     {"RELAY_NODE_PRIVATE_KEY_FILE", key.path},
                     {"RELAY_NODE_LOCAL_READINESS_URL", boot.baseURL() + "/readyz"},
                     {"RELAY_NODE_HEARTBEAT_INTERVAL", "10s"},
                     {"SSL_CERT_FILE", ca_->caFile()}});
  WardenProcess warden({"run"}, env);
  // Taken from the table, so a new row raises the number of awaited lines by itself. Five rows and
  // two cycles make 10.
  const int refusals = static_cast<int>(std::size(garbage));
  ASSERT_TRUE(warden.waitErr("msg=\"Relay heartbeat was not accepted\"", 2 * refusals, std::chrono::seconds(40)))
      << warden.err().substr(0, 4096);
  warden.signal(SIGTERM);
  ASSERT_EQ(warden.wait(std::chrono::seconds(20)), 0);
  const std::string log = warden.err();
  std::size_t start = 0, lines = 0;
  // Walks the log line by line. A last line without a newline ends at the end of the text and is
  // counted as well.
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    EXPECT_LT(end - start, 1024u) << log.substr(start, 600);
    start = end + 1;
    ++lines;
  }
  // Two cycles need 10 lines for the refusals and 2 for the bootstrap, so 40 leaves room for the
  // start and stop messages and a further cycle, but not for garbage that was split into lines.
  EXPECT_LT(lines, 40u);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const std::string line = "msg=\"Relay heartbeat was not accepted\" relay=" + hostile[i]->baseURL();
    // At least two, because a third cycle may have begun before the signal arrived.
    EXPECT_GE(WardenProcess::count(log, line), 2) << garbage[i].name;
    // Each line that names this relay must be a refusal line, so the garbage causes no additional
    // message about it.
    EXPECT_EQ(WardenProcess::count(log, line), WardenProcess::count(log, "relay=" + hostile[i]->baseURL()))
        << garbage[i].name;
  }
  // A code cut to its first bytes still names what the relay sent.
  EXPECT_NE(log.find("(" + std::string(256, 'B') + "... (" + std::to_string((250 << 10)) + " bytes))"),
            std::string::npos)
      << log.substr(0, 4096);
}

}  // namespace
}  // namespace meshd_test
