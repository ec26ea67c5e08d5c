// What other areas may call of the traffic area: the admission shield in front
// of every request, the early reject of malformed hot payloads, the admission
// snapshot for the health and console views, and the verification counters
// that the signature verifier keeps up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "meshd/frame/middleware.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "platform/json/value.h"

namespace meshd::traffic {

struct State;

using Instant = std::chrono::steady_clock::time_point;

// Post-quantum verification counters. The early reject adds skippedEarlyReject
// and negativeSigHits; the ML-DSA-65 batch verifier adds started, failed,
// totalMicro (microseconds) and samples. Only ever added to.
struct AdmissionPQStats {
  std::atomic<uint64_t> skippedEarlyReject{0};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> totalMicro{0};
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> negativeSigHits{0};

  // {"pq_verify_skipped_early_reject_total", "pq_verify_started_total",
  // "pq_verify_failed_total", "pq_verify_avg_ms", "pq_verify_samples",
  // "invalid_signature_negative_cache_hit_total"}.
  platform::json::Json snapshot() const;
};

// The area's App state, with the shield built from the environment (the slot
// limits are fixed here; waits and switches are read at each request).
frame::AreaState<State> newState(const frame::Config& cfg);

// Builds the App's traffic state when it is still absent. Not for concurrent
// use: call it while the App is being set up.
State& ensureAdmissionShield(frame::App& app);

// "health", "hot", "admin", "sync" or "normal" for a request path.
std::string_view admissionClassForPath(std::string_view path);

// The admission step of the middleware chain. Makes sure the shield exists.
frame::AdmissionFn admissionHook(frame::App& app);

// The admission step for a request that found no handler thread of its class
// free (the HTTP server's lane of the class is full: every slot is held and as
// many requests as may wait already wait): it is refused as a queue timeout of
// its class after a wait of 0, as a class without queue wait refuses, with the
// overload answer and the class's counters. Makes sure the shield exists.
frame::AdmissionFn admissionLaneFullHook(frame::App& app);

// Slot counts of the four limited classes, fixed when the shield was built.
struct AdmissionClassLimits {
  int64_t hot = 0;
  int64_t normal = 0;
  int64_t admin = 0;
  int64_t sync = 0;
};
// The App's limits (all 0 while it has no shield).
AdmissionClassLimits admissionClassLimits(const frame::App& app);

// The dispatcher's early reject of a decoded registry payload (App::earlyReject):
// true when it has answered the request.
bool rejectEarlyRoutePayload(frame::App& app, platform::http::ResponseWriter& w, std::string_view rowPath,
                             const platform::json::Json& payload, Instant start);
// The early reject that the dispatcher left to a transfer route (single or
// multiple): a signing time past the window, which is refused only once the
// route has found no applied transfer to answer with. Answers it (true) as the dispatcher would
// have, judged at the dispatch time; false when there is nothing to answer
// (early reject off, or no such refusal), so the route answers for itself.
bool rejectEarlyWindowLeftToRoute(frame::App& app, platform::http::ResponseWriter& w,
                                  std::string_view rowPath, const platform::json::Json& payload,
                                  Instant start, int64_t dispatchedUnixMicros);

// The admission state for the health and readiness answers and the console;
// {"enabled": false} without an App or shield.
platform::json::Json admissionSnapshot(const frame::App* app);

// The verification counters of the App's shield; nullptr while it has none.
AdmissionPQStats* admissionPQStats(frame::App& app);

}  // namespace meshd::traffic
