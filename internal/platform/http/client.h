// Outbound HTTP over libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/headers.h"

namespace platform::http {

struct ClientOptions {
  bool verify_tls = true;
  std::string ca_file{};  // PEM bundle used instead of the system one
  std::string ca_path{};  // directory of hashed CA certificates
  // Refuse TLS below version 1.3 (plain http is unaffected).
  bool min_tls13 = false;
  // Connect over this Unix socket for every request (the URL still names host and path).
  std::string unix_socket_path{};
  // Idle handles kept for reuse; their open connections are reused with them.
  std::size_t max_idle_handles = 8;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Whole-exchange deadline; zero or negative means none.
  std::chrono::nanoseconds timeout{0};
  // Largest response body accepted; 0 means no limit.
  std::uint64_t max_response_bytes = 0;
  bool follow_redirects = false;
  // Overrides ClientOptions::unix_socket_path for this request when set.
  std::string unix_socket_path{};
  // "host:port:address" entries that pin name resolution, so the exchange
  // goes to an address the caller has already checked.
  std::vector<std::string> resolve{};
  // Ends the exchange (Canceled) soon after a stop is requested; checked about
  // once a second while the transfer waits, and before it starts.
  std::stop_token stop{};
  // Once the head of the final answer has arrived, a body that passes
  // max_response_bytes or breaks off still gives a response: status and
  // headers as received, the body cut at the limit (or as far as it came), and
  // body_error saying why it is incomplete.
  bool keep_partial_answer = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers{};  // of the final answer
  std::string body{};
  std::chrono::nanoseconds elapsed{0};
  // Until the head of the final answer had arrived.
  std::chrono::nanoseconds head_elapsed{0};
  // Only with keep_partial_answer: why the body is incomplete (TooLarge past
  // the limit, else the transfer's own error).
  std::optional<Error> body_error{};
};

// The request-line target ("/a/b?x=1") the client sends for an absolute URL:
// the path and query as libcurl parses them (dot segments removed, "/" for an
// empty path), without the fragment. InvalidArgument when libcurl refuses the URL.
Result<std::string> request_target(std::string_view url);

// Thread-safe: concurrent calls each take their own curl handle.
// Only http and https URLs are followed. Errors: Timeout when the deadline passes,
// TooLarge when the body passes max_response_bytes (the transfer is cut off),
// Unavailable when no connection could be made or it broke, InvalidArgument for a
// bad URL or method.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ClientResponse> do_request(const ClientRequest& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
