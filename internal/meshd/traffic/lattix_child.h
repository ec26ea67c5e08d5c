// The child processes behind the lattix pool and its one-shot run: starting
// them on pipes, polling their pipes against a context, and reaping them.
// Private to the lattix files of this library.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace meshd::traffic::lattix_child {

using platform::Error;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

// No reply line or one-shot output of a sane lattix comes near this; a child
// that runs past it is misbehaving and is stopped.
inline constexpr std::size_t kMaxOutputBytes = 64u << 20;
inline constexpr std::size_t kReadChunk = 64u << 10;
// A worker keeps a request buffer up to this size for its next request.
inline constexpr std::size_t kKeptLineBytes = 4u << 20;
// The buffer asked for on the pipe to a child's standard input.
inline constexpr int kInputPipeBytes = 1 << 20;
// Reply lines are read in pieces of this size.
inline constexpr std::size_t kReplyReadBytes = 4096;

std::string errnoText(int err);
void closeFd(int& fd);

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

// ppoll on the given descriptors plus the stop waker, until one is ready or
// the context ends (then its error). EINTR is retried.
platform::Status pollUntil(const platform::Context& ctx, std::vector<pollfd>& fds, const StopWaker& waker);

pid_t waitAnyway(pid_t pid, int* status);

std::string exitText(int status);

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
platform::Result<Spawned> spawnChild(const std::string& path, const std::vector<std::string>& args,
                                     const spawnOptions& opt);

// Waits for a child whose pipes are done, no longer than the context allows;
// the status, or nullopt when the context ended first (the child still runs).
std::optional<int> waitExit(const platform::Context& ctx, pid_t pid, const StopWaker& waker);

}  // namespace meshd::traffic::lattix_child
