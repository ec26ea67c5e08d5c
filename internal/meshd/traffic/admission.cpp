#include "meshd/traffic/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/env.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/state.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::traffic {

namespace http = platform::http;
using frame::App;
using platform::json::Json;

namespace {

constexpr std::string_view kHealthPaths[] = {"/readyz", "/healthz", "/version", "/__meshd/health",
                                             "/deploy/readyz"};
constexpr std::string_view kHotPaths[] = {
    "/block/validate",       "/wallet/transfer",         "/wallet/transfer/multiple",
    "/wallet/nonce/read",    "/wallet/nonce/write",      "/wallet/nonce/append",
    "/wallet/nonce/verify",  "/wallet/nonce/read/batch", "/wallet/nonce/append/batch",
    "/batch/block/validate", "/batch/wallet/nonce/read", "/batch/wallet/nonce/write",
};
constexpr std::string_view kSyncPrefixes[] = {"/sync/", "/peer/", "/network/relay/", "/network/node/",
                                              "/host/keep-alive"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string waitText(double ms) {
  return fmt::format("{:.2f}", ms);
}

int64_t slotLimit(const char* key, int64_t def) {
  int64_t v = frame::envInt(key, def);
  return v <= 0 ? 1 : v;
}

// The scope of the request this thread is serving. It only ever points at a
// scope on this thread's own stack while that scope is open.

}  // namespace

// --- limiter -------------------------------------------------------------------

AdmissionLimiter::AdmissionLimiter(std::string_view cls, int64_t limit)
    : class_(cls), limit_(limit <= 0 ? 1 : limit) {}

bool AdmissionLimiter::tryTake() {
  int64_t cur = held_.load();
  while (cur < limit_) {
    if (held_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

bool AdmissionLimiter::tryAcquire() {
  if (!tryTake()) return false;
  accepted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

AdmissionLimiter::Acquired AdmissionLimiter::acquire(std::chrono::nanoseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  if (tryTake()) {
    accepted.fetch_add(1, std::memory_order_relaxed);
    return {true, false, 0};
  }
  if (wait <= std::chrono::nanoseconds::zero()) {
    rejected.fetch_add(1, std::memory_order_relaxed);
    queueTimeout.fetch_add(1, std::memory_order_relaxed);
    return {false, false, 0};
  }
  const auto deadline = start + wait;
  bool got = false;
  {
    std::unique_lock lock(mu_);
    // Announce the wait before looking again, so a release that misses the
    // count has already freed the slot the next look finds (both sides are
    // sequentially consistent).
    waiters_.fetch_add(1);
    while (!(got = tryTake())) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        got = tryTake();
        break;
      }
    }
    waiters_.fetch_sub(1);
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const double ms = static_cast<double>(micros) / 1000.0;
  if (got) {
    accepted.fetch_add(1, std::memory_order_relaxed);
    queued.fetch_add(1, std::memory_order_relaxed);
    return {true, true, ms};
  }
  rejected.fetch_add(1, std::memory_order_relaxed);
  queueTimeout.fetch_add(1, std::memory_order_relaxed);
  return {false, true, ms};
}

void AdmissionLimiter::release() {
  held_.fetch_sub(1);
  if (waiters_.load() > 0) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& o) noexcept {
  if (this != &o) {
    reset();
    limiter_ = std::exchange(o.limiter_, nullptr);
  }
  return *this;
}

void AdmissionSlot::reset() {
  if (limiter_) std::exchange(limiter_, nullptr)->release();
}

// --- reason counters -------------------------------------------------------------

void AdmissionReasonStats::add(std::string_view reason) {
  std::string_view key = frame::trimSpace(reason).empty() ? std::string_view("unknown") : reason;
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
  ++it->second;
}

Json AdmissionReasonStats::top(int n) const {
  std::vector<std::pair<std::string, uint64_t>> rows;
  {
    std::lock_guard lock(mu_);
    rows.assign(counts_.begin(), counts_.end());
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (n > 0 && static_cast<std::size_t>(n) < rows.size()) rows.resize(static_cast<std::size_t>(n));
  Json out = Json::array();
  for (auto& [reason, count] : rows) out.push_back(Json::obj({{"reason", reason}, {"count", count}}));
  return out;
}

// --- shield ------------------------------------------------------------------------

AdmissionLimits AdmissionLimits::fromEnv() {
  AdmissionLimits l;
  l.hot = slotLimit("RELAY_HOT_ROUTE_MAX_IN_FLIGHT", 256);
  l.normal = slotLimit("RELAY_NORMAL_ROUTE_MAX_IN_FLIGHT", 128);
  l.admin = slotLimit("RELAY_ADMIN_ROUTE_MAX_IN_FLIGHT", 32);
  l.sync = slotLimit("RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", 16);
  return l;
}

AdmissionShield::AdmissionShield(const AdmissionLimits& limits)
    : hot(kClassHot, limits.hot),
      normal(kClassNormal, limits.normal),
      admin(kClassAdmin, limits.admin),
      sync(kClassSync, limits.sync),
      all_{&hot, &normal, &admin, &sync} {}

AdmissionLimiter& AdmissionShield::limiterFor(std::string_view cls) {
  if (cls == kClassHot) return hot;
  if (cls == kClassAdmin) return admin;
  if (cls == kClassSync) return sync;
  return normal;
}

Json AdmissionShield::classSnapshot() const {
  Json out = Json::object();
  for (const AdmissionLimiter* l : all_) {
    out[l->admissionClass()] = Json::obj({{"limit", l->limit()},
                                          {"in_flight", l->inFlight()},
                                          {"accepted", l->accepted.load()},
                                          {"queued", l->queued.load()},
                                          {"rejected", l->rejected.load()},
                                          {"queue_timeouts", l->queueTimeout.load()},
                                          {"db_pressure", l->dbPressure.load()}});
  }
  return out;
}

Json AdmissionPQStats::snapshot() const {
  const uint64_t n = samples.load();
  const double avg = n == 0 ? 0.0 : static_cast<double>(totalMicro.load()) / static_cast<double>(n) / 1000.0;
  return Json::obj({{"pq_verify_skipped_early_reject_total", skippedEarlyReject.load()},
                    {"pq_verify_started_total", started.load()},
                    {"pq_verify_failed_total", failed.load()},
                    {"pq_verify_avg_ms", avg},
                    {"pq_verify_samples", n},
                    {"invalid_signature_negative_cache_hit_total", negativeSigHits.load()}});
}

frame::AreaState<State> newState(const frame::Config& /*cfg: the limits come from the environment*/) {
  return frame::AreaState<State>(new State(AdmissionLimits::fromEnv()), [](State* s) { delete s; });
}

State& ensureAdmissionShield(App& app) {
  if (!app.traffic) app.traffic = newState(app.cfg);
  return *app.traffic;
}

AdmissionShield* admissionShield(App& app) {
  return app.traffic ? &app.traffic->admission : nullptr;
}
const AdmissionShield* admissionShield(const App& app) {
  return app.traffic ? &app.traffic->admission : nullptr;
}

AdmissionPQStats* admissionPQStats(App& app) {
  AdmissionShield* s = admissionShield(app);
  return s ? &s->pq : nullptr;
}

// --- settings and rules ------------------------------------------------------------------

std::string_view admissionClassForPath(std::string_view path) {
  path = frame::trimSpace(path);
  if (oneOf(path, kHealthPaths)) return kClassHealth;
  if (oneOf(path, kHotPaths)) return kClassHot;
  if (path.starts_with("/console/api/")) return kClassAdmin;
  for (auto p : kSyncPrefixes)
    if (path.starts_with(p)) return kClassSync;
  if (path == "/network/nodes") return kClassSync;
  return kClassNormal;
}

bool admissionControlEnabled() {
  return frame::envBool("RELAY_ADMISSION_CONTROL_ENABLED", true);
}

std::chrono::nanoseconds admissionQueueWait(std::string_view cls) {
  int64_t ms;
  if (cls == kClassHot) {
    ms = frame::envInt("RELAY_HOT_ROUTE_QUEUE_WAIT_MS", 25);
  } else if (cls == kClassAdmin) {
    ms = frame::envInt("RELAY_ADMIN_ROUTE_QUEUE_WAIT_MS", 50);
  } else if (cls == kClassSync) {
    ms = frame::envInt("RELAY_SYNC_ROUTE_QUEUE_WAIT_MS", 50);
  } else {
    ms = frame::envInt("RELAY_NORMAL_ROUTE_QUEUE_WAIT_MS", 100);
  }
  // A wait beyond a day is no wait anyone means; holding it there keeps the
  // conversion to nanoseconds from overflowing.
  constexpr int64_t kMaxMs = 24LL * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, -1, kMaxMs));
}

int overloadReturnCode() {
  int64_t code = frame::envInt("RELAY_OVERLOAD_RETURN_CODE", 429);
  return code >= 400 && code <= 599 ? static_cast<int>(code) : 429;
}

bool poolPressure(const platform::db::Pool* pool, double ratio) {
  if (!pool) return false;
  auto s = pool->stats();
  if (s.max_conns <= 0) return false;
  return static_cast<double>(s.acquired_conns) >= static_cast<double>(s.max_conns) * ratio;
}

std::string_view admissionPoolPressureReason(const App& app, std::string_view cls) {
  const platform::db::Pool* hotPool = app.pool ? &*app.pool : nullptr;
  const bool adminOrSync = cls == kClassAdmin || cls == kClassSync;
  if (adminOrSync && poolPressure(hotPool, 0.9)) return kReasonPoolPressure;
  if (cls == kClassSync && poolPressure(app.syncPool ? &*app.syncPool : nullptr, 0.99))
    return kReasonPoolPressure;
  if (cls == kClassAdmin && poolPressure(app.adminPool ? &*app.adminPool : nullptr, 0.99))
    return kReasonPoolPressure;
  if (cls == kClassNormal && poolPressure(hotPool, 0.99)) return kReasonPoolPressure;
  return {};
}

std::string_view admissionState(bool queued) {
  return queued ? "queued" : "accepted";
}

void admissionReject(App& app, http::ResponseWriter& w, std::string_view cls, std::string_view reason,
                     double waitMs, Instant now) {
  if (AdmissionShield* shield = admissionShield(app)) {
    if (reason == kReasonPoolPressure && cls != kClassHealth) {
      AdmissionLimiter& l = shield->limiterFor(cls);
      l.rejected.fetch_add(1, std::memory_order_relaxed);
      l.dbPressure.fetch_add(1, std::memory_order_relaxed);
    }
    shield->reasons.add(reason);
  }
  auto& h = w.headers();
  h.set("X-Meshd-Admission", "rejected");
  h.set("X-Meshd-Admission-Wait-Ms", waitText(waitMs));
  h.set("X-Meshd-Overload-Reason", reason);
  h.set("Retry-After", "1");
  frame::writeJSON(w, overloadReturnCode(),
                   Json::obj({{"ok", false},
                              {"status", "overloaded"},
                              {"code", "RELAY_OVERLOADED"},
                              {"error", "Relay перегружен, повторите позже."},
                              {"reason", reason},
                              {"retry_after_ms", 250}}),
                   now);
}

// --- the middleware -------------------------------------------------------------------------

AdmissionDecision admitRequest(App& app, const http::Request& req, http::ResponseWriter& w) {
  AdmissionDecision d;
  const std::string_view cls = admissionClassForPath(req.decoded_path);
  auto& h = w.headers();
  h.set("X-Meshd-Admission-Class", cls);
  AdmissionShield* shield = admissionShield(app);
  // A request answered on the I/O thread was admitted before its chain ran,
  // without waiting, and its slot is held for it until it is answered.
  const frame::InlinePass* pass = frame::inlinePass(req);
  if (!shield || cls == kClassHealth || !admissionControlEnabled() || (pass && pass->admitted)) {
    h.set("X-Meshd-Admission", "accepted");
    h.set("X-Meshd-Admission-Wait-Ms", "0.00");
    d.passed = true;
    return d;
  }
  if (auto reason = admissionPoolPressureReason(app, cls); !reason.empty()) {
    admissionReject(app, w, cls, reason, 0, std::chrono::steady_clock::now());
    return d;
  }
  AdmissionLimiter& limiter = shield->limiterFor(cls);
  // The I/O thread never waits for a slot.
  auto got = limiter.acquire(pass ? std::chrono::nanoseconds::zero() : admissionQueueWait(cls));
  if (!got.acquired) {
    admissionReject(app, w, cls, kReasonQueueTimeout, got.waitMs, std::chrono::steady_clock::now());
    return d;
  }
  d.slot = AdmissionSlot(&limiter);
  h.set("X-Meshd-Admission", admissionState(got.queued));
  h.set("X-Meshd-Admission-Wait-Ms", waitText(got.waitMs));
  d.passed = true;
  return d;
}

InlineAdmission admitWithoutWaiting(App& app, std::string_view decodedPath) {
  InlineAdmission out;
  const std::string_view cls = admissionClassForPath(decodedPath);
  AdmissionShield* shield = admissionShield(app);
  if (!shield || cls == kClassHealth || !admissionControlEnabled()) {
    out.ok = true;
    return out;
  }
  if (!admissionPoolPressureReason(app, cls).empty()) return out;
  AdmissionLimiter& limiter = shield->limiterFor(cls);
  if (!limiter.tryAcquire()) return out;
  out.slot = AdmissionSlot(&limiter);
  out.ok = true;
  return out;
}

void admissionMiddleware(App& app, http::Request& req, http::ResponseWriter& w,
                         const std::function<void()>& next) {
  AdmissionDecision d = admitRequest(app, req, w);
  if (d.passed) next();
}

frame::AdmissionFn admissionHook(App& app) {
  ensureAdmissionShield(app);
  return [](App& a, http::Request& req, http::ResponseWriter& w, const std::function<void()>& next) {
    admissionMiddleware(a, req, w, next);
  };
}

frame::AdmissionFn admissionLaneFullHook(App& app) {
  ensureAdmissionShield(app);
  return [](App& a, http::Request& req, http::ResponseWriter& w, const std::function<void()>&) {
    const std::string_view cls = admissionClassForPath(req.decoded_path);
    w.headers().set("X-Meshd-Admission-Class", cls);
    if (AdmissionShield* shield = admissionShield(a); shield && cls != kClassHealth) {
      AdmissionLimiter& l = shield->limiterFor(cls);
      l.rejected.fetch_add(1, std::memory_order_relaxed);
      l.queueTimeout.fetch_add(1, std::memory_order_relaxed);
    }
    admissionReject(a, w, cls, kReasonQueueTimeout, 0, std::chrono::steady_clock::now());
  };
}

AdmissionClassLimits admissionClassLimits(const App& app) {
  const AdmissionShield* s = admissionShield(app);
  if (!s) return {};
  return {s->hot.limit(), s->normal.limit(), s->admin.limit(), s->sync.limit()};
}

// --- snapshot and request hash -----------------------------------------------------------------

Json admissionSnapshot(const App* app) {
  const AdmissionShield* shield = app ? admissionShield(*app) : nullptr;
  if (!shield) return Json::obj({{"enabled", false}});
  auto poolDoc = [](const std::optional<platform::db::Pool>& p) {
    if (!p) return Json::obj({{"configured", false}});
    auto s = p->stats();
    return Json::obj({{"configured", true},
                      {"acquired", s.acquired_conns},
                      {"idle", s.idle_conns},
                      {"max", s.max_conns},
                      {"pressure", poolPressure(&*p, 0.9)}});
  };
  const platform::db::Pool* hotPool = app->pool ? &*app->pool : nullptr;
  return Json::obj({
      {"admission_enabled", admissionControlEnabled()},
      {"negative_cache_enabled", frame::envBool("RELAY_NEGATIVE_CACHE_ENABLED", true)},
      {"early_reject_enabled", frame::envBool("RELAY_EARLY_REJECT_ENABLED", true)},
      {"classes", shield->classSnapshot()},
      {"reject_reasons", shield->reasons.top(8)},
      {"negative_cache", shield->negative.snapshot()},
      {"pq_verify", shield->pq.snapshot()},
      {"db_pool_pressure", Json::obj({{"hot", poolDoc(app->pool)},
                                      {"admin", poolDoc(app->adminPool)},
                                      {"sync", poolDoc(app->syncPool)},
                                      {"bg", poolDoc(app->bgPool)},
                                      {"cut_p3", poolPressure(hotPool, 0.9)}})},
  });
}

std::string admissionRequestHash(std::string_view routePath, const Json& payload) {
  std::string text(routePath);
  text += '|';
  if (!platform::json::write(text, payload)) return {};
  return platform::crypto::sha256Hex(text);
}

}  // namespace meshd::traffic
