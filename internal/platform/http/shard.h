// One I/O thread: its io_context, the finished exchanges handed back to it, and
// its kept-alive connections waiting for their next request.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http/answer_text.h"
#include "platform/http/exchange.h"
#include "platform/http/io_types.h"

namespace platform::http::server_internal {

// An io_context run by one thread, with the connections given to it. Everything
// of a connection happens on its shard's thread, so connections need no strand.
// Handler threads hand finished exchanges back through a lock-free list that
// the thread takes between its rounds of I/O; only a thread parked in the
// reactor needs a wake-up, and one serves every exchange listed before it ran.
class Shard {
 public:
  Shard() : io(1) {}
  ~Shard() { drop_done(); }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // From any thread.
  void push_done(std::shared_ptr<Exchange> ex, std::shared_ptr<SessionBase> session);

  // The thread's loop: I/O and finished exchanges until the io_context stops.
  void run();

  // Frees what is still listed without answering (the server is going away).
  void drop_done();

  // The kept-alive connections of this thread that wait for their next
  // request, oldest first; used only on this thread. Adding one past the cap
  // gives back the oldest, for the caller to close.
  SessionBase* idle_add(SessionBase* s) {
    s->idle_prev = idle_tail_;
    s->idle_next = nullptr;
    if (idle_tail_) {
      idle_tail_->idle_next = s;
    } else {
      idle_head_ = s;
    }
    idle_tail_ = s;
    s->idle_listed = true;
    ++idle_count_;
    if (idle_total) idle_total->fetch_add(1, std::memory_order_relaxed);
    return idle_count_ > idle_cap ? idle_head_ : nullptr;
  }
  void idle_remove(SessionBase* s) {
    if (!s->idle_listed) return;
    (s->idle_prev ? s->idle_prev->idle_next : idle_head_) = s->idle_next;
    (s->idle_next ? s->idle_next->idle_prev : idle_tail_) = s->idle_prev;
    s->idle_prev = s->idle_next = nullptr;
    s->idle_listed = false;
    --idle_count_;
    if (idle_total) idle_total->fetch_sub(1, std::memory_order_relaxed);
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  DateCache date;
  std::size_t idle_cap = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t>* idle_total = nullptr;

 private:
  std::size_t run_done();

  std::atomic<Exchange*> done_{nullptr};
  std::atomic<bool> parked_{false};
  SessionBase* idle_head_ = nullptr;
  SessionBase* idle_tail_ = nullptr;
  std::size_t idle_count_ = 0;
};

}  // namespace platform::http::server_internal
