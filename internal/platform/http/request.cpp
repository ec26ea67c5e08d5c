/*
 * Turns the request-line target into the path and query fields of a Request, and formats and
 * classifies peer addresses. parse_target splits off the raw path and query first and decodes
 * afterwards, through percent_decode and parse_query, so an escaped delimiter does not act as one.
 * A bad escape in the path fails the whole target, while one in the query costs only its own pair.
 */
#include "platform/http/request.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace platform::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the first '?' divides: "/a?b?c" gives "/a" and "b?c"; "/a?" and "/a" both leave raw_query
// empty.
void split_path_query(std::string_view rest, Request& req) {
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    req.path.assign(rest);
    req.raw_query.clear();
  } else {
    req.path.assign(rest.substr(0, q));
    req.raw_query.assign(rest.substr(q + 1));
  }
}

}  // namespace

std::string PeerAddress::text() const {
  if (local_socket) return "@";
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: in "%4", i + 2 is 2 and so is the size, which fails; "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the '/' character. The result is not decoded again, so
      // "%2541" ends as "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryParams parse_query(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto n = percent_decode(name, true);
    auto v = percent_decode(value, true);
    if (!n || !v) continue;
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

Status parse_target(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    req.decoded_path = "*";
    req.raw_query.clear();
    req.query.clear();
    return {};
  }
  if (!t.empty() && t.front() == '/') {
    split_path_query(t, req);
  } else {
    // Absolute form: scheme "://" authority, then the path.
    auto scheme_end = t.find("://");
    // An empty target ends here too, as it holds no "://".
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return fail(ErrorCode::InvalidArgument, "invalid request target");
    }
    std::string_view rest = t.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      req.path.clear();
      req.raw_query.clear();
    } else {
      split_path_query(rest.substr(path_start), req);
    }
  }
  auto decoded = percent_decode(req.path, false);
  // On this failure path and raw_query are already filled, but decoded_path and query keep their
  // old values.
  if (!decoded) return fail(ErrorCode::InvalidArgument, "invalid URL escape in request path");
  req.decoded_path = std::move(*decoded);
  req.query = parse_query(req.raw_query);
  return {};
}

bool is_loopback_ip(std::string_view ip) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace platform::http
