#include "meshd/traffic/lattix_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

#include "meshd/frame/env.h"
#include "platform/json/reader.h"

extern char** environ;

namespace meshd::traffic {

using platform::Error;
using platform::ErrorCode;
using platform::Result;
using platform::Status;
using Clock = platform::Context::Clock;

namespace {

// No reply line or one-shot output of a sane lattix comes near this; a child
// that runs past it is misbehaving and is stopped.
constexpr std::size_t kMaxOutputBytes = 64u << 20;
constexpr std::size_t kReadChunk = 64u << 10;
// A worker keeps a request buffer up to this size for its next request.
constexpr std::size_t kKeptLineBytes = 4u << 20;
// The buffer asked for on the pipe to a child's standard input.
constexpr int kInputPipeBytes = 1 << 20;
// Reply lines are read in pieces of this size.
constexpr std::size_t kReplyReadBytes = 4096;

std::string errnoText(int err) {
  return std::strerror(err);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return platform::fail(ErrorCode::Io, "fcntl: " + errnoText(errno));
  }
  return {};
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread.
// meshd ignores it process-wide, but this code must not depend on that: while
// the guard lives SIGPIPE is blocked in this thread, and one raised by our own
// write is taken back before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !pendingBefore_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{0, 0};
      while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void sawEpipe() { raised_ = true; }

 private:
  sigset_t old_{};
  bool pendingBefore_ = false;
  bool raised_ = false;
};

// Wakes a poll when the caller's stop token is triggered. Without a token that
// can stop there is nothing to wait for and no descriptor is made.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) return;  // falls back to the deadline alone
    callback_.emplace(stop, Wake{fd_});
  }
  ~StopWaker() {
    callback_.reset();  // waits for a running callback before the descriptor goes
    closeFd(fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return fd_; }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Time left for a poll: nullopt for no deadline.
std::optional<timespec> pollTimeout(const platform::Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// ppoll on the given descriptors plus the stop waker, until one is ready or
// the context ends (then its error). EINTR is retried.
Status pollUntil(const platform::Context& ctx, std::vector<pollfd>& fds, const StopWaker& waker) {
  for (;;) {
    if (auto e = contextError(ctx)) return std::unexpected(std::move(*e));
    std::vector<pollfd> all = fds;
    if (waker.fd() >= 0) all.push_back({waker.fd(), POLLIN, 0});
    auto timeout = pollTimeout(ctx);
    int rc = ::ppoll(all.data(), all.size(), timeout ? &*timeout : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return platform::fail(ErrorCode::Io, "poll: " + errnoText(errno));
    }
    bool ready = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ready = true;
    }
    if (ready) return {};
    // Only the waker or the timeout: the loop head reports the context's end.
  }
}

pid_t waitAnyway(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
  int err = -1;  // our end of its standard error, or -1 when discarded
};

struct spawnOptions {
  bool captureStderr = false;  // else /dev/null
  bool inputNull = false;      // standard input from /dev/null instead of a pipe
  bool searchPath = false;     // a path without "/" is looked up in PATH
};

// Starts `path args...` with its standard streams on pipes (standard error on
// /dev/null unless captured). Our ends are non-blocking and close on exec;
// the child gets the default SIGPIPE and an empty signal mask back.
Result<Spawned> spawnChild(const std::string& path, const std::vector<std::string>& args,
                           const spawnOptions& opt) {
  const bool captureStderr = opt.captureStderr;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((!opt.inputNull && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      (captureStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return platform::fail(ErrorCode::Unavailable, "child pipes: " + errnoText(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opt.inputNull) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours goes along: a child that kept the listening socket or
  // a client connection would hold the port and the peer's connection open
  // after the node closed them, and outlive a restart.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = opt.searchPath ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                          : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeAll();
    return platform::fail(ErrorCode::Unavailable, fmt::format("start {}: {}", path, errnoText(rc)));
  }

  // A batch line runs to megabytes: a roomy pipe takes a chunk's whole line in one write, so its
  // daemon starts on it while the next chunk is written. Refused (by the system's limit) it stays as is.
  if (in[1] >= 0) (void)::fcntl(in[1], F_SETPIPE_SZ, kInputPipeBytes);

  Spawned s{pid, in[1], out[0], err[0]};
  for (int fd : {s.in, s.out, s.err}) {
    if (fd < 0) continue;
    if (auto st = setNonBlocking(fd); !st) {
      closeFd(s.in);
      closeFd(s.out);
      closeFd(s.err);
      ::kill(pid, SIGKILL);
      int status = 0;
      waitAnyway(pid, &status);
      return std::unexpected(std::move(st.error()));
    }
  }
  return s;
}

// Waits for a child whose pipes are done, no longer than the context allows;
// the status, or nullopt when the context ended first (the child still runs).
std::optional<int> waitExit(const platform::Context& ctx, pid_t pid, const StopWaker& waker) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      closeFd(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      closeFd(pidfd);
      return 0;  // not ours to wait for any more (cannot happen for our own child)
    }
    if (ctx.done()) {
      closeFd(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      std::vector<pollfd> fds{{pidfd, POLLIN, 0}};
      if (!pollUntil(ctx, fds, waker)) continue;  // the loop head sees the context's end
    } else {
      // No pidfd (old kernel or a filter): look again shortly.
      const timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

Error parseError(std::string message) {
  return Error(ErrorCode::Parse, std::move(message));
}

void appendPayload(std::string& out, const mldsaVerifyPayload& p) {
  out += R"({"m":")";
  out += p.Message;
  out += R"(","s":")";
  out += p.Signature;
  out += R"(","p":")";
  out += p.PublicKey;
  out += "\"}";
}

std::size_t payloadsSize(std::span<const mldsaVerifyPayload> payloads) {
  std::size_t n = 2;
  for (const auto& p : payloads) n += p.Message.size() + p.Signature.size() + p.PublicKey.size() + 20;
  return n;
}

}  // namespace

// --- wire forms ----------------------------------------------------------------

std::optional<platform::Error> contextError(const platform::Context& ctx) {
  if (ctx.stop_requested()) return Error(ErrorCode::Canceled, "context canceled");
  if (ctx.expired()) return Error(ErrorCode::Timeout, "context deadline exceeded");
  return std::nullopt;
}

// Hex texts need no escaping, so the lines are put together directly.
void appendMLDSAPayloadArray(std::string& out, std::span<const mldsaVerifyPayload> payloads) {
  out += '[';
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i) out += ',';
    appendPayload(out, payloads[i]);
  }
  out += ']';
}

void appendMLDSADaemonRequest(std::string& out, std::string_view op,
                              std::span<const mldsaVerifyPayload> payloads) {
  out.reserve(out.size() + payloadsSize(payloads) + op.size() + 24);
  out += R"({"op":")";
  out += op;
  out += '"';
  if (!payloads.empty()) {
    out += R"(,"items":)";
    appendMLDSAPayloadArray(out, payloads);
  }
  out += '}';
}

std::string encodeMLDSADaemonRequest(std::string_view op, std::span<const mldsaVerifyPayload> payloads) {
  std::string out;
  appendMLDSADaemonRequest(out, op, payloads);
  return out;
}

std::string encodeMLDSAPayloadArray(std::span<const mldsaVerifyPayload> payloads) {
  std::string out;
  out.reserve(payloadsSize(payloads));
  appendMLDSAPayloadArray(out, payloads);
  return out;
}

Result<std::vector<mldsaVerifyResult>> decodeMLDSAVerifyBatchResponse(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::unexpected(doc.error().wrap("decode lattix batch response"));
  std::vector<mldsaVerifyResult> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::unexpected(parseError("decode lattix batch response: not an object"));
  const auto* results = doc->find("results");
  if (!results || results->is_null()) return out;
  if (!results->is_array())
    return std::unexpected(parseError("decode lattix batch response: results is not a list"));
  out.reserve(results->as_array().size());
  for (const auto& item : results->as_array()) {
    mldsaVerifyResult r;
    if (item.is_object()) {
      const auto* ok = item.find("ok");
      if (ok && ok->is_bool()) {
        r.OK = ok->as_bool();
      } else if (ok && !ok->is_null()) {
        return std::unexpected(parseError("decode lattix batch response: ok is not a boolean"));
      }
    } else if (!item.is_null()) {
      return std::unexpected(parseError("decode lattix batch response: result is not an object"));
    }
    out.push_back(r);
  }
  return out;
}

// --- worker ----------------------------------------------------------------------

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierWorker::start(const platform::Context& ctx,
                                                                        const std::string& path,
                                                                        Duration timeout) {
  if (auto e = contextError(ctx)) return std::unexpected(std::move(*e));
  auto spawned = spawnChild(path, {"daemon-jsonl"}, {});
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  std::unique_ptr<mldsaVerifierWorker> w(new mldsaVerifierWorker());
  w->pid_ = spawned->pid;
  w->stdin_ = spawned->in;
  w->stdout_ = spawned->out;
  auto reply = w->request(ctx.with_timeout(timeout), "ping", {});
  if (!reply) return std::unexpected(reply.error().wrap("lattix daemon handshake"));
  return w;
}

mldsaVerifierWorker::~mldsaVerifierWorker() {
  close();
}

void mldsaVerifierWorker::close() {
  closeFd(stdin_);
  closeFd(stdout_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitAnyway(pid_, &status);
  }
  pid_ = -1;
  buffered_.clear();
  scanned_ = 0;
}

void mldsaVerifierWorker::queueLine(std::string_view op, std::span<const mldsaVerifyPayload> payloads) {
  if (written_ == out_.size()) {
    // The buffer is kept between requests: a large batch line would
    // otherwise be mapped, faulted in and unmapped again on every call.
    if (out_.capacity() > kKeptLineBytes) std::string().swap(out_);
    out_.clear();
    written_ = 0;
  }
  appendMLDSADaemonRequest(out_, op, payloads);
  out_ += '\n';
}

std::optional<std::string> mldsaVerifierWorker::takeLine() {
  const auto nl = buffered_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffered_.size();
    return std::nullopt;
  }
  std::string reply = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  scanned_ = 0;
  return reply;
}

Result<std::string> mldsaVerifierWorker::request(const platform::Context& ctx, std::string_view op,
                                                 std::span<const mldsaVerifyPayload> payloads) {
  mldsaVerifierWorker* const self = this;
  const std::span<const mldsaVerifyPayload> chunk[] = {payloads};
  auto replies = exchange(ctx, std::span(&self, 1), op, chunk);
  if (!replies) return std::unexpected(std::move(replies.error()));
  return std::move(replies->front());
}

Result<std::vector<std::string>> mldsaVerifierWorker::exchange(
    const platform::Context& ctx, std::span<mldsaVerifierWorker* const> workers, std::string_view op,
    std::span<const std::span<const mldsaVerifyPayload>> chunks) {
  for (const auto* w : workers) {
    if (w->closed()) return platform::fail(ErrorCode::Unavailable, "lattix daemon is closed");
    // Replies are matched to requests by order alone: a line nobody asked for would shift them all.
    if (!w->buffered_.empty())
      return platform::fail(ErrorCode::Unavailable, "lattix daemon wrote more lines than requests");
  }
  const std::size_t k = workers.size();
  // The chunks each worker holds, oldest first: its next reply line answers the oldest.
  struct Held {
    std::array<std::size_t, kQueuedRequests> chunk{};
    std::size_t first = 0, count = 0;
  };
  std::vector<Held> held(k);
  std::vector<std::string> replies(chunks.size());
  std::size_t handedOut = 0, answered = 0;
  auto handOut = [&](std::size_t i) {
    Held& h = held[i];
    if (handedOut == chunks.size() || h.count == kQueuedRequests) return;
    workers[i]->queueLine(op, chunks[handedOut]);
    h.chunk[(h.first + h.count++) % kQueuedRequests] = handedOut++;
  };
  // A worker with a request unanswered may be mid-answer: it can never serve another one.
  auto failed = [&](Error e) -> Result<std::vector<std::string>> {
    for (std::size_t i = 0; i < k; ++i) {
      if (held[i].count > 0) workers[i]->close();
    }
    return std::unexpected(std::move(e));
  };

  StopWaker waker(ctx.stop_token());
  SigpipeBlock guard;
  // Writes what the pipe takes of a worker's pending lines.
  auto writeSome = [&](mldsaVerifierWorker& w) -> Status {
    while (w.written_ < w.out_.size()) {
      const ssize_t n = ::write(w.stdin_, w.out_.data() + w.written_, w.out_.size() - w.written_);
      if (n > 0) {
        w.written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {};  // full: wait for room
      const int e = errno;
      if (e == EPIPE) guard.sawEpipe();
      return platform::fail(ErrorCode::Unavailable, "write to lattix daemon: " + errnoText(e));
    }
    return {};
  };

  // The first lines go out one worker after another, each written before the next is made, so the first
  // daemons are at work while the later lines are still being put together.
  for (std::size_t round = 0; round < kQueuedRequests; ++round) {
    for (std::size_t i = 0; i < k; ++i) {
      handOut(i);
      if (auto st = writeSome(*workers[i]); !st) return failed(std::move(st.error()));
    }
  }

  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;
  for (;;) {
    for (std::size_t i = 0; i < k; ++i) {
      mldsaVerifierWorker& w = *workers[i];
      Held& h = held[i];
      while (h.count > 0) {
        auto line = w.takeLine();
        if (!line) break;
        replies[h.chunk[h.first]] = std::move(*line);
        h.first = (h.first + 1) % kQueuedRequests;
        --h.count;
        ++answered;
        handOut(i);
      }
      if (h.count == 0 && !w.buffered_.empty()) {
        return failed(Error(ErrorCode::Unavailable, "lattix daemon wrote more lines than requests"));
      }
      if (w.buffered_.size() > kMaxOutputBytes) {
        return failed(Error(ErrorCode::TooLarge, "lattix daemon reply line too long"));
      }
      if (auto st = writeSome(w); !st) return failed(std::move(st.error()));
    }
    if (answered == chunks.size()) return replies;

    fds.clear();
    owner.clear();
    for (std::size_t i = 0; i < k; ++i) {
      const mldsaVerifierWorker& w = *workers[i];
      if (w.written_ < w.out_.size()) {
        fds.push_back({w.stdin_, POLLOUT, 0});
        owner.push_back(i);
      }
      if (held[i].count > 0) {
        fds.push_back({w.stdout_, POLLIN, 0});
        owner.push_back(i);
      }
    }
    if (auto st = pollUntil(ctx, fds, waker); !st) return failed(std::move(st.error()));
    for (std::size_t j = 0; j < fds.size(); ++j) {
      mldsaVerifierWorker& w = *workers[owner[j]];
      if (fds[j].revents == 0 || fds[j].fd != w.stdout_) continue;  // writers go round again
      char chunk[kReplyReadBytes];
      const ssize_t n = ::read(w.stdout_, chunk, sizeof chunk);
      if (n > 0) {
        w.buffered_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return failed(Error(ErrorCode::Unavailable, "read from lattix daemon: EOF"));
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failed(Error(ErrorCode::Unavailable, "read from lattix daemon: " + errnoText(errno)));
    }
  }
}

// --- pool ------------------------------------------------------------------------

mldsaVerifierPool::mldsaVerifierPool(std::string path, int64_t size, Duration timeout)
    : path_(std::move(path)),
      size_(size <= 0 ? 1 : size),
      timeout_(timeout <= Duration::zero() ? std::chrono::seconds(1) : timeout) {}

mldsaVerifierPool::~mldsaVerifierPool() {
  close();
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::startCounted(
    std::unique_lock<std::mutex>& lock, const platform::Context& ctx) {
  ++total_;
  lock.unlock();
  auto w = mldsaVerifierWorker::start(ctx, path_, timeout_);
  if (!w) {
    lock.lock();
    --total_;
    lock.unlock();
    idleReady_.notify_one();
  }
  return w;
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::acquire(const platform::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto w = std::move(idle_.front());
      idle_.pop_front();
      return w;
    }
    if (closed_) return platform::fail(ErrorCode::Unavailable, "mldsa verifier pool is closed");
    if (total_ < size_) return startCounted(lock, ctx);
    // Every worker is busy: wait for one to come back (or a slot to free up).
    auto ready = [&] { return !idle_.empty() || closed_ || total_ < size_; };
    bool woke;
    if (ctx.deadline()) {
      woke = idleReady_.wait_until(lock, ctx.stop_token(), *ctx.deadline(), ready);
    } else {
      woke = idleReady_.wait(lock, ctx.stop_token(), ready);
    }
    if (!woke) {
      auto e = contextError(ctx);
      return std::unexpected(e ? std::move(*e) : Error(ErrorCode::Timeout, "context deadline exceeded"));
    }
  }
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::tryAcquire(const platform::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    auto w = std::move(idle_.front());
    idle_.pop_front();
    return w;
  }
  if (closed_ || total_ >= size_) return std::unique_ptr<mldsaVerifierWorker>();
  return startCounted(lock, ctx);
}

void mldsaVerifierPool::release(std::unique_ptr<mldsaVerifierWorker> worker, bool healthy) {
  if (!worker) return;
  std::unique_lock lock(mu_);
  if (healthy && !closed_ && !worker->closed() && idle_.size() < static_cast<std::size_t>(size_)) {
    idle_.push_back(std::move(worker));
    lock.unlock();
    idleReady_.notify_one();
    return;
  }
  --total_;
  lock.unlock();
  worker.reset();  // kills and reaps outside the lock
  idleReady_.notify_one();
}

Result<std::vector<mldsaVerifyResult>> mldsaVerifierPool::verifyBatch(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads) {
  auto chunks = runChunks(ctx, payloads, 1);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  return std::move(chunks->front().Results);
}

Result<std::vector<mldsaChunkResults>> mldsaVerifierPool::verifyChunks(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads) {
  const auto wanted =
      std::clamp<std::size_t>(payloads.size() / kMinChunkItems, 1, static_cast<std::size_t>(size_));
  return runChunks(ctx, payloads, wanted);
}

Result<std::vector<mldsaChunkResults>> mldsaVerifierPool::runChunks(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads, std::size_t maxWorkers) {
  std::vector<std::unique_ptr<mldsaVerifierWorker>> held;
  auto first = acquire(ctx);
  if (!first) return std::unexpected(std::move(first.error()));
  held.push_back(std::move(*first));
  // Only the first worker is waited for: a caller that waited while holding one could deadlock
  // against another doing the same.
  while (held.size() < maxWorkers) {
    auto more = tryAcquire(ctx);
    if (!more) {
      for (auto& w : held) release(std::move(w), true);
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
    held.push_back(std::move(*more));
  }

  // One worker takes the batch whole; several share chunks of near equal size.
  const std::size_t n = payloads.size();
  std::size_t count = 1;
  if (held.size() > 1) {
    const std::size_t target = held.size() * kChunksPerWorker;
    const std::size_t items = std::max(kMinChunkItems, (n + target - 1) / target);
    count = std::max<std::size_t>(n / items, 1);
  }
  std::vector<std::span<const mldsaVerifyPayload>> chunks;
  chunks.reserve(count);
  for (std::size_t i = 0, at = 0; i < count; ++i) {
    const std::size_t len = n / count + (i < n % count ? 1 : 0);
    chunks.push_back(payloads.subspan(at, len));
    at += len;
  }
  std::vector<mldsaVerifierWorker*> workers;
  for (const auto& w : held) workers.push_back(w.get());

  auto replies = mldsaVerifierWorker::exchange(ctx, workers, "mldsa-verify-batch", chunks);
  if (!replies) {
    for (auto& w : held) release(std::move(w), false);
    return std::unexpected(std::move(replies.error()));
  }
  std::vector<mldsaChunkResults> out;
  out.reserve(chunks.size());
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    auto results = decodeMLDSAVerifyBatchResponse((*replies)[j]);
    if (!results) {
      // A worker that answers with something else is not to be trusted again; the batch fails
      // anyway, and with it the pool.
      for (auto& w : held) release(std::move(w), false);
      return std::unexpected(std::move(results.error()));
    }
    out.push_back({chunks[j].size(), std::move(*results)});
  }
  for (auto& w : held) release(std::move(w), true);
  return out;
}

void mldsaVerifierPool::prewarm(const platform::Context& ctx) {
  std::vector<std::unique_ptr<mldsaVerifierWorker>> held;
  for (int64_t i = 0; i < size_; ++i) {
    auto w = acquire(ctx);
    if (!w) break;
    held.push_back(std::move(*w));
  }
  for (auto& w : held) release(std::move(w), true);
}

void mldsaVerifierPool::close() {
  std::deque<std::unique_ptr<mldsaVerifierWorker>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int64_t>(idle.size());
  }
  idleReady_.notify_all();
  idle.clear();
}

int64_t mldsaVerifierPool::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool mldsaVerifierPool::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<pid_t> mldsaVerifierPool::idlePids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (const auto& w : idle_) out.push_back(w->pid());
  return out;
}

// --- one-shot run -------------------------------------------------------------------

Result<childProcessRun> runChildProcess(const platform::Context& ctx, const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& input, bool searchPath) {
  auto spawned =
      spawnChild(path, args, {.captureStderr = true, .inputNull = !input, .searchPath = searchPath});
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  Spawned child = *spawned;
  const std::string_view data = input ? std::string_view(*input) : std::string_view();
  childProcessRun run;
  std::size_t written = 0;
  StopWaker waker(ctx.stop_token());

  {
    SigpipeBlock guard;
    char chunk[kReadChunk];
    while (child.in >= 0 || child.out >= 0 || child.err >= 0) {
      std::vector<pollfd> fds;
      if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
      if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
      if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});
      if (auto st = pollUntil(ctx, fds, waker); !st) {
        run.Failure = std::move(st.error());
        break;
      }
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == child.in) {
          ssize_t n = ::write(child.in, data.data() + written, data.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          if (n < 0 && errno == EPIPE) guard.sawEpipe();
          // A child that stops reading early is judged by its exit and output.
          if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
              written == data.size()) {
            closeFd(child.in);
          }
          continue;
        }
        std::string& sink = p.fd == child.out ? run.Stdout : run.Stderr;
        int& fd = p.fd == child.out ? child.out : child.err;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
          sink.append(chunk, static_cast<std::size_t>(n));
          if (sink.size() > kMaxOutputBytes) {
            run.Failure = Error(ErrorCode::TooLarge, "child output too large");
            break;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          closeFd(fd);
        }
      }
      if (run.Failure) break;
    }
  }
  closeFd(child.in);
  closeFd(child.out);
  closeFd(child.err);

  std::optional<int> status;
  if (!run.Failure) {
    status = waitExit(ctx, child.pid, waker);
    if (!status)
      run.Failure = contextError(ctx).value_or(Error(ErrorCode::Timeout, "context deadline exceeded"));
  }
  bool killed = false;
  if (!status) {
    ::kill(child.pid, SIGKILL);
    killed = true;
    int st = 0;
    waitAnyway(child.pid, &st);
    status = st;
  }
  run.WaitStatus = *status;
  run.Succeeded = !killed && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  run.ExitText = exitText(*status);
  return run;
}

Result<std::vector<mldsaVerifyResult>> runMLDSAVerifyBatchOnce(const platform::Context& ctx,
                                                               const std::string& path,
                                                               std::span<const mldsaVerifyPayload> payloads) {
  auto run = runChildProcess(ctx, path, {"mldsa-verify-batch"}, encodeMLDSAPayloadArray(payloads));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->Succeeded) {
    std::string_view trimmed = frame::trimSpace(run->Stderr);
    ErrorCode code = run->Failure ? run->Failure->code() : ErrorCode::Unavailable;
    if (!trimmed.empty()) return platform::fail(code, std::string(trimmed));
    if (run->Failure && run->Failure->code() == ErrorCode::TooLarge) {
      return platform::fail(ErrorCode::TooLarge, "lattix output too large");
    }
    return platform::fail(code, run->ExitText);
  }
  return decodeMLDSAVerifyBatchResponse(run->Stdout);
}

}  // namespace meshd::traffic
