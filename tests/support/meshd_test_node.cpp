// meshd as it runs in production, with one test-only handler: the hot row POST
// /wallet/transfer, and the sync row POST /network/node/heartbeat, hold their
// request (and so its admission slot) for the
// payload's "hold_ms" milliseconds (at most 30 s), or, when the payload names a
// "release_file", until that file exists (at most "hold_ms"), then answers 200
// with {"held_ms": the hold asked, "released": whether the file ended it}. Only
// integration tests start this program.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "run.h"

namespace {

using platform::json::Json;

void holdTransfer(meshd::frame::App&, platform::http::ResponseWriter& w, platform::http::Request&,
                  const Json& payload, meshd::frame::Instant start, const meshd::frame::RouteSpec&) {
  long long ms = 0;
  if (const Json* v = payload.find("hold_ms"); v && v->is_number()) {
    try {
      ms = std::stoll(v->as_number_text());
    } catch (...) {
      ms = 0;
    }
  }
  ms = std::clamp(ms, 0LL, 30000LL);
  std::string releaseFile;
  if (const Json* v = payload.find("release_file"); v && v->is_string()) releaseFile = v->as_string();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool released = false;
  if (releaseFile.empty()) {
    std::this_thread::sleep_until(until);
  } else {
    while (!(released = std::filesystem::exists(releaseFile)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Json answer = Json::obj({{"ok", true}, {"held_ms", static_cast<int64_t>(ms)}});
  if (!releaseFile.empty()) answer["released"] = released;
  meshd::frame::writeJSON(w, 200, answer, start);
}

}  // namespace

int main() {
  return meshd::cmd::runMeshd({.beforeServe = [](meshd::frame::App& app) {
    app.handlers.set("/wallet/transfer", holdTransfer);
    app.handlers.set("/network/node/heartbeat", holdTransfer);
  }});
}
