/*
 * Runs a loopback HTTP server whose handler threads all go through handle. Under mu_ it records
 * the request and picks the answer: the next queued one, else the script, else a default
 * FakeAnswer. The test's thread changes and reads that same state under the same lock.
 */
#include "support/fake_peer.h"

#include <optional>

namespace meshd_test {

namespace http = platform::http;

FakePeer::FakePeer() : FakePeer(Script{}) {}

FakePeer::FakePeer(Script script) : script_(std::move(script)) {
  http::ServerOptions opts;
  opts.handler_threads = 16;
  server_ = std::make_unique<http::Server>(
      opts, [this](http::Request& req, http::ResponseWriter& w) { handle(req, w); });
  // Port 0 lets the system pick a free port, read back once the server runs. A failure here leaves
  // its reason in error_, which turns started() false, and address_ stays empty.
  if (auto st = server_->listen_tcp("127.0.0.1:0"); !st) {
    error_ = st.error().message();
    return;
  }
  if (auto st = server_->start(); !st) {
    error_ = st.error().message();
    return;
  }
  address_ = server_->listeners().at(0).address;
}

FakePeer::~FakePeer() {
  // Handlers use this object, so they get up to ten seconds to finish before its members go.
  if (server_) (void)server_->shutdown(std::chrono::seconds(10));
}

std::string FakePeer::baseURL() const {
  return "http://" + address_;
}

std::string FakePeer::url(std::string_view pathAndQuery) const {
  return baseURL() + std::string(pathAndQuery);
}

void FakePeer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakePeer::answerAlways(FakeAnswer answer) {
  setScript([answer = std::move(answer)](const FakeRequest&, std::size_t) { return answer; });
}

void FakePeer::enqueue(std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) queued_.push_back(std::move(a));
}

std::vector<FakeRequest> FakePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakePeer::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakePeer::waitForCount(std::size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return requests_.size() >= n; });
}

void FakePeer::handle(http::Request& req, http::ResponseWriter& w) {
  FakeRequest seen{req.method, req.target, req.path, req.raw_query, req.headers, req.body, req.received_at};
  std::size_t index = 0;
  Script script;
  std::optional<FakeAnswer> fixed;
  {
    std::lock_guard lock(mu_);
    // Queued answers count too: after two of them, the script's first call sees index 2.
    index = requests_.size();
    requests_.push_back(seen);
    if (nextQueued_ < queued_.size()) {
      fixed = queued_[nextQueued_++];
    } else {
      script = script_;
    }
  }
  cv_.notify_all();
  // The script runs on a copy with mu_ released, so it may block or call count() without a
  // deadlock.
  FakeAnswer answer = fixed ? std::move(*fixed) : script ? script(seen, index) : FakeAnswer{};
  for (const auto& [name, value] : answer.headers) w.headers().set(name, value);
  w.write_header(answer.status);
  if (!answer.body.empty()) w.write(answer.body);
}

}  // namespace meshd_test
