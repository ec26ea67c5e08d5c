// Reading one request off the wire: Beast's parser filling a Request straight
// from its events, and the header rules the server reads a request with. Kept
// apart from the server so that the reading can be driven without a socket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/request.h"

namespace platform::http {

// Fills method, target, headers and body of the request it is given; the
// server sets the rest once the request is complete.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using sys_error = boost::system::error_code;

  explicit RequestParser(Request& req) : req_(req) {}

  // put() for the server's read loop: what it consumed of the bytes, and
  // need_more until a request is complete. Beast 1.81 asserts when it reads
  // a chunked body's last chunk again from fewer than five bytes (a first
  // chunk "0\r\n" then one more byte), which any client can make happen by
  // how it splits its writes; no chunked body ends in fewer than five bytes
  // from a chunk's start, so until they are there the parser is not asked.
  std::size_t feed(boost::asio::const_buffer bytes, sys_error& ec);

  int version() const { return version_; }
  bool is_head() const { return verb_ == boost::beast::http::verb::head; }
  bool expects_continue() const { return expect_continue_; }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, sys_error&) override;
  void on_response_impl(int, string_view, int, sys_error&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     sys_error&) override;
  void on_header_impl(sys_error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, sys_error& ec) override;
  std::size_t on_body_impl(string_view body, sys_error& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, sys_error&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, sys_error& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(sys_error&) override {}

  std::size_t append(string_view body, sys_error& ec);

  Request& req_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  int version_ = 11;
  bool seen_expect_ = false;
  bool expect_continue_ = false;
  bool short_chunk_wait_ = false;  // the last feed wanted more inside a chunked body
};

// Whether the comma-separated list holds the token (ASCII case ignored,
// blanks around items skipped).
bool has_token(std::string_view value, std::string_view token);

// Keep-alive as the request asks it: the first Connection field decides; HTTP/1.1
// stays open unless it says "close", HTTP/1.0 closes unless it says "keep-alive".
bool request_keep_alive(const Headers& h, int version);

}  // namespace platform::http
