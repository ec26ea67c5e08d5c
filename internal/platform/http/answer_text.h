// The wire text of an answer that the server writes itself: the status line,
// header values, the Date, and its own refusals.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::http::server_internal {

std::string http_date(std::time_t t);

// The Date text of the current second, formatted once per second. One per I/O
// thread, used only there.
class DateCache {
 public:
  std::string_view now() {
    std::time_t t = std::time(nullptr);
    if (t != at_) {
      at_ = t;
      text_ = http_date(t);
    }
    return text_;
  }

 private:
  std::time_t at_ = -1;
  std::string text_;
};

void append_status_line(std::string& out, int status);
// A header value goes out on one line: CR, LF and NUL become spaces.
void append_header_value(std::string& out, std::string_view v);
bool all_digits(std::string_view s);
// The server's own refusal of a request it could not read, in the node's JSON
// error shape {"error": message}; the messages are fixed texts that need no escaping.
std::string error_answer(int status, std::string_view message, bool close, std::string_view date);

}  // namespace platform::http::server_internal
