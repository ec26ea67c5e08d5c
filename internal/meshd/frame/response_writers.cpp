#include "meshd/frame/response_writers.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "meshd/frame/text.h"

namespace meshd::frame {

using platform::Error;
using platform::ErrorCode;
using platform::http::ResponseWriter;

namespace detail {

// One deflate stream with the gzip wrapper at the fastest level. It keeps no
// reference to a writer: each call names the writer its output goes to, so a
// pooled compressor is bound to nothing.
class gzipCompressor {
 public:
  static platform::Result<std::unique_ptr<gzipCompressor, gzipCompressorDeleter>> make() {
    std::unique_ptr<gzipCompressor, gzipCompressorDeleter> c(new gzipCompressor());
    // windowBits 15 + 16 selects the gzip header and trailer.
    int rc = deflateInit2(&c->zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      return platform::fail(ErrorCode::Internal,
                            std::string("gzip: cannot create compressor: ") + zError(rc));
    }
    c->ready_ = true;
    return c;
  }

  ~gzipCompressor() {
    if (ready_) deflateEnd(&zs_);
  }
  gzipCompressor(const gzipCompressor&) = delete;
  gzipCompressor& operator=(const gzipCompressor&) = delete;

  platform::Status write(ResponseWriter& sink, std::string_view data) {
    // avail_in is 32 bits wide.
    constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();
    do {
      size_t n = std::min(data.size(), kMaxChunk);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      if (auto st = pump(sink, Z_NO_FLUSH); !st) return st;
      data.remove_prefix(n);
    } while (!data.empty());
    return {};
  }

  // Writes what is pending and the gzip trailer.
  platform::Status finish(ResponseWriter& sink) {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    return pump(sink, Z_FINISH);
  }

  // Back to a fresh stream, ready for the next answer.
  bool reset() { return deflateReset(&zs_) == Z_OK; }

 private:
  gzipCompressor() = default;

  platform::Status pump(ResponseWriter& sink, int flush) {
    std::array<unsigned char, 16384> buf;
    while (true) {
      zs_.next_out = buf.data();
      zs_.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return platform::fail(ErrorCode::Internal, "gzip: compressor state error");
      size_t have = buf.size() - zs_.avail_out;
      if (have > 0) {
        std::string_view out(reinterpret_cast<const char*>(buf.data()), have);
        if (sink.write(out) != have) return platform::fail(ErrorCode::Io, "gzip: short write to the answer");
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // All input taken and the output buffer not filled: nothing more pending.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return {};
    }
  }

  z_stream zs_{};
  bool ready_ = false;
};

void gzipCompressorDeleter::operator()(gzipCompressor* c) const {
  delete c;
}

}  // namespace detail

namespace {

using CompressorPtr = std::unique_ptr<detail::gzipCompressor, detail::gzipCompressorDeleter>;

// Idle compressors shared by all requests; bounded so that a burst of
// concurrent answers does not keep its memory for ever. Each slot holds one
// compressor or none and is taken or filled by a single atomic step, so no
// answer waits for another; a thread starts at its own slot so that threads
// rarely meet on one.
class CompressorPool {
 public:
  ~CompressorPool() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
  }

  CompressorPtr take() {
    size_t start = startSlot();
    for (size_t i = 0; i < kGzipPoolMaxIdle; ++i) {
      auto& slot = slots_[(start + i) % kGzipPoolMaxIdle];
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (detail::gzipCompressor* c = slot.exchange(nullptr, std::memory_order_acquire))
        return CompressorPtr(c);
    }
    return nullptr;
  }
  void put(CompressorPtr c) {
    size_t start = startSlot();
    for (size_t i = 0; i < kGzipPoolMaxIdle; ++i) {
      auto& slot = slots_[(start + i) % kGzipPoolMaxIdle];
      detail::gzipCompressor* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, c.get(), std::memory_order_release,
                                       std::memory_order_relaxed)) {
        (void)c.release();
        return;
      }
    }
    // Every slot is full: c is freed here.
  }
  size_t idle() const {
    size_t n = 0;
    for (const auto& slot : slots_) n += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return n;
  }

 private:
  static size_t startSlot() {
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) % kGzipPoolMaxIdle;
  }

  std::array<std::atomic<detail::gzipCompressor*>, kGzipPoolMaxIdle> slots_{};
};

CompressorPool& compressorPool() {
  static CompressorPool pool;
  return pool;
}

}  // namespace

size_t gzipPoolIdleCount() {
  return compressorPool().idle();
}

// --- trackingResponseWriter ---------------------------------------------------

void trackingResponseWriter::write_header(int status) {
  if (!recorded_) {
    status_ = status;
    recorded_ = true;
  }
  inner_.write_header(status);
}

// --- gzipResponseWriter -------------------------------------------------------

gzipResponseWriter::~gzipResponseWriter() {
  if (gz_) (void)close();
}

void gzipResponseWriter::write_header(int status) {
  if (wrote_) return;
  wrote_ = true;
  auto& h = inner_.headers();
  auto value = [&h](std::string_view name) {
    const std::string* v = h.find(name);
    return v ? std::string_view(*v) : std::string_view();
  };
  compress_ = shouldGzipResponse(value("Content-Type"), value("Content-Encoding"));
  if (compress_) {
    h.set("Content-Encoding", "gzip");
    h.del("Content-Length");
  }
  inner_.write_header(status);
}

size_t gzipResponseWriter::write(std::string_view data) {
  if (!wrote_) write_header(200);
  if (!compress_) return inner_.write(data);
  if (!gz_) {
    gz_ = compressorPool().take();
    if (!gz_) {
      auto made = detail::gzipCompressor::make();
      if (!made) {
        error_ = std::move(made.error());
        return 0;
      }
      gz_ = std::move(*made);
    }
  }
  if (auto st = gz_->write(inner_, data); !st) {
    error_ = std::move(st.error());
    return 0;
  }
  return data.size();
}

platform::http::Deferred gzipResponseWriter::defer() {
  if (compress_) return platform::http::Deferred();
  return inner_.defer();
}

platform::Status gzipResponseWriter::close() {
  if (!gz_) return {};
  CompressorPtr c = std::move(gz_);
  auto st = c->finish(inner_);
  // A compressor that cannot start afresh is freed instead of pooled.
  if (c->reset()) compressorPool().put(std::move(c));
  return st;
}

// --- eligibility --------------------------------------------------------------

bool requestAcceptsGzip(const platform::http::Request& req) {
  if (req.method == "HEAD") return false;
  if (const std::string* upgrade = req.headers.find("Upgrade"); upgrade && !trimSpace(*upgrade).empty())
    return false;
  const std::string* accept = req.headers.find("Accept-Encoding");
  return headerTokenContains(accept ? std::string_view(*accept) : std::string_view(), "gzip");
}

bool shouldGzipResponse(std::string_view contentType, std::string_view contentEncoding) {
  if (!trimSpace(contentEncoding).empty()) return false;
  std::string_view m = trimSpace(contentType.substr(0, contentType.find(';')));
  static constexpr std::string_view kTypes[] = {
      "application/json", "text/plain", "text/html", "text/css", "application/javascript", "text/javascript"};
  for (auto t : kTypes) {
    if (platform::http::iequals(m, t)) return true;
  }
  constexpr std::string_view kJsonSuffix = "+json";
  return m.size() >= kJsonSuffix.size() &&
         platform::http::iequals(m.substr(m.size() - kJsonSuffix.size()), kJsonSuffix);
}

bool headerTokenContains(std::string_view value, std::string_view token) {
  // Compared without case, as lower-casing both sides would.
  const std::string_view want = trimSpace(token);
  size_t pos = 0;
  while (true) {
    size_t comma = value.find(',', pos);
    std::string_view part =
        value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    part = part.substr(0, part.find(';'));
    if (platform::http::iequals(trimSpace(part), want)) return true;
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

}  // namespace meshd::frame
