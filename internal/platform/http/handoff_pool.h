// The bounded pool that takes requests from the I/O threads and runs them on
// threads that may block.
//
// The hand-off holds no lock: a fixed ring of cells with sequence numbers
// (many producers, many consumers) carries the tasks, and idle workers sleep
// on one futex word. A worker that runs out of work first spins for a short
// while, so under load a new task is picked up without a wake-up; a producer
// wakes a sleeper only when no worker is searching (spinning, or woken and not
// yet looking), so a burst of tasks wakes one thread, not one per task.
//
// Rules that keep a task from waiting while a worker sleeps:
// - a producer, after publishing, wakes one sleeper unless a worker is searching;
// - a searching worker that stops searching re-checks the queue before it sleeps;
// - a worker that takes a task while more are queued and nobody searches wakes one.
// Each check is ordered against the other side's counter update by a
// sequentially consistent fence.
//
// The bound counts tasks beyond the workers: a task is taken only while the
// tasks taken and not yet finished (running or waiting) are fewer than the
// workers plus the bound. With a bound of 0 a task is taken only when a worker
// is free for it, so it never waits for another task to end.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::http {

template <class T>
class HandOffPool {
 public:
  using Run = std::function<void(T&)>;

  // bound: the most tasks waiting for a worker while every worker is busy
  // (see above). run gets each task once, on a worker thread.
  HandOffPool(std::size_t bound, Run run) : bound_(bound), run_(std::move(run)) {}
  ~HandOffPool() { stop_and_join(); }
  HandOffPool(const HandOffPool&) = delete;
  HandOffPool& operator=(const HandOffPool&) = delete;

  // Once only; nothing is taken before it. Worker threads are named name (at
  // most 15 bytes are kept) and get stack_bytes of stack (0: the system's
  // default; sanitizer builds get four times as much, their frames being larger).
  void start(int threads, const char* name = "http-handler", std::size_t stack_bytes = 0) {
    int n = std::max(threads, 1);
    capacity_ = static_cast<std::size_t>(n) + bound_;
    mask_ = ring_size(capacity_) - 1;
    cells_ = std::make_unique<Cell[]>(mask_ + 1);
    for (std::size_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    name_ = std::string(name).substr(0, 15);
    // Spinning burns a core while it lasts; two spinners catch a steady stream
    // from a few I/O threads.
    max_spinners_ = std::min(n, kMaxSpinners);
#if defined(__SANITIZE_ADDRESS__)
    stack_bytes *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    stack_bytes *= 4;
#endif
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes > 0)
      pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
    workers_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      pthread_t t;
      int rc = pthread_create(&t, &attr, &HandOffPool::thread_main, this);
      if (rc != 0) {
        if (workers_.empty()) {
          pthread_attr_destroy(&attr);
          throw std::system_error(rc, std::generic_category(), "handler thread");
        }
        // The workers made so far serve; the pool is smaller than asked.
        capacity_ = workers_.size() + bound_;
        break;
      }
      workers_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    started_.store(true, std::memory_order_release);
  }

  // Queues the task (moved from only on success); false when the pool is full
  // (see the bound), not started or stopping.
  bool try_submit(T& task) {
    if (!started_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire)) return false;
    std::size_t n = taken_.load(std::memory_order_relaxed);
    do {
      if (n >= capacity_) return false;
    } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    queued_.fetch_add(1, std::memory_order_acq_rel);
    push(task);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!searching()) notify_one();
    return true;
  }

  // No new tasks from here on; workers finish what is queued.
  void stop() {
    stopping_.store(true, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(INT_MAX);
  }

  // Whether the calling thread is one of the workers.
  bool is_worker() const {
    pthread_t self = pthread_self();
    return std::any_of(workers_.begin(), workers_.end(),
                       [self](pthread_t w) { return pthread_equal(w, self); });
  }

  void stop_and_join() {
    stop();
    for (pthread_t w : workers_) pthread_join(w, nullptr);
    workers_.clear();
    T dropped;
    while (cells_ && pop(dropped)) dropped = T();
  }

  // Tasks waiting (for tests and diagnostics).
  std::size_t queued() const {
    return queued_.load(std::memory_order_relaxed);
  }
  // Tasks taken and not finished: running or waiting.
  std::size_t taken() const {
    return taken_.load(std::memory_order_relaxed);
  }
  std::size_t threads() const {
    return workers_.size();
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::size_t> seq{0};
    T item{};
  };

  static constexpr int kMaxSpinners = 2;
  static constexpr auto kSpinTime = std::chrono::microseconds(50);

  static std::size_t ring_size(std::size_t bound) {
    std::size_t n = 2;
    while (n < bound) n <<= 1;
    return n;
  }

  static void* thread_main(void* self) {
    auto* pool = static_cast<HandOffPool*>(self);
    pthread_setname_np(pthread_self(), pool->name_.c_str());
    pool->work();
    return nullptr;
  }

  // The capacity keeps the ring from filling: a producer only pushes after it
  // has reserved a place, and a place is given back only once its task is done.
  void push(T& task) {
    std::size_t pos = enq_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        cpu_relax();  // the reader of this cell has not let go of it yet
        pos = enq_.load(std::memory_order_relaxed);
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    cell->item = std::move(task);
    cell->seq.store(pos + 1, std::memory_order_release);
  }

  bool pop(T& out) {
    std::size_t pos = deq_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // empty, or the producer of this cell is still writing it
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(cell->item);
    cell->item = T();
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
  }

  void work() {
    T task;
    for (;;) {
      if (pop(task) || spin_for(task)) {
        wake_for_rest();
        run_one(task);
        continue;
      }
      if (stopping_.load(std::memory_order_acquire)) {
        if (queued_.load(std::memory_order_acquire) == 0) return;
        std::this_thread::yield();  // a producer is still writing its cell
        continue;
      }
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::uint32_t key = epoch_.load(std::memory_order_seq_cst);
      if (pop(task)) {
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        wake_for_rest();
        run_one(task);
        continue;
      }
      if (!stopping_.load(std::memory_order_seq_cst)) futex_wait(key);
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      release_wake();
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }

  void run_one(T& task) {
    run_(task);
    task = T();
    taken_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // Looks for a task for a short while; false when none came (the caller then
  // checks once more before it sleeps).
  bool spin_for(T& out) {
    if (spinners_.fetch_add(1, std::memory_order_seq_cst) >= max_spinners_) {
      spinners_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    bool got = false;
    auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned i = 1;; ++i) {
      if (queued_.load(std::memory_order_relaxed) > 0 && pop(out)) {
        got = true;
        break;
      }
      if (stopping_.load(std::memory_order_relaxed)) break;
      cpu_relax();
      if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!got) got = pop(out);
    return got;
  }

  // Called by a worker that took a task: what is still queued must not wait
  // for this task to end while another worker sleeps.
  void wake_for_rest() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_seq_cst) > 0 && !searching()) notify_one();
  }

  // Some worker is looking for work: spinning, or woken and not yet looking.
  bool searching() const {
    return spinners_.load(std::memory_order_seq_cst) > 0 || waking_.load(std::memory_order_seq_cst) > 0;
  }

  // Wakes one sleeper. Until it is up and has looked at the queue it counts as
  // searching.
  void notify_one() {
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    waking_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    // Nobody was asleep after all (those about to sleep saw the epoch move):
    // take the count back so that it cannot hold off later wake-ups.
    if (futex_wake(1) == 0) release_wake();
  }

  // One pending wake-up is over: taken by a worker back from waiting (woken
  // or not), or by a notifier that woke nobody. Never below zero.
  void release_wake() {
    int w = waking_.load(std::memory_order_seq_cst);
    while (w > 0 && !waking_.compare_exchange_weak(w, w - 1, std::memory_order_seq_cst)) {
    }
  }

  void futex_wait(std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
  }
  // The number of threads woken.
  long futex_wake(int n) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, n, nullptr,
                     nullptr, 0);
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);

  const std::size_t bound_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::unique_ptr<Cell[]> cells_;
  Run run_;
  std::string name_;
  int max_spinners_ = 1;

  alignas(64) std::atomic<std::size_t> enq_{0};
  alignas(64) std::atomic<std::size_t> deq_{0};
  alignas(64) std::atomic<std::size_t> queued_{0};
  alignas(64) std::atomic<std::size_t> taken_{0};
  alignas(64) std::atomic<int> spinners_{0};
  alignas(64) std::atomic<int> waking_{0};
  alignas(64) std::atomic<std::uint32_t> waiters_{0};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::vector<pthread_t> workers_;
};

}  // namespace platform::http
