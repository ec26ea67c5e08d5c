#include "platform/db/pool.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/db/pool_core.h"

namespace platform::db {

using namespace std::chrono_literals;

QueryExecMode parse_query_exec_mode(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Only the ends: a blank inside ("ex ec") leaves no valid name.
  std::string t;
  t.reserve(text.size());
  for (char c : text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "cache_describe") return QueryExecMode::CacheDescribe;
  if (t == "describe_exec") return QueryExecMode::DescribeExec;
  if (t == "exec") return QueryExecMode::Exec;
  if (t == "simple" || t == "simple_protocol") return QueryExecMode::SimpleProtocol;
  return QueryExecMode::CacheStatement;
}

Result<Pool> Pool::create(std::string_view conn_string, PoolOptions options) {
  if (options.max_conns < 1) return fail(ErrorCode::InvalidArgument, "pool: max_conns must be at least 1");
  if (options.min_conns < 0 || options.min_conns > options.max_conns) {
    return fail(ErrorCode::InvalidArgument, "pool: min_conns must be between 0 and max_conns");
  }
  if (options.health_check_period <= 0ms) {
    return fail(ErrorCode::InvalidArgument, "pool: health_check_period must be positive");
  }
  auto settings = detail::make_settings(conn_string, options);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto core = std::make_shared<detail::PoolCore>(
      std::make_shared<const detail::ConnSettings>(std::move(*settings)), std::move(options));
  core->start();
  return Pool(std::move(core));
}

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Pool::~Pool() {
  close();
}

Result<Conn> Pool::acquire(const Context& ctx) {
  if (!core_) return fail(ErrorCode::Unavailable, "acquire connection: pool is closed");
  return core_->acquire(ctx);
}

std::optional<Conn> Pool::try_acquire() {
  if (!core_) return std::nullopt;
  return core_->try_acquire();
}

PoolStats Pool::stats() const {
  return core_ ? core_->stats() : PoolStats{};
}

void Pool::close() {
  if (core_) core_->close();
}

bool Pool::closed() const {
  return !core_ || core_->closed();
}

namespace detail {

namespace {
// Bounds for work the pool does on its own, where no caller's deadline applies.
constexpr auto kBackgroundConnectLimit = 30s;
constexpr auto kPingLimit = 5s;
// Connections used this recently are known to work and skip the health check.
constexpr auto kRecentlyUsed = 1s;
}  // namespace

PoolCore::PoolCore(std::shared_ptr<const ConnSettings> settings, PoolOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

PoolCore::~PoolCore() {
  close();
}

void PoolCore::start() {
  worker_ = std::jthread([this](std::stop_token stop) { background(stop); });
}

Result<std::unique_ptr<Connection>> PoolCore::connect(const Context& ctx) {
  auto c = Connection::open(ctx, settings_);
  if (!c) return c;
  if (options_.after_connect) {
    Conn lease(nullptr, std::move(*c));
    Status st = options_.after_connect(lease);
    std::unique_ptr<Connection> conn = lease.detach();
    if (!st) return std::unexpected(std::move(st.error()).wrap("after connect"));
    if (!conn || conn->broken()) return fail(ErrorCode::Unavailable, "after connect: connection broken");
    return conn;
  }
  return c;
}

Result<Conn> PoolCore::acquire(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  bool empty = idle_.empty();
  auto granted = [&](std::unique_ptr<Connection> c) {
    ++acquire_count_;
    acquire_duration_ += std::chrono::steady_clock::now() - start;
    if (empty) ++empty_acquire_count_;
    return Conn(shared_from_this(), std::move(c));
  };
  for (;;) {
    if (closed_) return fail(ErrorCode::Unavailable, "acquire connection: pool is closed");
    if (!idle_.empty()) {
      if (auto c = take_idle(lk)) return granted(std::move(c));
      continue;
    }
    if (total_ < options_.max_conns) {
      ++total_;
      ++constructing_;
      lk.unlock();
      auto c = connect(ctx);
      lk.lock();
      --constructing_;
      if (!c || closed_) {
        --total_;
        wake_waiters();
        if (!c) {
          if (ctx.done()) ++canceled_acquire_count_;
          return std::unexpected(std::move(c.error()));
        }
        lk.unlock();
        c->reset();
        return fail(ErrorCode::Unavailable, "acquire connection: pool is closed");
      }
      ++acquired_;
      return granted(std::move(*c));
    }
    auto ready = [&] { return closed_ || !idle_.empty() || total_ < options_.max_conns; };
    ++waiters_;
    bool woke = ctx.deadline() ? cv_.wait_until(lk, ctx.stop_token(), *ctx.deadline(), ready)
                               : cv_.wait(lk, ctx.stop_token(), ready);
    --waiters_;
    if (!woke) {
      ++canceled_acquire_count_;
      return std::unexpected(context_error(ctx, "acquire connection"));
    }
  }
}

std::unique_ptr<Connection> PoolCore::take_idle(std::unique_lock<std::mutex>& lk) {
  while (!closed_ && !idle_.empty()) {
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    ++acquired_;
    lk.unlock();
    bool ok = c->alive();
    if (!ok) c.reset();  // the server went away while it sat idle
    lk.lock();
    if (ok) return c;
    --acquired_;
    --total_;
    wake_waiters();
  }
  return nullptr;
}

std::optional<Conn> PoolCore::try_acquire() {
  std::unique_lock lk(mu_);
  std::unique_ptr<Connection> c = take_idle(lk);
  if (!c) return std::nullopt;
  ++acquire_count_;  // found idle at once: no wait to add
  return Conn(shared_from_this(), std::move(c));
}

void PoolCore::release(std::unique_ptr<Connection> conn) {
  // A connection still inside a transaction or a command is in a state nobody else expects.
  bool reuse = conn && !conn->broken() && conn->tx_status() == PQTRANS_IDLE;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lk(mu_);
    --acquired_;
    if (reuse && !closed_) {
      conn->last_used = std::chrono::steady_clock::now();
      idle_.push_back(std::move(conn));
    } else {
      --total_;
      drop = std::move(conn);
    }
    wake_waiters();
  }
}

PoolStats PoolCore::stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.acquire_count = acquire_count_;
  s.acquire_duration = acquire_duration_;
  s.empty_acquire_count = empty_acquire_count_;
  s.canceled_acquire_count = canceled_acquire_count_;
  s.total_conns = total_;
  s.constructing_conns = constructing_;
  s.idle_conns = static_cast<int32_t>(idle_.size());
  s.acquired_conns = acquired_;
  s.max_conns = options_.max_conns;
  return s;
}

bool PoolCore::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PoolCore::close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      ++waiters_;
      cv_.wait(lk, [&] { return closing_done_; });
      --waiters_;
      return;
    }
    closed_ = true;
    cv_.notify_all();
    background_cv_.notify_all();
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::unique_lock lk(mu_);
    ++waiters_;
    cv_.wait(lk, [&] { return acquired_ == 0 && constructing_ == 0 && checking_ == 0; });
    --waiters_;
    idle = std::move(idle_);
    idle_.clear();
    total_ -= static_cast<int>(idle.size());
  }
  idle.clear();
  std::lock_guard lk(mu_);
  closing_done_ = true;
  cv_.notify_all();  // closers that came second wait for this
}

void PoolCore::background(std::stop_token stop) {
  fill_minimum(stop);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      background_cv_.wait_for(lk, stop, options_.health_check_period, [&] { return closed_; });
      if (closed_) return;
    }
    if (stop.stop_requested()) return;
    health_check(stop);
    fill_minimum(stop);
  }
}

void PoolCore::health_check(std::stop_token stop) {
  std::vector<std::unique_ptr<Connection>> check;
  {
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used >= kRecentlyUsed) {
        check.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    checking_ += static_cast<int>(check.size());
  }
  if (check.empty()) return;
  const int taken = static_cast<int>(check.size());
  std::vector<std::unique_ptr<Connection>> good;
  for (auto& c : check) {
    if (c->alive() && c->ping(Context(stop).with_timeout(kPingLimit)) && !c->broken()) {
      c->last_used = std::chrono::steady_clock::now();
      good.push_back(std::move(c));
    }
  }
  check.clear();  // broken ones close here, outside the lock
  std::lock_guard lk(mu_);
  total_ -= taken - static_cast<int>(good.size());
  checking_ -= taken;
  for (auto& c : good) idle_.push_front(std::move(c));
  wake_waiters();
}

void PoolCore::wake_waiters() {
  if (waiters_ > 0) cv_.notify_all();
}

void PoolCore::fill_minimum(std::stop_token stop) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || stop.stop_requested() || total_ >= options_.min_conns) return;
      ++total_;
      ++constructing_;
    }
    auto c = connect(Context(stop).with_timeout(kBackgroundConnectLimit));
    std::unique_ptr<Connection> drop;
    std::lock_guard lk(mu_);
    --constructing_;
    wake_waiters();
    if (!c || closed_) {
      --total_;
      if (c) drop = std::move(*c);
      return;  // tried again at the next health check
    }
    idle_.push_front(std::move(*c));
  }
}

}  // namespace detail
}  // namespace platform::db
