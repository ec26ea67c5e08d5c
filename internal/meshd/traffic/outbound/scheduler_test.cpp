/*
 * Exercises the scheduler through its public calls: the error text, the circuit's opening and
 * closing, the three limits, the ways a wait can end, and the shared process-wide instance. Tests
 * of counts and circuits build their own schedulers, so nothing carries over between them. The
 * waiting tests use real threads and sleeps, with pauses longer than the poll interval and 20 s
 * deadlines as a backstop against hanging.
 */
#include "meshd/traffic/outbound/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

const SystemTime kTestNow = sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s;

TEST(CircuitOpenError, Text) {
  // The extra 999 ms must be cut off; rounding up would print 03:04:06Z.
  relayCircuitOpenError e{"http://peer:8080", "events_pull", kTestNow + 999ms};
  EXPECT_EQ(e.Error(), "outbound circuit open for http://peer:8080/events_pull until 2026-01-02T03:04:05Z");
  EXPECT_EQ(e.toError().message(), e.Error());
}

// The steps share one circuit, so their order matters and each expected count builds on the step
// before.
TEST(Scheduler, CircuitOpensAfterConsecutiveFailuresAndClosesOnSuccessOrTerminal) {
  relayOutboundScheduler s;
  relayEffectiveTrafficPolicy p;
  const std::string peer = "http://a:1";
  struct Step {
    // The default policy is in force: the count climbs to 3, holds through 404 and 429, reaches 4
    // with the failed 200, and opens at 5 with the 502. The 409 is terminal there and resets it to
    // 0, while the 404 is not.
    int status;
    bool failed;
    int64_t failures;
    bool open;
  } steps[] = {
      {503, false, 1, false}, {0, true, 2, false},    {500, false, 3, false}, {404, false, 3, false},
      {429, false, 3, false}, {200, true, 4, false},  {502, false, 5, true},  {503, false, 6, true},
      {409, false, 0, false}, {503, false, 1, false}, {204, false, 0, false}, {304, false, 0, false},
  };
  for (const auto& st : steps) {
    s.report(peer, "events_pull", st.status, st.failed, p, kTestNow);
    auto c = s.circuitSnapshot(peer, "events_pull");
    EXPECT_EQ(c.Failures, st.failures) << st.status;
    // The zero time marks a circuit that is not open, and a success must bring it back.
    EXPECT_EQ(c.OpenUntil != SystemTime{}, st.open) << st.status;
    if (st.open) {
      EXPECT_EQ(c.OpenUntil, kTestNow + 60s);
    }
  }
  // Other groups and peers have circuits of their own.
  EXPECT_EQ(s.circuitSnapshot(peer, "checksums").Failures, 0);
  EXPECT_EQ(s.circuitSnapshot("http://b:1", "events_pull").Failures, 0);

  // A 5xx that the policy lists as terminal closes the circuit.
  p.TerminalStatuses = {503};
  // Raises the count to 1 first, so that the 0 below proves the 503 reset it rather than merely
  // left it alone.
  s.report(peer, "generic", 500, false, p, kTestNow);
  s.report(peer, "generic", 503, false, p, kTestNow);
  EXPECT_EQ(s.circuitSnapshot(peer, "generic").Failures, 0);
}

TEST(Scheduler, OpenCircuitRefusesAtOnceAndPassesAfterItsTime) {
  // Failures are reported with their time and the acquire reads the clock, so
  // each circuit here is opened at a time that puts its end clearly after or
  // clearly before the acquire, however slowly the test runs.
  relayEffectiveTrafficPolicy p;
  p.CircuitOpenAfter = 2;
  p.CircuitOpenDuration = 1h;
  const auto now = std::chrono::system_clock::now();

  relayOutboundScheduler s;
  s.report("http://a", "events_pull", 503, false, p, now);
  s.report("http://a", "events_pull", 503, false, p, now);
  auto refused = s.acquire(platform::Context(), "http://a", "events_pull", p);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().circuitOpen.has_value());
  EXPECT_EQ(refused.error().circuitOpen->TargetBaseURL, "http://a");
  EXPECT_EQ(refused.error().circuitOpen->RouteGroup, "events_pull");
  EXPECT_EQ(refused.error().circuitOpen->OpenUntil, now + 1h);
  // The refusal comes before any count is raised, so there is nothing to give back.
  EXPECT_EQ(s.inFlight("http://a", "events_pull").global, 0);

  // Same peer but another group, hence another circuit key.
  auto other = s.acquire(platform::Context(), "http://a", "checksums", p);
  ASSERT_TRUE(other);

  // Opened by failures an hour and a second ago: its time has passed.
  relayOutboundScheduler past;
  past.report("http://a", "events_pull", 503, false, p, now - 1h - 1s);
  past.report("http://a", "events_pull", 503, false, p, now - 1h - 1s);
  EXPECT_EQ(past.circuitSnapshot("http://a", "events_pull").OpenUntil, now - 1s);
  auto again = past.acquire(platform::Context(), "http://a", "events_pull", p);
  ASSERT_TRUE(again) << again.error().error.message();
  // Expired, but the count is still at the threshold: one failure reopens it,
  // for the whole duration from the time of that failure.
  const auto reopened = std::chrono::system_clock::now();
  past.report("http://a", "events_pull", 500, false, p);
  // The two old failures plus this one; expiry alone did not reset the count.
  EXPECT_EQ(past.circuitSnapshot("http://a", "events_pull").Failures, 3);
  // Not an exact match, because report reads the clock itself, slightly after reopened was taken.
  EXPECT_GE(past.circuitSnapshot("http://a", "events_pull").OpenUntil, reopened + 1h);
}

TEST(Scheduler, LimitsPerGlobalPeerAndRoute) {
  relayOutboundScheduler s;
  relayEffectiveTrafficPolicy p;
  // Limits of 3, 2 and 1 let each refusal below have its own cause: a2 meets the route limit with
  // the peer at 1 of 2, a4 the peer limit with 2 of 3 slots used overall, and b2 the global limit
  // with its peer at 1 of 2.
  p.GlobalMaxInFlight = 3;
  p.PerPeerMaxInFlight = 2;
  p.EventsPullLimit = 1;
  // Long enough for a few 25 ms polls. Each call builds a new context, so every acquire gets its
  // own 60 ms.
  const auto quick = [] { return platform::Context().with_timeout(60ms); };

  auto a1 = s.acquire(quick(), "http://a", "events_pull", p);
  ASSERT_TRUE(a1);
  auto a2 = s.acquire(quick(), "http://a", "events_pull", p);  // route limit 1
  ASSERT_FALSE(a2);
  EXPECT_FALSE(a2.error().circuitOpen.has_value());
  EXPECT_EQ(a2.error().error.message(), "context deadline exceeded");
  auto a3 = s.acquire(quick(), "http://a", "generic", p);
  ASSERT_TRUE(a3);
  auto a4 = s.acquire(quick(), "http://a", "checksums", p);  // peer limit 2
  ASSERT_FALSE(a4);
  auto b1 = s.acquire(quick(), "http://b", "generic", p);
  ASSERT_TRUE(b1);
  auto b2 = s.acquire(quick(), "http://b", "checksums", p);  // global limit 3
  ASSERT_FALSE(b2);

  // Only a1, a3 and b1 are counted: the refused calls left no trace.
  auto counts = s.inFlight("http://a", "events_pull");
  EXPECT_EQ(counts.global, 3);
  EXPECT_EQ(counts.perPeer, 2);
  EXPECT_EQ(counts.perRoute, 1);

  a1->release();
  a1->release();  // once only
  EXPECT_EQ(s.inFlight("http://a", "events_pull").global, 2);
  EXPECT_EQ(s.inFlight("http://a", "events_pull").perRoute, 0);
  {
    // The move must hand the slot over without releasing it, and the end of the block then
    // releases it once.
    relayOutboundSlot moved = std::move(*b1);
    EXPECT_FALSE(b1->held());
  }  // released on going away
  EXPECT_EQ(s.inFlight("http://b", "generic").perPeer, 0);
  // The remaining slot is a3's.
  EXPECT_EQ(s.inFlight("http://b", "generic").global, 1);
}

TEST(Scheduler, WaiterTakesTheFreedSlotOrEndsWithItsContext) {
  relayOutboundScheduler s;
  relayEffectiveTrafficPolicy p;
  p.GlobalMaxInFlight = 1;
  auto first = s.acquire(platform::Context(), "http://a", "generic", p);
  ASSERT_TRUE(first);

  // Atomic because this thread reads it while the waiter may be writing it.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    // A different peer, so only the global limit of 1 holds this call back.
    auto second = s.acquire(platform::Context().with_timeout(20s), "http://b", "generic", p);
    got = second.has_value();
  });
  // Spans several polls, so a waiter that ignored the limit would have set got by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(got.load());

  // A stop ends the wait with the context's error.
  auto hold = s.acquire(platform::Context(), "http://a", "generic", p);
  // The waiter's slot was released when its lambda returned, so the single global slot is free
  // again here.
  ASSERT_TRUE(hold);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // This context has no deadline, so only the stop can end the wait.
  auto canceled = s.acquire(platform::Context(stop.get_token()), "http://c", "generic", p);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().error.message(), "context canceled");
}

TEST(Scheduler, CircuitOpeningDuringTheWaitEndsIt) {
  relayOutboundScheduler s;
  relayEffectiveTrafficPolicy p;
  // The held slot is never released during the wait, so the call can end only through the circuit
  // or its 20 s deadline.
  p.PerPeerMaxInFlight = 1;
  p.CircuitOpenAfter = 1;
  auto held = s.acquire(platform::Context(), "http://a", "generic", p);
  ASSERT_TRUE(held);
  std::jthread failer([&] {
    std::this_thread::sleep_for(60ms);
    s.report("http://a", "generic", 503, false, p);
  });
  auto waited = s.acquire(platform::Context().with_timeout(20s), "http://a", "generic", p);
  ASSERT_FALSE(waited);
  // Tells the circuit's refusal from a deadline, which leaves circuitOpen empty.
  EXPECT_TRUE(waited.error().circuitOpen.has_value());
}

TEST(Scheduler, ProcessWideSchedulerIsShared) {
  // Compares addresses, since two separate schedulers would each apply the limits on their own.
  EXPECT_EQ(&outboundScheduler(nullptr), &outboundScheduler(nullptr));
  frame::App bare;  // no traffic state: the process-wide one too
  EXPECT_EQ(&outboundScheduler(&bare), &outboundScheduler(nullptr));
}

}  // namespace
}  // namespace meshd::traffic
