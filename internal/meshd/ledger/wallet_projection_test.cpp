#include "meshd/ledger/wallet_projection.h"

#include <gtest/gtest.h>

#include <functional>

#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/wallets/balance_snapshot.h"

namespace meshd::ledger {
namespace {

using namespace test_support;

class WalletProjectionTest : public LedgerTest {
 protected:
  void SetUp() override {
    open("ledger_projection");
    registerWallets({A, B});
    mint(A, "100");
  }
  // The step's outcome in its own transaction: committed when it succeeds.
  platform::Status inTx(
      const std::function<platform::Status(const platform::Context&, platform::db::Tx&)>& fn) {
    auto c = ctx();
    auto conn = app_.hotPool()->acquire(c);
    if (!conn) return std::unexpected(conn.error());
    auto tx = conn->begin(c, {platform::db::IsolationLevel::Serializable, false});
    if (!tx) return std::unexpected(tx.error());
    auto st = fn(c, *tx);
    if (!st) return st;
    return tx->commit(c);
  }
  // Seeds, then moves amount from A to B the way certified apply does.
  platform::Status move(const std::string& from, const std::string& to, int amount, int64_t height) {
    return inTx([&](auto& c, auto& tx) -> platform::Status {
      auto snap = wallets::querySignupFaucetSnapshot(c, tx, from, to);
      if (!snap) return std::unexpected(snap.error());
      if (auto st = certifiedWalletSeedProjectionTx(c, tx, {from, to, from}); !st) return st;
      walletTransferRequest req;
      req.FromWalletID = from;
      req.ToWalletID = to;
      return certifiedWalletProjectionTx(c, tx, amount, snap->SenderUnits, snap->ReceiverUnits,
                                         snap->MintedUnits, snap->PositiveSupply, req, height);
    });
  }
};

TEST_F(WalletProjectionTest, SeedsFromHistoryThenMoves) {
  ASSERT_TRUE(move(A, B, 40, 3));
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance || '@' || ledger_height || payload::text"
              " FROM wallet_ledger_projection ORDER BY 1"),
            A + "=60@3{};" + B + "=40@3{}");
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance FROM wallet_balance_cache ORDER BY 1"),
            A + "=0.000000060;" + B + "=0.000000040");
  EXPECT_EQ(q("SELECT total_circulation FROM total_circulation_cache"), "0.000000100");

  // Exactly the balance may go; one unit more may not, and nothing changes.
  ASSERT_TRUE(move(A, B, 60, 4));
  auto over = move(B, A, 101, 5);
  ASSERT_FALSE(over);
  EXPECT_TRUE(isLedgerError(over.error(), ledgerInsufficientBalanceError()));
  EXPECT_EQ(q("SELECT wallet_id || '=' || balance || '@' || ledger_height FROM wallet_ledger_projection"
              " ORDER BY 1"),
            A + "=0@4;" + B + "=100@4");

  // A transfer to itself names one row twice: refused, nothing written.
  auto self = move(B, B, 1, 6);
  ASSERT_FALSE(self);
  EXPECT_EQ(
      q("SELECT balance || '@' || ledger_height FROM wallet_ledger_projection WHERE wallet_id = '" + B + "'"),
      "100@4");
}

TEST_F(WalletProjectionTest, LockingReadsNeedEveryRow) {
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletSeedProjectionTx(c, tx, {A}); }));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection"), "100");
  auto missing = inTx([&](auto& c, auto& tx) { return certifiedWalletLockProjectionRowsTx(c, tx, {A, C}); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isLedgerError(missing.error(), ledgerWalletNotFoundError()));
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) -> platform::Status {
    auto b = certifiedWalletProjectionBalancesTx(c, tx, {A});
    if (!b) return std::unexpected(b.error());
    EXPECT_EQ((*b)[A], BigInt(100));
    return {};
  }));
  // A seeded wallet without history starts at 0.
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletSeedProjectionTx(c, tx, {C}); }));
  EXPECT_EQ(q("SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" + C + "'"), "0");
}

TEST_F(WalletProjectionTest, WalletRows) {
  const std::string shortID(31, 'X'), nonASCII = std::string(30, 'X') + "ö";
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) {
    return ensureCertifiedWalletRowsTx(c, tx, {shortID, nonASCII});
  }));
  EXPECT_EQ(q("SELECT COUNT(*) FROM wallet_keys"), "2");
  ASSERT_TRUE(inTx([&](auto& c, auto& tx) { return ensureCertifiedWalletRowsTx(c, tx, {C, A}); }));
  EXPECT_EQ(
      q("SELECT crypto_profile || ',' || (sign_public_key IS NULL) FROM wallet_keys WHERE wallet_id = '" + C +
        "'"),
      "qor-pq-v1,true");
  EXPECT_EQ(q("SELECT COALESCE(crypto_profile, 'NULL') FROM wallet_keys WHERE wallet_id = '" + A + "'"),
            "NULL");

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool ok;
  } require[] = {{"one well-formed, one malformed", {A, shortID}, true},
                 {"only malformed", {shortID, nonASCII}, false},
                 {"a repeat", {A, A, B}, true},
                 {"unknown", {A, walletOf('Z')}, false}};
  for (const auto& c : require) {
    auto st = inTx([&](auto& ctx, auto& tx) { return certifiedWalletRequireWalletsTx(ctx, tx, c.ids); });
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(isLedgerError(st.error(), ledgerWalletNotFoundError())) << c.name;
    }
  }
  EXPECT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletLockWalletsTx(c, tx, {}); }));
  EXPECT_TRUE(inTx([&](auto& c, auto& tx) { return certifiedWalletLockWalletsTx(c, tx, {B, A}); }));
  auto unknown = inTx([&](auto& c, auto& tx) {
    return certifiedWalletLockWalletsTx(c, tx, {A, walletOf('Z')});
  });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(isLedgerError(unknown.error(), ledgerWalletNotFoundError()));
}

}  // namespace
}  // namespace meshd::ledger
