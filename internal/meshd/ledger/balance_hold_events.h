// Balance hold changes between relays: the relay that locks or releases a hold
// publishes the change after its commit as a settlement event, and every
// receiving relay applies it to its own holds and hold events, so that all
// relays hold the same units. A hold first seen through its "released" or
// "captured" event is created and moved to that state at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/peer_event_origin.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// {"event_type", "hold_event_type", "hold_id", "wallet_id", "to_wallet_id",
// "amount_units", "reason", "reference_type", "reference_id",
// "idempotency_key", "ledger_tx_hash", "created_at_unix"}.
Json balanceHoldEventPayload(std::string_view kind, std::string_view key, std::string_view toWalletID,
                             const BalanceHold& hold, std::string_view ledgerTxHash);

// Hands the event of a committed hold change to the settlement events (type
// "wallet_balance_hold_" + kind, batch id the hold id, state the kind); the
// outcome is not looked at.
void persistBalanceHoldEventAsync(frame::App& app, const platform::Context& ctx, std::string_view kind,
                                  std::string_view key, std::string_view toWalletID, const BalanceHold& hold,
                                  std::string_view ledgerTxHash);

// The same event as an outbox row in the caller's transaction, for a change
// that must not commit without it (the outbox worker publishes it).
platform::Status persistBalanceHoldEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                          std::string_view kind, std::string_view key,
                                          std::string_view toWalletID, const BalanceHold& hold,
                                          std::string_view ledgerTxHash);

struct balanceHoldEvent {
  BalanceHold Hold;  // "active", with the event's figures
  std::string Kind;
  std::string IdempotencyKey;  // the key of the change, not the hold's own
  std::string ToWalletID;
  std::string LedgerTxHash;
  bool WellFormed = false;
};
balanceHoldEvent balanceHoldFromEvent(const Json& event);

// What this relay checks from its own records before a peer's hold event
// may change a hold: the request or chain entry the change carries out. The
// peer's proof says who sent the event, never that the hold may move.
using balanceHoldEventAuthorization = std::function<platform::Status(const balanceHoldEvent&)>;

// Applies a peer's hold event from an authenticated relay once authorize
// accepts it; a hold it leaves active must fit the wallet's available units
// here. True when it was applied and committed (again is harmless), false
// when refused, skipped or failed.
bool applyBalanceHoldEvent(frame::App& app, const platform::Context& ctx, const Json& event,
                           const peerEventOrigin& origin, const balanceHoldEventAuthorization& authorize);

}  // namespace meshd::ledger
