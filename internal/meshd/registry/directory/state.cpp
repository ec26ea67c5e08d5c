#include "meshd/registry/directory/state.h"

namespace meshd::registry {

State::~State() {
  std::vector<std::jthread> refreshers;
  {
    std::lock_guard lock(hostListCacheMu);
    closing = true;
    for (auto& [peer, entry] : hostListPeerCache) {
      if (entry.refresher.joinable()) refreshers.push_back(std::move(entry.refresher));
    }
  }
  // Each refresh ends within its own time limit; a stop ends its fetch sooner.
  for (auto& t : refreshers) t.request_stop();
  for (auto& t : refreshers) t.join();
}

frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

}  // namespace meshd::registry
