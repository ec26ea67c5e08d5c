/*
 * Allocates the area's State and pairs it with its matching deleter.
 */
#include "meshd/blocks/state.h"

#include "meshd/blocks/blocks.h"

namespace meshd::blocks {

frame::AreaState<State> newState(frame::App&) {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

}  // namespace meshd::blocks
