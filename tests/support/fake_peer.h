// A stand-in peer relay for tests: an HTTP server on 127.0.0.1 that answers
// every call from a script and records what it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/server.h"

namespace meshd_test {

// One request as the peer got it.
struct FakeRequest {
  std::string method;
  std::string target;  // the request-line target: path and query as sent
  std::string path;    // still percent-encoded
  std::string rawQuery;
  platform::http::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point receivedAt{};
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  std::string body = "{\"ok\":true}";
};

class FakePeer {
 public:
  // The answer to the n-th request (0-based); runs on the server's handler
  // threads, so it may block (to hold a call open) and must be thread-safe.
  using Script = std::function<FakeAnswer(const FakeRequest& request, std::size_t index)>;

  // Answers 200 {"ok":true} until given a script.
  FakePeer();
  explicit FakePeer(Script script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Whether the server listens; the reason when it does not.
  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // "http://127.0.0.1:<port>", and that with a path (and query) appended.
  std::string baseURL() const;
  std::string url(std::string_view pathAndQuery) const;

  void setScript(Script script);
  // The same answer to every request from now on.
  void answerAlways(FakeAnswer answer);
  // These answers, one per request in order; the script (or the default)
  // answers once they are used up.
  void enqueue(std::vector<FakeAnswer> answers);

  std::vector<FakeRequest> requests() const;
  std::size_t count() const;
  // Waits until at least n requests have arrived; false after the wait.
  bool waitForCount(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  void handle(platform::http::Request& req, platform::http::ResponseWriter& w);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<FakeAnswer> queued_;
  std::size_t nextQueued_ = 0;
  std::vector<FakeRequest> requests_;
  std::string error_;
  std::string address_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace meshd_test
