#include "meshd/services/state.h"

#include "meshd/frame/env.h"

namespace meshd::services {

namespace {

platform::http::ClientOptions agentClientOptions() {
  platform::http::ClientOptions o;
  o.ca_file = frame::envString("SERVICE_REGISTRY_TEST_CA_FILE", "");
  return o;
}

std::unique_ptr<serviceRegistryTXTResolver> chosenTXTResolver() {
  std::string file = frame::envString("SERVICE_REGISTRY_TEST_TXT_FILE", "");
  if (!file.empty()) return newFileTXTResolver(std::move(file));
  return newSystemTXTResolver();
}

}  // namespace

State::State() : agentClient(agentClientOptions()), txtResolver(chosenTXTResolver()) {}

State::~State() {
  std::map<std::string, asyncVerifyTask> tasks;
  {
    std::lock_guard lock(asyncMu);
    closing = true;
    tasks.swap(asyncVerifies);
  }
  for (auto& [id, t] : tasks) t.thread.request_stop();
  // The jthreads join as the map goes.
}

frame::AreaState<State> newState() {
  return frame::AreaState<State>(new State(), [](State* s) { delete s; });
}

State& serviceRegistryState(frame::App& app) {
  // NewApp makes it; an App built by hand (unit tests) gets it on its first,
  // single-threaded use.
  if (!app.services) app.services = newState();
  return *app.services;
}

}  // namespace meshd::services
