/*
 * Checks the host directory at two levels: plain tests for the helpers that need no database, and
 * a fixture that runs keep-alive, listing and counters against a real one. The fixture drops the
 * registry's node table, so listings fall back on the hosts rows, and empties KNOWN_PEERS, so even
 * a listing that leaves peer_merge out is expected to hold local rows only. Rows are compared as
 * text: joined domains where order matters, dumped JSON where exact fields do.
 */
#include "meshd/registry/directory/host_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "platform/json/writer.h"

namespace meshd::registry {
namespace {

using namespace std::chrono_literals;
using Json = platform::json::Json;
using frame::test_support::execSQL;
using frame::test_support::rowsText;

// A value that cannot be dumped becomes a marker text, so the comparison fails visibly instead of
// reading an absent result.
std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Joins the domains in list order, so one string comparison checks both membership and order. A
// row without a text domain shows as "?" rather than vanishing.
std::string domains(const HostRows& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ",";
    const Json* d = r.find("domain");
    out += d && d->is_string() ? d->as_string() : "?";
  }
  return out;
}

// An empty lastActive leaves the key out altogether, which is how the merge test gets a row
// without a time.
Json row(std::string domain, std::string lastActive = "") {
  Json r = Json::obj({{"domain", std::move(domain)}});
  if (!lastActive.empty()) r["last_active"] = std::move(lastActive);
  return r;
}

// https gives wss, http gives ws, and a bare host counts as wss. A given wss text wins over the
// base, trimmed of blanks and spare slashes but without /ws added; a base of nothing but slashes
// gives an empty text.
TEST(HostStorageWSS, PublishesOneWebSocketURL) {
  struct Case {
    const char* base;
    const char* wss;
    const char* want;
  } cases[] = {
      {"https://h.example/", "", "wss://h.example/ws/"},
      {"http://h.example:8080", "", "ws://h.example:8080/ws/"},
      {"wss://h.example//", "", "wss://h.example/ws/"},
      {"ws://h.example", "", "ws://h.example/ws/"},
      {"h.example", "", "wss://h.example/ws/"},
      {"https://h.example", " wss://other.example/socket// ", "wss://other.example/socket/"},
      {"", "", ""},
      {"///", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostStorageWSS(c.base, c.wss), c.want) << c.base << " " << c.wss;
}

// The port stays with the host, while path and query are cut. A scheme with no host after it gives
// an empty text, not the path.
TEST(HostDomainFromURL, HostWithPortOrTheTextBeforeThePath) {
  EXPECT_EQ(hostDomainFromURL("https://h.example/"), "h.example");
  EXPECT_EQ(hostDomainFromURL(" https://h.example:8443/x?y "), "h.example:8443");
  EXPECT_EQ(hostDomainFromURL("h.example/path"), "h.example");
  EXPECT_EQ(hostDomainFromURL("http:///only-path"), "");
}

TEST(HostIntPlaceholders, CountsUpFromTheFirst) {
  EXPECT_EQ(hostIntPlaceholders({10, 90}, 1), "$1,$2");
  // Only the number of values matters, not the values: three of them counted from 3 take positions
  // 3, 4 and 5.
  EXPECT_EQ(hostIntPlaceholders({100, 900, 5}, 3), "$3,$4,$5");
  EXPECT_EQ(hostIntPlaceholders({}, 1), "");
}

// The case with a null "hosts" shows that presence decides: "items" is not tried although it holds
// a row. The 5 in the case before it shows that elements which are no objects are dropped.
TEST(PeerHostRows, ArrayOrTheFirstPresentListKey) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"([{"domain":"a"},{"domain":"b"}])", "a,b"},
      {R"({"items":[{"domain":"a"},5]})", "a"},
      {R"({"hosts":null,"items":[{"domain":"a"}]})", ""},
      {R"({"rows":[{"domain":"r"}],"other":1})", "r"},
      {R"({"nothing":[]})", ""},
      {"not json", ""},
      {R"("text")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(domains(peerHostRowsFromBody(c.body)), c.want) << c.body;
}

TEST(MergeHostRows, NewerRowWinsPerDomainAndTheListIsNewestFirst) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_REGISTRY_EXCLUDED_STORAGE_HOST", "hidden.example");
  const HostRows local = {row("a", "2025-01-01T10:00:00+00:00"), row("b", "2025-01-01T09:00:00+00:00"),
                          row("c")};
  // The peer's a at 11:00 beats the local 10:00, its b ties at 09:00, the number 5 is no row, and
  // both spellings of the excluded host must go although they carry the newest time.
  const std::vector<HostRows> peers = {
      {row("a", "2025-01-01T11:00:00+00:00"), row("b", "2025-01-01T09:00:00+00:00"), Json(5),
       row("  d  ", "2025-01-01T08:00:00+00:00"), row("HIDDEN.example", "2025-01-02T00:00:00+00:00"),
       row("https://hidden.example/", "2025-01-02T00:00:00+00:00"), row("A", "2025-01-01T07:00:00+00:00")}};
  auto merged = mergeHostRows(local, peers, 100);
  // d was trimmed; a case-different domain is another row; c has no time and goes last.
  EXPECT_EQ(domains(merged), "a,b,d,A,c");
  EXPECT_EQ(text(merged[0]["last_active"]), "\"2025-01-01T11:00:00+00:00\"");
  // On equal texts the local row stays (local rows have no extra key here, the peer's has none either:
  // tell them apart by adding one).
  HostRows l2 = {Json::obj({{"domain", "x"}, {"last_active", "t"}, {"from", "local"}})};
  std::vector<HostRows> p2 = {{Json::obj({{"domain", "x"}, {"last_active", "t"}, {"from", "peer"}})}};
  EXPECT_EQ(text(mergeHostRows(l2, p2, 100)[0]["from"]), "\"local\"");
  // A limit of 2 keeps the two newest, a at 11:00 and b at 09:00. A limit of 0 does not mean none:
  // all three local rows come back.
  EXPECT_EQ(domains(mergeHostRows(local, peers, 2)), "a,b");
  EXPECT_EQ(mergeHostRows(local, {}, 0).size(), 3u);
}

TEST(HostListPeerCacheTTL, OffDurationOrDefault) {
  frame::test_support::EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {std::nullopt, 5s}, {"0", 0s}, {"OFF", 0s}, {"500ms", 500ms}, {"1m", 60s}, {"-1s", 5s}, {"abc", 5s},
  };
  for (const auto& c : cases) {
    // One guard spans the whole loop, so the unset case clears the variable explicitly instead of
    // relying on what an earlier case left.
    c.value ? env.set("RELAY_HOST_LIST_PEER_CACHE_TTL", *c.value)
            : env.unset("RELAY_HOST_LIST_PEER_CACHE_TTL");
    EXPECT_EQ(hostListPeerCacheTTL(), c.want) << c.value.value_or("<unset>");
  }
}

// The directory over a database without the registry's node table: the
// hosts rows, as keep-alive leaves them.
class HostsTableDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "host_directory_hosts");
    // A fatal failure inside connect ends only that helper, so it is checked here before any SQL
    // runs on a pool that may not exist.
    if (HasFatalFailure()) return;
    execSQL(app_, "DROP TABLE network_nodes CASCADE");
    env_.set("KNOWN_PEERS", "");
    env_.set("RELAY_REGISTRY_EXCLUDED_STORAGE_HOST", "hidden.example");
  }
  std::string q(const std::string& sql) { return rowsText(*app_.hotPool(), sql); }
  // Each call starts its own 30 s, far above the routes' 1200 ms, so a slow database is less
  // likely to fail a test.
  platform::Context ctx() const { return platform::Context().with_timeout(30s); }

  // Members are destroyed in reverse order, so this guard outlives app_.
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(HostsTableDirectory, KeepAliveKeepsWhatASecondAnnouncementLeavesOut) {
  ASSERT_TRUE(upsertHostKeepAlive(app_, ctx(), "https://s1.example", "wss://s1.example/ws/",
                                  "AbCdEfGhIjKlMnOpQrStUvWxYz012345", 7, "1.2.3", "abc123"));
  const std::string created = q("SELECT created_at FROM hosts WHERE domain = 'https://s1.example'");
  // The empty texts must leave the stored ones alone, while protocol version 0 does overwrite the
  // 7.
  ASSERT_TRUE(upsertHostKeepAlive(app_, ctx(), "https://s1.example", "", "", 0, "", ""));
  EXPECT_EQ(q("SELECT wss, wallet_id, protocol_version, package_version, build_commit, created_at = '" +
              created + "', last_active >= created_at FROM hosts"),
            "wss://s1.example/ws/|AbCdEfGhIjKlMnOpQrStUvWxYz012345|0|1.2.3|abc123|t|t");
  ASSERT_TRUE(upsertHostKeepAlive(app_, ctx(), "https://s1.example", "wss://new.example/", "", 3, "2.0", ""));
  EXPECT_EQ(q("SELECT wss, protocol_version, package_version FROM hosts"), "wss://new.example/|3|2.0");
}

TEST_F(HostsTableDirectory, ListsHostsNewestFirstWithoutTheExcludedHost) {
  // The rows probe clean-up: blanks around 1.0, empty against null texts, and the excluded host
  // spelled with capitals, a dot and a slash. That last row is also the newest, which the check
  // with limit 1 relies on.
  execSQL(
      app_,
      "INSERT INTO hosts (domain, wss, wallet_id, protocol_version, package_version, created_at, last_active)"
      " VALUES ('https://a.example', 'wss://a.example/ws/', NULL, 3, ' 1.0 ', '2025-01-01 00:00:00+00',"
      "         '2025-01-02 10:00:00+00'),"
      "        ('https://b.example', '', '', 0, NULL, '2025-01-01 00:00:00+00', '2025-01-02 11:00:00+00'),"
      "        ('https://HIDDEN.example./', NULL, NULL, 0, NULL, now(), now())");
  auto rows = hostList(app_, ctx(), Json::obj({{"peer_merge", "0"}}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(text(Json(*rows)),
            R"([{"build_commit":null,"created_at":"2025-01-01T00:00:00+00:00","domain":"https://b.example",)"
            R"("last_active":"2025-01-02T11:00:00+00:00","package_version":null,"protocol_version":"0",)"
            R"("wallet_id":null,"wss":null},)"
            R"({"build_commit":null,"created_at":"2025-01-01T00:00:00+00:00","domain":"https://a.example",)"
            R"("last_active":"2025-01-02T10:00:00+00:00","package_version":"1.0","protocol_version":"3",)"
            R"("wallet_id":null,"wss":"wss://a.example/ws/"}])");
  // The limit applies before the excluded host is dropped.
  auto one = hostList(app_, ctx(), Json::obj({{"limit", "1"}}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty()) << text(Json(*one));
  // Neither a zero, an unreadable nor an oversized limit may lead to an error or an empty list.
  for (const char* limit : {"0", "abc", "1000"}) {
    auto all = hostList(app_, ctx(), Json::obj({{"limit", limit}}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u) << limit;
  }
}

TEST_F(HostsTableDirectory, StatsCountTheLastDaysReadsAndWrites) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t hour = 3600LL * 1000000;
  std::string sql = "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES ";
  // 10 and 90 are read amounts, 100 and 900 write amounts, 55 is neither. The ages of 25 and 30
  // hours put one read and one write outside the day.
  struct Row {
    int64_t amount;
    int64_t ageHours;
  } rows[] = {{10, 23}, {10, 25}, {90, 1}, {100, 2}, {900, 3}, {900, 30}, {55, 1}};
  int i = 0;
  for (const auto& r : rows) {
    if (i) sql += ",";
    // The index makes a two-digit hex hash, 00 to 06 here. An index of 10 would give three digits,
    // which decode refuses, so the table can hold at most ten rows.
    sql += "(decode('0" + std::to_string(i) + "', 'hex'), 's', 'r', " + std::to_string(r.amount) +
           ", '\\x00', " + std::to_string(now - r.ageHours * hour) + ")";
    ++i;
  }
  execSQL(app_, sql);
  // A missing table counts 0.
  execSQL(app_, "DROP TABLE pre_bind CASCADE");
  auto stats = hostStats(app_, ctx());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->totalTx, 7);
  EXPECT_EQ(stats->readCount, 2);   // 10 at 23 h, 90 at 1 h
  EXPECT_EQ(stats->writeCount, 2);  // 100 and 900 within the day
  EXPECT_EQ(stats->totalBlocks, 0);
}

}  // namespace
}  // namespace meshd::registry
