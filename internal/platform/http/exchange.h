// One request and its buffered answer: the writer a handler sees, the
// exchange that carries both between the I/O thread and a handler thread, and
// the connection's side of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <iterator>

#include "platform/http/answer_text.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/log/log.h"

namespace platform::http {

struct Lane;

namespace server_internal {

// Buffers a connection keeps between requests; a larger one, left by a big
// request or answer, is given back.
constexpr std::size_t kKeepBufferBytes = 64 << 10;

class Exchange;
class SessionBase;

class ServerWriter final : public ResponseWriter {
 public:
  explicit ServerWriter(Exchange& ex) : ex_(ex) {}

  Headers& headers() override { return headers_; }
  void write_header(int status) override;
  std::size_t write(std::string_view data) override;
  int status() const override { return status_ != 0 ? status_ : 200; }
  bool wrote_header() const override { return status_ != 0; }
  Deferred defer() override;

  Headers headers_;
  int status_ = 0;
  std::string body_;

 private:
  Exchange& ex_;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  // Shutdown began: close now when idle, otherwise after the answer in progress;
  // done runs once that is settled.
  virtual void on_shutdown(std::function<void()> done) = 0;
  virtual void force_close() = 0;
  // The handler is done with ex (from any thread).
  virtual void deliver(std::shared_ptr<Exchange> ex) = 0;
  // On the connection's own I/O thread: the answer of ex is ready to go.
  virtual void on_exchange_done(std::shared_ptr<Exchange> ex) = 0;
  // On the connection's own I/O thread: the connection is closed now, because
  // too many kept-alive connections wait.
  virtual void close_idle() = 0;
  // On the connection's own I/O thread: the wait of ex ended by resume; it
  // runs here or goes to lane.
  virtual void resume_wait(std::shared_ptr<Exchange> ex, Lane& lane, bool here) = 0;

  // Its place in its I/O thread's list of idle connections (oldest first).
  SessionBase* idle_prev = nullptr;
  SessionBase* idle_next = nullptr;
  bool idle_listed = false;
};

class Exchange final : public detail::DeferTarget, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange() : writer(*this) {
    req.headers.reserve(16);
    writer.headers_.reserve(32);
  }

  // Ready for the next request of the connection; buffers keep their room
  // unless a big request or answer left them large.
  void reset() {
    auto clear = [](std::string& s) {
      if (s.capacity() > kKeepBufferBytes) {
        std::string().swap(s);
      } else {
        s.clear();
      }
    };
    Request& r = req;
    r.method.clear();
    r.target.clear();
    r.path.clear();
    r.decoded_path.clear();
    r.raw_query.clear();
    r.query.clear();
    r.headers.clear();
    clear(r.body);
    r.body_declared = false;
    r.body_too_large = false;
    r.version_major = 1;
    r.version_minor = 1;
    r.stop = {};
    stop_src = std::stop_source(std::nostopstate);
    writer.headers_.clear();
    writer.status_ = 0;
    // The body buffer goes back to the writer, so the next handler appends
    // into room that is already there.
    writer.body_.swap(body);
    clear(writer.body_);
    clear(body);
    session.reset();
    head = false;
    keep_alive = true;
    http10 = false;
    abort = false;
    deferred.store(false, std::memory_order_relaxed);
    completed.store(false, std::memory_order_relaxed);
    defer_state.reset();
    clear(head_bytes);
    head_length.clear();
    no_body = false;
    has_date = false;
    wants_close = false;
  }

  ResponseWriter& deferred_writer() override { return writer; }
  void finish_deferred() override { complete(); }

  // A stop token of its own for the request about to be handled; on the I/O
  // thread, before the request leaves it.
  void arm_stop() {
    stop_src = std::stop_source();
    req.stop = stop_src.get_token();
  }
  // The request's work is no longer wanted (on the I/O thread).
  void request_stop() { stop_src.request_stop(); }

  // Hands the answer to the connection, once.
  void complete() { complete(shared_from_this()); }
  // The same, passing on the caller's reference.
  static void complete(std::shared_ptr<Exchange> self) {
    if (self->completed.exchange(true)) return;
    self->prepare();
    if (auto s = self->session.lock()) s->deliver(std::move(self));
  }

  void handler_failed(std::string_view what) {
    log::error("http handler failed", {{"error", what}, {"method", req.method}, {"path", req.path}});
    if (deferred.load()) return;  // its handle decides the answer
    if (writer.wrote_header()) {
      // Half an answer is no answer: drop the connection rather than send it as whole.
      abort = true;
      return;
    }
    writer.headers_.del("Content-Encoding");
    writer.headers_.set("Content-Type", "text/plain; charset=utf-8");
    writer.status_ = 500;
    writer.body_ = "Internal Server Error\n";
  }

  Deferred defer() {
    deferred.store(true);
    std::lock_guard lock(defer_mu);
    if (auto s = defer_state.lock()) return Deferred(std::move(s));
    auto s = std::make_shared<detail::DeferState>(shared_from_this());
    defer_state = s;
    return Deferred(std::move(s));
  }

  // Turns the finished answer into wire bytes: the status line and the
  // handler's headers in head, the body in body. It runs on the thread that
  // finished the answer, which made the header strings, so that they are freed
  // where they were allocated (memory freed on another thread does not come
  // back to the allocating thread's cache). What depends on the connection
  // (Date, the length, Connection) is left to finish_head.
  void prepare() {
    int status = writer.status();
    no_body = status < 200 || status == 204 || status == 304;
    std::size_t header_bytes = 64;
    for (const auto& f : writer.headers_) header_bytes += f.name.size() + f.value.size() + 4;
    head_bytes.clear();
    head_bytes.reserve(header_bytes);
    append_status_line(head_bytes, status);
    std::string_view handler_length;
    for (const auto& f : writer.headers_) {
      if (!valid_header_name(f.name)) continue;
      // Framing is the server's business.
      switch (f.name.size()) {
        case 14:
          if (iequals(f.name, "Content-Length")) {
            if (handler_length.empty()) handler_length = f.value;
            continue;
          }
          break;
        case 17:
          if (iequals(f.name, "Transfer-Encoding")) continue;
          break;
        case 10:
          if (iequals(f.name, "Connection")) {
            if (has_token(f.value, "close")) wants_close = true;
            continue;
          }
          break;
        case 4:
          if (iequals(f.name, "Date")) has_date = true;
          break;
        default:
          break;
      }
      head_bytes += f.name;
      head_bytes += ": ";
      append_header_value(head_bytes, f.value);
      head_bytes += "\r\n";
    }
    // HEAD without a body: the length the handler says a GET would have.
    if (head && writer.body_.empty() && all_digits(handler_length)) head_length.assign(handler_length);
    body.swap(writer.body_);
    writer.body_.clear();
    writer.headers_.clear();
  }

  // What follows the handler's headers: Date, framing, the empty line.
  void finish_head(std::string& out, bool close, DateCache& date) const {
    if (!has_date) {
      out += "Date: ";
      out += date.now();
      out += "\r\n";
    }
    if (!no_body) {
      if (!head || !body.empty()) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
      } else if (!head_length.empty()) {
        out += "Content-Length: ";
        out += head_length;
        out += "\r\n";
      }
    }
    if (close) {
      out += "Connection: close\r\n";
    } else if (http10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }

  bool sends_body() const { return !head && !no_body && !body.empty(); }

  Request req;
  ServerWriter writer;
  std::weak_ptr<SessionBase> session;
  bool head = false;
  bool keep_alive = true;
  bool http10 = false;
  bool abort = false;
  std::atomic<bool> deferred{false};
  std::atomic<bool> completed{false};
  std::mutex defer_mu;
  std::weak_ptr<detail::DeferState> defer_state;
  // Whose token req.stop is; used only on the connection's I/O thread.
  std::stop_source stop_src{std::nostopstate};

  // The answer as prepare() left it.
  std::string head_bytes;
  std::string body;
  std::string head_length;
  bool no_body = false;
  bool has_date = false;
  bool wants_close = false;  // the handler said "Connection: close"

  // While it waits in its I/O thread's list of finished exchanges.
  Exchange* done_next = nullptr;
  std::shared_ptr<Exchange> done_self;
  std::shared_ptr<SessionBase> done_session;
};

}  // namespace server_internal
}  // namespace platform::http
