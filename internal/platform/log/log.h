// The process's one logger: levelled key=value lines on standard error.
//
//   log::info("meshd started", {{"network", "tcp"}, {"addr", addr}});
//   time=2026-12-15T18:00:00.123Z level=INFO msg="meshd started" network=tcp addr=127.0.0.1:9081
//
// Records below the threshold (info by default) are dropped before formatting.
// Every record becomes exactly one write of one line, so lines of concurrent
// threads never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace platform::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// Accepts the names above in any case ("warning" too); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

// One attribute value. Strings given as views are not copied: a Value lives
// only for the call that logs it.
class Value {
 public:
  Value(const char* s) : v_(std::string_view(s ? s : "")) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const platform::Error& e) : v_(e.message()) {}

  // The value as it appears after "key=", quoted when needed.
  void append_to(std::string& out) const;

 private:
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool,
               std::chrono::nanoseconds>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

void set_level(Level level);
Level level();
bool enabled(Level level);

// Where finished lines go (each ends in "\n"). The default writes to standard
// error; tests redirect it. An empty function restores the default.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

void write(Level level, std::string_view msg, Attrs attrs = {});
inline void debug(std::string_view msg, Attrs attrs = {}) {
  write(Level::Debug, msg, attrs);
}
inline void info(std::string_view msg, Attrs attrs = {}) {
  write(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, Attrs attrs = {}) {
  write(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, Attrs attrs = {}) {
  write(Level::Error, msg, attrs);
}

// The line a record becomes, newline included; exposed for tests.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                        Attrs attrs);

// Text of a span as the logs show it: 5s, 1m30s, 1h0m0s, 1.5s, 250ms, 1.5µs, 0s.
std::string duration_text(std::chrono::nanoseconds d);

// Appends s, quoted and escaped when it is empty or holds spaces, quotes, '=' or control bytes.
void append_text(std::string& out, std::string_view s);

}  // namespace platform::log
