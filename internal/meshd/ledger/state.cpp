/*
 * Creates the ledger area's state and registers its balance, write-status and transfer handlers in
 * the given table.
 */
#include "meshd/ledger/state.h"

#include "meshd/ledger/balance_routes.h"
#include "meshd/ledger/batch_route.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/transfer_route.h"
#include "meshd/ledger/wallet_ledger_repository.h"

namespace meshd::ledger {

frame::AreaState<State> newState(frame::App&) {
  // The state is paired with its own deleter, so allocation and release stay together.
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

void registerHandlers(frame::HandlerTable& table) {
  registerBalanceReadHandlers(table);
  registerWalletWriteStatusHandlers(table);
  registerWalletTransferMultipleHandler(table);
  registerWalletTransferHandlers(table);
}

}  // namespace meshd::ledger
