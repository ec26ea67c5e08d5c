/*
 * Drives the direct transfer of the wallet ledger store against a real database and reads the
 * outcome back with SQL. Most tests go through one helper that sends a transfer with default
 * reason and reference, then compare the row counts of the money tables with the balances in the
 * read models. The argument test uses a repository without a pool, and the concurrency test a
 * retrying helper with several threads. Two tests hold locks from a second connection, so there
 * the order of lock, wait, commit and join matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/signed_message_once.h"

namespace meshd::ledger {
namespace {

using namespace test_support;
using frame::test_support::FakeWriter;

// Every row a direct transfer writes, counted.
constexpr const char* kRowCounts =
    "SELECT (SELECT COUNT(*) FROM ttx) || ',' || (SELECT COUNT(*) FROM wallet_ledger_transfers) || ','"
    " || (SELECT COUNT(*) FROM wallet_transaction_index) || ',' || (SELECT COUNT(*) FROM "
    "reward_payout_settlements)";

// Fixture with four registered wallets, of which A alone has money. Tests that need another funded
// wallet mint to it themselves, and expected totals start from the 1000 units minted here.
class DirectTransferTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_direct_transfer");
    registerWallets({A, B, C, D});
    mint(A, "1000");
  }
  // Calls the repository directly with no retry around it, so a success after a lost race comes
  // from the transfer's own second attempt. The default reason mentions a reward payout, but the
  // reference type decides the reward path: left empty it becomes ledger_transfer, and no audit
  // row is written. The transaction hash comes from the key unless the metadata gives one.
  platform::Result<SettlementResult> send(const std::string& from, const std::string& to,
                                          const std::string& units, const std::string& key,
                                          const WalletLedgerTransferMetadata& md = {},
                                          const std::string& reason = "storage_lease_reward_payout",
                                          const std::string& refType = "",
                                          const std::string& refID = "ref-1") {
    return store().TransferWithMetadata(ctx(), from, to, units, reason, refType, refID, key, md);
  }
};

// The cases follow the order of the checks: amount, wallet ids, then self-transfer, reference and
// key, then the write switch, then the pool. The largest 64-bit value, 9223372036854775807, passes
// the amount check and so reaches the later refusals, while one unit more is refused as an amount.
TEST_F(DirectTransferTest, ArgumentsAreCheckedBeforeAnyDatabaseWork) {
  struct Case {
    const char* name;
    std::string from, to, units, refID, key;
    bool writes;
    const platform::Error& want;
  } cases[] = {
      {"zero", A, B, "0", "r", "k", true, ledgerInvalidAmountError()},
      {"negative", A, B, "-5", "r", "k", true, ledgerInvalidAmountError()},
      {"fraction", A, B, "1.5", "r", "k", true, ledgerInvalidAmountError()},
      {"beyond 64 bits", A, B, "9223372036854775808", "r", "k", true, ledgerInvalidAmountError()},
      {"31 characters", std::string(31, 'A'), B, "1", "r", "k", true, ledgerWalletNotFoundError()},
      {"hyphen", std::string(31, 'A') + "-", B, "1", "r", "k", true, ledgerWalletNotFoundError()},
      {"to itself", A, A, "1", "r", "k", true, ledgerIdempotencyConflictError()},
      {"no reference", A, B, "1", " ", "k", true, ledgerIdempotencyConflictError()},
      {"no key", A, B, "1", "r", "", true, ledgerIdempotencyConflictError()},
      {"writes off", A, B, "9223372036854775807", "r", "k", false, ledgerWritesDisabledError()},
      {"no database", A, B, "9223372036854775807", "r", "k", true, ledgerBackendUnavailableError()},
  };
  for (const auto& c : cases) {
    // The pool is null in every case. The case with writes off therefore also proves that the
    // switch is checked before the pool, as otherwise it would answer that the backend is
    // unavailable.
    SQLWalletLedgerRepository noDatabase(nullptr, c.writes);
    // An empty reason and reference type are no error, since both fall back to ledger_transfer.
    // Each case is thus refused for the argument it names.
    auto r = noDatabase.TransferWithMetadata(ctx(), c.from, c.to, c.units, "", "", c.refID, c.key, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(isLedgerError(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
}

TEST_F(DirectTransferTest, AppliesOnceAndWritesEveryRowTogether) {
  auto first = send(A, B, "300", "payout:1");
  ASSERT_TRUE(first) << first.error().message();
  // No hash is passed in, so the transfer derives it from the key. A caller that knows the key can
  // work out the transaction id beforehand.
  const std::string hash = ledgerTransferTxHashHex("payout:1");
  EXPECT_EQ(first->Status, "settled");
  EXPECT_EQ(first->TxID, hash);
  EXPECT_EQ(first->AmountUnits, "300");
  EXPECT_EQ(first->ReferenceType, "ledger_transfer");
  EXPECT_EQ(first->ReferenceID, "ref-1");
  EXPECT_TRUE(first->ErrorCode.empty() && first->BalanceAfterUnits.empty());

  // One money row, one transfer row, two index rows and no reward settlement. The index holds the
  // transfer twice, once as out for the sender and once as in for the receiver.
  EXPECT_EQ(q(kRowCounts), "1,1,2,0");
  // The memo is the reason cut to 16 bytes, so storage_lease_reward_payout ends as
  // storage_lease_re. The transfer row checked next keeps the full reason.
  EXPECT_EQ(
      q("SELECT encode(tx_hash, 'hex') || '|' || sender || '|' || receiver || '|' || amount || '|' ||"
        " encode(signature, 'hex') || '|' || memo FROM ttx"),
      hash + "|" + A + "|" + B + "|300|" +
          platform::crypto::hexEncode(platform::crypto::ByteView(ledgerSyntheticSignature("payout:1"))) +
          "|storage_lease_re");
  // Both times are bound to the same parameter, so they are equal by construction. Joining the
  // boolean to text gives true, where a bare boolean column reads as t.
  EXPECT_EQ(q("SELECT status || '|' || reason || '|' || reference_type || '|' || amount_units || '|' ||"
              " (created_at = settled_at) FROM wallet_ledger_transfers"),
            "settled|storage_lease_reward_payout|ledger_transfer|300|true");
  EXPECT_EQ(q("SELECT wallet_id || ' ' || direction || ' ' || counterparty || ' ' || memo"
              " FROM wallet_transaction_index ORDER BY direction"),
            A + " out " + B + " storage_lease_re;" + B + " in " + A + " storage_lease_re");
  // The read models, in units and tokens; the state row follows the circulation.
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_ledger_projection ORDER BY 1"),
            A + "=700;" + B + "=300");
  // The projection counts whole units, and this cache counts tokens with nine decimals: 700 units
  // read as 0.000000700.
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_balance_cache ORDER BY 1"),
            A + "=0.000000700;" + B + "=0.000000300");
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "0.000001000");
  EXPECT_EQ(q("SELECT cache_total || ',' || status FROM wallet_balance_cache_state"), "0.000001000,ok");
  EXPECT_EQ(q("SELECT wallet_id || '=' || units FROM wallet_history_balances ORDER BY 1"),
            A + "=700;" + B + "=300");

  // The same request again: the stored result, nothing written.
  auto again = send(A, B, "300", "payout:1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->TxID, first->TxID);
  EXPECT_EQ(again->Status, "settled");
  EXPECT_EQ(q(kRowCounts), "1,1,2,0");

  // The same key with anything else is a conflict and writes nothing.
  struct Change {
    const char* name;
    std::string to, units, refID;
  } changes[] = {
      {"amount", B, "301", "ref-1"}, {"receiver", C, "300", "ref-1"}, {"reference", B, "300", "ref-2"}};
  // The hash is the same in all three cases because it depends on the key alone. The refusal comes
  // from comparing the stored amount, receiver and reference id with the new request. A field left
  // out of that comparison would let a changed request be answered with the old result.
  for (const auto& c : changes) {
    auto r = send(A, c.to, c.units, "payout:1", {}, "storage_lease_reward_payout", "", c.refID);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(isLedgerError(r.error(), ledgerIdempotencyConflictError())) << c.name;
    FakeWriter w;
    writeWalletLedgerRepositoryError(w, r.error(), "WALLET_BALANCE_UNAVAILABLE", frame::Instant());
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body,
              R"({"error":{"code":"LEDGER_IDEMPOTENCY_CONFLICT","message":"ledger idempotency conflict"},)"
              R"("ok":false})"
              "\n");
  }
  EXPECT_EQ(q(kRowCounts), "1,1,2,0");
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + A + "'"), "700");
}

// A credit the fast path put in the projection before its history row exists
// stays there: the transfer moves the rows by its own amount.
TEST_F(DirectTransferTest, WaitsWhileAQueuedCertifiedAttemptRuns) {
  // A certified attempt that queues holds the queue alone: a direct transfer
  // waits for it instead of committing beneath its snapshot.
  auto conn = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn) << conn.error().message();
  auto queued = conn->begin(ctx(), platform::db::TxOptions{platform::db::IsolationLevel::Serializable, false});
  ASSERT_TRUE(queued) << queued.error().message();
  // Held until the commit below. Reading the money tables is not blocked by it, so the row counts
  // can be checked while the transfer waits.
  ASSERT_TRUE(queued->exec(ctx(), "LOCK TABLE ledger_height_queue IN EXCLUSIVE MODE"));
  std::atomic<bool> done{false};
  // Starts as an error so that a result the thread did not set cannot pass for a success. It is
  // read only after the join, which makes the plain variable enough; the flag is atomic because it
  // is read while the thread runs.
  platform::Result<SettlementResult> sent = std::unexpected(ledgerBackendUnavailableError());
  std::thread transfer([&] {
    sent = send(A, B, "300", "payout:queued");
    done = true;
  });
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    // The holder's own lock is granted and so is not counted, which leaves the waiting transfer as
    // the single row. Polling up to 600 times with 50 ms between gives it about 30 seconds to
    // arrive.
    waiting = q("SELECT count(*) FROM pg_locks WHERE relation = 'ledger_height_queue'::regclass"
                " AND NOT granted") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(q(kRowCounts), "0,0,0,0");
  // The commit has to come before the join: it releases the queue lock, and until then the
  // transfer cannot finish.
  ASSERT_TRUE(queued->commit(ctx()));
  transfer.join();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(q(kRowCounts), "1,1,2,0");
}

TEST_F(DirectTransferTest, ATransferThatLosesARaceRunsAgainAloneAndApplies) {
  // Another queued writer holds the circulation row while the transfer waits
  // for it with an older snapshot, then changes the row and commits: the
  // transfer's first attempt loses on serialization; it is not answered so,
  // but applied once by its attempt alone.
  ASSERT_TRUE(send(A, C, "1", "payout:first")) << "the circulation row exists after one transfer";
  auto conn = app_.hotPool()->acquire(ctx());
  ASSERT_TRUE(conn) << conn.error().message();
  auto other = conn->begin(ctx(), platform::db::TxOptions{platform::db::IsolationLevel::Serializable, false});
  ASSERT_TRUE(other) << other.error().message();
  // ROW SHARE is the mode of a writer that shares the queue. It lets the transfer's first attempt
  // pass the queue and reach the circulation row, whereas the second attempt's exclusive lock must
  // wait for such holders to finish.
  ASSERT_TRUE(other->exec(ctx(), "LOCK TABLE ledger_height_queue IN ROW SHARE MODE"));
  // Locks the row that the transfer locks after its lookups. By the time the transfer stops here
  // its snapshot is already taken, which is what makes the later change a conflict.
  ASSERT_TRUE(other->exec(ctx(), "SELECT total_circulation FROM total_circulation_cache WHERE id = 1 FOR UPDATE"));
  platform::Result<SettlementResult> sent = std::unexpected(ledgerBackendUnavailableError());
  std::thread transfer([&] { sent = send(A, B, "300", "payout:lost-race"); });
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    // Looks for a session blocked on a lock whose statement names the circulation table. This
    // query contains that name too, but it is not waiting for a lock and so does not count itself.
    waiting = q("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                " AND query LIKE '%total_circulation_cache%'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting);
  // The value stays the same, but the update still makes a new row version. Once that commits, the
  // transfer's row lock fails under serializable isolation because the row changed after its
  // snapshot. Committing before the transfer waits would give it a newer snapshot and no conflict
  // to recover from.
  ASSERT_TRUE(other->exec(ctx(), "UPDATE total_circulation_cache SET total_circulation = total_circulation"
                                 " WHERE id = 1"));
  ASSERT_TRUE(other->commit(ctx()));
  transfer.join();
  ASSERT_TRUE(sent) << sent.error().message();
  // Two transfers in all, the one that created the circulation row and the one that lost the race.
  // A first attempt that had left rows behind would show as higher counts.
  EXPECT_EQ(q(kRowCounts), "2,2,4,0");
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + B + "'"), "300");
  EXPECT_EQ(q("SELECT SUM(units) FROM wallet_history_balances"), "1000");
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "0.000001000");
}

// B starts with 500 units in the projection that its history does not know. Sending it 300 must
// give 800; writing the balance computed from history would give 300 and lose the credit. A goes
// from 1000 to 700 either way, so B is the wallet that shows the difference.
TEST_F(DirectTransferTest, KeepsACreditThatReachedTheProjectionFirst) {
  execSQL(app_, "INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload)"
       " VALUES ('" + A + "', 1000, 0, '{}'), ('" + B + "', 500, 0, '{}')");
  auto r = send(A, B, "300", "payout:credit");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_ledger_projection ORDER BY 1"),
            A + "=700;" + B + "=800");
  // A wallet without a row starts from its history.
  auto c = send(A, C, "100", "payout:fresh", {}, "storage_lease_reward_payout", "", "ref-2");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "100");
  // Nothing moved but the transfers: the projection differs from the history
  // by the early credit alone.
  EXPECT_EQ(q("SELECT string_agg(h.wallet_id || '=' || (p.balance - h.units), ',' ORDER BY h.wallet_id)"
              " FROM wallet_history_balances h JOIN wallet_ledger_projection p ON p.wallet_id = h.wallet_id"),
            A + "=0," + B + "=500," + C + "=0");
  EXPECT_EQ(q("SELECT SUM(balance) FROM wallet_ledger_projection"), "1500");
}

// A transfer made on a wallet's signature moves once per signed message,
// whatever key it comes with.
TEST_F(DirectTransferTest, ASignedMessageMovesOnce) {
  WalletLedgerTransferMetadata md;
  md.SignedMessage = wallets::signedMessageOfText(A, "QORv3|op=test|once");
  auto first = send(A, B, "200", "signed:1", md);
  ASSERT_TRUE(first) << first.error().message();
  // The use of the message is looked up before the key, so the new key does not matter and the
  // first transfer's result comes back. Only sender, receiver and amount are compared on this
  // path, which is why the different reference id is no conflict.
  auto second = send(A, B, "200", "signed:2", md, "storage_lease_reward_payout", "", "ref-2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->TxID, first->TxID);
  EXPECT_EQ(q(kRowCounts), "1,1,2,0");
  EXPECT_EQ(q("SELECT units FROM wallet_history_balances WHERE wallet_id = '" + B + "'"), "200");
  // Another amount under the same message is not this message's transfer.
  auto other = send(A, B, "201", "signed:3", md, "storage_lease_reward_payout", "", "ref-3");
  ASSERT_FALSE(other);
  EXPECT_TRUE(isLedgerError(other.error(), ledgerIdempotencyConflictError())) << other.error().message();
  // The single row still names the first key. The repeat rolled back its transaction and the
  // changed amount was refused, so neither recorded a use of its own.
  EXPECT_EQ(q("SELECT kind, idempotency_key FROM wallet_signed_message_uses"), "ledger_transfer|signed:1");
  EXPECT_EQ(q("SELECT SUM(balance) FROM wallet_ledger_projection"), "1000");
}

TEST_F(DirectTransferTest, WritesOffIsTheForbiddenAnswer) {
  app_.cfg.Ledger.WritesEnabled = false;
  // Builds the ledger state again after the switch changes, so the test does not run on state made
  // while writes were on. The arguments below are valid on purpose, because a bad one would be
  // refused before the switch is looked at.
  app_.ledger = newState(app_);
  auto r = walletLedgerRepository(app_)->Transfer(ctx(), A, B, "1", "", "", "ref", "k");
  ASSERT_FALSE(r);
  FakeWriter w;
  writeWalletLedgerRepositoryError(w, r.error(), "WALLET_BALANCE_UNAVAILABLE", frame::Instant());
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body,
            R"({"error":{"code":"LEDGER_WRITES_DISABLED","message":"ledger writes are disabled"},"ok":false})"
            "\n");
  EXPECT_EQ(q(kRowCounts), "0,0,0,0");
}

TEST_F(DirectTransferTest, RefusalsLeaveNothingBehind) {
  // The money row is inserted directly and moves 1 unit from A to C, which brings A's history to
  // 999. Its hash is the one the last case tries to use again.
  execSQL(app_,
          "INSERT INTO ttx VALUES ('\\xfeed', '" + A + "', '" + C + "', 1, '\\x00', 1, NULL);" +
              "INSERT INTO wallet_balance_holds (hold_id, wallet_id, amount_units, status, reference_id,"
              " idempotency_key) VALUES ('hold-1', '" +
              A +
              "', 900, 'active', 'v', 'hk'),"
              " ('hold-2', '" +
              A + "', 500, 'released', 'v', 'hk2')");
  // A holds 900 of its 999: 99 are free; the released hold counts for nothing.
  Bytes taken = {0xfe, 0xed};
  WalletLedgerTransferMetadata existingHash;
  existingHash.TxHash = taken;
  struct Case {
    const char* name;
    std::string from, to, units;
    WalletLedgerTransferMetadata md;
    const platform::Error& want;
  } cases[] = {
      {"held units", A, B, "100", {}, ledgerInsufficientBalanceError()},
      {"more than the balance", B, A, "1", {}, ledgerInsufficientBalanceError()},
      {"unregistered receiver", A, walletOf('Z'), "1", {}, ledgerWalletNotFoundError()},
      {"hash already moved", A, B, "1", existingHash, ledgerIdempotencyConflictError()},
  };
  for (const auto& c : cases) {
    // Each case has a key of its own, so none is taken for a replay of another and each runs
    // through the full checks.
    auto r = send(c.from, c.to, c.units, std::string("key-") + c.name, c.md);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(isLedgerError(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
  // The one row is the money row inserted above; the refused transfers added nothing.
  EXPECT_EQ(q(kRowCounts), "1,0,0,0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_ledger_projection"), "0");
  // Exactly the free amount passes: 999 less the 900 held leaves 99, which is not below 99. One
  // unit more is the first case above.
  auto ok = send(A, B, "99", "key-free");
  ASSERT_TRUE(ok) << ok.error().message();
}

// The flag separates a memo that was set to nothing from one that was not given. Without it the
// transfer ignores the memo text and uses the reason instead.
WalletLedgerTransferMetadata memoSet(std::string memo) {
  WalletLedgerTransferMetadata md;
  md.Memo = std::move(memo);
  md.MemoSet = true;
  return md;
}

WalletLedgerTransferMetadata rewardRun(std::string run, std::string day) {
  WalletLedgerTransferMetadata md;
  md.SettlementRunID = std::move(run);
  md.EpochDay = std::move(day);
  return md;
}

// A memo taken from the reason is cut to 16 bytes, while one set by the caller is only trimmed, so
// the 32-byte text stays whole. In the Cyrillic case the seven letters take 14 bytes and the
// underscore one; the next letter needs two and would end at 17, so the cut falls at 15. A memo
// that is blank after trimming is NULL in the money row and an empty string in the index.
TEST_F(DirectTransferTest, MetadataAndMemoRules) {
  struct Case {
    const char* name;
    std::string reason;
    WalletLedgerTransferMetadata md;
    const char* memo;       // ttx memo
    const char* indexMemo;  // index memo
  } cases[] = {
      {"empty reason", "", {}, "ledger_transfer", "ledger_transfer"},
      {"set empty memo", "payout", memoSet("  "), "NULL", ""},
      {"set memo kept whole", "payout", memoSet(" a memo longer than sixteen bytes "),
       "a memo longer than sixteen bytes", "a memo longer than sixteen bytes"},
      {"cut on a character", "перевод_награды", {}, "перевод_", "перевод_"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string key = "memo-" + std::to_string(++n);
    auto r = send(A, B, "1", key, c.md, c.reason);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::string hash = ledgerTransferTxHashHex(key);
    EXPECT_EQ(q("SELECT COALESCE(memo, 'NULL') FROM ttx WHERE tx_hash = decode('" + hash + "', 'hex')"),
              c.memo)
        << c.name;
    // The direction has to be named, since both index rows of a transfer carry the same hash.
    EXPECT_EQ(q("SELECT memo FROM wallet_transaction_index WHERE direction = 'in' AND tx_hash = decode('" +
                hash + "', 'hex')"),
              c.indexMemo)
        << c.name;
  }
  EXPECT_EQ(q("SELECT reason FROM wallet_ledger_transfers WHERE idempotency_key = 'memo-1'"),
            "ledger_transfer");

  WalletLedgerTransferMetadata given;
  // Sixteen bytes of 0x11 give 32 hex digits of 1. A given hash, signature or creation time
  // replaces the derived one; a creation time below 1 would count as not given.
  given.TxHash = Bytes(16, 0x11);
  given.Signature = {0x01, 0x02};
  given.CreatedAtMicro = 1700000000123456;
  auto r = send(A, B, "2", "given", given);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->TxID, "11111111111111111111111111111111");
  EXPECT_EQ(q("SELECT encode(signature, 'hex') || '|' || created_at FROM ttx WHERE tx_hash = '\\x" +
              std::string(32, '1') + "'"),
            "0102|1700000000123456");
}

// The reference type passed here puts the transfer on the reward path, which adds the check that
// the intent is not settled yet and the audit row. The blank day is refused when the audit
// statement is built, before the writes are sent, so the same key can still be used for the valid
// payout after it.
TEST_F(DirectTransferTest, RewardPayoutAuditRows) {
  const WalletLedgerTransferMetadata payout = rewardRun("run-1", "2026-12-01");
  auto pay = [&](const std::string& key, const std::string& intent, const WalletLedgerTransferMetadata& md) {
    return send(A, B, "10", key, md, "storage_lease_reward_payout", "reward_payout_intent", intent);
  };
  const WalletLedgerTransferMetadata noDay = rewardRun("run-1", " ");
  auto missing = pay("reward:1", "intent-1", noDay);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isLedgerError(missing.error(), ledgerIdempotencyConflictError()));
  EXPECT_EQ(q(kRowCounts), "0,0,0,0");

  auto first = pay("reward:1", "intent-1", payout);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(q("SELECT settlement_run_id || '|' || payout_intent_id || '|' || epoch_day || '|' ||"
              " receiver_wallet_id || '|' || amount_units || '|' || encode(tx_hash, 'hex') || '|' || status"
              " FROM reward_payout_settlements"),
            "run-1|intent-1|2026-12-01|" + B + "|10|" + first->TxID + "|canary_executed");
  // The replay finds the stored transfer by its key and goes over the audit row again instead of
  // inserting a second one. That is why the counts stay the same while updated_at moves past
  // settled_at.
  auto replay = pay("reward:1", "intent-1", payout);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(q(kRowCounts), "1,1,2,1");
  EXPECT_EQ(q("SELECT updated_at > settled_at FROM reward_payout_settlements"), "t");

  // The same intent under another key is paid already.
  auto other = pay("reward:2", "intent-1", payout);
  ASSERT_FALSE(other);
  EXPECT_TRUE(isLedgerError(other.error(), ledgerIdempotencyConflictError()));
  EXPECT_EQ(q(kRowCounts), "1,1,2,1");
}

TEST_F(DirectTransferTest, ConcurrentTransfersNeitherLoseNorDoubleMoney) {
  // A few wallets sending to each other at once; every caller retries what the
  // database refused for serialization, as the payout service does.
  mint(B, "1000");
  mint(C, "1000");
  const std::string ws[] = {A, B, C, D};
  constexpr int kTransfers = 20;
  std::atomic<int> applied{0}, refused{0};
  std::vector<std::thread> threads;
  // Only A, B and C send, as D has nothing at the start. The amounts run from 10 to 29, and A's
  // seven add up to 133, far below its 1000, so no order of the threads can make a wallet run
  // short and a refusal is a real failure.
  for (int i = 0; i < kTransfers; ++i) {
    threads.emplace_back([&, i] {
      const std::string& from = ws[i % 3];
      // The receiver lies 1 to 3 places after the sender among four wallets, so it cannot be the
      // same one. For i = 6 the sender is index 0 and the offset 3, which makes it D.
      const std::string& to = ws[(i % 3 + 1 + (i / 3) % 3) % 4];  // never the sender
      auto s = store();
      auto r =
          transferRetrying(s, ctx(), from, to, std::to_string(10 + i), "concurrent:" + std::to_string(i));
      if (r) {
        ++applied;
      } else {
        ADD_FAILURE() << r.error().message();
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(applied.load(), kTransfers);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(q("SELECT COUNT(*) || ',' || COUNT(DISTINCT tx_hash) FROM ttx"), "20,20");
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_ledger_transfers"), "20");
  // Twenty times the base of 10 plus the sum of 0 to 19: 200 + 190 = 390 units moved. A lost or
  // doubled transfer would change it.
  EXPECT_EQ(q("SELECT SUM(amount) FROM ttx"), std::to_string(20 * 10 + 19 * 20 / 2));
  // Money is conserved in every view of it.
  EXPECT_EQ(q("SELECT SUM(units) FROM wallet_history_balances"), "3000");
  EXPECT_EQ(q("SELECT SUM(balance) FROM wallet_ledger_projection"), "3000");
  EXPECT_EQ(q("SELECT SUM(balance) FROM wallet_balance_cache"), "0.000003000");
  EXPECT_EQ(q("SELECT minted_units || ',' || positive_units FROM wallet_history_totals"), "3000,3000");
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "0.000003000");
  // And each wallet's kept balance is its history.
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_history_balances h JOIN (SELECT w, SUM(d) AS u FROM ("
              "SELECT receiver AS w, amount AS d FROM ttx UNION ALL SELECT sender, -amount FROM ttx"
              " UNION ALL SELECT receiver, amount FROM minting) m GROUP BY w) s ON s.w = h.wallet_id"
              " JOIN wallet_ledger_projection p ON p.wallet_id = h.wallet_id"
              " WHERE s.u = h.units AND p.balance = h.units"),
            "4");
}

}  // namespace
}  // namespace meshd::ledger
