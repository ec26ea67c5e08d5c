/*
 * Allocates the area's State and pairs it with the deleter that frees it.
 */
#include "meshd/nonces/state.h"

#include "meshd/nonces/nonces.h"

namespace meshd::nonces {

frame::AreaState<State> newState(frame::App&) {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

}  // namespace meshd::nonces
