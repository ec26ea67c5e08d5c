/*
 * Builds the JSON form of balances, ledger transactions, history pages and settlement results.
 * Fields are added one after another in the order readers see. Optional text goes through one
 * shared helper that drops it when empty, while the remaining fields are written whatever they
 * hold, and a page serialises its entries through the transaction's own conversion.
 */
#include "meshd/ledger/records.h"

namespace meshd::ledger {

namespace {

// An empty string means the key is absent from the output, not present with an empty value.
void setUnlessEmpty(Json& out, std::string key, const std::string& value) {
  if (!value.empty()) out.set(std::move(key), value);
}

}  // namespace

Json WalletBalance::toJSON() const {
  return Json::rec({{"wallet_id", WalletID},
                    {"available_units", AvailableUnits},
                    {"locked_units", LockedUnits},
                    {"total_units", TotalUnits},
                    {"source", Source},
                    {"updated_at", UpdatedAtUnix}});
}

Json LedgerTransaction::toJSON() const {
  Json out = Json::rec({{"tx_id", TxID}, {"tx_type", TxType}});
  setUnlessEmpty(out, "direction", Direction);
  setUnlessEmpty(out, "from_wallet_id", FromWalletID);
  setUnlessEmpty(out, "to_wallet_id", ToWalletID);
  setUnlessEmpty(out, "counterparty_wallet_id", CounterpartyID);
  out.set("amount_units", AmountUnits);
  out.set("status", Status);
  out.set("reason", Reason);
  out.set("reference_type", ReferenceType);
  out.set("reference_id", ReferenceID);
  out.set("idempotency_key", IdempotencyKey);
  setUnlessEmpty(out, "memo", Memo);
  out.set("created_at", CreatedAtUnix);
  // Zero stands for not settled, so the key is dropped; created_at above is written even when
  // zero.
  if (SettledAtUnix != 0) out.set("settled_at", SettledAtUnix);
  return out;
}

Json WalletTransactionPage::toJSON() const {
  // Starting from an array makes a page without transactions yield an empty list.
  Json list = Json::array();
  for (const auto& t : Transactions) list.push_back(t.toJSON());
  Json out = Json::rec({{"wallet_id", WalletID}, {"transactions", std::move(list)}});
  setUnlessEmpty(out, "next_cursor", NextCursor);
  out.set("source", Source);
  out.set("updated_at", UpdatedAtUnix);
  return out;
}

Json SettlementResult::toJSON() const {
  Json out = Json::rec({{"status", Status}});
  setUnlessEmpty(out, "tx_id", TxID);
  setUnlessEmpty(out, "error_code", ErrorCode);
  out.set("amount_units", AmountUnits);
  setUnlessEmpty(out, "from_wallet_id", FromWalletID);
  setUnlessEmpty(out, "to_wallet_id", ToWalletID);
  out.set("reference_type", ReferenceType);
  out.set("reference_id", ReferenceID);
  setUnlessEmpty(out, "balance_after_units", BalanceAfterUnits);
  return out;
}

}  // namespace meshd::ledger
