// The faucet grants over a real database: the legacy grant once per wallet,
// its refusals, its signing outside every row lock and its second look after
// signing; the certified grant through the engine with its policy gate,
// amount and replay; the issuer rule and the failure reasons.
#include "meshd/wallets/finance/faucet_grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "meshd/ledger/certified_test_support.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"

namespace meshd::wallets {
namespace {

using platform::json::Json;
using test_support::TestWallet;
using test_support::testWallet;

// Nine decimals make one whole, so these units are the text "0.128256510". Cases whose policy
// names no amount, and the legacy cases, are expected to grant exactly this.
constexpr const char* kBuiltInUnits = "128256510";

// The wallet id and the signing key must come from the same wallet: a grant is refused when the id
// does not derive from the key, which FaucetIdentityMustDeriveItsWalletID provokes by swapping the
// id alone.
faucetIdentity identityOf(const TestWallet& w) {
  faucetIdentity id;
  id.WalletID = w.walletID;
  id.SignPublicKey = w.signKey;
  id.CryptoProfile = "qor-pq-v1";
  return id;
}

// Goes through the request parser instead of filling the struct by hand, so the grant starts from
// the same kind of input as a parsed signup request.
walletSignupInput inputOf(const TestWallet& w) {
  return parseWalletSignupInput(test_support::signupPayload(w));
}

// The faucet key's signature of the transfer text, in transport form.
std::string faucetSignature(const TestWallet& faucet, std::string_view receiver, std::string_view amount,
                            int64_t micro) {
  // The text is rebuilt from the arguments handed to the signer, so the signature covers the
  // receiver, amount and microsecond time the grant chose. The memo is fixed and is the same
  // "freegrant" by which the tests find the ttx row.
  const std::string text = "QORv3|op=transfer|sender=" + faucet.walletID +
                           "|receiver=" + std::string(receiver) + "|amount=" + std::string(amount) +
                           "|microtimestamputc=" + std::to_string(micro) + "|memo=freegrant";
  // The wallet helper yields hex, while the signer must return base64url, so the bytes are decoded
  // before they are encoded again. Text outside that alphabet is refused by the grant as an
  // invalid signature.
  return frame::encodeBase64URLRaw(*platform::crypto::hexDecode(faucet.signDigestOf(text)));
}

// Joins the certified ledger fixture with a wallet state whose faucet tool is a local function. A
// test stays on the legacy path until it calls productionConfig; the certified tests also switch
// the apply engine through the environment.
class FaucetGrant : public ledger::test_support::CertifiedTest {
 protected:
  // The order matters: the state is built once the database is open, and useFaucetKey writes into
  // app_.wallets, so it can only follow newState.
  void SetUp() override {
    openCertified("faucet_grant");
    app_.wallets = newState(app_);
    faucet_ = testWallet(61);
    useFaucetKey(faucet_);
  }
  // The signer signs with the wallet's key and counts its calls; `during`
  // runs while it signs.
  void useFaucetKey(const TestWallet& faucet, std::function<void()> during = {}) {
    // Replaces the signer set before. The wallet and the callback are captured by copy and outlive
    // this call, but whatever the callback itself captures by reference must live until the grant
    // returns.
    app_.wallets->faucet.signTransfer = [this, faucet, during](
                                            const platform::Context&, std::string_view sender,
                                            std::string_view receiver, std::string_view amount, int64_t micro,
                                            std::string_view) -> platform::Result<std::string> {
      // Counted before the sender check, so a refused call counts too and signs_ == 0 really means
      // the tool was not asked. The count runs on over the whole test; a new signer does not reset
      // it.
      ++signs_;
      if (sender != faucet.walletID) return platform::fail(platform::ErrorCode::Conflict, "not this faucet");
      // At this point a legacy grant stands between its rolled back checks and the transaction
      // that commits, which lets a test change the database in exactly that gap.
      if (during) during();
      return faucetSignature(faucet, receiver, amount, micro);
    };
  }
  // A production network whose faucet policy is the given JSON, with this
  // node its one financial validator.
  void productionConfig(const std::string& faucetPolicy) {
    app_.cfg.DB.Configured = true;
    // The policy is spliced unescaped into a quoted SQL literal, so it must be valid JSON without
    // single quotes. Epoch 7 and hash h7 must agree in both tables, because the active row points
    // at the record by them. With one validator and thresholds of 1, this node reaches the quorum
    // alone.
    exec(
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (7, 'h7', '{\"committee_threshold\": 1, \"financial_finality\": {\"mode\": \"production\"},"
        " \"faucet_policy\": " +
        faucetPolicy +
        "}', '{\"membership_epoch\": 3, \"financial_validators\": [\"https://relay-a.example/\"],"
        " \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
        "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')");
  }
  // The relay base URL is left empty, and a node without one accepts an issuer of any relay, so
  // the policies in these tests need no relay_base_url.
  platform::Result<walletSignupFaucetResult> grant(const TestWallet& w, const TestWallet& faucet) {
    return registerWalletAndGrantFaucet(app_, ledger::test_support::ctx(), "", inputOf(w),
                                        identityOf(faucet));
  }
  // Twelve sign-ups granted at once. Every grant moves the faucet's units and
  // the circulation row, and the first ones register the faucet, so they
  // overlap; each must still be granted, once.
  void concurrentGrantsAreAllMade(std::uint8_t firstWallet, const std::string& units) {
    // The mint covers all twelve grants with ease: 12 x 128256510 = 1539078120 units, or 12 x
    // 250000000 = 3000000000, out of 100000000000. A failed outcome therefore points at the
    // concurrency and not at an empty faucet.
    constexpr int kGrants = 12;
    mint(faucet_.walletID, "100000000000");
    std::vector<TestWallet> wallets;
    for (int i = 0; i < kGrants; ++i) wallets.push_back(testWallet(static_cast<std::uint8_t>(firstWallet + i)));
    std::vector<std::string> outcomes(kGrants);
    // Holds each thread until all twelve have started, so that the grants overlap instead of
    // running one after another as the threads are created.
    std::latch ready(kGrants);
    std::vector<std::thread> threads;
    for (int i = 0; i < kGrants; ++i)
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        auto r = grant(wallets[static_cast<size_t>(i)], faucet_);
        // Each thread writes only its own slot of a vector sized beforehand, so no mutex is
        // needed; the slots are read after the joins.
        outcomes[static_cast<size_t>(i)] = r ? r->Status + " " + r->Reason : "error " + r.error().message();
      });
    for (auto& t : threads) t.join();
    // The blank at the end belongs to the expected text: status, a space, then an empty reason. An
    // error or a duplicate would show here with its own words.
    for (const auto& o : outcomes) EXPECT_EQ(o, "granted ");
    const std::string total = (frame::financeBig(units) * kGrants).str();
    // Twelve distinct receivers together with a sum of exactly twelve amounts rule out a wallet
    // paid twice. The certified run uses the same query, so its grants must show up in ttx as
    // well.
    EXPECT_EQ(q("SELECT count(DISTINCT receiver), COALESCE(sum(amount), 0) FROM ttx WHERE sender = '" +
                faucet_.walletID + "' AND memo = 'freegrant'"),
              std::to_string(kGrants) + "|" + total);
    // Counts the wallets whose projection differs from the balance in their history; a missing
    // history row stands for 0. A lost update of the faucet's shared row would show up here or in
    // the exact balance checked next.
    EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_projection p LEFT JOIN wallet_history_balances h"
                " USING (wallet_id) WHERE p.balance <> COALESCE(h.units, 0)"),
              "0");
    EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + faucet_.walletID + "'"),
              (frame::financeBig("100000000000") - frame::financeBig(total)).str());
  }

  // Backends of this test's database waiting for a lock.
  int lockWaiters() {
    // Only this database's sessions are counted, so other tests on the same server do not disturb
    // the number. The type 'Lock' covers waits for row locks held by another transaction, but not
    // sessions that are idle or waiting for a client.
    return std::stoi(
        q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
          " AND wait_event_type = 'Lock'"));
  }
  // Polls for up to about ten seconds (1000 rounds of 10 ms), then asserts. A failed assertion
  // leaves only this helper; the caller goes on, releases its holder and joins its threads.
  void awaitLockWaiters(int n) {
    for (int i = 0; i < 1000 && lockWaiters() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(lockWaiters(), n);
  }
  // Two copies of one sign-up while the faucet is being registered: the
  // first copy's lock of both wallet rows finds no faucet row yet (a holder
  // keeps the wallet's row meanwhile), another sign-up then registers the
  // faucet, and the second copy starts after that. Both must be answered with
  // the one grant.
  // The second copy locks the faucet's row before it waits for the wallet's
  // only when the faucet's id sorts first, so the wallet is one whose does not.
  void copiesGrantOnceWhileTheFaucetIsRegistered(std::uint8_t wallet, const std::string& grantTable) {
    mint(faucet_.walletID, "100000000000");
    TestWallet w = testWallet(wallet);
    // The database compares the ids, so its collation decides the order and not that of C++
    // strings. The seed is advanced along with the wallet, which keeps wallet + 1 below a
    // different sign-up.
    while (q("SELECT '" + w.walletID + "' > '" + faucet_.walletID + "'") != "t")
      w = testWallet(static_cast<std::uint8_t>(++wallet));
    auto ctx = ledger::test_support::ctx();
    // The wallet's row must exist before the holder selects it FOR UPDATE; with no row there would
    // be nothing to lock and the first copy would not stop.
    ASSERT_TRUE(registerSignupWalletIdentity(app_, ctx, inputOf(w)));
    auto holder = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(holder);
    // The transaction stays open on purpose. Its row lock lasts until the ROLLBACK below and parks
    // both copies at the wallet's row.
    ASSERT_TRUE(holder->exec_script(
        ctx, "BEGIN; SELECT 1 FROM wallet_keys WHERE wallet_id = '" + w.walletID + "' FOR UPDATE"));
    platform::Result<walletSignupFaucetResult> first, second;
    std::thread a([&] { first = grant(w, faucet_); });
    // One waiter means the first copy has reached the held row. Registering the faucet any earlier
    // could let that copy find the faucet's row, and the case under test would not arise.
    awaitLockWaiters(1);
    // Runs to its end on this thread while the first copy is parked. It can do so because it signs
    // up another wallet and does not need the held row.
    auto other = grant(testWallet(static_cast<std::uint8_t>(wallet + 1)), faucet_);  // registers the faucet
    EXPECT_TRUE(other) << other.error().message();
    std::thread b([&] { second = grant(w, faucet_); });
    // Both copies must be parked before the holder lets go, or the second could start after the
    // first had finished and be a plain replay.
    awaitLockWaiters(2);
    ASSERT_TRUE(holder->exec_script(ctx, "ROLLBACK"));
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    // A multiset, because either copy may win. Two "granted" answers are accepted as well, since
    // the checks after this one demand the same transaction hash from both and a single row for
    // the wallet.
    std::multiset<std::string> statuses = {first->Status, second->Status};
    EXPECT_TRUE(statuses == std::multiset<std::string>({"granted", "duplicate_noop"}) ||
                statuses == std::multiset<std::string>({"granted", "granted"}))
        << first->Status << " " << second->Status;
    EXPECT_EQ(first->TxHash, second->TxHash);
    EXPECT_EQ(q("SELECT count(*) FROM " + grantTable + " WHERE receiver = '" + w.walletID + "'"), "1");
  }

  TestWallet faucet_;
  // Atomic because concurrent grants call the signer from several threads at once.
  std::atomic<int> signs_{0};
};

TEST_F(FaucetGrant, LegacyGrantIsMadeOnceAndRepeatedAsDuplicate) {
  // Enough for two grants (2 x 128256510 = 256513020), so the second call cannot stop for lack of
  // funds: what makes it a duplicate is the earlier grant.
  mint(faucet_.walletID, "300000000");
  const TestWallet w = testWallet(62);
  auto first = grant(w, faucet_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "granted");
  EXPECT_EQ(first->Amount, "0.128256510");
  ASSERT_EQ(first->TxHash.size(), 32u);
  EXPECT_EQ(q("SELECT encode(tx_hash, 'hex'), amount, memo FROM ttx WHERE receiver = '" + w.walletID + "'"),
            first->TxHash + "|" + kBuiltInUnits + "|freegrant");
  // The faucet wallet is registered with the tool's key; the caches follow the grant.
  EXPECT_EQ(q("SELECT sign_public_key = '" + faucet_.signKey + "' FROM wallet_keys WHERE wallet_id = '" +
              faucet_.walletID + "'"),
            "t");
  // The cache keeps the balance as decimal text, unlike ttx, which keeps whole units: 128256510
  // there is 0.128256510 here.
  EXPECT_EQ(q("SELECT balance FROM wallet_balance_cache WHERE wallet_id = '" + w.walletID + "'"),
            "0.128256510");
  EXPECT_EQ(q("SELECT direction FROM wallet_transaction_index WHERE wallet_id = '" + w.walletID + "'"), "in");

  auto second = grant(w, faucet_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Status, "duplicate_noop");
  EXPECT_TRUE(second->Duplicate);
  EXPECT_EQ(second->TxHash, first->TxHash);
  EXPECT_EQ(second->Amount, "0.128256510");
  // The repeated sign-up was answered from the stored row, without another call to the tool.
  EXPECT_EQ(signs_.load(), 1);
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "1");
}

// A credit that reached the wallets' projection rows before its history row
// stays there: the grant moves the rows by its amount.
TEST_F(FaucetGrant, LegacyGrantKeepsACreditThatReachedTheProjectionFirst) {
  mint(faucet_.walletID, "300000000");
  const TestWallet w = testWallet(63);
  // The projection is 40 units ahead of the minted 300000000. Moving the row by the grant leaves
  // 300000040 - 128256510 = 171743530; recomputing it from history would give 171743490 and lose
  // the 40.
  exec("INSERT INTO wallet_ledger_projection (wallet_id, balance, ledger_height, payload) VALUES ('" +
       faucet_.walletID + "', 300000040, 0, '{}')");
  auto granted = grant(w, faucet_);
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + faucet_.walletID + "'"),
            std::to_string(300000040 - 128256510));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + w.walletID + "'"),
            kBuiltInUnits);
  // The grant moved its amount and nothing else: the projection still sums
  // to the minted units plus the early credit.
  EXPECT_EQ(q("SELECT SUM(balance) FROM wallet_ledger_projection"), "300000040");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "1");
}

// Tests both sides of the limit: one unit too few is refused, while the exact amount is paid and
// leaves the faucet at 0. The refused case must come first, because its check that the tool was
// not called reads a counter shared by the whole test.
TEST_F(FaucetGrant, LegacyGrantNeedsTheWholeAmount) {
  struct Case {
    std::uint8_t seed;
    std::string minted;
    bool pays;
  } cases[] = {{63, "128256509", false}, {64, kBuiltInUnits, true}};
  for (const auto& c : cases) {
    const TestWallet faucet = testWallet(c.seed);
    useFaucetKey(faucet);
    mint(faucet.walletID, c.minted);
    const TestWallet w = testWallet(static_cast<std::uint8_t>(c.seed + 100));
    auto r = grant(w, faucet);
    if (!c.pays) {
      ASSERT_FALSE(r);
      // The shortage comes back as a typed signup refusal with its own HTTP status and a message,
      // here Russian for "insufficient funds", and not as a general grant error.
      auto refusal = asWalletSignupError(r.error());
      ASSERT_TRUE(refusal) << r.error().message();
      EXPECT_EQ(refusal->Status, 500);
      EXPECT_EQ(refusal->Message, "Недостаточно средств");
      // Rolled back whole, and the tool was never asked.
      EXPECT_EQ(q("SELECT count(*) FROM wallet_keys WHERE wallet_id IN ('" + faucet.walletID + "', '" +
                  w.walletID + "')"),
                "0");
      EXPECT_EQ(signs_.load(), 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, "granted");
    EXPECT_EQ(*calculateWalletBalanceUnits(app_, ledger::test_support::ctx(), faucet.walletID), "0");
  }
}

TEST_F(FaucetGrant, LegacyGrantRefusesWhatTheToolSignsBadlyAndWritesNothing) {
  mint(faucet_.walletID, kBuiltInUnits);
  // Both '+' and '=' lie outside unpadded base64url, so the reply already fails as an encoding.
  // The funds are sufficient, which leaves the signature as the only reason to refuse.
  app_.wallets->faucet.signTransfer =
      [](const platform::Context&, std::string_view, std::string_view, std::string_view, int64_t,
         std::string_view) -> platform::Result<std::string> { return std::string("not+base64url="); };
  const TestWallet w = testWallet(65);
  auto r = grant(w, faucet_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wallet-tool вернул невалидную ML-DSA подпись");
  // A bad signature is not one of the ledger errors with a reason word of their own, so it gets
  // the general one.
  EXPECT_EQ(faucetGrantFailureReason(r.error()), "faucet_grant_failed");
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "0");
}

// Sender and receiver would be the same wallet. The answer is a duplicate with an empty hash,
// since there is no transfer it could name.
TEST_F(FaucetGrant, TheFaucetsOwnSignupMovesNothing) {
  mint(faucet_.walletID, kBuiltInUnits);
  auto r = grant(faucet_, faucet_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "duplicate_noop");
  EXPECT_TRUE(r->Duplicate);
  EXPECT_EQ(r->TxHash, "");
  EXPECT_EQ(q("SELECT count(*) FROM ttx"), "0");
}

TEST_F(FaucetGrant, LegacyGrantHoldsNoLockWhileTheToolSigns) {
  mint(faucet_.walletID, kBuiltInUnits);
  bool othersMoved = false;
  // The callback runs on the granting thread but over a second connection, as a session does not
  // block on its own locks. If the grant still held either row, the statement would wait for a
  // grant that is itself waiting for the callback; lock_timeout turns that deadlock into an error
  // after two seconds.
  useFaucetKey(faucet_, [&] {
    // Another money movement takes the circulation row and the faucet's row
    // meanwhile; it must not wait for the tool.
    auto conn = app_.hotPool()->acquire(ledger::test_support::ctx());
    ASSERT_TRUE(conn);
    auto st = conn->exec_script(ledger::test_support::ctx(),
                                "BEGIN; SET LOCAL lock_timeout = '2s';"
                                " SELECT 1 FROM total_circulation_cache WHERE id = 1 FOR UPDATE;"
                                " SELECT 1 FROM wallet_keys WHERE wallet_id = '" +
                                    faucet_.walletID + "' FOR UPDATE; COMMIT");
    othersMoved = st.has_value();
    if (!st) ADD_FAILURE() << st.error().message();
  });
  auto r = grant(testWallet(66), faucet_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "granted");
  // Also guards against an empty pass: the flag starts as false and stays so if the callback did
  // not run.
  EXPECT_TRUE(othersMoved);
}

TEST_F(FaucetGrant, AGrantMadeWhileTheToolSignedIsTheOneKept) {
  mint(faucet_.walletID, "300000000");
  const TestWallet w = testWallet(67);
  // Commits a competing grant after the first look found none. The second look must find this row,
  // drop the fresh signature and answer with the row's hash; without it the wallet would be paid
  // twice.
  useFaucetKey(faucet_, [&] {
    exec(
        "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES"
        " (decode('00112233445566778899aabbccddeeff', 'hex'), '" +
        faucet_.walletID + "', '" + w.walletID + "', 128256510, '\\x01', 1, 'freegrant')");
  });
  auto r = grant(w, faucet_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "duplicate_noop");
  EXPECT_EQ(r->TxHash, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(q("SELECT count(*) FROM ttx WHERE receiver = '" + w.walletID + "'"), "1");
}

// The faucet's identity goes to replication with its registration, so peers
// hold the key that signs its grants; a grant after that writes no operation
// of it again. A faucet row registered before any operation of it was
// recorded gets its operation with the next grant.
TEST_F(FaucetGrant, TheFaucetIdentityGoesToReplicationOnce) {
  // Covers the three grants made below, 3 x 128256510 = 384769530 units.
  mint(faucet_.walletID, "900000000");
  const std::string op = "'wallet_identity:" + faucet_.walletID + "'";
  // Yields three values in one row: the number of operations, the number of their events in the
  // log, and whether the payload carries the faucet's key. "1|1|t" is the complete state.
  auto recorded = [&] {
    return q("SELECT (SELECT count(*) FROM relay_operations WHERE operation_id = " + op +
             "), (SELECT count(*) FROM relay_event_log WHERE event_domain = 'operation' AND operation_id = " +
             op + "), (SELECT payload->>'sign_public_key' = '" + faucet_.signKey +
             "' FROM relay_operations WHERE operation_id = " + op + ")");
  };
  // PostgreSQL's xmin names the transaction that wrote the current row version. Even an update to
  // identical values changes it, so an equal xmin shows that the row was not written again, which
  // a count could not.
  auto version = [&] { return q("SELECT xmin FROM relay_operations WHERE operation_id = " + op); };
  ASSERT_TRUE(grant(testWallet(64), faucet_));
  EXPECT_EQ(recorded(), "1|1|t");
  const std::string first = version();
  ASSERT_TRUE(grant(testWallet(65), faucet_));
  EXPECT_EQ(recorded(), "1|1|t");
  EXPECT_EQ(version(), first) << "a later grant wrote the faucet's operation again";

  // Removes the operation and its event but leaves the faucet's wallet_keys row, which gives the
  // state of a faucet registered before its identity was recorded.
  exec("DELETE FROM relay_event_log WHERE operation_id = " + op +
       "; DELETE FROM relay_operations WHERE operation_id = " + op);
  ASSERT_TRUE(grant(testWallet(66), faucet_));
  EXPECT_EQ(recorded(), "1|1|t");
  EXPECT_EQ(q("SELECT count(DISTINCT receiver) FROM ttx WHERE sender = '" + faucet_.walletID + "'"), "3");
}

TEST_F(FaucetGrant, FaucetIdentityMustDeriveItsWalletID) {
  faucetIdentity id = identityOf(faucet_);
  // The key stays the faucet's while the id belongs to another wallet. The grant must fail before
  // it registers anything, so not even the new wallet's row may remain.
  id.WalletID = testWallet(68).walletID;
  auto r = registerWalletAndGrantFaucet(app_, ledger::test_support::ctx(), "", inputOf(testWallet(69)), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wallet_id не совпадает с ML-DSA public key");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_keys"), "0");
}

TEST_F(FaucetGrant, CertifiedGrantGoesThroughTheEngineOnce) {
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  // The issuer entry has no status and is still accepted. The amount differs from the built-in
  // one, so the 0.250000000 below can only come from the policy.
  productionConfig("{\"enabled\": true, \"issuers\": [{\"wallet_id\": \"" + faucet_.walletID +
                   "\"}], \"grant_amount_units\": \"250000000\"}");
  mint(faucet_.walletID, "1000000000");
  const TestWallet w = testWallet(70);
  auto first = grant(w, faucet_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "granted");
  EXPECT_EQ(first->Amount, "0.250000000");
  EXPECT_EQ(first->Finality, "certified");
  EXPECT_GE(first->LedgerHeight, 1);
  EXPECT_FALSE(first->CertificateID.empty());
  EXPECT_FALSE(first->SettlementID.empty());
  // The transfer is stored under the key "faucet_signup:" plus the wallet id, and the wallet id is
  // also its reference. Replay can find it by either one.
  EXPECT_EQ(q("SELECT encode(tx_hash, 'hex'), amount_units, reason, reference_id FROM wallet_ledger_transfers"
              " WHERE idempotency_key = 'faucet_signup:" +
              w.walletID + "'"),
            first->TxHash + "|250000000|wallet_signup_faucet|" + w.walletID);

  auto second = grant(w, faucet_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Status, "duplicate_noop");
  EXPECT_EQ(second->TxHash, first->TxHash);
  EXPECT_EQ(second->CertificateID, first->CertificateID);
  EXPECT_EQ(second->Amount, "0.250000000");
  EXPECT_EQ(signs_.load(), 1);
}

TEST_F(FaucetGrant, CertifiedGrantWaitsForTheEngineAndReportsApplyFailures) {
  // Here enabled is the text "true" and the issuer is explicitly active; both count. No amount is
  // given, so the grant falls back to the built-in 128256510 units.
  productionConfig("{\"enabled\": \"true\", \"issuers\": [{\"wallet_id\": \"" + faucet_.walletID +
                   "\", \"status\": \"active\"}]}");
  const TestWallet w = testWallet(71);
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "0");
  auto pending = grant(w, faucet_);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_EQ(pending->Reason, "certified_transfer_apply_not_enabled");
  // With the engine off the grant stops before signing, yet the registrations stay. That differs
  // from a legacy refusal for lack of funds, which rolls them back.
  EXPECT_EQ(signs_.load(), 0);
  // Both rows are registered for the next try.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_keys"), "2");

  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  auto failed = grant(w, faucet_);  // the faucet holds nothing
  ASSERT_FALSE(failed);
  // The prefix names the attempted amount in units and as a decimal. The ledger's own error stays
  // recognisable beneath it, so the reason is still insufficient_balance.
  EXPECT_TRUE(failed.error().message().starts_with(
      "certified_faucet_apply_failed amount_units=\"128256510\" amount=\"0.128256510\": "))
      << failed.error().message();
  EXPECT_EQ(faucetGrantFailureReason(failed.error()), "insufficient_balance");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers"), "0");
}

TEST_F(FaucetGrant, ConcurrentLegacyGrantsAreAllMade) {
  concurrentGrantsAreAllMade(100, kBuiltInUnits);
}

TEST_F(FaucetGrant, ConcurrentCertifiedGrantsAreAllMade) {
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  productionConfig("{\"enabled\": true, \"issuers\": [{\"wallet_id\": \"" + faucet_.walletID +
                   "\"}], \"grant_amount_units\": \"250000000\"}");
  concurrentGrantsAreAllMade(120, "250000000");
}

TEST_F(FaucetGrant, LegacyCopiesOfASignupGrantOnceWhileTheFaucetIsRegistered) {
  // The grant table differs by path: legacy grants are counted in ttx, certified ones in
  // wallet_ledger_transfers.
  copiesGrantOnceWhileTheFaucetIsRegistered(140, "ttx");
}

TEST_F(FaucetGrant, CertifiedCopiesOfASignupGrantOnceWhileTheFaucetIsRegistered) {
  env_.set("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1");
  productionConfig("{\"enabled\": true, \"issuers\": [{\"wallet_id\": \"" + faucet_.walletID +
                   "\"}], \"grant_amount_units\": \"250000000\"}");
  copiesGrantOnceWhileTheFaucetIsRegistered(150, "wallet_ledger_transfers");
}

TEST_F(FaucetGrant, ReplayFindsEarlierGrantsOfEitherPath) {
  const TestWallet legacy = testWallet(72), certified = testWallet(73), none = testWallet(74);
  // The legacy row comes from a sender that is not this faucet, and the certified row has a key
  // matching neither the current nor the older form. The first must be found by its memo alone,
  // the second by its signup reference.
  exec(
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES"
      " (decode('aa112233445566778899aabbccddeeff', 'hex'), '" +
      std::string(32, 'Z') + "', '" + legacy.walletID +
      "', 5, '\\x01', 1, 'freegrant');"
      "INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
      " reference_type, reference_id, idempotency_key, created_at, metadata_json) VALUES"
      " (decode('bb112233445566778899aabbccddeeff', 'hex'), '" +
      faucet_.walletID + "', '" + certified.walletID +
      "', 7, 'settled', 'wallet_signup_faucet',"
      " 'wallet_signup_faucet', '" +
      certified.walletID +
      "', 'some-older-key', 1, '{\"ledger_hash\": \"lh\", \"intent_id\": \"in\", \"ledger_height\": 4}')");
  auto ctx = ledger::test_support::ctx();
  auto a = existingSignupFaucetGrant(app_, ctx, inputOf(legacy));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->Status, "duplicate_noop");
  EXPECT_EQ((*a)->TxHash, "aa112233445566778899aabbccddeeff");
  EXPECT_EQ((*a)->Amount, "0.000000005");
  auto b = existingSignupFaucetGrant(app_, ctx, inputOf(certified));
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->TxHash, "bb112233445566778899aabbccddeeff");
  // The stored metadata supplies the certified fields: ledger_hash becomes the certificate id,
  // intent_id the settlement id, and ledger_height is taken over as it is.
  EXPECT_EQ((*b)->CertificateID, "lh");
  EXPECT_EQ((*b)->SettlementID, "in");
  EXPECT_EQ((*b)->LedgerHeight, 4);
  EXPECT_EQ((*b)->Finality, "certified");
  // A wallet without a grant is a success holding no value, so callers must test the result first
  // and the optional inside it second.
  auto c = existingSignupFaucetGrant(app_, ctx, inputOf(none));
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

// A sign-up whose own grant waited out the request's time (queued behind a
// copy's grant) still finds the grant the copy made.
TEST_F(FaucetGrant, ReplayAfterTheRequestsTimeStillFindsTheGrant) {
  const TestWallet certified = testWallet(75);
  exec(
      "INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
      " reference_type, reference_id, idempotency_key, created_at, metadata_json) VALUES"
      " (decode('cc112233445566778899aabbccddeeff', 'hex'), '" +
      faucet_.walletID + "', '" + certified.walletID +
      "', 7, 'settled', 'wallet_signup_faucet', 'wallet_signup_faucet', '" + certified.walletID +
      "', 'faucet_signup:" + certified.walletID + "', 1, '{\"ledger_hash\": \"lh\", \"ledger_height\": 5}')");
  // The deadline lies one second in the past, so a look bound to the request's time would fail at
  // once. It must fall back to its own short time and still return the stored transfer.
  auto found = existingSignupFaucetGrant(app_, platform::Context().with_timeout(std::chrono::seconds(-1)), inputOf(certified));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->TxHash, "cc112233445566778899aabbccddeeff");
  EXPECT_EQ((*found)->LedgerHeight, 5);
}

TEST(FaucetPolicy, GateAndAmount) {
  const std::string f(32, 'F');
  struct Gate {
    const char* policy;
    const char* status;
    const char* reason;
  } gates[] = {
      {R"({})", "pending", "faucet_policy_missing"},
      {R"({"enabled": "yes", "issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}]})", "disabled",
       "faucet_policy_disabled"},
      {R"({"enabled": " true", "issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}]})", "disabled",
       "faucet_policy_disabled"},
      {R"({"enabled": true})", "pending", "faucet_issuer_not_authorized"},
      {R"({"enabled": "True", "issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "status": "Active"}]})",
       "pending", "faucet_issuer_not_authorized"},
      {R"({"enabled": "t", "issuers": ["x", {"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}]})", "", ""},
      {R"({"enabled": true, "issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "relay_base_url": "https://relay-b.example"}]})",
       "pending", "faucet_issuer_not_authorized"},
      {R"({"enabled": true, "issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "relay_base_url": "relay-a.example/peer"}]})",
       "", ""},
  };
  for (const auto& g : gates) {
    auto r = certifiedFaucetPolicyGate(*platform::json::parse(g.policy), "https://relay-a.example/", f);
    EXPECT_EQ(r.Status, g.status) << g.policy;
    EXPECT_EQ(r.Reason, g.reason) << g.policy;
  }
  // A node that knows no base URL of its own accepts an issuer of any relay.
  EXPECT_TRUE(faucetPolicyAllowsIssuer(
      *platform::json::parse(
          R"({"issuers": [{"wallet_id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "relay_base_url": "https://relay-b.example/"}]})"),
      "", f));

  const walletSignupInput base = parseWalletSignupInput(test_support::signupPayload(testWallet(75)));
  // Units win over a written amount, so the "9" is ignored. A written amount keeps its own text
  // while its units are computed: "1,5" accepts the comma and gives 1500000000. A blank
  // grant_amount falls through to amount. Zero, negative values and fractions of a unit, such as
  // 0.0000000001, are errors and do not fall back to the built-in amount.
  struct Amount {
    const char* policy;
    const char* units;  // nullptr: an error
    const char* text;
  } amounts[] = {
      {R"({})", "128256510", "0.128256510"},
      {R"({"grant_amount_units": "250000000"})", "250000000", "0.250000000"},
      {R"({"grant_amount_units": 250000000, "grant_amount": "9"})", "250000000", "0.250000000"},
      {R"({"grant_amount": "1,5"})", "1500000000", "1,5"},
      {R"({"grant_amount": " ", "amount": 2})", "2000000000", "2"},
      {R"({"grant_amount_units": "0"})", nullptr, ""},
      {R"({"grant_amount_units": "-5"})", nullptr, ""},
      {R"({"grant_amount": "0.0000000001"})", nullptr, ""},
      {R"({"amount": "0"})", nullptr, ""},
  };
  for (const auto& a : amounts) {
    auto in = faucetGrantInputFromPolicy(*platform::json::parse(a.policy), base);
    if (!a.units) {
      ASSERT_FALSE(in) << a.policy;
      // The refused amounts share one message, whichever policy field they came from.
      EXPECT_EQ(in.error().message(), "ledger amount must be a positive integer unit string") << a.policy;
      continue;
    }
    ASSERT_TRUE(in) << a.policy << ": " << in.error().message();
    EXPECT_EQ(in->FaucetUnits.str(), a.units) << a.policy;
    EXPECT_EQ(in->FaucetAmount, a.text) << a.policy;
  }
}

// The reason follows the kind of error and not its wording: wrapped ledger errors keep their
// reason, while a plain database error that merely speaks of an insufficient balance gets the
// general one.
TEST(FaucetPolicy, FailureReasons) {
  struct Case {
    platform::Error err;
    const char* reason;
  } cases[] = {
      {ledger::ledgerInsufficientBalanceError().wrap("certified_faucet_apply_failed"),
       "insufficient_balance"},
      {ledger::certifiedWalletQuorumUnavailableError().wrap("x"), "quorum_unavailable"},
      {ledger::ledgerIdempotencyConflictError(), "idempotency_conflict"},
      {platform::Error(platform::ErrorCode::Database, "ledger available balance is insufficient"),
       "faucet_grant_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(faucetGrantFailureReason(c.err), c.reason) << c.err.message();
}

}  // namespace
}  // namespace meshd::wallets
