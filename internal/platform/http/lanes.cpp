#include <exception>
#include <memory>

#include "platform/http/server_impl.h"

namespace platform::http {

void Server::Impl::run_exchange(std::shared_ptr<Exchange>& task, const Handler& h) {
  // The task's reference goes on to the connection with the answer, so that
  // nothing here still holds the exchange when the connection wants it back.
  std::shared_ptr<Exchange> ex = std::move(task);
  try {
    h(ex->req, ex->writer);
  } catch (const std::exception& e) {
    ex->handler_failed(e.what());
  } catch (...) {
    ex->handler_failed("unknown exception");
  }
  // What was reserved for an answer on the I/O thread (an admission slot among
  // it) is given back as soon as the answer is made.
  ex->req.inline_state.reset();
  if (!ex->deferred.load()) Exchange::complete(std::move(ex));
}

void Server::Impl::stop_lanes(bool join) {
  for (auto& l : lanes) {
    if (!l->pool) continue;
    if (join) {
      l->pool->stop_and_join();
    } else {
      l->pool->stop();
    }
  }
}

}  // namespace platform::http
