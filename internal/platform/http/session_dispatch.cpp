#include "platform/http/session.h"

namespace platform::http::server_internal {

template <class Proto>
void Session<Proto>::dispatch() {
  state_ = State::Handling;
  arm(std::nullopt);
  std::shared_ptr<Exchange> ex = std::move(ex_);
  ex->session = weak_from_this();
  Request& r = ex->req;
  int version = parser_->version();
  r.version_major = version / 10;
  r.version_minor = version % 10;
  // An over-limit body was declared or chunked, and its parser may not have
  // finished the header.
  r.body_declared = r.body_too_large || parser_->content_length().has_value() || parser_->chunked();
  ex->head = parser_->is_head();
  ex->keep_alive = srv_.opts.keep_alive && !r.body_too_large && request_keep_alive(r.headers, version);
  ex->http10 = version == 10;
  parser_.reset();
  if (!parse_target(r)) {
    reject(400, "bad request");
    return;
  }
  r.remote = remote_;
  r.local_address = local_;
  r.received_at = Clock::now();
  current_ = ex;
  Lane& lane = srv_.lane_for(r);
  if (!lane.pool) {
    // A lane of handlers that never block: answered here and now (or
    // deferred). The answer comes back through this thread's list of
    // finished exchanges.
    ex->arm_stop();
    srv_.run_exchange(ex);
    watch_if_pending(current_);
    return;
  }
  // Answered here at once: nothing to stop.
  if (srv_.opts.inline_ready && srv_.claim_inline(r)) {
    srv_.run_exchange(ex);
    return;
  }
  ex->arm_stop();
  if (srv_.opts.start_wait && try_wait(ex, lane)) {
    watch_if_pending(current_);
    return;
  }
  to_lane(ex, lane);
}

// Offers the request to start_wait. True when it waits, or when the hook
// already ended the wait (the request then ran or went on); false leaves
// the request as it was, without inline_state, for its lane.
template <class Proto>
bool Session<Proto>::try_wait(const std::shared_ptr<Exchange>& ex, Lane& lane) {
  auto w = std::make_shared<Waiter>(shard_.io, ex, weak_from_this(), lane);
  waiting_ = w;
  bool began = srv_.begin_wait(ex->req, std::shared_ptr<IoWait>(w));
  if (w->ended()) return true;
  if (began) return true;
  waiting_.reset();
  w->drop();
  return false;
}

// The request goes to its lane; a full lane answers it here, by
// on_lane_full or a plain 503.
template <class Proto>
void Session<Proto>::to_lane(std::shared_ptr<Exchange>& ex, Lane& lane) {
  if (lane.pool->try_submit(ex)) {
    watch_peer();
    return;
  }
  srv_.lane_full.fetch_add(1, std::memory_order_relaxed);
  if (srv_.opts.on_lane_full) {
    srv_.run_exchange(ex, srv_.opts.on_lane_full);
    return;
  }
  ex->writer.headers_.set("Content-Type", "text/plain; charset=utf-8");
  ex->writer.status_ = 503;
  ex->writer.body_ = "server busy\n";
  ex->completed.store(true);
  ex->prepare();
  on_exchange_done(std::move(ex));
}

template <class Proto>
void Session<Proto>::resume_wait(std::shared_ptr<Exchange> ex, Lane& lane, bool here) {
  if (state_ == State::Closed || ex != current_) return;
  waiting_.reset();
  if (here) {
    srv_.run_exchange(ex);
    watch_if_pending(ex);
    return;
  }
  to_lane(ex, lane);
}

// While a request is handled off this thread (or deferred), a client that
// goes away stops its work. The socket is watched for a hang-up without
// reading it: pipelined bytes stay in place for the next request.
template <class Proto>
void Session<Proto>::watch_peer() {
  if (watching_ || !current_ || state_ != State::Handling) return;
  watching_ = true;
  arm_watch(++watch_gen_);
}

template <class Proto>
void Session<Proto>::watch_if_pending(const std::shared_ptr<Exchange>& ex) {
  if (ex && ex == current_ && !ex->completed.load()) watch_peer();
}

template <class Proto>
void Session<Proto>::arm_watch(std::uint64_t gen) {
  pollfd p{sock_.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  const short ev = ::poll(&p, 1, 0) > 0 ? p.revents : 0;
  if (ev & (POLLRDHUP | POLLHUP | POLLERR)) {
    // Half-closed, closed or reset: the same to a request in progress,
    // whose answer the client no longer reads.
    ++watch_gen_;
    if (current_) current_->request_stop();
    return;
  }
  if (ev & POLLIN) {
    // Pipelined bytes wait unread: the socket stays readable, so a wait
    // would end at once. It is looked at now and then instead.
    peer_timer_.expires_after(kPeerRecheck);
    peer_timer_.async_wait([self = self(), gen](sys_error ec) { self->on_peer_event(ec, gen); });
    return;
  }
  // Readiness from before the wait was queued was seen by the poll above;
  // from then on the reactor reports it.
  sock_.async_wait(Socket::wait_read, [self = self(), gen](sys_error ec) { self->on_peer_event(ec, gen); });
}

template <class Proto>
void Session<Proto>::on_peer_event(sys_error ec, std::uint64_t gen) {
  if (ec || gen != watch_gen_ || !watching_ || state_ != State::Handling) return;
  arm_watch(gen);
}

template <class Proto>
void Session<Proto>::stop_watch() {
  if (!watching_) return;
  watching_ = false;
  ++watch_gen_;
  peer_timer_.cancel();
  // The wait is the only operation pending on the socket while a request is handled.
  sys_error ig;
  sock_.cancel(ig);
}

// Its members for the sockets the server listens on.
#define MESHD_HTTP_SESSION_HANDING_ON(P)                                         \
  template void Session<P>::dispatch();                                          \
  template bool Session<P>::try_wait(const std::shared_ptr<Exchange>&, Lane&);   \
  template void Session<P>::to_lane(std::shared_ptr<Exchange>&, Lane&);          \
  template void Session<P>::resume_wait(std::shared_ptr<Exchange>, Lane&, bool); \
  template void Session<P>::watch_peer();                                        \
  template void Session<P>::watch_if_pending(const std::shared_ptr<Exchange>&);  \
  template void Session<P>::arm_watch(std::uint64_t);                            \
  template void Session<P>::on_peer_event(sys_error, std::uint64_t);             \
  template void Session<P>::stop_watch();
MESHD_HTTP_SESSION_HANDING_ON(tcp)
MESHD_HTTP_SESSION_HANDING_ON(unix_proto)
#undef MESHD_HTTP_SESSION_HANDING_ON

}  // namespace platform::http::server_internal
