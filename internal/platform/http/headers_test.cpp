#include "platform/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(Headers, CanonicalNameTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"X-Meshd-DB-Pool-Wait-Ms", "X-Meshd-Db-Pool-Wait-Ms"},
      {"x-relay-request-id", "X-Relay-Request-Id"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"a", "A"},
      {"x--double", "X--Double"},
      {"-leading", "-Leading"},
      {"trailing-", "Trailing-"},
      {"x_under_score", "X_under_score"},
      {"x-1a-2B", "X-1a-2b"},
      // Not a token: left as it is.
      {"bad header", "bad header"},
      {"bad:colon", "bad:colon"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_header_name(c.in), c.out) << c.in;
}

TEST(Headers, ValidNames) {
  EXPECT_TRUE(valid_header_name("X-Custom_1"));
  EXPECT_FALSE(valid_header_name(""));
  EXPECT_FALSE(valid_header_name("a b"));
  EXPECT_FALSE(valid_header_name("a\r\nb"));
  EXPECT_FALSE(valid_header_name("a:b"));
}

TEST(Headers, MultimapKeepsOrderAndIgnoresCase) {
  Headers h;
  h.add("vary", "Origin");
  h.add("Content-Type", "text/plain");
  h.add("VARY", "Accept-Encoding");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_TRUE(h.has("Vary"));
  EXPECT_FALSE(h.has("Varyx"));
  EXPECT_EQ(h.get("vary"), "Origin");
  EXPECT_EQ(h.values("Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
  EXPECT_EQ(h.get("absent"), "");

  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Vary", "Content-Type", "Vary"}));

  // set replaces every value and keeps the place of the first.
  h.set("VARY", "*");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->name, "Vary");
  EXPECT_EQ(h.begin()->value, "*");
  EXPECT_EQ(h.values("vary"), std::vector<std::string>{"*"});

  h.set("x-new", "1");
  EXPECT_EQ((h.begin() + 2)->name, "X-New");

  h.del("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.size(), 2u);
  h.del("not-there");
  EXPECT_EQ(h.size(), 2u);

  Headers init{{"a", "1"}, {"b", "2"}, {"A", "3"}};
  EXPECT_EQ(init.values("a"), (std::vector<std::string>{"1", "3"}));
  init.clear();
  EXPECT_TRUE(init.empty());
}

// Fields taken out leave their room for the next ones; what is seen is only ever
// the live fields.
TEST(Headers, ReusedRoomNeverShowsOldFields) {
  Headers h;
  for (int round = 0; round < 3; ++round) {
    h.add("x-a", "1");
    h.add("X-B", std::string(5000, 'b'));
    h.add("x-a", "2");
    h.add("x-c", "3");
    h.set("X-A", "only");
    ASSERT_EQ(h.size(), 3u) << round;
    std::vector<std::string> seen;
    for (const auto& f : h) seen.push_back(f.name + "=" + f.value.substr(0, 4));
    EXPECT_EQ(seen, (std::vector<std::string>{"X-A=only", "X-B=bbbb", "X-C=3"})) << round;
    h.del("x-b");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_FALSE(h.has("X-B"));
    EXPECT_EQ(h.find("x-b"), nullptr);
    h.add("y", "4");
    EXPECT_EQ(h.get("Y"), "4");
    EXPECT_EQ(h.values("x-a"), std::vector<std::string>{"only"});
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.begin(), h.end());
    EXPECT_FALSE(h.has("x-a"));
    EXPECT_EQ(h.get("y"), "");
  }
  Headers copy = h;
  copy.add("z", "5");
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(h.empty());
}

// set keeps the first field of the name in its place with the new value and
// drops every later one, wherever they stand; the other fields keep their order.
TEST(Headers, SetKeepsTheFirstPlaceAndDropsEveryLaterValue) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string name;
    std::vector<std::string> want;  // name=value in order
  } cases[] = {
      {"absent name goes last", {{"A", "1"}, {"B", "2"}}, "c", {"A=1", "B=2", "C=new"}},
      {"only field", {{"X", "1"}}, "x", {"X=new"}},
      {"first of three, others between",
       {{"X", "1"}, {"A", "2"}, {"x", "3"}, {"B", "4"}, {"X", "5"}},
       "X",
       {"X=new", "A=2", "B=4"}},
      {"first not at the front",
       {{"A", "1"}, {"x", "2"}, {"X", "3"}, {"B", "4"}},
       "X",
       {"A=1", "X=new", "B=4"}},
      {"duplicates at the end",
       {{"A", "1"}, {"B", "2"}, {"x", "3"}, {"x", "4"}},
       "X",
       {"A=1", "B=2", "X=new"}},
      {"same length, other name", {{"Ab", "1"}, {"Xy", "2"}}, "xy", {"Ab=1", "Xy=new"}},
  };
  for (const auto& c : cases) {
    Headers h;
    // A round of other fields first, so the test runs over kept room too.
    for (int i = 0; i < 8; ++i) h.add("Kept-" + std::to_string(i), "old");
    h.clear();
    for (const auto& [n, v] : c.fields) h.add(n, v);
    h.set(c.name, "new");
    std::vector<std::string> seen;
    for (const auto& f : h) seen.push_back(f.name + "=" + f.value);
    EXPECT_EQ(seen, c.want) << c.label;
    EXPECT_EQ(h.values(c.name), std::vector<std::string>{"new"}) << c.label;
  }
}

// Room kept from an earlier request holds a canonical name; a new field in it
// gets the canonical form of its own name whatever the old one was.
TEST(Headers, ReusedRoomTakesTheNewNameInCanonicalForm) {
  Headers h;
  h.add("X-Meshd-Route", "1");
  h.add("bad name", "2");
  h.add("Content-Type", "3");
  h.clear();
  h.add("x-meshd-route", "a");  // same name, other case
  h.add("bad name", "b");       // an invalid name stays as sent
  h.add("CONTENT-TYPE", "c");
  h.add("x-fresh", "d");
  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Meshd-Route", "bad name", "Content-Type", "X-Fresh"}));
  h.clear();
  h.add("Bad Name", "e");
  h.add("X-Meshd-Route", "f");
  names.clear();
  for (const auto& f : h) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bad Name", "X-Meshd-Route"}));
}

}  // namespace
}  // namespace platform::http
