// Groups written set-wise against the same groups member by member: two
// databases set up alike take the same movements, one through each path, and
// must end with the same answers and the same rows in every table.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/wallets/signed_message_once.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

struct Movement {
  walletTransferRequest Request;
  WalletLedgerTransferMetadata Metadata;
  std::string Answer;  // "height N", "replay of height N" or the public error code
};

class CertifiedSetWiseTest : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certified_set_wise");
    frame::test_support::connect(setWise_, "certified_set_wise_b");
    setWise_.ledger = newState(setWise_);
    for (frame::App* app : {&app_, &setWise_}) {
      app->cfg.DB.Configured = true;
      execSQL(*app,
              "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json,"
              " status) VALUES (7, 'h7', '{\"committee_threshold\": 1}', '{\"membership_epoch\": 3,"
              " \"financial_validators\": [\"https://relay-a.example/\"], \"quorum_policy\":"
              " {\"financial_threshold\": 1}}', 'active');"
              "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7');"
              "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, can_transfer,"
              " tx_per_hour_limit, created, updated) VALUES (51, '" +
                  B + "', 'DELEGATEKEY', 'active', 1, 2, 1, 1)");
      for (const auto& w : {A, B, C})
        execSQL(*app, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + w + "')");
      execSQL(*app, "INSERT INTO minting (receiver, amount) VALUES ('" + A + "', 1000), ('" + B + "', 1000)");
    }
  }

  static Movement move(const std::string& from, const std::string& to, const std::string& units,
                       const std::string& key, std::string answer) {
    Movement m{transferRequest(from, to, units, key), {}, std::move(answer)};
    // One time for both paths, so that they store the same rows (now: a
    // delegated rule counts its last hour).
    m.Metadata.CreatedAtMicro = certifiedWalletNowMicro();
    m.Metadata.TxHash = ledgerTransferTxHash(key);
    return m;
  }
  static Movement signedMove(Movement m, const std::string& text) {
    m.Metadata.SignedMessage = wallets::signedMessageOfText(m.Request.FromWalletID, text);
    return m;
  }
  static Movement delegated(Movement m, int64_t rule = 51, const std::string& key = "DELEGATEKEY") {
    m.Metadata.DSRRuleID = rule;
    m.Metadata.DelegatePubkey = key;
    return m;
  }

  // The usage row of a spend made before the group (the movement's key),
  // the same on both databases.
  void spentBefore(int64_t rule, const std::string& wallet, const std::string& delegate, const std::string& key) {
    const std::string now = std::to_string(certifiedWalletNowMicro());
    for (frame::App* app : {&app_, &setWise_})
      execSQL(*app,
              "INSERT INTO delegated_spend_usage (dsr_id, wallet_id, delegate_pubkey, operation_type, amount,"
              " tx_hash, created_at) VALUES (" +
                  std::to_string(rule) + ", '" + wallet + "', '" + delegate + "', 'transfer', 1, decode('" +
                  ledgerTransferTxHashHex(key) + "', 'hex'), " + now + ")");
  }

  // The group on one App, with the set-wise writer switched as given; each
  // member's answer as text (its certificate in full when applied).
  std::vector<std::string> group(frame::App& app, bool setWise, const std::vector<Movement>& ms,
                                 std::vector<std::string>* shortAnswers = nullptr) {
    env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE", setWise ? "1" : "0");
    std::vector<certifiedApplierMemberPtr> members;
    std::vector<std::future<platform::Result<certifiedTransferOutcome>>> answers;
    for (const auto& m : ms) {
      auto p = prepareCertifiedWalletTransfer(app, ctx(), m.Request, m.Metadata);
      EXPECT_TRUE(p) << p.error().message();
      EXPECT_FALSE(p->Replay) << m.Request.IdempotencyKey;
      auto member = std::make_shared<certifiedTransferMember>(ctx(), std::move(*p));
      answers.push_back(member->answer());
      members.push_back(std::move(member));
    }
    applyCertifiedWalletTransferGroup(app, members);
    env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE");
    std::vector<std::string> out;
    for (auto& f : answers) {
      auto a = f.get();
      if (!a) {
        // A delegated rule's refusal names its code in its text.
        std::string code = publicLedgerErrorCode(a.error(), "");
        if (code.empty()) code = a.error().message();
        out.push_back(code + " " + a.error().message());
        if (shortAnswers) shortAnswers->push_back(code);
        continue;
      }
      out.push_back(jsonText(a->Certificate) + " " + a->Result.TxID + " " + a->Result.Status);
      if (shortAnswers) {
        const bool replay = frame::relayBoolFromAny(frame::member(a->Certificate, "replayed"));
        shortAnswers->push_back(
            std::string(replay ? "replay of " : "") + "height " +
            std::to_string(frame::relayInt(frame::member(a->Certificate, "ledger_height"))));
      }
    }
    return out;
  }

  // Every table's rows as text, sorted; columns the clock sets are left out,
  // and without serials the sequences' numbers too (a group that did not
  // commit has drawn them). The running money totals are kept per backend
  // process, so only their sums compare (they are sums of tables compared here).
  static std::map<std::string, std::string> tables(frame::App& app, bool serials) {
    std::map<std::string, std::string> out;
    auto columns =
        rowsText(*app.hotPool(),
                 "SELECT table_name || '=' || string_agg(quote_ident(column_name), ','"
                 " ORDER BY ordinal_position) FROM information_schema.columns"
                 " WHERE table_schema = 'public' AND table_name NOT IN ('schema_migrations', 'wallet_money_totals')"
                 " AND data_type NOT LIKE 'timestamp%' AND data_type <> 'date'" +
                     std::string(serials ? "" : " AND COALESCE(column_default, '') NOT LIKE 'nextval(%'") +
                     " GROUP BY table_name ORDER BY table_name");
    size_t from = 0;
    while (from < columns.size()) {
      size_t end = columns.find(';', from);
      if (end == std::string::npos) end = columns.size();
      const std::string entry = columns.substr(from, end - from);
      from = end + 1;
      const size_t eq = entry.find('=');
      const std::string table = entry.substr(0, eq);
      out[table] = rowsText(*app.hotPool(),
                            "SELECT count(*) || E'\\n' || COALESCE(string_agg(t::text, E'\\n'"
                            " ORDER BY t::text), '') FROM (SELECT " +
                                entry.substr(eq + 1) + " FROM " + table + ") t");
    }
    out["wallet_money_totals"] =
        rowsText(*app.hotPool(),
                 "SELECT SUM(projection_units) || ',' || SUM(projected_history_units) || ',' || SUM(cache_units)"
                 " FROM wallet_money_totals");
    return out;
  }

  void expectSameTables(bool serials = true) {
    auto perMember = tables(app_, serials), setWise = tables(setWise_, serials);
    ASSERT_EQ(perMember.size(), setWise.size());
    for (const auto& [table, rows] : perMember) EXPECT_EQ(setWise[table], rows) << table;
  }

  // The group member by member on one App and set-wise on the other: each
  // member's answer is the one expected, and the same on both.
  void expectTheAnswersOfBothPaths(const std::vector<Movement>& g) {
    std::vector<std::string> got;
    auto perMember = group(app_, false, g);
    auto setWise = group(setWise_, true, g, &got);
    ASSERT_EQ(got.size(), g.size());
    for (size_t i = 0; i < g.size(); ++i) {
      SCOPED_TRACE(g[i].Request.IdempotencyKey);
      EXPECT_EQ(got[i], g[i].Answer);
      EXPECT_EQ(setWise[i], perMember[i]);
    }
  }

  // A trigger refusing the multi-row inserts of transfers that match `refused`.
  static std::string refuseManySQL(const std::string& refused) {
    return "CREATE FUNCTION refuse_many() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
           " IF (SELECT count(*) FROM new_rows) > 1 AND " +
           refused +
           " THEN RAISE EXCEPTION 'many rows refused in test'; END IF; RETURN NULL; END $$;"
           "CREATE TRIGGER refuse_many AFTER INSERT ON wallet_ledger_transfers REFERENCING NEW TABLE AS new_rows"
           " FOR EACH STATEMENT EXECUTE FUNCTION refuse_many()";
  }

  // Two runs cut by a replay; the second run's statements hold the 11 units.
  void expectMemberByMemberFromTheFailedRun(int64_t runsKept, int64_t membersKept) {
    const std::vector<Movement> g = {
        move(A, R, "10", "f1", "height 1"),
        move(B, C, "1", "f2", "height 2"),
        move(A, R, "10", "f1", "replay of height 1"),
        move(A, C, "5000", "f3", "WALLET_INSUFFICIENT_FUNDS"),
        move(A, C, "11", "f4", "height 3"),
        move(B, A, "12", "f5", "height 4"),
    };
    expectTheAnswersOfBothPaths(g);
    // One transaction, nobody alone.
    EXPECT_EQ(setWise_.ledger->certifiedApplierGroups.load(), 1);
    EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
    EXPECT_EQ(setWise_.ledger->certifiedApplierAlone.load(), 0);
    EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseRuns.load(), runsKept);
    EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseMembers.load(), membersKept);
    execSQL(setWise_, "DROP TRIGGER refuse_many ON wallet_ledger_transfers; DROP FUNCTION refuse_many()");
    expectSameTables(false);
  }

  frame::App setWise_;
};

// Repeated senders, a wallet spending what it got earlier in the group, a
// replay of a key and of a signed message inside the group, an insufficient
// balance in the middle, a delegated rule whose limit the third member meets,
// and an unknown sender: each member's answer and every row as member by member.
TEST_F(CertifiedSetWiseTest, EveryMemberGetsItsOwnAnswerAndTheRowsOfTheMemberByMemberPath) {
  const std::vector<std::vector<Movement>> groups = {
      {
          move(A, R, "100", "k1", "height 1"),
          move(A, C, "50", "k2", "height 2"),
          move(B, R, "5000", "k3", "WALLET_INSUFFICIENT_FUNDS"),
          move(A, R, "100", "k1", "replay of height 1"),
          move(A, B, "30", "k4", "height 3"),
          move(C, A, "20", "k5", "height 4"),
          move(C, A, "40", "k6", "WALLET_INSUFFICIENT_FUNDS"),
          signedMove(move(A, C, "5", "k7", "height 5"), "QORv3|op=test|once"),
          signedMove(move(A, C, "5", "k8", "replay of height 5"), "QORv3|op=test|once"),
          move(B, A, "10", "k9", "height 6"),
          move(Z, R, "1", "k10", "WALLET_NOT_FOUND"),
          move(R, A, "7", "k11", "height 7"),
      },
      {
          delegated(move(B, C, "1", "d1", "height 8")),
          delegated(move(B, C, "1", "d2", "height 9")),
          delegated(move(B, C, "1", "d3", "Превышен лимит операций в час: 2/2: DSR_TRANSFER_LIMIT_EXCEEDED")),
          move(B, C, "2", "d4", "height 10"),
          move(C, B, "3", "d5", "height 11"),
      },
      {
          move(A, C, "1", "s1", "height 12"),
          move(A, C, "1", "s2", "height 13"),
          move(A, C, "1", "s3", "height 14"),
      },
  };
  for (const auto& g : groups) expectTheAnswersOfBothPaths(g);
  EXPECT_GT(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 2);
  // Read with their spans: all twelve of the first group (a repeated key or
  // signed message starts the next span), the second's five (its delegated
  // members read their rule with the span) and the third's three.
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 12 + 5 + 3);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(app_.ledger->certifiedApplierSetWiseRuns.load(), 0);
  expectSameTables();
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// Wallets whose moves inside a group sum to nothing: one new (it passes on
// what it got), one registered without history, and two funded ones paying
// each other back. Member by member each move writes its wallets' history
// rows, so each of them has one after the group, new ones at 0; so must the
// group written set-wise, through the set-wise reads and through each
// member's own lookups.
TEST_F(CertifiedSetWiseTest, AWalletWhoseMovesInAGroupSumToNothingHasItsHistoryRow) {
  const std::string E = walletOf('E'), F = walletOf('F');
  for (frame::App* app : {&app_, &setWise_})
    execSQL(*app, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + E + "')");
  expectTheAnswersOfBothPaths({
      move(A, R, "10", "z1", "height 1"),
      move(R, C, "10", "z2", "height 2"),
      move(B, E, "4", "z3", "height 3"),
      move(E, B, "4", "z4", "height 4"),
      move(A, B, "6", "z5", "height 5"),
      move(B, A, "6", "z6", "height 6"),
  });
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 6);
  env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE_READS", "0");
  expectTheAnswersOfBothPaths({
      move(A, F, "3", "z7", "height 7"),
      move(F, D, "3", "z8", "height 8"),
  });
  env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE_READS");
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseMembers.load(), 8);
  expectSameTables();
  for (const auto& w : {R, E, F})
    EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT units FROM wallet_history_balances WHERE wallet_id = '" + w + "'"),
              "0")
        << w;
}

// Members signed by delegates, read with their rules in the group's reads:
// two rules whose members interleave, an hourly amount and an hourly count
// each reached by the rule's third spend, a spend of the exact rest, a key
// the rule does not name, an insufficient balance (counted by no rule), a
// replay of a delegated member inside the group, a rule that is not active,
// and a spend whose usage row is there before the group (no second row, no
// event). Each member's answer, and every row (usage rows and their sync
// events included), as member by member.
TEST_F(CertifiedSetWiseTest, DelegatedMembersReadTheirRulesWithTheGroup) {
  for (frame::App* app : {&app_, &setWise_})
    execSQL(*app,
            "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, can_transfer,"
            " amount_per_hour_limit, created, updated) VALUES (52, '" +
                A + "', 'KEY52', 'active', 1, 10, 1, 1);"
                    "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, can_transfer,"
                    " created, updated) VALUES (53, '" +
                A + "', 'KEY53', 'revoked', 1, 1, 1), (54, '" + A + "', 'KEY54', 'active', 1, 1, 1)");
  spentBefore(54, A, "KEY54", "u9");
  const std::string amountLimit = "Превышен лимит суммы в час: ";
  std::vector<std::string> got;
  const std::vector<Movement> g = {
      delegated(move(B, C, "1", "u1", "height 1")),
      delegated(move(A, R, "4", "u2", "height 2"), 52, "KEY52"),
      delegated(move(A, C, "5", "u3", "height 3"), 52, "KEY52"),
      delegated(move(B, R, "1", "u4", "height 4")),
      delegated(move(B, C, "5000", "u5", "WALLET_INSUFFICIENT_FUNDS")),
      delegated(move(A, C, "2", "u6", ""), 52, "KEY52"),
      delegated(move(B, C, "1", "u7", "Превышен лимит операций в час: 2/2: DSR_TRANSFER_LIMIT_EXCEEDED")),
      delegated(move(A, C, "1", "u8", "height 5"), 52, "KEY52"),
      delegated(move(A, C, "1", "u10", "active DSR transfer rule not found: DSR_TRANSFER_NOT_ALLOWED"), 52,
                "OTHERKEY"),
      delegated(move(A, R, "4", "u2", "replay of height 2"), 52, "KEY52"),
      delegated(move(A, C, "1", "u11", "active DSR transfer rule not found: DSR_TRANSFER_NOT_ALLOWED"), 53,
                "KEY53"),
      delegated(move(A, C, "2", "u9", "height 6"), 54, "KEY54"),
      move(A, B, "3", "u12", "height 7"),
  };
  auto perMember = group(app_, false, g);
  auto setWise = group(setWise_, true, g, &got);
  ASSERT_EQ(got.size(), g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(g[i].Request.IdempotencyKey);
    if (g[i].Answer.empty())
      EXPECT_TRUE(got[i].starts_with(amountLimit)) << got[i];
    else
      EXPECT_EQ(got[i], g[i].Answer);
    EXPECT_EQ(setWise[i], perMember[i]);
  }
  // Every member read with a span: the copy of u2 starts the second.
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 13);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  expectSameTables();
  // Five new usage rows (u9's was there), each with its event.
  EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT count(*) FROM delegated_spend_usage"), "6");
  EXPECT_EQ(rowsText(*setWise_.hotPool(),
                     "SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"),
            "5");
}

// A read of a span with delegated members that fails (here the usage row
// read, which finds the row of a spend made before): the group goes again
// member by member from the span on, and no usage row or event is lost or
// doubled.
TEST_F(CertifiedSetWiseTest, AFailedReadOfDelegatedMembersGoesMemberByMember) {
  spentBefore(51, B, "DELEGATEKEY", "v3");
  for (frame::App* app : {&app_, &setWise_})
    execSQL(*app,
            "ALTER TABLE delegated_spend_usage RENAME TO delegated_spend_usage_kept;"
            "CREATE FUNCTION refuse_set_read() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN"
            " IF current_query() LIKE 'SELECT encode(u.tx_hash%' THEN"
            " RAISE EXCEPTION 'set-wise read refused in test'; END IF; RETURN true; END $$;"
            "CREATE VIEW delegated_spend_usage AS SELECT * FROM delegated_spend_usage_kept WHERE "
            "refuse_set_read()");
  expectTheAnswersOfBothPaths({
      move(A, C, "2", "v1", "height 1"),
      delegated(move(B, C, "1", "v2", "height 2")),
      delegated(move(B, C, "1", "v3", "Превышен лимит операций в час: 2/2: DSR_TRANSFER_LIMIT_EXCEEDED")),
      move(A, B, "3", "v4", "height 3"),
  });
  EXPECT_EQ(setWise_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 0);
  expectSameTables(false);
  EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT count(*) FROM delegated_spend_usage_kept"), "2");
  EXPECT_EQ(rowsText(*setWise_.hotPool(),
                     "SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"),
            "1");
}

// A set-wise statement that fails belongs to no one member of its run: the
// group goes again in one transaction, the runs before the failed one
// set-wise as before and its members on member by member, each applied once,
// at heights without a gap. The runs kept set-wise are counted once the
// group committed.
TEST_F(CertifiedSetWiseTest, AFailedSetWiseStatementGoesMemberByMemberFromItsRunOn) {
  execSQL(setWise_, refuseManySQL("EXISTS (SELECT 1 FROM new_rows WHERE amount_units = 11)"));
  expectMemberByMemberFromTheFailedRun(1, 2);
}

TEST_F(CertifiedSetWiseTest, WhenEveryRunFailsTheWholeGroupGoesMemberByMember) {
  execSQL(setWise_, refuseManySQL("true"));
  expectMemberByMemberFromTheFailedRun(0, 0);
}

// The writes of one member are all of forms the set-wise writer knows, so a
// run of plain transfers is never sent member by member.
TEST_F(CertifiedSetWiseTest, APlainRunIsWrittenOneStatementPerTable) {
  std::vector<Movement> g;
  for (int i = 0; i < 6; ++i)
    g.push_back(signedMove(move(i % 2 ? A : B, i % 3 ? C : R, "3", "p" + std::to_string(i), ""),
                           "QORv3|op=plain|" + std::to_string(i)));
  group(app_, false, g);
  group(setWise_, true, g);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseMembers.load(), 6);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 6);
  expectSameTables();
}

// The set-wise writer with each member's own lookups, against the same
// groups read set-wise: the reads change no answer and no row.
TEST_F(CertifiedSetWiseTest, GroupsReadSetWiseLeaveTheRowsOfGroupsReadMemberByMember) {
  const std::vector<Movement> g = {
      move(A, R, "100", "r1", "height 1"),
      move(R, C, "60", "r2", "height 2"),
      move(A, R, "901", "r3", "WALLET_INSUFFICIENT_FUNDS"),
      move(R, A, "41", "r4", "WALLET_INSUFFICIENT_FUNDS"),
      move(R, A, "40", "r5", "height 3"),
      move(C, D, "60", "r6", "height 4"),
      move(D, B, "60", "r7", "height 5"),
      move(D, B, "1", "r8", "WALLET_INSUFFICIENT_FUNDS"),
  };
  env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE_READS", "0");
  std::vector<std::string> got;
  auto ownLookups = group(app_, true, g);
  env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE_READS");
  auto setWise = group(setWise_, true, g, &got);
  for (size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(g[i].Request.IdempotencyKey);
    EXPECT_EQ(got[i], g[i].Answer);
    EXPECT_EQ(setWise[i], ownLookups[i]);
  }
  EXPECT_EQ(app_.ledger->certifiedApplierSetWiseReadMembers.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 8);
  expectSameTables();
}

// A read statement of a span that fails belongs to no one member: the group
// goes again in one transaction, member by member from the span on, and each
// member is applied once, with the answer and rows of the member-by-member path.
TEST_F(CertifiedSetWiseTest, AFailedSetWiseReadGoesMemberByMemberFromItsSpanOn) {
  for (frame::App* app : {&app_, &setWise_})
    execSQL(*app,
            "ALTER TABLE wallet_history_totals RENAME TO wallet_history_totals_kept;"
            "CREATE FUNCTION refuse_set_read() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN"
            " IF current_query() LIKE 'SELECT minted_units::text, positive_units::text FROM "
            "wallet_history_totals%'"
            " THEN RAISE EXCEPTION 'set-wise read refused in test'; END IF; RETURN true; END $$;"
            "CREATE VIEW wallet_history_totals AS SELECT * FROM wallet_history_totals_kept WHERE "
            "refuse_set_read()");
  const std::vector<Movement> g = {
      move(A, R, "10", "e1", "height 1"),
      move(B, C, "1", "e2", "height 2"),
      move(A, C, "5000", "e3", "WALLET_INSUFFICIENT_FUNDS"),
      move(A, R, "10", "e1", "replay of height 1"),
      move(A, C, "11", "e4", "height 3"),
  };
  expectTheAnswersOfBothPaths(g);
  EXPECT_EQ(setWise_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierAlone.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 0);
  expectSameTables(false);
  EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT count(*) FROM wallet_ledger_transfers"), "3");
}

}  // namespace
}  // namespace meshd::ledger
