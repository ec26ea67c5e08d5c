/*
 * Answers the local-only drain control requests. Each handler notes its start time, lets
 * refuseNonLocal turn away a caller that is not local, and only then touches the App, whose drain
 * snapshot goes into every successful answer.
 */
#include "meshd/frame/drain.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/local_request.h"

namespace meshd::frame {

using platform::json::Json;

bool allowLocalRequest(const platform::http::Request& req) {
  // A Unix-socket peer has no address ("@"), so it is never local.
  return allowLocalRequestFrom(req.headers.get("X-Forwarded-For"), req.headers.get("X-Real-IP"), req.remote.text());
}

namespace {
// True means the 403 is already written, so the caller must return at once or it would write a
// second answer.
bool refuseNonLocal(platform::http::ResponseWriter& w, const platform::http::Request& req, Instant start) {
  if (allowLocalRequest(req)) return false;
  writeJSON(w, 403,
            Json::obj({{"ok", false}, {"status", "forbidden"}, {"error", "internal control endpoint is local-only"}}),
            start);
  return true;
}
}  // namespace

void handleInternalDrainStatus(App& app, platform::http::ResponseWriter& w, platform::http::Request& req) {
  Instant start = std::chrono::steady_clock::now();
  if (refuseNonLocal(w, req, start)) return;
  writeJSON(w, 200, Json::obj({{"ok", true}, {"drain", app.drainSnapshot()}}), start);
}

void handleInternalDrainStart(App& app, platform::http::ResponseWriter& w, platform::http::Request& req) {
  Instant start = std::chrono::steady_clock::now();
  if (refuseNonLocal(w, req, start)) return;
  // Comes before the drainSnapshot call below so that the reported state is taken after the start;
  // changed passes on startDrain's result.
  bool changed = app.startDrain();
  w.headers().set("X-Relay-Drain", "1");
  writeJSON(w, 200,
            Json::obj({{"ok", true}, {"status", "draining"}, {"changed", changed}, {"drain", app.drainSnapshot()}}),
            start);
}

void handleInternalInflight(App& app, platform::http::ResponseWriter& w, platform::http::Request& req) {
  Instant start = std::chrono::steady_clock::now();
  if (refuseNonLocal(w, req, start)) return;
  writeJSON(w, 200, Json::obj({{"ok", true}, {"inflight", app.inflightCount()}, {"drain", app.drainSnapshot()}}),
            start);
}

}  // namespace meshd::frame
