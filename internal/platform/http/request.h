// One HTTP request as the server hands it to a handler, and the URL helpers it is built with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/headers.h"

namespace platform::http {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The other end of a connection.
struct PeerAddress {
  std::string ip{};           // "127.0.0.1", "::1"; IPv4-mapped IPv6 shown as IPv4; empty for a Unix socket
  std::uint16_t port = 0;     // 0 for a Unix socket
  bool loopback = false;      // 127.0.0.0/8 or ::1
  bool local_socket = false;  // the connection came in on a Unix socket

  // "127.0.0.1:50000", "[::1]:50000"; "@" for a Unix-socket peer, which has no address.
  std::string text() const;
};

struct Request {
  std::string method{};  // as sent, e.g. "GET"
  std::string target{};  // the request-line target: "/a%20b?x=1", "*" or "http://host/a"
  std::string path{};    // path of the target, still percent-encoded ("/a%20b"); "*" for the asterisk form
  std::string decoded_path{};  // "/a b"
  std::string raw_query{};     // text after the first '?', without it
  QueryParams query{};         // raw_query decoded, in order; "a&b=" gives {a,""},{b,""}
  Headers headers{};
  std::string body{};
  bool body_declared = false;  // Content-Length present (0 included) or chunked
  // The body went past the server's limit (ServerOptions::hand_on_oversized_bodies):
  // body holds only what came before (nothing when a declared length was over
  // the limit) and the rest is never read.
  bool body_too_large = false;
  int version_major = 1;
  int version_minor = 1;
  PeerAddress remote{};
  std::string local_address{};  // "127.0.0.1:9081" or the socket path
  // When the server had the whole request; handlers measure their queue wait from it.
  std::chrono::steady_clock::time_point received_at{};
  // What ServerOptions::inline_ready reserved for answering this request on the
  // I/O thread (the application's own record); freed when the handler returns.
  std::shared_ptr<void> inline_state{};
  // Requested when the request's work is no longer wanted: its client went
  // away (the connection was closed, half-closed or reset while the request
  // was handled) or a forced shut-down closed the connection. A graceful
  // drain never requests it. Set for a request handled on a lane thread or
  // kept waiting (start_wait); one that never leaves its I/O thread gets none.
  std::stop_token stop{};

  std::string header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter; nullopt when absent.
  std::optional<std::string> query_value(std::string_view name) const;
};

// Percent-decoding; with plus_as_space a '+' becomes ' ' (query form). nullopt on a bad escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space);

// "a=1&b&c=x%20y" -> {a,1},{b,""},{c,"x y"}. Empty pieces are skipped, and so is a pair
// with a bad escape.
QueryParams parse_query(std::string_view raw);

// Fills path, decoded_path, raw_query and query of req from req.target.
// Fails (InvalidArgument) on a target that is none of origin, absolute or asterisk form,
// or on a bad escape in the path.
Status parse_target(Request& req);

// Whether an IP address text is a loopback address (IPv4-mapped forms included).
bool is_loopback_ip(std::string_view ip);

}  // namespace platform::http
