#include "support/meshd_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace meshd_test {

std::string meshdBinary() {
  // A bench script run on another build dir names that dir's meshd.
  if (const char* v = std::getenv("MESHD_BIN"); v && *v) return v;
  return MESHD_BINARY_PATH;
}
std::string meshdTestNodeBinary() {
  return MESHD_TEST_NODE_BINARY_PATH;
}

namespace {

// The first port the kernel hands out to outgoing connections; ports below it
// are never taken behind a test's back by a client socket.
int ephemeralPortFloor() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Test processes draw ports apart from one another, and a relay binds its port
// only when it starts, often many seconds after the draw. So a drawn port is
// held under a name of the abstract socket namespace until the process ends:
// no other draw, here or in another test process, takes it meanwhile, and the
// kernel lets the name go with the process, however it ends.
bool holdPort(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "meshd-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the process's life
}

// A port no one listens on that this process now holds.
bool takePort(int port) {
  return port > 0 && bindable(port) && holdPort(port);
}

}  // namespace

// A port the kernel picks (port 0) lies in the ephemeral range, where the many
// client connections of a busy test run take ports too: one of them could sit
// on it before the node binds. So the port is drawn below that range.
int freeLoopbackPort() {
  constexpr int kFirst = 10000;
  const int floor = ephemeralPortFloor();
  if (floor - kFirst >= 1000)
    if (const int port = freeLoopbackPort(kFirst, floor - 1)) return port;
  for (int tries = 0; tries < 200; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    if (port == 0) return 0;
    if (holdPort(port)) return port;
  }
  return 0;
}

int freeLoopbackPort(int first, int last) {
  std::mt19937 rng(static_cast<uint32_t>(::getpid()) ^
                   static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = pick(rng);
    if (takePort(port)) return port;
  }
  return 0;
}

std::string testDatabaseURL() {
  const char* u = std::getenv("MESHD_TEST_DATABASE_URL");
  return u ? u : "";
}

MeshdProcess::MeshdProcess(std::map<std::string, std::string> env)
    : MeshdProcess(std::move(env), {meshdBinary()}) {}

MeshdProcess::MeshdProcess(std::map<std::string, std::string> env, Binary binary)
    : env_(std::move(env)), binary_(std::move(binary.path)) {
  char tmpl[] = "/tmp/meshd-it.XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  workdir_ = d;
  if (!env_.count("MESHD_LISTEN") && !env_.count("MESHD_UNIX_SOCKET")) env_["MESHD_LISTEN"] = "127.0.0.1:0";
  // A signature batch may wait 1 s for lattix, which a node's first batch (its
  // daemons starting) can outlast while the whole suite runs; a test of that
  // limit sets it itself.
  if (!env_.count("MESHD_PQ_TIMEOUT_MS")) env_["MESHD_PQ_TIMEOUT_MS"] = "10000";
}

namespace {

// The log_path=... of a sanitizer options text ("" when none).
std::string sanitizerLogPath(const char* options) {
  if (!options) return "";
  std::string text(options);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(": ", at);
    if (end == std::string::npos) end = text.size();
    std::string_view item(text.data() + at, end - at);
    if (item.starts_with("log_path=")) return std::string(item.substr(9));
    at = end + 1;
  }
  return "";
}

bool sanitizerReportLine(std::string_view line) {
  if (line.find("ERROR: AddressSanitizer") != std::string_view::npos ||
      line.find("ERROR: LeakSanitizer") != std::string_view::npos)
    return true;
  // UBSan: "<file>:<line>:<column>: runtime error: ..."
  size_t at = line.find(": runtime error: ");
  if (at == std::string_view::npos) return false;
  std::string_view where = line.substr(0, at);
  size_t col = where.rfind(':');
  if (col == std::string_view::npos || col + 1 >= where.size()) return false;
  size_t row = where.rfind(':', col - 1);
  if (row == std::string_view::npos || row + 1 >= col) return false;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(where.substr(col + 1)) && digits(where.substr(row + 1, col - row - 1));
}

}  // namespace

std::string MeshdProcess::sanitizerReports() const {
  std::string out;
  const std::string text = log();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (sanitizerReportLine(line)) out.append(line).append("\n");
    at = end + 1;
  }
  if (pid_ > 0) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const std::string base = sanitizerLogPath(std::getenv(name));
      if (base.empty() || base == "stderr" || base == "stdout") continue;
      // A relative path is the child's, which runs in its work directory.
      std::filesystem::path file = base + "." + std::to_string(pid_);
      if (file.is_relative()) file = std::filesystem::path(workdir_) / file;
      std::ifstream in(file);
      if (!in) continue;
      std::stringstream read;
      read << in.rdbuf();
      if (!read.str().empty()) out += file.string() + ":\n" + read.str();
    }
  }
  return out;
}

MeshdProcess::~MeshdProcess() {
  if (running()) {
    signal(SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
  // A sanitizer's report of the child fails the test that ran it.
  if (std::string reports = sanitizerReports(); !reports.empty())
    ADD_FAILURE() << "meshd (pid " << pid_ << ") reported:\n" << reports;
  std::error_code ec;
  std::filesystem::remove_all(workdir_, ec);
}

bool MeshdProcess::start(std::chrono::seconds wait) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  std::vector<std::string> envs;
  // The sanitizers' options too, so that a sanitizer run can send the node's
  // reports where the run collects them.
  for (const char* keep : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary_;
  char* argv[] = {bin.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  posix_spawn_file_actions_addchdir_np(&fa, workdir_.c_str());
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    pid_ = -1;
    return false;
  }
  err_fd_ = pipefd[0];
  // The child is not waited for yet, so the pid is still ours to open.
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
      if (address_.empty()) {
        auto at = log_.find("msg=\"meshd started\"");
        if (at != std::string::npos) {
          auto a = log_.find(" addr=", at);
          auto end = log_.find('\n', at);
          if (a != std::string::npos && end != std::string::npos && a < end) {
            std::string addr = log_.substr(a + 6, end - a - 6);
            auto sp = addr.find(' ');
            if (sp != std::string::npos) addr.resize(sp);
            address_ = addr;
          }
        }
      }
    }
  });
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (!address_.empty()) return true;
    }
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool MeshdProcess::running() const {
  if (pid_ <= 0 || exit_status_ >= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    const_cast<MeshdProcess*>(this)->exit_status_ =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Not a child of ours any more (waited for elsewhere): gone, its status unknown.
  if (r < 0 && errno == ECHILD) {
    const_cast<MeshdProcess*>(this)->exit_status_ = 255;
    return false;
  }
  return true;
}

int MeshdProcess::wait_exit(std::chrono::seconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) {
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void MeshdProcess::signal(int sig) {
  // Once reaped, the pid is free: the machine's pid space wraps within
  // minutes under a full suite, and a kill by pid would reach a stranger,
  // such as another test's relay.
  if (pid_ <= 0 || exit_status_ >= 0) return;
  if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    return;
  }
  ::kill(pid_, sig);
}

std::string MeshdProcess::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool MeshdProcess::wait_log(std::string_view text, std::chrono::seconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Answer MeshdProcess::request(const std::string& method, const std::string& path, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) const {
  platform::http::ClientRequest r;
  r.method = method;
  r.body = body;
  r.timeout = std::chrono::seconds(10);
  if (env_.count("MESHD_UNIX_SOCKET")) {
    r.url = "http://localhost" + path;
    r.unix_socket_path = env_.at("MESHD_UNIX_SOCKET");
  } else {
    r.url = base_url() + path;
  }
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  auto res = client_.do_request(r);
  Answer a;
  if (!res) {
    a.status = -1;
    a.body = res.error().message();
    return a;
  }
  a.status = res->status;
  a.headers = res->headers;
  a.body = res->body;
  return a;
}

}  // namespace meshd_test
