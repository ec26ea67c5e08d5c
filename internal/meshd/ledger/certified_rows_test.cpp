// The certificate rows as one statement that reads the document once: what
// they store, the immutability check inside them (member by member and for a
// set-wise run), and the mempool hash taken from the stored text. Also the
// money totals the money rows' triggers keep, for every kind of writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/canonical.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_group_rows.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/certified_test_support.h"
#include "platform/db/pipeline.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

const TextList kValidators = {"https://relay-a.example/", "https://relay-b.example/"};

class CertifiedRowsTest : public CertifiedTest {
 protected:
  void SetUp() override { openCertified("certified_rows"); }

  static Json certificateAt(int64_t height, const std::string& key, const std::string& memo) {
    auto r = transferRequest(A, B, "5", key);
    r.Memo = memo;
    WalletLedgerTransferMetadata m;
    m.CreatedAtMicro = 1700000000000000;
    return buildCertifiedWalletCertificate({2, 3}, "intent_" + key, "ab" + key, height, 2, r, m,
                                           height > 1 ? "prev_hash" : "", kValidators);
  }

  // The statements in one transaction; the mempool hash as seen before the
  // commit (the finishing rows delete it again), or the error.
  platform::Result<std::string> run(const std::vector<platform::db::Statement>& statements,
                                    const std::string& intentID) {
    auto conn = app_.hotPool()->acquire(ctx());
    if (!conn) return std::unexpected(conn.error());
    auto tx = conn->begin(ctx());
    if (!tx) return std::unexpected(tx.error());
    if (auto done = platform::db::exec_pipeline(ctx(), tx->conn(), statements); !done)
      return std::unexpected(ledgerCertificateConflictFrom(std::move(done.error())));
    auto hash = tx->query(ctx(), "SELECT payload_hash FROM ledger_mempool WHERE intent_id = $1", {intentID});
    if (!hash) return std::unexpected(hash.error());
    std::string out = hash->empty() ? "" : std::string((*hash)[0].text(0));
    if (auto st = tx->commit(ctx()); !st) return std::unexpected(st.error());
    return out;
  }

  std::vector<platform::db::Statement> rowsOf(const Json& c, bool check) {
    auto statements = certifiedWalletCertificateRowsStatements(c, certificateJSONText(c), kValidators,
                                                               "wallet_transfer", check, certificatePayloadMD5(c));
    EXPECT_TRUE(statements) << statements.error().message();
    return *statements;
  }

  // Every payload column holds the document as sent, as JSON.
  void expectStored(const Json& c) {
    const std::string doc = certificateJSONText(c);
    const std::string height = std::to_string(frame::relayInt(frame::member(c, "ledger_height")));
    EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates WHERE ledger_height = " + height +
                " AND payload = '" + doc + "'::jsonb"),
              "1");
    for (const char* table : {"ledger_intents", "ledger_rounds", "ledger_batches"})
      EXPECT_EQ(q(std::string("SELECT count(*) FROM ") + table + " WHERE payload = '" + doc + "'::jsonb"),
                "1")
          << table;
  }
};

// The hash of the stored text is the certificate's stable payload id, also
// when its texts hold what the hashed form escapes.
TEST_F(CertifiedRowsTest, MempoolHashIsTheCertificatesPayloadIDAndEveryTableHoldsTheDocument) {
  for (const auto& [height, memo] :
       std::vector<std::pair<int64_t, std::string>>{{1, "plain memo"}, {2, "<b>&amp;</b> \u2028 \"q\""}}) {
    const std::string key = "k" + std::to_string(height);
    const Json c = certificateAt(height, key, memo);
    auto hash = run(rowsOf(c, true), "intent_" + key);
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(*hash, frame::stablePayloadID("payload", c).value()) << memo;
    expectStored(c);
  }
  EXPECT_EQ(q("SELECT count(*) FROM ledger_votes"), "4");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_batch_votes"), "4");
}

// A different certificate at a stored height is refused and writes nothing;
// the same one again passes; with the check off the stored row stays.
TEST_F(CertifiedRowsTest, TheCheckInsideTheRowsRefusesAnotherCertificateAtAStoredHeight) {
  const Json first = certificateAt(3, "a", "");
  ASSERT_TRUE(run(rowsOf(first, true), "intent_a"));
  ASSERT_TRUE(run(rowsOf(first, true), "intent_a"));
  const Json other = certificateAt(3, "b", "");
  auto refused = run(rowsOf(other, true), "intent_b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ledger certificate conflict at height 3");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_intents WHERE intent_id = 'intent_b'"), "0");
  ASSERT_TRUE(run(rowsOf(other, false), "intent_b"));
  EXPECT_EQ(q("SELECT round_id FROM ledger_certificates WHERE ledger_height = 3"),
            frame::relayString(frame::member(first, "round_id")));
  EXPECT_EQ(q("SELECT count(*) FROM ledger_intents WHERE intent_id = 'intent_b'"), "1");
}

// A set-wise run's certificate rows: the same rows as its members' own
// statements, and a member whose height holds another certificate refuses
// the whole statement.
TEST_F(CertifiedRowsTest, ARunsCertificateRowsCheckEveryMember) {
  auto runOf = [&](const std::vector<Json>& certificates) {
    certifiedGroupRun r;
    for (const auto& c : certificates) r.Writes.push_back(rowsOf(c, true));
    bool together = false;
    auto statements = certifiedGroupRunStatements(r, &together);
    EXPECT_TRUE(together);
    EXPECT_EQ(statements.size(), 1u);  // certificate rows with their votes
    return statements;
  };
  const Json c5 = certificateAt(5, "c5", "x"), c6 = certificateAt(6, "c6", "<&>");
  const Json stranger = certificateAt(6, "s6", "");
  ASSERT_TRUE(run(rowsOf(stranger, false), "intent_s6"));
  auto refused = run(runOf({c5, c6}), "intent_c5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ledger certificate conflict at height 6");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_intents WHERE intent_id = 'intent_c5'"), "0");

  execSQL(app_, "DELETE FROM ledger_certificates WHERE ledger_height = 6");
  auto hash = run(runOf({c5, c6}), "intent_c6");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, frame::stablePayloadID("payload", c6).value());
  expectStored(c5);
  expectStored(c6);
  EXPECT_EQ(q("SELECT string_agg(peer_id || ':' || (payload = jsonb_build_object('peer_id', peer_id,"
              " 'round_id', round_id, 'batch_hash', payload->>'batch_hash', 'vote', 'approve', 'signature',"
              " signature))::text, ',' ORDER BY round_id, peer_id) FROM ledger_votes"
              " WHERE round_id IN ('" +
              frame::relayString(frame::member(c5, "round_id")) + "', '" +
              frame::relayString(frame::member(c6, "round_id")) + "')"),
            "https://relay-a.example/:true,https://relay-b.example/:true,"
            "https://relay-a.example/:true,https://relay-b.example/:true");
}

// The running money totals equal the tables after every kind of change of the
// three wallet tables: movements through ttx and minting (those of more than
// four wallets noted once per movement) between wallets with and without a
// projection row, a wallet whose projection row arrives later, a movement
// rolled back to a savepoint, constraints set immediate, a movement that finds
// the totals row gone (and rebuilds the history), and direct writes of each
// table, numbers that are no number included.
TEST_F(CertifiedRowsTest, MoneyTotalsFollowEveryWriterOfTheWalletTables) {
  auto w = [](int i) { return "W" + std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i); };
  std::string setup;
  for (int i = 0; i < 12; ++i) {
    setup += "INSERT INTO minting (receiver, amount) VALUES ('" + w(i) + "', 1000);";
    setup += "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload) VALUES ('" + w(i) +
             "', 1000, 1, '{}');";
    setup += "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + w(i) + "', 0.000001);";
  }
  exec(setup);
  int n = 0;
  auto move = [&](const std::string& from, const std::string& to, int units) {
    return "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ('\\x" +
           std::to_string(1000 + ++n) + "', '" + from + "', '" + to + "', " + std::to_string(units) + ", '\\x00', 1);";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"between projected wallets", "BEGIN;" + move(w(0), w(1), 7) + move(w(1), w(2), 3) + "COMMIT;"},
      {"to a wallet without rows", "BEGIN;" + move(w(0), "NEW1", 5) + "COMMIT;"},
      {"its projection row arrives",
       "BEGIN; INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
       " VALUES ('NEW1', 5, 2, '{}'); COMMIT;"},
      {"one statement, mixed wallets",
       "BEGIN; INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES"
       " ('\\x01', 'NEW1', 'NEW2', 2, '\\x00', 1), ('\\x02', '" + w(3) + "', 'NEW1', 9, '\\x00', 1),"
       " ('\\x03', '" + w(4) + "', '" + w(5) + "', 1, '\\x00', 1); COMMIT;"},
      {"minting", "BEGIN; INSERT INTO minting (receiver, amount) VALUES ('" + w(6) + "', 11), ('NEW3', 4); COMMIT;"},
      {"a movement rolled back",
       "BEGIN; SAVEPOINT s;" + move(w(7), "NEW4", 3) + "ROLLBACK TO SAVEPOINT s;" + move("NEW1", "NEW4", 1) +
           "COMMIT;"},
      {"constraints immediate",
       "BEGIN; SET CONSTRAINTS ALL IMMEDIATE;" + move(w(8), "NEW5", 3) + move("NEW5", "NEW6", 1) +
           move(w(8), w(9), 2) + "COMMIT;"},
      {"constraints immediate, one statement of five wallets",
       "BEGIN; SET CONSTRAINTS ALL IMMEDIATE; INSERT INTO ttx (tx_hash, sender, receiver, amount, signature,"
       " created_at) VALUES ('\\x04', '" + w(8) + "', 'NEW5', 3, '\\x00', 1), ('\\x05', 'NEW5', 'NEW6', 1,"
       " '\\x00', 1), ('\\x06', '" + w(9) + "', '" + w(10) + "', 2, '\\x00', 1);" + move(w(8), w(9), 1) +
           "COMMIT;"},
      {"a movement that rebuilds the history",
       "DELETE FROM wallet_history_totals; BEGIN; INSERT INTO minting (receiver, amount) VALUES ('" + w(1) +
           "', 2), ('NEW7', 1), ('NEW8', 1), ('NEW9', 1), ('" + w(2) + "', 3);" + move(w(2), w(3), 1) + "COMMIT;"},
      // The rows of a small movement note their change before it finds the totals row gone.
      {"a single transfer that rebuilds the history",
       "DELETE FROM wallet_history_totals; BEGIN;" + move("NEW10", w(3), 1) + "COMMIT;"},
      {"a single mint that rebuilds the history",
       "DELETE FROM wallet_history_totals; BEGIN; INSERT INTO minting (receiver, amount) VALUES ('" + w(4) +
           "', 2); COMMIT;"},
      {"a rebuild after the transaction's rows were noted",
       "DELETE FROM wallet_history_totals; BEGIN;" + move(w(0), w(1), 1) +
           "INSERT INTO minting (receiver, amount) VALUES ('" + w(1) + "', 1), ('NEW7', 1), ('NEW8', 1),"
           " ('NEW9', 1), ('" + w(2) + "', 1); COMMIT;"},
      {"history written directly",
       "BEGIN; UPDATE wallet_history_balances SET units = units + 13 WHERE wallet_id = '" + w(10) + "';"
       " DELETE FROM wallet_history_balances WHERE wallet_id = 'NEW3'; COMMIT;"},
      {"history that is no number",
       "BEGIN; UPDATE wallet_history_balances SET units = 'NaN' WHERE wallet_id = '" + w(11) + "';" +
           move(w(11), w(0), 2) + "COMMIT;"},
      {"projection and cache written directly",
       "BEGIN; UPDATE wallet_ledger_projection SET balance = balance + 3 WHERE wallet_id = '" + w(2) + "';"
       " UPDATE wallet_ledger_projection SET ledger_height = 9 WHERE wallet_id = '" + w(3) + "';"
       " UPDATE wallet_balance_cache SET balance = balance + 0.5 WHERE wallet_id = '" + w(4) + "';"
       " UPDATE wallet_ledger_projection SET wallet_id = 'MOVED' WHERE wallet_id = '" + w(5) + "';"
       " UPDATE wallet_balance_cache SET balance = 'NaN' WHERE wallet_id = '" + w(6) + "';"
       " UPDATE wallet_ledger_projection SET balance = 'NaN' WHERE wallet_id = '" + w(7) + "'; COMMIT;"},
  };
  for (const auto& [name, script] : cases) {
    exec(script);
    const std::string gap =
        q("SELECT (m.p = r.p AND m.h = r.h AND m.c = r.c) || ' ' || (m.p - r.p) || '/' || (m.h - r.h)"
          " || '/' || (m.c - r.c) FROM wallet_money_totals_measured() m, (SELECT"
          " COALESCE(SUM(projection_units), 0) p, COALESCE(SUM(projected_history_units), 0) h,"
          " COALESCE(SUM(cache_units), 0) c FROM wallet_money_totals) r");
    EXPECT_TRUE(gap.starts_with("true")) << name << ": measured less recorded " << gap;
    EXPECT_EQ(q("SELECT count(*) FILTER (WHERE minted_units = (SELECT SUM(amount::numeric) FROM minting))"
                " FROM wallet_history_totals"),
              "1")
        << name;
  }
  // The movements really moved what the cases say.
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = 'NEW1'"), "11");
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = 'NEW4'"), "1");
}

// A run whose members each write their certificate's rows and then its
// finishing rows writes the intents as applied and no mempool entry: the same
// rows as the members' statements in turn, also for an intent stored before
// (with its mempool entry) and for a run without its finishing rows.
// The digest kept beside each certificate and applied transaction document is
// md5 of the text the database gives the document, whichever writer stored
// it: the member's statements and a set-wise run (which send the digest),
// documents whose text may be written otherwise (which leave it to the
// database), a writer that names no digest, and a rewritten document.
TEST_F(CertifiedRowsTest, EachLedgerRowsPayloadDigestIsItsDocumentsWhoeverWritesIt) {
  const std::string mismatched =
      "SELECT (SELECT count(*) FROM ledger_certificates WHERE payload_md5 IS DISTINCT FROM md5(payload::text))"
      " || '/' || (SELECT count(*) FROM ledger_certificates) || ' ' || (SELECT count(*) FROM ledger_applied_txs"
      " WHERE payload_md5 IS DISTINCT FROM md5(payload::text)) || '/' || (SELECT count(*) FROM ledger_applied_txs)";
  struct docCase {
    std::string memo;
    bool rendered;  // whether the digest is sent with the rows
  };
  const std::vector<docCase> cases = {
      {"plain memo", true},
      {"<b>&amp;</b> \u2028 \"q\" \\ /", true},
      {std::string("controls \x01\x1f\t\n\r\b\f end"), true},
      {"\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \x7f", true},
      {"not utf-8 \xff\xfe \xc3", false},
  };
  int64_t height = 20;
  std::vector<Json> certificates;
  for (const auto& tc : cases) {
    const std::string key = "d" + std::to_string(height);
    const Json c = certificateAt(height++, key, tc.memo);
    const auto digest = certificatePayloadMD5(c);
    EXPECT_EQ(digest.has_value(), tc.rendered) << tc.memo;
    // Member by member.
    auto writes = rowsOf(c, true);
    writes.push_back(certifiedWalletFinalizeStatementOf({"ab" + key}, {key}, c, digest));
    ASSERT_TRUE(run(writes, "intent_" + key)) << tc.memo;
    if (digest)
      EXPECT_EQ(q("SELECT md5(payload::text) FROM ledger_certificates WHERE ledger_height = " +
                  std::to_string(height - 1)),
                *digest)
          << tc.memo;
    certificates.push_back(c);
  }
  // A document with a float, whose text the database may write otherwise.
  {
    Json c = certificateAt(height++, "dfloat", "");
    c["fee_ratio"] = Json(0.1);
    EXPECT_FALSE(certificatePayloadMD5(c));
    auto writes = rowsOf(c, true);
    writes.push_back(certifiedWalletFinalizeStatementOf({"abdfloat"}, {"dfloat"}, c, certificatePayloadMD5(c)));
    ASSERT_TRUE(run(writes, "intent_dfloat"));
  }
  // A set-wise run of every case (digests sent and not), with finishing rows.
  {
    certifiedGroupRun r;
    for (const auto& tc : cases) {
      const std::string key = "s" + std::to_string(height);
      const Json c = certificateAt(height++, key, tc.memo);
      auto writes = rowsOf(c, true);
      writes.push_back(certifiedWalletFinalizeStatementOf({"ab" + key}, {key}, c, certificatePayloadMD5(c)));
      r.Writes.push_back(std::move(writes));
    }
    bool together = false;
    auto statements = certifiedGroupRunStatements(r, &together);
    ASSERT_TRUE(together);
    ASSERT_TRUE(run(statements, "none"));
  }
  EXPECT_EQ(q(mismatched), "0/11 0/11");
  // Writers that name no digest, and rewrites of a stored document or of its digest.
  exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, quorum, payload) VALUES"
       " (90, 'r90', 'h90', '{}', '{\"b\": [1, 2.50], \"a\": \"\\u00e9\"}');"
       "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload) VALUES"
       " ('t90', 90, 'h90', '{\"b\": [1, 2.50], \"a\": \"\\u00e9\"}')");
  EXPECT_EQ(q(mismatched), "0/12 0/12");
  exec("UPDATE ledger_certificates SET payload = payload || '{\"c\": 1}' WHERE ledger_height = 90;"
       "UPDATE ledger_applied_txs SET payload = payload || '{\"c\": 1}' WHERE tx_hash = 't90';"
       "UPDATE ledger_certificates SET payload_md5 = 'wrong' WHERE ledger_height = 20;"
       "UPDATE ledger_applied_txs SET payload_md5 = NULL WHERE tx_hash = 'abd20'");
  EXPECT_EQ(q(mismatched), "0/12 0/12");
  EXPECT_EQ(q("SELECT payload_md5 = md5('{\"a\": \"\u00e9\", \"b\": [1, 2.50], \"c\": 1}') FROM ledger_certificates"
              " WHERE ledger_height = 90"),
            "t");
}

TEST_F(CertifiedRowsTest, ARunWithItsFinishingRowsLeavesTheRowsOfItsMembersInTurn) {
  const Json c7 = certificateAt(7, "k7", "m"), c8 = certificateAt(8, "k8", "<n>");
  // A member without votes between members with them: its round and batch get none.
  Json c9 = certificateAt(9, "k9", "v");
  c9["votes"] = Json::array();
  exec("INSERT INTO ledger_intents (intent_id, operation, payload, status) VALUES ('intent_k7', 'other', '{}',"
       " 'proposed'); INSERT INTO ledger_mempool (intent_id, priority, payload_hash) VALUES ('intent_k7', 3, 'x');"
       "INSERT INTO ledger_idempotency_keys (idempotency_key, intent_id, payload_hash, status) VALUES"
       " ('k7', 'intent_k7', 'p7', 'pending'), ('k8', 'intent_k8', 'p8', 'pending'),"
       " ('k9', 'intent_k9', 'p9', 'pending')");
  auto membersOf = [&](bool finishing) {
    certifiedGroupRun r;
    for (const auto& [c, key] : std::vector<std::pair<Json, std::string>>{{c7, "k7"}, {c9, "k9"}, {c8, "k8"}}) {
      auto writes = rowsOf(c, true);
      if (finishing) writes.push_back(certifiedWalletFinalizeStatementOf({"ab" + key}, {key}, c));
      r.Writes.push_back(std::move(writes));
    }
    return r;
  };
  // The rows the statements leave, read inside their transaction, which is
  // then rolled back; timestamps as whether they are the transaction's.
  auto rowsAfter = [&](const std::vector<platform::db::Statement>& statements) {
    auto conn = app_.hotPool()->acquire(ctx());
    EXPECT_TRUE(conn);
    auto tx = conn->begin(ctx());
    EXPECT_TRUE(tx);
    auto done = platform::db::exec_pipeline(ctx(), tx->conn(), statements);
    EXPECT_TRUE(done) << done.error().message();
    std::string out;
    for (const char* table : {"ledger_intents", "ledger_mempool", "ledger_rounds", "ledger_batches",
                              "ledger_certificates", "ledger_applied_txs", "ledger_apply_log",
                              "ledger_idempotency_keys", "ledger_votes", "ledger_batch_votes"}) {
      auto rows = tx->query(
          ctx(), std::string("SELECT COALESCE(string_agg((to_jsonb(t) - 'id' - 'change_seq' - 'changed_at'"
                             " - 'created_at' - 'updated_at' - 'first_seen_at' - 'last_seen_at' - 'applied_at'"
                             " || jsonb_build_object('now', to_jsonb(t)->>'updated_at' = to_jsonb(now()) #>> '{}'))::text,"
                             " ' ' ORDER BY to_jsonb(t)::text), '') FROM ") +
                     table + " t");
      EXPECT_TRUE(rows) << rows.error().message();
      out += std::string(table) + ": " + std::string((*rows)[0].text(0)) + "\n";
    }
    EXPECT_TRUE(tx->rollback(ctx()));
    return out;
  };
  auto text = [](const std::vector<platform::db::Statement>& statements) {
    std::string all;
    for (const auto& st : statements) all += st.sql + "\n";
    return all;
  };
  for (bool finishing : {true, false}) {
    SCOPED_TRACE(finishing ? "with finishing rows" : "certificate rows only");
    const certifiedGroupRun run = membersOf(finishing);
    std::vector<platform::db::Statement> inTurn;
    for (const auto& writes : run.Writes) inTurn.insert(inTurn.end(), writes.begin(), writes.end());
    bool together = false;
    const auto set = certifiedGroupRunStatements(run, &together);
    ASSERT_TRUE(together);
    EXPECT_EQ(text(set).find("INSERT INTO ledger_mempool") == std::string::npos, finishing) << text(set);
    EXPECT_EQ(text(set).find("UPDATE ledger_intents") == std::string::npos, true);
    const std::string expected = rowsAfter(inTurn);
    EXPECT_NE(expected.find(finishing ? "\"status\": \"applied\"" : "\"status\": \"proposed\""), std::string::npos)
        << expected;
    // Votes for k7 and k8 under their rounds and batches, none for k9.
    for (const auto& [table, id] : {std::pair{"ledger_votes: ", "round_id"}, std::pair{"ledger_batch_votes: ", "batch_id"}}) {
      const auto line = expected.substr(expected.find(table));
      const auto votes = line.substr(0, line.find('\n'));
      for (const Json* c : std::initializer_list<const Json*>{&c7, &c8, &c9})
        EXPECT_EQ(votes.find(frame::relayString(frame::member(*c, id))) == std::string::npos, c == &c9)
            << table << votes;
    }
    EXPECT_EQ(rowsAfter(set), expected);
  }
}

}  // namespace
}  // namespace meshd::ledger
