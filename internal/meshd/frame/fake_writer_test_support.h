// A ResponseWriter for tests: records what it was asked to send; the headers are
// also kept as they were when the status went out, which is what a client sees.
// `accept` limits how many body bytes it takes in total, to stand for a
// connection that went away.
#pragma once

#include <algorithm>
#include <string>

#include "platform/http/response_writer.h"

namespace meshd::frame::test_support {

class FakeWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& headers() override { return headers_; }
  void write_header(int status) override {
    ++header_calls;
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    sent = headers_;
  }
  std::size_t write(std::string_view data) override {
    if (!wrote_) write_header(200);
    std::size_t n = std::min(data.size(), accept - std::min(accept, body.size()));
    body.append(data.substr(0, n));
    return n;
  }
  int status() const override { return status_; }
  bool wrote_header() const override { return wrote_; }
  [[nodiscard]] platform::http::Deferred defer() override {
    ++defer_calls;
    return platform::http::Deferred();
  }

  platform::http::Headers sent;
  std::string body;
  std::size_t accept = std::string::npos;
  int header_calls = 0;
  int defer_calls = 0;

 private:
  platform::http::Headers headers_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace meshd::frame::test_support
