// A built program run as an operator runs it: exactly the environment a test
// gives (plus PATH and HOME), a working directory of its own, standard input
// from the null device, standard output and error kept in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "support/work_dir.h"

namespace meshd_test {

struct ToolRun {
  int status = -1;  // the exit status; -1 when killed or never started
  std::string out, err;
  std::chrono::milliseconds took{0};
  platform::json::Json json() const {
    auto v = platform::json::parse(out);
    return v ? *v : platform::json::Json();
  }
};

class ToolProcess {
 public:
  // Runs in dir when given (its files .stdout and .stderr are overwritten), else in a fresh one.
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const WorkDir* dir = nullptr)
      : dir_(dir ? *dir : own_) {
    outPath_ = dir_.file(".stdout");
    errPath_ = dir_.file(".stderr");
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "HOME"})
      if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    began_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Standard output so far.
  std::string out() const { return fileText(outPath_); }

  // Waits for the end (killing the program after two minutes).
  ToolRun finish() {
    ToolRun r;
    if (pid_ < 0) {
      r.err = "spawn failed";
      return r;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = fileText(outPath_);
    r.err = fileText(errPath_);
    return r;
  }

 private:
  WorkDir own_;
  const WorkDir& dir_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace meshd_test
