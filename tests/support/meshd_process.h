// Runs a real meshd process for integration tests and talks to it over HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"

namespace meshd_test {

struct Answer {
  int status = 0;
  platform::http::Headers headers;
  std::string body;
};

// How long a test waits for a child to come up or go: sanitizer builds start and
// stop several times slower, more so when the whole suite runs at once.
constexpr std::chrono::seconds processWait() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::chrono::seconds(90);
#else
  return std::chrono::seconds(20);
#endif
}

class MeshdProcess {
 public:
  // Environment for the child beyond a small base (PATH, HOME); MESHD_LISTEN defaults
  // to 127.0.0.1:0 and the bound address is read from the "meshd started" line;
  // MESHD_PQ_TIMEOUT_MS defaults to 10000, for a loaded machine.
  explicit MeshdProcess(std::map<std::string, std::string> env = {});
  // The same with another build of the node ({meshdTestNodeBinary()}).
  struct Binary {
    std::string path;
  };
  MeshdProcess(std::map<std::string, std::string> env, Binary binary);
  ~MeshdProcess();

  // Starts and waits until it listens (or exits). False when it did not come up.
  bool start(std::chrono::seconds wait = processWait());
  // Waits for the exit status (-1 on timeout).
  int wait_exit(std::chrono::seconds wait = processWait());
  // Sends the signal to the child while it is not reaped, by its pidfd: a
  // reaped child's pid may be another process's by then.
  void signal(int sig);
  bool running() const;

  std::string base_url() const { return "http://" + address_; }
  const std::string& address() const { return address_; }
  // Standard error so far.
  std::string log() const;
  // What the sanitizers reported for the child: its standard error's report
  // lines (UBSan's "file:line:col: runtime error:", ASan's and LSan's
  // "ERROR:" headers) and the files of a log_path in ASAN_OPTIONS or
  // UBSAN_OPTIONS. Empty when clean. The destructor fails the running test
  // on a report.
  std::string sanitizerReports() const;
  // Waits until the log contains the text.
  bool wait_log(std::string_view text, std::chrono::seconds wait = std::chrono::seconds(10)) const;

  Answer request(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // The working directory of the child (a fresh temporary one, so no .env is read).
  const std::string& workdir() const { return workdir_; }
  // The process id while it runs (-1 before start).
  pid_t pid() const { return pid_; }

 private:
  std::map<std::string, std::string> env_;
  std::string binary_;
  std::string workdir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int exit_status_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
  std::string address_;
  mutable platform::http::Client client_;
};

// The meshd binary (MESHD_BIN, else the one of this build) and the test
// database server (MESHD_TEST_DATABASE_URL).
std::string meshdBinary();
// meshd with the test-only holding handler of tests/support/meshd_test_node.cpp.
std::string meshdTestNodeBinary();
std::string testDatabaseURL();

// A loopback TCP port that was free a moment ago, for a node whose base URL
// must be known before it starts. This process keeps it to itself until it
// ends: no later draw of any test process hands it out again.
int freeLoopbackPort();
// The same drawn from first..last; 0 when none is free.
int freeLoopbackPort(int first, int last);

}  // namespace meshd_test
