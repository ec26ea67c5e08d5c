// meshd as it runs in production, with one test-only handler: the hot row POST
// /wallet/transfer holds its request (and so its admission slot) for the
// payload's "hold_ms" milliseconds (at most 30 s), then answers 200 with
// {"held_ms": the wait}. Only integration tests start this program.
#include <algorithm>
#include <chrono>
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
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  meshd::frame::writeJSON(w, 200, Json::obj({{"ok", true}, {"held_ms", static_cast<int64_t>(ms)}}), start);
}

}  // namespace

int main() {
  return meshd::cmd::runMeshd(
      {.beforeServe = [](meshd::frame::App& app) { app.handlers.set("/wallet/transfer", holdTransfer); }});
}
