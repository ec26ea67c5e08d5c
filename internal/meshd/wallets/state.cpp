/*
 * Creates the wallets State, which holds the signing-key cache, and fills the handler table with
 * the pubkey route directly and the balance and DSR handlers through their own registration
 * functions.
 */
#include "meshd/wallets/state.h"

#include "meshd/wallets/pubkey_route.h"
#include "meshd/wallets/wallets.h"

namespace meshd::wallets {

frame::AreaState<State> newState(frame::App&) {
  // The deleter matches the new beside it.
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

void registerHandlers(frame::HandlerTable& table) {
  // Identity and signing-key records.
  table.set("/wallet/pubkey", [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&,
                                 const platform::json::Json& payload, frame::Instant start,
                                 const frame::RouteSpec&) { handleWalletPubkey(app, w, payload, start); });
  registerBalanceHandlers(table);
  registerWalletDSRHandlers(table);
}

}  // namespace meshd::wallets
