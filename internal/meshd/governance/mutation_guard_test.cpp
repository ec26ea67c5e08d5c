// The governance mutation guard and the forward to the primary: the mode
// table, the forwarding mark, the guard's answers over PostgreSQL with
// signatures made by lattix's library and checked by the lattix verifier, and
// the forward against a scripted primary.
#include "meshd/governance/mutation_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/governance_test_support.h"
#include "meshd/governance/state.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/wallets.h"
#include "platform/http/test_util.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::governance {
namespace {

using frame::test_support::FakeWriter;
using test_support::Signer;

// The path that signedBody signs for and request() sends by default; the two must agree or the
// signature would not cover the request.
constexpr std::string_view kOpenPath = "/network/vote/open";

using test_support::text;

// A body that does not parse gives an empty value, so the comparison in the test fails with a
// readable difference instead of reading a missing result.
Json answerOf(const FakeWriter& w) {
  auto parsed = platform::json::parse(w.body);
  return parsed ? *parsed : Json();
}

// Fills both path fields alike, because the guard verifies against decoded_path and the forward
// builds its URL from path. An empty marker leaves the header out altogether.
platform::http::Request request(std::string_view path = kOpenPath, std::string marker = "") {
  platform::http::Request r;
  r.method = "POST";
  r.path = std::string(path);
  r.decoded_path = std::string(path);
  if (!marker.empty()) r.headers.set(std::string(kGovernanceForwardedHeader), marker);
  return r;
}

// Whole seconds since the Unix epoch from the system clock, the same clock the guard hands to the
// verification, so envelopes made with it are current.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A settlement service that is never asked: its presence alone makes the
// node ready for governance money.
class InjectedSettlement final : public GovernanceSettlementService {
 public:
  // Returns an empty outcome only to satisfy the interface; no test here relies on it.
  GovernanceDepositOutcome LockGovernanceDepositTx(const platform::Context&, platform::db::Tx&, GovernanceVote,
                                                   std::string_view, int64_t) override {
    return {};
  }
  GovernanceDepositOutcome SettleGovernanceDeposit(const platform::Context&, GovernanceVote,
                                                   GovernanceTallyResult, int64_t) override {
    return {};
  }
};

// Pins that the enabling switch rules: dev mode "1" with the first switch unset or "0" is still
// "disabled". A null in the table means the variable is unset, which is a different case from "0".
TEST(GovernanceMutationMode, FromTheTwoSwitchesAtEachCall) {
  struct Case {
    const char* enabled;
    const char* dev;
    const char* mode;
  } cases[] = {{nullptr, "1", "disabled"},          {"0", "1", "disabled"},
               {"1", "1", "enabled_dev"},           {"yes", "on", "enabled_dev"},
               {"1", nullptr, "signature_guarded"}, {"on", "off", "signature_guarded"}};
  for (const auto& c : cases) {
    // A guard for each case keeps its switches from reaching the next one.
    frame::test_support::EnvGuard env;
    c.enabled ? env.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", c.enabled)
              : env.unset("RELAY_GOVERNANCE_MUTATIONS_ENABLED");
    c.dev ? env.set("RELAY_GOVERNANCE_DEV_MODE", c.dev) : env.unset("RELAY_GOVERNANCE_DEV_MODE");
    EXPECT_EQ(governanceMutationMode(), c.mode)
        << (c.enabled ? c.enabled : "-") << "/" << (c.dev ? c.dev : "-");
  }
}

// The value is trimmed and compared without regard to case, so " " does not count as a mark while
// " 1 " does. A missing header and a null request are covered after the loop.
TEST(GovernanceMutationMark, CountsUnlessBlankZeroOrFalse) {
  struct Case {
    const char* value;
    bool forwarded;
  } cases[] = {{"0", false}, {"false", false}, {"FALSE", false}, {" ", false},
               {"1", true},  {"true", true},   {"yes", true},    {" 1 ", true}};
  for (const auto& c : cases) {
    auto r = request(kOpenPath, c.value);
    EXPECT_EQ(governanceMutationAlreadyForwarded(&r), c.forwarded) << "'" << c.value << "'";
  }
  auto unmarked = request();
  EXPECT_FALSE(governanceMutationAlreadyForwarded(&unmarked));
  EXPECT_FALSE(governanceMutationAlreadyForwarded(nullptr));
}

// The app has no database connection and no ledger state, so the injected service alone must turn
// the answer from false to true.
TEST(GovernanceMutationReadiness, AnInjectedSettlementServiceIsReadyWithoutTablesOrLedger) {
  frame::App app;
  EXPECT_FALSE(governanceProductionMutationPrerequisitesReady(app, platform::Context()));
  app.governance = newState(app);
  app.governance->settlement = std::make_shared<InjectedSettlement>();
  EXPECT_TRUE(governanceProductionMutationPrerequisitesReady(app, platform::Context()));
  EXPECT_TRUE(governanceProductionMutationReady(app, platform::Context()));
}

// Runs the guard over a real database with one registered signer. Settlement is left unset, so a
// test that wants a request admitted in signature mode must inject it first.
class MutationGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1");
    env_.unset("RELAY_GOVERNANCE_DEV_MODE");
    frame::test_support::connect(app_, "governance_mutation_guard");
    // A fatal failure inside connect only leaves connect, so it has to be checked here before the
    // steps that need the database.
    if (HasFatalFailure()) return;
    // The verification runs the lattix program at this path, which the build supplies as a macro.
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.RequestLimit = std::chrono::seconds(20);
    app_.traffic = traffic::newState(app_.cfg);
    app_.wallets = wallets::newState(app_);
    app_.ledger = ledger::newState(app_);
    app_.governance = newState(app_);
    // A fixed seed gives the same key and wallet id on each run; the row below registers that key
    // for the wallet.
    alice_ = test_support::signer(1);
    frame::test_support::execSQL(app_, test_support::walletKeyRow(alice_));
  }
  // Signs at the current time for a POST of kOpenPath. Each request needs its own nonce, unless a
  // replay is what the test wants.
  Json signedBody(const std::string& nonce) {
    return test_support::signedPayload(alice_, alice_.wallet, nonce, nowUnix(),
                                       Json::obj({{"vote_id", "vote-1"}, {"title", "t"}}), kOpenPath);
  }
  std::pair<governanceMutationContext, bool> guard(FakeWriter& w, const Json& payload) {
    return governanceMutationGuard(app_, frame::test_support::dbTestContext(), w, request(), payload,
                                   std::chrono::steady_clock::now());
  }
  // The row count as text, so "0" shows that no nonce has been used up.
  std::string nonces() {
    return frame::test_support::rowsText(*app_.hotPool(), "SELECT count(*) FROM governance_request_nonces");
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
  Signer alice_;
};

// Walks the refusals in signature mode and with mutations off, then the bypass. Since no
// settlement is injected, the 401 and 400 cases also show that those faults are reported ahead of
// missing readiness.
TEST_F(MutationGuard, RefusalsAndTheDevBypass) {
  struct Case {
    const char* name;
    const char* enabled;
    const char* dev;
    // The first case carries a fully signed payload, so its 403 can only come from the switch.
    Json payload;
    int status;
    std::string answer;
  } cases[] = {
      {"mutations off", "0", "0", signedBody("nonce-off-000000001"), 403,
       R"({"error_code":"GOVERNANCE_MUTATIONS_DISABLED","message":"governance mutations are disabled",)"
       R"("status":"error"})"},
      {"no envelope", "1", "0", Json::obj({{"vote_id", "vote-1"}}), 401,
       R"({"error_code":"GOVERNANCE_SIGNATURE_REQUIRED","message":"governance signature envelope is required",)"
       R"("status":"error"})"},
      {"no canonical form", "1", "0",
       [] {
         // The float 1.5 has no canonical form. The envelope fields around it have plausible
         // lengths, a wallet id of 32 characters and a hash of 64, so that the amount is what gets
         // refused.
         Json p = Json::obj({{"amount", 1.5}});
         p["signature_envelope"] = Json::obj({{"wallet_id", std::string(32, 'A')},
                                              {"signature", "00"},
                                              {"nonce", "nonce-float-00000001"},
                                              {"timestamp", nowUnix()},
                                              {"body_hash", std::string(64, '0')}});
         return p;
       }(),
       400, ""},
  };
  for (const auto& c : cases) {
    env_.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", c.enabled);
    env_.set("RELAY_GOVERNANCE_DEV_MODE", c.dev);
    FakeWriter w;
    auto [ctx, admitted] = guard(w, c.payload);
    EXPECT_FALSE(admitted) << c.name;
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body;
    // An empty answer in the table means the body is checked separately after the loop.
    if (!c.answer.empty()) {
      EXPECT_EQ(text(answerOf(w)), c.answer) << c.name;
    }
    EXPECT_TRUE(ctx.VerificationStatus.empty()) << c.name;
  }
  FakeWriter unhashable;
  // Relies on the unhashable case being last: the switches still stand at its "1" and "0", which
  // is signature mode.
  guard(unhashable, cases[2].payload);
  EXPECT_EQ(answerOf(unhashable)["error_code"], Json("GOVERNANCE_INVALID_REQUEST")) << unhashable.body;
  EXPECT_EQ(answerOf(unhashable)["message"], Json("canonical JSON does not accept float values"));

  // Dev mode looks at nothing: no envelope, no nonce, no readiness.
  env_.set("RELAY_GOVERNANCE_DEV_MODE", "1");
  FakeWriter w;
  auto [ctx, admitted] = guard(w, Json::obj({{"vote_id", "vote-1"}}));
  EXPECT_TRUE(admitted);
  // When the guard admits, it must leave the response untouched, since the route writes the
  // answer.
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(ctx.Mode, "enabled_dev");
  EXPECT_EQ(ctx.VerificationStatus, "dev_bypass");
  EXPECT_TRUE(ctx.SignerWalletID.empty() && ctx.BodyHash.empty() && !ctx.Envelope);
  // Covers the whole test: neither the refusals above nor the bypass stored a nonce.
  EXPECT_EQ(nonces(), "0");
}

// Sends one signed body three times: refused with 503 while not ready, admitted once ready,
// refused with 409 as a replay. Only the readiness changes between the first two calls.
TEST_F(MutationGuard, NotReadyKeepsTheNonceThenTheSameRequestIsAdmittedOnce) {
  const Json body = signedBody("nonce-ready-0000001");
  FakeWriter notReady;
  EXPECT_FALSE(guard(notReady, body).second);
  EXPECT_EQ(notReady.status(), 503);
  EXPECT_EQ(text(answerOf(notReady)),
            R"({"error_code":"GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE",)"
            R"("message":"governance settlement backend is not ready","status":"error"})");
  // If the nonce were stored before the readiness check, this would be "1" and the retry below
  // would fail as a replay.
  EXPECT_EQ(nonces(), "0");

  // The switch to ready; the body, its timestamp and its nonce stay the same.
  app_.governance->settlement = std::make_shared<InjectedSettlement>();
  FakeWriter w;
  auto [ctx, admitted] = guard(w, body);
  ASSERT_TRUE(admitted) << w.body;
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(ctx.Mode, "signature_guarded");
  EXPECT_EQ(ctx.VerificationStatus, "verified");
  EXPECT_EQ(ctx.SignerWalletID, alice_.wallet);
  // The hash was signed before the envelope was added, yet is recomputed here with the envelope
  // present. The two agree only because the envelope is left out of the hash.
  EXPECT_EQ(ctx.BodyHash, governanceRequestBodyHash(body).value());
  // 64 hex digits stand for a digest of 32 bytes.
  EXPECT_EQ(ctx.RequestHash.size(), 64u);
  ASSERT_TRUE(ctx.Envelope);
  EXPECT_EQ(ctx.Envelope->Nonce, "nonce-ready-0000001");
  EXPECT_EQ(nonces(), "1");

  // The second call used up the nonce, so the same body must now be turned away even though its
  // signature still matches.
  FakeWriter replay;
  EXPECT_FALSE(guard(replay, body).second);
  EXPECT_EQ(replay.status(), 409);
  EXPECT_EQ(answerOf(replay)["error_code"], Json("GOVERNANCE_NONCE_REPLAY"));
}

// A relay whose answer is scripted; it records what it was sent.
class ScriptedPrimary {
 public:
  ScriptedPrimary(int code, std::string body)
      : code_(code),
        body_(std::move(body)),
        server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          {
            // Held only while the fields are recorded. The server may run this on another thread
            // than the test that calls seen(), so both take the lock.
            std::lock_guard lock(mu_);
            ++calls_;
            target_ = req.target;
            method_ = req.method;
            mark_ = req.header(kGovernanceForwardedHeader);
            body_seen_ = req.body;
          }
          w.write_header(code_);
          w.write(body_);
        }) {}
  // Ends in a slash on purpose, so the tests show that the forward does not send
  // "//network/vote/open".
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  // Everything recorded in one line, such as "1 POST /network/vote/open mark=1 {...}". Before any
  // call it begins with "0 ".
  std::string seen() {
    std::lock_guard lock(mu_);
    return std::to_string(calls_) + " " + method_ + " " + target_ + " mark=" + mark_ + " " + body_seen_;
  }

 private:
  int code_;
  std::string body_;
  std::mutex mu_;
  int calls_ = 0;
  std::string target_, method_, mark_, body_seen_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  platform::http::testing::TestServer server_;
};

// Runs the forward step without a database. Each test names the primary through
// RELAY_WALLET_TRANSFER_PRIMARY_URL and stores that primary's readiness beforehand.
class GovernanceForward : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that values from the machine running the tests cannot name another primary or
    // another address for this node.
    for (auto k :
         {"RELAY_LEDGER_PRIMARY_URL", "WALLET_LEDGER_PRIMARY_URL", "KNOWN_PEERS", "APP_URL", "LOCAL_URL"})
      env_.unset(k);
    // The primary's wallet-write status is the one each case leaves in the
    // probe cache, not a live probe with its short deadline.
    env_.set("RELAY_WALLET_WRITE_PEER_CACHE_TTL", "10m");
    // The identity this node compares with the primary's URL; a later case names the same address
    // with a trailing slash and must count as local.
    env_.set("RELAY_PUBLIC_URL", "https://me.example");
    env_.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1");
    env_.unset("RELAY_GOVERNANCE_DEV_MODE");
    app_.ledger = ledger::newState(app_);
  }
  // Stores a readiness result under the normalised base URL, where the forward's probe finds it.
  // The scripted primary then sees no probe call, which the expected counts depend on.
  void probed(const std::string& baseURL, const Json& status) {
    ledger::storeWalletTransferPeerProbe(app_, frame::normalizeRelayBaseURL(baseURL), status);
  }
  bool forward(FakeWriter& w, const platform::http::Request& req) {
    return forwardGovernanceMutationIfRequired(
        app_, platform::Context().with_timeout(std::chrono::seconds(30)), w, req,
        Json::obj({{"vote_id", "vote-1"}, {"n", Json::number_text("1.50")}}),
        std::chrono::steady_clock::now());
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
};

// Checks that the primary's status always comes back, even when its body is replaced: "no such
// page" with 404 is answered as 404 with the invalid-response object.
TEST_F(GovernanceForward, ThePrimaryAnswersWithTheMarksAdded) {
  struct Case {
    const char* name;
    int code;
    std::string body;
    std::string want;  // with PRIMARY for the primary's base URL
  } cases[] = {
      {"created", 201, R"({"ok":true,"vote_id":"vote-1"})",
       R"({"forwarded":true,"forwarded_relay":"PRIMARY","ok":true,"vote_id":"vote-1"})"},
      {"not JSON", 404, "no such page",
       R"({"error":"governance primary returned an invalid response",)"
       R"("error_code":"GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE","forwarded":true,"forwarded_relay":"PRIMARY",)"
       R"("status":"error"})"},
      {"empty object", 409, "{}",
       R"({"error":"governance primary returned an invalid response",)"
       R"("error_code":"GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE","forwarded":true,"forwarded_relay":"PRIMARY",)"
       R"("status":"error"})"},
  };
  for (const auto& c : cases) {
    ScriptedPrimary primary(c.code, c.body);
    // Each scripted primary has its own port and so its own entry in the probe cache, which is why
    // this is done for each case.
    probed(primary.baseURL(), Json::obj({{"wallet_transfer_ready", true}}));
    frame::test_support::EnvGuard scoped;
    scoped.set("RELAY_WALLET_TRANSFER_PRIMARY_URL", primary.baseURL());
    platform::http::Request req = request();
    // Only the target and raw_query carry the query; path stays without it, and that is the field
    // the forward uses.
    req.target = std::string(kOpenPath) + "?debug=1";
    req.raw_query = "debug=1";
    FakeWriter w;
    ASSERT_TRUE(forward(w, req)) << c.name;
    EXPECT_EQ(w.status(), c.code) << c.name;
    std::string want = c.want;
    // Swaps the 7 characters of "PRIMARY" for the real base URL, whose port is known only at run
    // time. The trailing slash stays, as it does in forwarded_relay.
    want.replace(want.find("PRIMARY"), 7, primary.baseURL());
    EXPECT_EQ(text(answerOf(w)), want) << c.name;
    // Once, the path without its query, the mark, the payload with its exact numbers.
    EXPECT_EQ(primary.seen(), "1 POST /network/vote/open mark=1 {\"n\":1.50,\"vote_id\":\"vote-1\"}")
        << c.name;
  }
}

// Separates the cases where the request stays on this node, with nothing written, from those
// refused here. The ready primary would answer 200, so a wrong forward would show in the result as
// well as in the call count.
TEST_F(GovernanceForward, StaysHereOrRefusesWithoutCallingThePrimary) {
  ScriptedPrimary notReady(200, "{}"), ready(200, R"({"ok":true})");
  probed(notReady.baseURL(), Json::obj({{"wallet_transfer_ready", false}, {"reason", "ledger_catching_up"}}));
  probed(ready.baseURL(), Json::obj({{"wallet_transfer_ready", true}}));
  struct Case {
    const char* name;
    const char* mode;  // "guarded", "dev", "off"
    std::string primary;
    std::string marker;
    // When this is false, status and answer are placeholders and are not compared.
    bool handled;
    int status;
    std::string answer;
  } cases[] = {
      {"dev mode", "dev", ready.baseURL(), "", false, 0, ""},
      {"mutations off", "off", ready.baseURL(), "", false, 0, ""},
      {"this node is the primary", "guarded", "https://me.example/", "1", false, 0, ""},
      {"second hop", "guarded", ready.baseURL(), "1", true, 409,
       R"({"error_code":"NOT_WALLET_LEDGER_PRIMARY","message":"this Relay is not the governance primary",)"
       R"("status":"error"})"},
      {"primary not ready", "guarded", notReady.baseURL(), "", true, 503,
       R"({"error_code":"GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE","message":"ledger_catching_up",)"
       R"("status":"error"})"},
  };
  // The local-primary case also carries the mark "1": it must stay unhandled, which shows that
  // being the primary is tested before the second hop.
  for (const auto& c : cases) {
    frame::test_support::EnvGuard scoped;
    scoped.set("RELAY_WALLET_TRANSFER_PRIMARY_URL", c.primary);
    scoped.set("RELAY_GOVERNANCE_MUTATIONS_ENABLED", std::string(c.mode) == "off" ? "0" : "1");
    scoped.set("RELAY_GOVERNANCE_DEV_MODE", std::string(c.mode) == "dev" ? "1" : "0");
    FakeWriter w;
    EXPECT_EQ(forward(w, request(kOpenPath, c.marker)), c.handled) << c.name;
    // A handled request must have an answer, and an unhandled one must leave the writer free for
    // the route.
    EXPECT_EQ(w.wrote_header(), c.handled) << c.name;
    if (c.handled) {
      EXPECT_EQ(w.status(), c.status) << c.name;
      EXPECT_EQ(text(answerOf(w)), c.answer) << c.name;
    }
  }
  // Checked after all cases, so a single call in any of them would change the leading count from
  // "0 " to "1 ".
  EXPECT_EQ(ready.seen().substr(0, 2), "0 ");
  EXPECT_EQ(notReady.seen().substr(0, 2), "0 ");
}

}  // namespace
}  // namespace meshd::governance
