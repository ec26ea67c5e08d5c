// The owner of every process a bench starts (its meshd nodes): they go when
// the bench goes, whichever way it ends. A normal end stops each node through
// its own object first; this takes what is left on exit (bench::die()
// included), on an exception nobody caught, and on SIGINT, SIGTERM or SIGHUP.
// Linked into each bench that starts nodes; it has no interface.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <exception>

namespace bench {
namespace {

constexpr size_t kMaxChildren = 256;

struct kernelDirent {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The children of every thread of this process that are not reaped yet: a
// pid listed here cannot be another process's. Only calls that are safe in
// a signal handler.
size_t listChildren(pid_t* out, size_t cap) {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  size_t n = 0;
  alignas(8) char entries[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const kernelDirent*>(entries + at);
      at += d->reclen;
      if (d->name[0] < '0' || d->name[0] > '9') continue;
      char path[96] = "/proc/self/task/";
      size_t len = 16;
      for (const char* c = d->name; *c && len < 80; ++c) path[len++] = *c;
      for (const char* c = "/children"; *c; ++c) path[len++] = *c;
      path[len] = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[4096];
      ssize_t size = ::read(fd, text, sizeof text);
      ::close(fd);
      pid_t pid = 0;
      for (ssize_t i = 0; i < size; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
          pid = pid * 10 + (text[i] - '0');
        } else {
          if (pid > 0 && n < cap) out[n++] = pid;
          pid = 0;
        }
      }
      if (pid > 0 && n < cap) out[n++] = pid;
    }
  }
  ::close(dir);
  return n;
}

// SIGTERM to each child, up to 20 s for them to end (the time a test gives a
// node), then SIGKILL for the rest. Signal-safe.
void stopChildren() {
  pid_t pids[kMaxChildren];
  const size_t n = listChildren(pids, kMaxChildren);
  if (n == 0) return;
  bool left[kMaxChildren];
  for (size_t i = 0; i < n; ++i) left[i] = ::kill(pids[i], SIGTERM) == 0;
  const timespec step{0, 20'000'000};
  for (int tick = 0; tick < 1000; ++tick) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!left[i]) continue;
      int status = 0;
      pid_t r = ::waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i] || r < 0) left[i] = false;
      any = any || left[i];
    }
    if (!any) return;
    ::nanosleep(&step, nullptr);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!left[i]) continue;
    ::kill(pids[i], SIGKILL);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
  }
}

void onSignal(int sig) {
  stopChildren();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct owner {
  owner() {
    std::atexit(stopChildren);
    std::set_terminate([] {
      stopChildren();
      std::abort();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }
};

const owner theOwner;

}  // namespace
}  // namespace bench
