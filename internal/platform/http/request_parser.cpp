/*
 * Copies what Beast's parser reports into a Request as bytes arrive, and reads the keep-alive wish
 * from its headers. The caller drives it through feed, which may take fewer bytes than offered;
 * the rest must be offered again with more behind it. The parser's callbacks run inside put and
 * copy the text they are given, since it lies in the caller's buffer.
 */
#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, sys_error& ec) {
  // A chunked body's end is "0\r\n\r\n" at the least.
  constexpr std::size_t kShortestChunkedEnd = 5;
  if (short_chunk_wait_ && bytes.size() < kShortestChunkedEnd) {
    ec = bhttp::error::need_more;
    return 0;
  }
  const std::size_t used = put(bytes, ec);
  // Set only when Beast itself asked for more inside a chunked body; the early return above leaves
  // it set until five bytes have gathered.
  short_chunk_wait_ = ec == bhttp::error::need_more && is_header_done() && chunked();
  return used;
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_str, string_view target,
                                    int version, sys_error&) {
  verb_ = method;
  req_.method.assign(method_str.data(), method_str.size());
  req_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, sys_error&) {
  // The first Expect field decides, as a field lookup would.
  if (name == bhttp::field::expect && !seen_expect_) {
    seen_expect_ = true;
    expect_continue_ = iequals(std::string_view(value.data(), value.size()), "100-continue");
  }
  req_.headers.add(std::string_view(name_string.data(), name_string.size()),
                   std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, sys_error& ec) {
  if (!length) return;
  // Checked before the cast below, so a length beyond std::size_t cannot be cut down to a small
  // one.
  if (*length > req_.body.max_size()) {
    ec = bhttp::error::buffer_overflow;
    return;
  }
  req_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::append(string_view body, sys_error& ec) {
  // Compared by subtraction, because adding the two sizes could wrap around.
  if (body.size() > req_.body.max_size() - req_.body.size()) {
    ec = bhttp::error::buffer_overflow;
    return 0;
  }
  req_.body.append(body.data(), body.size());
  return body.size();
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // The whole item must match, so "closed" is not "close".
    if (iequals(part, token)) return true;
  }
  return false;
}

bool request_keep_alive(const Headers& h, int version) {
  for (const auto& f : h) {
    if (!iequals(f.name, "Connection")) continue;
    // With neither word the version decides: "Upgrade" alone keeps 1.1 open and closes 1.0.
    return version < 11 ? has_token(f.value, "keep-alive") : !has_token(f.value, "close");
  }
  return version >= 11;
}

}  // namespace platform::http
