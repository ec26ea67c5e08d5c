#include "platform/http/io_wait.h"

#include <poll.h>

namespace platform::http::server_internal {

void Waiter::watch(int fd, bool write, std::function<void()> fn) {
  if (ended_) return;
  std::uint64_t gen = ++watch_gen_;
  release_fd();  // a pending wait ends as aborted, and its gen is stale
  watch_fn_ = std::move(fn);
  write_ = write;
  // asio's epoll reactor is edge-triggered and does not try a wait before
  // queueing it, so an edge that came before the wait could be missed. The
  // descriptor is registered afresh for every watch instead: EPOLL_CTL_ADD
  // reports a descriptor that is ready already, and the wait is queued
  // before this thread (the only one running this io_context) polls the
  // reactor again, so readiness from before the watch and after it are both
  // seen. It is deregistered as soon as the wait completes, while libpq
  // still has it open: a descriptor libpq closes later and the system hands
  // out again is never ours to deregister.
  if (!fd_) fd_.emplace(io_.get_executor());
  sys_error ec;
  fd_->assign(fd, ec);
  if (ec) {
    // Not one epoll can watch: let the caller find out by reading.
    asio::post(io_, [w = weak_from_this(), gen] {
      if (auto self = w.lock()) self->on_watch(gen);
    });
    return;
  }
  queue_wait(gen);
}

void Waiter::alarm(Clock::time_point t, std::function<void()> fn) {
  if (ended_) return;
  std::uint64_t gen = ++alarm_gen_;
  if (!timer_) timer_.emplace(io_.get_executor());
  alarm_fn_ = std::move(fn);
  timer_->expires_at(t);  // a pending wait ends as aborted, and its gen is stale
  timer_->async_wait([w = weak_from_this(), gen](sys_error) {
    if (auto self = w.lock()) self->on_alarm(gen);
  });
}

void Waiter::resume(bool here) {
  if (ended_) return;
  auto keep = shared_from_this();  // the connection lets go of it below
  std::shared_ptr<Exchange> ex = std::move(ex_);
  end();
  if (auto s = session_.lock()) s->resume_wait(std::move(ex), lane_, here);
}

void Waiter::drop() {
  if (ended_) return;
  auto keep = shared_from_this();
  std::shared_ptr<Exchange> ex = std::move(ex_);
  end();
  // After the descriptor is released: the state may own (and close) it.
  if (ex) ex->req.inline_state.reset();
}

void Waiter::queue_wait(std::uint64_t gen) {
  // A hang-up or an error completes the wait as readiness does.
  fd_->async_wait(write_ ? Descriptor::wait_write : Descriptor::wait_read,
                  [w = weak_from_this(), gen](sys_error) {
                    if (auto self = w.lock()) self->on_watch(gen);
                  });
}

bool Waiter::ready() {
  pollfd p{fd_->native_handle(), static_cast<short>(write_ ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, 0) != 0;  // an error of poll itself: let the caller read
}

void Waiter::on_watch(std::uint64_t gen) {
  if (ended_ || gen != watch_gen_) return;
  // A wait can complete with the descriptor not ready: asio reuses the
  // state of a closed descriptor (a connection's socket) while an event of
  // that one may still be queued. Then it waits on: readiness that comes
  // after this poll is a new edge, reported at the next poll of the reactor,
  // which comes after the wait is queued again.
  if (fd_ && fd_->is_open() && !ready()) {
    queue_wait(gen);
    return;
  }
  release_fd();
  // Taken out first: fn may set the next watch or end the wait.
  auto fn = std::move(watch_fn_);
  watch_fn_ = nullptr;
  if (fn) fn();
}

void Waiter::on_alarm(std::uint64_t gen) {
  if (ended_ || gen != alarm_gen_) return;
  auto fn = std::move(alarm_fn_);
  alarm_fn_ = nullptr;
  if (fn) fn();
}

void Waiter::release_fd() {
  // Never closed: the descriptor is the caller's.
  if (fd_ && fd_->is_open()) fd_->release();
}

void Waiter::end() {
  ended_ = true;
  ++watch_gen_;
  ++alarm_gen_;
  release_fd();
  fd_.reset();
  timer_.reset();  // cancels a pending wait
  auto watch_fn = std::move(watch_fn_);
  auto alarm_fn = std::move(alarm_fn_);
  watch_fn_ = nullptr;
  alarm_fn_ = nullptr;
}

}  // namespace platform::http::server_internal
