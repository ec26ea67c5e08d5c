#include "platform/http/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "platform/http/handoff_pool.h"
#include "platform/http/request_parser.h"
#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using sys_error = boost::system::error_code;

// --- Deferred ---------------------------------------------------------------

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

struct Lane;

namespace server_internal {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long and how much a closing connection keeps reading what the client still
// sends, so that the kernel does not reset the connection under our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;
// Buffers a connection keeps between requests; a larger one, left by a big
// request or answer, is given back.
constexpr std::size_t kKeepBufferBytes = 64 << 10;
// How often a connection with pipelined bytes unread is looked at for a
// client that went away while its request is handled.
constexpr auto kPeerRecheck = std::chrono::milliseconds(100);

std::optional<Clock::time_point> after(Clock::time_point start, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The Date text of the current second, formatted once per second. One per I/O
// thread, used only there.
class DateCache {
 public:
  std::string_view now() {
    std::time_t t = std::time(nullptr);
    if (t != at_) {
      at_ = t;
      text_ = http_date(t);
    }
    return text_;
  }

 private:
  std::time_t at_ = -1;
  std::string text_;
};

void append_status_line(std::string& out, int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{}", status);
  out += ' ';
  if (r.empty() || r == "<unknown-status>") {
    fmt::format_to(std::back_inserter(out), "status code {}", status);
  } else {
    out += r;
  }
  out += "\r\n";
}

// A header value goes out on one line: CR, LF and NUL become spaces.
void append_header_value(std::string& out, std::string_view v) {
  std::size_t from = out.size();
  out += v;
  // Values rarely hold any of them; memchr finds that out fastest.
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size()) &&
      !std::memchr(v.data(), '\0', v.size()))
    return;
  for (std::size_t i = from; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The server's own refusal of a request it could not read, in the node's JSON
// error shape {"error": message}; the messages are fixed texts that need no escaping.
std::string error_answer(int status, std::string_view message, bool close, std::string_view date) {
  const std::string body = fmt::format("{{\"error\":\"{}\"}}\n", message);
  std::string out;
  append_status_line(out, status);
  fmt::format_to(std::back_inserter(out),
                 "Content-Type: application/json; charset=utf-8\r\nDate: {}\r\nContent-Length: {}\r\n", date,
                 body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Names the calling thread for ps, top and perf (at most 15 bytes are kept).
void name_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// --- one request and its buffered answer --------------------------------------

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

void ServerWriter::write_header(int status) {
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

// --- one I/O thread ------------------------------------------------------------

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
  void push_done(std::shared_ptr<Exchange> ex, std::shared_ptr<SessionBase> session) {
    Exchange* raw = ex.get();
    raw->done_session = std::move(session);
    raw->done_self = std::move(ex);
    Exchange* head = done_.load(std::memory_order_relaxed);
    do {
      raw->done_next = head;
    } while (!done_.compare_exchange_weak(head, raw, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Only the first of a list can find the thread parked; the ones after it
    // are taken together with it.
    if (head == nullptr && parked_.load(std::memory_order_seq_cst)) asio::post(io, [] {});
  }

  // The thread's loop: I/O and finished exchanges until the io_context stops.
  void run() {
    while (!io.stopped()) {
      std::size_t n = io.poll();
      n += run_done();
      if (n > 0) continue;
      parked_.store(true, std::memory_order_seq_cst);
      if (done_.load(std::memory_order_seq_cst) == nullptr) io.run_one();
      parked_.store(false, std::memory_order_relaxed);
    }
  }

  // Frees what is still listed without answering (the server is going away).
  void drop_done() {
    Exchange* list = done_.exchange(nullptr, std::memory_order_acquire);
    while (list) {
      Exchange* next = list->done_next;
      list->done_next = nullptr;
      auto session = std::move(list->done_session);
      auto self = std::move(list->done_self);
      list = next;
    }
  }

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
  std::size_t run_done() {
    if (done_.load(std::memory_order_relaxed) == nullptr) return 0;
    Exchange* list = done_.exchange(nullptr, std::memory_order_acquire);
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

  std::atomic<Exchange*> done_{nullptr};
  std::atomic<bool> parked_{false};
  SessionBase* idle_head_ = nullptr;
  SessionBase* idle_tail_ = nullptr;
  std::size_t idle_count_ = 0;
};

// --- a request waiting on its I/O thread ---------------------------------------

// The IoWait of one request (see ServerOptions::start_wait), used only on its
// I/O thread. Its connection holds it until the wait ends; its own callbacks
// hold it weakly. Once ended it holds no asio object, no callback and no
// exchange, so whoever keeps it longer may drop it on any thread, after the
// server is gone too.
class Waiter final : public IoWait, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(asio::io_context& io, std::shared_ptr<Exchange> ex, std::weak_ptr<SessionBase> session, Lane& lane)
      : io_(io), ex_(std::move(ex)), session_(std::move(session)), lane_(lane) {}
  ~Waiter() override { release_fd(); }

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void watch(int fd, bool write, std::function<void()> fn) override {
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

  void alarm(Clock::time_point t, std::function<void()> fn) override {
    if (ended_) return;
    std::uint64_t gen = ++alarm_gen_;
    if (!timer_) timer_.emplace(io_.get_executor());
    alarm_fn_ = std::move(fn);
    timer_->expires_at(t);  // a pending wait ends as aborted, and its gen is stale
    timer_->async_wait([w = weak_from_this(), gen](sys_error) {
      if (auto self = w.lock()) self->on_alarm(gen);
    });
  }

  void resume(bool here) override {
    if (ended_) return;
    auto keep = shared_from_this();  // the connection lets go of it below
    std::shared_ptr<Exchange> ex = std::move(ex_);
    end();
    if (auto s = session_.lock()) s->resume_wait(std::move(ex), lane_, here);
  }

  bool ended() const override { return ended_; }

  // The connection closes (or start_wait declined): the wait ends without
  // running the request, and what the hook kept for it goes with it.
  void drop() {
    if (ended_) return;
    auto keep = shared_from_this();
    std::shared_ptr<Exchange> ex = std::move(ex_);
    end();
    // After the descriptor is released: the state may own (and close) it.
    if (ex) ex->req.inline_state.reset();
  }

 private:
  void queue_wait(std::uint64_t gen) {
    // A hang-up or an error completes the wait as readiness does.
    fd_->async_wait(write_ ? Descriptor::wait_write : Descriptor::wait_read,
                    [w = weak_from_this(), gen](sys_error) {
                      if (auto self = w.lock()) self->on_watch(gen);
                    });
  }

  // Whether the watched descriptor is ready (or failed, or hung up) now.
  bool ready() {
    pollfd p{fd_->native_handle(), static_cast<short>(write_ ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) != 0;  // an error of poll itself: let the caller read
  }

  void on_watch(std::uint64_t gen) {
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

  void on_alarm(std::uint64_t gen) {
    if (ended_ || gen != alarm_gen_) return;
    auto fn = std::move(alarm_fn_);
    alarm_fn_ = nullptr;
    if (fn) fn();
  }

  void release_fd() {
    // Never closed: the descriptor is the caller's.
    if (fd_ && fd_->is_open()) fd_->release();
  }

  // Cancels what is pending (the completions then find ended_), gives back the
  // descriptor and drops the callbacks, which may hold this waiter.
  void end() {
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

  using Descriptor = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  asio::io_context& io_;
  std::shared_ptr<Exchange> ex_;
  std::weak_ptr<SessionBase> session_;
  Lane& lane_;
  bool ended_ = false;
  bool write_ = false;  // what the watch waits for
  std::optional<Descriptor> fd_;
  std::optional<Timer> timer_;
  std::function<void()> watch_fn_;
  std::function<void()> alarm_fn_;
  std::uint64_t watch_gen_ = 0;
  std::uint64_t alarm_gen_ = 0;
};

}  // namespace server_internal

using namespace server_internal;

// --- the server's shared state ------------------------------------------------

// One lane of handler threads; no pool for a lane whose handlers run on the
// I/O thread.
struct Lane {
  HandlerLane spec;
  std::unique_ptr<HandOffPool<std::shared_ptr<Exchange>>> pool;
};

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    int n = std::max(opts.io_threads, 1);
    for (int i = 0; i < n; ++i) {
      auto shard = std::make_unique<Shard>();
      if (opts.max_idle_connections > 0) {
        std::size_t cap = opts.max_idle_connections;
        auto shards_n = static_cast<std::size_t>(n), at = static_cast<std::size_t>(i);
        shard->idle_cap = cap / shards_n + (at < cap % shards_n ? 1 : 0);
      }
      shard->idle_total = &idle_connections;
      shards.push_back(std::move(shard));
    }
    if (opts.lanes.empty()) {
      opts.lanes.push_back(
          HandlerLane{"http-handler", std::max(opts.handler_threads, 1), opts.handler_queue});
    }
    for (const auto& spec : opts.lanes) {
      auto lane = std::make_unique<Lane>();
      lane->spec = spec;
      if (spec.threads > 0) {
        lane->pool = std::make_unique<HandOffPool<std::shared_ptr<Exchange>>>(
            spec.queue, [this](std::shared_ptr<Exchange>& ex) { run_exchange(ex); });
      }
      lanes.push_back(std::move(lane));
    }
  }
  ~Impl();

  struct Acceptor {
    ListenerInfo info;
    std::unique_ptr<tcp::acceptor> tcp_acc;
    std::unique_ptr<unix_proto::acceptor> unix_acc;
    std::unique_ptr<asio::steady_timer> retry;
    std::string unix_path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Status listen_tcp(std::string_view host_port);
  Status listen_unix(const std::string& path);
  Status start();
  Status shutdown(Clock::time_point deadline);
  void close_acceptors();
  template <class Proto>
  void accept_next(Acceptor& a, typename Proto::acceptor& acc);
  void add_session(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
    open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  void remove_session(SessionBase* s) {
    std::shared_ptr<SessionBase> keep;  // released outside the lock
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(s);
      if (it == sessions.end()) return;
      keep = std::move(it->second);
      sessions.erase(it);
      open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
  // Whether a new connection must be closed at once; counts it then.
  bool refuse_connection() {
    if (opts.max_connections == 0 || open_connections.load(std::memory_order_relaxed) < opts.max_connections)
      return false;
    std::uint64_t n = refused_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first one, then one line per thousand, so a flood does not flood the log.
    if (n == 1 || n % 1000 == 0) {
      log::warn(
          "http connection refused: too many open connections",
          {{"max_connections", static_cast<std::uint64_t>(opts.max_connections)}, {"refused_total", n}});
    }
    return true;
  }
  // Whether inline_ready claims the request for the I/O thread; a failing hook
  // claims nothing and sends the request on to its lane.
  bool claim_inline(Request& r) {
    bool claimed = false;
    try {
      claimed = opts.inline_ready(r);
    } catch (const std::exception& e) {
      log::error("http inline check failed", {{"error", e.what()}, {"path", r.path}});
    } catch (...) {
      log::error("http inline check failed", {{"error", "unknown exception"}, {"path", r.path}});
    }
    if (!claimed) r.inline_state.reset();
    return claimed;
  }
  // Whether start_wait began a wait for the request; a failing hook began none.
  bool begin_wait(Request& r, const std::shared_ptr<IoWait>& wait) {
    try {
      return opts.start_wait(r, wait);
    } catch (const std::exception& e) {
      log::error("http wait start failed", {{"error", e.what()}, {"path", r.path}});
    } catch (...) {
      log::error("http wait start failed", {{"error", "unknown exception"}, {"path", r.path}});
    }
    return false;
  }
  Lane& lane_for(const Request& r) {
    std::size_t i = opts.lane_of ? opts.lane_of(r) : 0;
    return *lanes[std::min(i, lanes.size() - 1)];
  }
  // Runs the handler (or another one) on the calling thread; the answer goes
  // to the connection unless the handler deferred it.
  void run_exchange(std::shared_ptr<Exchange>& task, const Handler& h);
  bool is_worker() const {
    return std::any_of(lanes.begin(), lanes.end(),
                       [](const auto& l) { return l->pool && l->pool->is_worker(); });
  }
  std::vector<std::shared_ptr<SessionBase>> session_list() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    out.reserve(sessions.size());
    for (auto& [_, s] : sessions) out.push_back(s);
    return out;
  }
  void run_exchange(std::shared_ptr<Exchange>& task) { run_exchange(task, handler); }
  // The I/O thread of the next connection: round robin.
  Shard& next_shard() { return *shards[shard_turn.fetch_add(1, std::memory_order_relaxed) % shards.size()]; }
  asio::io_context& main_io() { return shards.front()->io; }
  void stop_io();
  void stop_lanes(bool join);

  ServerOptions opts;
  Handler handler;
  // Before the lanes, so that they go after them: handlers hand answers to shards.
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> shard_turn{0};
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> idle_connections{0};
  std::atomic<std::uint64_t> refused_connections{0};
  std::atomic<std::uint64_t> lane_full{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> sessions;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> shutting_down{false};
  std::stop_source stop;

  std::mutex shutdown_mu;  // one shut-down at a time
  std::optional<Status> shutdown_result;
};

namespace server_internal {

// --- one connection -----------------------------------------------------------

template <class Proto>
class Session final : public SessionBase {
 public:
  using Socket = typename Proto::socket::template rebind_executor<asio::io_context::executor_type>::other;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  Session(Server::Impl& srv, Shard& shard, Socket sock, std::string local)
      : srv_(srv),
        shard_(shard),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        accepted_at_(Clock::now()),
        peer_timer_(sock_.get_executor()),
        local_(std::move(local)) {}

  void start() override {
    asio::post(sock_.get_executor(), [self = self()] { self->open(); });
  }

  void on_shutdown(std::function<void()> done) override {
    asio::post(sock_.get_executor(), [self = self(), done = std::move(done)] {
      if (self->state_ == State::Idle) self->close();
      done();
    });
  }

  void force_close() override {
    asio::post(sock_.get_executor(), [self = self()] { self->close(); });
  }

  void deliver(std::shared_ptr<Exchange> ex) override { shard_.push_done(std::move(ex), shared_from_this()); }

  void close_idle() override {
    if (state_ == State::Idle) close();
  }

  void resume_wait(std::shared_ptr<Exchange> ex, Lane& lane, bool here) override {
    if (state_ == State::Closed || ex != current_) return;
    waiting_.reset();
    if (here) {
      srv_.run_exchange(ex);
      watch_if_pending(ex);
      return;
    }
    to_lane(ex, lane);
  }

  void on_exchange_done(std::shared_ptr<Exchange> ex) override {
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

  static std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
  }

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing, Closed };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void open() {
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
  void arm(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    if (!deadline) return;
    if (timer_pending_ && timer_at_ <= *deadline) return;
    schedule(*deadline);
  }

  void schedule(Clock::time_point at) {
    timer_pending_ = true;
    timer_at_ = at;
    std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);  // a wait still pending ends as aborted
    timer_.async_wait([self = self(), gen](sys_error ec) { self->on_timer(ec, gen); });
  }

  void on_timer(sys_error ec, std::uint64_t gen) {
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

  void await_request() {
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

  void begin_read(Clock::time_point start) {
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
  void pump() {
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
  bool on_header() {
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
  void start_read() {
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

  void on_read(sys_error ec, std::size_t n) {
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

  void on_read_error(sys_error ec) {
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
  void reject(int status, std::string_view text) {
    fully_read_ = false;
    parser_.reset();
    ex_.reset();
    out_ = error_answer(status, text, true, shard_.date.now());
    parts_[0] = asio::buffer(out_);
    parts_[1] = parts_[2] = asio::const_buffer();
    start_write(true);
  }

  void dispatch() {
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
  bool try_wait(const std::shared_ptr<Exchange>& ex, Lane& lane) {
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
  void to_lane(std::shared_ptr<Exchange>& ex, Lane& lane) {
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

  // While a request is handled off this thread (or deferred), a client that
  // goes away stops its work. The socket is watched for a hang-up without
  // reading it: pipelined bytes stay in place for the next request.
  void watch_peer() {
    if (watching_ || !current_ || state_ != State::Handling) return;
    watching_ = true;
    arm_watch(++watch_gen_);
  }

  void watch_if_pending(const std::shared_ptr<Exchange>& ex) {
    if (ex && ex == current_ && !ex->completed.load()) watch_peer();
  }

  void arm_watch(std::uint64_t gen) {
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

  void on_peer_event(sys_error ec, std::uint64_t gen) {
    if (ec || gen != watch_gen_ || !watching_ || state_ != State::Handling) return;
    arm_watch(gen);
  }

  void stop_watch() {
    if (!watching_) return;
    watching_ = false;
    ++watch_gen_;
    peer_timer_.cancel();
    // The wait is the only operation pending on the socket while a request is handled.
    sys_error ig;
    sock_.cancel(ig);
  }

  // Sends parts_ (the caller keeps what they point to alive).
  void start_write(bool close_after) {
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

  void on_written() {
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
  void finish_close() {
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

  void linger() {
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

  void close() {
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

  Server::Impl& srv_;
  Shard& shard_;
  Socket sock_;
  Timer timer_;
  std::optional<Clock::time_point> deadline_;
  bool timer_pending_ = false;
  Clock::time_point timer_at_{};
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buf_;
  std::shared_ptr<Exchange> ex_;  // the request being read
  std::optional<RequestParser> parser_;
  bool header_done_ = false;
  std::optional<Clock::time_point> body_deadline_;
  State state_ = State::Idle;
  bool first_request_ = true;
  bool fully_read_ = true;
  bool close_after_ = false;
  Clock::time_point accepted_at_;
  std::shared_ptr<Exchange> current_;
  std::shared_ptr<Waiter> waiting_;    // the wait current_ is in, if any
  bool watching_ = false;              // for the peer going away while current_ is handled
  std::uint64_t watch_gen_ = 0;
  Timer peer_timer_;
  std::shared_ptr<Exchange> sending_;  // owns what parts_ points into
  std::shared_ptr<Exchange> spare_;    // the last one, for the next request
  std::array<asio::const_buffer, 3> parts_{};
  std::string out_;
  std::array<char, 8192> scratch_{};
  std::size_t lingered_ = 0;
  PeerAddress remote_;
  std::string local_;
};

// "host:port", "[v6]:port", ":port".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') {
      return fail(ErrorCode::InvalidArgument, "missing port in address");
    }
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "missing port in address");
  if (hp.find(':') != colon) return fail(ErrorCode::InvalidArgument, "too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace server_internal

// --- Impl ---------------------------------------------------------------------

Status Server::Impl::listen_tcp(std::string_view host_port) {
  auto hp = split_host_port(host_port);
  if (!hp) return fail(hp.error().wrap(fmt::format("listen tcp {}", host_port)));
  auto& [host, port] = *hp;
  if (port.empty())
    return fail(ErrorCode::InvalidArgument, fmt::format("listen tcp {}: missing port", host_port));
  try {
    tcp::resolver resolver(main_io());
    sys_error ec;
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail(ErrorCode::Io,
                  fmt::format("listen tcp {}: {}", host_port, ec ? ec.message() : "no address"));
    }
    // For a name, prefer IPv4 as the usual resolver order does; for no host, the
    // IPv6 wildcard that also takes IPv4.
    std::vector<tcp::endpoint> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    const bool no_host = host.empty();  // a structured binding is not captured before clang 16
    std::stable_sort(eps.begin(), eps.end(), [&](const tcp::endpoint& a, const tcp::endpoint& b) {
      return no_host ? (a.address().is_v6() && !b.address().is_v6())
                     : (a.address().is_v4() && !b.address().is_v4());
    });
    std::string last_error;
    for (const auto& ep : eps) {
      auto acc = std::make_unique<tcp::acceptor>(main_io());
      acc->open(ep.protocol(), ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
      acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec.message();
        continue;
      }
      auto a = std::make_unique<Acceptor>();
      a->info.network = "tcp";
      a->info.address = Session<tcp>::endpoint_text(acc->local_endpoint());
      a->tcp_acc = std::move(acc);
      a->retry = std::make_unique<asio::steady_timer>(main_io());
      std::lock_guard lock(mu);
      if (shutting_down.load()) return fail(ErrorCode::Unavailable, "listen: server is shutting down");
      acceptors.push_back(std::move(a));
      if (started) accept_next<tcp>(*acceptors.back(), *acceptors.back()->tcp_acc);
      return {};
    }
    return fail(ErrorCode::Io, fmt::format("listen tcp {}: {}", host_port, last_error));
  } catch (const std::exception& e) {
    return fail(ErrorCode::Io, fmt::format("listen tcp {}: {}", host_port, e.what()));
  }
}

Status Server::Impl::listen_unix(const std::string& path) {
  if (path.empty()) return fail(ErrorCode::InvalidArgument, "listen unix: empty socket path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(ErrorCode::AlreadyExists,
                  fmt::format("listen unix {}: a file that is not a socket is in the way", path));
    }
    ::unlink(path.c_str());  // a stale socket; if it stays, bind says so
  }
  try {
    auto acc = std::make_unique<unix_proto::acceptor>(main_io());
    sys_error ec;
    unix_proto::endpoint ep(path);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorCode::Io, fmt::format("listen unix {}: {}", path, ec.message()));
    if (::chmod(path.c_str(), 0660) != 0) {
      int err = errno;
      acc->close(ec);
      ::unlink(path.c_str());
      return fail(ErrorCode::Io, fmt::format("listen unix {}: chmod: {}", path, std::strerror(err)));
    }
    auto a = std::make_unique<Acceptor>();
    if (::lstat(path.c_str(), &st) == 0) {
      a->dev = st.st_dev;
      a->ino = st.st_ino;
    }
    a->info.network = "unix";
    a->info.address = path;
    a->unix_path = path;
    a->unix_acc = std::move(acc);
    a->retry = std::make_unique<asio::steady_timer>(main_io());
    std::lock_guard lock(mu);
    if (shutting_down.load()) return fail(ErrorCode::Unavailable, "listen: server is shutting down");
    acceptors.push_back(std::move(a));
    if (started) accept_next<unix_proto>(*acceptors.back(), *acceptors.back()->unix_acc);
    return {};
  } catch (const std::exception& e) {
    return fail(ErrorCode::Io, fmt::format("listen unix {}: {}", path, e.what()));
  }
}

template <class Proto>
void Server::Impl::accept_next(Acceptor& a, typename Proto::acceptor& acc) {
  Shard& shard = next_shard();
  acc.async_accept(shard.io.get_executor(),
                   [this, &a, &acc, &shard](sys_error ec, typename Session<Proto>::Socket sock) {
                     if (ec == asio::error::operation_aborted || !acc.is_open()) return;
                     if (ec) {
                       // Out of descriptors and the like: back off a little instead of spinning.
                       log::warn("http accept failed", {{"addr", a.info.address}, {"error", ec.message()}});
                       a.retry->expires_after(std::chrono::milliseconds(50));
                       a.retry->async_wait([this, &a, &acc](sys_error tec) {
                         if (!tec && acc.is_open()) accept_next<Proto>(a, acc);
                       });
                       return;
                     }
                     if (shutting_down.load()) {
                       sys_error ig;
                       sock.close(ig);
                       return;
                     }
                     if (refuse_connection()) {
                       sys_error ig;
                       sock.close(ig);
                       accept_next<Proto>(a, acc);
                       return;
                     }
                     auto s = std::make_shared<Session<Proto>>(*this, shard, std::move(sock), a.info.address);
                     add_session(s);
                     s->start();
                     accept_next<Proto>(a, acc);
                   });
}

Status Server::Impl::start() {
  std::lock_guard lock(mu);
  if (started) return fail(ErrorCode::Conflict, "http server already started");
  if (shutting_down.load()) return fail(ErrorCode::Unavailable, "http server is shut down");
  started = true;
  for (auto& l : lanes) {
    if (l->pool) l->pool->start(l->spec.threads, l->spec.name.c_str(), opts.handler_stack_bytes);
  }
  for (auto& s : shards) s->guard.emplace(s->io.get_executor());
  for (auto& a : acceptors) {
    if (a->tcp_acc) accept_next<tcp>(*a, *a->tcp_acc);
    if (a->unix_acc) accept_next<unix_proto>(*a, *a->unix_acc);
  }
  for (std::size_t i = 0; i < shards.size(); ++i) {
    shards[i]->thread = std::thread([&shard = *shards[i], i] {
      name_thread(fmt::format("http-io-{}", i));
      for (;;) {
        try {
          shard.run();
          return;
        } catch (const std::exception& e) {
          log::error("http io thread caught an exception", {{"error", e.what()}});
        }
      }
    });
  }
  return {};
}

void Server::Impl::close_acceptors() {
  std::lock_guard lock(mu);
  for (auto& a : acceptors) {
    sys_error ig;
    if (a->tcp_acc) a->tcp_acc->close(ig);
    if (a->unix_acc) a->unix_acc->close(ig);
    if (a->retry) a->retry->cancel();
    if (!a->unix_path.empty()) {
      // Remove the socket file only while it is still the one we made.
      struct stat st {};
      if (::lstat(a->unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == a->dev &&
          st.st_ino == a->ino) {
        ::unlink(a->unix_path.c_str());
      }
      a->unix_path.clear();
    }
  }
}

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

Status Server::Impl::shutdown(Clock::time_point deadline) {
  std::lock_guard once(shutdown_mu);
  if (shutdown_result) return *shutdown_result;
  shutting_down.store(true);
  stop.request_stop();

  bool was_started;
  {
    std::lock_guard lock(mu);
    was_started = started;
  }
  if (!was_started) {
    close_acceptors();
    shutdown_result = Status{};
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
    return *shutdown_result;
  }

  // Acceptors belong to the I/O threads; close them there and wait for it.
  {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(main_io(), [this, &closed] {
      close_acceptors();
      closed.set_value();
    });
    done.wait();
  }
  // Idle connections close now, before the deadline counts: a server with
  // nothing in flight shuts down cleanly even with no time given.
  {
    auto list = session_list();
    auto left = std::make_shared<std::atomic<std::size_t>>(list.size());
    auto all_seen = std::make_shared<std::promise<void>>();
    auto seen = all_seen->get_future();
    if (list.empty()) all_seen->set_value();
    for (auto& s : list) {
      s->on_shutdown([left, all_seen] {
        if (left->fetch_sub(1) == 1) all_seen->set_value();
      });
    }
    seen.wait();
  }

  Status result;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [this] { return sessions.empty(); })) {
      std::size_t left = sessions.size();
      lock.unlock();
      result =
          fail(ErrorCode::Timeout,
               fmt::format("http server shutdown: deadline passed with {} connection(s) still active", left));
      for (auto& s : session_list()) s->force_close();
      lock.lock();
      // Closing is quick work on the I/O threads; the wait is for them to run it.
      cv.wait(lock, [this] { return sessions.empty(); });
    }
  }

  // A handler past the deadline may never return, and a handler that called this
  // cannot wait for itself: then the destructor joins the pool.
  if (result && !is_worker()) {
    stop_lanes(true);
  } else {
    stop_lanes(false);
  }
  stop_io();

  shutdown_result = result;
  std::lock_guard lock(mu);
  stopped = true;
  cv.notify_all();
  return result;
}

void Server::Impl::stop_io() {
  for (auto& s : shards) {
    s->guard.reset();
    s->io.stop();
  }
  for (auto& s : shards) {
    if (s->thread.joinable()) s->thread.join();
  }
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

Server::Impl::~Impl() {
  shutdown(Clock::now());
  stop_lanes(true);
  stop_io();
  close_acceptors();
  {
    std::lock_guard lock(mu);
    sessions.clear();
    acceptors.clear();
  }
  // Destroys the handlers still queued and the sessions they hold, before the
  // members those sessions refer to.
  for (auto& s : shards) s->drop_done();
  shards.clear();
}

// --- Server ---------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

Status Server::listen_tcp(std::string_view host_port) {
  return impl_->listen_tcp(host_port);
}
Status Server::listen_unix(const std::string& path) {
  return impl_->listen_unix(path);
}

std::vector<ListenerInfo> Server::listeners() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ListenerInfo> out;
  for (const auto& a : impl_->acceptors) out.push_back(a->info);
  return out;
}

Status Server::start() {
  return impl_->start();
}

Status Server::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
  return {};
}

Status Server::serve() {
  if (auto st = start(); !st) return st;
  return wait();
}

Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

Status Server::shutdown(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  return impl_->shutdown(timeout > std::chrono::nanoseconds::zero()
                             ? now + std::chrono::duration_cast<Clock::duration>(timeout)
                             : now);
}

std::stop_token Server::stop_token() const {
  return impl_->stop.get_token();
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t Server::idle_connection_count() const {
  return impl_->idle_connections.load(std::memory_order_relaxed);
}

std::uint64_t Server::refused_connection_count() const {
  return impl_->refused_connections.load(std::memory_order_relaxed);
}

std::uint64_t Server::lane_full_count() const {
  return impl_->lane_full.load(std::memory_order_relaxed);
}

}  // namespace platform::http
