/*
 * Drives a HandOffPool of heap-allocated closures with real threads and checks which submits are
 * taken, which are refused and what has run by the end. Tests build a pool from a bound and the
 * runner, start its workers and pass each Task by name: a taken one leaves the caller's pointer
 * null, a refused one stays usable. Where the outcome depends on what the workers are doing, tasks
 * park on Gates, so the test knows that state before its next submit. Run counters get their final
 * check after stop_and_join.
 */
#include "platform/http/handoff_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/http/test_util.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using Task = std::unique_ptr<std::function<void()>>;

Task task(std::function<void()> f) {
  return std::make_unique<std::function<void()>>(std::move(f));
}

HandOffPool<Task>::Run runner() {
  return [](Task& t) { (*t)(); };
}

TEST(HandOffPool, EveryTaskRunsOnceUnderManyProducers) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  // One counter per task id. Producers own disjoint ranges: p = 2, i = 5 gives 2 * 20000 + 5 =
  // 40005.
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::atomic<bool> stuck{false};
  HandOffPool<Task> pool(64, runner());
  pool.start(8);
  {
    // The jthreads join when this scope closes, so no producer is still submitting when stuck is
    // read.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Once one producer gives up, the others stop at their next task instead of each waiting
        // out its own 30 s.
        for (int i = 0; i < kPerProducer && !stuck; ++i) {
          int id = p * kPerProducer + i;
          Task t = task([&runs, id] { runs[id].fetch_add(1); });
          // A full queue is part of the test (the bound is small); a queue that
          // stays full means the workers stopped taking tasks.
          auto give_up = std::chrono::steady_clock::now() + 30s;
          while (!pool.try_submit(t)) {
            if (std::chrono::steady_clock::now() > give_up) {
              stuck = true;
              break;
            }
            std::this_thread::yield();
          }
        }
      });
    }
  }
  ASSERT_FALSE(stuck) << "the workers stopped taking tasks";
  pool.stop_and_join();
  int wrong = 0;
  // Counts lost tasks (0 runs) and repeated ones (2 or more) alike.
  for (auto& r : runs) wrong += r.load() != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0);
}

TEST(HandOffPool, BoundCountsWaitingTasksAndAFailedSubmitKeepsTheTask) {
  Gate started, release;
  std::atomic<int> ran{0};
  HandOffPool<Task> pool(3, runner());
  pool.start(1);
  Task blocker = task([&] {
    started.open();
    release.wait();
  });
  ASSERT_TRUE(pool.try_submit(blocker));
  // The only worker now holds the blocker, so it no longer counts as waiting and the next three
  // submits fill the bound of 3 exactly.
  ASSERT_TRUE(started.wait());
  for (int i = 0; i < 3; ++i) {
    Task t = task([&] { ++ran; });
    EXPECT_TRUE(pool.try_submit(t)) << i;
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(pool.queued(), 3u);
  // Adds 100 so that a run of the refused task can't pass for one of the three counted ones.
  Task extra = task([&] { ran += 100; });
  EXPECT_FALSE(pool.try_submit(extra));
  ASSERT_NE(extra, nullptr);  // still the caller's
  release.open();
  pool.stop_and_join();
  EXPECT_EQ(ran.load(), 3);
  (*extra)();
  EXPECT_EQ(ran.load(), 103);
}

TEST(HandOffPool, WithoutABoundATaskIsTakenOnlyForAFreeWorker) {
  Gate started, release;
  Gate::OpenOnExit unblock{release};
  std::atomic<int> in{0}, ran{0};
  HandOffPool<Task> pool(0, runner());
  Task early = task([] {});
  EXPECT_FALSE(pool.try_submit(early));  // not started yet
  pool.start(2);
  for (int i = 0; i < 2; ++i) {
    Task t = task([&] {
      // Opened by the second task to arrive, which proves that both workers are occupied at the
      // same time.
      if (++in == 2) started.open();
      release.wait();
      ++ran;
    });
    ASSERT_TRUE(pool.try_submit(t)) << i;
  }
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(pool.taken(), 2u);
  Task extra = task([&] { ++ran; });
  EXPECT_FALSE(pool.try_submit(extra));
  ASSERT_NE(extra, nullptr);
  release.open();
  // Once a worker is done, a task is taken again.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!pool.try_submit(extra) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Null here means the loop ended because the task was taken, not because the deadline passed.
  EXPECT_EQ(extra, nullptr);
  pool.stop_and_join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.taken(), 0u);
}

TEST(HandOffPool, ATaskAfterIdleTimeIsPickedUp) {
  // Workers go to sleep between these tasks; each one must wake a worker.
  HandOffPool<Task> pool(16, runner());
  pool.start(4);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(0, 400);
  for (int i = 0; i < 300; ++i) {
    // Shared because std::function needs a copyable callable and a promise can only be moved; the
    // task's copy also keeps it alive until set_value returns.
    auto done = std::make_shared<std::promise<void>>();
    auto seen = done->get_future();
    Task t = task([done] { done->set_value(); });
    ASSERT_TRUE(pool.try_submit(t));
    ASSERT_EQ(seen.wait_for(30s), std::future_status::ready) << "task " << i << " was never run";
    // Pauses of 0 to 400 us vary how long the workers have been idle when the next submit comes.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
  }
}

TEST(HandOffPool, QueuedTasksDoNotWaitBehindBlockedOnes) {
  // Three of four workers block (as on a slow database); a burst queued after
  // them must still be run by the fourth, whichever worker took what.
  constexpr int kWorkers = 4, kBlocked = 3, kBurst = 50;
  HandOffPool<Task> pool(128, runner());
  pool.start(kWorkers);
  for (int round = 0; round < 20; ++round) {
    // Shared with the tasks, which may still be leaving a gate when the round ends.
    struct Round {
      Gate all_blocked, release, burst_done;
      std::atomic<int> blocked{0}, left{kBurst};
    };
    auto r = std::make_shared<Round>();
    for (int i = 0; i < kBlocked; ++i) {
      Task t = task([r] {
        if (++r->blocked == kBlocked) r->all_blocked.open();
        r->release.wait();
      });
      ASSERT_TRUE(pool.try_submit(t));
    }
    ASSERT_TRUE(r->all_blocked.wait());
    for (int i = 0; i < kBurst; ++i) {
      Task t = task([r] {
        // The count goes from 50 to 0, so just the last task of the burst opens the gate.
        if (--r->left == 0) r->burst_done.open();
      });
      ASSERT_TRUE(pool.try_submit(t));
    }
    // Checked before release opens, so the three blocked workers can't have helped with the burst.
    EXPECT_TRUE(r->burst_done.wait()) << "round " << round;
    r->release.open();
  }
}

TEST(HandOffPool, StopRunsWhatIsQueuedAndRefusesMore) {
  Gate started, release;
  std::atomic<int> ran{0};
  HandOffPool<Task> pool(16, runner());
  pool.start(1);
  Task blocker = task([&] {
    started.open();
    release.wait();
  });
  ASSERT_TRUE(pool.try_submit(blocker));
  ASSERT_TRUE(started.wait());
  for (int i = 0; i < 5; ++i) {
    Task t = task([&] { ++ran; });
    ASSERT_TRUE(pool.try_submit(t));
  }
  // Stopped while the only worker is still held, so all five tasks are waiting at this point.
  pool.stop();
  Task late = task([&] { ran += 100; });
  EXPECT_FALSE(pool.try_submit(late));
  release.open();
  pool.stop_and_join();
  // 5 means the queue was drained; the late task would have made it 105.
  EXPECT_EQ(ran.load(), 5);
}

TEST(HandOffPool, IsWorkerKnowsItsThreads) {
  HandOffPool<Task> pool(4, runner());
  pool.start(2);
  std::promise<bool> inside;
  auto answer = inside.get_future();
  // Asked from inside a task, hence on a pool thread; the last check asks the same from the test's
  // own thread.
  Task t = task([&] { inside.set_value(pool.is_worker()); });
  ASSERT_TRUE(pool.try_submit(t));
  EXPECT_TRUE(answer.get());
  EXPECT_FALSE(pool.is_worker());
}

}  // namespace
}  // namespace platform::http
