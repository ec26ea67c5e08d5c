/*
 * Builds the replication event for the creation or status change of a rule and appends it through
 * the caller's transaction, so the event and the rule change commit or roll back together. Both
 * public appenders assemble the event object and the JSON its id is derived from, then hand them
 * to one shared helper. That helper checks for the table, computes the id and appends the event
 * under the rule's id.
 */
#include "meshd/wallets/delegated_spend_events.h"

#include <string>

#include "meshd/frame/canonical.h"
#include "meshd/replication/replication.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// An unset limit becomes JSON null, so its key is still present in the record.
Json limitJSON(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json();
}

// The event id is computed from idPrefix and idBasis alone, so whatever should tell two events
// apart has to be in the basis. An error returned here leaves the transaction open, and the caller
// must not commit it.
platform::Status appendWalletDSREventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                        std::string_view idPrefix, const Json& idBasis,
                                        std::string_view eventType, Json event, int64_t ruleID,
                                        std::string_view signature) {
  if (!replication::relaySyncTableExistsTx(ctx, tx, "relay_sync_events")) return {};
  auto eventID = frame::stablePayloadID(idPrefix, idBasis);
  if (!eventID) return platform::fail(std::move(eventID.error()).wrap("wallet dsr event id"));
  auto st = replication::appendRelaySyncEventTx(ctx, tx, *eventID, eventType, event, kWalletDSREntityType,
                                                std::to_string(ruleID), signature);
  if (!st) return platform::fail(std::move(st.error()).wrap("wallet dsr sync event"));
  return {};
}

}  // namespace

Json walletDSRCreateSyncPayload(int64_t ruleID, int64_t updated, const delegatedSpendRuleInput& in) {
  // Starts as null: an unset list stays null, while a list that is set but empty becomes [].
  Json allowed;
  if (in.AllowedWallets) {
    allowed = Json::array();
    for (const auto& id : *in.AllowedWallets) allowed.push_back(id);
  }
  // The status is fixed to active because the insert of a new rule writes the same value. created
  // is the time the owner signed, updated the time the caller stored.
  return Json::obj({
      {"id", ruleID},
      {"wallet_id", in.WalletID},
      {"delegate_pubkey", in.DelegatePubkey},
      {"status", "active"},
      {"created", in.Created},
      {"updated", updated},
      {"creation_signature", in.CreationSignature},
      {"can_read", in.CanRead},
      {"can_write", in.CanWrite},
      {"can_transfer", in.CanTransfer},
      {"transfer_scope", in.TransferScope},
      {"allowed_wallets", std::move(allowed)},
      {"tx_per_hour_limit", limitJSON(in.TxPerHourLimit)},
      {"amount_per_hour_limit", limitJSON(in.AmountPerHourLimit)},
      {"single_tx_limit", limitJSON(in.SingleTxLimit)},
      {"daily_limit", limitJSON(in.DailyLimit)},
  });
}

platform::Status appendWalletDSRCreateSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  int64_t ruleID, int64_t updated,
                                                  const delegatedSpendRuleInput& in) {
  Json event = Json::obj({{"source", kWalletDSRSyncSource},
                          {"event_type", kWalletDSRCreateEvent},
                          {"signature", in.CreationSignature},
                          {"payload", walletDSRCreateSyncPayload(ruleID, updated, in)}});
  // The basis holds the signed identity of the creation. The rule id and updated are left out, so
  // they do not influence the event id.
  Json basis = Json::obj({{"wallet_id", in.WalletID},
                          {"delegate_pubkey", in.DelegatePubkey},
                          {"created", in.Created},
                          {"signature", in.CreationSignature}});
  return appendWalletDSREventTx(ctx, tx, "wallet_dsr_create", basis, kWalletDSRCreateEvent, std::move(event),
                                ruleID, in.CreationSignature);
}

platform::Status appendWalletDSRUpdateStatusSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                        std::string_view walletID, int64_t ruleID,
                                                        std::string_view status, int64_t updated,
                                                        std::string_view signature) {
  // This payload is also the id basis. It contains updated, so pausing at 10, resuming at 20 and
  // pausing again at 30 gives three different bases.
  Json payload = Json::obj({{"id", ruleID},
                            {"wallet_id", walletID},
                            {"status", status},
                            {"updated", updated},
                            {"signature", signature}});
  Json event = Json::obj({{"source", kWalletDSRSyncSource},
                          {"event_type", kWalletDSRUpdateStatusEvent},
                          {"signature", signature},
                          {"payload", payload}});
  // payload went into the event as an lvalue, so it is still whole when used as the basis here.
  return appendWalletDSREventTx(ctx, tx, "wallet_dsr_status", payload, kWalletDSRUpdateStatusEvent,
                                std::move(event), ruleID, signature);
}

}  // namespace meshd::wallets
