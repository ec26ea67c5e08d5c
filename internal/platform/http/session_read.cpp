#include "platform/http/session.h"

#include <limits>
#include <stdexcept>

#include "platform/http/addresses.h"
#include "platform/http/answer_text.h"

namespace platform::http::server_internal {

template <class Proto>
void Session<Proto>::open() {
  if (state_ == State::Closed) return;
  sys_error ec;
  // Reads and writes are tried at once and only wait when the socket says so.
  sock_.non_blocking(true, ec);
  if constexpr (std::is_same_v<Proto, tcp>) {
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      remote_.ip = addr.to_string();
      remote_.port = ep.port();
      remote_.loopback = addr.is_loopback();
    }
    auto lep = sock_.local_endpoint(ec);
    if (!ec) local_ = endpoint_text(lep);
  } else {
    remote_.local_socket = true;
  }
  await_request();
}

// The connection closes once the deadline passes; none means no limit. The
// timer is only moved when the new deadline is earlier than where it stands:
// a later deadline is checked when the timer fires, so a busy connection
// does not touch the timer queue for every request.
template <class Proto>
void Session<Proto>::arm(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline;
  if (!deadline) return;
  if (timer_pending_ && timer_at_ <= *deadline) return;
  schedule(*deadline);
}

template <class Proto>
void Session<Proto>::schedule(Clock::time_point at) {
  timer_pending_ = true;
  timer_at_ = at;
  std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);  // a wait still pending ends as aborted
  timer_.async_wait([self = self(), gen](sys_error ec) { self->on_timer(ec, gen); });
}

template <class Proto>
void Session<Proto>::on_timer(sys_error ec, std::uint64_t gen) {
  if (gen != timer_gen_) return;  // moved since
  timer_pending_ = false;
  if (ec || state_ == State::Closed || !deadline_) return;
  if (Clock::now() >= *deadline_) {
    timed_out_ = true;
    close();
    return;
  }
  schedule(*deadline_);
}

template <class Proto>
void Session<Proto>::await_request() {
  if (state_ == State::Closed) return;
  if (srv_.shutting_down.load()) {
    close();
    return;
  }
  state_ = State::Idle;
  if (buf_.size() > 0) {  // a pipelined request is already here
    begin_read(Clock::now());
    return;
  }
  if (buf_.capacity() > kKeepBufferBytes) buf_.shrink_to_fit();
  if (first_request_) {
    arm(earliest(after(accepted_at_, srv_.opts.read_header_timeout),
                 after(accepted_at_, srv_.opts.read_timeout)));
  } else {
    arm(after(Clock::now(), srv_.opts.idle_timeout));
    // Kept alive: one more idle connection, and too many close the oldest.
    if (SessionBase* oldest = shard_.idle_add(this)) {
      std::shared_ptr<SessionBase> keep = oldest->shared_from_this();
      oldest->close_idle();
      if (oldest == this) return;
    }
  }
  start_read();
}

template <class Proto>
void Session<Proto>::begin_read(Clock::time_point start) {
  state_ = State::Reading;
  ex_ = spare_ ? std::move(spare_) : std::make_shared<Exchange>();
  parser_.emplace(ex_->req);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(srv_.opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(srv_.opts.max_body_bytes);
  header_done_ = false;
  arm(earliest(after(start, srv_.opts.read_header_timeout), after(start, srv_.opts.read_timeout)));
  body_deadline_ = after(start, srv_.opts.read_timeout);
  pump();
}

// Parses what is buffered until the request is complete, more bytes are
// needed (then a read is started), or something went wrong.
template <class Proto>
void Session<Proto>::pump() {
  while (buf_.size() > 0) {
    sys_error ec;
    std::size_t used = parser_->feed(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      on_read_error(ec);
      return;
    }
    if (!header_done_ && parser_->is_header_done()) {
      header_done_ = true;
      if (parser_->is_done()) {
        dispatch();
        return;
      }
      if (!on_header()) return;
      continue;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (used == 0) break;
  }
  start_read();
}

// The header is in and a body follows: the body's deadline, and an interim
// answer for a client that waits for it. False when reading goes on later.
template <class Proto>
bool Session<Proto>::on_header() {
  arm(body_deadline_);
  parser_->eager(true);
  if (!parser_->expects_continue()) return true;
  asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = self()](sys_error wec, std::size_t) {
                      if (self->state_ == State::Closed) return;
                      if (wec) {
                        self->close();
                        return;
                      }
                      self->pump();
                    });
  return false;
}

// Reads through the reactor: on a kept-alive connection the wait for the
// next request and its read are one operation, with no re-arming of the
// socket's registration.
template <class Proto>
void Session<Proto>::start_read() {
  std::size_t size = beast::read_size(buf_, 65536);
  if (size == 0) {
    on_read_error(bhttp::error::buffer_overflow);
    return;
  }
  std::optional<beast::flat_buffer::mutable_buffers_type> space;
  try {
    space = buf_.prepare(size);
  } catch (const std::length_error&) {
    on_read_error(bhttp::error::buffer_overflow);
    return;
  }
  sock_.async_read_some(*space, [self = self()](sys_error ec, std::size_t n) { self->on_read(ec, n); });
}

template <class Proto>
void Session<Proto>::on_read(sys_error ec, std::size_t n) {
  if (state_ == State::Closed) return;
  buf_.commit(n);
  if (state_ == State::Idle) {
    shard_.idle_remove(this);
    if (ec) {
      close();  // gone before a new request began
      return;
    }
    begin_read(first_request_ ? accepted_at_ : Clock::now());
    return;
  }
  if (ec == asio::error::eof) {
    if (parser_->got_some()) {
      sys_error pec;
      parser_->put_eof(pec);
      if (pec) {
        on_read_error(pec);
      } else {
        dispatch();
      }
    } else {
      on_read_error(bhttp::error::end_of_stream);
    }
    return;
  }
  if (ec) {
    on_read_error(ec);
    return;
  }
  pump();
}

template <class Proto>
void Session<Proto>::on_read_error(sys_error ec) {
  if (timed_out_) {
    close();
    return;
  }
  if (ec == bhttp::error::header_limit) {
    reject(431, "request header fields too large");
  } else if (ec == bhttp::error::body_limit) {
    if (srv_.opts.hand_on_oversized_bodies && ex_ && parser_) {
      // The rest of the body stays unread: the connection ends after the answer.
      fully_read_ = false;
      ex_->req.body_too_large = true;
      dispatch();
      return;
    }
    reject(413, "request body too large");
  } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    close();  // the client went away
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    reject(400, "bad request");
  } else {
    close();
  }
}

// An answer of the server itself to a request it will not hand on; the
// connection closes after it.
template <class Proto>
void Session<Proto>::reject(int status, std::string_view text) {
  fully_read_ = false;
  parser_.reset();
  ex_.reset();
  out_ = error_answer(status, text, true, shard_.date.now());
  parts_[0] = asio::buffer(out_);
  parts_[1] = parts_[2] = asio::const_buffer();
  start_write(true);
}

// Its members for the sockets the server listens on.
#define MESHD_HTTP_SESSION_READING(P)                              \
  template void Session<P>::open();                                \
  template void Session<P>::arm(std::optional<Clock::time_point>); \
  template void Session<P>::schedule(Clock::time_point);           \
  template void Session<P>::on_timer(sys_error, std::uint64_t);    \
  template void Session<P>::await_request();                       \
  template void Session<P>::begin_read(Clock::time_point);         \
  template void Session<P>::pump();                                \
  template bool Session<P>::on_header();                           \
  template void Session<P>::start_read();                          \
  template void Session<P>::on_read(sys_error, std::size_t);       \
  template void Session<P>::on_read_error(sys_error);              \
  template void Session<P>::reject(int, std::string_view);
MESHD_HTTP_SESSION_READING(tcp)
MESHD_HTTP_SESSION_READING(unix_proto)
#undef MESHD_HTTP_SESSION_READING

}  // namespace platform::http::server_internal
