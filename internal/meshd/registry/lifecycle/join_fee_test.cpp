// The certified join fee over a real ledger: the transfer it builds, one
// payment per target under its idempotency key, the ledger refusals that come
// back unwrapped and a backend that is not ready.
#include "meshd/registry/lifecycle/join_fee.h"

#include <gtest/gtest.h>

#include "meshd/ledger/certified_test_support.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/registry/nodes.h"

namespace meshd::registry {
namespace {

using ledger::test_support::ctx;
using ledger::test_support::walletOf;

// Payer and receiver of the fees below. The fixture registers both but mints to Owner alone.
const std::string Owner = walletOf('O'), Fund = walletOf('F');

// Needs no ledger, as the transfer is built from its arguments only. The key is written out in
// full on purpose: with another format, a target that has already paid would look new to the
// ledger and be charged again.
TEST(RegistryJoinFeeTransfer, OneKeyAndTxHashPerTargetTypeAndID) {
  auto [r, m] =
      registryJoinFeeCertifiedTransfer("service", "svc-1", Owner, Fund, 1700000000123456, "2500000001");
  EXPECT_EQ(r.FromWalletID, Owner);
  EXPECT_EQ(r.ToWalletID, Fund);
  EXPECT_EQ(r.AmountUnits, "2500000001");
  EXPECT_EQ(r.AmountDecimal, "2.500000001");
  EXPECT_EQ(r.Reason, "network_registry_join_fee");
  EXPECT_EQ(r.ReferenceType, "network_registry_service");
  EXPECT_EQ(r.ReferenceID, "svc-1");
  EXPECT_EQ(r.IdempotencyKey, "network-registry-join-fee:service:svc-1");
  EXPECT_EQ(r.Memo, "registryfee");
  // The builder leaves both empty: the request carries neither an owner's signature nor a
  // delegate's key.
  EXPECT_TRUE(r.Signature.empty());
  EXPECT_TRUE(r.DelegatePubkey.empty());
  EXPECT_EQ(r.Microtimestamp, 1700000000123456);
  EXPECT_EQ(m.TxHash, ledger::ledgerTransferTxHash("network-registry-join-fee:service:svc-1"));
  EXPECT_EQ(m.CreatedAtMicro, 1700000000123456);
  EXPECT_EQ(m.Memo, "registryfee");
  EXPECT_TRUE(m.MemoSet);
  // Same id under another type. The hash is made from the key alone, so it is the type that sets
  // it apart, not the other time and amount passed here.
  auto node = registryJoinFeeCertifiedTransfer("node", "svc-1", Owner, Fund, 1, "1");
  EXPECT_EQ(node.first.IdempotencyKey, "network-registry-join-fee:node:svc-1");
  EXPECT_EQ(node.first.ReferenceType, "network_registry_node");
  EXPECT_NE(node.second.TxHash, m.TxHash);
}

// A certified ledger with a funded payer. The public money path stays off after SetUp, so the
// service is not ready until a test turns it on.
class RegistryJoinFee : public ledger::test_support::CertifiedTest {
 protected:
  void SetUp() override {
    openCertified("registry_join_fee");
    registerWallets({Owner, Fund});
    mint(Owner, "100");
  }
  platform::Result<ledger::SettlementResult> settle(const std::string& type, const std::string& id,
                                                    const std::string& units) {
    return service_.Settle(ctx(), type, id, Owner, Fund, units);
  }
  // Holds only a pointer to app_, so it can be built before SetUp opens the ledger; readiness is
  // worked out at each call.
  CertifiedRegistryJoinFeeSettlementService service_{app_};
};

// The public money path is never enabled here. The refusal must come before anything is applied,
// hence the count of zero transfers.
TEST_F(RegistryJoinFee, ABackendThatIsNotReadyMovesNothing) {
  EXPECT_FALSE(service_.ready(ctx()));
  auto r = settle("service", "svc-1", "10");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry join fee settlement backend is unavailable");
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers"), "0");
}

TEST_F(RegistryJoinFee, EachTargetPaysOnceAndLedgerRefusalsComeBackAsTheyAre) {
  enablePublicMoneyPath();
  ASSERT_TRUE(service_.ready(ctx()));
  auto paid = settle("service", "svc-1", "10");
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, "settled");
  EXPECT_FALSE(paid->TxID.empty());
  // The second call carries a later timestamp but the same key and amount, so the ledger returns
  // the first payment instead of making another.
  auto again = settle("service", "svc-1", "10");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->TxID, paid->TxID);
  auto node = settle("node", "svc-1", "10");  // the same id as a node is another target
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_NE(node->TxID, paid->TxID);
  // Three successful calls leave two rows, one for each key; "node" sorts before "service".
  EXPECT_EQ(
      q("SELECT idempotency_key, amount_units::text FROM wallet_ledger_transfers ORDER BY idempotency_key"),
      "network-registry-join-fee:node:svc-1|10;network-registry-join-fee:service:svc-1|10");

  // Each row is refused for a reason of its own: 1000 is more than Owner holds, "0" and an empty
  // text are no amounts, and svc-1 has already paid 10, so asking 11 under the same key is a
  // conflict.
  struct Case {
    const char* id;
    const char* units;
    const platform::Error& expected;
  } refused[] = {
      {"svc-poor", "1000", ledger::ledgerInsufficientBalanceError()},
      {"svc-zero", "0", ledger::ledgerInvalidAmountError()},
      {"svc-empty", "", ledger::ledgerInvalidAmountError()},
      {"svc-1", "11", ledger::ledgerIdempotencyConflictError()},
  };
  for (const auto& c : refused) {
    auto r = settle("service", c.id, c.units);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(ledger::isLedgerError(r.error(), c.expected)) << c.id << ": " << r.error().message();
    // The backend text would turn the refusal into a 503, so it must not be found on any of these.
    EXPECT_FALSE(isRegistryError(r.error(), kErrRegistryJoinFeeBackendUnavailable)) << c.id;
  }
  // Still the two payments from above: a refused fee leaves no transfer row.
  EXPECT_EQ(q("SELECT count(*) FROM wallet_ledger_transfers"), "2");
}

}  // namespace
}  // namespace meshd::registry
