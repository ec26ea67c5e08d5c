// Governance events in the network event log over PostgreSQL: a finalized vote
// appended to the system chain writes its event and this node's head once, and
// the finalization work publishing the same result again adds nothing; the
// deposit-settled event with its payload.
#include "meshd/governance/events.h"

#include <gtest/gtest.h>

#include "meshd/chain/governance_events.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/governance/commitments.h"
#include "meshd/governance/repository.h"

namespace meshd::governance {
namespace {

using frame::test_support::dbTestContext;
using frame::test_support::rowsText;

// A passed vote for the cases below: 60 of 100 units took part, 50 for YES and 10 for NO, and it
// was finalized 60 seconds after its end (1893456060 against 1893456000). CertificateID stays
// empty, because it comes from the chain entry, which does not exist yet.
GovernanceTallyResult finalizedResult() {
  GovernanceTallyResult r;
  r.VoteID = "vote-1";
  r.ResultHash = "rh-1";
  r.NetworkID = "net-1";
  r.EndsAtUnix = 1893456000;
  r.FinalizedAtUnix = 1893456060;
  r.QuorumMet = true;
  r.EligiblePowerUnits = "100";
  r.ParticipatingPower = "60";
  r.PowerByOptionUnits = {{"YES", "50"}, {"NO", "10"}};
  r.Status = "passed";
  r.Outcome = "YES_PASSED";
  return r;
}

// Members are destroyed in reverse order, so app_ goes before env_ and still has the environment
// it was connected under while it shuts down.
class GovernanceEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // head() derives the peer id from this same URL; change one without the other and it finds no
    // row.
    env_.set("RELAY_PUBLIC_URL", "https://relay-g.example/");
    frame::test_support::connect(app_, "governance_events");
  }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  // Runs one write in a transaction of its own and commits it. The ASSERT macros need a function
  // returning void, and a failing one leaves just this helper: the test body goes on, so the
  // checks after the call run too.
  template <class F>
  void inTx(F&& write) {
    auto ctx = dbTestContext();
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto tx = conn->begin(ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    auto st = write(ctx, *tx);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(tx->commit(ctx));
  }
  // This node's head: its domain, whether it names the newest row, and the row count.
  std::string head() {
    // The inner join leaves out a head without log rows, so an unpublished event gives no text at
    // all. With one event, "governance|t|t|1" reads: the domain, the head's id is the highest, its
    // hash is the newest row's, one row.
    return q(
        "SELECT h.event_domain, h.last_event_id = max(l.event_id), h.last_event_hash = (SELECT event_hash"
        " FROM relay_event_log ORDER BY event_id DESC LIMIT 1), count(l.*) FROM relay_event_heads h"
        " JOIN relay_event_log l ON l.source_peer_id = h.peer_id AND l.event_domain = h.event_domain"
        " WHERE h.peer_id = '" +
        frame::stableRelayPeerID("https://relay-g.example/") +
        "' GROUP BY h.event_domain, h.last_event_id,"
        " h.last_event_hash");
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(GovernanceEvents, FinalizedVoteIsPublishedOnceByTheChainAndOnceOnly) {
  auto repo = governanceRepository(app_);
  ASSERT_TRUE(repo);
  GovernanceTallyResult result = finalizedResult();
  auto entry = repo->appendGovernanceEntryWithSigner(
      dbTestContext(), "VOTE_FINALIZED", Json::obj({{"vote_id", "vote-1"}, {"result", result.toJSON()}}),
      1893456060, "");
  ASSERT_TRUE(entry) << entry.error().message();
  // The result has no COMPLAINT option, so complaint_power is NULL and the expected text ends in
  // an empty column after the 50.
  EXPECT_EQ(q("SELECT event_domain, operation_id, lifecycle_state, payload->>'certificate_id',"
              " payload->>'yes_power', payload->>'complaint_power' FROM relay_event_log"),
            "governance|vote-1|certified|" + entry->EntryHash + "|50|");
  EXPECT_EQ(head(), "governance|t|t|1");

  // The finalization work publishes the stored result again (its certificate
  // is the entry's hash): the same event, so no second row.
  result.CertificateID = entry->EntryHash;
  inTx([&](const platform::Context& ctx, platform::db::Tx& tx) {
    return appendGovernanceProposalFinalizedEventTx(ctx, tx, result);
  });
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "1");
  EXPECT_EQ(head(), "governance|t|t|1");
}

TEST_F(GovernanceEvents, AResultThatDoesNotDecodeFailsTheAppend) {
  auto repo = governanceRepository(app_);
  ASSERT_TRUE(repo);
  auto entry = repo->appendGovernanceEntryWithSigner(
      dbTestContext(), "VOTE_FINALIZED",
      Json::obj(
          {{"vote_id", "vote-1"}, {"result", Json::obj({{"vote_id", "vote-1"}, {"quorum_met", "yes"}})}}),
      1893456060, "");
  // "quorum_met" is a string where a boolean belongs. Both counts must be zero: the chain entry
  // has to roll back together with the event that could not be built.
  ASSERT_FALSE(entry);
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM system_chain_entries), (SELECT count(*) FROM relay_event_log)"),
            "0|0");
}

TEST_F(GovernanceEvents, AScheduledSettingsUpdateIsPublishedWhenApplied) {
  auto repo = governanceRepository(app_);
  ASSERT_TRUE(repo);
  chain::SystemChainEntryDraft draft = repo->governanceEntryDraft(
      "SETTINGS_UPDATE", Json::obj({{"vote_id", "vote-1"}, {"settings", Json::object()}}), 1893456060, "");
  draft.EffectiveFrom = 4102444800;  // 2100
  auto entry = repo->AppendApplicationDraft(dbTestContext(), draft);
  // The entry takes effect in 2100, so appending it writes no event yet; activation is published
  // separately below.
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(q("SELECT count(*) FROM relay_event_log"), "0");
  // The second round repeats the same event in a new transaction and must leave a single row.
  for (int i = 0; i < 2; ++i) {
    inTx([&](const platform::Context& ctx, platform::db::Tx& tx) {
      return chain::appendGovernanceConfigActivatedEventTx(ctx, tx, *entry);
    });
  }
  EXPECT_EQ(
      q("SELECT event_domain, operation_id, lifecycle_state, payload->>'effective_at' FROM relay_event_log"),
      "config|vote-1|activated|2100-01-01T00:00:00Z");
  EXPECT_EQ(head(), "config|t|t|1");
}

TEST_F(GovernanceEvents, DepositSettledEvent) {
  GovernanceVote vote;
  vote.VoteID = "vote-1";
  GovernanceTallyResult result = finalizedResult();
  // Positional initialisation: the values follow the field order of GovernanceDeposit, so a field
  // added or moved there shifts them. "release-x" comes back below as both certificate_id and
  // settlement_id.
  GovernanceDeposit deposit{"vote-1", std::string(32, 'A'), "60", "returned", 1, 1893456100,
                            "",       "release-x",          ""};
  const std::string key = governanceDepositIdempotencyKey("net-1", "vote-1", "rh-1");
  Json payload = governanceDepositSettledEventPayload(vote, result, deposit, 1893456100);
  // The canonical form has its keys sorted, so the text compares exactly. 1893456100 is 100
  // seconds after 2030 begins in UTC, hence 00:01:40.
  EXPECT_EQ(frame::canonicalJSON(payload).value(),
            R"({"certificate_id":"release-x","disposition":"returned","idempotency_key":")" + key +
                R"(","network_id":"net-1","proposal_id":"vote-1","protocol":"v3","result_hash":"rh-1",)"
                R"("schema":"orvek.governance.deposit-settled.v1","settled_at":"2030-01-01T00:01:40Z",)"
                R"("settlement_id":"release-x","status":"settled"})");
  for (int i = 0; i < 2; ++i) {
    inTx([&](const platform::Context& ctx, platform::db::Tx& tx) {
      return appendGovernanceDepositSettledEventTx(ctx, tx, vote, result, deposit, 1893456100);
    });
  }
  const std::string payloadHash = frame::canonicalHash(payload).value();
  // The event hash covers the domain, the idempotency key, the operation id and the payload hash.
  // None of them depends on when the row is written, so a repeated append arrives at the same
  // hash.
  const std::string eventHash = frame::canonicalHash(Json::obj({{"domain", "governance"},
                                                                {"logical_hash", key},
                                                                {"operation_id", "vote-1"},
                                                                {"payload_hash", payloadHash}}))
                                    .value();
  EXPECT_EQ(
      q("SELECT event_domain, operation_id, lifecycle_state, payload_hash, event_hash FROM relay_event_log"),
      "governance|vote-1|settled|" + payloadHash + "|" + eventHash);
  EXPECT_EQ(head(), "governance|t|t|1");
}

}  // namespace
}  // namespace meshd::governance
