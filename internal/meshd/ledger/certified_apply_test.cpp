// The certified apply engine over a real database: the first certificate, the
// chain of heights, replays and conflicts, the checks before the money rows,
// holds spent by a transfer, the quorum rule, the error answers, the retry
// under 50 concurrent transfers and a delegate's racing transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "meshd/frame/relay_values.h"
#include "meshd/ledger/certified_test_support.h"
#include "platform/json/reader.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

class CertifiedApply : public CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("certified_apply");
    registerWallets({A, B, C});
    mint(A, "1000");
    mint(B, "1000");
  }
  int64_t count(const std::string& table) { return std::stoll(q("SELECT count(*) FROM " + table)); }
  // A pool with a connection for each of n concurrent transactions.
  void widenPool(int n) {
    platform::db::PoolOptions o;
    o.max_conns = n;
    auto wide = platform::db::Pool::create(
        platform::db::testing::withDatabase(frame::getenvClean("MESHD_TEST_DATABASE_URL"),
                                            q("SELECT current_database()")),
        o);
    ASSERT_TRUE(wide) << wide.error().message();
    app_.pool = std::move(*wide);
  }
  // Table lookups of the named tables fail from now on, in connections opened
  // after this (a to_regclass searched before the system's raises for them);
  // the known answers are forgotten.
  void failTableLookups(const std::string& names) {
    exec(
        "CREATE TABLE lookup_faults (name text PRIMARY KEY);"
        " CREATE FUNCTION public.to_regclass(text) RETURNS regclass LANGUAGE plpgsql STABLE AS $f$"
        " BEGIN"
        "  IF EXISTS (SELECT 1 FROM public.lookup_faults f WHERE f.name = $1) THEN"
        "   RAISE EXCEPTION 'lookup of % refused', $1;"
        "  END IF;"
        "  RETURN pg_catalog.to_regclass($1);"
        " END $f$;"
        " DO $d$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = public, pg_catalog',"
        " current_database()); END $d$;"
        " INSERT INTO lookup_faults SELECT unnest(string_to_array('" +
        names + "', ','))");
    widenPool(4);
    app_.hotCaches.tableExistsCache.clear();
  }
};

TEST_F(CertifiedApply, FirstTransferCertifiesHeightOneAndQueuesItsEvent) {
  auto out = apply(transferRequest(A, R, "100", "k1"));
  ASSERT_TRUE(out) << out.error().message();
  Json c = out->Certificate;
  EXPECT_EQ(c["ledger_height"], Json(int64_t{1}));
  EXPECT_TRUE(c["prev_ledger_hash"].is_null());
  EXPECT_EQ(c["ledger_hash"], c["certificate_hash"]);
  EXPECT_EQ(c["quorum_required"], Json(int64_t{1}));
  ASSERT_EQ(c["votes"].as_array().size(), 1u);
  EXPECT_EQ(c["votes"].as_array()[0]["peer_id"], Json("https://relay-a.example/"));
  EXPECT_EQ(c["signer_count"], Json(int64_t{1}));
  EXPECT_EQ(c["tx_hash"], Json(ledgerTransferTxHashHex("k1")));
  EXPECT_EQ(out->Result.Status, "settled");
  EXPECT_EQ(out->Result.TxID, ledgerTransferTxHashHex("k1"));

  // The receiver had no wallet row: it gets one. Every table of the transfer holds its row.
  EXPECT_EQ(q("SELECT crypto_profile FROM wallet_keys WHERE wallet_id = '" + R + "'"), "qor-pq-v1");
  EXPECT_EQ(q("SELECT wallet_id, balance, ledger_height FROM wallet_ledger_projection ORDER BY 1"),
            A + "|900|1;" + R + "|100|1");
  EXPECT_EQ(q("SELECT status, ledger_height FROM ledger_idempotency_keys"), "applied|1");
  EXPECT_EQ(q("SELECT status FROM ledger_intents"), "applied");
  EXPECT_EQ(count("ledger_mempool"), 0);
  EXPECT_EQ(
      q("SELECT ledger_height, payload->>'certificate_hash' = certificate_hash FROM ledger_certificates"),
      "1|t");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_votes v JOIN ledger_batch_votes b USING (peer_id)"), "1");
  EXPECT_EQ(q("SELECT memo, created_at > 0 FROM ttx"), "wallet_transfer|t");
  EXPECT_EQ(q("SELECT metadata_json->>'ledger_height', created_at = settled_at FROM wallet_ledger_transfers"),
            "1|t");
  EXPECT_EQ(q("SELECT apply_status FROM ledger_apply_log"), "applied");
  EXPECT_EQ(q("SELECT balance FROM wallet_balance_cache WHERE wallet_id = '" + R + "'"), "0.000000100");
  EXPECT_EQ(q("SELECT canonical_height FROM wallet_balance_cache_state"), "1");
  // The settlement event was written in the money transaction.
  EXPECT_EQ(q("SELECT event_type, aggregate_id = '" + frame::relayString(c["round_id"]) +
              "', payload_json->'payload'->>'event_type', payload_json->>'state' FROM relay_outbox"),
            "certified_wallet_transfer_applied|t|certified_wallet_transfer_applied|applied");
}

TEST_F(CertifiedApply, HeightsChainAndReplaysWriteNothing) {
  auto first = apply(transferRequest(A, B, "10", "k1"));
  ASSERT_TRUE(first) << first.error().message();
  auto second = apply(transferRequest(B, C, "20", "k2"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Certificate["ledger_height"], Json(int64_t{2}));
  EXPECT_EQ(second->Certificate["prev_ledger_hash"], first->Certificate["certificate_hash"]);

  auto again = apply(transferRequest(A, B, "10", "k1"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Certificate["replayed"], Json(true));
  EXPECT_EQ(again->Certificate["certificate_hash"], first->Certificate["certificate_hash"]);
  EXPECT_EQ(again->Result.TxID, first->Result.TxID);
  EXPECT_EQ(count("ttx"), 2);
  EXPECT_EQ(count("relay_outbox"), 2);

  struct Case {
    const char* name;
    walletTransferRequest r;
  };
  auto changed = [](auto edit) {
    auto r = transferRequest(A, B, "10", "k1");
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"amount", changed([](auto& r) { r.AmountUnits = "11"; })},
      {"receiver", changed([](auto& r) { r.ToWalletID = C; })},
      {"reference", changed([](auto& r) { r.ReferenceID = "other"; })},
  };
  for (const auto& c : cases) {
    auto out = apply(c.r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(isLedgerError(out.error(), ledgerIdempotencyConflictError())) << c.name;
    auto answer = walletLedgerApplyErrorPayload(out.error());
    EXPECT_EQ(answer.Status, 409) << c.name;
    EXPECT_EQ(answer.Code, "LEDGER_IDEMPOTENCY_CONFLICT") << c.name;
  }
  // Another tx hash under the same key is a conflict too.
  WalletLedgerTransferMetadata other;
  other.TxHash = Bytes(16, 7);
  EXPECT_FALSE(apply(transferRequest(A, B, "10", "k1"), other));
  EXPECT_EQ(count("ttx"), 2);
}

TEST_F(CertifiedApply, RefusalsBeforeAndInsideTheTransaction) {
  struct Case {
    const char* name;
    walletTransferRequest r;
    const platform::Error& want;
  };
  const Case cases[] = {
      {"zero", transferRequest(A, B, "0", "z1"), ledgerInvalidAmountError()},
      {"negative", transferRequest(A, B, "-5", "z2"), ledgerInvalidAmountError()},
      {"not digits", transferRequest(A, B, "1.5", "z3"), ledgerInvalidAmountError()},
      {"past int64", transferRequest(A, B, "9223372036854775808", "z4"), ledgerInvalidAmountError()},
      {"unregistered sender", transferRequest(R, B, "1", "z5"), ledgerWalletNotFoundError()},
      {"malformed sender", transferRequest("short", B, "1", "z6"), ledgerWalletNotFoundError()},
      {"malformed receiver", transferRequest(A, "short", "1", "z7"), ledgerWalletNotFoundError()},
      {"more than the balance", transferRequest(A, B, "1001", "z8"), ledgerInsufficientBalanceError()},
  };
  for (const auto& c : cases) {
    auto out = apply(c.r);
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(isLedgerError(out.error(), c.want)) << c.name << ": " << out.error().message();
  }
  // A transfer to itself passes every check and fails in the write pipeline
  // (the projection upsert names one row twice): the commit never happens.
  EXPECT_FALSE(apply(transferRequest(A, A, "1", "self")));
  // Nothing of a refused transfer stays, not even the receiver's or sender's rows.
  EXPECT_EQ(count("ttx") + count("ledger_idempotency_keys") + count("wallet_ledger_projection"), 0);
  EXPECT_EQ(q("SELECT count(*) FROM wallet_keys WHERE wallet_id = '" + R + "'"), "0");

  // Exactly the balance is enough.
  EXPECT_TRUE(apply(transferRequest(A, B, "1000", "all")));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + A + "'"), "0");
}

TEST_F(CertifiedApply, QuorumThatCannotBeMetIsBlockedByPolicy) {
  activeConfig({"https://relay-a.example/", "https://relay-b.example/"}, 3);
  auto out = apply(transferRequest(A, B, "1", "q1"));
  ASSERT_FALSE(out);
  auto answer = walletLedgerApplyErrorPayload(out.error());
  EXPECT_EQ(answer.Status, 409);
  EXPECT_EQ(answer.Code, "blocked_by_policy");
  EXPECT_EQ(answer.Message, "certified wallet quorum unavailable");
  EXPECT_TRUE(answer.Details.is_null());
  EXPECT_EQ(count("ttx"), 0);
}

// A configuration or registry read that fails is no quorum. Read as none, the
// transfer was certified by the relays the failed read left (this node alone,
// or the configured validators in place of the registry's), or refused 409 as
// if the quorum were unavailable. It is the backend's retryable failure with
// nothing written, and once the read answers every validator votes.
TEST_F(CertifiedApply, AConfigurationOrRegistryReadThatFailsIsNoQuorum) {
  struct Case {
    const char* table;
    std::vector<std::string> configured;
    int threshold;
    const char* votes;  // the peers that vote once the read answers
  };
  const Case cases[] = {
      {"network_config_active",
       {"https://relay-a.example/", "https://relay-b.example/"},
       2,
       "https://relay-a.example/,https://relay-b.example/"},
      {"network_nodes", {"https://relay-a.example/"}, 1, "https://relay-a.example/,https://relay-c.example/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    exec("DELETE FROM network_config_active; DELETE FROM network_config_records; DELETE FROM network_nodes");
    activeConfig(c.configured, c.threshold);
    exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status) VALUES ('a', 'relay', 'o', 'w', 'k', 'https://relay-a.example/', 'active'),"
        " ('c', 'relay', 'o', 'w', 'k', 'https://relay-c.example/', 'active')");
    if (std::string(c.table) == "network_config_active") exec("DELETE FROM network_nodes");
    failReadsOf(c.table);
    const std::string key = "read" + std::to_string(++n);
    auto out = apply(transferRequest(A, B, "1", key));
    ASSERT_FALSE(out) << jsonText(out->Certificate);
    auto answer = walletLedgerApplyErrorPayload(out.error());
    EXPECT_EQ(answer.Status, 503) << out.error().message();
    EXPECT_EQ(answer.Code, "LEDGER_BACKEND_UNAVAILABLE") << out.error().message();
    EXPECT_EQ(q("SELECT count(*) FROM ledger_idempotency_keys WHERE idempotency_key = '" + key + "'"), "0");

    exec("DELETE FROM read_faults");
    auto again = apply(transferRequest(A, B, "1", key));
    ASSERT_TRUE(again) << again.error().message();
    std::string peers;
    for (const auto& v : again->Certificate["votes"].as_array())
      peers += (peers.empty() ? "" : ",") + frame::relayString(frame::member(v, "peer_id"));
    EXPECT_EQ(peers, c.votes);
    exec(std::string("DROP VIEW ") + c.table + "; ALTER TABLE " + c.table + "_rows RENAME TO " + c.table);
  }
  EXPECT_EQ(count("ttx"), 2);
  EXPECT_EQ(q("SELECT sum(balance) FROM wallet_ledger_projection"), "2000");
}

// A certificate's validators, threshold and epochs come from one read of the
// configuration. Read twice, a second read that failed (a cached record that
// ran out in between, a connection lost) gave config epoch 0 and membership
// epoch 0 to a transfer the first read's validators certified.
TEST_F(CertifiedApply, ACertificateNamesTheEpochsOfTheReadItsValidatorsCameFrom) {
  activeConfig({"https://relay-a.example/"}, 1);
  // Of the reads of the active configuration after each restart, the second fails.
  exec(
      "CREATE SEQUENCE config_reads;"
      " CREATE FUNCTION second_read_fails() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $f$"
      " BEGIN IF nextval('config_reads') = 2 THEN RAISE EXCEPTION 'read refused'; END IF;"
      " RETURN true; END $f$;"
      " ALTER TABLE network_config_active RENAME TO network_config_active_rows;"
      " CREATE VIEW network_config_active AS SELECT * FROM network_config_active_rows"
      " WHERE second_read_fails()");
  auto epochs = [](const Json& c) {
    return jsonText(frame::member(c, "config_epoch")) + "/" + jsonText(frame::member(c, "membership_epoch"));
  };
  auto one = apply(transferRequest(A, B, "10", "e1"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(epochs(one->Certificate), "7/3");

  exec("ALTER SEQUENCE config_reads RESTART");
  auto batch = applyCertifiedWalletTransferBatchWithRetry(
      app_, ctx(), {transferRequest(A, C, "5", "e2"), transferRequest(B, C, "7", "e3")},
      std::vector<WalletLedgerTransferMetadata>(2));
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(epochs(batch->Certificate), "7/3");
  EXPECT_EQ(q("SELECT string_agg(payload->>'config_epoch' || '/' || (payload->>'membership_epoch'), ','"
              " ORDER BY ledger_height) FROM ledger_certificates WHERE ledger_height > 0"),
            "7/3,7/3");
}

TEST_F(CertifiedApply, EveryValidatorVotesOnceInItsOrder) {
  activeConfig({"relay-b.example", "https://relay-a.example", "https://relay-b.example/"}, 2);
  auto out = apply(transferRequest(A, B, "1", "v1"));
  ASSERT_TRUE(out) << out.error().message();
  auto votes = out->Certificate["votes"].as_array();
  ASSERT_EQ(votes.size(), 2u);
  EXPECT_EQ(votes[0]["peer_id"], Json("https://relay-a.example/"));
  EXPECT_EQ(votes[1]["peer_id"], Json("https://relay-b.example/"));
  EXPECT_EQ(out->Certificate["config_epoch"], Json(int64_t{7}));
  EXPECT_EQ(out->Certificate["membership_epoch"], Json(int64_t{3}));
  EXPECT_EQ(q("SELECT count(*), bool_and(vote = 'approve') FROM ledger_votes"), "2|t");
}

TEST_F(CertifiedApply, MissingTableAnswersNotReadyWithoutATransaction) {
  exec("DROP TABLE ledger_votes; DROP TABLE ledger_apply_log");
  auto answer = executeCertifiedWalletTransfer(app_, ctx(), transferRequest(A, B, "1", "m1"), {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Status, 503);
  EXPECT_EQ(answer.error().Message, "certified ledger tables are not ready");
  EXPECT_EQ(jsonText(answer.error().Details), R"({"missing_tables":["ledger_votes","ledger_apply_log"]})");
}

// A lookup of an optional table that fails is no missing table: read as one,
// the transfer committed without its outbox event (peers never heard of it)
// and without its history index row. Now it fails whole, retryable, and once
// the lookup answers the transfer and the batch write every row.
TEST_F(CertifiedApply, AFailedOptionalTableLookupFailsTheTransferWithNothingWritten) {
  failTableLookups("relay_outbox,wallet_transaction_index");
  auto one = apply(transferRequest(A, B, "10", "f1"));
  ASSERT_FALSE(one);
  auto batch = applyCertifiedWalletTransferBatchWithRetry(
      app_, ctx(), {transferRequest(A, C, "5", "f2"), transferRequest(B, C, "7", "f3")},
      std::vector<WalletLedgerTransferMetadata>(2));
  ASSERT_FALSE(batch);
  for (const auto* err : {&one.error(), &batch.error()}) {
    auto answer = walletLedgerApplyErrorPayload(*err);
    EXPECT_EQ(answer.Status, 503) << err->message();
    EXPECT_EQ(answer.Code, "LEDGER_BACKEND_UNAVAILABLE") << err->message();
  }
  EXPECT_EQ(count("ttx") + count("relay_outbox") + count("ledger_idempotency_keys") +
                count("wallet_transaction_index") + count("ledger_certificates"),
            0);

  exec("DELETE FROM lookup_faults");
  ASSERT_TRUE(apply(transferRequest(A, B, "10", "f1")));
  ASSERT_TRUE(applyCertifiedWalletTransferBatchWithRetry(
      app_, ctx(), {transferRequest(A, C, "5", "f2"), transferRequest(B, C, "7", "f3")},
      std::vector<WalletLedgerTransferMetadata>(2)));
  EXPECT_EQ(count("ttx"), 3);
  EXPECT_EQ(count("relay_outbox"), 2);
  EXPECT_EQ(q("SELECT count(DISTINCT tx_hash) FROM wallet_transaction_index"), "3");
  EXPECT_EQ(q("SELECT string_agg(right(wallet_id, 1) || '=' || balance, ',' ORDER BY wallet_id), sum(balance)"
              " FROM wallet_ledger_projection"),
            "A=985,B=1003,C=12|2000");
}

TEST_F(CertifiedApply, EntryAnswersTheFourteenKeys) {
  auto answer = executeCertifiedWalletTransfer(app_, ctx(), transferRequest(A, B, "250", "e1"), {});
  ASSERT_TRUE(answer) << answer.error().Message;
  EXPECT_EQ(answer->as_object().size(), 14u);
  EXPECT_EQ((*answer)["status"], Json("ok_final"));
  EXPECT_EQ((*answer)["amount"], Json("0.000000250"));
  EXPECT_EQ((*answer)["idempotency_key"], Json("e1"));
  EXPECT_EQ((*answer)["certificate"]["ledger_height"], Json(int64_t{1}));
}

// 50 transfers from 50 senders at once: every one commits, the heights are
// 1..50 without a gap, each certificate names the one before it, the first
// attempts lose to one another and are retried, and no unit is made or lost.
TEST_F(CertifiedApply, FiftyConcurrentTransfersCommitAtConsecutiveHeights) {
  constexpr int kSenders = 50;
  const std::vector<std::string> senders = fundSenders(kSenders, "500");
  // A connection for every transfer, so that all 50 transactions run at once.
  ASSERT_NO_FATAL_FAILURE(widenPool(kSenders));
  const std::string before = q("SELECT sum(units) FROM wallet_history_balances");

  std::atomic<int> failures{0};
  std::vector<std::string> errors(kSenders);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSenders; ++i) {
      threads.emplace_back([&, i] {
        auto out = apply(transferRequest(senders[i], C, std::to_string(100 + i), "c" + std::to_string(i)));
        if (!out) {
          ++failures;
          errors[i] = out.error().message();
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(app_.ledger->certifiedApplyRetries.load(), 0);

  EXPECT_EQ(q("SELECT count(*), min(ledger_height), max(ledger_height) FROM ledger_certificates"), "50|1|50");
  // Each certificate's predecessor link is the hash of the row one height below.
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates c JOIN ledger_certificates p"
              " ON p.ledger_height = c.ledger_height - 1"
              " WHERE c.payload->>'prev_ledger_hash' = p.certificate_hash"),
            "49");
  EXPECT_EQ(q("SELECT payload->'prev_ledger_hash' FROM ledger_certificates WHERE ledger_height = 1"), "null");
  EXPECT_EQ(q("SELECT sum(units) FROM wallet_history_balances"), before);
  // The projection of every wallet that moved agrees with its movement history.
  EXPECT_EQ(q("SELECT bool_and(p.balance = h.units) FROM wallet_ledger_projection p"
              " JOIN wallet_history_balances h USING (wallet_id)"),
            "t");
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"),
            std::to_string(50 * 100 + 49 * 50 / 2));
  EXPECT_EQ(count("relay_outbox"), 50);
}

// Transfers signed by one delegate at the same moment each pass the check
// before the engine; inside it they queue on the rule, so no more of them
// apply than its hourly count allows.
TEST_F(CertifiedApply, RacingDelegateTransfersKeepTheirRulesLimit) {
  constexpr int kTransfers = 8;
  exec(
      "INSERT INTO delegated_spend_rules (id, wallet_id, delegate_pubkey, status, can_transfer,"
      " tx_per_hour_limit, created, updated) VALUES (51, '" +
      A + "', 'DELEGATEKEY', 'active', 1, 2, 1, 1)");
  ASSERT_NO_FATAL_FAILURE(widenPool(kTransfers));

  std::atomic<int> applied{0}, limited{0};
  std::vector<std::string> other(kTransfers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTransfers; ++i) {
      threads.emplace_back([&, i] {
        const std::string key = "dsr-race-" + std::to_string(i);
        WalletLedgerTransferMetadata m;
        m.DSRRuleID = 51;
        m.DelegatePubkey = "DELEGATEKEY";
        m.CreatedAtMicro = certifiedWalletNowMicro();
        m.TxHash = ledgerTransferTxHash(key);
        auto out = executeCertifiedWalletTransfer(app_, ctx(), transferRequest(A, C, "10", key), m);
        if (out) {
          ++applied;
        } else if (out.error().Status == 403 && out.error().Code == "DSR_TRANSFER_LIMIT_EXCEEDED") {
          ++limited;
        } else {
          other[i] = out.error().Code + " " + out.error().Message;
        }
      });
    }
  }
  for (const auto& e : other) EXPECT_TRUE(e.empty()) << e;
  EXPECT_EQ(applied.load(), 2);
  EXPECT_EQ(limited.load(), kTransfers - 2);
  EXPECT_EQ(q("SELECT count(*), sum(amount) FROM delegated_spend_usage WHERE dsr_id = 51"), "2|20");
  EXPECT_EQ(q("SELECT count(*) FROM ledger_certificates"), "2");
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "20");
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + A + "'"), "980");
}

}  // namespace
}  // namespace meshd::ledger
