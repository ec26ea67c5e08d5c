/*
 * Checks how the primary is chosen, when the forwarding mark is believed, which answers reach the
 * client and what a failed attempt records. PrimaryPeer is a real loopback HTTP server with
 * scripted replies that counts probes and keeps the posted bodies. ForwardTest clears the settings
 * that could name a primary, and most forwarding tests then point RELAY_LEDGER_PRIMARY_URL at a
 * peer and call forward(). The registry test also needs a database, while the attempt test calls
 * the functions directly without the fixture.
 */
#include "meshd/ledger/transfer_forward.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_primary.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

// A relay with a scripted wallet-write status (GET) and transfer answer (POST).
class PrimaryPeer {
 public:
  // The first pair answers the readiness probe and the second the transfer itself, so a test can
  // let one succeed and the other fail.
  PrimaryPeer(int statusCode, std::string statusBody, int transferCode, std::string transferBody)
      : statusCode_(statusCode),
        statusBody_(std::move(statusBody)),
        transferCode_(transferCode),
        transferBody_(std::move(transferBody)),
        server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          bool post = req.method == "POST";
          {
            // The lock covers only the recorded values, which the test reads while the server may
            // be running. The scripted replies do not change after construction and are read
            // without it.
            std::lock_guard lock(mu_);
            if (post) {
              posts_.push_back(req.body);
              // Keeps the header of the latest POST only.
              forwardedHeader_ = req.header("X-Orvek-Wallet-Transfer-Forwarded");
            } else {
              ++probes_;
            }
          }
          w.headers().set("Content-Type", "application/json");
          w.write_header(post ? transferCode_ : statusCode_);
          w.write(post ? transferBody_ : statusBody_);
        }) {}
  // The trailing slash matches the normalised form in "base_url" and "forwarded_relay", so tests
  // can compare the strings directly.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  std::vector<std::string> posts() {
    // The copy is made under the lock, so the caller can examine it while the server goes on
    // running.
    std::lock_guard lock(mu_);
    return posts_;
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  std::string forwardedHeader() {
    std::lock_guard lock(mu_);
    return forwardedHeader_;
  }

 private:
  int statusCode_;
  std::string statusBody_;
  int transferCode_;
  std::string transferBody_;
  std::mutex mu_;
  std::vector<std::string> posts_;
  int probes_ = 0;
  std::string forwardedHeader_;
  // Must stay the last member: the handler uses every field above, so the server has to start
  // after they are built and stop before they are destroyed.
  platform::http::testing::TestServer server_;
};

constexpr const char* kReady = R"({"wallet_transfer_ready":true})";

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of these could change the result if the machine running the tests had it set, by naming
    // a primary or a peer, or by altering a cache time.
    for (auto k : {"RELAY_WALLET_TRANSFER_PRIMARY_URL", "RELAY_LEDGER_PRIMARY_URL",
                   "WALLET_LEDGER_PRIMARY_URL", "KNOWN_PEERS", "APP_URL", "LOCAL_URL",
                   "RELAY_WALLET_WRITE_PEER_CACHE_TTL", "RELAY_HOT_CONFIG_CACHE_TTL"}) {
      env_.unset(k);
    }
    // This node's own address. Cases that expect a local primary name this URL or replace it.
    env_.set("RELAY_PUBLIC_URL", "https://me.example");
    // With enforcement on, a mark without a valid peer proof is not believed; the mark test turns
    // it off to see the difference.
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "1");
    app_.ledger = newState(app_);
  }
  walletTransferForwardOutcome forward(const platform::http::Request& req = {}) {
    // The number is given as text so that its trailing zero survives; a double would lose the
    // difference between 1.50 and 1.5.
    return forwardWalletTransfer(app_, ctx(), req, Json::obj({{"amount", Json::number_text("1.50")}}));
  }
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(ForwardTest, PrimaryWithoutRegistryOrConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url, source;
    bool local;
  } cases[] = {
      {"environment key",
       {{"RELAY_LEDGER_PRIMARY_URL", "b.example"}},
       "https://b.example/",
       "RELAY_LEDGER_PRIMARY_URL",
       false},
      {"first environment key wins",
       {{"WALLET_LEDGER_PRIMARY_URL", "c.example"},
        {"RELAY_WALLET_TRANSFER_PRIMARY_URL", "https://me.example/"}},
       "https://me.example/",
       "RELAY_WALLET_TRANSFER_PRIMARY_URL",
       true},
      // The built-in configuration names this node and the known peers as its validators.
      {"smallest known peer",
       {{"KNOWN_PEERS", "https://b.example, https://a.example"}},
       "https://a.example/",
       "financial_validators",
       false},
      {"this node sorts first",
       {{"KNOWN_PEERS", "https://b.example https://a.example"}, {"RELAY_PUBLIC_URL", "https://0.example"}},
       "https://0.example/",
       "financial_validators",
       true},
      {"only this node", {}, "https://me.example/", "financial_validators", true},
      {"nothing at all", {{"RELAY_PUBLIC_URL", ""}}, "", "deterministic_fallback", false},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case keeps its variables from reaching the next: "only this node"
    // sets none and depends on finding the fixture's environment.
    frame::test_support::EnvGuard scoped;
    for (auto [k, v] : c.env) scoped.set(k, v);
    walletTransferPrimaryRecord rec = walletTransferPrimaryState(app_, ctx());
    EXPECT_EQ(rec.PrimaryURL, c.url) << c.name;
    EXPECT_EQ(rec.PrimarySource, c.source) << c.name;
    EXPECT_EQ(rec.IsLocal, c.local) << c.name;
    // The record lists the primary even when it is this node; only the case without any URL has an
    // empty list.
    EXPECT_EQ(rec.PrimaryCandidates.size(), c.url.empty() ? 0u : 1u) << c.name;
    // Forwarding differs from the record above: a local primary gives no candidate, so the node
    // never posts to itself.
    EXPECT_EQ(walletTransferForwardCandidates(app_, ctx()).size(), c.local || c.url.empty() ? 0u : 1u)
        << c.name;
  }
}

TEST_F(ForwardTest, PrimaryFromRegistryAndConfiguration) {
  // The registry is read from a real database, so this test works in its own "ledger_primary"
  // setup.
  connect(app_, "ledger_primary");
  app_.cfg.DB.Configured = true;
  // The relays go in as c, b, d, so that finding b later shows a choice by URL and not by order of
  // insertion.
  execSQL(
      app_,
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status) VALUES ('n1', 'relay', 'o', 'w', 'k', 'https://c.example', 'active'),"
      " ('n2', 'relay', 'o', 'w', 'k', 'https://b.example', 'active'),"
      " ('n3', 'relay', 'o', 'w', 'k', 'https://d.example', 'active')");
  // This variable comes first in precedence but names a host missing from the registry, so it must
  // be passed over. The next one names d, which is registered, and wins even though b sorts lower.
  env_.set("RELAY_WALLET_TRANSFER_PRIMARY_URL", "https://unregistered.example");
  env_.set("RELAY_LEDGER_PRIMARY_URL", "https://d.example");
  walletTransferPrimaryRecord rec = walletTransferPrimaryState(app_, ctx());
  EXPECT_EQ(rec.PrimaryURL, "https://d.example/");
  EXPECT_EQ(rec.PrimarySource, "RELAY_LEDGER_PRIMARY_URL");

  // Without an active configuration, the smallest of the registry's relays.
  env_.unset("RELAY_LEDGER_PRIMARY_URL");
  // The unregistered URL is still set here, so the fall back to the registry also shows that it is
  // ignored again.
  rec = walletTransferPrimaryState(app_, ctx());
  EXPECT_EQ(rec.PrimaryURL, "https://b.example/");
  EXPECT_EQ(rec.PrimarySource, "network_registry");
  EXPECT_FALSE(rec.IsLocal);
}

TEST_F(ForwardTest, ForwardedMarkCountsOnlyFromAProvenRelay) {
  struct Case {
    const char* value;
    bool marked;
  } cases[] = {{"", false}, {"0", false},   {"FALSE", false}, {" false ", false},
               {"1", true}, {"true", true}, {"yes", true}};
  // Checks the two readings side by side: the header as sent follows the value, with case and
  // blanks ignored, while the proven reading stays false for every value because these requests
  // name no peer.
  for (const auto& c : cases) {
    platform::http::Request req;
    req.headers.set("X-Orvek-Wallet-Transfer-Forwarded", c.value);
    EXPECT_EQ(walletTransferForwardedHeader(req), c.marked) << c.value;
    // A client's mark is not a relay's.
    EXPECT_FALSE(walletTransferAlreadyForwarded(app_, req)) << c.value;
  }
  platform::http::Request relay;
  relay.headers.set("X-Orvek-Wallet-Transfer-Forwarded", "1");
  // Naming a peer is not proof. The same request is refused while enforcement is on and accepted
  // once it is off, so the setting alone makes the difference.
  relay.headers.set("X-Orvek-Peer-Id", "peer-a");
  EXPECT_FALSE(walletTransferAlreadyForwarded(app_, relay)) << "a named but unproven peer";
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  EXPECT_TRUE(walletTransferAlreadyForwarded(app_, relay));
}

// Every case expects exactly one POST. They differ in whether the peer's answer is final for the
// client or only recorded as a failed attempt.
TEST_F(ForwardTest, PrimaryAnswersReachTheClientMarkedAsForwarded) {
  struct Case {
    const char* name;
    // In the 404 case the peer lacks the status route, yet the transfer must still be sent and its
    // answer accepted.
    int probeStatus;
    std::string probeBody;
    int transferStatus;
    std::string transferBody;
    // False for the 409 with blocked_by_policy and for the plain 503. A 500 without such a code
    // still goes back to the client.
    bool forwarded;
  } cases[] = {
      {"refusal of the primary", 200, kReady, 400, R"({"ok":false,"error":{"code":"WALLET_NOT_FOUND"}})",
       true},
      {"status route unknown there", 404, "{}", 200, R"({"ok":true,"status":"ok_final"})", true},
      {"server error without a backend code", 200, kReady, 500, R"({"ok":false})", true},
      {"backend unavailable there", 200, kReady, 409, R"({"ok":false,"error":{"code":"blocked_by_policy"}})",
       false},
      {"primary overloaded", 200, kReady, 503, R"({"ok":false})", false},
  };
  {
    // The first outbound call of a process initialises the HTTP client library,
    // which a slow sanitizer build can take longer than a probe may wait.
    PrimaryPeer warm(200, kReady, 200, "{}");
    // The outcome is ignored on purpose; this call only gets the slow first use over before the
    // timed probes below.
    env_.set("RELAY_LEDGER_PRIMARY_URL", warm.baseURL());
    (void)forward();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case starts with no recorded posts, so the count below belongs to this
    // case alone.
    PrimaryPeer peer(c.probeStatus, c.probeBody, c.transferStatus, c.transferBody);
    env_.set("RELAY_LEDGER_PRIMARY_URL", peer.baseURL());
    walletTransferForwardOutcome out = forward();
    // Asserted rather than expected, because the next line reads the first element.
    ASSERT_EQ(peer.posts().size(), 1u);
    // Compares the exact bytes: the amount must reach the primary as 1.50, with its trailing zero.
    EXPECT_EQ(peer.posts()[0], R"({"amount":1.50})");
    EXPECT_EQ(peer.forwardedHeader(), "1");
    EXPECT_EQ(out.forwarded, c.forwarded);
    if (c.forwarded) {
      EXPECT_EQ(out.status, c.transferStatus);
      EXPECT_EQ(out.answer["forwarded"], Json(true));
      EXPECT_EQ(out.answer["forwarded_relay"], Json(peer.baseURL()));
    } else {
      // The outcome has no status of its own when nothing was accepted; the peer's code is found
      // in the attempt instead.
      EXPECT_EQ(out.status, 0);
      Json attempt = out.answer["forward_attempts"].as_array().at(0);
      EXPECT_EQ(attempt["status"], Json(c.transferStatus));
      EXPECT_EQ(attempt["base_url"], Json(peer.baseURL()));
      EXPECT_TRUE(attempt["details"].is_object());
      EXPECT_EQ(jsonText(out.answer["primary_candidates"]), "[\"" + peer.baseURL() + "\"]");
    }
  }
}

TEST_F(ForwardTest, NoForwardToAPrimaryThatIsNotReadyOrWhenAlreadyForwarded) {
  // The peer would answer a transfer with 200, so the empty list of posts shows that the probe
  // alone held it back.
  PrimaryPeer down(503, R"({"wallet_transfer_ready":false,"reason":"quorum_unavailable"})", 200, "{}");
  env_.set("RELAY_LEDGER_PRIMARY_URL", down.baseURL());
  walletTransferForwardOutcome out = forward();
  EXPECT_FALSE(out.forwarded);
  EXPECT_TRUE(down.posts().empty());
  Json attempt = out.answer["forward_attempts"].as_array().at(0);
  // The write was never sent, so the attempt has no status; the probe's 503 appears only as
  // "http_status" in the details.
  EXPECT_FALSE(attempt.contains("status"));
  EXPECT_EQ(attempt["reason"], Json("quorum_unavailable"));
  EXPECT_EQ(attempt["details"]["http_status"], Json(503));

  // A copy that says it was forwarded is not sent on, whoever marked it.
  PrimaryPeer up(200, kReady, 200, "{}");
  env_.set("RELAY_LEDGER_PRIMARY_URL", up.baseURL());
  platform::http::Request marked;
  // The request carries no peer proof, yet it must stop here: the loop check goes by the mark as
  // sent.
  marked.headers.set("X-Orvek-Wallet-Transfer-Forwarded", "1");
  out = forward(marked);
  EXPECT_FALSE(out.forwarded);
  EXPECT_TRUE(out.answer.is_null());
  // No probe either, since the mark is checked before the candidates are looked up.
  EXPECT_EQ(up.probes(), 0);

  // This node as the primary: nowhere to forward.
  env_.set("RELAY_LEDGER_PRIMARY_URL", "https://me.example");
  // The configured primary equals RELAY_PUBLIC_URL, so the candidate list is empty and the answer
  // stays null.
  EXPECT_TRUE(forward().answer.is_null());

  // A primary that does not answer at all.
  env_.set("RELAY_LEDGER_PRIMARY_URL", silentBaseURL());
  out = forward();
  EXPECT_FALSE(out.forwarded);
  // Only the number of attempts is checked; with a single candidate there must be exactly one.
  EXPECT_EQ(out.answer["forward_attempts"].size(), 1u);
}

TEST(ForwardAttempt, RecordsWhatFailed) {
  // The full text shows what is left out as well as what is filled in: the blank reason gets the
  // general code, status 0 and empty details are dropped, and the bare host becomes a full URL.
  EXPECT_EQ(
      jsonText(walletTransferForwardAttempt("a.example", 0, " ", nullptr, std::nullopt, Json::object())),
      R"({"base_url":"https://a.example/","ok":false,"reason":"wallet_transfer_forward_failed"})");
  // The time is 1767323045 seconds after the epoch, which is the 2026-01-02T03:04:05Z expected
  // below.
  traffic::relayCircuitOpenError open{
      "https://a.example", "transfer_forward",
      std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  platform::Error err = open.toError();
  // The reason "x" is passed only to show that the open circuit replaces it, while the details are
  // kept.
  Json a = walletTransferForwardAttempt("https://a.example/", 0, "x", &err, open, Json::obj({{"k", 1}}));
  EXPECT_EQ(a["reason"], Json("outbound_circuit_open"));
  EXPECT_EQ(a["opened_until"], Json("2026-01-02T03:04:05Z"));
  EXPECT_EQ(a["route_group"], Json("transfer_forward"));
  EXPECT_EQ(a["last_error"], Json(err.message()));
  EXPECT_EQ(a["details"]["k"], Json(1));
  EXPECT_TRUE(walletTransferResponseIsBackendUnavailable(Json::object(), 503));
  // The blanks around the code must not matter, and the 409 shows that the code alone decides.
  EXPECT_TRUE(walletTransferResponseIsBackendUnavailable(
      Json::obj({{"error", Json::obj({{"code", " LEDGER_BACKEND_UNAVAILABLE "}})}}), 409));
  // The code stands at the top level instead of under "error", so it must not count.
  EXPECT_FALSE(walletTransferResponseIsBackendUnavailable(Json::obj({{"code", "blocked_by_policy"}}), 409));
}

}  // namespace
}  // namespace meshd::ledger
