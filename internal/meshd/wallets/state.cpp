#include "meshd/wallets/state.h"

#include "meshd/wallets/wallets.h"

namespace meshd::wallets {

frame::AreaState<State> newState(frame::App&) {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

void registerHandlers(frame::HandlerTable& table) {
  registerBalanceHandlers(table);
}

}  // namespace meshd::wallets
