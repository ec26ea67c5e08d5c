// warden onboard against a fake HTTPS relay whose lookup, join and
// verification replies are scripted: the error texts, the renewed and the
// missing challenges, and the next step of each node status.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>

#include "support/https_stub.h"
#include "warden_harness.h"

namespace meshd_test {
namespace {

// Answers for one run of warden, one queue for each endpoint. A queue left empty marks an endpoint
// that the case does not expect to be called.
struct Script {
  std::deque<StubAnswer> lookups;  // the last one repeats
  std::deque<StubAnswer> joins;
  std::deque<StubAnswer> verifies;
};

// Returns a copy of the front answer and drops it only while another one waits behind it, so a
// queue of one serves any number of calls. The empty check comes first because front() on an empty
// deque is undefined; an unplanned call gets status 599, which no case scripts.
StubAnswer nextOf(std::deque<StubAnswer>& q) {
  if (q.empty()) return {599, R"({"status":"unscripted"})"};
  StubAnswer a = q.front();
  if (q.size() > 1) q.pop_front();
  return a;
}

// The challenge is spliced in as raw JSON, so it must already be an object such as challengeOf
// builds, and an empty string leaves the key out. For example, "active", "verified" and "" give
// {"status":"ok","node":{"node_id":"n","status":"active","challenge_status":"verified"}}.
std::string nodeReply(const std::string& status, const std::string& challengeStatus,
                      const std::string& challenge) {
  return R"({"status":"ok","node":{"node_id":"n","status":")" + status + R"(","challenge_status":")" +
         challengeStatus + "\"" + (challenge.empty() ? "" : R"(,"challenge":)" + challenge) + "}}";
}

// The expiry is written as a bare JSON number of Unix seconds. The cases use 0 for a challenge
// that carries no expiry, and expect it to be verified without a new join.
std::string challengeOf(const std::string& token, int64_t expiresAt) {
  return R"({"challenge_token":")" + token + R"(","expires_at":)" + std::to_string(expiresAt) + "}";
}

// All cases share one stub, one environment and one pair of keys. What changes between runs is the
// script, so the loop has to swap it and clear the token file before each start of warden.
TEST(WardenOnboardReplies, EachReplyGivesItsActionNextStepOrErrorText) {
  ThrowawayCA ca;
  WardenDir dir("onboard_replies");
  ASSERT_TRUE(ca.make(dir.path("ca")));
  const KeyFile node = writeKeyFile(dir.path("node.pem"), 0x71);
  const KeyFile owner = writeKeyFile(dir.path("owner.pem"), 0x72);
  HTTPSStub relay(ca);
  std::mutex mu;
  Script script;
  // The lookup is matched by prefix because the node ID ends the path. A discovery query on
  // /network/nodes?... lacks that slash, falls through to the last line and gets an empty node
  // list with a 404. The lock pairs with the one around the script swap in the case loop.
  relay.handle([&](const StubRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.target.starts_with("/network/nodes/")) return nextOf(script.lookups);
    if (r.target == "/network/node/join") return nextOf(script.joins);
    if (r.target == "/network/node/challenge/verify") return nextOf(script.verifies);
    return StubAnswer{404, R"({"nodes":[]})"};
  });
  relay.start();

  // Three times the same 16 hexadecimal digits, which makes the 48 characters a token must have.
  // The case that uses token.substr(1) has 47 and is refused.
  const std::string token = "abcdef0123456789abcdef0123456789abcdef0123456789";
  // Sent by one relay reply in capitals, while the token file is compared with the lower-case form
  // for each case that writes it. That case therefore fails unless warden folds the letters before
  // storing them.
  std::string upper = token;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Read once for the whole table. The expired challenge lies 5 seconds in the past and the fresh
  // ones 600 seconds ahead, so the runs have ten minutes before a fresh one would lapse.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A 404 with a JSON body is what sends warden on to the join. The case with an HTML page has the
  // same status but must end in a decode error, with no join sent.
  const StubAnswer notFound{404,
                            R"({"status":"error","error_code":"NODE_NOT_FOUND","message":"node not found"})"};
  // The node status approval_pending must lead to the next step wait_governance, just as pending
  // and challenge_verified do elsewhere in the table.
  const StubAnswer verified{200, nodeReply("approval_pending", "verified", "")};
  // One row per run: the script, then what warden must print or fail with. In the row where
  // verification answers without a node, the lookup queue holds just notFound, so a further lookup
  // gets that same 404 and the run must end with the node having disappeared.
  struct Case {
    const char* name;
    Script script;
    std::string action;  // empty when the run fails
    std::string next;
    // Compared as a prefix. A code is expected in parentheses when it sits in the error object or
    // in a top-level "code", but not when it comes as "error_code": the 503 row reads "HTTP 503:
    // error", from the status. The message of 200 << 10 = 204800 bytes is cut to 256 and followed
    // by its full size.
    std::string error;
    // Join requests expected from this run alone. A join reply without a challenge is tried a
    // second time and gives 2, both answered by the one scripted reply, whereas a malformed token
    // fails at once and gives 1.
    std::size_t joins;
  } cases[] = {
      {"registered and verified, syncing",
       {{{200, nodeReply("syncing", "verified", "")}}, {}, {}},
       "observed",
       "complete_sync_and_publish_ready_heartbeat",
       "",
       0},
      {"registered and verified, active",
       {{{200, nodeReply("active", "verified", "")}}, {}, {}},
       "observed",
       "none",
       "",
       0},
      {"registered and verified, pending",
       {{{200, nodeReply("pending", "verified", "")}}, {}, {}},
       "observed",
       "wait_governance",
       "",
       0},
      {"registered, challenge open without expiry",
       {{{200, nodeReply("pending", "pending", challengeOf(token, 0))}}, {}, {verified}},
       "challenge_verified",
       "wait_governance",
       "",
       0},
      {"registered, challenge expired: joined again",
       {{{200, nodeReply("pending", "pending", challengeOf(token, now - 5))}},
        {{201, nodeReply("pending", "pending", challengeOf(token, now + 600))}},
        {{200, nodeReply("syncing", "verified", "")}}},
       "joined_and_challenge_verified",
       "complete_sync_and_publish_ready_heartbeat",
       "",
       1},
      {"unknown: joined with an upper-case token",
       {{notFound}, {{201, nodeReply("pending", "pending", challengeOf(upper, now + 600))}}, {verified}},
       "joined_and_challenge_verified",
       "wait_governance",
       "",
       1},
      {"unknown: joined and verified in the join reply",
       {{notFound}, {{201, nodeReply("challenge_verified", "verified", "")}}, {}},
       "joined",
       "wait_governance",
       "",
       1},
      {"join replies without a challenge",
       {{notFound}, {{201, nodeReply("pending", "pending", "")}}, {}},
       "",
       "",
       "Relay did not return a valid node challenge token",
       2},
      {"a token of 47 characters",
       {{notFound}, {{201, nodeReply("pending", "pending", challengeOf(token.substr(1), 0))}}, {}},
       "",
       "",
       "Relay did not return a valid node challenge token",
       1},
      {"verified without the node, then gone",
       {{notFound},
        {{201, nodeReply("pending", "pending", challengeOf(token, 0))}},
        {{200, R"({"status":"ok"})"}}},
       "",
       "",
       "node disappeared after challenge verification",
       1},
      {"lookup refused with an error object",
       {{{500, R"({"status":"error","error":{"code":"REGISTRY_DOWN","message":"registry is down"}})"}},
        {},
        {}},
       "",
       "",
       "Relay onboarding HTTP 500 (REGISTRY_DOWN): registry is down",
       0},
      {"lookup refused with a message of 200 KiB",
       {{{500, R"({"status":"error","error":{"code":"REGISTRY_DOWN","message":")" + std::string(200 << 10, 'm') +
                   R"("}})"}},
        {},
        {}},
       "",
       "",
       "Relay onboarding HTTP 500 (REGISTRY_DOWN): " + std::string(256, 'm') + "... (204800 bytes)",
       0},
      {"lookup refused in the registry's form",
       {{{503, R"({"status":"error","error_code":"REGISTRY_UNAVAILABLE","message":"unavailable"})"}}, {}, {}},
       "",
       "",
       "Relay onboarding HTTP 503: error",
       0},
      {"lookup refused with a top-level code",
       {{{429, R"({"status":"slow down","code":"RATE_LIMITED"})"}}, {}, {}},
       "",
       "",
       "Relay onboarding HTTP 429 (RATE_LIMITED): slow down",
       0},
      {"join refused",
       {{notFound},
        {{402, R"({"status":"error","error":{"code":"JOIN_FEE_UNPAID","message":"no funds"}})"}},
        {}},
       "",
       "",
       "Relay onboarding HTTP 402 (JOIN_FEE_UNPAID): no funds",
       1},
      {"verification refused",
       {{notFound},
        {{201, nodeReply("pending", "pending", challengeOf(token, 0))}},
        {{403,
          R"({"status":"error","error":{"code":"REGISTRY_CHALLENGE_SIGNATURE_INVALID","message":"bad"}})"}}},
       "",
       "",
       "Relay onboarding HTTP 403 (REGISTRY_CHALLENGE_SIGNATURE_INVALID): bad",
       1},
      {"lookup answered by an HTML page",
       {{{404, "<html>not here</html>"}}, {}, {}},
       "",
       "",
       "decode relay reply",
       0},
      {"an error that is a plain text",
       {{{500, R"({"status":"error","error":"boom"})"}}, {}, {}},
       "",
       "",
       "decode relay reply",
       0},
  };
  // The owner wallet ID and the owner key file must belong together, or onboard fails before it
  // sends a request. SSL_CERT_FILE makes the child process trust the throwaway CA that signed the
  // stub's certificate.
  Env env = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", owner.walletID},
                     {"RELAY_NODE_BASE_URL", "https://node.example"},
                     {"RELAY_NODE_BOOTSTRAP_URLS", relay.baseURL()},
                     {"RELAY_NODE_PRIVATE_KEY_FILE", node.path},
                     {"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", owner.path},
                     {"RELAY_NODE_LOCAL_READINESS_URL", relay.baseURL() + "/readyz"},
                     {"SSL_CERT_FILE", ca.caFile()}});
  for (auto& c : cases) {
    {
      // The inner block releases the lock before warden starts. Holding it across runWarden would
      // leave the stub's handler waiting for the mutex while this thread waits for warden to exit.
      std::lock_guard lock(mu);
      script = c.script;
    }
    // A token left by the previous case would make the existence check below pass or fail for the
    // wrong run. Removing a file that is not there is no error.
    std::filesystem::remove(dir.tokenFile());
    // The stub keeps its requests for the whole test, so the joins of one case are the difference
    // between two counts.
    const std::size_t joinsBefore = relay.requestsTo("POST", "/network/node/join").size();
    RunResult r = runWarden({"onboard"}, env);
    auto joins = relay.requestsTo("POST", "/network/node/join");
    EXPECT_EQ(joins.size() - joinsBefore, c.joins) << c.name;
    // An empty action marks a run that must fail: exit code 1, the error text on stderr and
    // nothing on stdout. There is no result to parse then, so the case ends here.
    if (c.action.empty()) {
      EXPECT_EQ(r.exit, 1) << c.name;
      EXPECT_TRUE(failureText(r.err).starts_with(c.error)) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
    auto result = platform::json::parse(r.out);
    ASSERT_TRUE(result) << c.name << ": " << r.out;
    EXPECT_EQ(result->find("action")->as_string(), c.action) << c.name;
    EXPECT_EQ(result->find("next")->as_string(), c.next) << c.name;
    EXPECT_EQ(result->find("relay_url")->as_string(), relay.baseURL()) << c.name;
    // A run that found the node verified, or was told so in the join reply, has no challenge to
    // prove and must leave no token file behind.
    const bool wroteToken = c.action != "observed" && c.action != "joined";
    EXPECT_EQ(std::filesystem::exists(dir.tokenFile()), wroteToken) << c.name;
    if (wroteToken) {
      EXPECT_EQ(readWholeFile(dir.tokenFile()), token + "\n") << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(dir.tokenFile().c_str(), &st), 0);
      // The mask drops the file type bits and keeps the permissions with the set-ID and sticky
      // bits, so the mode must be exactly 0640 whatever the umask.
      EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    }
  }
  // Checked after all cases, the failed ones included: neither the state directory nor the
  // temporary directory may keep a work file.
  EXPECT_TRUE(filesStartingWith(dir.path("state"), ".node-").empty());
  EXPECT_TRUE(filesStartingWith(dir.tmp(), "orvek-relay-signing-message-").empty());

  // Two joins of one run: new nonces, one body hash over the nine keys.
  auto joins = relay.requestsTo("POST", "/network/node/join");
  // The join bodies of all cases in the order the stub received them, so two joins of one run are
  // neighbours.
  std::vector<Json> pair;
  for (const auto& j : joins) {
    auto doc = platform::json::parse(j.body);
    ASSERT_TRUE(doc);
    pair.push_back(*doc);
  }
  // Keeps the loop from passing without having compared anything.
  bool checked = false;
  for (std::size_t i = 1; i < pair.size(); ++i) {
    // The case without a challenge sent its two joins back to back.
    if (pair[i].find("timestamp_unix") &&
        pair[i - 1].find("body_hash")->as_string() == pair[i].find("body_hash")->as_string()) {
      // Equal body hashes mean the same nine keys were sent. Neighbours from two different cases
      // may match as well, and the nonce has to differ for them too.
      EXPECT_NE(pair[i - 1].find("nonce")->as_string(), pair[i].find("nonce")->as_string());
      checked = true;
    }
  }
  EXPECT_TRUE(checked);
  // Taking the six envelope keys away leaves the nine that are hashed. Recomputing the hash over
  // exactly these shows that the nonce, the timestamp and the signature are not part of it.
  Json nine = pair.front();
  for (const char* k :
       {"wallet_id", "signature", "nonce", "timestamp_unix", "body_hash", "signature_payload_version"})
    nine.as_object().erase(k);
  EXPECT_EQ(nine.as_object().size(), 9u);
  EXPECT_EQ(*meshd::frame::canonicalHash(nine), pair.front().find("body_hash")->as_string());
  EXPECT_EQ(pair.front().find("wallet_id")->as_string(), owner.walletID);
  EXPECT_EQ(joins.front().headers.at("content-type"), "application/json");
}

// Two relays that both deny knowing the node at first. The first run must ask both and join at
// one; the second must skip a dead address and find the node on b.
TEST(WardenOnboardReplies, LooksUpOnEveryRelayAndJoinsAtTheFirstInOrder) {
  ThrowawayCA ca;
  WardenDir dir("onboard_relays");
  ASSERT_TRUE(ca.make(dir.path("ca")));
  const KeyFile node = writeKeyFile(dir.path("node.pem"), 0x73);
  const KeyFile owner = writeKeyFile(dir.path("owner.pem"), 0x74);
  const std::string token = "1234567890abcdef1234567890abcdef1234567890abcdef";
  HTTPSStub a(ca), b(ca);
  // Atomic because the test changes it while the stubs are running and their handlers read it.
  std::atomic<bool> bKnowsTheNode{false};
  auto relayAnswers = [&](HTTPSStub* self) {
    // self is copied because it is a parameter of the outer lambda and is gone once that returns.
    // The reference captures are locals of the test, which outlive the runs. The return type is
    // spelled out so that the braced returns can build a StubAnswer.
    return [&, self](const StubRequest& r) -> StubAnswer {
      if (r.method == "GET" && r.target.starts_with("/network/nodes/")) {
        if (self == &b && bKnowsTheNode) return {200, nodeReply("active", "verified", "")};
        // A 404 without any error code is enough to count as an unknown node.
        return {404, R"({"status":"error"})"};
      }
      if (r.target == "/network/node/join")
        return {201, nodeReply("pending", "pending", challengeOf(token, 0))};
      if (r.target == "/network/node/challenge/verify")
        return {200, nodeReply("approval_pending", "verified", "")};
      return {404, R"({"nodes":[]})"};
    };
  };
  a.handle(relayAnswers(&a));
  b.handle(relayAnswers(&b));
  a.start();
  b.start();
  // The bootstrap list names b before a, so the list order and the sorted order can disagree. The
  // readiness address is on port 1, where no stub listens, and onboarding must succeed regardless.
  Env env = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", owner.walletID},
                     {"RELAY_NODE_BASE_URL", "https://node.example"},
                     {"RELAY_NODE_BOOTSTRAP_URLS", b.baseURL() + "," + a.baseURL()},
                     {"RELAY_NODE_PRIVATE_KEY_FILE", node.path},
                     {"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", owner.path},
                     {"RELAY_NODE_LOCAL_READINESS_URL", "https://127.0.0.1:1/readyz"},
                     {"SSL_CERT_FILE", ca.caFile()}});
  RunResult joined = runWarden({"onboard"}, env);
  ASSERT_EQ(joined.exit, 0) << joined.err;
  // The join must go to the smaller base URL by plain string comparison, whichever position it has
  // in the bootstrap list.
  const std::string first = std::min(a.baseURL(), b.baseURL());
  EXPECT_NE(joined.out.find("\"relay_url\":\"" + first + "\""), std::string::npos) << joined.out;
  EXPECT_EQ(
      a.requestsTo("POST", "/network/node/join").size() + b.requestsTo("POST", "/network/node/join").size(),
      1u);
  // The node ID is derived from the node's base URL, the node wallet and the owner wallet, so both
  // relays must have been asked for that very path.
  for (HTTPSStub* s : {&a, &b})
    EXPECT_FALSE(s->requestsTo("GET", "/network/nodes/" + expectedNodeID("https://node.example",
                                                                         node.walletID, owner.walletID))
                     .empty());

  // An unreachable relay first, then one that knows the node.
  bKnowsTheNode = true;
  // Relay a is no longer listed, so the answer can come from b alone.
  env["RELAY_NODE_BOOTSTRAP_URLS"] = "https://127.0.0.1:1," + b.baseURL();
  RunResult found = runWarden({"onboard"}, env);
  ASSERT_EQ(found.exit, 0) << found.err;
  // Matches raw text, so it also fixes the order of the three keys in the output.
  EXPECT_NE(found.out.find("\"relay_url\":\"" + b.baseURL() + "\",\"action\":\"observed\",\"next\":\"none\""),
            std::string::npos)
      << found.out;
}

}  // namespace
}  // namespace meshd_test
