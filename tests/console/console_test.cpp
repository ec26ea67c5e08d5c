// The operator console on a running node over the harness database: login
// and its throttle, the session cookie, the guarded API with its headers and
// decorations, and the pages a browser gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/meshd_db_fixture.h"

namespace {

using meshd_test::Answer;
using meshd_test::member;
using meshd_test::parseBody;
using platform::json::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves as the node's RELAY_ADMIN_TOKEN and as the password the tests post, so a login succeeds
// only while both sides use this one constant.
constexpr const char* kToken = "operator-token-0123456789";

// emplace leaves a key that is already present, so a test that passes its own value for the worker
// switch keeps it, and the rest run with "0".
std::map<std::string, std::string> consoleEnv(std::map<std::string, std::string> extra) {
  extra.emplace("RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0");
  return extra;
}

// The password is pasted into the JSON text unescaped, so a quote or a backslash in it would break
// the body. The header list is taken by value, which keeps the added Content-Type out of the
// caller's copy.
Answer login(const meshd_test::MeshdProcess& node, const std::string& password, Headers h = {}) {
  h.emplace_back("Content-Type", "application/json");
  return node.request("POST", "/console/api/auth/verify", "{\"password\":\"" + password + "\"}", h);
}

// "orvek_relay_admin=<value>" of the answer's Set-Cookie, for a Cookie header.
std::string sessionCookie(const Answer& a) {
  // Everything from the first semicolon on is an attribute for the browser, which a Cookie header
  // must not carry. With no semicolon find gives npos and the whole text is kept.
  const std::string c = a.headers.get("Set-Cookie");
  return c.substr(0, c.find(';'));
}

std::string errorCode(const Json& body) {
  return member(member(body, "error"), "code").as_string();
}

// The steps share one node and one login_attempts table and depend on their order: five counted
// failures, the refusal they cause, the expiry, the success that clears the table, then a failure
// under a different key.
TEST(ConsoleLogin, ChallengeLoginThrottleAndCookie) {
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_login", consoleEnv({{"RELAY_ADMIN_TOKEN", kToken}})));
  auto& node = fx.node();
  meshd_test::AppDatabase db(fx.url());

  Json ch = parseBody(node.request("GET", "/console/api/auth/challenge"));
  EXPECT_TRUE(member(ch, "ok").as_bool());
  EXPECT_TRUE(member(ch, "configured").as_bool());
  EXPECT_EQ(member(ch, "password_label").as_string(), "Пароль");
  EXPECT_EQ(member(ch, "methods").size(), 2u);
  // The lifetime is compared through its text form. 28800 seconds is eight hours, and the cookie's
  // Max-Age further down has to carry the same number.
  EXPECT_EQ(platform::json::default_text(member(ch, "session_ttl_sec")), "28800");

  // Five failures are the whole allowance. The fifth itself is still an ordinary 403, so a limit
  // that came one attempt early would show inside this loop.
  for (int i = 0; i < 5; ++i) {
    Answer a = login(node, "wrong-password");
    EXPECT_EQ(a.status, 403) << a.body;
    Json b = parseBody(a);
    EXPECT_FALSE(member(b, "ok").as_bool());
    EXPECT_EQ(errorCode(b), "ADMIN_AUTH_DENIED");
    EXPECT_EQ(member(member(b, "error"), "message").as_string(), "operator password is invalid");
    // The id in the body has to match the header, so that an operator's report of either one leads
    // to the same request. The next check rules out two empty strings passing as equal.
    EXPECT_EQ(member(member(b, "error"), "request_id").as_string(), a.headers.get("X-Relay-Request-Id"));
    EXPECT_FALSE(a.headers.get("X-Relay-Request-Id").empty());
    EXPECT_FALSE(member(member(b, "error"), "retryable").as_bool());
  }
  // The sixth is refused before the credential is looked at, even the right one.
  Answer sixth = login(node, kToken);
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  EXPECT_EQ(sixth.headers.get("Retry-After"), "900");
  EXPECT_EQ(errorCode(parseBody(sixth)), "ADMIN_AUTH_THROTTLED");
  // The count stays at 5 after the sixth request: a throttled attempt is not added, so repeated
  // tries during the lockout do not raise it.
  EXPECT_EQ(db.q("SELECT attempts FROM login_attempts WHERE ip_address = '127.0.0.1'"), "5");

  // Once the window has passed since the last counted failure, the right token logs in.
  db.exec("UPDATE login_attempts SET last_at = now() - interval '901 seconds'");
  // The row was moved back 901 seconds, one more than the 900 announced in Retry-After, which
  // stands in for the wait. The attempts column still says 5, so it is the age of last_at that
  // opens the way.
  Answer ok = login(node, kToken);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json b = parseBody(ok);
  EXPECT_TRUE(member(b, "ok").as_bool());
  EXPECT_EQ(member(b, "csrf").as_string().size(), 32u);
  EXPECT_TRUE(member(b, "session_expires_at").as_string().ends_with("Z"));
  const std::string cookie = ok.headers.get("Set-Cookie");
  for (auto part :
       {"orvek_relay_admin=", "Path=/", "Max-Age=28800", "HttpOnly", "SameSite=Strict", "Expires="})
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  // A successful login removes the failure row. The query after the proxied login has no WHERE
  // clause and relies on this, since a leftover row would be a second result.
  EXPECT_EQ(db.q("SELECT count(*) FROM login_attempts"), "0");

  // Through a trusted proxy (loopback) the right-most outside hop is the key.
  Answer viaProxy = login(node, "wrong", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  EXPECT_EQ(viaProxy.status, 403);
  EXPECT_EQ(db.q("SELECT ip_address || ':' || attempts FROM login_attempts"), "10.0.0.1:1");
}

// Each guess claims a new address, yet the sixth is throttled, so all of them were counted under
// the peer's own address. Had the headers chosen the key, every address would hold one failure and
// the last answer would be 403.
TEST(ConsoleLogin, ForwardedHeadersOfAnUntrustedPeerDoNotChooseTheKey) {
  meshd_test::MeshdDbFixture fx;
  // The proxy list names one address that is not the loopback address the harness connects from,
  // which makes the test client an untrusted peer.
  ASSERT_TRUE(fx.start("console_untrusted", consoleEnv({{"RELAY_ADMIN_TOKEN", kToken},
                                                        {"RELAY_ADMIN_TRUSTED_PROXIES", "192.0.2.1"}})));
  auto& node = fx.node();
  for (int i = 0; i < 5; ++i) {
    Answer a = login(node, "guess",
                     {{"X-Forwarded-For", "198.51.100." + std::to_string(i)},
                      {"X-Real-IP", "198.51.100." + std::to_string(i)}});
    EXPECT_EQ(a.status, 403) << a.body;
  }
  Answer a = login(node, "guess", {{"X-Forwarded-For", "198.51.100.77"}});
  EXPECT_EQ(a.status, 429) << a.body;
}

// The node gets neither a token nor a default password. Being unconfigured has its own answers,
// distinct from a wrong password or a missing session.
TEST(ConsoleLogin, NothingConfigured) {
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_unconfigured", consoleEnv({})));
  auto& node = fx.node();
  // A browser path gets an HTML explanation with 403, while the API calls below report the same
  // state as JSON. The nested path shows that deep links are covered too.
  for (auto path : {"/", "/console/", "/console/wallets/abc"}) {
    Answer a = node.request("GET", path);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_NE(a.body.find("Операторский вход не настроен."), std::string::npos) << path;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  }
  // The challenge stays readable without credentials in place, because it is how a client learns
  // that login cannot work yet.
  EXPECT_FALSE(member(parseBody(node.request("GET", "/console/api/auth/challenge")), "configured").as_bool());
  Answer guarded = node.request("GET", "/console/api/wallets");
  EXPECT_EQ(guarded.status, 403);
  EXPECT_EQ(errorCode(parseBody(guarded)), "ADMIN_AUTH_NOT_CONFIGURED");
  Answer verify = login(node, "anything");
  EXPECT_EQ(verify.status, 403);
  EXPECT_EQ(member(member(parseBody(verify), "error"), "message").as_string(),
            "operator token is not configured");
}

// Follows one stored credential through its life: the first login writes the hash and the session
// key, later logins are checked against the hash, and replacing the hash ends a session that was
// valid a moment before.
TEST(ConsoleLogin, DefaultPasswordIsStoredAndACredentialChangeEndsSessions) {
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(
      fx.start("console_default_password", consoleEnv({{"ADMIN_DEFAULT_PASSWORD", "first-pass-123"}})));
  auto& node = fx.node();
  meshd_test::AppDatabase db(fx.url());
  // The blanks around the password are deliberate: they must be trimmed before the comparison,
  // since the configured value has none.
  Answer ok = login(node, " first-pass-123 ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string hash = db.q("SELECT value FROM settings WHERE key = 'admin_password'");
  // This prefix marks a bcrypt hash of cost 10. The clear password must not be what lands in
  // settings.
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  // The cookie is signed with a random key of its own, never with the hash.
  const std::string key = db.q("SELECT value FROM settings WHERE key = 'admin_session_key'");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(ok.headers.get("Set-Cookie").find(hash), std::string::npos);
  const Headers cookie = {{"Cookie", sessionCookie(ok)}};
  // This is the control for the 401 at the end: the same cookie and path must work now, or the
  // later refusal would prove nothing about the credential change.
  EXPECT_EQ(node.request("GET", "/console/api/settings", "", cookie).status, 200);
  // The hash now holds; a second login goes through bcrypt.
  EXPECT_EQ(login(node, "first-pass-123").status, 200);
  // One extra character must fail. The single failure it counts is far below the throttle limit
  // and does not disturb the steps after it.
  EXPECT_EQ(login(node, "first-pass-1234").status, 403);
  // Only the stored hash is swapped; admin_session_key is left alone. The session must therefore
  // depend on the credential as well as on the signing key, otherwise the old cookie would still
  // be accepted.
  db.exec(
      "UPDATE settings SET value = '$2b$10$abcdefghijklmnopqrstuuVJ3XQ1fXn0nLk2yJb2vM7Z7xJ9tB5S.' "
      "WHERE key = 'admin_password'");
  Answer after = node.request("GET", "/console/api/settings", "", cookie);
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(errorCode(parseBody(after)), "ADMIN_AUTH_REQUIRED");
}

// Every test of this fixture gets its own node and a fresh login. cookie_ and csrf_ come from that
// one login and belong together, so a test that logs in again must replace both.
class ConsoleAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here leaves SetUp early, and googletest then skips the test body, so no test
    // runs with an empty cookie.
    ASSERT_TRUE(fx_.start("console_api", consoleEnv({{"RELAY_ADMIN_TOKEN", kToken}})));
    Answer ok = login(fx_.node(), kToken);
    ASSERT_EQ(ok.status, 200) << ok.body;
    cookie_ = {{"Cookie", sessionCookie(ok)}};
    csrf_ = member(parseBody(ok), "csrf").as_string();
  }
  // Sends the session cookie but no CSRF header, which is enough for reads. Requests that change
  // something have to add csrf_ themselves.
  Answer get(const std::string& path) { return fx_.node().request("GET", path, "", cookie_); }
  // The token in an answer must equal the one from login, so a page can take it from whichever
  // decorated answer it read last without breaking requests in flight.
  void expectDecorated(const Json& b) {
    EXPECT_EQ(member(b, "csrf").as_string(), csrf_);
    EXPECT_TRUE(member(b, "session_expires_at").as_string().ends_with("Z"));
    EXPECT_TRUE(member(b, "qor_build_version").is_string());
  }
  meshd_test::MeshdDbFixture fx_;
  Headers cookie_;
  std::string csrf_;
};

TEST_F(ConsoleAPI, TransactionsPageSizeHeadersAndCache) {
  // A page size above the limit is lowered, not refused: 1000 becomes 250, and the header tells
  // the caller what was applied.
  Answer a = get("/console/api/transactions?per_page=1000");
  EXPECT_EQ(a.headers.get("X-Relay-Admin-Page-Size"), "250");
  EXPECT_EQ(a.headers.get("X-Meshd-Pool-Class"), "admin");
  Json b = parseBody(a);
  expectDecorated(b);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(member(b, "mutations"), "mode").as_string(), "read_only");
  EXPECT_EQ(a.headers.get("X-Relay-Cache"), "miss");
  // Same path and same query as the first request, so the stored answer serves it.
  EXPECT_EQ(get("/console/api/transactions?per_page=1000").headers.get("X-Relay-Cache"), "hit");
  // A value that is no number falls back to the default of 100 instead of failing the request. On
  // wallets, checked next, the header is absent even though per_page is given.
  EXPECT_EQ(get("/console/api/transactions?per_page=abc").headers.get("X-Relay-Admin-Page-Size"), "100");
  EXPECT_TRUE(get("/console/api/wallets?per_page=50").headers.get("X-Relay-Admin-Page-Size").empty());
  // A cached section: a miss, then a hit within its lifetime.
  Answer s1 = get("/console/api/sync");
  ASSERT_EQ(s1.status, 200) << s1.body;
  EXPECT_EQ(s1.headers.get("X-Relay-Cache"), "miss");
  Answer s2 = get("/console/api/sync");
  EXPECT_EQ(s2.headers.get("X-Relay-Cache"), "hit");
  EXPECT_EQ(member(member(parseBody(s2), "cache"), "status").as_string(), "hit");
  // A malformed hash is the caller's error.
  Answer bad = get("/console/api/transactions/not-a-hash");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

// A body with its "cache" member taken out.
std::string withoutCacheNote(std::string body) {
  // Works on the text so that the remainder can be compared byte for byte. It stops at the first
  // closing brace, so the cache object must hold no nested object. The comma after it goes too:
  // {"cache":{"status":"hit"},"ok":true} becomes {"ok":true}.
  const auto at = body.find("\"cache\":{");
  if (at == std::string::npos) return body;
  auto end = body.find('}', at) + 1;
  if (end < body.size() && body[end] == ',') ++end;
  body.erase(at, end - at);
  return body;
}

// Repeating the hit three times shows that serving the stored answer does not alter it, for
// instance by adding a second cache note to the body.
TEST_F(ConsoleAPI, AHitIsTheFirstAnswerWithItsOwnCacheNote) {
  Answer miss = get("/console/api/stats-raw");
  ASSERT_EQ(miss.status, 200) << miss.body;
  ASSERT_EQ(miss.headers.get("X-Relay-Cache"), "miss");
  for (int i = 0; i < 3; ++i) {
    Answer hit = get("/console/api/stats-raw");
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.headers.get("X-Relay-Cache"), "hit");
    EXPECT_EQ(hit.headers.get("Content-Type"), miss.headers.get("Content-Type"));
    EXPECT_EQ(member(member(parseBody(hit), "cache"), "status").as_string(), "hit");
    EXPECT_EQ(withoutCacheNote(hit.body), withoutCacheNote(miss.body));
  }
  // The answer is at hand, but a tampered cookie is still no session.
  Headers tampered = cookie_;
  // The attributes were cut off earlier, so this is the last character of the session value.
  // Swapping A for B, or anything else for A, guarantees a change while the length stays the same.
  char& last = tampered[0].second.back();
  last = last == 'A' ? 'B' : 'A';
  Answer denied = fx_.node().request("GET", "/console/api/stats-raw", "", tampered);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(errorCode(parseBody(denied)), "ADMIN_AUTH_REQUIRED");
}

// The three refusals show the order of the guards: no cookie gives 401, a cookie without the CSRF
// token 403, and only a request that passes both learns with 405 that the console is read-only.
TEST_F(ConsoleAPI, GuardsAndErrors) {
  Answer none = fx_.node().request("GET", "/console/api/transactions");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(errorCode(parseBody(none)), "ADMIN_AUTH_REQUIRED");
  EXPECT_EQ(none.headers.get("X-Meshd-Pool-Class"), "admin");
  Answer noCSRF = fx_.node().request("POST", "/console/api/wallets", "{}", cookie_);
  EXPECT_EQ(noCSRF.status, 403);
  EXPECT_EQ(errorCode(parseBody(noCSRF)), "ADMIN_CSRF_INVALID");
  Headers withCSRF = cookie_;
  withCSRF.emplace_back("X-Orvek-Admin-CSRF", csrf_);
  Answer ro = fx_.node().request("POST", "/console/api/wallets", "{}", withCSRF);
  EXPECT_EQ(ro.status, 405);
  EXPECT_EQ(errorCode(parseBody(ro)), "ADMIN_READ_ONLY");

  Answer foo = get("/console/api/Foo");
  EXPECT_EQ(foo.status, 404);
  Json fb = parseBody(foo);
  // The section comes back in lower case, so Foo was folded before the lookup failed. Even this
  // error answer carries the session decorations.
  EXPECT_EQ(member(fb, "section").as_string(), "foo");
  EXPECT_EQ(errorCode(fb), "ADMIN_SECTION_NOT_FOUND");
  EXPECT_EQ(member(member(fb, "error"), "request_id").as_string(), foo.headers.get("X-Relay-Request-Id"));
  EXPECT_FALSE(member(member(fb, "error"), "retryable").as_bool());
  expectDecorated(fb);

  Json settings = parseBody(get("/console/api/settings"));
  EXPECT_EQ(member(settings, "section").as_string(), "system-chain");
  EXPECT_TRUE(member(settings, "system_chain").is_object());
  EXPECT_FALSE(member(member(settings, "safe_flags"), "admin_mutations_enabled").as_bool());

  // Sent without cookie or CSRF token and still answered with 200, so a browser with an expired
  // session can log out. Max-Age=0 makes it drop the cookie.
  Answer logout = fx_.node().request("POST", "/console/api/auth/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_NE(logout.headers.get("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(ConsoleAPI, OperationalSections) {
  // An empty code marks a row that must succeed. The section is checked on both kinds of row, so
  // an error has to name its section too, and hosts and servers must both report storage.
  struct Case {
    const char* path;
    int status;
    const char* section;
    const char* code;  // of an error answer
  } cases[] = {
      {"/console/api/rewards", 200, "rewards", ""},
      {"/console/api/billing?limit=0", 200, "billing", ""},
      {"/console/api/payouts?day=2026-01-31", 200, "payouts", ""},
      {"/console/api/payouts?day=yesterday", 400, "payouts", "DAY_INVALID"},
      {"/console/api/billing?day=2026-02-30", 400, "billing", "DAY_INVALID"},
      {"/console/api/hosts", 200, "storage", ""},
      {"/console/api/servers", 200, "storage", ""},
      {"/console/api/markets/%20", 200, "markets", ""},
      {"/console/api/markets/nope", 404, "markets", "MARKET_READ_FAILED"},
      {"/console/api/dsr/0", 400, "dsr", "DSR_ID_INVALID"},
      {"/console/api/dsr/abc", 400, "dsr", "DSR_ID_INVALID"},
      {"/console/api/stats-raw", 200, "stats", ""},
      {"/console/api/network-raw", 200, "nodes", ""},
  };
  // Among the rows, 2026-02-30 has the right shape but is no calendar day and must be refused like
  // plain words. The blank market name answers 200, while an unknown one is a 404.
  for (const auto& c : cases) {
    Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    Json b = parseBody(a);
    EXPECT_EQ(member(b, "section").as_string(), c.section) << c.path;
    if (*c.code) {
      EXPECT_EQ(errorCode(b), c.code) << c.path;
    } else {
      EXPECT_TRUE(member(b, "ok").as_bool()) << c.path;
    }
  }
  Json payouts = parseBody(get("/console/api/payouts"));
  EXPECT_EQ(platform::json::default_text(member(payouts, "count")), "0");
  EXPECT_EQ(member(member(payouts, "mutations"), "actions").size(), 4u);
}

TEST_F(ConsoleAPI, ServicesEmbedTheirAgents) {
  meshd_test::AppDatabase db(fx_.url());
  db.exec(
      "INSERT INTO service_registry_services (service_uid, service_id, owner_wallet_id, owner_pubkey, name,"
      " current_version, api_profile) VALUES ('uid-1', 'svc-one', 'w1', 'pk', 'One', '1.0', 'http-json')");
  // The metadata carries a password key to be masked and a note with markup in it. The row refers
  // to the service inserted above by its service_uid, so the two inserts keep this order.
  db.exec(
      "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id, "
      "agent_pubkey,"
      " domain, base_url, health_url, version, api_profile, metadata) VALUES ('agent-1', 'uid-1', 'svc-one', "
      "'w2',"
      " 'apk', 'a.example', 'https://a.example', 'https://a.example/health', '1.0', 'http-json',"
      " '{\"password\": \"hunter2\", \"note\": \"<img src=x>\"}')");
  Answer a = get("/console/api/services-raw");
  ASSERT_EQ(a.status, 200) << a.body;
  Json b = parseBody(a);
  EXPECT_EQ(member(b, "section").as_string(), "services");
  ASSERT_EQ(member(b, "agents").size(), 1u);
  // A reference into b, which has to stay alive and unchanged while agent is used. The size
  // assertion before it makes index 0 valid.
  const Json& agent = member(b, "agents").as_array()[0];
  EXPECT_EQ(member(agent, "agent_id").as_string(), "agent-1");
  EXPECT_EQ(member(member(agent, "metadata"), "password").as_string(), "[redacted]");
  EXPECT_EQ(member(b, "services").size(), 1u);
  Json agents = parseBody(get("/console/api/services-raw/agents"));
  EXPECT_EQ(member(agents, "agents").size(), 1u);
  EXPECT_EQ(member(member(agents, "mutations"), "actions").size(), 4u);
}

TEST_F(ConsoleAPI, Pages) {
  Answer redirect = fx_.node().request("GET", "/console");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get("Location"), "/console/");
  for (auto path : {"/", "/console/", "/console/wallets/abc"}) {
    // With the session cookie, every path serves the console page, recognised by its logout text.
    Answer page = fx_.node().request("GET", path, "", cookie_);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("Выход"), std::string::npos) << path;
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    // The same path without a cookie gives the login form with 200, unlike the 403 of a node that
    // has no credential configured. The local variable hides the login function inside this loop.
    Answer login = fx_.node().request("GET", path);
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("Вход в админ-панель"), std::string::npos) << path;
  }
}

}  // namespace
