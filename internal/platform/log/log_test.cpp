/*
 * Checks the exact text of log lines and the behaviour of the shared logger. The formatting tests
 * call format_line, append_text and duration_text directly, with a fixed time where one is needed,
 * and so touch no global state. The threshold and sink tests go through the real logger, with a
 * Capture that redirects it for the length of the test and puts the defaults back afterwards.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T18:00:00.123Z
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797357600123LL));
}

// Collects lines for the length of a test and restores the default logger after it.
class Capture {
 public:
  Capture() {
    // The sink holds a pointer to this object, so the object must stay in place until the
    // destructor has removed the sink.
    set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() {
    // Runs before the members are destroyed, and set_sink waits for a sink call in progress, so no
    // line can reach lines_ after it is gone.
    set_sink(nullptr);
    // The threshold belongs to the process, so a level set in one test would otherwise carry over
    // into the next.
    set_level(Level::Info);
  }
  // Returns a copy made under the lock, so the result can be examined while other threads still
  // log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The logger's mutex already keeps sink calls apart; this one also covers lines(), which reads
  // without the logger's mutex.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, LineShape) {
  EXPECT_EQ(format_line(fixed_time(), Level::Info, "meshd shutdown complete", {{"addr", "127.0.0.1:9081"}}),
            "time=2026-12-15T18:00:00.123Z level=INFO msg=\"meshd shutdown complete\" addr=127.0.0.1:9081\n");
  EXPECT_EQ(format_line(fixed_time(), Level::Error, "x", {}),
            "time=2026-12-15T18:00:00.123Z level=ERROR msg=x\n");
  // Before the epoch the milliseconds still count forward within their second.
  EXPECT_EQ(format_line(std::chrono::system_clock::time_point(-1ms), Level::Warn, "m", {}),
            "time=1969-12-31T23:59:59.999Z level=WARN msg=m\n");
}

TEST(LogFormat, ValueKinds) {
  std::string owned = "owned text";
  Error err(ErrorCode::Timeout, "deadline");
  // The temporaries in the list live until the call ends, so values held as views stay valid. The
  // largest unsigned 64-bit number shows that unsigned values keep their own type: as a signed one
  // it would print -1.
  std::string line = format_line(fixed_time(), Level::Debug, "kinds",
                                 {{"i", -42},
                                  {"u", std::uint64_t{18446744073709551615ULL}},
                                  {"d", 12.5},
                                  {"small", 0.001},
                                  {"t", true},
                                  {"f", false},
                                  {"dur", 1500ms},
                                  {"s", owned},
                                  {"tmp", std::string("a b")},
                                  {"err", err.wrap("listen")},
                                  {"size", std::size_t{7}}});
  EXPECT_EQ(line,
            "time=2026-12-15T18:00:00.123Z level=DEBUG msg=kinds i=-42 u=18446744073709551615 d=12.5 "
            "small=0.001 t=true f=false dur=1.5s s=\"owned text\" tmp=\"a b\" err=\"listen: deadline\" "
            "size=7\n");
}

TEST(LogFormat, QuotingTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The input with the zero byte gives its length, 5, since construction from a plain literal
  // would stop after "nul". The truncated, overlong and 0xff inputs each break UTF-8 in a
  // different way, while héllo is valid and stays bare.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"with \\ and space", "\"with \\\\ and space\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\x07", "\"bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      {"héllo", "héllo"},
      {"bad\xff", "\"bad\\xff\""},
      {"truncated\xc3", "\"truncated\\xc3\""},
      {"overlong\xc0\xaf", "\"overlong\\xc0\\xaf\""},
      {"sep\u2028", "\"sep\\u2028\""},
      {"c1\u0085", "\"c1\\u0085\""},
      {"/path?q=1", "\"/path?q=1\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_text(out, c.in);
    // The input is printed on failure because all cases share this one line.
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
  // Keys and the message are quoted by the same rule.
  EXPECT_EQ(format_line(fixed_time(), Level::Info, "", {{"odd key", "v"}}),
            "time=2026-12-15T18:00:00.123Z level=INFO msg=\"\" \"odd key\"=v\n");
}

TEST(LogFormat, DurationTable) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The values sit on both sides of the unit changes, such as 999ns and 1500ns. The last is the
  // most negative count, whose magnitude does not fit in a signed 64-bit integer.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {2h + 45min, "2h45m0s"},
      {1s + 1ns, "1.000000001s"},
      {-250ms, "-250ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(LogLevels, ParseAndNames) {
  EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
  EXPECT_EQ(parse_level("info"), Level::Info);
  EXPECT_EQ(parse_level("Warning"), Level::Warn);
  EXPECT_EQ(parse_level("error"), Level::Error);
  // An unknown name gives no level at all instead of falling back to Info.
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST(LogLevels, ThresholdFiltersRecords) {
  Capture cap;
  // Holds only if earlier tests restored the level, which Capture's destructor does.
  EXPECT_EQ(level(), Level::Info);
  debug("hidden");
  info("shown", {{"k", 1}});
  warn("w");
  error("e");
  set_level(Level::Error);
  warn("dropped");
  error("kept");
  set_level(Level::Debug);
  debug("now shown");

  auto lines = cap.lines();
  // Of the seven calls, "hidden" and "dropped" fall below the threshold in force at the time. The
  // assertion ends the test on a wrong count, before the indexing below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("level=INFO msg=shown k=1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=w"), std::string::npos);
  EXPECT_NE(lines[2].find("level=ERROR msg=e"), std::string::npos);
  EXPECT_NE(lines[3].find("level=ERROR msg=kept"), std::string::npos);
  EXPECT_NE(lines[4].find("level=DEBUG msg=\"now shown\""), std::string::npos);
}

TEST(LogSink, ConcurrentWritersGiveWholeLines) {
  Capture cap;
  constexpr int kThreads = 8, kPerThread = 200;
  {
    // The inner scope joins the threads as the vector is destroyed, so all 8 * 200 = 1600 records
    // are in before the lines are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) info("concurrent record", {{"thread", t}, {"i", i}});
      });
    }
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    // The first newline must also be the last character, so two records run together in one line
    // would be noticed.
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    ASSERT_NE(l.find("msg=\"concurrent record\" thread="), std::string::npos) << l;
  }
}

TEST(LogSink, ThrowingSinkDoesNotEscape) {
  Capture cap;
  // Replaces the sink Capture installed; cap remains so that its destructor restores the default.
  set_sink([](std::string_view) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(error("still fine"));
}

}  // namespace
}  // namespace platform::log
