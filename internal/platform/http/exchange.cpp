/*
 * Lets a handler fill in the status and body, at once or later through a deferred handle. A
 * deferred answer is handed over by finish or, failing that, when the shared state behind its
 * handles is destroyed; Exchange::complete ignores the second of the two.
 */
#include "platform/http/exchange.h"

namespace platform::http {

namespace detail {
DeferState::~DeferState() {
  if (target) target->finish_deferred();
}
}  // namespace detail

ResponseWriter& Deferred::writer() const {
  return state_->target->deferred_writer();
}

void Deferred::finish() const {
  if (state_) state_->target->finish_deferred();
}

namespace server_internal {

void ServerWriter::write_header(int status) {
  // The first status stands: after 404, a later 200 changes nothing.
  if (status_ != 0 || ex_.completed.load()) return;
  if (status < 200 || status > 999) {
    log::error("http handler wrote an invalid status", {{"status", status}, {"path", ex_.req.path}});
    status = 500;
  }
  status_ = status;
}

std::size_t ServerWriter::write(std::string_view data) {
  if (ex_.completed.load()) return 0;
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return data.size();
}

Deferred ServerWriter::defer() {
  return ex_.defer();
}

}  // namespace server_internal
}  // namespace platform::http
