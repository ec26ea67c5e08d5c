// deploy: the blue/green report of this host and the rollback through the
// host's zero-downtime switch script.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "client.h"
#include "commands.h"
#include "meshd/tools/deploy_status.h"
#include "output.h"

// POSIX leaves it to the program to declare environ; it is handed to posix_spawn so that the
// script sees meshctl's environment.
extern char** environ;

namespace meshctl {

namespace json = platform::json;
using meshd::tools::FlagSet;

namespace {

int runDeployStatus(const Args& args) {
  meshd::tools::DeployStatusOptions o = meshd::tools::defaultDeployStatusOptions();
  // The options already hold their defaults, so a flag left out keeps its value. The timeout goes
  // through a local variable and is copied back after parsing.
  meshd::frame::Duration timeout = o.Timeout;
  FlagSet flags("deploy status", &std::cerr);
  flags.Text("state-dir", &o.StateDir, "zero-downtime state directory");
  flags.Text("blue-url", &o.BlueURL, "blue slot local URL");
  flags.Text("green-url", &o.GreenURL, "green slot local URL");
  flags.Text("nginx-upstreams-conf", &o.NginxUpstreamsConf, "static blue/green upstream config");
  flags.Text("nginx-active-conf", &o.NginxActiveConf, "active upstream config");
  flags.Duration("timeout", &timeout, "per-slot HTTP timeout");
  parseFlagsOrExit(flags, args);
  o.Timeout = timeout;
  printJSON(meshd::tools::deployStatus(o));
  return 0;
}

// "exit status N" or "signal: NAME" of a wait status.
std::string waitText(int st) {
  // The exit code and the signal number mean something only after their matching test, so each is
  // read behind it.
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("signal: ") + strsignal(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

// Starts the script with the single argument "rollback" and polls it until it exits or the
// deadline passes. Success needs a normal exit with status 0; a signal, another status or a
// timeout ends in fatal.
int runDeployRollback(const Args& args) {
  std::string script =
      envDefault("ORVEK_RELAY_ZERO_DOWNTIME_SWITCH", "/usr/lib/orvek-relay/zero-downtime-switch");
  meshd::frame::Duration timeout = std::chrono::seconds(120);
  FlagSet flags("deploy rollback", &std::cerr);
  flags.Text("script", &script, "zero-downtime switch script");
  flags.Duration("timeout", &timeout, "rollback timeout");
  parseFlagsOrExit(flags, args);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Buffered output is written before the script starts, since both processes share the
  // descriptors and the lines would otherwise appear out of order.
  std::fflush(stdout);
  std::cerr.flush();
  // The script shares meshctl's standard input, output and error; it gets a
  // process group of its own so that what it starts is stopped with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // kill(-pid) reach its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // posix_spawn takes pointers to non-const characters, so the arguments live in strings of their
  // own.
  std::string arg0 = script, arg1 = "rollback";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. There is no PATH search, so script has
  // to be a path.
  const int rc = ::posix_spawn(&pid, script.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fatal("deploy rollback failed: fork/exec " + script + ": " + std::strerror(rc));
  int st = 0;
  for (;;) {
    // WNOHANG returns 0 while the script still runs, which leaves the loop free to check the
    // deadline.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) fatal(std::string("deploy rollback failed: wait: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // The killed child is still waited for, so that it is reaped before the run ends; an
      // interrupted wait is repeated.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      fatal("deploy rollback timed out: context deadline exceeded");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fatal("deploy rollback failed: " + waitText(st));
  return 0;
}

}  // namespace

int runDeploy(const Args& args) {
  if (args.empty()) usageExit("usage: meshctl deploy {status|rollback}");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "status") return runDeployStatus(rest);
  if (args[0] == "rollback") return runDeployRollback(rest);
  usageExit("usage: meshctl deploy {status|rollback}");
}

}  // namespace meshctl
