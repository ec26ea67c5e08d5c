// The faucet status record from its facts, the console's status word, and the
// cache: one entry per node whatever Host the requests name, reused while
// fresh without running the tool again.
#include "meshd/wallets/finance/faucet_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::wallets {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

// Used both as the local wallet in the facts and in the policies' issuer lists, so a case is
// authorized exactly when its policy lists this id.
const std::string kFaucet(32, 'F');

// Builds facts in the shape faucetStatusFacts returns, so the record can be tested without a
// database or a tool. The policy must be valid JSON, since the parse result is dereferenced
// unchecked. The decimal balance is derived from the units, so the two agree, and null units make
// both null.
Json facts(const std::string& policy, const Json& wallet, const Json& units, bool certifiedReady) {
  return Json::obj(
      {{"policy", *platform::json::parse(policy)},
       {"config_epoch", 7},
       {"config_hash", "h7"},
       {"local_wallet_id", wallet},
       {"local_balance_units", units},
       {"local_balance", units.is_null() ? Json() : Json(frame::formatUnitsToDecimal9(units.as_string()))},
       {"grants_24h", 0},
       {"failed_grants_24h", 0},
       {"last_grant_at", Json()},
       {"certified_ready", certifiedReady}});
}

// Compares as JSON text, which keeps types apart: the text "7" would dump with quotes, the number
// 7 without, and an unset value as null. A failed dump gives "?", which matches no expectation
// here.
std::string field(const Json& record, std::string_view key) {
  return platform::json::dump(frame::member(record, key)).value_or("?");
}

// Goes through the verdicts and the precedence of reasons. The case without issuers and with "0"
// units fails two checks, authorization and balance, and must report the later one. Flags written
// as "yes", "false" or "False" check that policy texts are read as booleans.
TEST(FaucetStatusRecord, VerdictsAndTheirLastFailingCheck) {
  const std::string issuer = R"("issuers": [{"wallet_id": ")" + kFaucet + R"("}])";
  struct Case {
    std::string policy;
    Json wallet, units;
    bool certified;
    const char* status;
    const char* lastError;  // JSON
    // Stated apart from the status, because the two are independent: a disabled faucet can list
    // this wallet, and an authorized one can be BROKEN for its balance.
    bool authorized;
  } cases[] = {
      {"{}", Json(), Json(), false, "BROKEN", R"("faucet_policy_missing")", false},
      {R"({"enabled": "false"})", Json(), Json(), false, "READ_ONLY", R"("faucet_policy_disabled")", false},
      {R"({"enabled": "yes", )" + issuer + "}", Json(kFaucet), Json("0"), false, "READ_ONLY",
       R"("faucet_policy_disabled")", true},
      {R"({"enabled": true, )" + issuer + "}", Json(kFaucet), Json("5"), true, "OK", "null", true},
      {R"({"enabled": true, )" + issuer + "}", Json(), Json(), true, "BROKEN",
       R"("faucet_signer_unavailable")", false},
      {R"({"enabled": true})", Json(kFaucet), Json("0"), true, "BROKEN", R"("faucet_balance_empty")", false},
      {R"({"enabled": true, )" + issuer + "}", Json(kFaucet), Json(), true, "BROKEN",
       R"("faucet_balance_unavailable")", true},
      {R"({"enabled": true, )" + issuer + "}", Json(kFaucet), Json("5"), false, "BROKEN",
       R"("certified_transfer_apply_not_enabled")", true},
      {R"({"enabled": true, "require_certified_apply": "yes", )" + issuer + "}", Json(kFaucet), Json("5"),
       false, "BROKEN", R"("certified_transfer_apply_not_enabled")", true},
      {R"({"enabled": true, "require_certified_apply": "False", )" + issuer + "}", Json(kFaucet), Json("5"),
       false, "OK", "null", true},
  };
  for (const auto& c : cases) {
    // The base URL is passed in normal form, with its trailing slash, as faucetStatusRecord
    // expects.
    Json r = faucetStatusRecord(facts(c.policy, c.wallet, c.units, c.certified), "https://relay-a.example/");
    EXPECT_EQ(field(r, "status"), "\"" + std::string(c.status) + "\"") << c.policy;
    // Only BROKEN clears ok, so a READ_ONLY faucet still counts as ok.
    EXPECT_EQ(field(r, "ok"), std::string(c.status) == "BROKEN" ? "false" : "true") << c.policy;
    EXPECT_EQ(field(r, "last_error"), c.lastError) << c.policy;
    EXPECT_EQ(field(r, "local_issuer_authorized"), c.authorized ? "true" : "false") << c.policy;
    EXPECT_EQ(field(r, "local_issuer_configured"), c.wallet.is_null() ? "false" : "true") << c.policy;
  }
}

// An empty policy must still give a full record: certified apply and one grant per wallet default
// to true, enabled to false, and the amount to the sign-up default in both forms.
TEST(FaucetStatusRecord, DefaultsAndIssuerRows) {
  Json r = faucetStatusRecord(facts("{}", Json(), Json(), false), "");
  EXPECT_EQ(field(r, "grant_amount"), "\"0.128256510\"");
  EXPECT_EQ(field(r, "require_certified_apply"), "true");
  EXPECT_EQ(field(r, "one_grant_per_wallet"), "true");
  EXPECT_EQ(field(r, "enabled"), "false");
  EXPECT_EQ(field(r, "last_grant_at"), "null");
  EXPECT_EQ(field(r, "grants_24h"), "0");
  EXPECT_EQ(field(r, "private_wallet_copied"), "false");
  EXPECT_EQ(field(r, "money_path"), "\"certified_ledger\"");
  EXPECT_EQ(field(r, "policy_config_epoch"), "7");
  EXPECT_EQ(field(r, "policy_config_hash"), "\"h7\"");
  EXPECT_EQ(field(r, "grant_amount_units"), "\"128256510\"");
  // Pins the number of fields in the answer, so adding or dropping one in faucetStatusRecord must
  // be matched here.
  EXPECT_EQ(r.size(), 22u);
  // The amount a grant pays, read as the grant reads it: units before the token text.
  struct Amount {
    const char* policy;
    const char* amount;
    const char* units;
  } amounts[] = {
      {R"({"grant_amount_units": "10000000000"})", "\"10.000000000\"", "\"10000000000\""},
      {R"({"grant_amount_units": "10000000000", "grant_amount": "3"})", "\"10.000000000\"",
       "\"10000000000\""},
      {R"({"grant_amount": "3.5"})", "\"3.5\"", "\"3500000000\""},
      {R"({"grant_amount_units": "0"})", "\"0.128256510\"", "null"},
  };
  // Units win over the token text: 10000000000 units beside "3" give 10.000000000. A token amount
  // alone keeps its text and gains units, 3.5 becoming 3500000000. Zero units make no grant, which
  // leaves the default text and null units.
  for (const auto& a : amounts) {
    Json got = faucetStatusRecord(facts(a.policy, Json(), Json(), false), "");
    EXPECT_EQ(field(got, "grant_amount"), a.amount) << a.policy;
    EXPECT_EQ(field(got, "grant_amount_units"), a.units) << a.policy;
  }

  // Three kinds of issuer entry: one that is not an object, one whose bare host and padded id must
  // be cleaned before they match, and one with its own status on another relay.
  Json rows = faucetStatusRecord(
      facts(
          R"({"enabled": "1", "grant_amount": " 2 ", "issuers": ["plain", {"wallet_id": " W ", "relay_base_url": "relay-a.example"}, {"status": "paused", "relay_base_url": "https://relay-b.example/"}]})",
          Json(), Json(), false),
      "https://relay-a.example/");
  EXPECT_EQ(field(rows, "grant_amount"), "\"2\"");
  // The expected text has the keys in alphabetical order, not in the order faucetPolicyIssuerRows
  // names them. The first row has an empty URL and must not be taken for the local relay.
  EXPECT_EQ(
      field(rows, "issuers"),
      R"([{"local_relay":false,"relay_base_url":"","status":"active","wallet_id":""},)"
      R"({"local_relay":true,"relay_base_url":"https://relay-a.example/","status":"active","wallet_id":"W"},)"
      R"({"local_relay":false,"relay_base_url":"https://relay-b.example/","status":"paused","wallet_id":""}])");
}

TEST(FaucetStatusRecord, ConsoleStatusWordAndLifetimes) {
  EXPECT_EQ(faucetStatusFromSnapshot(Json("ok")), "OK");
  EXPECT_EQ(faucetStatusFromSnapshot(Json()), "UNKNOWN");
  EXPECT_EQ(faucetStatusFromSnapshot(Json::obj({{"status", "read-only"}})), "READ_ONLY");
  frame::test_support::EnvGuard env;
  // Both variables are cleared so that the built-in lifetimes are what is measured, whatever the
  // environment of the test run.
  env.unset("RELAY_FAUCET_STATUS_CACHE_TTL");
  env.unset("RELAY_FAUCET_STATUS_ERROR_CACHE_TTL");
  EXPECT_EQ(faucetStatusCacheTTL("OK", ""), 30s);
  EXPECT_EQ(faucetStatusCacheTTL("READ_ONLY", "faucet_policy_disabled"), 30s);
  EXPECT_EQ(faucetStatusCacheTTL("BROKEN", "faucet_policy_missing"), 3s);
  EXPECT_EQ(faucetStatusCacheTTL("BROKEN", ""), 5s);
  // A negative duration is not accepted: the default for the case applies, here 3 s because a
  // reason is given.
  env.set("RELAY_FAUCET_STATUS_ERROR_CACHE_TTL", "-1s");
  EXPECT_EQ(faucetStatusCacheTTL("BROKEN", "x"), 3s);
}

TEST(FaucetStatusCache, OneEntryWhateverTheHostAndNoToolRunWhileFresh) {
  frame::test_support::EnvGuard env;
  // With no URL configured, the base URL comes from the Host header. That is the case in which
  // client-chosen hosts could fill the cache if the key used them.
  env.unset("RELAY_PUBLIC_URL");
  env.unset("APP_URL");
  env.unset("LOCAL_URL");
  // Both lifetimes are long, so whichever verdict the facts lead to, the entry cannot expire
  // during the loop.
  env.set("RELAY_FAUCET_STATUS_ERROR_CACHE_TTL", "60s");
  env.set("RELAY_FAUCET_STATUS_CACHE_TTL", "60s");
  frame::App app;
  test_support::connectWithState(app, "faucet_status_cache");
  std::atomic<int> runs{0};
  // Stands in for the tool: it counts its runs and fails. Facts gathered with a failing tool must
  // be cached like others, or each request would run it again.
  app.wallets->faucet.loadIdentity = [&](const platform::Context&) -> platform::Result<faucetIdentity> {
    ++runs;
    return platform::fail(platform::ErrorCode::Unavailable, "no tool here");
  };
  auto ctx = test_support::dbTestContext();
  for (int i = 0; i < 100; ++i) {
    platform::http::Request req;
    req.headers.set("Host", "host-" + std::to_string(i) + ".example");
    Json r = faucetStatusSnapshot(app, ctx, req);
    // The host differs in each answer although the facts are shared, which shows that the record
    // is derived per request and not replayed.
    EXPECT_EQ(field(r, "relay_base_url"), "\"http://host-" + std::to_string(i) + ".example/\"");
  }
  // One entry and one run after 100 requests from 100 hosts.
  EXPECT_EQ(app.adminCache.size(), 1u);
  EXPECT_EQ(runs.load(), 1);
  // A record is gathered again once its lifetime is over (another base URL,
  // so another entry).
  env.set("RELAY_PUBLIC_URL", "https://relay-z.example/");
  env.set("RELAY_FAUCET_STATUS_ERROR_CACHE_TTL", "50ms");
  env.set("RELAY_FAUCET_STATUS_CACHE_TTL", "50ms");
  platform::http::Request req;
  faucetStatusSnapshot(app, ctx, req);
  EXPECT_EQ(runs.load(), 2);
  // Well beyond the 50 ms lifetime, so the third gathering is due to expiry and not to a new key.
  std::this_thread::sleep_for(300ms);
  faucetStatusSnapshot(app, ctx, req);
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace meshd::wallets
