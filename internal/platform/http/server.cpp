#include "platform/http/server.h"

#include <fmt/format.h>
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
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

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

namespace server_internal {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long and how much a closing connection keeps reading what the client still
// sends, so that the kernel does not reset the connection under our last answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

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

std::string reason_phrase(int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(r);
}

// A header value goes out on one line: CR, LF and NUL become spaces.
void append_header_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A short plain-text answer of the server itself.
std::string plain_answer(int status, std::string_view text, bool close) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\nContent-Length: {}\r\n",
      status, reason_phrase(status), http_date(std::time(nullptr)), text.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}

// --- handler pool -----------------------------------------------------------

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}
  ~HandlerPool() { stop_and_join(); }

  void start(int threads) {
    for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { run(); });
  }

  bool try_submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= bound_) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }

  // No new tasks from here on; workers finish what is queued.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  bool is_worker(std::thread::id id) const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [id](const std::thread& w) { return w.get_id() == id; });
  }

  void stop_and_join() {
    stop();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
    std::lock_guard lock(mu_);
    queue_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class SessionBase;

// --- one request and its buffered answer --------------------------------------

class Exchange;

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
};

class Exchange final : public detail::DeferTarget, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange() : writer(*this) {}

  ResponseWriter& deferred_writer() override { return writer; }
  void finish_deferred() override { complete(); }

  // Hands the answer to the connection, once.
  void complete() {
    if (completed.exchange(true)) return;
    if (auto s = session.lock()) s->deliver(shared_from_this());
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

  // Whether the handler asked for the connection to close.
  bool handler_wants_close() const {
    for (const auto& f : writer.headers_) {
      if (iequals(f.name, "Connection") && has_token(f.value, "close")) return true;
    }
    return false;
  }

  // The bytes of the answer: status line, headers, body.
  std::string serialize(bool close) const {
    int status = writer.status();
    bool no_body = status < 200 || status == 204 || status == 304;
    std::string out;
    out.reserve(256 + writer.body_.size());
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    std::string_view handler_length;
    bool has_date = false;
    for (const auto& f : writer.headers_) {
      if (!valid_header_name(f.name)) continue;
      // Framing is the server's business.
      if (iequals(f.name, "Content-Length")) {
        if (handler_length.empty()) handler_length = f.value;
        continue;
      }
      if (iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection")) continue;
      if (iequals(f.name, "Date")) has_date = true;
      out += f.name;
      out += ": ";
      append_header_value(out, f.value);
      out += "\r\n";
    }
    if (!has_date) {
      out += "Date: ";
      out += http_date(std::time(nullptr));
      out += "\r\n";
    }
    if (!no_body) {
      if (!head || !writer.body_.empty()) {
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", writer.body_.size());
      } else if (all_digits(handler_length)) {
        // HEAD without a body: the length the handler says a GET would have.
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", handler_length);
      }
    }
    if (close) {
      out += "Connection: close\r\n";
    } else if (http10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!head && !no_body) out += writer.body_;
    return out;
  }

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

}  // namespace server_internal

using namespace server_internal;

// --- the server's shared state ------------------------------------------------

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        pool(opts.handler_queue),
        io(std::make_unique<asio::io_context>()) {}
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
  }
  void remove_session(SessionBase* s) {
    std::shared_ptr<SessionBase> keep;  // released outside the lock
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(s);
      if (it == sessions.end()) return;
      keep = std::move(it->second);
      sessions.erase(it);
    }
    cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> session_list() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    out.reserve(sessions.size());
    for (auto& [_, s] : sessions) out.push_back(s);
    return out;
  }
  void run_exchange(const std::shared_ptr<Exchange>& ex);

  ServerOptions opts;
  Handler handler;
  HandlerPool pool;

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

  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
};

namespace server_internal {

// --- one connection -----------------------------------------------------------

template <class Proto>
class Session final : public SessionBase {
 public:
  using Socket = typename Proto::socket;

  Session(Server::Impl& srv, Socket sock, std::string local)
      : srv_(srv),
        strand_(sock.get_executor()),
        sock_(std::move(sock)),
        timer_(strand_),
        accepted_at_(Clock::now()),
        local_(std::move(local)) {}

  void start() override {
    if constexpr (std::is_same_v<Proto, tcp>) {
      sys_error ec;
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
    asio::dispatch(strand_, [self = self()] { self->await_request(); });
  }

  void on_shutdown(std::function<void()> done) override {
    asio::post(strand_, [self = self(), done = std::move(done)] {
      if (self->state_ == State::Idle) self->close();
      done();
    });
  }

  void force_close() override {
    asio::post(strand_, [self = self()] { self->close(); });
  }

  void deliver(std::shared_ptr<Exchange> ex) override {
    asio::post(strand_, [self = self(), ex = std::move(ex)] { self->on_exchange_done(ex); });
  }

  static std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
  }

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing, Closed };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // The timer closes the connection at the deadline; none disarms it.
  void arm(std::optional<Clock::time_point> deadline) {
    ++timer_gen_;
    timer_.cancel();
    if (!deadline) return;
    timer_.expires_at(*deadline);
    timer_.async_wait([self = self(), gen = timer_gen_](sys_error ec) {
      if (ec || gen != self->timer_gen_ || self->state_ == State::Closed) return;
      self->timed_out_ = true;
      self->close();
    });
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
    if (first_request_) {
      arm(earliest(after(accepted_at_, srv_.opts.read_header_timeout),
                   after(accepted_at_, srv_.opts.read_timeout)));
    } else {
      arm(after(Clock::now(), srv_.opts.idle_timeout));
    }
    sock_.async_wait(Socket::wait_read, [self = self()](sys_error ec) {
      if (self->state_ == State::Closed) return;
      if (ec) {
        self->close();
        return;
      }
      self->begin_read(self->first_request_ ? self->accepted_at_ : Clock::now());
    });
  }

  void begin_read(Clock::time_point start) {
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(srv_.opts.max_body_bytes);
    arm(earliest(after(start, srv_.opts.read_header_timeout), after(start, srv_.opts.read_timeout)));
    body_deadline_ = after(start, srv_.opts.read_timeout);
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = self()](sys_error ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(sys_error ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      on_read_error(ec);
      return;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    arm(body_deadline_);
    auto expect = parser_->get()[bhttp::field::expect];
    if (iequals(expect, "100-continue")) {
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = self()](sys_error wec, std::size_t) {
                          if (self->state_ == State::Closed) return;
                          if (wec) {
                            self->close();
                            return;
                          }
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(sock_, buf_, *parser_, [self = self()](sys_error ec, std::size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) {
        self->on_read_error(ec);
        return;
      }
      self->dispatch();
    });
  }

  void on_read_error(sys_error ec) {
    if (timed_out_) {
      close();
      return;
    }
    if (ec == bhttp::error::header_limit) {
      reject(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      reject(413, "413 Request Entity Too Large");
    } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      close();  // the client went away
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      reject(400, "400 Bad Request");
    } else {
      close();
    }
  }

  // An answer of the server itself to a request it will not hand on; the
  // connection closes after it.
  void reject(int status, std::string_view text) {
    fully_read_ = false;
    out_ = plain_answer(status, text, true);
    start_write(true);
  }

  void dispatch() {
    state_ = State::Handling;
    arm(std::nullopt);
    auto ex = std::make_shared<Exchange>();
    ex->session = weak_from_this();
    Request& r = ex->req;
    {
      const auto& h = parser_->get();
      r.method = std::string(h.method_string());
      r.target = std::string(h.target());
      r.version_major = static_cast<int>(h.version() / 10);
      r.version_minor = static_cast<int>(h.version() % 10);
      r.body_declared = parser_->content_length().has_value() || parser_->chunked();
      for (const auto& f : h) r.headers.add(f.name_string(), f.value());
      ex->head = h.method() == bhttp::verb::head;
      ex->keep_alive = srv_.opts.keep_alive && h.keep_alive();
      ex->http10 = h.version() == 10;
    }
    if (!parse_target(r)) {
      reject(400, "400 Bad Request");
      return;
    }
    r.body = std::move(parser_->get().body());
    parser_.reset();
    r.remote = remote_;
    r.local_address = local_;
    r.received_at = Clock::now();
    current_ = ex;
    bool queued = srv_.pool.try_submit([&srv = srv_, ex] { srv.run_exchange(ex); });
    if (!queued) {
      ex->writer.headers_.set("Content-Type", "text/plain; charset=utf-8");
      ex->writer.status_ = 503;
      ex->writer.body_ = "server busy\n";
      ex->completed.store(true);
      on_exchange_done(ex);
    }
  }

  void on_exchange_done(const std::shared_ptr<Exchange>& ex) {
    if (state_ == State::Closed || ex != current_) return;
    current_.reset();
    if (ex->abort) {
      close();
      return;
    }
    bool close_after = !ex->keep_alive || srv_.shutting_down.load() || ex->handler_wants_close();
    out_ = ex->serialize(close_after);
    start_write(close_after);
  }

  void start_write(bool close_after) {
    state_ = State::Writing;
    close_after_ = close_after;
    arm(after(Clock::now(), srv_.opts.write_timeout));
    asio::async_write(sock_, asio::buffer(out_), [self = self()](sys_error ec, std::size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) {
        self->close();
        return;
      }
      self->out_.clear();
      if (self->close_after_) {
        self->finish_close();
        return;
      }
      self->first_request_ = false;
      self->await_request();
    });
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
    ++timer_gen_;
    timer_.cancel();
    sys_error ig;
    sock_.shutdown(Socket::shutdown_both, ig);
    sock_.close(ig);
    current_.reset();
    parser_.reset();
    srv_.remove_session(this);
  }

  Server::Impl& srv_;
  typename Socket::executor_type strand_;
  Socket sock_;
  asio::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<Clock::time_point> body_deadline_;
  State state_ = State::Idle;
  bool first_request_ = true;
  bool fully_read_ = true;
  bool close_after_ = false;
  Clock::time_point accepted_at_;
  std::shared_ptr<Exchange> current_;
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
    tcp::resolver resolver(*io);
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
    std::stable_sort(eps.begin(), eps.end(), [&](const tcp::endpoint& a, const tcp::endpoint& b) {
      return host.empty() ? (a.address().is_v6() && !b.address().is_v6())
                          : (a.address().is_v4() && !b.address().is_v4());
    });
    std::string last_error;
    for (const auto& ep : eps) {
      auto acc = std::make_unique<tcp::acceptor>(*io);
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
      a->retry = std::make_unique<asio::steady_timer>(*io);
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
    auto acc = std::make_unique<unix_proto::acceptor>(*io);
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
    a->retry = std::make_unique<asio::steady_timer>(*io);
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
  acc.async_accept(asio::make_strand(*io), [this, &a, &acc](sys_error ec, typename Proto::socket sock) {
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
    auto s = std::make_shared<Session<Proto>>(*this, std::move(sock), a.info.address);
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
  pool.start(opts.handler_threads);
  guard.emplace(io->get_executor());
  for (auto& a : acceptors) {
    if (a->tcp_acc) accept_next<tcp>(*a, *a->tcp_acc);
    if (a->unix_acc) accept_next<unix_proto>(*a, *a->unix_acc);
  }
  for (int i = 0; i < std::max(opts.io_threads, 1); ++i) {
    io_threads.emplace_back([this] {
      for (;;) {
        try {
          io->run();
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

void Server::Impl::run_exchange(const std::shared_ptr<Exchange>& ex) {
  try {
    handler(ex->req, ex->writer);
  } catch (const std::exception& e) {
    ex->handler_failed(e.what());
  } catch (...) {
    ex->handler_failed("unknown exception");
  }
  if (!ex->deferred.load()) ex->complete();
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
    asio::post(*io, [this, &closed] {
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
  if (result && !pool.is_worker(std::this_thread::get_id())) {
    pool.stop_and_join();
  } else {
    pool.stop();
  }
  guard.reset();
  io->stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  io_threads.clear();

  shutdown_result = result;
  std::lock_guard lock(mu);
  stopped = true;
  cv.notify_all();
  return result;
}

Server::Impl::~Impl() {
  shutdown(Clock::now());
  pool.stop_and_join();
  guard.reset();
  io->stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  close_acceptors();
  {
    std::lock_guard lock(mu);
    sessions.clear();
    acceptors.clear();
  }
  // Destroys the handlers still queued and the sessions they hold, before the
  // members those sessions refer to.
  io.reset();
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

}  // namespace platform::http
