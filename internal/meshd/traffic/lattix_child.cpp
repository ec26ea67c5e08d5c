#include "meshd/traffic/lattix_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "meshd/traffic/lattix_pool.h"

extern char** environ;

namespace meshd::traffic::lattix_child {

namespace {

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return platform::fail(ErrorCode::Io, "fcntl: " + errnoText(errno));
  }
  return {};
}

// Time left for a poll: nullopt for no deadline.
std::optional<timespec> pollTimeout(const platform::Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::string errnoText(int err) {
  return std::strerror(err);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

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

}  // namespace meshd::traffic::lattix_child
