// Fixtures of the release tests: a throwaway host root, an ML-DSA-65 signer
// made of a fixed seed through the built lattix, runs of the built programs
// with an environment of the test's choosing, and a loopback server whose
// answers are set per path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/http/test_util.h"
#include "platform/json/reader.h"

// POSIX leaves it to the program to declare this variable; runProgram copies the parent's
// environment from it.
extern char** environ;

namespace meshd::release::testing {

// A directory of its own for each test object, removed with its contents when the object goes out
// of scope, so paths taken from it must not be used after that.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp replaces the six X's in place, so it needs this writable string rather than a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "release-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain joining keeps an absolute rel below the root: "/etc/x" becomes root + "//etc/x", whereas
  // joining filesystem paths would drop the root.
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes the file (parents made) and returns its path.
  std::string write(const std::string& rel, const std::string& content) const {
    const std::string p = at(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

// A missing file gives an empty string, the same as an empty file.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// regular file of mode 100644 gives 0644. A failed stat gives 0.
inline unsigned fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Status is the exit code, 128 plus the signal number for a killed program, or -1 when it could
// not be started.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs path with args; env entries "K=V" are added (replacing the same key).
inline ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, const std::string& input = "") {
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    // The key is compared with its "=", so an added "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=..." alone.
    for (const auto& add : env) replaced = replaced || kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1);
    if (!replaced) envStore.push_back(kv);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only once envStore is complete, because a growing vector moves its strings
  // and would leave them dangling. The argument list below follows the same order.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child with only the copies made by dup2 on 0, 1 and 2. If it also
  // inherited the write end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun r;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // Both outputs are polled together, because a child blocked on a full error pipe would never
  // finish the output being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // The limit of 120000 ms applies to each wait, so it is two minutes of silence, not of total
    // run time.
    if (::poll(fds, 2, 120000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file arrives only when every write end is closed, which is why the parent gave up
      // its own copies right after the spawn.
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by signal 9 gives 137, as in a shell.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Bad JSON, a missing key and a non-string value all give an empty string, so a failed lattix run
// shows up as an empty key or signature.
inline std::string jsonField(const std::string& text, const std::string& key) {
  auto doc = platform::json::parse(text);
  if (!doc || !doc->is_object()) return {};
  const auto* v = doc->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// An ML-DSA-65 key of a fixed seed; keys and signatures through the built lattix.
struct Signer {
  std::string seedHex;
  std::string publicKeyHex;

  // The fill must be a hex digit: '7' repeated 64 times is a 32-byte seed of 0x77. Another digit
  // gives another key pair, as the tests use for a foreign key.
  explicit Signer(char fill = '7') : seedHex(64, fill) {
    publicKeyHex = jsonField(runProgram(LATTIX_BINARY_PATH, {"mldsa-public-key-from-seed", seedHex}).out,
                             "public_key_hex");
  }
  // The signature (hex) of the given bytes.
  std::string sign(std::string_view message) const {
    return jsonField(
        runProgram(LATTIX_BINARY_PATH, {"mldsa-sign-from-seed", platform::crypto::hexEncode(message), seedHex}).out,
        "signature_hex");
  }
  // Hashes the text with SHA3-256 and signs the 32-byte digest, the form VerifyReleaseManifest
  // expects for a canonical manifest text.
  std::string signDigestOf(const std::string& text) const {
    const auto d = platform::crypto::sha3_256(text);
    return sign(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
};

struct Answer {
  Answer(int s = 200, std::string b = "", std::map<std::string, std::string> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Answers by path; a function may decide from the request. Records every request.
class RouteServer {
 public:
  using Decide = std::function<Answer(const platform::http::Request&)>;
  // The request is recorded before the route is looked up, so unknown paths, answered with 404,
  // are counted too. The answer is chosen under the lock but written after its release, so a slow
  // client does not hold up the other methods.
  RouteServer()
      : server_([this](platform::http::Request& req, platform::http::ResponseWriter& w) {
          Answer a{404, "not found", {}};
          {
            std::lock_guard lock(mu_);
            seen_.push_back(req);
            auto it = routes_.find(req.path);
            // The function runs while mu_ is held, and the mutex is not recursive: a Decide must
            // not call set, decide, requests or count on this server.
            if (it != routes_.end()) a = it->second(req);
          }
          for (const auto& [k, v] : a.headers) w.headers().set(k, v);
          w.write_header(a.status);
          w.write(a.body);
        }) {}
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = [a](const platform::http::Request&) { return a; };
  }
  void decide(const std::string& path, Decide d) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(d);
  }
  std::string url(const std::string& path = "") const { return server_.url(path); }
  // Returns a copy, so a test can walk through it while further requests come in.
  std::vector<platform::http::Request> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : seen_) n += r.path == path;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Decide> routes_;
  std::vector<platform::http::Request> seen_;
  // Declared last so that it is built after the lock, routes and record its handler uses, and
  // destroyed before them.
  platform::http::testing::TestServer server_;
};

}  // namespace meshd::release::testing
