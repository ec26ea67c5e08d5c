// The answer side of a handler: a writer interface that middleware can wrap.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/http/headers.h"

namespace platform::http {

class ResponseWriter;

namespace detail {
// What a deferred answer needs from the server; implemented by the server's writer.
class DeferTarget {
 public:
  virtual ~DeferTarget() = default;
  virtual ResponseWriter& deferred_writer() = 0;
  virtual void finish_deferred() = 0;
};
// Shared by the copies of one Deferred; the last copy finishes the answer.
struct DeferState {
  explicit DeferState(std::shared_ptr<DeferTarget> t) : target(std::move(t)) {}
  ~DeferState();
  DeferState(const DeferState&) = delete;
  DeferState& operator=(const DeferState&) = delete;
  std::shared_ptr<DeferTarget> target;
};
}  // namespace detail

// An answer kept open after its handler returned, so the handler thread is free
// while the request waits (long polls, waits for a peer).
//
// Write the answer through writer(), then call finish() from any thread; the
// server sends it then. Copies share one answer. When the last copy goes away
// without finish(), the answer is finished as it stands (an untouched one is an
// empty 200), just as if a handler had returned. One thread at a time may use
// writer(). A handle outliving its Server does nothing.
class Deferred {
 public:
  Deferred() = default;
  explicit Deferred(std::shared_ptr<detail::DeferState> state) : state_(std::move(state)) {}

  // False for the handle of a writer that cannot defer.
  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // The server's own writer of this exchange (not the middleware wrappers the
  // handler saw, which are gone once it returned). Only for a valid handle.
  ResponseWriter& writer() const;
  // Sends the answer; later calls do nothing.
  void finish() const;

 private:
  std::shared_ptr<detail::DeferState> state_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Answer headers; changes after write_header or the first write are not sent.
  virtual Headers& headers() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  // Appends body bytes, setting status 200 first when no status was set. Returns
  // the count taken (0 once the answer is finished).
  virtual std::size_t write(std::string_view data) = 0;
  // The status set, or 200 while none was.
  virtual int status() const = 0;
  virtual bool wrote_header() const = 0;

  // Keeps the answer open after the handler returns (see Deferred). A wrapper
  // forwards this to the writer it wraps; the default cannot defer and returns
  // an invalid handle.
  [[nodiscard]] virtual Deferred defer() { return Deferred(); }
};

}  // namespace platform::http
