// The session cookie, the CSRF check, the client address behind proxies, the
// in-memory throttle on a moved clock, and the section naming of the router.
#include "meshd/console/routes/operator_login.h"

#include <gtest/gtest.h>

#include <thread>

#include "meshd/console/console.h"
#include "meshd/console/routes/console_routes.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/routes/section_router.h"
#include "meshd/console/state.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/timefmt.h"
#include "platform/json/reader.h"

namespace meshd::console {
namespace {

using frame::test_support::EnvGuard;
using frame::test_support::FakeWriter;

// Another cookie goes first in the header, so a check passes only if it finds the admin cookie by
// its name and does not take the header as one value.
platform::http::Request withCookie(const std::string& value) {
  platform::http::Request r;
  r.method = "GET";
  r.headers.set("Cookie", "other=1; " + std::string(kAdminCookieName) + "=" + value);
  return r;
}

// Builds a cookie value by hand: the base64url payload, a dot, then the signature over the plain
// payload, not over its encoded text. With padded set, the "=" is added after encoding while the
// signature stays right, so such a cookie can be refused for its form alone.
std::string cookieValue(const std::string& key, const std::string& payload, bool padded = false) {
  std::string p = frame::encodeBase64URLRaw(payload);
  if (padded) p += "=";
  return p + "." + adminSignSession(key, payload);
}

// Both settings are unset first, so the lifetime and the attributes checked here are the defaults
// and not those of the machine that runs the test.
TEST(ConsoleSession, IssuedCookieVerifiesAndCarriesItsAttributes) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_COOKIE_SECURE");
  env.unset("RELAY_ADMIN_SESSION_TTL_SECONDS");
  FakeWriter w;
  platform::http::Request req;
  auto s = adminIssueSession(w, req, "key-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CSRF.size(), 32u);
  // The default lifetime is 28800 seconds, which is 8 hours. The tolerance of 2 covers a clock
  // that ticks between issuing the session and reading the time here.
  EXPECT_NEAR(static_cast<double>(s->ExpiresAt - frame::unixNow()), 28800, 2);
  const std::string cookie = w.headers().get("Set-Cookie");
  for (auto part : {"Path=/", "Max-Age=28800", "HttpOnly", "SameSite=Strict", "GMT"})
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  // With no setting and no forwarded protocol on the request, the cookie must go out without the
  // Secure attribute.
  EXPECT_EQ(cookie.find("Secure;"), std::string::npos) << cookie;
  // Cuts the value out of the header. The name has 17 characters, so the value starts at index 18,
  // past the "=", and its length is the position of the first ";" less those 18.
  const std::string value =
      cookie.substr(kAdminCookieName.size() + 1, cookie.find(';') - kAdminCookieName.size() - 1);
  auto back = adminVerifySessionWithKey(withCookie(value), "key-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CSRF, s->CSRF);
  // The same cookie under another key is no session. This is what lets a changed credential end
  // the sessions issued before it.
  EXPECT_FALSE(adminVerifySessionWithKey(withCookie(value), "key-2"));
}

TEST(ConsoleSession, TamperedCookiesAreNoSession) {
  const std::string key = "signing-key";
  const std::string later = std::to_string(frame::unixNow() + 3600);
  const std::string now = std::to_string(frame::unixNow());
  const std::string csrf = "abcdefghijklmnopqrstuvwxyz012345";
  std::string good = cookieValue(key, "v1|" + later + "|" + csrf);
  std::string flipped = good;
  // The replacement differs from the old character in either case: an 'A' becomes 'B', anything
  // else becomes 'A'. Writing a fixed letter would now and then leave the signature intact and the
  // case would fail by chance.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The payload cases carry a right signature over their own bad payload, so they are refused for
  // the named defect and not for the signature. "expiry is now" fixes the boundary: a session is
  // already over in the second it expires. A CSRF part of 15 characters is too short, while the
  // usual 32 pass.
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  } cases[] = {
      {"good", good, true},
      {"padded payload", cookieValue(key, "v1|" + later + "|" + csrf, true), false},
      {"signature one character off", flipped, false},
      {"expiry is now", cookieValue(key, "v1|" + now + "|" + csrf), false},
      {"csrf of 15 characters", cookieValue(key, "v1|" + later + "|" + csrf.substr(0, 15)), false},
      {"other version", cookieValue(key, "v2|" + later + "|" + csrf), false},
      {"four parts", cookieValue(key, "v1|" + later + "|" + csrf + "|x"), false},
      {"expiry not a number", cookieValue(key, "v1|soon|" + csrf), false},
      {"no signature", frame::encodeBase64URLRaw("v1|" + later + "|" + csrf) + ".", false},
      {"no dot", frame::encodeBase64URLRaw("v1|" + later + "|" + csrf), false},
      {"signed with another key", cookieValue("other", "v1|" + later + "|" + csrf), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adminVerifySessionWithKey(withCookie(c.value), key).has_value(), c.valid) << c.name;
  platform::http::Request none;
  EXPECT_FALSE(adminVerifySessionWithKey(none, key));
  // The node's remembered verdicts answer alike, before and after the good
  // cookie was remembered.
  frame::App app;
  app.console = newState();
  // The first round meets an empty verdict store and the second one that already knows the good
  // cookie. Both must give the answers of the plain check above.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases)
      EXPECT_EQ(adminVerifySessionWithKey(app, withCookie(c.value), key).has_value(), c.valid) << c.name;
    // A remembered verdict belongs to the key it was reached under, so the good cookie shown with
    // another key must not profit from it.
    EXPECT_FALSE(adminVerifySessionWithKey(app, withCookie(good), "another-key"));
    EXPECT_FALSE(adminVerifySessionWithKey(app, none, key));
  }
  // Refusals leave no entry behind. Over the two rounds there are 24 refused checks and 2 accepted
  // ones, and the store ends with the single entry of the good cookie.
  EXPECT_EQ(app.console->sessionVerdicts.size(), 1u);
}

TEST(ConsoleSession, ARememberedVerdictStillEndsAtItsExpiry) {
  using namespace std::chrono_literals;
  frame::App app;
  app.console = newState();
  const std::string key = "signing-key";
  const std::string csrf = "abcdefghijklmnopqrstuvwxyz012345";
  // Two seconds leave time for the two checks below to run before the expiry and still keep the
  // wait short.
  const int64_t soon = frame::unixNow() + 2;
  const std::string brief = cookieValue(key, "v1|" + std::to_string(soon) + "|" + csrf);
  ASSERT_TRUE(adminVerifySessionWithKey(app, withCookie(brief), key));
  // The second check can be answered from the verdict that the first one stored, which is the case
  // whose expiry matters below.
  ASSERT_TRUE(adminVerifySessionWithKey(app, withCookie(brief), key));
  while (frame::unixNow() < soon) std::this_thread::sleep_for(20ms);
  // The expiry has to be compared again on a remembered verdict. Otherwise a cookie seen once
  // would stay valid for as long as its entry lived.
  EXPECT_FALSE(adminVerifySessionWithKey(app, withCookie(brief), key));
  // Bounded, however many sessions are shown.
  const std::string later = std::to_string(frame::unixNow() + 3600);
  // The appended number makes each CSRF part, and so each cookie, distinct. That shows five more
  // sessions than the store may hold, and every one must still verify although the store cannot
  // keep them all.
  for (std::size_t i = 0; i < kSessionVerdictMaxEntries + 5; ++i)
    EXPECT_TRUE(adminVerifySessionWithKey(
        app, withCookie(cookieValue(key, "v1|" + later + "|" + csrf + std::to_string(i))), key));
  EXPECT_LE(app.console->sessionVerdicts.size(), kSessionVerdictMaxEntries);
}

// GET, HEAD and OPTIONS pass without a token; POST and DELETE need one. A blank primary header
// counts as absent, so the fallback is used, but a wrong primary is final even when the fallback
// holds the right token.
TEST(ConsoleSession, CSRFHeaders) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  struct Case {
    std::string method;
    std::string primary;
    std::string fallback;
    bool valid;
  } cases[] = {
      {"GET", "", "", true},     {"HEAD", "", "", true},          {"OPTIONS", "", "", true},
      {"POST", "", "", false},   {"POST", "", token, true},       {"POST", " ", token, true},
      {"POST", token, "", true}, {"POST", "wrong", token, false}, {"DELETE", token.substr(1), "", false},
  };
  for (const auto& c : cases) {
    platform::http::Request r;
    r.method = c.method;
    // An empty string in the table means that the header is not sent at all, which differs from
    // the " " case, where it is sent but blank.
    if (!c.primary.empty()) r.headers.set("X-Orvek-Admin-CSRF", c.primary);
    if (!c.fallback.empty()) r.headers.set("X-CSRF-Token", c.fallback);
    EXPECT_EQ(adminCSRFValid(r, token), c.valid) << c.method << " " << c.primary << "/" << c.fallback;
  }
}

// Without a setting the forwarded protocol decides, in any letter case. A setting goes before it:
// "off" wins over https, and a word that is no switch, such as "maybe", still turns Secure on.
TEST(ConsoleSession, CookieSecureSwitch) {
  EnvGuard env;
  struct Case {
    const char* setting;
    const char* proto;
    bool secure;
  } cases[] = {
      {"", "", false}, {"", "HTTPS", true}, {"maybe", "", true}, {"off", "https", false}, {"1", "", true}};
  for (const auto& c : cases) {
    if (*c.setting)
      env.set("RELAY_ADMIN_COOKIE_SECURE", c.setting);
    else
      env.unset("RELAY_ADMIN_COOKIE_SECURE");
    platform::http::Request r;
    if (*c.proto) r.headers.set("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(adminCookieSecure(r), c.secure) << c.setting << " " << c.proto;
  }
}

TEST(ConsoleThrottle, ClientAddressOnlyFromTrustedProxies) {
  EnvGuard env;
  struct Case {
    const char* trusted;
    const char* peer;
    bool socket;
    const char* xff;
    const char* realIP;
    const char* want;
  } cases[] = {
      {"", "127.0.0.1", false, "203.0.113.9, 10.0.0.1", "", "10.0.0.1"},
      {"", "127.0.0.1", false, "203.0.113.9", "", "203.0.113.9"},
      {"", "127.0.0.1", false, "203.0.113.9, 127.0.0.1", "", "203.0.113.9"},
      {"", "198.51.100.4", false, "203.0.113.9", "1.2.3.4", "198.51.100.4"},
      {"", "::1", false, "", "", "::1"},
      {"", "", true, "203.0.113.7", "", "203.0.113.7"},
      {"", "", true, "", "192.0.2.8", "192.0.2.8"},
      {"192.0.2.1", "127.0.0.1", false, "203.0.113.9", "", "127.0.0.1"},
      {"192.0.2.1,10.0.0.1", "192.0.2.1", false, "203.0.113.9, 10.0.0.1", "", "203.0.113.9"},
  };
  for (const auto& c : cases) {
    if (*c.trusted)
      env.set("RELAY_ADMIN_TRUSTED_PROXIES", c.trusted);
    else
      env.unset("RELAY_ADMIN_TRUSTED_PROXIES");
    platform::http::Request r;
    // No real connection fills these fields, so the loopback flag is derived from the address
    // here. A local socket has no peer address, which is why those two rows leave it empty.
    r.remote.ip = c.peer;
    r.remote.local_socket = c.socket;
    r.remote.loopback = platform::http::is_loopback_ip(c.peer);
    if (*c.xff) r.headers.set("X-Forwarded-For", c.xff);
    if (*c.realIP) r.headers.set("X-Real-IP", c.realIP);
    EXPECT_EQ(adminClientIP(r), c.want) << c.trusted << " " << c.peer << " " << c.xff;
  }
}

TEST(ConsoleThrottle, MemoryCountOnAMovedClock) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_THROTTLE_WINDOW_SECONDS");
  frame::App app;
  app.console = newState();
  auto now = ThrottleClock::now();
  // The lambda holds the local variable by reference, so adding to now moves the throttle's clock
  // without waiting. The variable has to outlive the calls made through it.
  app.console->throttleNow = [&] { return now; };
  const platform::Context ctx;
  // Five attempts go on and the sixth is refused. The App has no database, so the count is kept in
  // the console state.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.9"), "") << i;
  EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.9"), kThrottleMessage);
  EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.10"), "");  // another address counts apart
  // The default window is 900 seconds and its end is inclusive: at exactly 900 the address is
  // still refused, at 901 it may try again. The refusals in between do not prolong the wait.
  now += std::chrono::seconds(900);
  EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.9"), kThrottleMessage);  // not yet past the window
  now += std::chrono::seconds(1);
  EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.9"), "");
  // The attempt just above has already been counted in the new window. Without the clearing, the
  // fifth pass of the next loop would be the sixth attempt and be refused.
  adminClearFailures(app, ctx, "203.0.113.9");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(adminThrottleReserve(app, ctx, "203.0.113.9"), "") << i;
  // Bounded: a flood of addresses never grows the table past its limit.
  for (std::size_t i = 0; i < kThrottleMemoryMaxEntries + 50; ++i)
    adminThrottleReserve(app, ctx, "2001:db8::" + std::to_string(i));
  EXPECT_LE(app.console->throttle.size(), kThrottleMemoryMaxEntries);
}

TEST(ConsoleSession, SigningKeyFollowsTheCredentialWithoutADatabase) {
  EnvGuard env;
  env.unset("RELAY_ADMIN_TOKEN_FILE");
  env.unset("ADMIN_DEFAULT_PASSWORD");
  frame::App app;
  app.console = newState();
  const platform::Context ctx;
  env.set("RELAY_ADMIN_TOKEN", "123456789012345");  // 15 characters: ignored
  // A token that is too short counts as not configured, which gives an empty key as a value and
  // not an error.
  EXPECT_EQ(adminSessionSecret(app, ctx).value(), "");
  env.set("RELAY_ADMIN_TOKEN", "1234567890123456");
  const std::string a = adminSessionSecret(app, ctx).value();
  EXPECT_EQ(a.size(), 64u);
  // The key is derived from the token and must not contain it in readable form.
  EXPECT_EQ(a.find("1234567890123456"), std::string::npos);
  // The candidate is trimmed before it is compared, so spaces pasted along with the token do no
  // harm.
  EXPECT_TRUE(adminPasswordMatches(app, ctx, " 1234567890123456 ").value());
  env.set("RELAY_ADMIN_TOKEN", "abcdefghijklmnop");
  const std::string b = adminSessionSecret(app, ctx).value();
  EXPECT_NE(b, a);
  FakeWriter w;
  auto issued = adminIssueSession(w, platform::http::Request{}, b);
  ASSERT_TRUE(issued);
  const std::string setCookie = w.headers().get("Set-Cookie");
  const auto req =
      withCookie(setCookie.substr(setCookie.find('=') + 1, setCookie.find(';') - setCookie.find('=') - 1));
  EXPECT_TRUE(adminVerifySession(app, ctx, req));
  // Back to the first token: its key again, and the other's sessions end.
  env.set("RELAY_ADMIN_TOKEN", "1234567890123456");
  // The same token gives the same key again because the node's random session key stays in the
  // App's state. The cookie issued under the other token stops verifying at once.
  EXPECT_EQ(adminSessionSecret(app, ctx).value(), a);
  EXPECT_EQ(adminSessionSecretAtHand(app), a);
  EXPECT_FALSE(adminVerifySession(app, ctx, req));
  env.set("RELAY_ADMIN_TOKEN", "abcdefghijklmnop");
  env.unset("RELAY_ADMIN_TOKEN");
  env.set("RELAY_ADMIN_TOKEN_FILE", "/nonexistent/token");
  // A token file that cannot be read is treated like a missing token: the key is empty and no
  // error is returned.
  EXPECT_EQ(adminSessionSecret(app, ctx).value(), "");
  // With no operator token in force, the default password becomes the credential and gives a key
  // of its own.
  env.set("ADMIN_DEFAULT_PASSWORD", "first-password");
  EXPECT_FALSE(adminSessionSecret(app, ctx).value().empty());
  EXPECT_TRUE(adminPasswordMatches(app, ctx, "first-password").value());
  EXPECT_FALSE(adminPasswordMatches(app, ctx, "first-passwordx").value());
}

TEST(ConsoleSession, AnAnswerReservedAheadCarriesTheSessionItWasCheckedWith) {
  using namespace std::chrono_literals;
  EnvGuard env;
  env.unset("RELAY_ADMIN_TOKEN_FILE");
  env.unset("RELAY_ADMIN_CACHE_MAX_ENTRIES");
  env.set("RELAY_ADMIN_TOKEN", "reservation-operator-token");
  frame::App app;
  app.console = newState();
  auto key = adminSessionSecret(app, platform::Context());
  ASSERT_TRUE(key && !key->empty());
  FakeWriter issuer;
  auto issued = adminIssueSession(issuer, platform::http::Request{}, *key);
  ASSERT_TRUE(issued);
  const std::string setCookie = issuer.headers().get("Set-Cookie");
  const std::string value =
      setCookie.substr(setCookie.find('=') + 1, setCookie.find(';') - setCookie.find('=') - 1);
  auto request = [](const std::string& cookie) {
    platform::http::Request r = withCookie(cookie);
    r.path = "/console/api/stats-raw";
    return r;
  };
  // Fills the cache for this path, so the reservations below have a kept answer to take. The
  // callback's body carries just "ok"; the session fields must come from the later request.
  adminCachedRead(app, request(value), "stats-raw", 30s, [] {
    return SectionAnswer{Json::obj({{"ok", Json(true)}}), 200};
  });
  std::string tampered = value;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  std::any none;
  EXPECT_FALSE(reserveAdminCachedAnswer(app, request(tampered), none));
  // A refused reservation must leave the caller's slot untouched, since a filled one would be
  // taken for an answer.
  EXPECT_FALSE(none.has_value());

  auto req = request(value);
  auto pass = std::make_shared<frame::InlinePass>();
  // The answer is reserved into the pass first and the pass is then hung on the request, where
  // adminReservedHitOf and the handler find it.
  ASSERT_TRUE(reserveAdminCachedAnswer(app, req, pass->answer));
  req.inline_state = pass;
  const adminReservedHit* reserved = adminReservedHitOf(req);
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->csrf, issued->CSRF);
  EXPECT_EQ(reserved->sessionExpiresAt, issued->ExpiresAt);
  FakeWriter w;
  // The handler answers from the reservation: the CSRF token and the expiry in the body are those
  // of the session checked when reserving. The reservation holds the expiry in Unix seconds, the
  // body as RFC 3339 text.
  handleAdminAPIRequest(app, w, req, std::chrono::steady_clock::now());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent.get("X-Meshd-Pool-Class"), "admin");
  EXPECT_EQ(w.sent.get("X-Relay-Cache"), "hit");
  auto body = platform::json::parse(w.body);
  ASSERT_TRUE(body) << w.body;
  EXPECT_EQ((*body)["csrf"].as_string(), issued->CSRF);
  EXPECT_EQ((*body)["session_expires_at"].as_string(), frame::unixRFC3339(issued->ExpiresAt));
  EXPECT_EQ((*body)["cache"]["status"].as_string(), "hit");
  EXPECT_TRUE((*body)["ok"].as_bool());
}

TEST(ConsoleSession, BcryptAndTheLegacyVerdict) {
  EnvGuard env;
  env.set("RELAY_ADMIN_LEGACY_DEFAULT_PASSWORD", "old-default");
  frame::App app;
  app.console = newState();
  auto legacy = adminBcryptHash("old-default");
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->starts_with("$2b$10$"));
  EXPECT_TRUE(adminBcryptMatches("old-default", *legacy));
  EXPECT_FALSE(adminBcryptMatches("other", *legacy));
  EXPECT_TRUE(adminStoredPasswordIsLegacyDefault(app, *legacy));
  // A bcrypt comparison is slow by design, so the verdict on a hash is kept and the second
  // question about the same hash needs no new one.
  EXPECT_EQ(app.console->legacyVerdicts.size(), 1u);
  EXPECT_TRUE(adminStoredPasswordIsLegacyDefault(app, *legacy));  // from the kept verdict
  EXPECT_FALSE(adminStoredPasswordIsLegacyDefault(app, ""));
  EXPECT_FALSE(adminStoredPasswordIsLegacyDefault(app, *adminBcryptHash("fresh")));
}

// Outer slashes are dropped, but an empty segment inside stays, so "/wallets//x" has three
// segments. The name is trimmed, lower-cased and mapped through aliases such as "relays" to
// "nodes", while later segments keep their case because they are identifiers.
TEST(ConsoleRouter, SectionNamesAndMetricLabels) {
  struct Case {
    const char* sub;
    const char* name;
    std::size_t segments;
  } cases[] = {{"/", "dashboard", 1},
               {"", "dashboard", 1},
               {"//dashboard//", "dashboard", 1},
               {"/overview", "dashboard", 1},
               {"/WALLETS", "wallets", 1},
               {"/ wallets/ABC", "wallets", 2},
               {"/wallets//x", "wallets", 3},
               {"/relays", "nodes", 1},
               {"/stats", "load", 1},
               {"/Foo", "foo", 1}};
  for (const auto& c : cases) {
    auto p = consoleNameSection(c.sub);
    EXPECT_EQ(p.name, c.name) << c.sub;
    EXPECT_EQ(p.segments.size(), c.segments) << c.sub;
  }
  EXPECT_EQ(consoleNameSection("/wallets/ABC").segments[1], "ABC");
  EXPECT_EQ(consoleNameSection("/wallets//x").segments[1], "");
  // The metric label is stricter than the section name: "Wallets" is routed as a section but
  // labelled "unknown". The identifier after the section is left out, so single transactions do
  // not get labels of their own.
  EXPECT_EQ(adminAPIMetricLabel("/console/api"), "dashboard");
  EXPECT_EQ(adminAPIMetricLabel("/console/api/"), "dashboard");
  EXPECT_EQ(adminAPIMetricLabel("/console/api/storage"), "unknown");
  EXPECT_EQ(adminAPIMetricLabel("/console/api/transactions/abc"), "transactions");
  EXPECT_EQ(adminAPIMetricLabel("/console/api/Wallets"), "unknown");
}

TEST(ConsoleRouter, ListPayloadPageSize) {
  struct Case {
    Json per;
    const char* want;
  } cases[] = {{Json("0"), "100"},   {Json("-5"), "100"},    {Json("abc"), "100"}, {Json(), "100"},
               {Json("251"), "250"}, {Json("10000"), "250"}, {Json("250"), "250"}, {Json(" 50 "), "50"}};
  for (const auto& c : cases) {
    Json q = Json::obj({{"page", Json("2")}});
    // A null row leaves per_page out of the query altogether, which must give the same 100 as an
    // unusable value.
    if (!c.per.is_null()) q["per_page"] = c.per;
    Json out = adminExplorerListPayload(q);
    EXPECT_EQ(out["per_page"].as_string(), c.want);
    EXPECT_EQ(out["page"].as_string(), "2");
  }
}

}  // namespace
}  // namespace meshd::console

namespace meshd::console {
namespace {

TEST(ConsoleRawSections, DashboardAndFlagsWithoutADatabase) {
  EnvGuard env;
  env.set("RELAY_BILLING_MUTATIONS_ENABLED", "enabled");  // not a switch word: the default
  env.set("RELAY_AVAILABILITY_MUTATIONS_ENABLED", " YES ");
  frame::App app;
  app.console = newState();
  platform::http::Request req;
  Json d = adminDashboard(app, req);
  EXPECT_EQ(d["section"].as_string(), "dashboard");
  EXPECT_EQ(d["database"], Json::obj({{"configured", Json(false)}, {"ok", Json(false)}}));
  // Without a database the keys are missing rather than zero, so a reader can tell "not counted"
  // from "none".
  EXPECT_FALSE(d.contains("counts"));
  EXPECT_FALSE(d.contains("daily"));
  EXPECT_EQ(d["links"]["docs"].as_string(), "/docs/");
  EXPECT_EQ(d["runtime"]["service"].as_string(), "relay");
  Json flags = adminSafeFlags(app);
  EXPECT_EQ(flags.size(), 11u);
  EXPECT_FALSE(flags["billing_mutations_enabled"].as_bool());
  EXPECT_TRUE(flags["availability_mutations_enabled"].as_bool());
  EXPECT_TRUE(flags["relay_sync_event_apply_enabled"].as_bool());
  EXPECT_FALSE(flags["payout_execution_from_ui_enabled"].as_bool());
  // The flags are read from the environment on each call, so a switched variable shows at once on
  // the same App.
  env.set("RELAY_AVAILABILITY_MUTATIONS_ENABLED", "off");
  EXPECT_FALSE(adminSafeFlags(app)["availability_mutations_enabled"].as_bool());
  Json counts = adminCounts(app, platform::Context(), {"ttx", "wallet_balance_cache", "Bad-Name"});
  EXPECT_EQ(counts["ttx"].as_int(), 0);
  EXPECT_EQ(counts["Bad-Name"].as_int(), 0);
  // Sections that need the database say so.
  for (auto [fn, code] : {std::pair{&adminStorage, "DATABASE_NOT_CONFIGURED"},
                          std::pair{&adminRewards, "AVAILABILITY_STORE_UNAVAILABLE"},
                          std::pair{&adminBilling, "AVAILABILITY_STORE_UNAVAILABLE"},
                          std::pair{&adminPayouts, "AVAILABILITY_STORE_UNAVAILABLE"}}) {
    auto [body, status] = fn(app, req, Json::object());
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body["error"]["code"].as_string(), code);
  }
  // One segment asks for the wallet list, but the database check comes before the path is looked
  // at.
  auto [wallets, ws] = adminWallets(app, req, {"wallets"}, Json::object());
  EXPECT_EQ(ws, 503);
  EXPECT_EQ(wallets["error"]["message"].as_string(), "database is required for this admin section");
  Json sync = adminSync(app, req, Json::object());
  // The sync section differs from those above: it still answers without a database and shows the
  // gap as a null checksum.
  EXPECT_TRUE(sync["checksum"].is_null());
  EXPECT_EQ(sync["schema"].as_string(), "orvek.relay.admin.sync.v1");
}

}  // namespace
}  // namespace meshd::console
