// The console's deploy, logs and audit sections and its storage, services,
// governance and diagnostics views on a running node, logged in. The host's
// switch script and web server are outside programs: the test writes their
// state files into a directory of its own and answers the slots' /version,
// /internal/drain and /internal/inflight from loopback stubs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/fake_peer.h"
#include "support/meshd_db_fixture.h"
#include "support/work_dir.h"

namespace {

using meshd_test::Answer;
using meshd_test::FakeAnswer;
using meshd_test::FakePeer;
using meshd_test::FakeRequest;
using meshd_test::member;
using meshd_test::parseBody;
using platform::json::Json;

// opsEnv hands this to the node and OpsOperator::login sends it as the password, unescaped inside
// JSON, so it must stay free of quotes and backslashes.
constexpr const char* kOpsToken = "operations-operator-token-77";
// Expectation markers: the key is missing / the value is a non-empty text.
constexpr const char* kAbsent = "<absent>";
// The markers can't collide with a real expectation: opsText writes strings with their quotes, and
// no JSON text begins with an angle bracket.
constexpr const char* kSomeText = "<text>";

// Unlike a bare string, the dump keeps the quotes, so 4 and "4" differ in an expectation. The
// expected objects in this file are written without spaces and with their keys in alphabetical
// order. A failed dump gives a placeholder that matches nothing.
std::string opsText(const Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// The value at a dotted path ("slots.blue.version", "cards.2.status"), nothing when absent.
std::optional<Json> opsAt(const Json& root, const std::string& path) {
  // The walk moves a pointer through the document and copies nothing until the end.
  // "slots.blue.version" takes three steps: find slots, find blue, find version.
  const Json* cur = &root;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    // With no further dot the part runs to the end of the path, and the break below ends the loop
    // after that part is resolved.
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (cur->is_array()) {
      const auto& a = cur->as_array();
      size_t i = 0;
      try {
        // Inside an array the part has to be a number. std::stoul throws on text such as "id", and
        // that counts as an absent value, not as an error of the test.
        i = std::stoul(part);
      } catch (...) {
        return std::nullopt;
      }
      // An index past the end is absent too. This is how an expectation such as "problems.1" with
      // kAbsent proves that the list has no second entry.
      if (i >= a.size()) return std::nullopt;
      cur = &a[i];
    } else {
      cur = cur->find(part);
      if (!cur) return std::nullopt;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Returns a copy, so the result doesn't depend on the document's lifetime. A JSON null that is
  // present comes back as a filled optional holding null, which is distinct from a missing key.
  return *cur;
}

using Expectations = std::vector<std::pair<std::string, std::string>>;

// Checks each dotted path against a marker or an exact JSON text. The ASSERT macros return from
// this helper only: after a missing value the rest of the list is skipped, but the calling test
// goes on.
void opsExpect(const Json& body, const Expectations& want, const std::string& name) {
  for (const auto& [path, text] : want) {
    auto v = opsAt(body, path);
    if (text == kAbsent) {
      EXPECT_FALSE(v.has_value()) << name << ": " << path << " = " << (v ? opsText(*v) : "");
    } else if (text == kSomeText) {
      ASSERT_TRUE(v.has_value()) << name << ": " << path;
      EXPECT_TRUE(v->is_string() && !v->as_string().empty()) << name << ": " << path << " = " << opsText(*v);
    } else {
      ASSERT_TRUE(v.has_value()) << name << ": " << path << " missing in " << opsText(body);
      // The whole subtree is compared as text, so an expectation that names an object also fails
      // on an extra key inside it.
      EXPECT_EQ(opsText(*v), text) << name << ": " << path;
    }
  }
}

// For values known only at run time, such as temporary paths and stub URLs: it adds the quotes and
// escapes that opsText will produce for the same string.
std::string opsQuoted(const std::string& s) {
  return opsText(Json(s));
}

FakeAnswer opsAnswer(int status, std::string body) {
  return FakeAnswer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// A slot stub: these answers by path, 404 for any other.
FakePeer::Script opsSlot(std::map<std::string, FakeAnswer> byPath) {
  // The map is captured by value because the script is called later, while the node probes, when
  // the caller's argument may be gone. The second argument is ignored, so repeated requests for a
  // path get the same answer.
  return [byPath](const FakeRequest& r, std::size_t) {
    auto it = byPath.find(r.path);
    return it == byPath.end() ? opsAnswer(404, "{}") : it->second;
  };
}

// Yields an address on a port that was free a moment ago, with no stub started on it, so a probe
// there is expected to fail. Each call asks for a port anew.
std::string opsClosedURL() {
  return "http://127.0.0.1:" + std::to_string(meshd_test::freeLoopbackPort());
}

// A logged-in operator of one node.
class OpsOperator {
 public:
  ::testing::AssertionResult login(const meshd_test::MeshdProcess& node) {
    // Only the address is kept, so the node has to outlive this object.
    node_ = &node;
    Answer a =
        node.request("POST", "/console/api/auth/verify", std::string("{\"password\":\"") + kOpsToken + "\"}",
                     {{"Content-Type", "application/json"}});
    // Returned as an assertion result, so the caller's ASSERT_TRUE stops the test and prints the
    // status and body of the refused login.
    if (a.status != 200) return ::testing::AssertionFailure() << "login: " << a.status << " " << a.body;
    const std::string c = a.headers.get("Set-Cookie");
    // Keeps just the name=value pair in front of the cookie's attributes.
    cookie_ = c.substr(0, c.find(';'));
    return ::testing::AssertionSuccess();
  }
  // Requires a successful login, which sets both the node and the cookie. A non-empty host is sent
  // as the Host header, and otherwise none is added here.
  Answer get(const std::string& path, const std::string& host = "") const {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", cookie_}};
    if (!host.empty()) h.emplace_back("Host", host);
    return node_->request("GET", path, "", h);
  }
  Json json(const std::string& path) const {
    Answer a = get(path);
    // ASSERT can't be used in a function that returns a value, so a wrong status is recorded and
    // the body is parsed anyway. Use get() where another status is expected.
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return parseBody(a);
  }

 private:
  const meshd_test::MeshdProcess* node_ = nullptr;
  std::string cookie_;
};

// emplace doesn't replace an existing key, so a test that passes its own value for either variable
// keeps it.
std::map<std::string, std::string> opsEnv(std::map<std::string, std::string> extra) {
  extra.emplace("RELAY_ADMIN_TOKEN", kOpsToken);
  extra.emplace("RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0");
  return extra;
}

// ---------------------------------------------------------------------------
// Deploy.

TEST(ConsoleDeploy, NoStateAndNoSlots) {
  // Declared ahead of the fixture, so it is destroyed after it. Nothing is written into it in this
  // test: each configured path points at a file that doesn't exist.
  meshd_test::WorkDir dir("/tmp/console-deploy");
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_deploy_empty",
                       opsEnv({{"ORVEK_RELAY_STATE_DIR", dir.file("state")},
                               {"ORVEK_RELAY_NGINX_UPSTREAMS_CONF", dir.file("upstreams.conf")},
                               {"ORVEK_RELAY_NGINX_UPSTREAM_CONF", dir.file("upstream.conf")},
                               {"ORVEK_RELAY_PROTOCOL_EDGE_ENV", dir.file("edge.env")},
                               {"ORVEK_RELAY_BLUE_URL", opsClosedURL() + "/"},
                               {"ORVEK_RELAY_GREEN_URL", opsClosedURL()}})));
  OpsOperator op;
  ASSERT_TRUE(op.login(fx.node()));
  Answer a = op.get("/console/api/deploy");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.headers.get("X-Relay-Cache").empty()) << "the deploy section is never cached";
  // With no files and two closed ports the section still answers ok. Each slot then carries an
  // error text and no version key, and the missing switch record is null.
  opsExpect(parseBody(a),
            {{"ok", "true"},
             {"section", "\"deploy\""},
             {"zero_downtime.ok", "true"},
             {"zero_downtime.schema", "\"orvek.relay.deploy.status.v1\""},
             {"zero_downtime.zero_downtime_mode", "\"fallback\""},
             {"zero_downtime.active_slot", "\"\""},
             {"zero_downtime.previous_slot", "\"\""},
             {"zero_downtime.state_dir", opsQuoted(dir.file("state"))},
             {"zero_downtime.nginx",
              R"({"active_conf_exists":false,"mode":"fallback","upstreams_conf_exists":false})"},
             {"zero_downtime.protocol_edge",
              "{\"config_file\":" + opsQuoted(dir.file("edge.env")) + ",\"enabled\":false}"},
             {"zero_downtime.last_switch_result", "null"},
             {"zero_downtime.slots.blue.slot", "\"blue\""},
             {"zero_downtime.slots.blue.reachable", "false"},
             {"zero_downtime.slots.blue.error", kSomeText},
             {"zero_downtime.slots.blue.version", kAbsent},
             {"zero_downtime.slots.green.reachable", "false"},
             {"zero_downtime.slots.green.error", kSomeText},
             {"direct_runtime", R"({"api":true,"console":true,"fallback":true,"health":true})"},
             {"package.name", "\"orvek-relay\""},
             {"package.deb_ready", "true"},
             {"package.runtime_dir", "\"/var/lib/orvek/relay\""},
             {"runtime.service", "\"relay\""},
             {"runtime.build.build_version", kSomeText},
             {"safe_flags.admin_mutations_enabled", "false"},
             {"mutations.enabled", "false"},
             {"mutations.actions", R"(["deploy","rollback","restart"])"}},
            "empty host");
  const Json body = parseBody(a);
  const std::string blueURL =
      member(member(member(member(body, "zero_downtime"), "slots"), "blue"), "url").as_string();
  // The blue URL was configured with a trailing slash, and the node must report it without one.
  EXPECT_FALSE(blueURL.ends_with("/")) << blueURL;
  const std::string apt = member(member(body, "package"), "apt_repo").as_string();
  EXPECT_TRUE(apt.starts_with("https://") && apt.ends_with("/relay/")) << apt;

  // The deploy section needs no database, and answers under its own name for its aliases.
  for (const char* alias : {"runtime", "package", "DEPLOY"}) {
    // The aliases, upper case included, all report "deploy" as their section. The Host header sent
    // here has to come back in request.host with its port.
    Answer r = op.get(std::string("/console/api/") + alias, "ops.example:8443");
    ASSERT_EQ(r.status, 200) << alias << " " << r.body;
    opsExpect(parseBody(r), {{"section", "\"deploy\""}, {"request.host", "\"ops.example:8443\""}}, alias);
  }
}

TEST(ConsoleDeploy, StateFilesAndSlotAnswers) {
  meshd_test::WorkDir dir("/tmp/console-deploy");
  // The stub must be up before the node starts, because its address goes into the node's
  // environment. Green stays a closed port throughout.
  FakePeer blue;
  ASSERT_TRUE(blue.started()) << blue.error();
  const std::string upstreams = dir.file("nginx/upstreams.conf");
  const std::string active = dir.file("nginx/upstream.conf");
  const std::string edge = dir.file("edge/protocol-edge.env");
  meshd_test::MeshdDbFixture fx;
  // The spaces around the state directory and the two slashes after the blue URL are part of the
  // test. The cases below pass only if the node strips both before using them.
  ASSERT_TRUE(
      fx.start("console_deploy_slots", opsEnv({{"ORVEK_RELAY_STATE_DIR", " " + dir.file("state") + " "},
                                               {"ORVEK_RELAY_NGINX_UPSTREAMS_CONF", upstreams},
                                               {"ORVEK_RELAY_NGINX_UPSTREAM_CONF", active},
                                               {"ORVEK_RELAY_PROTOCOL_EDGE_ENV", edge},
                                               {"ORVEK_RELAY_BLUE_URL", blue.baseURL() + "//"},
                                               {"ORVEK_RELAY_GREEN_URL", opsClosedURL()}})));
  OpsOperator op;
  ASSERT_TRUE(op.login(fx.node()));

  // Directory stands for a path that exists but is not a regular file. The node has to treat it as
  // an absent configuration.
  enum class Conf { Absent, File, Directory };
  // The default initialisers let a case name only what it needs. Designated initialisers must
  // follow the order of declaration, so moving a member here means reordering the cases.
  struct Case {
    const char* name;
    // An empty optional means that the file isn't written at all. The contents are trimmed on
    // reading: "green\n" is expected as "green" and " blue " as "blue".
    std::optional<std::string> activeSlot{}, previousSlot{}, lastSwitch{};
    // The cases expect nginx mode "active_upstream" with both files, "active_only" with just the
    // active one, and "fallback" with just the upstreams file.
    Conf upstreamsConf = Conf::Absent, activeConf = Conf::Absent;
    bool edgeFile = false;
    // Paths left out get a 404 from opsSlot. The cases show the order in which a version is
    // chosen: a non-empty version, then package_version, then the build commit.
    std::map<std::string, FakeAnswer> blueAnswers{};
    // Paths here are relative to the zero_downtime object, not to the whole answer.
    Expectations want{};
  };
  // Shared by the cases and the closing check, so the stubbed paths and the permitted ones can't
  // drift apart.
  const std::string v = "/version", d = "/internal/drain", n = "/internal/inflight";
  // Zero downtime counts as "enabled" here for a lower-case slot with either the active upstream
  // file or the upstreams file plus the edge file. "Blue" is reported as written but leaves the
  // mode at fallback, and so does a valid slot without any configuration. When the drain path
  // gives no 200, the drain record is taken from the in-flight answer; when neither answers, the
  // key is absent.
  const std::vector<Case> cases = {
      {.name = "blue answers its version only",
       .blueAnswers = {{v, opsAnswer(200, R"({"version":"1.2.3"})")}},
       .want = {{"zero_downtime_mode", "\"fallback\""},
                {"slots.blue.url", opsQuoted(blue.baseURL())},
                {"slots.blue.reachable", "true"},
                {"slots.blue.version", "\"1.2.3\""},
                {"slots.blue.version_payload", R"({"version":"1.2.3"})"},
                {"slots.blue.error", kAbsent},
                {"slots.blue.drain", kAbsent},
                {"slots.blue.inflight", kAbsent},
                {"slots.green.reachable", "false"},
                {"slots.green.error", kSomeText}}},
      {.name = "blue answers 503",
       .blueAnswers = {{v, opsAnswer(503, R"({"ok":false})")}},
       .want = {{"slots.blue.reachable", "false"},
                {"slots.blue.error", opsQuoted(blue.baseURL() + "/version returned HTTP 503")},
                {"slots.blue.version", kAbsent},
                {"slots.blue.version_payload", kAbsent}}},
      {.name = "green behind the protocol edge",
       .activeSlot = "green\n",
       .previousSlot = " blue ",
       .upstreamsConf = Conf::File,
       .edgeFile = true,
       .want = {{"zero_downtime_mode", "\"enabled\""},
                {"active_slot", "\"green\""},
                {"previous_slot", "\"blue\""},
                {"nginx", R"({"active_conf_exists":false,"mode":"fallback","upstreams_conf_exists":true})"},
                {"protocol_edge", "{\"config_file\":" + opsQuoted(edge) + ",\"enabled\":true}"}}},
      {.name = "a capital letter is no slot; a directory is no file",
       .activeSlot = "Blue",
       .upstreamsConf = Conf::File,
       .activeConf = Conf::Directory,
       .edgeFile = true,
       .want = {{"zero_downtime_mode", "\"fallback\""},
                {"active_slot", "\"Blue\""},
                {"nginx.mode", "\"fallback\""},
                {"nginx.active_conf_exists", "false"}}},
      {.name = "both upstream files; drain refused, in-flight answers",
       .activeSlot = "blue",
       .upstreamsConf = Conf::File,
       .activeConf = Conf::File,
       .blueAnswers = {{v, opsAnswer(200, R"({"version":"","package_version":"2.0.0"})")},
                       {d, opsAnswer(403, R"({"error":"local callers only"})")},
                       {n, opsAnswer(200,
                                     R"({"ok":true,"inflight":4,"drain":{"draining":true,"inflight":4}})")}},
       .want = {{"zero_downtime_mode", "\"enabled\""},
                {"nginx.mode", "\"active_upstream\""},
                {"slots.blue.version", "\"2.0.0\""},
                {"slots.blue.drain", R"({"draining":true,"inflight":4})"},
                {"slots.blue.inflight", "4"}}},
      {.name = "active upstream only; a drain answer without its record",
       .activeSlot = "green",
       .activeConf = Conf::File,
       .blueAnswers = {{v, opsAnswer(200, R"({"build":{"commit":"abc"}})")},
                       {d, opsAnswer(200, R"({"ok":true,"drain":{}})")},
                       {n, opsAnswer(500, "{}")}},
       .want = {{"zero_downtime_mode", "\"enabled\""},
                {"nginx.mode", "\"active_only\""},
                {"slots.blue.version", "\"abc\""},
                {"slots.blue.drain", R"({"drain":{},"ok":true})"},
                {"slots.blue.inflight", kAbsent}}},
      {.name = "in-flight answer without a count",
       .blueAnswers = {{v, opsAnswer(200, R"({"version":"3"})")},
                       {n, opsAnswer(200, R"({"ok":true,"drain":{"draining":false}})")}},
       .want = {{"slots.blue.drain", R"({"draining":false})"}, {"slots.blue.inflight", "null"}}},
      {.name = "a version answer that is a list",
       .blueAnswers = {{v, opsAnswer(200, "[1,2]")}},
       .want = {{"slots.blue.reachable", "false"},
                {"slots.blue.error", kSomeText},
                {"slots.blue.version", kAbsent}}},
      {.name = "last switch record that is no JSON",
       .lastSwitch = "  switched at noon \n",
       .want = {{"last_switch_result.raw", "\"switched at noon\""},
                {"last_switch_result.parse_error", kSomeText}}},
      {.name = "last switch record that is a list",
       .lastSwitch = R"(["blue","green"])",
       .want = {{"last_switch_result", R"(["blue","green"])"}}},
      {.name = "last switch record",
       .activeSlot = "blue",
       .previousSlot = "green",
       .lastSwitch = R"({"ok":true,"from":"green","to":"blue"})",
       .want = {{"last_switch_result", R"({"from":"green","ok":true,"to":"blue"})"},
                {"zero_downtime_mode", "\"fallback\""}}},
  };
  namespace fs = std::filesystem;
  // One node and one login serve all cases. That works because the deploy section isn't cached, so
  // each request reads the files and probes the slots again.
  for (const auto& c : cases) {
    // The whole directory is wiped first, otherwise a slot file or configuration from the previous
    // case would still be found and change the mode.
    fs::remove_all(dir.path());
    fs::create_directories(dir.file("state"));
    if (c.activeSlot) dir.write("state/active-slot", *c.activeSlot);
    if (c.previousSlot) dir.write("state/previous-slot", *c.previousSlot);
    if (c.lastSwitch) dir.write("state/last-switch.json", *c.lastSwitch);
    if (c.upstreamsConf == Conf::File) dir.write("nginx/upstreams.conf", "upstream relay_blue {}\n");
    if (c.activeConf == Conf::File) dir.write("nginx/upstream.conf", "upstream relay_active {}\n");
    // Puts a directory exactly where the node looks for the active upstream file.
    if (c.activeConf == Conf::Directory) fs::create_directories(active);
    if (c.edgeFile) dir.write("edge/protocol-edge.env", "EDGE=1\n");
    // Replaces the previous case's answers and has to happen before the request below, which
    // triggers the probes.
    blue.setScript(opsSlot(c.blueAnswers));
    Answer a = op.get("/console/api/deploy");
    ASSERT_EQ(a.status, 200) << c.name << " " << a.body;
    const Json body = parseBody(a);
    const Json& doc = member(body, "zero_downtime");
    opsExpect(doc, c.want, c.name);
    // "fallback" of the direct runtime follows the mode exactly.
    EXPECT_EQ(member(member(body, "direct_runtime"), "fallback").as_bool(),
              member(doc, "zero_downtime_mode").as_string() != "enabled")
        << c.name;
  }
  // Three probes at most per slot, all to the slot's own paths.
  for (const auto& r : blue.requests()) EXPECT_TRUE(r.path == v || r.path == d || r.path == n) << r.path;
}

// ---------------------------------------------------------------------------
// Logs and audit.

class ConsoleDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Table checks are not kept, so a test may drop a table under the running node.
    ASSERT_TRUE(fx_.start("console_diagnostics", opsEnv({{"RELAY_SCHEMA_CACHE_TTL", "1ms"}})));
    ASSERT_TRUE(op_.login(fx_.node()));
  }
  meshd_test::MeshdDbFixture fx_;
  // Holds a pointer to the node inside fx_. Members are destroyed in reverse order, so it has to
  // stay declared after the fixture.
  OpsOperator op_;
};

TEST_F(ConsoleDiagnostics, ErrorLogLimitsOrderAndValues) {
  // A connection of the test's own to the database the node reads, so rows can be changed while
  // the node is running.
  meshd_test::AppDatabase db(fx_.url());
  // The table has no writer in the node; an operator's tooling fills it.
  db.exec(
      "CREATE TABLE error_log (id bigserial PRIMARY KEY, level text, message text, context jsonb,"
      " created_at text);"
      "INSERT INTO error_log (level, message, context, created_at)"
      " SELECT 'error', 'failure ' || g, jsonb_build_object('n', g), '2026-01-02 03:04:05+03'"
      " FROM generate_series(1, 240) g;"
      "INSERT INTO error_log (level, message, context, created_at) VALUES"
      " ('warn', 'list context', '[1, \"two\"]', 'not a time'),"
      " ('info', 'no context', NULL, '2026-03-04T05:06:07Z');"
      "CREATE TABLE waves (id int); INSERT INTO waves VALUES (1), (2), (3);");
  // The table has 242 rows, so 50 and 200 come from the limit and not from running out of data.
  // Values from 1 to 200 are honoured. Anything else falls back to 50 instead of being clamped:
  // 201 gives 50, not 200. Spaces around the number are ignored, and a repeated parameter counts
  // as invalid.
  struct Case {
    const char* query;
    size_t rows;
  } cases[] = {
      {"", 50},
      {"?limit=0", 50},
      {"?limit=-3", 50},
      {"?limit=201", 50},
      {"?limit=1000", 50},
      {"?limit=200", 200},
      {"?limit=%201%20", 1},
      {"?limit=abc", 50},
      {"?limit=7&limit=8", 50},
  };
  for (const auto& c : cases) {
    Json b = op_.json(std::string("/console/api/logs") + c.query);
    EXPECT_EQ(member(b, "logs").size(), c.rows) << c.query;
  }
  // Rows come by falling id: 242 is the row without context, 241 the one with a list, 240 the last
  // generated failure.
  Json b = op_.json("/console/api/logs?limit=3");
  // A NULL context becomes an empty object and an unreadable time becomes null. Other times are
  // converted to UTC: 03:04:05+03 is expected as 00:04:05+00:00. Ids are sent as strings.
  opsExpect(b,
            {{"section", "\"logs\""},
             {"logs.0.id", "\"242\""},
             {"logs.0.level", "\"info\""},
             {"logs.0.context", "{}"},
             {"logs.0.created_at", "\"2026-03-04T05:06:07+00:00\""},
             {"logs.1.id", "\"241\""},
             {"logs.1.context", R"([1,"two"])"},
             {"logs.1.created_at", "null"},
             {"logs.2.message", "\"failure 240\""},
             {"logs.2.context", R"({"n":240})"},
             {"logs.2.created_at", "\"2026-01-02T00:04:05+00:00\""},
             {"audit", R"({"api_stats_count":0,"query_log_count":0,"sync_conflicts":0,"waves_count":3})"},
             {"policy", R"({"db_sql_console":"removed","log_clear":"disabled","raw_sql_public":false})"}},
            "logs");
  // The audit name gives the same content under its own name; neither is cached.
  Answer audit = op_.get("/console/api/audit?limit=3");
  Json ab = parseBody(audit);
  EXPECT_EQ(member(ab, "section").as_string(), "audit");
  // Both reads use limit=3 with no write between them, so the lists must be identical down to the
  // text.
  EXPECT_EQ(opsText(member(ab, "logs")), opsText(member(b, "logs")));
  EXPECT_TRUE(audit.headers.get("X-Relay-Cache").empty());

  // A row that cannot be read stands in for the whole list; the section still answers.
  db.exec("INSERT INTO error_log (level, message) VALUES (NULL, 'no level')");
  // The new row has the highest id, so it falls within the default 50. Its NULL level makes the
  // list collapse to a single entry that carries an error and no id.
  Json broken = op_.json("/console/api/logs");
  ASSERT_EQ(member(broken, "logs").size(), 1u) << opsText(broken);
  opsExpect(broken, {{"logs.0.error", kSomeText}, {"logs.0.id", kAbsent}}, "unreadable row");

  // Without the table the list is empty and the counts still come.
  db.exec("DROP TABLE error_log");
  // This relies on the 1ms schema cache set in SetUp: a remembered table check could still send
  // the node to the dropped table.
  Json none = op_.json("/console/api/logs");
  opsExpect(none, {{"logs", "[]"}, {"audit.waves_count", "3"}}, "no table");
}

// Starts the process directly, without the database fixture. Sections that need the database
// answer 503 with a code, while deploy and the views read further down still answer 200.
TEST(ConsoleWithoutDatabase, SectionsAndViews) {
  meshd_test::MeshdProcess node(opsEnv({{"ORVEK_RELAY_BLUE_URL", opsClosedURL()},
                                        {"ORVEK_RELAY_GREEN_URL", opsClosedURL()},
                                        {"ORVEK_RELAY_STATE_DIR", "/nonexistent/console-state"}}));
  ASSERT_TRUE(node.start()) << node.log();
  OpsOperator op;
  ASSERT_TRUE(op.login(node));
  // An empty code marks a section that is expected to succeed, for which the error fields aren't
  // checked.
  struct Case {
    const char* path;
    int status;
    const char* section;
    const char* code;
    const char* message;
  } cases[] = {
      {"/console/api/logs", 503, "logs", "DATABASE_NOT_CONFIGURED",
       "database is required for this admin section"},
      {"/console/api/audit", 503, "audit", "DATABASE_NOT_CONFIGURED",
       "database is required for this admin section"},
      {"/console/api/payouts", 503, "payouts", "AVAILABILITY_STORE_UNAVAILABLE",
       "availability store unavailable"},
      {"/console/api/deploy", 200, "deploy", "", ""},
  };
  for (const auto& c : cases) {
    Answer a = op.get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "section").as_string(), c.section) << c.path;
    // Tests the first character, so the empty string of the deploy row skips the error checks.
    if (*c.code) {
      EXPECT_FALSE(member(b, "ok").as_bool()) << c.path;
      EXPECT_EQ(member(member(b, "error"), "code").as_string(), c.code) << c.path;
      EXPECT_EQ(member(member(b, "error"), "message").as_string(), c.message) << c.path;
    }
  }

  // json() expects status 200, so the view has to degrade instead of failing: unknown cards, zero
  // counts and exactly one problem with its next action.
  Json storage = op.json("/console/api/storage");
  opsExpect(storage,
            {{"section", "\"storage\""},
             {"cards.0.id", "\"storage\""},
             {"cards.0.status", "\"UNKNOWN\""},
             {"cards.1.status", "\"UNKNOWN\""},
             {"cards.3.id", "\"availability\""},
             {"cards.3.status", "\"UNKNOWN\""},
             {"cards.3.metrics", R"({"reward_epochs":0})"},
             {"cards.4.metrics", R"({"epochs":0})"},
             {"problems.0.title", "\"Ноды хранения не найдены\""},
             {"problems.0.severity", "\"UNKNOWN\""},
             {"problems.1", kAbsent},
             {"next_actions", R"(["Проверить heartbeat ноды хранения и таблицу hosts."])"},
             {"raw_details.storage", "{}"},
             {"raw_details.hosts", "[]"}},
            "storage without a database");
  const std::string st = member(storage, "status").as_string();
  // Either word is accepted for the view as a whole. The individual cards are pinned above.
  EXPECT_TRUE(st == "UNKNOWN" || st == "BROKEN") << st;

  // The pending card is OK with 0 while its neighbours are UNKNOWN, so the overall UNKNOWN can't
  // be read off that card alone.
  Json services = op.json("/console/api/services");
  opsExpect(services,
            {{"status", "\"UNKNOWN\""},
             {"raw_details", R"({"error":"database_not_configured","ok":false})"},
             {"cards.0.status", "\"UNKNOWN\""},
             {"cards.1.status", "\"UNKNOWN\""},
             {"cards.2.status", "\"OK\""},
             {"cards.2.metrics", R"({"pending":0})"},
             {"cards.3.status", "\"UNKNOWN\""},
             {"problems", "null"},
             {"next_actions", "null"}},
            "services without a database");

  // Without a database the host summary still counts as OK, and the embedded log section is left
  // out altogether instead of carrying an error.
  Json diag = op.json("/console/api/diagnostics");
  opsExpect(diag, {{"status", "\"OK\""}, {"raw_details.diagnostics", kAbsent}, {"problems", "null"}},
            "diagnostics without a database");
}

// ---------------------------------------------------------------------------
// Views over the database.

TEST_F(ConsoleDiagnostics, ViewsOverTheDatabase) {
  meshd_test::AppDatabase db(fx_.url());
  // Storage: no storage node has reported.
  Json storage = op_.json("/console/api/storage");
  opsExpect(storage,
            {{"section", "\"storage\""},
             {"headline", "\"Хранилища и Relay-серверы сведены на одной странице.\""},
             {"raw_details_url", "\"/console/api/hosts\""},
             {"cards.0.status", "\"UNKNOWN\""},
             {"cards.2.id", "\"relay_servers\""},
             {"cards.3.status", "\"OK\""},
             {"cards.4.status", "\"READ_ONLY\""},
             {"problems.0.title", "\"Ноды хранения не найдены\""},
             {"raw_details.storage.section", "\"storage\""}},
            "storage");
  // This section isn't cached, which is why the second storage read below can use the same path
  // and still see the new node.
  EXPECT_TRUE(op_.get("/console/api/storage").headers.get("X-Relay-Cache").empty());
  // A storage node with a fresh verified heartbeat whose readiness cannot be
  // confirmed: listed, but not fully checked.
  db.exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " wss_url, protocol_version, crypto_profile, capabilities_json, status, join_fee_units, "
      "join_fee_status,"
      " challenge_status, created_at, updated_at) VALUES ('storage-a', 'storage', 'w', 'w', 'pk',"
      " 'https://storage-a.invalid', 'wss://storage-a.invalid/ws', '3', 'qor-pq-v1', '[]', 'active', '0',"
      " 'dev_bypassed', 'verified', now(), now());"
      "INSERT INTO network_node_heartbeats (heartbeat_id, node_id, node_type, node_wallet_id, reported_at,"
      " observed_at, status, source, signature_status, raw_payload_hash) VALUES ('hb-1', 'storage-a', "
      "'storage',"
      " 'w', now(), now(), 'ok', 'test', 'verified', 'h')");
  // The .invalid domain is reserved and doesn't resolve, so the readiness check can't succeed on
  // any network. The verified heartbeat alone leaves the host at "warning".
  Json stale = op_.json("/console/api/storage");
  opsExpect(stale,
            {{"cards.0.status", "\"WARNING\""},
             {"cards.0.metrics", R"({"hosts":1})"},
             {"cards.1.metrics", R"({"count":1})"},
             {"problems.0.title", "\"Нода хранения без полной проверки\""},
             {"problems.0.severity", "\"WARNING\""},
             {"problems.0.link", "\"/console/api/nodes\""},
             {"problems.1", kAbsent},
             {"next_actions", R"(["Проверить readyz и публичный WSS ноды хранения."])"},
             {"raw_details.hosts.0.domain", "\"storage-a.invalid\""},
             {"raw_details.hosts.0.status", "\"warning\""}},
            "storage with an unconfirmed host");

  // Services: the "on review" card counts agents whose approval is pending.
  db.exec(
      "INSERT INTO service_registry_services (service_uid, service_id, owner_wallet_id, owner_pubkey, name,"
      " current_version, api_profile) VALUES ('uid-1', 'svc-one', 'w1', 'pk', 'One', '1.0', 'http-json');"
      "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id, "
      "agent_pubkey,"
      " domain, base_url, health_url, version, api_profile, approval_status) VALUES"
      " ('agent-1', 'uid-1', 'svc-one', 'w2', 'apk', 'a.example', 'https://a.example',"
      " 'https://a.example/health', '1.0', 'http-json', 'approved')");
  // The cases build on each other: the third updates the agent that the second inserted, so they
  // can't be reordered or run alone.
  struct ServicesCase {
    const char* name;
    const char* sql;
    // In the second case the insert leaves approval_status to the column's default, and that
    // default has to count as pending. Denying the agent then takes pending from 1 back to 0.
    Expectations want;
  } servicesCases[] = {
      {"one approved agent",
       "",
       {{"status", "\"OK\""},
        {"cards.0.metrics", R"({"services":1})"},
        {"cards.1.metrics", R"({"agents":1})"},
        {"cards.2.id", "\"agents_pending\""},
        {"cards.2.title", "\"Агенты на проверке\""},
        {"cards.2.status", "\"OK\""},
        {"cards.2.metrics", R"({"pending":0})"},
        {"cards.3.metrics", R"({"mutations":"read_only"})"},
        {"raw_details.section", "\"services\""},
        {"raw_details_url", "\"/console/api/services-raw\""},
        {"problems", "null"}}},
      {"an agent waiting for approval",
       "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id, "
       "agent_pubkey,"
       " domain, base_url, health_url, version, api_profile) VALUES ('agent-2', 'uid-1', 'svc-one', 'w3', "
       "'apk2',"
       " 'b.example', 'https://b.example', 'https://b.example/health', '1.0', 'http-json')",
       {{"status", "\"WARNING\""},
        {"cards.0.status", "\"OK\""},
        {"cards.1.metrics", R"({"agents":2})"},
        {"cards.2.status", "\"WARNING\""},
        {"cards.2.metrics", R"({"pending":1})"}}},
      {"the waiting agent denied",
       "UPDATE service_registry_agents SET approval_status = 'denied' WHERE agent_id = 'agent-2'",
       {{"status", "\"OK\""}, {"cards.2.metrics", R"({"pending":0})"}}},
  };
  int n = 0;
  for (const auto& c : servicesCases) {
    // The first case has no statement and reads the rows inserted above as they are.
    if (*c.sql) db.exec(c.sql);
    // A query of its own per read: the view is cached by path and query.
    Answer a = op_.get("/console/api/services?read=" + std::to_string(++n));
    ASSERT_EQ(a.status, 200) << a.body;
    // Confirms that the view was built anew. A hit here would mean that the expectations are
    // compared with an earlier case's figures.
    EXPECT_EQ(a.headers.get("X-Relay-Cache"), "miss") << c.name;
    opsExpect(parseBody(a), c.want, c.name);
  }
  // The first query still hits although the agents have changed since, so entries are kept per
  // query and a database write doesn't remove them.
  EXPECT_EQ(op_.get("/console/api/services?read=1").headers.get("X-Relay-Cache"), "hit");

  // Governance over a readable chain.
  Json gov = op_.json("/console/api/governance");
  // A readable chain gives empty lists for problems and next_actions, where the services view
  // gives null. The comparison by text keeps the two apart.
  opsExpect(gov,
            {{"status", "\"READ_ONLY\""},
             {"headline", "\"Управление работает в режиме чтения для админки.\""},
             {"cards.0.status", "\"READ_ONLY\""},
             {"cards.0.summary", "\"Управление работает в режиме чтения для админки.\""},
             {"cards.3.status", "\"READ_ONLY\""},
             {"cards.4.metrics", R"({"admin_mutations":false})"},
             {"problems", "[]"},
             {"next_actions", "[]"},
             {"raw_details.system_chain.status", kSomeText},
             {"raw_details.error", kAbsent},
             {"raw_details.mutations.actions", R"(["settings-update","vote-finalize","admin-write"])"}},
            "governance");
  // The chain's status is taken from the answer instead of being fixed here, and the card is then
  // checked against it.
  const std::string chainStatus =
      member(member(member(gov, "raw_details"), "system_chain"), "status").as_string();
  const Json& chainCard = member(gov, "cards").as_array().at(1);
  // Only "active" turns the chain card OK. Any other status of a readable chain shows as
  // BOOTSTRAP.
  EXPECT_EQ(member(chainCard, "status").as_string(), chainStatus == "active" ? "OK" : "BOOTSTRAP");
  // Compared as JSON text, so the card must repeat the source with the same type and value as the
  // raw chain record.
  EXPECT_EQ(opsText(member(member(chainCard, "metrics"), "source")),
            opsText(member(member(member(gov, "raw_details"), "system_chain"), "source")));

  // Diagnostics: the host summary with the log section inside.
  Answer d = op_.get("/console/api/diagnostics?limit=2");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.headers.get("X-Relay-Cache"), "miss");
  Json diag = parseBody(d);
  opsExpect(diag,
            {{"status", "\"OK\""},
             {"headline", "\"Сводка нагрузки сервера.\""},
             {"raw_details_url", "\"/console/api/logs\""},
             {"cards.0.id", "\"cpu\""},
             {"cards.1.id", "\"ram\""},
             {"cards.2.id", "\"disk\""},
             {"cards.3.id", "\"traffic\""},
             {"cards.4", kAbsent},
             {"raw_details.diagnostics.section", "\"diagnostics\""},
             {"raw_details.diagnostics.logs", "[]"},
             {"problems", "null"},
             {"next_actions", "null"}},
            "diagnostics");
  const Json& raw = member(diag, "raw_details");
  // These figures depend on the running process, so only the kinds of the values are checked, with
  // the raw details printed on failure.
  EXPECT_TRUE(member(member(raw, "admin_read_cache"), "max_entries").is_number()) << opsText(raw);
  EXPECT_TRUE(member(raw, "wallet_balance_cache_reconciliation").is_object()) << opsText(raw);
  EXPECT_TRUE(member(raw, "stats").is_object()) << opsText(raw);
}

// Sixty-four "f" characters are set as the expected settings hash, which the chain's real hash
// doesn't match. The node must then treat the chain as unread, even though it could resolve it.
TEST(ConsoleGovernance, UnreadableChainIsAWarning) {
  meshd_test::MeshdDbFixture fx;
  // The chain resolves but not to what the operator expects: it counts as not read.
  ASSERT_TRUE(fx.start("console_governance_bad",
                       opsEnv({{"RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH", std::string(64, 'f')}})));
  OpsOperator op;
  ASSERT_TRUE(op.login(fx.node()));
  // The view still answers 200, which json() checks. The failure shows in the status, the problem
  // entry and the raw error.
  Json gov = op.json("/console/api/governance");
  // The cards keep their keys with null values, while raw_details drops system_chain entirely. A
  // reader of the view has to handle both forms.
  opsExpect(gov,
            {{"status", "\"WARNING\""},
             {"headline", "\"Управление требует проверки системной цепи.\""},
             {"raw_details.error", kSomeText},
             {"raw_details.system_chain", kAbsent},
             {"cards.1.status", "\"UNKNOWN\""},
             {"cards.1.metrics", R"({"revision":null,"source":null})"},
             {"cards.2.status", "\"UNKNOWN\""},
             {"cards.2.metrics", R"({"network_id":null,"settings_hash":null})"},
             {"problems.0.title", "\"Системная цепь не прочитана\""},
             {"problems.0.severity", "\"WARNING\""},
             {"problems.0.link", "\"/console/api/system-chain\""},
             {"problems.1", kAbsent},
             {"next_actions", R"(["Проверить NETWORK_SYSTEM_* или источник базы."])"}},
            "unreadable chain");
}

}  // namespace
