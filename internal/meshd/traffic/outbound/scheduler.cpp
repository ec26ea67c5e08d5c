/*
 * Caps how many outbound calls run at once and refuses calls to a peer's route group for a while
 * after repeated failures. A caller takes a slot with acquire, which looks at the circuit before
 * the counts, and the slot gives its counts back when released or destroyed. The call's result
 * goes in separately through report, which changes only the circuit. One mutex guards counts and
 * circuits together, so a limit check and the increments after it are a single step. Slots keep a
 * plain pointer to their scheduler, so the scheduler must outlive them.
 */
#include "meshd/traffic/outbound/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "meshd/frame/timefmt.h"
#include "meshd/traffic/lattix_pool.h"
#include "meshd/traffic/state.h"

namespace meshd::traffic {

namespace {

// Looks up with find, not operator[], so that asking about an unknown key adds no entry and works
// from const methods.
int64_t countOf(const std::unordered_map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Stops at zero: a count of 0 stays 0, since a negative count would let extra calls past the
// limit.
void decrement(int64_t& n) {
  n = std::max<int64_t>(n - 1, 0);
}

// Sleeps one poll interval, or less when the context ends first.
void waitTick(const platform::Context& ctx, std::chrono::milliseconds interval) {
  // With 10 ms left before the deadline and a 25 ms interval, the sleep lasts 10 ms.
  auto until = platform::Context::Clock::now() + interval;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token stop = ctx.stop_token();
  // Nothing notifies this local condition variable; it serves as a sleep that a stop request can
  // cut short. The predicate stays false so that a spurious wakeup does not end the tick.
  cv.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace

std::string relayCircuitOpenError::Error() const {
  using namespace std::chrono;
  // Drops the fraction, so 03:04:05.999 prints as 03:04:05. The rest after removing the day is the
  // time since midnight UTC, here 11045 s.
  const auto secs = floor<seconds>(OpenUntil);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("outbound circuit open for {}/{} until {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                     TargetBaseURL, RouteGroup, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

platform::Error relayCircuitOpenError::toError() const {
  return platform::Error(platform::ErrorCode::Unavailable, Error());
}

std::string relayOutboundKey(std::string_view target, std::string_view group) {
  std::string key;
  key.reserve(target.size() + group.size() + 1);
  key.append(target).append("|").append(group);
  return key;
}

// Gives back the slot already held before taking the other one, or its counts would stay raised.
// The self-check keeps a self-assignment from releasing the slot.
relayOutboundSlot& relayOutboundSlot::operator=(relayOutboundSlot&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    target_ = std::move(o.target_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void relayOutboundSlot::release() {
  // Clearing owner_ first turns a second release, or the destructor after a release, into a no-op.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release(target_, key_);
}

std::expected<relayOutboundSlot, relayAcquireFailure> relayOutboundScheduler::acquire(
    const platform::Context& ctx, const std::string& target, const std::string& group,
    const relayEffectiveTrafficPolicy& policy) {
  const std::string key = relayOutboundKey(target, group);
  const int64_t routeLimit = relayRouteLimit(group, policy);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Checked on each pass, so a circuit that opens while the call waits ends the wait. An
      // expired one passes without being reset.
      if (auto it = circuit_.find(key);
          it != circuit_.end() && it->second.OpenUntil > std::chrono::system_clock::now()) {
        relayCircuitOpenError open{target, group, it->second.OpenUntil};
        // Braced initializers run left to right, so toError reads the fields before the move
        // empties them.
        return std::unexpected(relayAcquireFailure{open.toError(), std::move(open)});
      }
      // A new key starts at 0. The references stay valid because unordered_map never moves its
      // elements on a rehash.
      int64_t& peer = perPeer_[target];
      int64_t& route = perRoute_[key];
      if (global_ < policy.GlobalMaxInFlight && peer < policy.PerPeerMaxInFlight && route < routeLimit) {
        ++global_;
        ++peer;
        ++route;
        return relayOutboundSlot(this, target, key);
      }
    }
    // Reached only after the lock is dropped, so that other calls can release or report during the
    // sleep. The context is tested after the first try, so an ended context still gets a slot that
    // is free at once.
    if (auto err = contextError(ctx))
      return std::unexpected(relayAcquireFailure{std::move(*err), std::nullopt});
    waitTick(ctx, kPollInterval);
    if (auto err = contextError(ctx))
      return std::unexpected(relayAcquireFailure{std::move(*err), std::nullopt});
  }
}

// Wakes nobody: a waiting acquire sees the freed slot on its next poll.
void relayOutboundScheduler::release(const std::string& target, const std::string& key) {
  std::lock_guard lock(mu_);
  decrement(global_);
  decrement(perPeer_[target]);
  decrement(perRoute_[key]);
}

void relayOutboundScheduler::report(const std::string& target, const std::string& group, int status,
                                    bool failed, const relayEffectiveTrafficPolicy& policy, SystemTime now) {
  const bool terminal = policy.isTerminal(status);
  // A terminal status counts as success here because the peer did answer; failed overrides any
  // status.
  const bool success = !failed && ((status >= 200 && status <= 299) || status == 304 || terminal);
  const bool failure = failed || status == 0 || (status >= 500 && !terminal);
  if (!success && !failure) return;
  std::lock_guard lock(mu_);
  relayOutboundCircuit& c = circuit_[relayOutboundKey(target, group)];
  if (success) {
    c.Failures = 0;
    c.OpenUntil = SystemTime{};
    return;
  }
  ++c.Failures;
  // Failures is not cleared on opening, so each further failure moves the end later, and one
  // failure after expiry opens the circuit again.
  if (c.Failures >= policy.CircuitOpenAfter) {
    c.OpenUntil = now + std::chrono::duration_cast<SystemTime::duration>(policy.CircuitOpenDuration);
  }
}

relayOutboundCircuit relayOutboundScheduler::circuitSnapshot(const std::string& target,
                                                             const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = circuit_.find(relayOutboundKey(target, group));
  return it == circuit_.end() ? relayOutboundCircuit{} : it->second;
}

relayOutboundScheduler::Counts relayOutboundScheduler::inFlight(const std::string& target,
                                                                const std::string& group) const {
  std::lock_guard lock(mu_);
  return {global_, countOf(perPeer_, target), countOf(perRoute_, relayOutboundKey(target, group))};
}

relayOutboundScheduler& outboundScheduler(frame::App* app) {
  if (app && app->traffic) {
    State& st = *app->traffic;
    // Held so that two first callers cannot each create a scheduler and split the counts between
    // them.
    std::lock_guard lock(st.outboundMu);
    if (!st.outbound) st.outbound = std::make_shared<relayOutboundScheduler>();
    return *st.outbound;
  }
  // Calls made without an App share one scheduler for the whole process: their
  // slots and circuits must add up across every such caller.
  static relayOutboundScheduler process;
  return process;
}

}  // namespace meshd::traffic
