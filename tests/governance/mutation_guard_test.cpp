// The governance forward and mutation guard through running meshd processes,
// on the vote-open route: a primary that takes wallet writes and a second
// relay that is not it. Mutations off, an unsigned request on the primary and
// through the second relay, a request that says it was forwarded already, and
// a request signed by lattix's library that the primary verifies with the
// lattix program, once, and opens the vote with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/timefmt.h"
#include "meshd/governance/governance_test_support.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"
#include "support/meshd_db_fixture.h"
#include "support/relay_node.h"
#include "vote_requests.h"

namespace meshd_test {
namespace {

using meshd::governance::test_support::Signer;
using platform::json::Json;

constexpr const char* kPath = "/network/vote/open";

using meshd::frame::unixNow;

struct GuardRelay : Relay {
  GuardRelay(std::string n, uint8_t seedByte) : Relay("governance_guard_", std::move(n), seedByte) {}
  Answer open(const Json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return node->request("POST", kPath, dumped(body), headers);
  }
};

std::map<std::string, std::string> guardEnv(const char* mutations) {
  auto env = kCertifiedLedgerSwitches;
  env["RELAY_GOVERNANCE_MUTATIONS_ENABLED"] = mutations;
  env["RELAY_GOVERNANCE_DEV_MODE"] = "0";
  env["RELAY_EARLY_REJECT_ENABLED"] = "0";
  return env;
}

TEST(GovernanceGuardRelays, ForwardedOnceToThePrimaryWhichGuards) {
  GuardRelay primary("primary", 0x61), second("second", 0x62);
  const auto alice = meshd::wallets::test_support::testWallet(0x63);
  const Signer voter = meshd::governance::test_support::signer(0x64);
  for (Relay* r : {static_cast<Relay*>(&primary), static_cast<Relay*>(&second)}) {
    ASSERT_TRUE(r->database());
    certifiedNetworkRows(*r, primary, {&primary, &second}, alice);
  }
  primary.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g');" +
      fundedVoterRows(voter, 20000));
  const Json unsigned_ = settingsVoteBody("vote-1", voter.wallet);

  // Mutations off: refused before anything else, on a relay that is not the primary too.
  ASSERT_TRUE(second.start(guardEnv("0")));
  Answer off = second.open(unsigned_);
  EXPECT_EQ(off.status, 403) << off.body;
  EXPECT_EQ(member(parseBody(off), "error_code"), Json("GOVERNANCE_MUTATIONS_DISABLED"));
  second.node.reset();

  ASSERT_TRUE(primary.start(guardEnv("1")));
  ASSERT_TRUE(second.start(guardEnv("1")));

  // The primary guards the request itself.
  Answer here = primary.open(unsigned_);
  EXPECT_EQ(here.status, 401) << here.body;
  EXPECT_EQ(
      dumped(parseBody(here)),
      R"({"error_code":"GOVERNANCE_SIGNATURE_REQUIRED","message":"governance signature envelope is required",)"
      R"("status":"error"})");

  // A copy that says it was forwarded already goes no further.
  Answer hop = second.open(unsigned_, {{"X-Orvek-Governance-Forwarded", "1"}});
  EXPECT_EQ(hop.status, 409) << hop.body;
  EXPECT_EQ(
      dumped(parseBody(hop)),
      R"({"error_code":"NOT_WALLET_LEDGER_PRIMARY","message":"this Relay is not the governance primary",)"
      R"("status":"error"})");

  // The second relay hands the request on once; the answer is the primary's.
  // On a loaded machine the readiness probe before the forward can miss its
  // deadline (a 503 of this relay's own); the request is then sent again.
  Answer relayed;
  for (int attempt = 0; attempt < 5; ++attempt) {
    relayed = second.open(unsigned_);
    if (relayed.status != 503) break;
  }
  EXPECT_EQ(relayed.status, 401) << relayed.body << "\n" << second.node->log();
  Json r = parseBody(relayed);
  EXPECT_EQ(member(r, "error_code"), Json("GOVERNANCE_SIGNATURE_REQUIRED"));
  EXPECT_EQ(member(r, "forwarded"), Json(true));
  EXPECT_EQ(member(r, "forwarded_relay"), Json(primary.url));

  // A signed request: verified on the primary, and its nonce used there once.
  Json signedBody;
  Answer admitted;
  for (int attempt = 0; attempt < 5; ++attempt) {
    signedBody = meshd::governance::test_support::signedPayload(
        voter, voter.wallet, "nonce-guard-relays-" + std::to_string(attempt), unixNow(), unsigned_, kPath);
    admitted = second.open(signedBody);
    if (admitted.status != 503) break;
  }
  ASSERT_EQ(admitted.status, 201) << admitted.body << "\n" << primary.node->log();
  Json a = parseBody(admitted);
  EXPECT_EQ(member(a, "verification_status"), Json("verified"));
  EXPECT_EQ(member(member(a, "vote"), "proposer_wallet_id"), Json(voter.wallet));
  EXPECT_EQ(member(a, "forwarded"), Json(true));
  // The vote and its deposit are the primary's.
  EXPECT_EQ(primary.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "1");
  EXPECT_EQ(second.q("SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"), "0");
  EXPECT_EQ(primary.q("SELECT status FROM wallet_balance_holds"), "active");
  EXPECT_EQ(primary.q("SELECT wallet_id FROM governance_request_nonces"), voter.wallet);
  EXPECT_EQ(second.q("SELECT count(*) FROM governance_request_nonces"), "0");

  Answer replay = second.open(signedBody);
  EXPECT_EQ(replay.status, 409) << replay.body;
  EXPECT_EQ(member(parseBody(replay), "error_code"), Json("GOVERNANCE_NONCE_REPLAY"));
  EXPECT_EQ(member(parseBody(replay), "forwarded"), Json(true));
}

}  // namespace
}  // namespace meshd_test
