/*
 * Turns log records into key=value text lines and hands them to the sink shared by the whole
 * process. A record first passes the threshold check in write, is formatted by format_line without
 * a lock, and then goes out under the logger's mutex, to the installed sink or else to standard
 * error. The message, the keys and the string values all run through append_text, which decides on
 * quoting. The threshold is an atomic read outside the mutex, so a dropped record takes no lock.
 */
#include "platform/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

// The one logger of the process: threshold and sink.
struct Logger {
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  // Guards sink and stays held while a line is being delivered, which keeps the lines of different
  // threads apart.
  std::mutex mu;
  Sink sink;  // empty: standard error
};

Logger& logger() {
  // Built on first use, which the language makes thread-safe, so logging also works from other
  // static initializers.
  static Logger l;
  return l;
}

// Repeats because write may take only part of the line: if 60 of 100 bytes go out, the next call
// starts at byte 60 with 40 left. The caller holds the logger's mutex, so no other record lands
// between the parts.
void write_stderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text must be refused before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The bytes C0 AF decode to 0x2F, below the two-byte minimum of 0x80, so this overlong form is
  // refused, as are surrogates. cp may already be overwritten when 0 is returned, so callers test
  // the length first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code points that are not printable and get a \u escape inside quotes.
bool unprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// A backslash alone does not call for quotes, so back\slash stays bare; append_quoted doubles it
// only once something else has forced the quotes.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
    char32_t cp;
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0 || unprintable(cp)) return true;
    i += len;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      // Only this one byte is consumed, and decoding resumes at the next: C0 AF comes out as
      // \xc0\xaf.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      ++i;
    } else if (unprintable(cp)) {
      // Four digits are enough, as the highest code point unprintable accepts is 0x2029.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

// Appends whole/10^digits as a decimal with trailing zeros dropped.
void append_fraction(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  fmt::format_to(std::back_inserter(out), "{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  // The zero padding keeps the place value: 1000000001 with 9 digits leaves 1, padded to
  // 000000001, for 1.000000001. 1500 with 3 digits leaves 500, trimmed to give 1.5.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a number cast to Level that matches no enumerator.
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string t;
  for (char c : text) t.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return std::nullopt;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    append_quoted(out, s);
  } else {
    out += s;
  }
}

std::string duration_text(std::chrono::nanoseconds d) {
  std::string out;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Magnitude as unsigned so that the most negative count does not overflow.
  std::uint64_t u = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    if (u < kMicro) {
      fmt::format_to(std::back_inserter(out), "{}ns", u);
    } else if (u < kMilli) {
      append_fraction(out, u, 3);
      out += "µs";
    } else {
      append_fraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t minutes = u / (60 * kSecond);
  std::uint64_t rest = u % (60 * kSecond);
  // Larger units pull in the smaller ones even at zero, so one hour gives 1h0m0s. For 90s, minutes
  // is 1 and rest is 30 seconds, giving 1m30s.
  if (minutes > 0) {
    std::uint64_t hours = minutes / 60;
    if (hours > 0) fmt::format_to(std::back_inserter(out), "{}h", hours);
    fmt::format_to(std::back_inserter(out), "{}m", minutes % 60);
  }
  append_fraction(out, rest, 9);
  out.push_back('s');
  return out;
}

void Value::append_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          append_text(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += duration_text(v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      v_);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view msg,
                        Attrs attrs) {
  using namespace std::chrono;
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);

  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ms / 1000, milli = ms % 1000;
  // Division truncates toward zero, so -1 ms gives secs 0 and milli -1; borrowing a second makes
  // it 999 ms of second -1, which prints as 23:59:59.999.
  if (milli < 0) milli += 1000, secs -= 1;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out),
                 "time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level=", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  out += level_name(level);
  out += " msg=";
  append_text(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    append_text(out, a.key);
    out.push_back('=');
    a.value.append_to(out);
  }
  out.push_back('\n');
  return out;
}

void set_level(Level level) {
  logger().threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level level() {
  return static_cast<Level>(logger().threshold.load(std::memory_order_relaxed));
}

bool enabled(Level lvl) {
  // The enumerators rise with severity, so at Info (0) a Debug record (-4) is dropped and Warn (4)
  // passes.
  return static_cast<int>(lvl) >= logger().threshold.load(std::memory_order_relaxed);
}

void set_sink(Sink sink) {
  Logger& l = logger();
  // As write calls the sink under this mutex, no thread is still inside the old sink once this
  // returns, and what it captured may then be destroyed.
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

void write(Level lvl, std::string_view msg, Attrs attrs) {
  if (!enabled(lvl)) return;
  std::string line = format_line(std::chrono::system_clock::now(), lvl, msg, attrs);
  Logger& l = logger();
  // The mutex is not recursive, so a sink must neither call set_sink nor log a record that passes
  // the threshold.
  std::lock_guard lock(l.mu);
  if (l.sink) {
    try {
      l.sink(line);
    } catch (...) {
      // A failing test sink must not take the caller down.
    }
  } else {
    write_stderr(line);
  }
}

}  // namespace platform::log
