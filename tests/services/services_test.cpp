// The service registry on a real meshd over the harness database: owners',
// operators' and agents' keys and signatures made by lattix's library, agent
// checks against a fake agent on loopback HTTPS (a throwaway CA, the agent's
// name pinned to loopback by the test settings) and DNS proofs from a file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "support/fake_service_agent.h"
#include "support/json_text.h"
#include "support/meshd_db_fixture.h"
#include "support/registry_signing.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using json_text::text;
using platform::json::Json;

// The node's test settings pin this name, the fake agent's certificate is made for it, and the DNS
// proof is looked up under it. All three have to use the same name.
const std::string kAgentHost = "agent.orvek-test.com";

// The 32 bytes of the digest become 43 characters without padding, as in the uid written out in
// the first test.
std::string b64sha(const std::string& s) {
  auto d = platform::crypto::sha256(std::string_view(s));
  return RawSigner::b64(std::vector<std::uint8_t>(d.begin(), d.end()));
}
std::string lower(std::string s) {
  // tolower is undefined for negative values, so the character goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Repeats the node's derivation so that tests can know a uid in advance. The id is lowered first:
// "Orvek.Telegram" and "orvek.telegram" are one service.
std::string serviceUID(const std::string& id) {
  return "svc_" + b64sha("QORv3|service|" + lower(id));
}
// The operator's wallet id is part of the hash, so the same domain under another operator gets
// another agent id. Unlike the uid and the domain, it is hashed as it stands, without lowering.
std::string agentID(const std::string& uid, const std::string& domain, const std::string& op) {
  return "agent_" + b64sha("QORv3|service-agent|" + lower(uid) + "|" + lower(domain) + "|" + op);
}
// Strings come back without quotes and other values as their JSON text, so a number or a boolean
// can be compared with a plain string.
std::string str(const Json& v, std::string_view k) {
  const Json& m = member(v, k);
  return m.is_string() ? m.as_string() : text(m);
}
std::string errorCode(const Answer& a) {
  return str(member(parseBody(a), "error"), "code");
}

// Signed times: Unix seconds, each later than the one before.
int64_t nextCreated() {
  // The clock is read once, at the first call, and counted up from there. Five calls within one
  // second give start to start+4, so the values can run a little ahead of the real time but never
  // repeat within the process.
  static std::atomic<int64_t> next{
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
  return next++;
}

// Builds a signed registration. The signed text holds the lowered id while the body carries the id
// as given, so a caller can vary its letter case. With signer set, another key signs over the
// owner's data, which has to be refused.
Json registerServiceBody(const RawSigner& owner, const std::string& id, const std::string& hostMode,
                         const std::string& profile = "chat.v1", const RawSigner* signer = nullptr) {
  const int64_t created = nextCreated();
  const Json caps = Json::arr({"chat", "pay"});
  // The values in the signed text and those in the body below must agree. A name, version or
  // capability changed in one place only makes the signature fail.
  const std::string canonical = serviceV2Text(
      "service_register",
      "service_id=" + lower(id) + "|service_uid=" + serviceUID(id) + "|owner_wallet_id=" + owner.walletID +
          "|api_profile=" + profile + "|created=" + std::to_string(created),
      serviceRegisterWritten(owner.pub(), "Telegram bridge", "1.0.0", profile, hostMode, caps));
  return Json::obj({{"service_id", id},
                    {"owner_wallet_id", owner.walletID},
                    {"owner_pubkey", owner.pub()},
                    {"version", "1.0.0"},
                    {"api_profile", profile},
                    {"created", created},
                    {"host_mode", hostMode},
                    {"capabilities", caps},
                    {"name", "Telegram bridge"},
                    {"signature", (signer ? *signer : owner).sign(canonical)}});
}

// The stored service as the owner reads it before signing an update.
std::function<Json(const std::string&)>& storedService() {
  // A hook that the suite fixture fills once its node runs and clears before the node goes. While
  // it is empty, updateServiceBody takes the stored service to be an empty object.
  static std::function<Json(const std::string&)> read;
  return read;
}

Json updateServiceBody(const RawSigner& owner, const std::string& id, const std::string& profile,
                       int64_t updated, Json extra = Json::object()) {
  const std::string uid = serviceUID(id);
  // The signed part is made from the service as stored at this moment together with the requested
  // changes, so building a body already sends a GET. It has to happen before extra is moved away
  // below.
  const Json written = serviceUpdateWritten(storedService() ? storedService()(id) : Json::object(), extra);
  // The signed text names service_id and api_profile, but this function adds neither to the body.
  // The caller therefore has to pass the values the stored service has, the id in lower case.
  const std::string canonical =
      serviceV2Text("service_update",
                    "service_uid=" + uid + "|service_id=" + id + "|owner_wallet_id=" + owner.walletID +
                        "|api_profile=" + profile + "|updated=" + std::to_string(updated),
                    written);
  Json body = std::move(extra);
  body["service_uid"] = uid;
  body["owner_wallet_id"] = owner.walletID;
  body["updated"] = updated;
  body["signature"] = owner.sign(canonical);
  return body;
}

// Builds an operator's signed registration of an agent. Version and profile are fixed here, and
// the tests that verify the agent give the same two values to describe().
Json registerAgentBody(const RawSigner& op, const std::string& serviceID, const std::string& domain,
                       const std::string& baseURL, std::string* canonicalOut = nullptr) {
  const int64_t created = nextCreated();
  const std::string uid = serviceUID(serviceID);
  const std::string canonical =
      serviceV2Text("service_agent_register",
                    "service_uid=" + uid + "|agent_id=" + agentID(uid, domain, op.walletID) +
                        "|domain=" + domain + "|operator_wallet_id=" + op.walletID +
                        "|version=2.1.0|api_profile=chat.v1|created=" + std::to_string(created),
                    agentRegisterWritten(op.pub(), domain, baseURL, "2.1.0", "chat.v1", Json::array()));
  // Hands out the exact text that was signed, so that the service owner can sign it too when an
  // agent passes to another operator.
  if (canonicalOut) *canonicalOut = canonical;
  return Json::obj({{"service_id", serviceID},
                    {"operator_wallet_id", op.walletID},
                    {"agent_pubkey", op.pub()},
                    {"domain", domain},
                    {"base_url", baseURL},
                    {"version", "2.1.0"},
                    {"api_profile", "chat.v1"},
                    {"created", created},
                    {"signature", op.sign(canonical)}});
}

// The service uid stands in the signed text alone; the body names just the agent. The wallet in
// the text is that of whoever signs.
Json revokeBody(const RawSigner& by, const std::string& serviceID, const std::string& agent) {
  const int64_t created = nextCreated();
  const std::string canonical = "QORv3|service_agent_revoke|service_uid=" + serviceUID(serviceID) +
                                "|agent_id=" + agent + "|wallet_id=" + by.walletID +
                                "|created=" + std::to_string(created);
  return Json::obj({{"agent_id", agent},
                    {"wallet_id", by.walletID},
                    {"created", created},
                    {"signature", by.sign(canonical)}});
}

// An allow or deny over the old text: it sends no "official", so the stored
// flag stays and the old text is still taken.
Json decisionBody(const RawSigner& owner, const std::string& serviceID, const std::string& agent,
                  bool allow) {
  // The bodies of an allow and a deny look alike and differ only in the signed verb, so the caller
  // must post each to its matching route.
  const int64_t created = nextCreated();
  const std::string canonical = std::string("QORv3|") +
                                (allow ? "service_agent_allow" : "service_agent_deny") +
                                "|service_uid=" + serviceUID(serviceID) + "|agent_id=" + agent +
                                "|owner_wallet_id=" + owner.walletID + "|created=" + std::to_string(created);
  return Json::obj({{"agent_id", agent},
                    {"owner_wallet_id", owner.walletID},
                    {"created", created},
                    {"signature", owner.sign(canonical)}});
}

// The tests share one node, one database and one fake agent. Each test registers services under
// ids of its own, and queries filter by them, so rows left by one test do not disturb another. The
// TXT file holds the records of one setup at a time, since every write replaces it.
class ServiceRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The agent comes first, because nodeEnv reads its CA file. It is given the operator's key,
    // the same one that registerAgentBody names as the agent's.
    agent_ = std::make_unique<FakeServiceAgent>(kAgentHost, operator_);
    if (!agent_->makeCertificates() || !agent_->start()) {
      // A failure is kept in started_ and asserted in SetUp, so every test reports the reason
      // instead of running against a missing node.
      started_ = ::testing::AssertionFailure() << "fake agent did not start";
      return;
    }
    txtFile_ = std::filesystem::temp_directory_path() / ("services_txt_" + std::to_string(::getpid()));
    // The file exists, empty, before the node starts with its path in the settings.
    writeTXT({});
    db_ = std::make_unique<MeshdDbFixture>();
    // The background verifier is off, so checks run only when a test asks for them. The tests that
    // count requests and health rows depend on this.
    started_ = db_->start("services_registry", nodeEnv({{"RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0"}}));
    storedService() = [](const std::string& id) {
      return member(parseBody(db_->node().request("GET", "/service/" + id)), "service");
    };
  }
  static void TearDownTestSuite() {
    // The hook reads through db_, so it is cleared before db_ goes. The node then stops before the
    // agent it calls.
    storedService() = nullptr;
    db_.reset();
    agent_.reset();
    std::filesystem::remove(txtFile_);
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << started_.message();
    // Drops the answers and the request list left by the test before.
    agent_->override(nullptr);
    agent_->clearRequests();
  }

  // Settings shared by the nodes that need the fake agent. Entries in extra are written last and
  // win over the defaults.
  static std::map<std::string, std::string> nodeEnv(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = {{"LATTIX_PATH", LATTIX_BINARY_PATH},
                                              {"RELAY_PUBLIC_URL", "https://services-relay.example/"},
                                              {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                                              {"SERVICE_REGISTRY_TEST_PIN_HOSTS", kAgentHost},
                                              {"SERVICE_REGISTRY_TEST_CA_FILE", agent_->caFile()},
                                              {"SERVICE_REGISTRY_TEST_TXT_FILE", txtFile_.string()},
                                              {"SERVICE_REGISTRY_VERIFY_ASYNC_RECENT_SUCCESS", "0"},
                                              {"SERVICE_REGISTRY_CHALLENGE_RATE_LIMIT", "5"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // Truncating means that each call replaces all records, and an empty list leaves a name without
  // proof. The stream closes on return, so the node's next lookup sees the new content.
  static void writeTXT(const std::vector<std::pair<std::string, std::string>>& records) {
    std::ofstream out(txtFile_, std::ios::trunc);
    for (const auto& [name, value] : records) out << name << " " << value << "\n";
  }
  static Answer post(const std::string& path, const Json& body) {
    return db_->node().request("POST", path, text(body));
  }
  static Answer get(const std::string& path) { return db_->node().request("GET", path); }
  static std::string q(const std::string& sql) { return db_->query(sql); }

  // A service of the owner with one agent of the operator on the fake agent,
  // proved by DNS; the agent's id.
  static std::string serviceWithAgent(const std::string& serviceID) {
    // The order matters: the agent id is known only from the registration's answer, and the fake
    // agent and the TXT record both need it. With "public_hostable" the agent is approved at once,
    // which the allowlist mode of a later test does not do. EXPECT is used because ASSERT cannot
    // be used in a function that returns a value.
    auto s = post("/service/register", registerServiceBody(owner_, serviceID, "public_hostable"));
    EXPECT_EQ(s.status, 200) << s.body;
    auto a = post("/service/agent/register",
                  registerAgentBody(operator_, serviceID, kAgentHost, agent_->baseURL()));
    EXPECT_EQ(a.status, 200) << a.body;
    const std::string id = str(parseBody(a), "agent_id");
    agent_->describe(serviceID, "chat.v1", "2.1.0");
    agent_->setAgentID(id);
    writeTXT({{"_orvek-service." + kAgentHost, "orvek-service-agent=" + id}});
    return id;
  }

  // Three distinct keys: the service's owner, the operator who signs for the agent, and a party
  // with no rights in the service.
  static inline RawSigner owner_{0x31}, operator_{0x32}, stranger_{0x33};
  static inline std::unique_ptr<FakeServiceAgent> agent_;
  static inline std::unique_ptr<MeshdDbFixture> db_;
  static inline std::filesystem::path txtFile_;
  // Starts as a failure, so a suite whose setup never reached the end cannot pass.
  static inline ::testing::AssertionResult started_ = ::testing::AssertionFailure();
};

TEST_F(ServiceRegistry, ServiceRegistrationCommitsRowAndBothEventsAndUpdatesAreGuarded) {
  // The host mode is sent empty, and the query below finds it stored as public_hostable.
  auto a = post("/service/register", registerServiceBody(owner_, "orvek.telegram", ""));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string uid = serviceUID("orvek.telegram");
  EXPECT_EQ(text(parseBody(a)), text(Json::obj({{"service_uid", uid}, {"status", "ok"}})));
  // A literal beside the computed value: if the derivation were changed in the node and in
  // serviceUID alike, the other checks would still agree, but this one would fail.
  EXPECT_EQ(uid, "svc_9HRzYx4tVv9f55rR_H021kFYBkdEJzA2UgeqmgTVNW0");
  EXPECT_EQ(q("SELECT service_id, host_mode, status, capabilities::text FROM service_registry_services"
              " WHERE service_uid = '" +
              uid + "'"),
            "orvek.telegram|public_hostable|active|[\"chat\", \"pay\"]");
  // Three counts in one row: all services, this service's registry events and its sync events.
  // Taken before and after the refused calls, it shows whether one of them left something behind.
  const std::string counts =
      "SELECT (SELECT count(*) FROM service_registry_services),"
      " (SELECT count(*) FROM service_registry_events WHERE service_uid = '" +
      uid +
      "'),"
      " (SELECT count(*) FROM relay_sync_events WHERE entity_type = 'service_registry' AND entity_id = '" +
      uid + "')";
  const std::string before = q(counts);
  // The two events are linked by value: the sync event's id is the registry event's hash.
  EXPECT_EQ(q("SELECT e.event_hash = s.event_id FROM service_registry_events e JOIN relay_sync_events s"
              " ON s.event_id = e.event_hash WHERE e.service_uid = '" +
              uid + "'"),
            "t");

  // Only the letter case differs, so this is the same uid and the registration collides.
  auto again = post("/service/register", registerServiceBody(owner_, "Orvek.Telegram", ""));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(errorCode(again), "SERVICE_ALREADY_EXISTS");
  // The error document has no "ok" member at all, unlike the dispatcher's own refusals.
  EXPECT_EQ(parseBody(again).find("ok"), nullptr);
  // Everything names the owner, but the stranger's key signed it.
  auto forged =
      post("/service/register", registerServiceBody(owner_, "orvek.forged", "", "chat.v1", &stranger_));
  EXPECT_EQ(forged.status, 400) << forged.body;
  EXPECT_EQ(errorCode(forged), "SERVICE_SIGNATURE_INVALID");
  EXPECT_EQ(str(member(parseBody(forged), "error"), "message"), "Signature verification failed");
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_services WHERE service_id = 'orvek.forged'"), "0");
  EXPECT_EQ(q(counts), before);

  // An update, its replay, an older and a stale one.
  const int64_t t1 = nextCreated();
  const Json update =
      updateServiceBody(owner_, "orvek.telegram", "chat.v1", t1, Json::obj({{"status", "deprecated"}}));
  auto up = post("/service/update", update);
  ASSERT_EQ(up.status, 200) << up.body;
  struct row {
    Json body;
    int status;
    std::string code;
  };
  // The node accepts only a time later than the last accepted one. With t1 stored, t1 itself and
  // t1 - 1 count as replays, while t1 - 1000 is already too old and gets "expired", so the age is
  // checked before the replay. The stranger's body has a fresh time and fails on ownership
  // instead.
  const row refused[] = {
      {update, 409, "SERVICE_SIGNATURE_REPLAYED"},
      {updateServiceBody(owner_, "orvek.telegram", "chat.v1", t1 - 1), 409, "SERVICE_SIGNATURE_REPLAYED"},
      {updateServiceBody(owner_, "orvek.telegram", "chat.v1", t1 - 1000), 400, "SERVICE_SIGNATURE_EXPIRED"},
      {updateServiceBody(stranger_, "orvek.telegram", "chat.v1", nextCreated()), 403,
       "SERVICE_OWNER_MISMATCH"},
  };
  for (const auto& c : refused) {
    auto r = post("/service/update", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorCode(r), c.code) << r.body;
  }
  // last_signed_created is still t1: the refused updates did not move the mark that later updates
  // are compared with.
  EXPECT_EQ(q("SELECT status, last_signed_created FROM service_registry_services WHERE service_uid = '" +
              uid + "'"),
            "deprecated|" + std::to_string(t1));
  // Counted over all services, so this holds only while no other test of the suite has posted an
  // accepted service update before.
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events WHERE event_type = 'SERVICE_UPDATE'"), "1");

  // With the row locked elsewhere the update gives up at its lock timeout.
  auto* pool = db_->pool();
  ASSERT_NE(pool, nullptr);
  auto ctx = platform::Context().with_timeout(60s);
  auto conn = pool->acquire(ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->begin(ctx);
  ASSERT_TRUE(tx);
  // FOR UPDATE keeps the row locked until the transaction ends. Plain reads are not blocked by it,
  // so the GET that updateServiceBody makes still answers and only the update itself has to wait.
  ASSERT_TRUE(
      tx->query(ctx, "SELECT 1 FROM service_registry_services WHERE service_uid = $1 FOR UPDATE", {uid}));
  auto locked =
      post("/service/update", updateServiceBody(owner_, "orvek.telegram", "chat.v1", nextCreated()));
  // Rolled back before the answer is judged, because the concurrent updates below need the row
  // free.
  ASSERT_TRUE(tx->rollback(ctx));
  EXPECT_EQ(locked.status, 503) << locked.body;
  const Json err = member(parseBody(locked), "error");
  EXPECT_EQ(str(err, "code"), "SERVICE_REGISTRY_TIMEOUT");
  EXPECT_EQ(str(err, "message"), "Service registry mutation is temporarily unavailable");
  // PostgreSQL's code for a lock that could not be obtained. It separates a busy row from other
  // failures behind the same 503.
  EXPECT_EQ(str(member(err, "details"), "pg_code"), "55P03");
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events WHERE event_type = 'SERVICE_UPDATE'"), "1");

  // Two updates at once: whichever order they take the row in, the later
  // signed one is what stays, and each accepted one has its event.
  const int64_t ta = nextCreated(), tb = nextCreated();
  auto fa = std::async(std::launch::async, [&] {
    return post("/service/update", updateServiceBody(owner_, "orvek.telegram", "chat.v1", ta,
                                                     Json::obj({{"status", "active"}})));
  });
  auto fb = std::async(std::launch::async, [&] {
    return post("/service/update", updateServiceBody(owner_, "orvek.telegram", "chat.v1", tb,
                                                     Json::obj({{"status", "revoked"}})));
  });
  const Answer ra = fa.get(), rb = fb.get();
  EXPECT_EQ(rb.status, 200) << rb.body;
  // If the update signed at ta gets the row first, both succeed. If it comes second, the stored
  // time is already tb and ta counts as a replay. The one signed at tb is accepted in either
  // order.
  EXPECT_TRUE(ra.status == 200 || (ra.status == 409 && errorCode(ra) == "SERVICE_SIGNATURE_REPLAYED"))
      << ra.body;
  // One event from the earlier update plus one for each accepted call, which makes two or three in
  // all.
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events WHERE event_type = 'SERVICE_UPDATE'"),
            std::to_string(1 + (ra.status == 200) + (rb.status == 200)));
  // The end state is the same for both orders: the update signed at tb wins, and its revoked
  // status has also set revoked_at.
  EXPECT_EQ(q("SELECT status, last_signed_created, revoked_at IS NOT NULL FROM service_registry_services"
              " WHERE service_uid = '" +
              uid + "'"),
            "revoked|" + std::to_string(tb) + "|t");
}

TEST_F(ServiceRegistry, AgentVerifiesOnlineAndResolveIsCached) {
  const std::string id = serviceWithAgent("orvek.agents");
  EXPECT_EQ(q("SELECT status, approval_status FROM service_registry_agents WHERE agent_id = '" + id + "'"),
            "pending|approved");
  // One call runs the whole check: the DNS proof, the health document, the signed challenge and a
  // test call. The assertions below look for the traces of these steps at the agent and in the
  // database.
  auto v = post("/service/agent/verify", Json::obj({{"agent_id", id}}));
  ASSERT_EQ(v.status, 200) << v.body;
  Json body = parseBody(v);
  EXPECT_EQ(str(body, "status"), "ok") << v.body;
  EXPECT_EQ(str(body, "agent_status"), "online") << v.body;
  const Json& score = member(body, "availability_score");
  ASSERT_TRUE(score.is_number()) << v.body;
  const double s = std::stod(text(score));
  EXPECT_GE(s, 80);
  EXPECT_LE(s, 100);
  // The challenge answer was signed over the challenge sent.
  int challenges = 0, tests = 0;
  for (const auto& r : agent_->requests()) {
    // A match adds 1 and anything else 0. The test call counts only when it is marked as a dry
    // run.
    challenges += r.path == "/.well-known/orvek/service-challenge";
    tests += r.path == "/.well-known/orvek/service-test" && text(member(r.body, "dry_run")) == "true";
  }
  EXPECT_EQ(challenges, 1);
  EXPECT_EQ(tests, 1);

  auto h = get("/service/agent/" + id + "/health");
  ASSERT_EQ(h.status, 200) << h.body;
  std::vector<std::string> statuses;
  const Json history = parseBody(h);
  for (const auto& c : member(history, "health_checks").as_array()) statuses.push_back(str(c, "status"));
  // The history lists the newest entry first: the result of the check, then the challenge that was
  // issued for it.
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "challenge"})) << h.body;
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events WHERE event_type = 'SERVICE_AGENT_HEALTH_PROOF'"
              " AND agent_id = '" +
              id + "'"),
            "1");

  // The same URL twice in a row: the first read fills the cache and the second is served from it
  // with the same body.
  auto first = get("/service/resolve/orvek.agents?limit=5");
  auto second = get("/service/resolve/orvek.agents?limit=5");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("X-Relay-Cache"), "service-resolve-miss");
  EXPECT_EQ(second.headers.get("X-Relay-Cache"), "service-resolve-hit");
  EXPECT_EQ(first.body, second.body);
  Json resolved = parseBody(first);
  ASSERT_EQ(member(resolved, "agents").size(), 1u) << first.body;
  EXPECT_EQ(str(member(resolved, "agents").as_array()[0], "agent_id"), id);
  EXPECT_EQ(str(resolved, "strategy"), "best");
  // An extra parameter the route has no use for still makes a new cache key. The revoke test uses
  // this to get past cached answers.
  EXPECT_EQ(get("/service/resolve/orvek.agents?limit=5&x=1").headers.get("X-Relay-Cache"),
            "service-resolve-miss");
  // The same route takes a uid here, while the storedService hook reads by service id.
  auto one = get("/service/" + serviceUID("orvek.agents"));
  EXPECT_EQ(text(member(member(member(parseBody(one), "service"), "agents_summary"), "active_count")), "1")
      << one.body;
}

TEST_F(ServiceRegistry, FailedChecksAsOneTable) {
  const std::string id = serviceWithAgent("orvek.failures");
  const std::string dns = "_orvek-service." + kAgentHost;
  // Makes an override that answers one path and returns nothing for the rest, which leaves those
  // to the agent's normal answers. The closure copies path and answer because it outlives this
  // call.
  auto replace = [](std::string path, AgentAnswer answer) -> FakeServiceAgent::Override {
    return [path, answer](const AgentRequest& r) -> std::optional<AgentAnswer> {
      if (r.path == path) return answer;
      return std::nullopt;
    };
  };
  // A null agent means that the fake agent behaves normally. reachesAgent is false for the DNS
  // faults, since that proof is checked first and ends the verify before the first HTTP call.
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> txt;
    FakeServiceAgent::Override agent;
    std::string code, message;
    bool reachesAgent;
  };
  // The rows follow the order of the check: DNS, health, challenge, test call. Each one breaks a
  // single step and leaves the earlier ones intact, so the expected code shows which step stopped
  // it.
  const std::vector<row> cases = {
      {"no TXT record", {}, nullptr, "AGENT_DNS_CHALLENGE_FAILED", "DNS TXT challenge not found", false},
      {"TXT with a trailing blank",
       {{dns, "orvek-service-agent=" + id + " "}},
       nullptr,
       "AGENT_DNS_CHALLENGE_FAILED",
       "DNS TXT challenge not found",
       false},
      {"health names another service",
       {{dns, "orvek-service-agent=" + id}},
       replace("/.well-known/orvek/service-health",
               {200, R"({"service_id":"orvek.other","api_profile":"chat.v1","version":"2.1.0"})"}),
       "AGENT_TEST_OPERATION_FAILED",
       "health response service_id mismatch",
       true},
      {"health redirects",
       {{dns, "orvek-service-agent=" + id}},
       [](const AgentRequest& r) -> std::optional<AgentAnswer> {
         // A redirect counts as a failed health call; the check does not go on from it.
         if (r.path == "/.well-known/orvek/service-health") return AgentAnswer{302, ""};
         return std::nullopt;
       },
       "AGENT_HTTP_CHALLENGE_FAILED",
       "health endpoint failed",
       true},
      {"challenge answer names another challenge",
       {{dns, "orvek-service-agent=" + id}},
       [&](const AgentRequest& r) -> std::optional<AgentAnswer> {
         if (r.path != "/.well-known/orvek/service-challenge") return std::nullopt;
         // The signature here is no valid one either, yet the answer reported is the mismatch: the
         // challenge id is compared before the signature is verified.
         return AgentAnswer{
             200,
             text(Json::obj({{"agent_id", id}, {"challenge_id", "sr_ch_other"}, {"signature", "AAAA"}}))};
       },
       "AGENT_SIGNATURE_INVALID",
       "challenge response mismatch",
       true},
      {"challenge signed by another key",
       {{dns, "orvek-service-agent=" + id}},
       [&](const AgentRequest& r) -> std::optional<AgentAnswer> {
         if (r.path != "/.well-known/orvek/service-challenge") return std::nullopt;
         const std::string ch = str(r.body, "challenge_id");
         // The signed text is built from the challenge's own values, so the wrong key is the one
         // fault.
         const std::string signing = "QORv3|service_health_challenge|agent_id=" + id + "|challenge_id=" + ch +
                                     "|nonce=" + str(r.body, "nonce") + "|ts=" + str(r.body, "expires_at");
         return AgentAnswer{
             200, text(Json::obj(
                      {{"agent_id", id}, {"challenge_id", ch}, {"signature", stranger_.sign(signing)}}))};
       },
       "AGENT_SIGNATURE_INVALID",
       "challenge signature invalid",
       true},
      {"challenge refused with an error object",
       {{dns, "orvek-service-agent=" + id}},
       replace("/.well-known/orvek/service-challenge",
               {403, R"({"error":{"code":"DENIED","message":"no"}})"}),
       "AGENT_HTTP_CHALLENGE_FAILED",
       "DENIED: no",
       true},
      {"test call 404",
       {{dns, "orvek-service-agent=" + id}},
       replace("/.well-known/orvek/service-test", {404, "{}"}),
       "AGENT_TEST_OPERATION_FAILED",
       "test operation failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTXT(c.txt);
    agent_->override(c.agent);
    // Cleared for each row, so that the check on reachesAgent sees only the calls of this verify.
    agent_->clearRequests();
    auto v = post("/service/agent/verify", Json::obj({{"agent_id", id}}));
    // A failed check is a normal result: HTTP 200, with the failure described in the body.
    ASSERT_EQ(v.status, 200) << v.body;
    Json body = parseBody(v);
    EXPECT_EQ(str(body, "status"), "failed") << v.body;
    EXPECT_EQ(str(body, "agent_status"), "offline");
    EXPECT_EQ(str(body, "error_code"), c.code) << v.body;
    EXPECT_EQ(str(body, "error_message"), c.message) << v.body;
    EXPECT_EQ(!agent_->requests().empty(), c.reachesAgent);
    // A failed check stores none of what the agent sent.
    EXPECT_EQ(q("SELECT details ? 'health', details ? 'challenge_response', status FROM "
                "service_registry_health_checks"
                " WHERE agent_id = '" +
                id + "' AND status <> 'challenge' ORDER BY id DESC LIMIT 1"),
              "f|f|failed");
    // No check of this agent has succeeded yet, so its success rate is 0 in every row of the
    // table.
    EXPECT_EQ(q("SELECT status, availability_score::text, success_rate::text, last_failure_at IS NOT NULL"
                " FROM service_registry_agents WHERE agent_id = '" +
                id + "'"),
              "offline|0.000|0|t");
  }
  // A health document past 256 KiB is read up to the cap, hashed as read and
  // no longer decodes.
  writeTXT({{dns, "orvek-service-agent=" + id}});
  // 300 * 1024 letters alone make 307200 bytes. The cap of 256 * 1024 = 262144 therefore falls
  // inside the "pad" string, and what has been read is not complete JSON. The service_id at the
  // front is correct, but it is no longer found.
  const std::string big =
      R"({"service_id":"orvek.failures","api_profile":"chat.v1","version":"2.1.0","pad":")" +
      std::string(300 * 1024, 'x') + "\"}";
  agent_->override(replace("/.well-known/orvek/service-health", {200, big}));
  auto capped = post("/service/agent/verify", Json::obj({{"agent_id", id}}));
  EXPECT_EQ(str(parseBody(capped), "error_message"), "health response service_id mismatch") << capped.body;
  // The stored hash covers just the first 262144 bytes, not the whole document the agent sent.
  EXPECT_EQ(q("SELECT response_body_hash FROM service_registry_health_checks WHERE agent_id = '" + id +
              "' AND status = 'failed' ORDER BY id DESC LIMIT 1"),
            b64sha(big.substr(0, 262144)));

  // An agent whose name resolves to loopback without the test pin is never called.
  writeTXT(
      {{"_orvek-service.2130706433",
        "orvek-service-agent=" + agentID(serviceUID("orvek.failures"), "2130706433", stranger_.walletID)}});
  agent_->override(nullptr);
  agent_->clearRequests();
  auto reg = post("/service/agent/register",
                  registerAgentBody(stranger_, "orvek.failures", "2130706433",
                                    "https://2130706433:" + std::to_string(agent_->port())));
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto v = post("/service/agent/verify", Json::obj({{"agent_id", str(parseBody(reg), "agent_id")}}));
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(str(parseBody(v), "error_code"), "AGENT_HTTP_CHALLENGE_FAILED") << v.body;
  EXPECT_NE(str(parseBody(v), "error_message").find("127.0.0.1 is not allowed"), std::string::npos) << v.body;
  // The address is refused before a request goes out, although the fake agent is listening on that
  // very port.
  EXPECT_TRUE(agent_->requests().empty());
}

TEST_F(ServiceRegistry, OwnerDecisionsAreNeitherReplayedNorUndoneByRegistration) {
  // In allowlist mode a new agent waits for the owner, so the registration below answers "pending"
  // instead of approving at once.
  auto s = post("/service/register", registerServiceBody(owner_, "orvek.allow", "allowlist"));
  ASSERT_EQ(s.status, 200) << s.body;
  const std::string baseURL = agent_->baseURL();
  auto a = post("/service/agent/register", registerAgentBody(operator_, "orvek.allow", kAgentHost, baseURL));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = str(parseBody(a), "agent_id");
  EXPECT_EQ(str(parseBody(a), "approval_status"), "pending");
  EXPECT_EQ(text(member(parseBody(a), "verification_required")), "true");
  // Kept in a variable because the identical signed body is posted again after the deny.
  const Json allow = decisionBody(owner_, "orvek.allow", id, true);
  ASSERT_EQ(post("/service/agent/allow", allow).status, 200);
  auto deny = post("/service/agent/deny", decisionBody(owner_, "orvek.allow", id, false));
  ASSERT_EQ(deny.status, 200) << deny.body;
  EXPECT_EQ(str(parseBody(deny), "approval_status"), "denied");

  // The old allow does not lift the deny, nor does the operator's registration.
  auto replayed = post("/service/agent/allow", allow);
  EXPECT_EQ(replayed.status, 409) << replayed.body;
  EXPECT_EQ(errorCode(replayed), "SERVICE_SIGNATURE_REPLAYED");
  auto again =
      post("/service/agent/register", registerAgentBody(operator_, "orvek.allow", kAgentHost, baseURL));
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_EQ(errorCode(again), "AGENT_NOT_APPROVED");
  // A fresh time and a valid signature, but by a wallet that does not own the service.
  auto stranger = post("/service/agent/allow", decisionBody(stranger_, "orvek.allow", id, true));
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  // The deny also set the agent's status to revoked, and none of the three refused calls changed
  // either column.
  EXPECT_EQ(q("SELECT status, approval_status FROM service_registry_agents WHERE agent_id = '" + id + "'"),
            "revoked|denied");

  // The owner allows again; the operator's registration brings it back.
  ASSERT_EQ(post("/service/agent/allow", decisionBody(owner_, "orvek.allow", id, true)).status, 200);
  // The owner's new allow opens the way and the registration puts the agent back to pending. It
  // answers with "updated", since the listing existed before.
  auto back =
      post("/service/agent/register", registerAgentBody(operator_, "orvek.allow", kAgentHost, baseURL));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text(member(parseBody(back), "updated")), "true");
  EXPECT_EQ(q("SELECT status, approval_status FROM service_registry_agents WHERE agent_id = '" + id + "'"),
            "pending|approved");

  // Another operator takes the listing only with the owner's authorization.
  std::string canonical;
  Json takeover = registerAgentBody(stranger_, "orvek.allow", kAgentHost, baseURL, &canonical);
  auto refused = post("/service/agent/register", takeover);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(errorCode(refused), "AGENT_OPERATOR_MISMATCH");
  // Built again to get a new signing time; canonical is overwritten with the text that belongs to
  // it.
  takeover = registerAgentBody(stranger_, "orvek.allow", kAgentHost, baseURL, &canonical);
  // The owner signs the very text that the new operator signed, so the authorization holds for
  // this operator, this domain and this time only.
  takeover["authorization_signature"] = owner_.sign(canonical);
  auto rotated = post("/service/agent/register", takeover);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newID = agentID(serviceUID("orvek.allow"), kAgentHost, stranger_.walletID);
  EXPECT_EQ(str(parseBody(rotated), "agent_id"), newID);
  // A single row is left: the takeover replaced the listing and did not add a second one. Its
  // approval check starts over as pending.
  EXPECT_EQ(q("SELECT operator_wallet_id, status FROM service_registry_agents WHERE service_uid = '" +
              serviceUID("orvek.allow") + "'"),
            stranger_.walletID + "|pending");
  // The event keeps the link between the two ids, which no longer shows in the agents table. The
  // ->> operator gives text, hence "true" as a string.
  EXPECT_EQ(
      q("SELECT payload->>'rotated_agent_id', payload->>'previous_agent_id' FROM service_registry_events"
        " WHERE event_type = 'SERVICE_AGENT_UPDATE' AND agent_id = '" +
        newID + "'"),
      "true|" + id);
  // Every accepted change has its one registry event and one sync event.
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_events WHERE service_uid = '" +
              serviceUID("orvek.allow") + "'"),
            "7");
  // Matched by prefix, because the ids of the agents' sync events begin with the service uid too.
  EXPECT_EQ(
      q("SELECT count(*) FROM relay_sync_events WHERE entity_type = 'service_registry' AND entity_id LIKE '" +
        serviceUID("orvek.allow") + "%'"),
      "7");
}

// A revoke that commits while a verify is checking the agent stands: the
// verify writes nothing back, and resolve never lists an agent its owner
// revoked.
TEST_F(ServiceRegistry, ARevokeDuringAVerifyStands) {
  const std::string id = serviceWithAgent("orvek.revoke-race");
  // Puts the agent online first, so that the revoke below has something to take away. This also
  // leaves the one finished health row that is counted later.
  auto first = post("/service/agent/verify", Json::obj({{"agent_id", id}}));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(str(parseBody(first), "agent_status"), "online") << first.body;

  // The gate that holds the verify open: the fake agent waits on the future while the test revokes
  // the agent, then release lets it go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  agent_->override([&](const AgentRequest& r) -> std::optional<AgentAnswer> {
    // exchange returns false only the first time, so just the first health request waits and later
    // ones pass straight through. Returning nothing then lets the agent give its normal answer.
    if (r.path == "/.well-known/orvek/service-health" && !held.exchange(true)) released.wait();
    return std::nullopt;
  });
  auto verify = std::async(std::launch::async, [&] {
    return post("/service/agent/verify", Json::obj({{"agent_id", id}}));
  });
  // Waits up to 200 * 25 ms = 5 s for the verify to reach the agent. Revoking earlier would test a
  // plain revoke and not the overlap.
  for (int i = 0; i < 200 && !held; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(held.load());
  auto revoked = post("/service/agent/revoke", revokeBody(owner_, "orvek.revoke-race", id));
  // Released before the revoke's answer is asserted. The destructor of a future from std::async
  // waits for its thread, so an early return with the gate shut would hang the test.
  release.set_value();
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  auto v = verify.get();
  // The agent itself answered well, so this 403 shows that the approval is looked at again after
  // the remote calls and before a result is stored.
  EXPECT_EQ(v.status, 403) << v.body;
  EXPECT_EQ(errorCode(v), "AGENT_NOT_APPROVED") << v.body;
  const std::string row =
      "SELECT status, revoked_by_owner FROM service_registry_agents WHERE agent_id = '" + id + "'";
  EXPECT_EQ(q(row), "revoked|t");
  // The one row is from the first verify. The interrupted one added no result.
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_health_checks WHERE agent_id = '" + id +
              "' AND status <> 'challenge'"),
            "1");
  // A parameter not used before avoids a cached answer, so the list reflects the database after
  // the revoke.
  auto resolved = get("/service/resolve/orvek.revoke-race?x=after-revoke");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(member(parseBody(resolved), "agents").size(), 0u) << resolved.body;

  // Even a row that reads online again is not offered while the owner's
  // revocation stands.
  db_->exec("UPDATE service_registry_agents SET status = 'online' WHERE agent_id = '" + id + "'");
  auto again = get("/service/resolve/orvek.revoke-race?x=online-again");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(member(parseBody(again), "agents").size(), 0u) << again.body;
}

TEST_F(ServiceRegistry, UnsignedChallengesAreRateLimitedPerAgent) {
  const std::string id = serviceWithAgent("orvek.challenges");
  // Five is the limit set through SERVICE_REGISTRY_CHALLENGE_RATE_LIMIT in nodeEnv. The two have
  // to be changed together.
  for (int i = 0; i < 5; ++i) {
    auto c = post("/service/agent/challenge", Json::obj({{"agent_id", id}}));
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_TRUE(str(parseBody(c), "challenge_id").starts_with("sr_ch_"));
    EXPECT_EQ(str(parseBody(c), "nonce").size(), 32u);
  }
  auto limited = post("/service/agent/challenge", Json::obj({{"agent_id", id}}));
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(errorCode(limited), "SERVICE_REGISTRY_RATE_LIMITED");
  // The sixth call left no row, so the refusal comes before a challenge is stored.
  EXPECT_EQ(q("SELECT count(*) FROM service_registry_health_checks WHERE agent_id = '" + id + "'"), "5");
  auto missing = post("/service/agent/challenge", Json::obj({{"agent_id", "agent_none"}}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorCode(missing), "AGENT_NOT_FOUND");
}

TEST_F(ServiceRegistry, BackgroundVerifierBringsAnApprovedAgentOnline) {
  // A second node with a database of its own, because the suite's node runs with the verifier
  // switched off. Requests go through db.node() here, as the post helper would reach the suite's
  // node.
  MeshdDbFixture db;
  ASSERT_TRUE(db.start("services_verifier", nodeEnv({{"RELAY_SERVICE_REGISTRY_VERIFIER_INTERVAL", "5s"}})));
  auto s = db.node().request("POST", "/service/register",
                             text(registerServiceBody(owner_, "orvek.background", "")));
  ASSERT_EQ(s.status, 200) << s.body;
  auto a = db.node().request(
      "POST", "/service/agent/register",
      text(registerAgentBody(operator_, "orvek.background", kAgentHost, agent_->baseURL())));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = str(parseBody(a), "agent_id");
  agent_->describe("orvek.background", "chat.v1", "2.1.0");
  agent_->setAgentID(id);
  // nodeEnv gives both nodes the same TXT file, so this record is visible to the new node as well.
  writeTXT({{"_orvek-service." + kAgentHost, "orvek-service-agent=" + id}});
  // 45 seconds leave room for about nine rounds at the interval of five. The loop reads the table
  // directly and never asks for a verify, so only the background worker can bring the agent
  // online.
  const auto until = std::chrono::steady_clock::now() + 45s;
  std::string status;
  while (std::chrono::steady_clock::now() < until) {
    status = db.query("SELECT status FROM service_registry_agents WHERE agent_id = '" + id + "'");
    if (status == "online") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(status, "online") << db.node().log();
}

// A plain TEST, since it needs neither the fake agent nor the database that the suite fixture
// starts.
TEST(ServiceRegistryWithoutDatabase, EveryRouteAnswersNotConfigured) {
  MeshdProcess node(std::map<std::string, std::string>{{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}});
  ASSERT_TRUE(node.start()) << node.log();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/service/list"},
      {"GET", "/service/resolve/orvek.telegram"},
      {"GET", "/service/orvek.telegram"},
      {"GET", "/service/agent/a/health"},
      {"POST", "/service/register"},
      {"POST", "/service/update"},
      {"POST", "/service/agent/register"},
      {"POST", "/service/agent/allow"},
      {"POST", "/service/agent/deny"},
      {"POST", "/service/agent/revoke"},
      {"POST", "/service/agent/challenge"},
      {"POST", "/service/agent/verify"},
  };
  for (auto [method, path] : routes) {
    // A POST sends an empty object so that it is not stopped by the check for a missing body and
    // gets as far as the database check.
    auto a = node.request(method, path, std::string(method) == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 503) << path << " " << a.body;
    EXPECT_EQ(
        text(parseBody(a)),
        R"({"error":{"code":"DATABASE_NOT_CONFIGURED","message":"database is required for service registry"}})")
        << path;
  }
}

}  // namespace
}  // namespace meshd_test
