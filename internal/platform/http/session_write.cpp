#include "platform/http/session.h"

namespace platform::http::server_internal {

template <class Proto>
void Session<Proto>::on_exchange_done(std::shared_ptr<Exchange> ex) {
  if (state_ == State::Closed || ex != current_) return;
  stop_watch();
  current_.reset();
  if (ex->abort) {
    close();
    return;
  }
  bool close_after = !ex->keep_alive || srv_.shutting_down.load() || ex->wants_close;
  out_.clear();
  ex->finish_head(out_, close_after, shard_.date);
  parts_[0] = asio::buffer(ex->head_bytes);
  parts_[1] = asio::buffer(out_);
  parts_[2] = ex->sends_body() ? asio::buffer(ex->body) : asio::const_buffer();
  sending_ = std::move(ex);
  start_write(close_after);
}

// Sends parts_ (the caller keeps what they point to alive).
template <class Proto>
void Session<Proto>::start_write(bool close_after) {
  state_ = State::Writing;
  close_after_ = close_after;
  // Most answers fit the socket buffer: send at once, wait only for a rest.
  sys_error ec;
  std::size_t n = sock_.write_some(parts_, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    close();
    return;
  }
  if (ec) n = 0;
  std::size_t total = asio::buffer_size(parts_);
  if (n == total) {
    on_written();
    return;
  }
  // Drop what went out already.
  for (auto& p : parts_) {
    std::size_t k = std::min(n, p.size());
    p += k;
    n -= k;
  }
  arm(after(Clock::now(), srv_.opts.write_timeout));
  asio::async_write(sock_, parts_, [self = self()](sys_error wec, std::size_t) {
    if (self->state_ == State::Closed) return;
    if (wec) {
      self->close();
      return;
    }
    self->on_written();
  });
}

template <class Proto>
void Session<Proto>::on_written() {
  // Kept for the next request when nothing else holds it (a deferred
  // handle still might).
  if (sending_ && sending_.use_count() == 1) {
    sending_->reset();
    spare_ = std::move(sending_);
  }
  sending_.reset();
  parts_ = {};
  if (out_.capacity() > kKeepBufferBytes) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  if (close_after_) {
    finish_close();
    return;
  }
  first_request_ = false;
  await_request();
}

// Ends the connection after its last answer.
template <class Proto>
void Session<Proto>::finish_close() {
  sys_error ig;
  sock_.shutdown(Socket::shutdown_send, ig);
  if (fully_read_) {
    close();
    return;
  }
  state_ = State::Closing;
  arm(Clock::now() + kLingerTime);
  linger();
}

template <class Proto>
void Session<Proto>::linger() {
  sock_.async_read_some(asio::buffer(scratch_), [self = self()](sys_error ec, std::size_t n) {
    if (self->state_ == State::Closed) return;
    self->lingered_ += n;
    if (ec || self->lingered_ > kLingerBytes) {
      self->close();
      return;
    }
    self->linger();
  });
}

template <class Proto>
void Session<Proto>::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  shard_.idle_remove(this);
  deadline_.reset();
  ++timer_gen_;
  timer_pending_ = false;
  timer_.cancel();
  sys_error ig;
  sock_.shutdown(Socket::shutdown_both, ig);
  sock_.close(ig);
  watching_ = false;
  ++watch_gen_;
  peer_timer_.cancel();
  // A request still waiting ends without running; one still handled is
  // told that its answer has nowhere to go.
  if (auto w = std::move(waiting_)) w->drop();
  if (current_) current_->request_stop();
  current_.reset();
  parser_.reset();
  ex_.reset();
  sending_.reset();
  spare_.reset();
  parts_ = {};
  srv_.remove_session(this);
}

// Its members for the sockets the server listens on.
#define MESHD_HTTP_SESSION_WRITING(P)                                    \
  template void Session<P>::on_exchange_done(std::shared_ptr<Exchange>); \
  template void Session<P>::start_write(bool);                           \
  template void Session<P>::on_written();                                \
  template void Session<P>::finish_close();                              \
  template void Session<P>::linger();                                    \
  template void Session<P>::close();
MESHD_HTTP_SESSION_WRITING(tcp)
MESHD_HTTP_SESSION_WRITING(unix_proto)
#undef MESHD_HTTP_SESSION_WRITING

}  // namespace platform::http::server_internal
