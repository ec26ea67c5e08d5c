/*
 * Passes finished exchanges to the thread that runs the io_context. push_done links them onto an
 * atomic stack; run alternates ready I/O with run_done, which takes the whole stack at once, and
 * blocks in the reactor only when both found nothing. drop_done releases leftovers unanswered.
 */
#include "platform/http/shard.h"

namespace platform::http::server_internal {

void Shard::push_done(std::shared_ptr<Exchange> ex, std::shared_ptr<SessionBase> session) {
  Exchange* raw = ex.get();
  raw->done_session = std::move(session);
  // The list holds raw pointers, so a listed exchange owns itself until run_done or drop_done
  // moves this reference out.
  raw->done_self = std::move(ex);
  Exchange* head = done_.load(std::memory_order_relaxed);
  do {
    raw->done_next = head;
  } while (!done_.compare_exchange_weak(head, raw, std::memory_order_seq_cst, std::memory_order_relaxed));
  // Only the first of a list can find the thread parked; the ones after it
  // are taken together with it.
  if (head == nullptr && parked_.load(std::memory_order_seq_cst)) asio::post(io, [] {});
}

void Shard::run() {
  while (!io.stopped()) {
    std::size_t n = io.poll();
    n += run_done();
    if (n > 0) continue;
    // Set before done_ is checked again, while push_done links first and then reads parked_: at
    // least one side sees the other, so no exchange waits behind a sleeping thread.
    parked_.store(true, std::memory_order_seq_cst);
    if (done_.load(std::memory_order_seq_cst) == nullptr) io.run_one();
    parked_.store(false, std::memory_order_relaxed);
  }
}

void Shard::drop_done() {
  Exchange* list = done_.exchange(nullptr, std::memory_order_acquire);
  while (list) {
    // Read first, as the exchange may be freed once self leaves scope.
    Exchange* next = list->done_next;
    list->done_next = nullptr;
    auto session = std::move(list->done_session);
    auto self = std::move(list->done_self);
    list = next;
  }
}

std::size_t Shard::run_done() {
  if (done_.load(std::memory_order_relaxed) == nullptr) return 0;
  Exchange* list = done_.exchange(nullptr, std::memory_order_acquire);
  // Pushed as A, B, C, taken as C, B, A, relinked and answered as A, B, C.
  Exchange* ordered = nullptr;  // the list is newest first
  while (list) {
    Exchange* next = list->done_next;
    list->done_next = ordered;
    ordered = list;
    list = next;
  }
  std::size_t n = 0;
  while (ordered) {
    Exchange* next = ordered->done_next;
    ordered->done_next = nullptr;
    auto session = std::move(ordered->done_session);
    auto self = std::move(ordered->done_self);
    session->on_exchange_done(std::move(self));
    ordered = next;
    ++n;
  }
  return n;
}

}  // namespace platform::http::server_internal
