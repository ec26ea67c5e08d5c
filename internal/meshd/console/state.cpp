/*
 * Builds the console's part of the App with its own deleter and hands out pointers into it, null
 * until it exists.
 */
#include "meshd/console/state.h"

namespace meshd::console {

frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

ConsoleProviders* consoleProviders(frame::App& app) {
  return app.console ? &app.console->providers : nullptr;
}

ViewSources* consoleViewSources(frame::App& app) {
  return app.console ? &app.console->viewSources : nullptr;
}

}  // namespace meshd::console
