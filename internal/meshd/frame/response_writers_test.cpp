/*
 * Checks the gzip eligibility rules with tables of cases, then drives the two response writers
 * over a FakeWriter and looks at the status, headers and body that reached it. Compressed bodies
 * go through gunzip and are compared with the text written, so a missing trailer or leftover bytes
 * show up. Tests in one process share the compressor pool, so the exact idle counts are compared
 * with a count just taken or after the pool was drained. Each fake is declared before the writer
 * that refers to it, because the writer's destructor can still write to it.
 */
#include "meshd/frame/response_writers.h"

#include <gtest/gtest.h>

#include "meshd/frame/fake_writer_test_support.h"
#include <zlib.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace meshd::frame {
namespace {

using platform::http::Headers;

using test_support::FakeWriter;

// The decompressed text of one complete gzip stream; nothing when the input is
// not exactly one complete stream.
std::optional<std::string> gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, so raw or zlib-wrapped
  // output fails here.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  // Set up only after a successful init; it frees the inflate state on each return below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Taken before the result is looked at, because the call that ends the stream can also deliver
    // its last bytes.
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // A cut-off stream ends here too: once the input has run out, inflate can make no progress and
    // returns Z_BUF_ERROR, so the loop cannot spin.
    if (rc != Z_OK) return std::nullopt;
  }
  if (zs.avail_in != 0) return std::nullopt;  // bytes after the stream
  return out;
}

// The same seed gives the same text on each run. With 26 equally likely letters a character
// carries about 4.7 bits, so deflate can save less than half and large texts still produce a lot
// of output.
std::string pseudoRandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Parts must match as a whole, so "x-gzip" and "gzipped" do not count as "gzip". The rows also
// cover blanks around the part and the token, ignored parameters and empty parts between commas.
TEST(HeaderTokenContains, Cases) {
  struct Case {
    const char* value;
    const char* token;
    bool want;
  } cases[] = {
      {"gzip", "gzip", true},
      {"GZIP", "gzip", true},
      {"deflate, gzip;q=0", "gzip", true},
      {"deflate , Gzip ; q=1.0", " GZIP ", true},
      {"br, deflate", "gzip", false},
      {"x-gzip", "gzip", false},
      {"gzipped", "gzip", false},
      {"", "gzip", false},
      {"gzip;q=0.5,br", "br", true},
      {",,gzip,,", "gzip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(headerTokenContains(c.value, c.token), c.want) << c.value;
}

// The media type is compared without case, after cutting parameters and trimming. Of the
// structured suffixes only "+json" counts, which leaves image/svg+xml out, and a blank encoding is
// the same as none.
TEST(ShouldGzipResponse, Cases) {
  struct Case {
    const char* type;
    const char* encoding;
    bool want;
  } cases[] = {
      {"application/json; charset=utf-8", "", true},
      {"Application/JSON", "", true},
      {" text/plain ;charset=utf-8", "", true},
      {"text/html", "", true},
      {"text/css", "", true},
      {"application/javascript", "", true},
      {"text/javascript", "", true},
      {"application/problem+json", "", true},
      {"application/vnd.orvek+JSON; v=1", "", true},
      {"application/json", "br", false},
      {"application/json", "  ", true},
      {"image/png", "", false},
      {"image/svg+xml", "", false},
      {"text/event-stream", "", false},
      {"application/octet-stream", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldGzipResponse(c.type, c.encoding), c.want) << c.type << " / " << c.encoding;
  }
}

TEST(RequestAcceptsGzip, Cases) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"GET", {{"Accept-Encoding", "gzip"}}, true},
      {"GET", {{"Accept-Encoding", "GZIP"}}, true},
      {"POST", {{"Accept-Encoding", "deflate, gzip;q=0"}}, true},
      {"GET", {{"Accept-Encoding", "deflate, br"}}, false},
      {"GET", {}, false},
      {"HEAD", {{"Accept-Encoding", "gzip"}}, false},
      {"GET", {{"Accept-Encoding", "gzip"}, {"Upgrade", "websocket"}}, false},
      {"GET", {{"Accept-Encoding", "gzip"}, {"Upgrade", "  "}}, true},
      {"head", {{"Accept-Encoding", "gzip"}}, true},  // only exactly "HEAD" is a HEAD
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    req.method = c.method;
    // Headers are added one by one, so a case with an empty list tests a request without
    // Accept-Encoding.
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    EXPECT_EQ(requestAcceptsGzip(req), c.want) << c.method << " case";
  }
}

TEST(GzipResponseWriter, CompressesEligibleAnswer) {
  FakeWriter inner;
  {
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "application/json; charset=utf-8");
    // The length of the plain body would be wrong for the compressed one, so the writer has to
    // remove this header when it chooses compression.
    w.headers().set("Content-Length", "17");
    w.write_header(201);
    EXPECT_TRUE(w.compressing());
    // The result counts the plain bytes taken, 5 and then 9, whatever number of compressed bytes
    // has reached the inner writer so far.
    EXPECT_EQ(w.write("{\"a\":"), 5u);
    EXPECT_EQ(w.write("\"hello\"}\n"), 9u);
    ASSERT_TRUE(w.close());
    EXPECT_FALSE(w.error());
  }
  EXPECT_EQ(inner.status(), 201);
  EXPECT_EQ(inner.sent.get("Content-Encoding"), "gzip");
  EXPECT_FALSE(inner.sent.has("Content-Length"));
  EXPECT_EQ(gunzip(inner.body), "{\"a\":\"hello\"}\n");
}

// No status is set in these cases: the first write sets 200 and thereby decides compression from
// the headers present at that moment. An answer left uncompressed must keep its length, encoding
// and bytes as they were.
TEST(GzipResponseWriter, EligibilityDecidedAtStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::optional<std::string> encoding;
    bool compressed;
  } cases[] = {
      {"json", "application/json", std::nullopt, true},
      {"plus json", "application/ld+json", std::nullopt, true},
      {"image", "image/png", std::nullopt, false},
      {"no content type", std::nullopt, std::nullopt, false},
      {"already encoded", "application/json", "br", false},
  };
  for (const auto& c : cases) {
    FakeWriter inner;
    const std::string payload = "payload bytes / " + std::string(c.name);
    {
      gzipResponseWriter w(inner);
      if (c.type) w.headers().set("Content-Type", *c.type);
      if (c.encoding) w.headers().set("Content-Encoding", *c.encoding);
      w.headers().set("Content-Length", std::to_string(payload.size()));
      EXPECT_EQ(w.write(payload), payload.size()) << c.name;  // implicit 200
      // For an uncompressed answer no compressor was taken, so close has nothing to finish and
      // succeeds.
      EXPECT_TRUE(w.close()) << c.name;
    }
    EXPECT_EQ(inner.status(), 200) << c.name;
    if (c.compressed) {
      EXPECT_EQ(inner.sent.get("Content-Encoding"), "gzip") << c.name;
      EXPECT_FALSE(inner.sent.has("Content-Length")) << c.name;
      EXPECT_EQ(gunzip(inner.body), payload) << c.name;
    } else {
      EXPECT_EQ(inner.sent.get("Content-Encoding"), c.encoding.value_or("")) << c.name;
      EXPECT_EQ(inner.sent.get("Content-Length"), std::to_string(payload.size())) << c.name;
      EXPECT_EQ(inner.body, payload) << c.name;
    }
  }
}

TEST(GzipResponseWriter, LaterStatusAndHeaderChangesIgnored) {
  FakeWriter inner;
  gzipResponseWriter w(inner);
  w.headers().set("Content-Type", "image/png");
  w.write_header(404);
  // Too late: compression was decided with the image type.
  w.headers().set("Content-Type", "application/json");
  // The wrapper drops this second status itself, before the inner writer sees it.
  w.write_header(500);
  EXPECT_EQ(w.write("raw"), 3u);
  ASSERT_TRUE(w.close());
  EXPECT_EQ(inner.status(), 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_FALSE(w.compressing());
  EXPECT_EQ(inner.body, "raw");
}

// The encoding header is set along with the status, but a compressor is taken only by the first
// write. Without one, close adds no gzip header or trailer, and the 304 stays without a body.
TEST(GzipResponseWriter, EligibleAnswerWithoutBody) {
  FakeWriter inner;
  {
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "application/json");
    w.headers().set("ETag", "\"abc\"");
    w.write_header(304);
    ASSERT_TRUE(w.close());
  }
  EXPECT_EQ(inner.status(), 304);
  EXPECT_EQ(inner.sent.get("Content-Encoding"), "gzip");
  EXPECT_EQ(inner.body, "");
}

TEST(GzipResponseWriter, EmptyWriteGivesValidEmptyStream) {
  FakeWriter inner;
  {
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "text/plain");
    // Unlike no write at all, an empty write takes a compressor, so a complete stream must follow
    // even though it holds no text.
    EXPECT_EQ(w.write(""), 0u);
  }  // the destructor closes
  EXPECT_FALSE(inner.body.empty());
  EXPECT_EQ(gunzip(inner.body), "");
}

TEST(GzipResponseWriter, LargeBodyInManyWrites) {
  const std::string text = pseudoRandomText(3 * 1024 * 1024, 7);
  FakeWriter inner;
  {
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "text/html");
    // 3 MiB is 3145728 bytes, so this makes 31 writes of 100000 and a last one of 45728. The
    // compressed output is far larger than the compressor's 16384-byte buffer, which therefore has
    // to be emptied many times.
    for (size_t off = 0; off < text.size(); off += 100000) {
      auto piece = std::string_view(text).substr(off, 100000);
      ASSERT_EQ(w.write(piece), piece.size());
    }
    ASSERT_TRUE(w.close());
  }
  EXPECT_EQ(gunzip(inner.body), text);
}

TEST(GzipResponseWriter, ReusesPooledCompressor) {
  auto answer = [](const std::string& text, size_t& idleDuring) {
    FakeWriter inner;
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "application/json");
    EXPECT_EQ(w.write(text), text.size());
    // Read between write and close, while this writer still holds its compressor and the pool is
    // one short.
    idleDuring = gzipPoolIdleCount();
    EXPECT_TRUE(w.close());
    return inner.body;
  };
  size_t during = 0;
  std::string first = answer("{\"first\":1}", during);
  const size_t idleAfterFirst = gzipPoolIdleCount();
  // Also keeps the subtraction below from wrapping around at 0.
  ASSERT_GE(idleAfterFirst, 1u);
  std::string second = answer("{\"second\":2}", during);
  // The second answer took the idle compressor and handed it back.
  EXPECT_EQ(during, idleAfterFirst - 1);
  EXPECT_EQ(gzipPoolIdleCount(), idleAfterFirst);
  EXPECT_EQ(gunzip(first), "{\"first\":1}");
  // Decoding the second answer by itself shows that the reset left nothing of the first one in the
  // reused compressor.
  EXPECT_EQ(gunzip(second), "{\"second\":2}");
}

TEST(GzipResponseWriter, PoolIsBounded) {
  // 74 writers hold a compressor at the same time. The pool can have at most 64 idle ones from
  // earlier tests, so they are all taken and the count reaches 0.
  constexpr size_t kOpen = kGzipPoolMaxIdle + 10;
  // The fakes sit behind pointers because the writers keep references to them, which a growing
  // vector of plain objects would break.
  std::vector<std::unique_ptr<FakeWriter>> inners;
  std::vector<std::unique_ptr<gzipResponseWriter>> writers;
  for (size_t i = 0; i < kOpen; ++i) {
    inners.push_back(std::make_unique<FakeWriter>());
    writers.push_back(std::make_unique<gzipResponseWriter>(*inners.back()));
    writers.back()->headers().set("Content-Type", "application/json");
    ASSERT_EQ(writers.back()->write("[1]"), 3u);
  }
  EXPECT_EQ(gzipPoolIdleCount(), 0u);
  for (auto& w : writers) ASSERT_TRUE(w->close());
  // The first 64 closes fill the slots; the compressors of the last 10 are freed, after their
  // streams were finished.
  EXPECT_EQ(gzipPoolIdleCount(), kGzipPoolMaxIdle);
  for (auto& in : inners) EXPECT_EQ(gunzip(in->body), "[1]");
}

TEST(GzipResponseWriter, ConcurrentAnswers) {
  constexpr int kThreads = 8, kEach = 40;
  // Each thread counts in its own element, so no lock is needed, and the counts are read only
  // after the scope below has joined the threads.
  std::vector<int> bad(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Lengths run from 1000 to 2443 and the seeds, t * 1000 + i, do not repeat across
          // threads, so output mixed up between two answers would not decode to the expected text.
          const std::string text =
              pseudoRandomText(1000 + static_cast<size_t>(i * 37), static_cast<unsigned>(t * 1000 + i));
          FakeWriter inner;
          gzipResponseWriter w(inner);
          w.headers().set("Content-Type", "application/json");
          w.write(text.substr(0, 500));
          w.write(text.substr(500));
          if (!w.close() || gunzip(inner.body) != text) ++bad[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(gzipPoolIdleCount(), kGzipPoolMaxIdle);
}

TEST(GzipResponseWriter, FailedWriteIsReported) {
  FakeWriter inner;
  inner.accept = 4;  // the connection takes a few bytes, then nothing
  gzipResponseWriter w(inner);
  w.headers().set("Content-Type", "application/json");
  // Incompressible and larger than the compressor's output buffer, so output
  // reaches the writer during the write itself.
  const std::string text = pseudoRandomText(200000, 3);
  // The inner writer takes fewer bytes than it was offered, which the compressor reports as an Io
  // error; the wrapper stores that and returns 0.
  EXPECT_EQ(w.write(text), 0u);
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->code(), platform::ErrorCode::Io);
  // The compressor is still held after the failed write, so close tries to send the rest and fails
  // again. It resets the compressor whatever the outcome, which lets it be pooled.
  EXPECT_FALSE(w.close());

  // The compressor went back clean: the next answer is a correct stream.
  FakeWriter next;
  gzipResponseWriter w2(next);
  w2.headers().set("Content-Type", "application/json");
  EXPECT_EQ(w2.write("{}"), 2u);
  ASSERT_TRUE(w2.close());
  EXPECT_EQ(gunzip(next.body), "{}");
}

TEST(GzipResponseWriter, DeferOnlyWhenNotCompressing) {
  {
    FakeWriter inner;
    gzipResponseWriter w(inner);
    w.headers().set("Content-Type", "application/json");
    // Setting the status is what chooses compression; from then on defer returns an empty Deferred
    // without asking the inner writer.
    w.write_header(200);
    EXPECT_FALSE(w.defer().valid());
    EXPECT_EQ(inner.defer_calls, 0);
  }
  {
    FakeWriter inner;
    gzipResponseWriter w(inner);
    (void)w.defer();  // status not set yet: nothing compressed, so the server may take over
    EXPECT_EQ(inner.defer_calls, 1);
  }
}

TEST(TrackingResponseWriter, RecordsStatusAndPassesThrough) {
  {
    FakeWriter inner;
    trackingResponseWriter w(inner);
    EXPECT_EQ(w.status(), 200);
    w.headers().set("X-A", "1");
    w.write_header(418);
    w.write_header(500);  // only the first status is sent, so only it is recorded
    EXPECT_EQ(w.write("body"), 4u);
    EXPECT_EQ(w.status(), 418);
    EXPECT_TRUE(w.wrote_header());
    EXPECT_EQ(inner.status(), 418);
    EXPECT_EQ(inner.sent.get("X-A"), "1");
    EXPECT_EQ(inner.body, "body");
    (void)w.defer();
    EXPECT_EQ(inner.defer_calls, 1);
  }
  {
    FakeWriter inner;
    trackingResponseWriter w(inner);
    w.write("x");  // implicit 200
    // A plain write does not pass through the tracker's write_header, so this is its initial
    // value, which agrees with the implicit status.
    EXPECT_EQ(w.status(), 200);
  }
  {
    // Stacked as in the middleware chain: the tracked status is the sent one.
    FakeWriter inner;
    gzipResponseWriter gz(inner);
    // The status passes the tracker first and then the gzip writer, which picks compression from
    // the headers they share.
    trackingResponseWriter w(gz);
    w.headers().set("Content-Type", "application/json");
    w.write_header(503);
    w.write("{\"ok\":false}");
    // The tracker has no close, so the stream is finished on the gzip writer before the body is
    // decoded.
    ASSERT_TRUE(gz.close());
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(gunzip(inner.body), "{\"ok\":false}");
  }
}

}  // namespace
}  // namespace meshd::frame
