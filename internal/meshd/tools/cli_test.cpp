/*
 * Checks the flag reader and the JSON reports of the tools without starting any of them. The parse
 * helper runs a fixed set of flags over an argument list and returns targets, error text and
 * remaining arguments as one value, which the table tests compare. The tests of the printed form
 * use string streams, so that the exact text of the flag list and the reports can be compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "meshd/tools/cli_flags.h"
#include "meshd/tools/cli_report.h"

namespace meshd::tools {
namespace {

using platform::json::Json;

struct Parsed {
  std::string day;
  // allow starts as true and dry as false, so the cases can show a switch being turned either way
  // and a default being left alone.
  bool dry = false, allow = true;
  int64_t port = 0;
  std::string error;
  std::vector<std::string> rest;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  // Without an output nothing is printed, and the error is seen only through the returned status.
  FlagSet flags("t", nullptr);
  flags.Text("day", &p.day, "day");
  flags.Switch("dry-run", &p.dry, "dry");
  flags.Switch("allow-existing", &p.allow, "allow");
  flags.Integer("db-port", &p.port, "port");
  // On an error p.rest stays empty, because Parse fills the remaining arguments only when it
  // succeeds.
  if (auto st = flags.Parse(args); !st) p.error = st.error().message();
  p.rest = flags.Args();
  return p;
}

TEST(ToolFlags, OneOrTwoDashesValuesAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string day;
    bool dry, allow;
    int64_t port;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"--day", "2026-01-02"}, "2026-01-02", false, true, 0, {}},
      {{"-day=2026-01-02", "-dry-run"}, "2026-01-02", true, true, 0, {}},
      {{"--allow-existing=false", "--db-port=6543"}, "", false, false, 6543, {}},
      {{"-allow-existing=0", "-dry-run=true"}, "", true, false, 0, {}},
      // A switch never takes the next argument; reading stops at the first non-flag.
      {{"--dry-run", "false", "--day", "x"}, "", true, true, 0, {"false", "--day", "x"}},
      {{"--", "--dry-run"}, "", false, true, 0, {"--dry-run"}},
      {{"-day", "-dry-run"}, "-dry-run", false, true, 0, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // The first argument serves as the label of the case, so every row needs at least one.
    EXPECT_EQ(p.error, "") << c.args.front();
    EXPECT_EQ(p.day, c.day) << c.args.front();
    EXPECT_EQ(p.dry, c.dry) << c.args.front();
    EXPECT_EQ(p.allow, c.allow) << c.args.front();
    EXPECT_EQ(p.port, c.port) << c.args.front();
    EXPECT_EQ(p.rest, c.rest) << c.args.front();
  }
}

// The reader drops the dashes of the argument and names the flag with one, so "--bogus" is
// reported as "-bogus"; only the syntax error quotes the argument as typed.
TEST(ToolFlags, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--day"}, "flag needs an argument: -day"},
      {{"--dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run"},
      {{"--db-port=x"}, "invalid value \"x\" for flag -db-port"},
      {{"---day"}, "bad flag syntax: ---day"},
      {{"-h"}, std::string(kFlagHelpRequested)},
      {{"--help"}, std::string(kFlagHelpRequested)},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(parse(args).error, want) << args.front();
}

TEST(ToolFlags, ListingOnTheOutput) {
  std::ostringstream out;
  std::string day = "x";
  bool dry = false;
  FlagSet flags("daybook availability", &out);
  flags.Text("day", &day, "UTC epoch day YYYY-MM-DD");
  flags.Switch("dry-run", &dry, "build without writes");
  // An unknown flag has to give both the error line and the list, and the checks below look for
  // parts of each.
  ASSERT_FALSE(flags.Parse({"--nope"}));
  const std::string text = out.str();
  EXPECT_NE(text.find("flag provided but not defined: -nope\n"), std::string::npos) << text;
  EXPECT_NE(text.find("usage of daybook availability:"), std::string::npos) << text;
  EXPECT_NE(text.find("-day text\n      UTC epoch day YYYY-MM-DD (default \"x\")"), std::string::npos)
      << text;
  // The line break right after the help text shows that the false default is not printed.
  EXPECT_NE(text.find("-dry-run\n      build without writes\n"), std::string::npos) << text;
}

// Checks both directions: duration text into a value through Parse, and a value into text through
// formatFlagDuration. A bare "0" is accepted, while "5" is refused for want of a unit.
TEST(ToolFlags, Durations) {
  struct Case {
    std::vector<std::string> args;
    std::chrono::nanoseconds want;
    std::string error;
  };
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {{}, 30s, ""},
      {{"--timeout", "1m30s"}, 90s, ""},
      {{"-timeout=250ms"}, 250ms, ""},
      {{"--timeout=8760h"}, std::chrono::hours(8760), ""},
      {{"--timeout", "0"}, 0s, ""},
      {{"--timeout", "5"}, 30s, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--timeout=1x"}, 30s, "invalid value \"1x\" for flag -timeout: parse error"},
  };
  for (const auto& c : cases) {
    // Set afresh for each case, so the row without arguments finds the default of 30 s untouched.
    frame::Duration d = std::chrono::seconds(30);
    FlagSet flags("t", nullptr);
    flags.Duration("timeout", &d, "limit");
    auto st = flags.Parse(c.args);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    // The duration is compared only after a successful parse.
    if (st) {
      EXPECT_EQ(d, c.want);
    }
  }
  for (const auto& [d, text] :
       std::vector<std::pair<frame::Duration, std::string>>{{std::chrono::seconds(30), "30s"},
                                                            {std::chrono::seconds(120), "2m0s"},
                                                            {std::chrono::hours(1), "1h0m0s"},
                                                            {std::chrono::milliseconds(1500), "1.5s"},
                                                            {std::chrono::milliseconds(500), "500ms"},
                                                            {{}, "0s"}}) {
    EXPECT_EQ(formatFlagDuration(d), text);
  }
  std::ostringstream out;
  frame::Duration d = std::chrono::seconds(30);
  FlagSet flags("health", &out);
  flags.Duration("timeout", &d, "health timeout");
  ASSERT_FALSE(flags.Parse({"--help"}));
  EXPECT_TRUE(flags.HelpRequested());
  // The whole text is compared: a request for help prints the list with no error line above it,
  // and a duration default has no quotes.
  EXPECT_EQ(out.str(), "usage of health:\n  -timeout duration\n      health timeout (default 30s)\n");
}

TEST(ToolReports, IndentedSortedEscaped) {
  std::ostringstream out;
  // The keys of obj are given as z, a, m and come out sorted, while rec keeps "second" before
  // "first". The last character of the text is U+2028, which has to be escaped like <, & and >.
  writeCLIPayload(out, Json::obj({{"z", Json::array()},
                                  {"a", Json::rec({{"second", 2}, {"first", "<&>\xe2\x80\xa8"}})},
                                  {"m", Json::object()}}));
  EXPECT_EQ(out.str(),
            "{\n  \"a\": {\n    \"second\": 2,\n    \"first\": \"\\u003c\\u0026\\u003e\\u2028\"\n  },\n"
            "  \"m\": {},\n  \"z\": []\n}\n");
  std::ostringstream err;
  // "error" comes before "ok" because the report is an obj too, although writeCLIError lists "ok"
  // first.
  writeCLIError(err, "availability_epoch_failed", "boom");
  EXPECT_EQ(
      err.str(),
      "{\n  \"error\": {\n    \"code\": \"availability_epoch_failed\",\n    \"message\": \"boom\"\n  },\n"
      "  \"ok\": false\n}\n");
}

}  // namespace
}  // namespace meshd::tools
