// The server's reading of a request on top of Beast: bytes off the wire fill
// the same Request however the reads cut them; a complete request's target
// splits into the path, its decoded form and the query as the URL helpers
// say; header names come out canonical. The header map behaves as the plain
// ordered list of fields it stands for while set, add, del and clear reuse
// its room.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_check.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/request_parser.h"

namespace http = platform::http;
namespace bhttp = boost::beast::http;
using meshd::fuzz::shown;

namespace {

struct Read {
  std::string outcome;  // "done", "more" (wants more bytes) or the parser's error
  http::Request req;
  int version = 0;
  bool head = false;
};

// Feeds the bytes in the given pieces as the server's read loop does: the
// header first, then the body eagerly; the end of input ends a body that
// runs to the close.
Read readRequest(std::string_view wire, const std::vector<size_t>& cuts, uint32_t headerLimit,
                 uint64_t bodyLimit) {
  Read r;
  http::RequestParser p(r.req);
  p.header_limit(headerLimit);
  p.body_limit(bodyLimit);
  std::string pending;
  size_t at = 0;
  bool headerDone = false;
  auto finish = [&](std::string outcome) {
    r.outcome = std::move(outcome);
    r.version = p.version();
    r.head = p.is_head();
    return r;
  };
  for (size_t piece = 0; at < wire.size(); ++piece) {
    const size_t n = piece < cuts.size() ? std::min(cuts[piece], wire.size() - at) : wire.size() - at;
    pending.append(wire.substr(at, n));
    at += n;
    while (!pending.empty()) {
      boost::system::error_code ec;
      const size_t used = p.feed(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return finish(ec.message());
      if (!headerDone && p.is_header_done()) {
        headerDone = true;
        p.eager(true);
      }
      if (p.is_done()) return finish("done");
      if (used == 0) break;
    }
  }
  if (p.got_some()) {
    boost::system::error_code ec;
    p.put_eof(ec);
    if (ec) return finish(ec.message());
    if (p.is_done()) return finish("done");
  }
  return finish("more");
}

void sameRequest(const Read& a, const Read& b, std::string_view wire) {
  // Which error a broken request gets may depend on where the reads stop (Beast
  // looks at a start line only once its header is in), and so may a header
  // within a few bytes of the header limit; whether it is complete may not.
  const std::string limit = bhttp::make_error_code(bhttp::error::header_limit).message();
  if (a.outcome == limit || b.outcome == limit) return;
  FUZZ_CHECK((a.outcome == "done") == (b.outcome == "done"), "the cut changes the outcome: " + a.outcome +
                                                                 " vs " + b.outcome + " for " +
                                                                 shown(wire.substr(0, 200)));
  if (a.outcome != "done") return;
  FUZZ_CHECK(a.req.method == b.req.method && a.req.target == b.req.target && a.req.body == b.req.body &&
                 a.version == b.version && a.head == b.head,
             "the cut changes the request: " + shown(wire.substr(0, 200)));
  FUZZ_CHECK(a.req.headers.size() == b.req.headers.size(), "the cut changes the header count");
  auto ia = a.req.headers.begin();
  for (auto ib = b.req.headers.begin(); ib != b.req.headers.end(); ++ia, ++ib)
    FUZZ_CHECK(ia->name == ib->name && ia->value == ib->value, "the cut changes a header");
}

// What the server makes of a complete request before a handler sees it.
void checkComplete(Read& r) {
  for (const auto& f : r.req.headers) {
    FUZZ_CHECK(http::valid_header_name(f.name), "the parser let through a bad name: " + shown(f.name));
    FUZZ_CHECK(http::canonical_header_name(f.name) == f.name, "header name not canonical: " + shown(f.name));
    FUZZ_CHECK(r.req.headers.find(f.name) != nullptr, "a header cannot be found by its own name");
  }
  (void)http::request_keep_alive(r.req.headers, r.version);
  http::Request& req = r.req;
  if (!http::parse_target(req)) return;
  if (req.path == "*") {
    FUZZ_CHECK(req.target == "*", "asterisk path from another target: " + shown(req.target));
    return;
  }
  auto decoded = http::percent_decode(req.path, false);
  FUZZ_CHECK(decoded && *decoded == req.decoded_path, "decoded path differs: " + shown(req.target));
  FUZZ_CHECK(req.query == http::parse_query(req.raw_query), "query differs: " + shown(req.target));
  if (req.target.front() == '/') {
    const bool hasQuery = req.target.find('?') != std::string::npos;
    FUZZ_CHECK(req.target == req.path + (hasQuery ? "?" + req.raw_query : ""),
               "path and query do not make the target: " + shown(req.target));
  }
  for (const auto& [name, value] : req.query) {
    auto v = req.query_value(name);
    FUZZ_CHECK(v.has_value(), "a query name cannot be found");
  }
}

void wireRequest(FuzzedDataProvider& in) {
  const uint32_t headerLimit = in.ConsumeBool() ? 8192u : in.ConsumeIntegralInRange<uint32_t>(1, 512);
  const uint64_t bodyLimit = in.ConsumeBool() ? (64u << 10) : in.ConsumeIntegralInRange<uint64_t>(0, 64);
  std::vector<size_t> cuts;
  for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n)
    cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string wire = in.ConsumeRemainingBytesAsString();

  Read whole = readRequest(wire, {}, headerLimit, bodyLimit);
  Read cut = readRequest(wire, cuts, headerLimit, bodyLimit);
  std::vector<size_t> bytes(std::min<size_t>(wire.size(), 4096), 1);
  Read byByte = readRequest(wire, bytes, headerLimit, bodyLimit);
  sameRequest(whole, cut, wire);
  sameRequest(whole, byByte, wire);
  if (whole.outcome == "done") checkComplete(whole);
}

// The header map against the list of fields it stands for.
void headerOps(FuzzedDataProvider& in) {
  static const std::string_view kNames[] = {
      "Content-Type", "content-type",           "X-Trace-Id", "x-trace-id", "Vary", "VARY", "a", "A",
      "bad name",     "X-Meshd-Db-Pool-Wait-Ms"};
  http::Headers h;
  std::vector<std::pair<std::string, std::string>> model;
  auto pickName = [&]() -> std::string {
    if (in.ConsumeBool())
      return std::string(kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]);
    return in.ConsumeRandomLengthString(12);
  };
  auto same = [](std::string_view a, std::string_view b) { return http::iequals(a, b); };
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange<int>(0, 4);
    const std::string name = pickName();
    const std::string value = op <= 1 ? in.ConsumeRandomLengthString(in.ConsumeBool() ? 8 : 6000) : "";
    switch (op) {
      case 0:
        h.add(name, value);
        model.emplace_back(http::canonical_header_name(name), value);
        break;
      case 1: {
        h.set(name, value);
        auto first = std::find_if(model.begin(), model.end(), [&](auto& f) { return same(f.first, name); });
        if (first == model.end()) {
          model.emplace_back(http::canonical_header_name(name), value);
        } else {
          first->second = value;
          auto rest = std::remove_if(first + 1, model.end(), [&](auto& f) { return same(f.first, name); });
          model.erase(rest, model.end());
        }
        break;
      }
      case 2:
        h.del(name);
        std::erase_if(model, [&](auto& f) { return same(f.first, name); });
        break;
      case 3:
        h.clear();
        model.clear();
        break;
      default: {
        auto it = std::find_if(model.begin(), model.end(), [&](auto& f) { return same(f.first, name); });
        FUZZ_CHECK(h.get(name) == (it == model.end() ? "" : it->second), "get differs for " + shown(name));
        FUZZ_CHECK(h.has(name) == (it != model.end()), "has differs for " + shown(name));
        size_t count = 0;
        for (auto& f : model) count += same(f.first, name) ? 1 : 0;
        FUZZ_CHECK(h.values(name).size() == count, "values differ for " + shown(name));
        break;
      }
    }
    FUZZ_CHECK(h.size() == model.size(), "header count differs after op " + std::to_string(op));
    size_t i = 0;
    for (const auto& f : h) {
      FUZZ_CHECK(f.name == model[i].first && f.value == model[i].second,
                 "field " + std::to_string(i) + " differs after op " + std::to_string(op));
      ++i;
    }
  }
}

void urlHelpers(FuzzedDataProvider& in) {
  http::Request req;
  req.target = in.ConsumeRandomLengthString(512);
  const std::string raw = in.ConsumeRemainingBytesAsString();
  if (http::parse_target(req) && req.path != "*") {
    auto decoded = http::percent_decode(req.path, false);
    FUZZ_CHECK(decoded && *decoded == req.decoded_path, "decoded path differs: " + shown(req.target));
  }
  for (const auto& [name, value] : http::parse_query(raw)) {
    FUZZ_CHECK(name.size() + value.size() <= raw.size(), "query pair longer than the query");
  }
  (void)http::is_loopback_ip(raw);
  (void)http::has_token(raw, "close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      wireRequest(in);
      break;
    case 1:
      headerOps(in);
      break;
    default:
      urlHelpers(in);
      break;
  }
  return 0;
}
