/*
 * Builds the text of an HTTP/1.1 answer head and of complete JSON refusals. The append functions
 * add to a string the caller already holds, and error_answer uses the status line one to start a
 * whole message around a ready Date text.
 */
#include "platform/http/answer_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/http/io_types.h"

namespace platform::http::server_internal {

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime_r fills the local tm, so threads share no static buffer as they would with gmtime.
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void append_status_line(std::string& out, int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{}", status);
  out += ' ';
  // A status without a known reason still gets text: 599 becomes "HTTP/1.1 599 status code 599".
  if (r.empty() || r == "<unknown-status>") {
    fmt::format_to(std::back_inserter(out), "status code {}", status);
  } else {
    out += r;
  }
  out += "\r\n";
}

void append_header_value(std::string& out, std::string_view v) {
  std::size_t from = out.size();
  out += v;
  // Values rarely hold any of them; memchr finds that out fastest.
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size()) &&
      !std::memchr(v.data(), '\0', v.size()))
    return;
  // Starts at the old end of out, since the lines before it contain CRLFs that must stay.
  for (std::size_t i = from; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, hence the separate empty check.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string error_answer(int status, std::string_view message, bool close, std::string_view date) {
  // The body comes first because Content-Length needs its size, final newline included.
  const std::string body = fmt::format("{{\"error\":\"{}\"}}\n", message);
  std::string out;
  append_status_line(out, status);
  fmt::format_to(std::back_inserter(out),
                 "Content-Type: application/json; charset=utf-8\r\nDate: {}\r\nContent-Length: {}\r\n", date,
                 body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace platform::http::server_internal
