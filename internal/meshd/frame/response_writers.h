// Wrappers around the server's answer writer: one that remembers the status for
// the request log and route metrics, and one that gzip-compresses eligible
// answers, plus the eligibility rules.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::frame {

// Remembers the status the handler set (200 until it sets one). Headers and
// body bytes pass straight through; like every writer, only the first status
// counts.
class trackingResponseWriter : public platform::http::ResponseWriter {
 public:
  explicit trackingResponseWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}

  platform::http::Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override;
  std::size_t write(std::string_view data) override { return inner_.write(data); }
  int status() const override { return status_; }
  bool wrote_header() const override { return inner_.wrote_header(); }
  [[nodiscard]] platform::http::Deferred defer() override { return inner_.defer(); }

 private:
  platform::http::ResponseWriter& inner_;
  int status_ = 200;
  bool recorded_ = false;
};

namespace detail {
class gzipCompressor;
struct gzipCompressorDeleter {
  void operator()(gzipCompressor* c) const;
};
}  // namespace detail

// Compresses the answer when, at the moment the status is set, its Content-Type
// is eligible and it has no Content-Encoding yet. Compressors come from one
// process-wide pool and go back to it on close(). close() must be called once
// the handler is done (the destructor does it when it was not).
class gzipResponseWriter : public platform::http::ResponseWriter {
 public:
  explicit gzipResponseWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  platform::http::Headers& headers() override { return inner_.headers(); }
  // Decides compression once; a later status is dropped.
  void write_header(int status) override;
  // Returns data.size(), or 0 when the bytes could not be taken (see error()).
  std::size_t write(std::string_view data) override;
  int status() const override { return inner_.status(); }
  bool wrote_header() const override { return wrote_; }
  // A compressed stream cannot be continued on the server's own writer, so
  // deferring is refused once compression has been chosen.
  [[nodiscard]] platform::http::Deferred defer() override;

  // Finishes the gzip stream (nothing is written when no byte went through the
  // compressor) and hands the compressor back to the pool.
  platform::Status close();

  // The failure of the last write, if any.
  const std::optional<platform::Error>& error() const { return error_; }
  bool compressing() const { return compress_; }

 private:
  platform::http::ResponseWriter& inner_;
  std::unique_ptr<detail::gzipCompressor, detail::gzipCompressorDeleter> gz_;
  bool compress_ = false;
  bool wrote_ = false;
  std::optional<platform::Error> error_;
};

// False for a HEAD request or one with a non-blank Upgrade header; otherwise
// whether Accept-Encoding lists gzip (parameters such as q=0 are ignored).
bool requestAcceptsGzip(const platform::http::Request& req);

// Eligible when there is no content encoding and the media type is JSON
// (or ends in "+json"), plain text, HTML, CSS or JavaScript.
bool shouldGzipResponse(std::string_view contentType, std::string_view contentEncoding);

// Whether a comma-separated header value lists the token (case-insensitive,
// parameters after ";" ignored).
bool headerTokenContains(std::string_view value, std::string_view token);

// Idle compressors the pool keeps; more handed back are freed.
inline constexpr std::size_t kGzipPoolMaxIdle = 64;

// Number of idle compressors in the pool (for tests and diagnostics).
std::size_t gzipPoolIdleCount();

}  // namespace meshd::frame
