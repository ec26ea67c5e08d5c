// The outbound scheduler: in-flight slots (all calls, per peer, per peer and
// route group) and a circuit breaker per peer and route group. Counts and
// circuits live in memory for the life of the scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "meshd/frame/app.h"
#include "meshd/traffic/outbound/policy.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::traffic {

using SystemTime = std::chrono::system_clock::time_point;

// Consecutive failures and the time the circuit refuses calls until (the zero
// time, SystemTime{}, when it never opened).
struct relayOutboundCircuit {
  int64_t Failures = 0;
  SystemTime OpenUntil{};
};

struct relayCircuitOpenError {
  std::string TargetBaseURL;
  std::string RouteGroup;
  SystemTime OpenUntil{};

  // "outbound circuit open for <target>/<group> until 2026-01-02T03:04:05Z".
  std::string Error() const;
  platform::Error toError() const;  // Unavailable, with the text above
};

// Why a slot was not taken: the open circuit, or the end of the context.
struct relayAcquireFailure {
  platform::Error error;
  std::optional<relayCircuitOpenError> circuitOpen;
};

class relayOutboundScheduler;

// A taken slot. Released exactly once: by release() or, failing that, when it
// goes away. A default slot holds nothing.
class relayOutboundSlot {
 public:
  relayOutboundSlot() = default;
  relayOutboundSlot(relayOutboundSlot&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), target_(std::move(o.target_)), key_(std::move(o.key_)) {}
  relayOutboundSlot& operator=(relayOutboundSlot&& o) noexcept;
  relayOutboundSlot(const relayOutboundSlot&) = delete;
  relayOutboundSlot& operator=(const relayOutboundSlot&) = delete;
  ~relayOutboundSlot() { release(); }

  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class relayOutboundScheduler;
  relayOutboundSlot(relayOutboundScheduler* owner, std::string target, std::string key)
      : owner_(owner), target_(std::move(target)), key_(std::move(key)) {}

  relayOutboundScheduler* owner_ = nullptr;
  std::string target_;
  std::string key_;
};

class relayOutboundScheduler {
 public:
  // How often a waiting acquire looks again.
  static constexpr std::chrono::milliseconds kPollInterval{25};

  relayOutboundScheduler() = default;
  relayOutboundScheduler(const relayOutboundScheduler&) = delete;
  relayOutboundScheduler& operator=(const relayOutboundScheduler&) = delete;

  // A slot in all three counts, waiting (by polling) while one is full. Fails
  // at once while the circuit of target and group is open (also when it opens
  // during the wait), and with the context's error when the context ends first.
  // Waiting calls take freed slots in no particular order.
  std::expected<relayOutboundSlot, relayAcquireFailure> acquire(const platform::Context& ctx,
                                                                const std::string& target,
                                                                const std::string& group,
                                                                const relayEffectiveTrafficPolicy& policy);

  // Feeds one answer to the circuit: no error and a 2xx, 304 or terminal status
  // closes it; an error, status 0 or a (non-terminal) 5xx counts a failure and
  // opens it for the policy's duration once the count reaches the threshold;
  // anything else leaves it as it is.
  void report(const std::string& target, const std::string& group, int status, bool failed,
              const relayEffectiveTrafficPolicy& policy, SystemTime now = std::chrono::system_clock::now());

  relayOutboundCircuit circuitSnapshot(const std::string& target, const std::string& group) const;

  // Calls in flight, for tests and views.
  struct Counts {
    int64_t global = 0;
    int64_t perPeer = 0;
    int64_t perRoute = 0;
  };
  Counts inFlight(const std::string& target, const std::string& group) const;

 private:
  friend class relayOutboundSlot;
  void release(const std::string& target, const std::string& key);

  mutable std::mutex mu_;
  int64_t global_ = 0;
  std::unordered_map<std::string, int64_t> perPeer_;
  std::unordered_map<std::string, int64_t> perRoute_;
  std::unordered_map<std::string, relayOutboundCircuit> circuit_;
};

// target + "|" + group: the key of the per-route counts and of the circuits.
std::string relayOutboundKey(std::string_view target, std::string_view group);

// The App's scheduler, made on first use. Without an App (or without its
// traffic state) the process-wide one that every such call shares.
relayOutboundScheduler& outboundScheduler(frame::App* app);

}  // namespace meshd::traffic
