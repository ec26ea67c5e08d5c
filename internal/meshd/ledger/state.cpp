#include "meshd/ledger/state.h"

#include "meshd/ledger/ledger.h"

namespace meshd::ledger {

frame::AreaState<State> newState(frame::App&) {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

void registerHandlers(frame::HandlerTable&) {}

}  // namespace meshd::ledger
