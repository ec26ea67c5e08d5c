// The certified applier over a real database: a group of transfers and
// batches in one transaction (consecutive heights, linked certificates, one
// member's refusal or replay its own), a commit the database refuses (no member answered as
// applied), the group's own statements, and many concurrent requests through the applier's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

const std::string A = walletOf('A'), B = walletOf('B'), C = walletOf('C'), R = walletOf('R');

class CertifiedApplierTest : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certified_applier");
    activeConfig({"https://relay-a.example/"}, 1);
    registerWallets({A, B, C});
    mint(A, "1000");
    mint(B, "1000");
  }
  int64_t count(const std::string& table) { return std::stoll(q("SELECT count(*) FROM " + table)); }

  // Prepares each request as its request thread would, then applies them
  // all as one group; the answers in request order.
  // With stops, member i's request carries stops[i]'s token.
  std::vector<platform::Result<certifiedTransferOutcome>> group(
      const std::vector<walletTransferRequest>& rs, const std::vector<std::stop_source>& stops = {}) {
    std::vector<certifiedApplierMemberPtr> members;
    std::vector<std::future<platform::Result<certifiedTransferOutcome>>> answers;
    for (const auto& r : rs) {
      auto p = prepareCertifiedWalletTransfer(app_, ctx(), r, {});
      EXPECT_TRUE(p) << p.error().message();
      EXPECT_FALSE(p->Replay);
      const size_t i = members.size();
      auto m = std::make_shared<certifiedTransferMember>(
          i < stops.size() ? ctx().with_stop(stops[i].get_token()) : ctx(), std::move(*p));
      answers.push_back(m->answer());
      members.push_back(std::move(m));
    }
    applyCertifiedWalletTransferGroup(app_, members);
    std::vector<platform::Result<certifiedTransferOutcome>> out;
    for (auto& a : answers) out.push_back(a.get());
    return out;
  }
};

// Each member keeps the answer it would have had alone; the applied ones take
// heights 1, 2, 3 in arrival order, each linked to the one before.
TEST_F(CertifiedApplierTest, GroupMembersKeepTheirOwnAnswers) {
  struct Case {
    walletTransferRequest request;
    std::string answer;  // "height N", "replay of height N" or the public error code
  };
  const std::vector<Case> cases = {
      {transferRequest(A, R, "100", "g1"), "height 1"},
      {transferRequest(B, R, "5000", "g2"), "WALLET_INSUFFICIENT_FUNDS"},
      {transferRequest(A, C, "50", "g3"), "height 2"},
      {transferRequest(A, R, "100", "g1"), "replay of height 1"},  // the key another member holds
      {transferRequest(A, R, "7", "g1"), "LEDGER_IDEMPOTENCY_CONFLICT"},
      {transferRequest(walletOf('Z'), R, "1", "g4"), "WALLET_NOT_FOUND"},
      {transferRequest(B, A, "30", "g5"), "height 3"},
  };
  std::vector<walletTransferRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto answers = group(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.IdempotencyKey + " " + cases[i].answer);
    const auto& a = answers[i];
    std::string got;
    if (!a) {
      got = publicLedgerErrorCode(a.error(), "LEDGER_BACKEND_UNAVAILABLE");
    } else {
      const bool replay = frame::relayBoolFromAny(frame::member(a->Certificate, "replayed"));
      got = std::string(replay ? "replay of " : "") + "height " +
            std::to_string(frame::relayInt(frame::member(a->Certificate, "ledger_height")));
      EXPECT_EQ(a->Result.TxID, ledgerTransferTxHashHex(cases[i].request.IdempotencyKey));
      EXPECT_EQ(a->Result.Status, "settled");
    }
    EXPECT_EQ(got, cases[i].answer);
  }
  EXPECT_EQ(app_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(app_.ledger->certifiedApplierSplits.load(), 0);

  EXPECT_EQ(q("SELECT string_agg(idempotency_key || ':' || ledger_height, ',' ORDER BY ledger_height)"
              " FROM ledger_idempotency_keys"),
            "g1:1,g3:2,g5:3");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates c JOIN ledger_certificates p"
              " ON p.ledger_height = c.ledger_height - 1"
              " WHERE c.payload->>'prev_ledger_hash' = p.certificate_hash"),
            "2");
  EXPECT_EQ(count("wallet_ledger_transfers"), 3);
  EXPECT_EQ(count("relay_outbox"), 3);
  // What the refused members wrote before their refusal went with their savepoints.
  EXPECT_EQ(q("SELECT wallet_id, balance FROM wallet_ledger_projection ORDER BY 1"),
            A + "|880;" + B + "|970;" + C + "|50;" + R + "|100");
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// A member whose client went away does not cancel the others' movements: the
// group commits whole, that member's included. A group whose every client
// went away stops and writes nothing.
TEST_F(CertifiedApplierTest, AGroupStopsOnlyWhenEveryMembersRequestHasStopped) {
  struct Case {
    std::string name;
    std::vector<bool> gone;  // per member: its request was stopped before the group ran
    int64_t applied;
  };
  const std::vector<Case> cases = {
      {"one of two gone", {true, false}, 2},
      {"both gone", {true, true}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = count("wallet_ledger_transfers");
    std::vector<std::stop_source> stops(c.gone.size());
    for (size_t i = 0; i < c.gone.size(); ++i)
      if (c.gone[i]) stops[i].request_stop();
    const std::string k = "stop" + std::to_string(++n);
    auto answers = group({transferRequest(A, R, "10", k + "a"), transferRequest(B, C, "10", k + "b")}, stops);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) EXPECT_EQ(a.has_value(), c.applied > 0);
    EXPECT_EQ(count("wallet_ledger_transfers") - before, c.applied);
    EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys WHERE idempotency_key LIKE '" + k + "%'"),
              std::to_string(c.applied));
  }
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// Batches share a group with single transfers: each batch one certificate at
// its own height, a refused batch leaves nothing, a repeated one replays.
TEST_F(CertifiedApplierTest, BatchesShareAGroupWithSingleTransfers) {
  auto batch = [&](std::vector<walletTransferRequest> rs) {
    auto p = prepareCertifiedWalletTransferBatch(
        app_, ctx(), rs, std::vector<WalletLedgerTransferMetadata>(rs.size()), nullptr);
    EXPECT_TRUE(p) << p.error().message();
    return std::make_shared<certifiedBatchMember>(ctx(), std::move(*p));
  };
  auto single = [&](walletTransferRequest r) {
    auto p = prepareCertifiedWalletTransfer(app_, ctx(), r, {});
    EXPECT_TRUE(p) << p.error().message();
    return std::make_shared<certifiedTransferMember>(ctx(), std::move(*p));
  };
  auto s1 = single(transferRequest(A, R, "100", "s1"));
  auto b1 = batch({transferRequest(A, C, "10", "b1"), transferRequest(B, C, "20", "b2")});
  auto b2 =
      batch({transferRequest(B, C, "5", "b3"), transferRequest(B, R, "5000", "b4")});  // B has too little
  auto b3 = batch({transferRequest(A, C, "10", "b1"), transferRequest(B, C, "20", "b2")});  // b1 again
  auto s2 = single(transferRequest(B, A, "1", "s2"));
  auto as1 = s1->answer(), as2 = s2->answer();
  auto ab1 = b1->answer(), ab2 = b2->answer(), ab3 = b3->answer();
  applyCertifiedWalletTransferGroup(app_, {s1, b1, b2, b3, s2});

  auto height = [](const Json& c) { return frame::relayInt(frame::member(c, "ledger_height")); };
  auto r1 = as1.get();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(height(r1->Certificate), 1);
  auto rb1 = ab1.get();
  ASSERT_TRUE(rb1) << rb1.error().message();
  EXPECT_EQ(height(rb1->Certificate), 2);
  EXPECT_FALSE(rb1->Duplicate);
  EXPECT_EQ(rb1->Results.size(), 2u);
  auto rb2 = ab2.get();
  ASSERT_FALSE(rb2);
  EXPECT_EQ(publicLedgerErrorCode(rb2.error(), ""), "WALLET_INSUFFICIENT_FUNDS");
  auto rb3 = ab3.get();
  ASSERT_TRUE(rb3) << rb3.error().message();
  EXPECT_TRUE(rb3->Duplicate);
  EXPECT_EQ(height(rb3->Certificate), 2);
  auto r2 = as2.get();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(height(r2->Certificate), 3);

  EXPECT_EQ(app_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(q("SELECT count(*), max(ledger_height) FROM ledger_certificates"), "3|3");
  EXPECT_EQ(
      q("SELECT string_agg(idempotency_key, ',' ORDER BY idempotency_key) FROM wallet_ledger_transfers"),
      "b1,b2,s1,s2");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys"), "4");
  EXPECT_EQ(count("relay_outbox"), 3);
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// A full queue refuses before anything is applied; a stopped applier still
// applies and answers everything it had taken, then refuses as closed.
TEST_F(CertifiedApplierTest, FullQueueRefusesAndAStoppedApplierAnswersWhatItHeld) {
  auto member = [&](const std::string& key) {
    auto p = prepareCertifiedWalletTransfer(app_, ctx(), transferRequest(A, R, "10", key), {});
    EXPECT_TRUE(p) << p.error().message();
    return std::make_shared<certifiedTransferMember>(ctx(), std::move(*p));
  };
  certifiedApplier applier(64, 2);
  auto a = member("q1"), b = member("q2"), c = member("q3");
  auto answerA = a->answer(), answerB = b->answer();
  EXPECT_EQ(applier.submit(a), certifiedApplier::Submitted::Accepted);
  EXPECT_EQ(applier.submit(b), certifiedApplier::Submitted::Accepted);
  EXPECT_EQ(applier.submit(c), certifiedApplier::Submitted::Full);
  std::stop_source stop;
  stop.request_stop();
  applier.run(app_, stop.get_token());
  auto ra = answerA.get(), rb = answerB.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(frame::relayInt(frame::member(rb->Certificate, "ledger_height")), 2);
  EXPECT_EQ(applier.submit(c), certifiedApplier::Submitted::Closed);
  EXPECT_EQ(count("wallet_ledger_transfers"), 2);
}

// A lone movement is applied on its caller's thread, at once; one that finds
// others waiting (or a group being applied) queues behind them, so that
// groups stay one at a time in arrival order.
TEST_F(CertifiedApplierTest, ALoneMovementIsAppliedOnItsCallersThreadOthersQueue) {
  auto member = [&](const std::string& key) {
    auto p = prepareCertifiedWalletTransfer(app_, ctx(), transferRequest(A, R, "10", key), {});
    EXPECT_TRUE(p) << p.error().message();
    return std::make_shared<certifiedTransferMember>(ctx(), std::move(*p));
  };
  auto heightOf = [](platform::Result<certifiedTransferOutcome>& r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? frame::relayInt(frame::member(r->Certificate, "ledger_height")) : -1;
  };
  certifiedApplier applier(64, 8);
  auto lone = member("c1");
  auto loneAnswer = lone->answer();
  EXPECT_EQ(applier.submitOrApply(app_, lone), certifiedApplier::Submitted::Applied);
  ASSERT_EQ(loneAnswer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r1 = loneAnswer.get();
  EXPECT_EQ(heightOf(r1), 1);
  EXPECT_EQ(app_.ledger->certifiedApplierMembers.load(), 1);

  // One waits already: the next queues behind it and nothing runs here.
  auto waiting = member("c2"), behind = member("c3");
  auto waitingAnswer = waiting->answer(), behindAnswer = behind->answer();
  EXPECT_EQ(applier.submit(waiting), certifiedApplier::Submitted::Accepted);
  EXPECT_EQ(applier.submitOrApply(app_, behind), certifiedApplier::Submitted::Accepted);
  EXPECT_EQ(count("wallet_ledger_transfers"), 1);
  std::stop_source stop;
  stop.request_stop();
  applier.run(app_, stop.get_token());
  auto r2 = waitingAnswer.get(), r3 = behindAnswer.get();
  EXPECT_EQ(heightOf(r2), 2);
  EXPECT_EQ(heightOf(r3), 3);
  EXPECT_EQ(applier.submitOrApply(app_, member("c4")), certifiedApplier::Submitted::Closed);
  EXPECT_EQ(count("wallet_ledger_transfers"), 3);
}

// A commit that the database refuses (a deferred trigger raises at COMMIT):
// no member is answered as applied unless its own commit went through.
TEST_F(CertifiedApplierTest, RefusedCommitAnswersNoMemberAsApplied) {
  struct Case {
    std::string name;
    std::string when;                  // the trigger's condition on the transfer row
    std::vector<std::string> applied;  // keys that end applied (each alone)
  };
  const std::vector<Case> cases = {
      {"every commit refused", "true", {}},
      {"one transfer's commit refused", "NEW.amount_units = 13", {"c1", "c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases.data());
    exec(
        "CREATE OR REPLACE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE EXCEPTION 'commit refused'; END $$;"
        "DROP TRIGGER IF EXISTS refuse_at_commit ON wallet_ledger_transfers;"
        "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON wallet_ledger_transfers"
        " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (" +
        c.when + ") EXECUTE FUNCTION refuse_at_commit()");
    const int64_t before = count("wallet_ledger_transfers");
    auto answers = group({transferRequest(A, R, "10", "c1" + tag), transferRequest(A, C, "13", "c2" + tag),
                          transferRequest(B, R, "11", "c3" + tag)});
    std::vector<std::string> applied;
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string key = "c" + std::to_string(i + 1);
      const bool committed = q("SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key = '" +
                               key + tag + "'") == "1";
      EXPECT_EQ(answers[i].has_value(), committed) << key;
      if (answers[i])
        applied.push_back(key);
      else
        EXPECT_EQ(walletLedgerApplyErrorPayload(answers[i].error()).Code, "LEDGER_BACKEND_UNAVAILABLE");
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(count("wallet_ledger_transfers") - before, static_cast<int64_t>(c.applied.size()));
    EXPECT_EQ(app_.ledger->certifiedApplierSplits.load(), static_cast<int64_t>(&c - cases.data()) + 1);
    exec("DROP TRIGGER refuse_at_commit ON wallet_ledger_transfers");
  }
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
  EXPECT_EQ(count("relay_outbox"), count("wallet_ledger_transfers"));
}

// A member's writes go out in front of the next member's lookups (or alone
// before the commit). When they fail, that member alone is refused as it
// would be by itself, and the others still apply at consecutive heights.
TEST_F(CertifiedApplierTest, AMemberWhoseWritesFailIsRefusedAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> amounts;  // the member moving 13 fails at its writes
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      {"first member", {"13", "10", "11"}, {"w2", "w3"}},
      {"middle member", {"10", "13", "11"}, {"w1", "w3"}},
      {"last member", {"10", "11", "13"}, {"w1", "w2"}},
      {"two in a row", {"13", "13", "10"}, {"w3"}},
  };
  exec(
      "CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS"
      " $$ BEGIN RAISE EXCEPTION 'write refused in test'; END $$;"
      "CREATE TRIGGER refuse_write AFTER INSERT ON wallet_ledger_transfers"
      " FOR EACH ROW WHEN (NEW.amount_units = 13) EXECUTE FUNCTION refuse_write()");
  const std::string units = q("SELECT sum(units) FROM wallet_history_balances");
  const int64_t transfers = count("wallet_ledger_transfers"), outbox = count("relay_outbox"),
                ttx = count("ttx");
  const std::vector<std::string> receivers = {R, C, R};
  int64_t heights = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases.data());
    std::vector<walletTransferRequest> requests;
    for (size_t i = 0; i < c.amounts.size(); ++i)
      requests.push_back(
          transferRequest(i % 2 ? B : A, receivers[i], c.amounts[i], "w" + std::to_string(i + 1) + tag));
    auto answers = group(requests);
    std::vector<std::string> applied;
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string key = "w" + std::to_string(i + 1);
      if (answers[i]) {
        applied.push_back(key);
        EXPECT_EQ(frame::relayInt(frame::member(answers[i]->Certificate, "ledger_height")), ++heights) << key;
        continue;
      }
      EXPECT_NE(answers[i].error().message().find("write refused in test"), std::string::npos)
          << answers[i].error().message();
      // The answer it gets alone.
      auto alone = applyCertifiedWalletTransferWithRetry(app_, ctx(), requests[i], {});
      ASSERT_FALSE(alone);
      EXPECT_EQ(publicLedgerErrorCode(answers[i].error(), "?"), publicLedgerErrorCode(alone.error(), "?"))
          << key;
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(app_.ledger->certifiedApplierSplits.load(), 0);
  }
  exec("DROP TRIGGER refuse_write ON wallet_ledger_transfers");
  EXPECT_EQ(q("SELECT count(*), min(ledger_height), max(ledger_height) FROM ledger_certificates"),
            std::to_string(heights) + "|1|" + std::to_string(heights));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates c JOIN ledger_certificates p"
              " ON p.ledger_height = c.ledger_height - 1"
              " WHERE c.payload->>'prev_ledger_hash' = p.certificate_hash"),
            std::to_string(heights - 1));
  EXPECT_EQ(count("wallet_ledger_transfers") - transfers, heights);
  EXPECT_EQ(count("relay_outbox") - outbox, heights);
  EXPECT_EQ(count("ttx") - ttx, heights);
  EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys WHERE status = 'applied'"),
            std::to_string(heights));
  EXPECT_EQ(q("SELECT sum(units) FROM wallet_history_balances"), units);
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// The balance cache state is brought up to date once per group, after its
// last member: the row ends as one update after each applied member would
// leave it, and a group that applies nothing leaves it alone.
TEST_F(CertifiedApplierTest, GroupBringsTheBalanceCacheStateUpToDateOnce) {
  struct Case {
    std::string name;
    std::string status;                // the row's status before the group
    std::vector<std::string> amounts;  // from A to R; "5000" is refused
    bool moved;                        // whether the row is written
  };
  const std::vector<Case> cases = {
      {"every member applied", "ok", {"10", "11", "12"}, true},
      {"last member refused", "ok", {"10", "5000"}, true},
      {"only the first applied", "ok", {"10", "5000", "5000"}, true},
      {"nothing applied", "ok", {"5000", "5000"}, false},
      {"a rebuild is pending", "rebuild_required", {"10", "11"}, true},
  };
  ASSERT_EQ(count("wallet_balance_cache_state"), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases.data());
    exec("UPDATE wallet_balance_cache_state SET status = '" + c.status +
         "', cache_height = -1, canonical_total = -1, last_error = 'before', updated_at = now() - interval "
         "'1 day'");
    const std::string before =
        q("SELECT canonical_height, cache_height, cache_total, canonical_total, status,"
          " last_error, updated_at FROM wallet_balance_cache_state");
    std::vector<walletTransferRequest> requests;
    for (size_t i = 0; i < c.amounts.size(); ++i)
      requests.push_back(transferRequest(A, R, c.amounts[i], "cs" + std::to_string(i) + "-" + tag));
    group(requests);
    const std::string after =
        q("SELECT canonical_height, cache_height, cache_total, canonical_total, status,"
          " last_error, updated_at FROM wallet_balance_cache_state");
    if (!c.moved) {
      EXPECT_EQ(after, before);
      continue;
    }
    const std::string height = q("SELECT max(ledger_height) FROM ledger_certificates");
    const std::string total =
        q("SELECT COALESCE((SELECT total_circulation::numeric(20,9) FROM"
          " total_circulation_cache WHERE id = 1), 0)");
    const bool rebuild = c.status == "rebuild_required";
    EXPECT_EQ(q("SELECT canonical_height, cache_height, cache_total, canonical_total, status,"
                " COALESCE(last_error, 'null'), updated_at > now() - interval '1 hour'"
                " FROM wallet_balance_cache_state"),
              height + "|" + (rebuild ? "-1" : height) + "|" + total + "|" +
                  (rebuild ? "-1.000000000" : total) + "|" + c.status + "|" + (rebuild ? "before" : "null") +
                  "|t");
  }
}

// The statement a group runs once for all its members (the balance cache
// state) fails: the group commits nothing and every member goes alone, each
// answered as it is by itself; nothing is written twice or half.
TEST_F(CertifiedApplierTest, AFailedGroupStatementSendsEveryMemberAlone) {
  struct Case {
    std::string name;
    std::string when;                  // the trigger's condition on the state row
    std::vector<std::string> amounts;  // from A to R
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      // Each member alone moves the height by one; the group by more.
      {"only the group's update refused",
       "NEW.canonical_height > OLD.canonical_height + 1",
       {"10", "5000", "11", "12"},
       {"f1", "f3", "f4"}},
      {"every update refused", "true", {"10", "11"}, {}},
      {"a group of one, every update refused", "true", {"10"}, {}},
  };
  const std::string units = q("SELECT sum(units) FROM wallet_history_balances");
  int64_t heights = 0, splits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases.data());
    exec(
        "CREATE OR REPLACE FUNCTION refuse_state() RETURNS trigger LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE EXCEPTION 'state update refused in test'; END $$;"
        "DROP TRIGGER IF EXISTS refuse_state ON wallet_balance_cache_state;"
        "CREATE TRIGGER refuse_state BEFORE UPDATE ON wallet_balance_cache_state"
        " FOR EACH ROW WHEN (" +
        c.when + ") EXECUTE FUNCTION refuse_state()");
    const int64_t transfers = count("wallet_ledger_transfers"), outbox = count("relay_outbox");
    std::vector<walletTransferRequest> requests;
    for (size_t i = 0; i < c.amounts.size(); ++i)
      requests.push_back(transferRequest(A, R, c.amounts[i], "f" + std::to_string(i + 1) + "-" + tag));
    auto answers = group(requests);
    EXPECT_EQ(app_.ledger->certifiedApplierSplits.load(), ++splits);
    std::vector<std::string> applied;
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string key = "f" + std::to_string(i + 1);
      if (answers[i]) {
        applied.push_back(key);
        EXPECT_EQ(frame::relayInt(frame::member(answers[i]->Certificate, "ledger_height")), ++heights) << key;
        EXPECT_FALSE(frame::relayBoolFromAny(frame::member(answers[i]->Certificate, "replayed"))) << key;
        continue;
      }
      // The answer it gets alone, once more.
      auto alone = applyCertifiedWalletTransferWithRetry(app_, ctx(), requests[i], {});
      ASSERT_FALSE(alone) << key;
      EXPECT_EQ(answers[i].error().message(), alone.error().message()) << key;
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(count("wallet_ledger_transfers") - transfers, static_cast<int64_t>(c.applied.size()));
    EXPECT_EQ(count("relay_outbox") - outbox, static_cast<int64_t>(c.applied.size()));
    EXPECT_EQ(q("SELECT canonical_height FROM wallet_balance_cache_state"), std::to_string(heights));
    exec("DROP TRIGGER refuse_state ON wallet_balance_cache_state");
  }
  EXPECT_EQ(q("SELECT count(*), COALESCE(max(ledger_height), 0) FROM ledger_certificates"),
            std::to_string(heights) + "|" + std::to_string(heights));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys WHERE status = 'applied'"),
            std::to_string(heights));
  EXPECT_EQ(q("SELECT sum(units) FROM wallet_history_balances"), units);
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// Copies of one key in a group that is not one span, while another writer
// holds the key's stored transfer (as a sign-up that found its grant does)
// and then asks for the wallets' rows: the group must wait for that row
// holding none of the wallets' rows, or the two wait for each other.
TEST_F(CertifiedApplierTest, CopiesOfAKeyWaitForItsStoredTransferBeforeTheWalletRows) {
  const walletTransferRequest r = transferRequest(A, R, "100", "copies");
  std::vector<certifiedPreparedTransfer> prepared;
  for (int n = 0; n < 3; ++n) {
    auto p = prepareCertifiedWalletTransfer(app_, ctx(), r, {});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE(p->Replay);
    prepared.push_back(std::move(*p));
  }
  auto member = [&](certifiedPreparedTransfer p) {
    return std::make_shared<certifiedTransferMember>(ctx(), std::move(p));
  };
  auto firstMember = member(std::move(prepared[0]));
  auto first = firstMember->answer();
  applyCertifiedWalletTransferGroup(app_, {firstMember});
  ASSERT_TRUE(first.get());

  auto holder = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec_script(ctx(),
                                  "BEGIN; SET LOCAL lock_timeout = '5s';"
                                  " SELECT 1 FROM wallet_ledger_transfers WHERE idempotency_key = 'copies'"
                                  " FOR UPDATE"));
  std::vector<certifiedApplierMemberPtr> copies;
  std::vector<std::future<platform::Result<certifiedTransferOutcome>>> answers;
  for (size_t n = 1; n < prepared.size(); ++n) {
    auto m = member(std::move(prepared[n]));
    answers.push_back(m->answer());
    copies.push_back(std::move(m));
  }
  std::thread group([&] { applyCertifiedWalletTransferGroup(app_, copies); });
  auto waiters = [&] {
    return q("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
             " AND datname = current_database()");
  };
  for (int i = 0; i < 1000 && waiters() == "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waiters(), "1");
  // Past the group's own deadlock check, so that a cycle is found by the holder's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto walletRows = holder->exec_script(
      ctx(), "SELECT wallet_id FROM wallet_keys WHERE wallet_id IN ('" + A + "', '" + R +
                 "') ORDER BY wallet_id FOR UPDATE");
  EXPECT_TRUE(walletRows) << walletRows.error().message();
  ASSERT_TRUE(holder->exec_script(ctx(), walletRows ? "COMMIT" : "ROLLBACK"));
  group.join();
  for (auto& a : answers) {
    auto out = a.get();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(frame::relayBoolFromAny(frame::member(out->Certificate, "replayed")));
    EXPECT_EQ(frame::relayInt(frame::member(out->Certificate, "ledger_height")), 1);
    EXPECT_EQ(out->Result.TxID, ledgerTransferTxHashHex("copies"));
  }
  EXPECT_EQ(count("wallet_ledger_transfers"), 1);
  EXPECT_EQ(count("ledger_certificates"), 1);
}

// A group waiting on a wallet row held elsewhere ends by its members' time:
// the member whose deadline comes first is answered with the timeout while
// the row is still held, the other goes again without it and is applied, and
// the first, sent again under its key once the row is free, is applied once.
TEST_F(CertifiedApplierTest, AGroupWaitingOnAHeldRowAnswersWithinItsMembersDeadlines) {
  const walletTransferRequest first = transferRequest(A, C, "100", "held-first");
  const walletTransferRequest second = transferRequest(B, C, "200", "held-second");
  auto holder = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec_script(ctx(), "BEGIN; SELECT 1 FROM wallet_keys WHERE wallet_id = '" + A +
                                             "' FOR UPDATE"));
  std::vector<certifiedApplierMemberPtr> members;
  std::vector<std::future<platform::Result<certifiedTransferOutcome>>> answers;
  for (const auto& [r, time] : {std::pair{first, std::chrono::milliseconds(1000)},
                                std::pair{second, std::chrono::milliseconds(4000)}}) {
    auto p = prepareCertifiedWalletTransfer(app_, ctx(), r, {});
    ASSERT_TRUE(p) << p.error().message();
    auto m = std::make_shared<certifiedTransferMember>(ctx().with_timeout(time), std::move(*p));
    answers.push_back(m->answer());
    members.push_back(std::move(m));
  }
  std::thread group([&] { applyCertifiedWalletTransferGroup(app_, members); });
  // Both answered while the row is still held (long after both deadlines).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const bool firstAnswered = answers[0].wait_until(until) == std::future_status::ready;
  const bool secondAnswered = answers[1].wait_until(until) == std::future_status::ready;
  EXPECT_TRUE(firstAnswered) << "the first member was not answered while the row was held";
  EXPECT_TRUE(secondAnswered) << "the second member was not answered while the row was held";
  ASSERT_TRUE(holder->exec_script(ctx(), "ROLLBACK"));
  group.join();

  auto timedOut = answers[0].get();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(walletLedgerApplyRetryable(timedOut.error())) << timedOut.error().message();
  const auto payload = walletLedgerApplyErrorPayload(timedOut.error());
  EXPECT_EQ(payload.Status, 503);
  EXPECT_EQ(payload.Code, "LEDGER_BACKEND_UNAVAILABLE");
  EXPECT_EQ(frame::relayString(frame::member(payload.Details, "reason")), "backend_timeout");
  auto applied = answers[1].get();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(frame::relayInt(frame::member(applied->Certificate, "ledger_height")), 1);
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers"), "1");
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "200");

  // The first again under its key: applied once, after the second.
  auto again = applyCertifiedWalletTransferWithRetry(app_, ctx(), first, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(frame::relayBoolFromAny(frame::member(again->Certificate, "replayed")));
  EXPECT_EQ(frame::relayInt(frame::member(again->Certificate, "ledger_height")), 2);
  auto replay = applyCertifiedWalletTransferWithRetry(app_, ctx(), second, {});
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(frame::relayBoolFromAny(frame::member(replay->Certificate, "replayed")));
  EXPECT_EQ(q("SELECT count(*), max(ledger_height) FROM ledger_certificates"), "2|2");
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + A + "'"), "900");
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "300");
  EXPECT_EQ(q("SELECT sum(units) FROM wallet_history_balances"), "2000");
}

// Many requests at once through the applier's thread: each answered once,
// heights without a gap, no unit made or lost.
TEST_F(CertifiedApplierTest, ConcurrentRequestsThroughTheApplierThread) {
  constexpr int kSenders = 64;
  const std::vector<std::string> senders = fundSenders(kSenders, "500");
  const std::string before = q("SELECT sum(units) FROM wallet_history_balances");
  std::vector<std::string> errors(kSenders * 2);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 2; ++n) {
          // The second of each pair spends more than is left: refused, alone.
          const std::string key = "t" + std::to_string(i) + "-" + std::to_string(n);
          auto out =
              executeCertifiedWalletTransfer(app_, ctx(), transferRequest(senders[i], C, "300", key), {});
          const std::string code = out ? "" : out.error().Code;
          errors[i * 2 + n] = code;
        }
      });
    }
  }
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(errors[i * 2], "") << i;
    EXPECT_EQ(errors[i * 2 + 1], "WALLET_INSUFFICIENT_FUNDS") << i;
  }
  // Every request reached the applier once: in a group that committed, or alone after one that did not.
  EXPECT_EQ(app_.ledger->certifiedApplierMembers.load() + app_.ledger->certifiedApplierAlone.load(),
            2 * kSenders);
  EXPECT_EQ(q("SELECT count(*), min(ledger_height), max(ledger_height) FROM ledger_certificates"), "64|1|64");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates c JOIN ledger_certificates p"
              " ON p.ledger_height = c.ledger_height - 1"
              " WHERE c.payload->>'prev_ledger_hash' = p.certificate_hash"),
            "63");
  EXPECT_EQ(q("SELECT sum(units) FROM wallet_history_balances"), before);
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"),
            std::to_string(kSenders * 300));
}

}  // namespace
}  // namespace meshd::ledger

namespace meshd::ledger {
namespace {

WalletLedgerTransferMetadata purchaseLegMetadata(const std::string& key) {
  WalletLedgerTransferMetadata m;
  m.CreatedAtMicro = certifiedWalletNowMicro();
  m.TxHash = ledgerTransferTxHash(key);
  return m;
}

// Many purchases at once (two legs to a server and a relay every one
// shares) through the applier's thread, with batches in set-wise runs: each
// answer names the certificate its legs are stored under, and a copy sent
// after it is answered with that same certificate.
TEST_F(CertifiedApplierTest, ConcurrentPurchasesAreAnsweredWithTheCertificateTheirLegsAreStoredUnder) {
  env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE", "1");
  env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE_BATCHES", "1");
  constexpr int kPayers = 48, kEach = 6;
  const std::vector<std::string> payers = fundSenders(kPayers, "500");
  const std::string S = walletOf('S');
  registerWallets({S});
  std::vector<std::string> problems(kPayers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPayers; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < kEach; ++n) {
          const std::string id = "p" + std::to_string(i) + "-" + std::to_string(n);
          std::vector<walletTransferRequest> legs;
          std::vector<WalletLedgerTransferMetadata> metas;
          for (auto [to, leg] : {std::pair{S, ":server"}, std::pair{R, ":relay"}}) {
            auto r = transferRequest(payers[i], to, "1", id + leg);
            r.ReferenceType = "wallet_nonce";
            legs.push_back(r);
            metas.push_back(purchaseLegMetadata(id + leg));
          }
          auto first = applyCertifiedWalletTransferBatchWithRetry(app_, ctx(), legs, metas);
          auto again = applyCertifiedWalletTransferBatchWithRetry(app_, ctx(), legs, metas);
          if (!first || !again) {
            problems[i] += id + ": " + (first ? again.error().message() : first.error().message()) + "; ";
            continue;
          }
          const std::string a = frame::relayString(frame::member(first->Certificate, "certificate_hash"));
          const std::string b = frame::relayString(frame::member(again->Certificate, "certificate_hash"));
          if (a != b || !again->Duplicate) problems[i] += id + ": answered " + a + ", again " + b + "; ";
        }
      });
    }
  }
  for (int i = 0; i < kPayers; ++i) EXPECT_EQ(problems[i], "") << i;
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers t JOIN ledger_applied_txs a"
              " ON a.tx_hash = encode(t.tx_hash, 'hex') JOIN ledger_certificates c"
              " ON c.ledger_height = a.ledger_height AND c.certificate_hash = a.certificate_hash"),
            std::to_string(kPayers * kEach * 2));
  EXPECT_GT(app_.ledger->certifiedApplierSetWiseRuns.load(), 0);
}

}  // namespace
}  // namespace meshd::ledger
