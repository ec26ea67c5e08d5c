#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

struct Outcome {
  bool done = false;
  std::string error;
  Request req;
};

// Feeds the wire in pieces of the given sizes (the rest in one), keeping what
// the parser did not take in front of the next piece, as the server does.
Outcome feedInPieces(const std::string& wire, const std::vector<std::size_t>& pieces) {
  Outcome out;
  RequestParser p(out.req);
  std::string pending;
  std::size_t at = 0;
  for (std::size_t i = 0; at < wire.size(); ++i) {
    const std::size_t n = i < pieces.size() ? std::min(pieces[i], wire.size() - at) : wire.size() - at;
    pending += wire.substr(at, n);
    at += n;
    while (!pending.empty()) {
      boost::system::error_code ec;
      const std::size_t used = p.feed(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        out.error = ec.message();
        return out;
      }
      if (p.is_header_done()) p.eager(true);
      if (p.is_done()) {
        out.done = true;
        return out;
      }
      if (used == 0) break;
    }
  }
  return out;
}

const std::string kChunkedHead = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked body whose first chunk is the last one, its "0\r\n" read first and
// the rest a byte at a time: the parser must wait for the end, not trip over
// the short rest (it aborted the process in builds with assertions).
TEST(RequestParser, LastChunkFirstThenOneByteAtATime) {
  const std::string wire = kChunkedHead + "0\r\n\r\n";
  std::vector<std::size_t> pieces = {kChunkedHead.size() + 3, 1, 1};
  Outcome o = feedInPieces(wire, pieces);
  EXPECT_TRUE(o.done) << o.error;
  EXPECT_EQ(o.req.body, "");

  const std::string withTrailer = kChunkedHead + "0\r\nX-T: 1\r\n\r\n";
  pieces = {kChunkedHead.size() + 3};
  for (std::size_t i = 0; i < withTrailer.size(); ++i) pieces.push_back(1);
  o = feedInPieces(withTrailer, pieces);
  EXPECT_TRUE(o.done) << o.error;
}

// However the reads cut a request, it comes out the same.
TEST(RequestParser, EveryCutGivesTheSameRequest) {
  const std::string wires[] = {
      kChunkedHead + "0\r\n\r\n",
      kChunkedHead + "5\r\nhello\r\n0\r\n\r\n",
      kChunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
      "POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody",
      "GET /g?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (const std::string& wire : wires) {
    const Outcome whole = feedInPieces(wire, {});
    ASSERT_TRUE(whole.done) << wire;
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      const Outcome cut = feedInPieces(wire, std::vector<std::size_t>(wire.size(), piece));
      ASSERT_TRUE(cut.done) << wire << " in pieces of " << piece << ": " << cut.error;
      EXPECT_EQ(cut.req.target, whole.req.target);
      EXPECT_EQ(cut.req.body, whole.req.body) << wire << " in pieces of " << piece;
      EXPECT_EQ(cut.req.headers.size(), whole.req.headers.size());
    }
  }
}

TEST(RequestParser, KeepAliveAndTokens) {
  EXPECT_TRUE(has_token("Upgrade, close", "close"));
  EXPECT_TRUE(has_token(" \tKeep-Alive\t", "keep-alive"));
  EXPECT_FALSE(has_token("closed", "close"));
  EXPECT_FALSE(has_token("", "close"));
  EXPECT_TRUE(request_keep_alive(Headers{}, 11));
  EXPECT_FALSE(request_keep_alive(Headers{}, 10));
  EXPECT_FALSE(request_keep_alive(Headers{{"Connection", "close"}, {"Connection", "keep-alive"}}, 11));
  EXPECT_TRUE(request_keep_alive(Headers{{"connection", "Keep-Alive"}}, 10));
}

}  // namespace
}  // namespace platform::http
