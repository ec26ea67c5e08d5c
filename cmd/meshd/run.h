// meshd's life from start to exit (the program's entry point), callable with
// hooks so that a test build of the node can add to the App before it serves.
#pragma once

#include <functional>

#include "meshd/frame/app.h"

namespace meshd::cmd {

struct RunHooks {
  // Runs once the App is built, before the HTTP handler is made from it (so a
  // handler set in app.handlers here serves its row).
  std::function<void(frame::App&)> beforeServe{};
};

// Returns only on a completed graceful shut-down (0); every failure ends the
// process with status 1 at once.
int runMeshd(const RunHooks& hooks = {});

}  // namespace meshd::cmd
