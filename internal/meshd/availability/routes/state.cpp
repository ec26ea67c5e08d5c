/*
 * Creates the area's State together with the deleter that frees it.
 */
#include "meshd/availability/routes/state.h"

namespace meshd::availability {

frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

}  // namespace meshd::availability
