/*
 * Checks trimming, integer and duration parsing, and the environment readers built on them. The
 * parsers are tested on plain strings; the readers run against the real process environment under
 * one test key. Each reader test holds an EnvGuard, which remembers the key's first value and puts
 * it back when it goes out of scope. Most checks are tables in which one input is run through
 * several readers at once, so their differences can be read across a row.
 */
#include "meshd/frame/env.h"

#include <gtest/gtest.h>

#include <limits>

#include "meshd/frame/durations.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/text.h"

namespace meshd::frame {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::EnvGuard;

// White space is matched as whole UTF-8 sequences. A lone lead byte such as C2, or the cut pair E2
// 80, is kept, and trimming does not go past it. The rows with two spaces of different widths
// check that trimming repeats until something else is met.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\f\v\n\r\t", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},                          // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},              // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the byte-order mark
      {"a\xC2 ", "a\xC2"},                                         // a cut sequence stops the trimming
      {"\xC2\xA0", ""},
      {"\xE3\x80\x80 \xE3\x80\x80", ""},
      {"x\xE2\x80", "x\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// Separates text that is no integer from an integer that does not fit. A Range result still
// carries the nearest bound, while trailing rubbish wins over size: twenty nines followed by "x"
// is Syntax, not Range.
TEST(ReadDecimalInt64, AcceptsSignedDigitsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    IntTextStatus status;
    int64_t value;
  } cases[] = {
      {"0", IntTextStatus::Ok, 0},
      {"+17", IntTextStatus::Ok, 17},
      {"-17", IntTextStatus::Ok, -17},
      {"007", IntTextStatus::Ok, 7},
      {"9223372036854775807", IntTextStatus::Ok, kMax},
      {"-9223372036854775808", IntTextStatus::Ok, kMin},
      {"9223372036854775808", IntTextStatus::Range, kMax},
      {"-9223372036854775809", IntTextStatus::Range, kMin},
      {"99999999999999999999", IntTextStatus::Range, kMax},
      {"", IntTextStatus::Syntax, 0},
      {"+", IntTextStatus::Syntax, 0},
      {"-", IntTextStatus::Syntax, 0},
      {" 1", IntTextStatus::Syntax, 0},
      {"1 ", IntTextStatus::Syntax, 0},
      {"1_000", IntTextStatus::Syntax, 0},
      {"0x10", IntTextStatus::Syntax, 0},
      {"1.0", IntTextStatus::Syntax, 0},
      {"--1", IntTextStatus::Syntax, 0},
      {"12abc", IntTextStatus::Syntax, 0},
      {"99999999999999999999x", IntTextStatus::Syntax, 0},
  };
  for (const auto& c : cases) {
    IntText r = readDecimalInt64(c.in);
    EXPECT_EQ(r.status, c.status) << c.in;
    // The value is left unchecked for Syntax, where the table's 0 is only a filler.
    if (c.status != IntTextStatus::Syntax) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
    // The optional form gives up the distinction: Range yields nothing here, although
    // readDecimalInt64 reports a bound for it.
    EXPECT_EQ(parseDecimalInt64(c.in).has_value(), c.status == IntTextStatus::Ok) << c.in;
  }
}

// Fractions are cut, not rounded, to whole nanoseconds: "1.0000000001s" adds a tenth of one and
// stays at one second. "-1.5h" is 3600 s plus 5 * 360 s, negated at the end. The two
// 9223372036854775808ns rows show the uneven range, accepted with a minus sign and refused
// without. "1s2" fails on its second round, where the 2 has no unit.
TEST(ParseDuration, ReadsDurationTexts) {
  struct Case {
    std::string in;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"250ms", milliseconds(250)},
      {"1.5s", milliseconds(1500)},
      {"2h45m", hours(2) + minutes(45)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"3\xC2\xB5s", microseconds(3)},  // micro sign
      {"3\xCE\xBCs", microseconds(3)},  // Greek mu
      {"-1.5h", -(hours(1) + minutes(30))},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1.0000000001s", seconds(1)},
      {"0.1ns", nanoseconds(0)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},  // beyond 64-bit nanoseconds
      {"250", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1.5", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {"1 s", std::nullopt},
      {"1s ", std::nullopt},
      {"1s2", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
}

// The unit is one million nanoseconds, so 5 gives 5 ms. At either end of int64_t the product
// overflows, and the sign of n picks the bound.
TEST(SaturatingDuration, HoldsAtTheBounds) {
  EXPECT_EQ(saturatingDuration(5, 1000000), milliseconds(5));
  EXPECT_EQ(saturatingDuration(-5, 1000000), milliseconds(-5));
  EXPECT_EQ(saturatingDuration(std::numeric_limits<int64_t>::max(), 1000000), nanoseconds::max());
  EXPECT_EQ(saturatingDuration(std::numeric_limits<int64_t>::min(), 1000000), nanoseconds::min());
}

// Shared by the reader tests below, which is why each of them has to restore it.
constexpr const char* kKey = "MESHD_FRAME_TEST_ENV_KEY";

// envBool is asked twice with opposite defaults: a recognised word gives the same answer in both
// columns, while an unknown one such as "enabled" or "42" gives true and false. No row spells out
// -1, so -1 in the number column means that the default was used.
TEST(EnvReaders, StringIntAndBool) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::string str;                   // envString(key, "def")
    int64_t num;                       // envInt(key, -1)
    bool flagTrue;                     // envBool(key, true)
    bool flagFalse;                    // envBool(key, false)
  } cases[] = {
      {std::nullopt, "def", -1, true, false},
      {"", "def", -1, true, false},
      {"  \t ", "def", -1, true, false},
      {" 42 ", "42", 42, true, false},
      {"+7", "+7", 7, true, false},
      {"-7", "-7", -7, true, false},
      {"4.2", "4.2", -1, true, false},
      {"0x10", "0x10", -1, true, false},
      {"99999999999999999999", "99999999999999999999", -1, true, false},
      {"1", "1", 1, true, true},
      {"0", "0", 0, false, false},
      {" TRUE ", "TRUE", -1, true, true},
      {"Yes", "Yes", -1, true, true},
      {"on", "on", -1, true, true},
      {"False", "False", -1, false, false},
      {"NO", "NO", -1, false, false},
      {"off", "off", -1, false, false},
      {"enabled", "enabled", -1, true, false},
      {"\xC2\xA0yes\xE3\x80\x80", "yes", -1, true, true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the key is restored after each row and no row sees the
    // value of the one before.
    EnvGuard env;
    if (c.value) {
      env.set(kKey, *c.value);
    } else {
      // Needed even for a fresh guard, since the key could already be set in the environment the
      // tests were started from.
      env.unset(kKey);
    }
    // Tells the unset row apart from the empty one in failure messages.
    std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(envString(kKey, "def"), c.str) << label;
    EXPECT_EQ(envInt(kKey, -1), c.num) << label;
    EXPECT_EQ(envBool(kKey, true), c.flagTrue) << label;
    EXPECT_EQ(envBool(kKey, false), c.flagFalse) << label;
  }
}

// The result keeps the order of first appearance: "b,a,b,a" gives b, then a, unsorted. A no-break
// space does not split, but it is trimmed from each part, so "w2" comes out bare. A value made
// only of separators gives an empty list.
TEST(EnvReaders, CSVSplitsTrimsAndDropsRepeats) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {}},      {"", {}},
      {" , ;\t\n", {}},        {"a,b;a  c", {"a", "b", "c"}},
      {"one", {"one"}},        {"x\r\n,y", {"x", "y"}},
      {"b,a,b,a", {"b", "a"}}, {"w1;\xC2\xA0w2\xC2\xA0", {"w1", "w2"}},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.value) {
      env.set(kKey, *c.value);
    } else {
      env.unset(kKey);
    }
    EXPECT_EQ(envCSV(kKey), c.want) << c.value.value_or("<unset>");
  }
}

// Runs the three positive-only readers side by side. "250" is a count for the first two but no
// duration text, so envDuration gives its default; "2s" is the reverse. Zero and negative values
// give the default in all three.
TEST(EnvReaders, DurationSecondsPositiveIntAndDuration) {
  // Nine seconds appears as no row's own value, so a result equal to it can only be the default.
  const nanoseconds def = seconds(9);
  struct Case {
    std::optional<std::string> value;
    nanoseconds durSeconds;  // envDurationSeconds(key, 9s)
    int64_t positive;        // envPositiveInt(key, 5)
    nanoseconds dur;         // envDuration(key, 9s)
  } cases[] = {
      {std::nullopt, def, 5, def},
      {"", def, 5, def},
      {"3", seconds(3), 3, def},
      {" 3 ", seconds(3), 3, def},
      {"0", def, 5, def},
      {"-2", def, 5, def},
      {"abc", def, 5, def},
      {"1.5", def, 5, def},
      {"2s", def, 5, seconds(2)},
      {" 250ms ", def, 5, milliseconds(250)},
      {"0s", def, 5, def},
      {"-1s", def, 5, def},
      {"250", seconds(250), 250, def},
      {"99999999999", nanoseconds::max(), 99999999999, def},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    if (c.value) {
      env.set(kKey, *c.value);
    } else {
      env.unset(kKey);
    }
    std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(envDurationSeconds(kKey, def), c.durSeconds) << label;
    EXPECT_EQ(envPositiveInt(kKey, 5), c.positive) << label;
    EXPECT_EQ(envDuration(kKey, def), c.dur) << label;
  }
}

TEST(EnvReaders, GetenvCleanJoinsLineBreaks) {
  EnvGuard env;
  env.unset(kKey);
  EXPECT_EQ(getenvClean(kKey), "");
  // Each CR and each LF becomes its own space, so the CR LF inside the text leaves two spaces
  // between "second" and "third"; runs are not collapsed. Replacement comes before trimming, and
  // the ends come out bare.
  env.set(kKey, "\r\n first\nsecond\r\nthird \n");
  EXPECT_EQ(getenvClean(kKey), "first second  third");
  // The guard keeps only the value seen before its first change, so setting the key again does not
  // disturb what is restored.
  env.set(kKey, "0");
  EXPECT_EQ(getenvClean(kKey), "0");
}

// The one reader here that reports a set but empty key as present; the trimming readers treat both
// cases alike.
TEST(EnvReaders, LookupEnvTellsEmptyFromUnset) {
  EnvGuard env;
  env.unset(kKey);
  EXPECT_EQ(lookupEnv(kKey), std::nullopt);
  env.set(kKey, "");
  EXPECT_EQ(lookupEnv(kKey), std::optional<std::string>(""));
}

}  // namespace
}  // namespace meshd::frame
