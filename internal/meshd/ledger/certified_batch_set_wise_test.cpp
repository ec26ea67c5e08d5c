// Groups of batches (the shape of nonce purchases: one payer, two fee legs to
// a server and a relay every purchase shares) written set-wise against the
// same groups member by member: two databases set up alike take the same
// movements, one through each path, and must end with the same answers and
// the same rows in every table.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_test_support.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

const std::string S = walletOf('S');

// One member: a batch (Legs) or a single transfer (Single), and the answer
// it must get: "height N", "replay of height N" or the public error code.
struct Movement {
  std::vector<walletTransferRequest> Legs;
  std::vector<WalletLedgerTransferMetadata> Metadata;
  bool Single = false;
  std::string Answer;
};

WalletLedgerTransferMetadata fixedMetadata(const std::string& key) {
  WalletLedgerTransferMetadata m;
  // One time for both paths, so that they store the same rows.
  m.CreatedAtMicro = certifiedWalletNowMicro();
  m.TxHash = ledgerTransferTxHash(key);
  m.Memo = "memo " + key;
  m.MemoSet = true;
  return m;
}

// A purchase: payer -> S (server units) and payer -> R (relay units).
Movement purchase(const std::string& payer, const std::string& server, const std::string& relay,
                  const std::string& id, std::string answer) {
  Movement m;
  for (auto [to, units, leg] : {std::tuple{S, server, ":server"}, std::tuple{R, relay, ":relay"}}) {
    auto r = transferRequest(payer, to, units, id + leg);
    r.ReferenceType = "wallet_nonce";
    m.Legs.push_back(r);
    m.Metadata.push_back(fixedMetadata(id + leg));
    // Runs mix legs with a memo and legs without.
    if ((id.back() - '0') % 2 == 0) m.Metadata.back().Memo.clear();
  }
  m.Answer = std::move(answer);
  return m;
}

// A batch of legs from one payer, each leg keyed id:i.
Movement batchOf(const std::string& from, const std::vector<std::pair<std::string, std::string>>& legs,
                 const std::string& id, std::string answer) {
  Movement m;
  for (size_t i = 0; i < legs.size(); ++i) {
    const std::string key = id + ":" + std::to_string(i);
    m.Legs.push_back(transferRequest(from, legs[i].first, legs[i].second, key));
    m.Metadata.push_back(fixedMetadata(key));
  }
  m.Answer = std::move(answer);
  return m;
}

Movement single(const std::string& from, const std::string& to, const std::string& units, const std::string& key,
                std::string answer) {
  Movement m;
  m.Legs.push_back(transferRequest(from, to, units, key));
  m.Metadata.push_back(fixedMetadata(key));
  m.Single = true;
  m.Answer = std::move(answer);
  return m;
}

std::string shortAnswer(const platform::Error& err) {
  std::string code = publicLedgerErrorCode(err, "");
  return code.empty() ? err.message() : code;
}

std::string heightAnswer(const Json& certificate) {
  const bool replay = frame::relayBoolFromAny(frame::member(certificate, "replayed"));
  return std::string(replay ? "replay of " : "") + "height " +
         std::to_string(frame::relayInt(frame::member(certificate, "ledger_height")));
}

class CertifiedBatchSetWiseTest : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certified_batch_set_wise");
    frame::test_support::connect(setWise_, "certified_batch_set_wise_b");
    setWise_.ledger = newState(setWise_);
    for (frame::App* app : {&app_, &setWise_}) {
      app->cfg.DB.Configured = true;
      execSQL(*app,
              "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json,"
              " status) VALUES (7, 'h7', '{\"committee_threshold\": 1}', '{\"membership_epoch\": 3,"
              " \"financial_validators\": [\"https://relay-a.example/\"], \"quorum_policy\":"
              " {\"financial_threshold\": 1}}', 'active');"
              "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')");
      for (const auto& w : {A, B, C, S})
        execSQL(*app, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + w + "')");
      execSQL(*app, "INSERT INTO minting (receiver, amount) VALUES ('" + A + "', 100), ('" + B + "', 20)");
    }
  }

  // A group's members, prepared on one App, and their answers once applied.
  struct Prepared {
    std::vector<certifiedApplierMemberPtr> Members;
    std::vector<std::function<std::pair<std::string, std::string>()>> Answers;
  };
  Prepared prepare(frame::App& app, const std::vector<Movement>& ms) {
    Prepared out;
    for (const auto& m : ms) {
      if (m.Single) {
        auto p = prepareCertifiedWalletTransfer(app, ctx(), m.Legs[0], m.Metadata[0]);
        EXPECT_TRUE(p) << p.error().message();
        auto member = std::make_shared<certifiedTransferMember>(ctx(), std::move(*p));
        out.Answers.push_back([f = std::make_shared<decltype(member->answer())>(member->answer())] {
          auto a = f->get();
          if (!a) return std::pair{shortAnswer(a.error()) + " " + a.error().message(), shortAnswer(a.error())};
          return std::pair{jsonText(a->Certificate) + " " + a->Result.TxID + " " + a->Result.Status,
                           heightAnswer(a->Certificate)};
        });
        out.Members.push_back(std::move(member));
        continue;
      }
      auto p = prepareCertifiedWalletTransferBatch(app, ctx(), m.Legs, m.Metadata, nullptr);
      EXPECT_TRUE(p) << p.error().message();
      EXPECT_FALSE(p->Replay) << m.Legs[0].IdempotencyKey;
      auto member = std::make_shared<certifiedBatchMember>(ctx(), std::move(*p));
      out.Answers.push_back([f = std::make_shared<decltype(member->answer())>(member->answer())] {
        auto a = f->get();
        if (!a) return std::pair{shortAnswer(a.error()) + " " + a.error().message(), shortAnswer(a.error())};
        std::string text = jsonText(a->Certificate) + (a->Duplicate ? " duplicate" : "");
        for (const auto& r : a->Results)
          text += " " + r.TxID + " " + r.Status + " " + r.ReferenceID + " " + r.BalanceAfterUnits;
        return std::pair{text, heightAnswer(a->Certificate)};
      });
      out.Members.push_back(std::move(member));
    }
    return out;
  }

  // The prepared group applied on its App, with the set-wise writer switched
  // as given (and its set-wise reads unless reads is false); each member's
  // full answer as text, and its short form in shortAnswers.
  std::vector<std::string> apply(frame::App& app, bool setWise, Prepared prepared,
                                 std::vector<std::string>* shortAnswers = nullptr, bool reads = true) {
    env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE", setWise ? "1" : "0");
    env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE_BATCHES", setWise ? "1" : "0");
    env_.set("RELAY_CERTIFIED_APPLIER_SET_WISE_READS", reads ? "1" : "0");
    applyCertifiedWalletTransferGroup(app, prepared.Members);
    env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE");
    env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE_BATCHES");
    env_.unset("RELAY_CERTIFIED_APPLIER_SET_WISE_READS");
    std::vector<std::string> out;
    for (auto& answer : prepared.Answers) {
      auto [full, brief] = answer();
      out.push_back(full);
      if (shortAnswers) shortAnswers->push_back(brief);
    }
    return out;
  }

  std::vector<std::string> group(frame::App& app, bool setWise, const std::vector<Movement>& ms,
                                 std::vector<std::string>* shortAnswers = nullptr, bool reads = true) {
    return apply(app, setWise, prepare(app, ms), shortAnswers, reads);
  }

  // Every table's rows as text, sorted, without the columns the clock sets;
  // the running money totals are kept per backend, so only their sums compare.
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

  void expectTheAnswersOfBothPaths(const std::vector<Movement>& g) {
    std::vector<std::string> got;
    auto perMember = group(app_, false, g);
    auto setWise = group(setWise_, true, g, &got);
    ASSERT_EQ(got.size(), g.size());
    for (size_t i = 0; i < g.size(); ++i) {
      SCOPED_TRACE(g[i].Legs[0].IdempotencyKey);
      EXPECT_EQ(got[i], g[i].Answer);
      EXPECT_EQ(setWise[i], perMember[i]);
    }
  }

  frame::App setWise_;
};

// Repeated payers, a payer spending what it got earlier in the group, a
// replay of a purchase inside the group, an insufficient balance in the
// middle, a leg key used by another payload, a purchase from an unknown
// wallet and single transfers between runs of purchases: each member's
// answer and every row as member by member.
TEST_F(CertifiedBatchSetWiseTest, EveryPurchaseGetsItsOwnAnswerAndTheRowsOfTheMemberByMemberPath) {
  const std::vector<std::vector<Movement>> groups = {
      {
          purchase(A, "3", "1", "n1", "height 1"),
          purchase(A, "3", "1", "n2", "height 2"),
          purchase(B, "30", "1", "n3", "WALLET_INSUFFICIENT_FUNDS"),
          purchase(B, "3", "1", "n4", "height 3"),
          purchase(A, "3", "1", "n1", "replay of height 1"),
          purchase(A, "3", "1", "n5", "height 4"),
          single(A, C, "10", "t1", "height 5"),
          purchase(C, "6", "2", "n6", "height 6"),
          purchase(C, "3", "1", "n7", "WALLET_INSUFFICIENT_FUNDS"),
          purchase(B, "2", "2", "n8", "height 7"),
          purchase(Z, "1", "1", "n9", "WALLET_NOT_FOUND"),
          purchase(A, "5", "1", "n2", "LEDGER_IDEMPOTENCY_CONFLICT"),
          single(S, A, "1", "t2", "height 8"),
          single(R, C, "1", "t3", "height 9"),
          purchase(C, "1", "1", "n10", "height 10"),
      },
      {
          purchase(A, "1", "1", "m1", "height 11"),
          purchase(B, "1", "1", "m2", "height 12"),
          purchase(C, "1", "1", "m3", "WALLET_INSUFFICIENT_FUNDS"),
          purchase(A, "1", "1", "m4", "height 13"),
      },
  };
  for (const auto& g : groups) expectTheAnswersOfBothPaths(g);
  EXPECT_GT(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 2);
  // Read span by span: n1-n4, the copy of n1 (a key of the span before
  // starts the next) with n5, n6-n9 with the copy of n2, the singles t2 and
  // t3, m1-m4; t1 and n10 stand alone between singles.
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 17);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(app_.ledger->certifiedApplierSetWiseRuns.load(), 0);
  expectSameTables();
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
}

// A set-wise statement of a run of purchases that fails belongs to no one
// member: the group goes again member by member from that run on, each
// purchase applied once, at heights without a gap.
TEST_F(CertifiedBatchSetWiseTest, AFailedRunOfPurchasesGoesMemberByMember) {
  // A purchase writes two transfer rows; only the set-wise insert writes more.
  execSQL(setWise_,
          "CREATE FUNCTION refuse_many() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
          " IF (SELECT count(*) FROM new_rows) > 2 THEN RAISE EXCEPTION 'many rows refused in test'; END IF;"
          " RETURN NULL; END $$;"
          "CREATE TRIGGER refuse_many AFTER INSERT ON wallet_ledger_transfers REFERENCING NEW TABLE AS new_rows"
          " FOR EACH STATEMENT EXECUTE FUNCTION refuse_many()");
  expectTheAnswersOfBothPaths({
      purchase(A, "3", "1", "f1", "height 1"),
      purchase(B, "3", "1", "f2", "height 2"),
      purchase(A, "300", "1", "f3", "WALLET_INSUFFICIENT_FUNDS"),
      purchase(A, "3", "1", "f4", "height 3"),
  });
  EXPECT_EQ(setWise_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 0);
  execSQL(setWise_, "DROP TRIGGER refuse_many ON wallet_ledger_transfers; DROP FUNCTION refuse_many()");
  expectSameTables(false);
}

// Every write of a purchase is of a form the set-wise writer knows, so a run
// of purchases is never sent member by member.
TEST_F(CertifiedBatchSetWiseTest, ARunOfPurchasesIsWrittenOneStatementPerTable) {
  std::vector<Movement> g;
  for (int i = 0; i < 6; ++i) g.push_back(purchase(i % 2 ? A : B, "2", "1", "p" + std::to_string(i), ""));
  group(app_, false, g);
  group(setWise_, true, g);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseRuns.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseMembers.load(), 6);
  expectSameTables();
}

// Purchases read together whose members read the same payer and the same
// fee wallets, a payer that exists only once an earlier batch of the span
// paid it (and before that is not found), a copy of a purchase whose legs
// were stored after it was prepared (a replay inside a span), a copy of a purchase applied earlier in
// the group, an insufficient balance between: each answer and every row as
// member by member, and as the set-wise writer with each member's own lookups.
TEST_F(CertifiedBatchSetWiseTest, PurchasesReadTogetherGetTheAnswersAndRowsOfTheirOwnLookups) {
  frame::App lookups;
  frame::test_support::connect(lookups, "certified_batch_set_wise_c");
  lookups.ledger = newState(lookups);
  lookups.cfg.DB.Configured = true;
  execSQL(lookups,
          "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json,"
          " status) VALUES (7, 'h7', '{\"committee_threshold\": 1}', '{\"membership_epoch\": 3,"
          " \"financial_validators\": [\"https://relay-a.example/\"], \"quorum_policy\":"
          " {\"financial_threshold\": 1}}', 'active');"
          "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')");
  for (const auto& w : {A, B, C, S}) execSQL(lookups, "INSERT INTO wallet_keys (wallet_id) VALUES ('" + w + "')");
  execSQL(lookups, "INSERT INTO minting (receiver, amount) VALUES ('" + A + "', 100), ('" + B + "', 20)");

  // D does not exist until the fourth batch pays it; the fifth spends what it got.
  const std::vector<Movement> first = {
      purchase(A, "3", "1", "s1", "height 1"),
      batchOf(D, {{S, "1"}, {C, "1"}}, "d0", "WALLET_NOT_FOUND"),
      purchase(B, "3", "1", "s2", "height 2"),
      batchOf(A, {{D, "3"}, {S, "1"}}, "d1", "height 3"),
      batchOf(D, {{S, "1"}, {C, "1"}}, "d2", "height 4"),
  };
  const std::vector<Movement> second = {
      purchase(A, "3", "1", "s1", "replay of height 1"),
      purchase(A, "3", "1", "s3", "height 5"),
      purchase(A, "3", "1", "s4", "height 6"),
      purchase(B, "300", "1", "s5", "WALLET_INSUFFICIENT_FUNDS"),
      purchase(B, "3", "1", "s6", "height 7"),
      purchase(C, "1", "1", "s8", "WALLET_INSUFFICIENT_FUNDS"),
      purchase(A, "3", "1", "s3", "replay of height 5"),
      purchase(A, "2", "1", "s7", "height 8"),
      purchase(B, "2", "1", "s9", "height 9"),
  };
  // The second group is prepared before the first commits: its copy of s1
  // finds its legs stored only inside the group's transaction.
  auto perMemberNext = prepare(app_, second);
  auto setWiseNext = prepare(setWise_, second);
  auto lookupsNext = prepare(lookups, second);
  group(app_, false, first);
  group(setWise_, true, first);
  group(lookups, true, first, nullptr, false);
  std::vector<std::string> got, gotLookups;
  auto perMember = apply(app_, false, std::move(perMemberNext));
  auto setWise = apply(setWise_, true, std::move(setWiseNext), &got);
  auto ownLookups = apply(lookups, true, std::move(lookupsNext), &gotLookups, false);
  ASSERT_EQ(got.size(), second.size());
  for (size_t i = 0; i < second.size(); ++i) {
    SCOPED_TRACE(second[i].Legs[0].IdempotencyKey);
    EXPECT_EQ(got[i], second[i].Answer);
    EXPECT_EQ(gotLookups[i], second[i].Answer);
    EXPECT_EQ(setWise[i], perMember[i]);
    EXPECT_EQ(ownLookups[i], perMember[i]);
  }
  // The first group, the second up to the copy of s3, and the copy of s3 with
  // s7 and s9: the copy reads the legs the span before wrote.
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 14);
  EXPECT_EQ(lookups.ledger->certifiedApplierSetWiseReadMembers.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  expectSameTables();
  auto own = tables(lookups, true), perMemberRows = tables(app_, true);
  for (const auto& [table, rows] : perMemberRows) EXPECT_EQ(own[table], rows) << table;
}

// A wallet whose moves across the batches of a run sum to nothing: a batch
// pays a new wallet, the next batch spends all of it. Batch by batch the
// wallet's history row is written by the first and left at 0 by the second;
// so must it be when the run is written set-wise, read together or with each
// batch's own lookups.
TEST_F(CertifiedBatchSetWiseTest, AWalletWhoseMovesInARunSumToNothingHasItsHistoryRow) {
  const std::string E = walletOf('E');
  expectTheAnswersOfBothPaths({
      batchOf(A, {{D, "3"}, {S, "1"}}, "z1", "height 1"),
      batchOf(D, {{S, "2"}, {C, "1"}}, "z2", "height 2"),
  });
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 2);
  std::vector<Movement> g = {
      batchOf(B, {{E, "5"}}, "z3", "height 3"),
      batchOf(E, {{S, "5"}}, "z4", "height 4"),
  };
  std::vector<std::string> got;
  auto perMember = group(app_, false, g);
  auto ownLookups = group(setWise_, true, g, &got, false);
  for (size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(got[i], g[i].Answer);
    EXPECT_EQ(ownLookups[i], perMember[i]);
  }
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseMembers.load(), 4);
  expectSameTables();
  for (const auto& w : {D, E})
    EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT units FROM wallet_history_balances WHERE wallet_id = '" + w + "'"),
              "0")
        << w;
}

// A read statement of a span of purchases that fails belongs to no one
// member: the group goes again in one transaction, set-wise before the span
// and member by member from it on, each purchase applied once, with the
// answers and rows of the member-by-member path.
TEST_F(CertifiedBatchSetWiseTest, AFailedReadOfASpanOfPurchasesGoesMemberByMember) {
  for (frame::App* app : {&app_, &setWise_})
    execSQL(*app,
            "ALTER TABLE ttx RENAME TO ttx_kept;"
            "CREATE FUNCTION refuse_set_read() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN"
            " IF current_query() LIKE 'SELECT encode(t.tx_hash%' THEN"
            " RAISE EXCEPTION 'set-wise read refused in test'; END IF; RETURN true; END $$;"
            // The movement columns alone: the change number is a sequence's, drawn
            // apart on the two paths, as the table's default leaves it out below.
            "CREATE VIEW ttx AS SELECT tx_hash, sender, receiver, amount, signature, created_at, memo"
            " FROM ttx_kept WHERE refuse_set_read()");
  expectTheAnswersOfBothPaths({
      purchase(A, "3", "1", "r1", "height 1"),
      purchase(B, "3", "1", "r2", "height 2"),
      purchase(A, "300", "1", "r3", "WALLET_INSUFFICIENT_FUNDS"),
      purchase(A, "3", "1", "r1", "replay of height 1"),
      purchase(A, "3", "1", "r4", "height 3"),
  });
  EXPECT_EQ(setWise_.ledger->certifiedApplierGroups.load(), 1);
  EXPECT_EQ(setWise_.ledger->certifiedApplierSplits.load(), 0);
  EXPECT_EQ(setWise_.ledger->certifiedApplierAlone.load(), 0);
  // The filter runs on rows only: the first span's read of an empty ttx
  // passes, the second span's (the copy of r1 and r4) fails.
  EXPECT_EQ(setWise_.ledger->certifiedApplierSetWiseReadMembers.load(), 3);
  expectSameTables(false);
  EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT count(*) FROM wallet_ledger_transfers"), "6");
  EXPECT_EQ(rowsText(*setWise_.hotPool(), "SELECT count(*) FROM ttx_kept"), "6");
}

}  // namespace
}  // namespace meshd::ledger
