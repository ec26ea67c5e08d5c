// The built warden run as a process, as an operator would run it: a
// directory per test with the openssl stand-in first on PATH, TMPDIR, key
// files written by the key tool, and the token and proof files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

extern char** environ;

namespace meshd_test {

using platform::json::Json;
using Env = std::map<std::string, std::string>;

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in the directory that begin with the prefix.
inline std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// One warden process; standard output and error are collected while it runs.
class WardenProcess {
 public:
  WardenProcess(std::vector<std::string> args, const Env& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv{WARDEN_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> ev;
    for (auto& e : envText) ev.push_back(e.data());
    ev.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    readers_[0] = std::thread([this, fd = out[0]] { collect(fd, out_); });
    readers_[1] = std::thread([this, fd = err[0]] { collect(fd, err_); });
  }
  ~WardenProcess() {
    if (status_ < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return status_;
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits until standard error holds the text that many times.
  bool waitErr(const std::string& text, int times = 1,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(err(), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread readers_[2];
};

struct RunResult {
  int exit = -1;
  std::string out, err;
};

inline RunResult runWarden(const std::vector<std::string>& args, const Env& env) {
  WardenProcess p(args, env);
  RunResult r;
  r.exit = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

// The key pair of a seed of 32 equal bytes, written by the key tool.
struct KeyFile {
  std::string path;
  std::string publicKey;  // unpadded base64url
  std::vector<std::uint8_t> pk;
  std::string walletID;
};

inline KeyFile writeKeyFile(const std::string& path, std::uint8_t seedByte,
                            const std::string& form = "both") {
  KeyFile k;
  k.path = path;
  std::string seedHex = platform::crypto::hexEncode(std::string(32, static_cast<char>(seedByte)));
  std::string cmd = std::string(MLDSA_KEYFILE_PATH) + " " + path + " " + seedHex + " " + form;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  while (p && std::fgets(buf, sizeof(buf), p)) k.publicKey += buf;
  EXPECT_EQ(p ? ::pclose(p) : -1, 0) << cmd;
  while (!k.publicKey.empty() && k.publicKey.back() == '\n') k.publicKey.pop_back();
  auto raw = meshd::frame::decodeBase64URLStrict(k.publicKey);
  EXPECT_TRUE(raw);
  if (raw) k.pk = *raw;
  auto digest = platform::crypto::sha3_256(std::span<const std::uint8_t>(k.pk));
  k.walletID = meshd::wallets::base62FromBytes(digest, 32);
  return k;
}

// A fresh directory for one test: bin/openssl is the stand-in, tmp/ is TMPDIR.
class WardenDir {
 public:
  explicit WardenDir(const std::string& name) {
    root_ = (std::filesystem::temp_directory_path() / ("warden_" + name + "_" + std::to_string(::getpid())))
                .string();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/state");
    std::filesystem::create_symlink(OPENSSL_STANDIN_PATH, root_ + "/bin/openssl");
  }
  ~WardenDir() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string tokenFile() const { return root_ + "/state/node-challenge-token"; }
  std::string proofFile() const { return root_ + "/state/node-challenge.json"; }
  // The environment of a start: PATH with the stand-in first, TMPDIR, the
  // key and state files, and the keys given.
  Env env(const Env& extra = {}) const {
    Env e{{"PATH", root_ + "/bin:/usr/bin:/bin"},
          {"HOME", root_},
          {"TMPDIR", tmp()},
          {"RELAY_NODE_CHALLENGE_TOKEN_FILE", tokenFile()},
          {"RELAY_NODE_CHALLENGE_FILE", proofFile()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

 private:
  std::string root_;
};

// The node id of the four identity values, as the relays derive it.
inline std::string expectedNodeID(const std::string& baseURL, const std::string& nodeWallet,
                                  const std::string& owner) {
  auto h = meshd::frame::canonicalHash(Json::obj({{"base_url", baseURL},
                                                  {"node_type", "relay"},
                                                  {"node_wallet_id", nodeWallet},
                                                  {"owner_wallet_id", owner}}));
  return h ? "node-" + h->substr(0, 24) : std::string();
}

// Whether the unpadded base64url signature verifies over the canonical hash of doc.
inline ::testing::AssertionResult signatureVerifies(const Json& doc, const std::string& signature,
                                                    const std::vector<std::uint8_t>& pk) {
  auto hash = meshd::frame::canonicalHash(doc);
  if (!hash) return ::testing::AssertionFailure() << hash.error().message();
  auto digest = platform::crypto::hexDecode(*hash);
  auto sig = meshd::frame::decodeBase64URLStrict(signature);
  if (!sig) return ::testing::AssertionFailure() << "signature is not unpadded base64url";
  if (sig->size() != QOR_PQ_MLDSA65_SIGNATURE_BYTES)
    return ::testing::AssertionFailure() << "signature of " << sig->size() << " bytes";
  if (qor_pq_mldsa65_verify(digest->data(), digest->size(), sig->data(), sig->size(), pk.data()) != 0)
    return ::testing::AssertionFailure() << "signature does not verify";
  return ::testing::AssertionSuccess();
}

// The keys of a one-line JSON object in the order they are written.
inline std::vector<std::string> keyOrder(const std::string& line) {
  std::vector<std::string> keys;
  auto parsed = platform::json::parse(line);
  if (!parsed || !parsed->is_object()) return keys;
  std::vector<std::pair<std::size_t, std::string>> at;
  for (const auto& [k, v] : parsed->as_object()) at.emplace_back(line.find("\"" + k + "\":"), k);
  std::sort(at.begin(), at.end());
  for (auto& [p, k] : at) keys.push_back(k);
  return keys;
}

// The error attribute of warden's failure line, or "" when there is none.
inline std::string failureText(const std::string& log) {
  const std::string marker = "msg=\"orvek Relay node agent failed\" error=";
  auto p = log.find(marker);
  if (p == std::string::npos) return "";
  std::string rest = log.substr(p + marker.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.front() == '"') {
    auto parsed = platform::json::parse(rest);  // the quoted form escapes as JSON does
    if (parsed && parsed->is_string()) return parsed->as_string();
    return rest.substr(1, rest.size() - 2);
  }
  return rest;
}

}  // namespace meshd_test
