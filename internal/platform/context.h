// Deadline and cancellation of one unit of work, passed to every database and outbound call.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  static Context background() { return Context(); }

  // A child with a deadline no later than this one's.
  Context with_timeout(Clock::duration d) const { return with_deadline(Clock::now() + d); }
  Context with_deadline(Clock::time_point t) const {
    Context c = *this;
    if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
    return c;
  }
  Context with_stop(std::stop_token stop) const {
    Context c = *this;
    c.stop_ = std::move(stop);
    return c;
  }
  // For work whose result others share (a single-flight load): it keeps the
  // deadline but not the stop of the one request that happened to start it.
  Context shared() const { return with_stop(std::stop_token{}); }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::stop_token& stop_token() const { return stop_; }

  bool stop_requested() const { return stop_.stop_requested(); }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return stop_requested() || expired(); }

  // Time left before the deadline (zero when past); nullopt when there is none.
  std::optional<Clock::duration> remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace platform
