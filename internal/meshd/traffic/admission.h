// The admission shield: per-class in-flight slots with a short bounded wait,
// refusal under database pool pressure, the overload answer, and the counters
// behind the admission snapshot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/traffic/early_reject.h"
#include "meshd/traffic/traffic.h"
#include "platform/db/pool.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::traffic {

inline constexpr std::string_view kClassHealth = "health";
inline constexpr std::string_view kClassHot = "hot";
inline constexpr std::string_view kClassAdmin = "admin";
inline constexpr std::string_view kClassSync = "sync";
inline constexpr std::string_view kClassNormal = "normal";

inline constexpr std::string_view kReasonPoolPressure = "db_pool_pressure";
inline constexpr std::string_view kReasonQueueTimeout = "queue_timeout";

// In-flight slots of one class: a counting semaphore on an atomic, with a
// condition variable only for requests that have to wait.
class AdmissionLimiter {
 public:
  AdmissionLimiter(std::string_view cls, int64_t limit);
  AdmissionLimiter(const AdmissionLimiter&) = delete;
  AdmissionLimiter& operator=(const AdmissionLimiter&) = delete;

  struct Acquired {
    bool acquired = false;
    bool queued = false;  // the request had to wait
    double waitMs = 0;    // whole microseconds / 1000
  };
  // Takes a free slot at once, else waits at most `wait` for one (no waiting
  // when it is 0 or less).
  Acquired acquire(std::chrono::nanoseconds wait);
  // Takes a free slot only if there is one now; counts it accepted when taken
  // and nothing otherwise (the caller then acquires, which counts).
  bool tryAcquire();
  // Gives one slot back and wakes one waiter.
  void release();

  std::string_view admissionClass() const { return class_; }
  int64_t limit() const { return limit_; }
  int64_t inFlight() const { return held_.load(std::memory_order_relaxed); }
  // Requests waiting for a slot now.
  int64_t waiting() const { return waiters_.load(std::memory_order_relaxed); }

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> queueTimeout{0};
  std::atomic<uint64_t> dbPressure{0};

 private:
  bool tryTake();

  std::string_view class_;
  int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One held slot; gives it back when destroyed.
class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  explicit AdmissionSlot(AdmissionLimiter* limiter) : limiter_(limiter) {}
  AdmissionSlot(AdmissionSlot&& o) noexcept : limiter_(std::exchange(o.limiter_, nullptr)) {}
  AdmissionSlot& operator=(AdmissionSlot&& o) noexcept;
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;
  ~AdmissionSlot() { reset(); }

  bool held() const { return limiter_ != nullptr; }
  void reset();

 private:
  AdmissionLimiter* limiter_ = nullptr;
};

// Refusal counts by reason, under their own lock.
class AdmissionReasonStats {
 public:
  // A reason blank after trimming counts as "unknown".
  void add(std::string_view reason);
  // {"reason", "count"} per reason, largest count first; the first n when
  // 0 < n < the number of reasons.
  platform::json::Json top(int n) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

// Slot counts of the four limited classes; a value of 0 or less gives 1.
struct AdmissionLimits {
  int64_t hot = 256;
  int64_t normal = 128;
  int64_t admin = 32;
  int64_t sync = 16;

  // RELAY_{HOT,NORMAL,ADMIN,SYNC}_ROUTE_MAX_IN_FLIGHT.
  static AdmissionLimits fromEnv();
};

class AdmissionShield {
 public:
  explicit AdmissionShield(const AdmissionLimits& limits);

  // The class's limiter; the normal one for a class without its own.
  AdmissionLimiter& limiterFor(std::string_view cls);
  const std::array<AdmissionLimiter*, 4>& limiters() const { return all_; }
  // {class: {"limit", "in_flight", "accepted", "queued", "rejected", "queue_timeouts", "db_pressure"}}.
  platform::json::Json classSnapshot() const;

  AdmissionLimiter hot;
  AdmissionLimiter normal;
  AdmissionLimiter admin;
  AdmissionLimiter sync;
  NegativeCache negative;
  AdmissionReasonStats reasons;
  AdmissionPQStats pq;

 private:
  std::array<AdmissionLimiter*, 4> all_;
};

// The App's shield; nullptr while the App has no traffic state.
AdmissionShield* admissionShield(frame::App& app);
const AdmissionShield* admissionShield(const frame::App& app);

// RELAY_ADMISSION_CONTROL_ENABLED (default on), read now.
bool admissionControlEnabled();
// The class's RELAY_<CLASS>_ROUTE_QUEUE_WAIT_MS, read now; the normal key for a
// class without its own.
std::chrono::nanoseconds admissionQueueWait(std::string_view cls);
// RELAY_OVERLOAD_RETURN_CODE; 429 unless it is from 400 to 599.
int overloadReturnCode();

// Whether the pool's acquired connections reach ratio × its maximum; false
// without a pool or with a maximum of 0 or less.
bool poolPressure(const platform::db::Pool* pool, double ratio);
// "db_pool_pressure" when the class must be refused for its pools, else "".
std::string_view admissionPoolPressureReason(const frame::App& app, std::string_view cls);

// "queued" or "accepted".
std::string_view admissionState(bool queued);

// Counts the refusal and writes the overload answer.
void admissionReject(frame::App& app, platform::http::ResponseWriter& w, std::string_view cls,
                     std::string_view reason, double waitMs, Instant now);

// The outcome of the shield for one request. A request that passes may hold a
// slot, given back when the decision is destroyed.
struct AdmissionDecision {
  bool passed = false;
  AdmissionSlot slot;
};
// Sets the admission headers and either lets the request through or writes
// the overload answer (passed false).
AdmissionDecision admitRequest(frame::App& app, const platform::http::Request& req,
                               platform::http::ResponseWriter& w);

// Admission of a request that the I/O thread is to answer, which must never
// wait: ok with its class's slot held (counted accepted) when one is free at
// once, or ok without a slot when its class needs none; not ok, with nothing
// counted, when its class is full or its pools are under pressure, so that the
// request goes to its lane, whose admission waits or refuses as usual.
struct InlineAdmission {
  bool ok = false;
  AdmissionSlot slot;
};
InlineAdmission admitWithoutWaiting(frame::App& app, std::string_view decodedPath);

// The shield wrapped around the rest of the chain: `next` runs only when the
// request was let through, and its slot is given back when `next` returns or
// throws.
void admissionMiddleware(frame::App& app, platform::http::Request& req, platform::http::ResponseWriter& w,
                         const std::function<void()>& next);

// Lower-case hex SHA-256 of route path, "|" and the compact sorted JSON of the
// payload (the stable-id form); "" for a payload with no JSON form.
std::string admissionRequestHash(std::string_view routePath, const platform::json::Json& payload);

}  // namespace meshd::traffic
