// GET /network/electorate on a running meshd over registry nodes with and
// without availability, a relay peer, network services and cached wallet
// balances: paging through every group in order, the power sources, the
// cached answer and the refused queries.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/meshd_db_fixture.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// Repeats one letter 32 times, so a row's letter names its whole wallet id and ids sort by that
// letter.
std::string wallet(char c) {
  return std::string(32, c);
}

// Flattens a JSON scalar so numbers, booleans and strings compare as plain text. Null, objects and
// arrays all give an empty string, so an expected "" does not tell null from an empty string.
std::string text(const Json& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_number_text()) return v.as_number_text();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return "";
}

// The fixture object is built anew for each test, so SetUp starts a node and inserts the same rows
// each time. The ids are fixed and the inserts have no conflict clause, so they need tables that
// do not hold these rows yet.
class Electorate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.start("governance_electorate", {{"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}));
    std::string sql;
    // Appends to the shared batch; nothing runs until exec. The values are pasted in unescaped, so
    // they must hold no quotes. The address is built from the id, which the peer-dup row below
    // depends on.
    auto addNode = [&](const std::string& id, const std::string& type, char w, const std::string& status) {
      sql +=
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
          "base_url,"
          " status) VALUES ('" +
          id + "', '" + type + "', '" + wallet('o') + "', '" + wallet(w) +
          "', 'key',"
          " 'https://" +
          id + ".example/', '" + status + "');\n";
    };
    auto addEpoch = [&](const std::string& id, const std::string& day, int score, const std::string& status) {
      sql +=
          "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, status, score_ppm) VALUES "
          "('" +
          day + "', '" + id + "', 'relay', '" + status + "', " + std::to_string(score) + ");\n";
    };
    addNode("relay-b", "relay", 'B', "active");     // no epoch: bootstrap weight
    addNode("relay-a", "relay", 'A', "active");     // finalized 900000
    addNode("relay-zero", "relay", 'Z', "active");  // latest finalized score 0: out
    // Not active, so it is missing from the expected voters although nothing else bars it.
    addNode("relay-off", "relay", 'F', "offline");
    addNode("storage-1", "storage", 'S', "active");
    // Three epochs show which score counts: the newest finalized one. 500000 is older and the
    // later 100 is only a draft, so relay-a votes with 900000.
    addEpoch("relay-a", "2026-12-01", 500000, "finalized");
    addEpoch("relay-a", "2026-12-02", 900000, "finalized");
    addEpoch("relay-a", "2026-12-03", 100, "draft");
    addEpoch("relay-zero", "2026-12-01", 700000, "finalized");
    // The newest finalized score of 0 wins over the earlier 700000, so the node drops out instead
    // of falling back to the older score.
    addEpoch("relay-zero", "2026-12-02", 0, "finalized");
    addEpoch("storage-1", "2026-12-02", 250000, "finalized");
    // A relay peer this node checked, and one that is a registry relay already.
    const std::string peerKey(2603, 'k');
    // Only peer-x becomes a voter. The second peer shares its id with a registry relay, and the
    // third has relay-a's address once letter case and trailing slashes are ignored.
    for (auto [peer, url, w] : {std::tuple{"peer-x", "https://peer-x.example", 'P'},
                                {"relay-b", "https://elsewhere.example", 'Q'},
                                {"peer-dup", "HTTPS://RELAY-A.EXAMPLE//", 'R'}}) {
      std::string wid = wallet(w);
      sql += "INSERT INTO peers (peer_id, base_url) VALUES ('" + std::string(peer) + "', '" + url + "');\n";
      sql +=
          "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
          " VALUES ('" +
          wid + "', '" + peerKey + "', 'ml-dsa-65', 'qor-pq-v1');\n";
      sql +=
          "INSERT INTO relay_sync_peer_state (peer_id, base_url, wallet_id, last_ping_status, verify_status,"
          " protocol_version, crypto_profile, last_seen_at) VALUES ('" +
          std::string(peer) + "', '" + url + "', '" + wid +
          "', 'ok', 'verified', '3', 'qor-pq-v1', now());\n";
    }
    // Only svc-1 is expected among the voters; the pending svc-off must stay out.
    sql +=
        "INSERT INTO network_services (service_id, owner_wallet_id, service_wallet_id, service_type, "
        "base_url,"
        " sign_pubkey, status) VALUES ('svc-1', '" +
        wallet('o') + "', '" + wallet('V') +
        "', 'dns', 'https://svc.example', 'key', 'active'), ('svc-off', '" + wallet('o') + "', '" +
        wallet('W') + "', 'dns', 'https://svc2.example', 'key', 'pending');\n";
    // The minimum is 10,000 QOR: one wallet just below, one at it, one above.
    sql += "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + wallet('a') +
           "', 9999.999999999), ('" + wallet('b') + "', 10000), ('" + wallet('c') + "', 20000.5);\n";
    // The rows go in before the first electorate request, so no answer of the node predates them.
    db_.exec(sql);
  }

  // A wrong status is recorded but does not stop the test, so the body is still parsed and
  // returned.
  Json get(const std::string& query, int wantStatus = 200) {
    auto a = db_.node().request("GET", "/network/electorate" + query);
    EXPECT_EQ(a.status, wantStatus) << a.body;
    return parseBody(a);
  }

  MeshdDbFixture db_;
};

TEST_F(Electorate, PagesEveryGroupInOrderWithItsPower) {
  std::vector<std::string> seen;
  std::set<std::string> distinct;
  std::vector<std::string> powers, sources, groups;
  bool bootstrapLimitation = false;
  std::string after;
  // Seven voters at two a page take four pages. The bound ends the loop if a cursor fails to
  // advance, and the list comparison below then fails.
  for (int page = 0; page < 20; ++page) {
    Json body = get("?limit=2" + (after.empty() ? "" : "&after=" + after));
    ASSERT_EQ(text(member(body, "status")), "ok");
    EXPECT_EQ(text(member(member(body, "pagination"), "limit")), "2");
    for (const auto& v : member(body, "voters").as_array()) {
      std::string key = text(member(v, "group")) + "/" + text(member(v, "subject_id"));
      seen.push_back(key);
      distinct.insert(key);
      powers.push_back(text(member(v, "power_units")));
      sources.push_back(text(member(v, "source")));
    }
    // Collected over all pages, so the test does not depend on which page reports it.
    for (const auto& l : member(body, "limitations").as_array()) {
      if (text(l) == "node_availability_bootstrap_weight") bootstrapLimitation = true;
    }
    const Json& pagination = member(body, "pagination");
    if (!member(pagination, "has_more").as_bool()) {
      EXPECT_EQ(text(member(pagination, "next_cursor")), "");
      break;
    }
    after = text(member(pagination, "next_cursor"));
    // An empty cursor would make the next request start again from the first page.
    ASSERT_FALSE(after.empty());
  }
  // Groups come as relay, storage, wallet, service, with ids ascending inside each, so peer-x
  // precedes relay-a.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"relay/peer-x", "relay/relay-a", "relay/relay-b", "storage/storage-1",
                                      "wallet/" + wallet('b'), "wallet/" + wallet('c'), "service/svc-1"}));
  EXPECT_EQ(distinct.size(), seen.size());
  // Nodes carry their score in millionths, or 1000000 without one. Wallets count billionths of a
  // QOR: 20000.5 becomes 20000500000000. The service counts 1.
  EXPECT_EQ(powers, (std::vector<std::string>{"1000000", "900000", "1000000", "250000", "10000000000000",
                                              "20000500000000", "1"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"enroller", "availability_epoch", "enroller",
                                               "availability_epoch", "certified_balance_cache",
                                               "certified_balance_cache", "network_service_registry"}));
  EXPECT_TRUE(bootstrapLimitation);

  // Summary, groups and shares come from the whole electorate.
  Json body = get("?limit=100");
  const Json& summary = member(body, "summary");
  EXPECT_EQ(text(member(summary, "eligible_voters")), "7");
  // This equals the two wallets' power alone, 10000000000000 + 20000500000000, while the voter
  // count above spans all four groups.
  EXPECT_EQ(text(member(summary, "total_power_units")), "30000500000000");
  const auto& groupList = member(body, "groups").as_array();
  ASSERT_EQ(groupList.size(), 4u);
  EXPECT_EQ(text(member(groupList[0], "group")), "relay");
  // 1000000 + 900000 + 1000000 for the three relays.
  EXPECT_EQ(text(member(groupList[0], "total_power_units")), "2900000");
  EXPECT_EQ(text(member(groupList[0], "weight_ppm")), "225000");
  EXPECT_EQ(text(member(groupList[3], "group")), "service");
  EXPECT_EQ(text(member(groupList[3], "active")), "true");
  // The share is taken within the relay group and cut, not rounded: 900000 / 2900000 is 0.3103448,
  // giving 310344.
  EXPECT_EQ(text(member(member(body, "voters").as_array()[1], "share_ppm")), "310344");  // 900000 of 2900000
}

TEST_F(Electorate, CachedAnswerAndRefusedQueries) {
  auto first = db_.node().request("GET", "/network/electorate?limit=3");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string tag = first.headers.get("ETag");
  // Without a tag the conditional requests below would prove nothing.
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(first.headers.get("Cache-Control").find("public, max-age=30"), std::string::npos);
  auto again = db_.node().request("GET", "/network/electorate?limit=3", "", {{"If-None-Match", tag}});
  // The answer carries its generation second, so a repeat in a later second is a new body.
  if (again.status == 200) {
    // The retry must send the tag of the newer body, since the first tag no longer matches it.
    again = db_.node().request("GET", "/network/electorate?limit=3", "",
                               {{"If-None-Match", again.headers.get("ETag")}});
  }
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  // 101 is just past the largest accepted limit, as the test above pages with 100. Among the
  // cursors, one has a tilde part that decodes to percent signs and one names an unknown group.
  for (const char* bad : {"?limit=101", "?limit=0", "?limit=-1", "?limit=ten", "?after=relay:x",
                          "?after=wallet:~%25%25", "?after=miner:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    Json body = get(bad, 400);
    EXPECT_EQ(text(member(body, "error_code")), "GOVERNANCE_ELECTORATE_QUERY_INVALID") << bad;
    EXPECT_EQ(text(member(body, "message")), "invalid electorate pagination") << bad;
  }
  // A bare wallet id continues inside the wallet group; a tilde cursor is read back.
  Json body = get("?limit=50&after=" + wallet('b'));
  // The cursor's own wallet is excluded and paging runs on into the next group, leaving wallet c
  // and svc-1.
  ASSERT_EQ(member(body, "voters").as_array().size(), 2u);
  EXPECT_EQ(text(member(member(body, "voters").as_array()[0], "subject_id")), wallet('c'));
  body = get("?limit=1&after=relay:~cmVsYXktYQ");  // relay:relay-a
  EXPECT_EQ(text(member(member(body, "voters").as_array()[0], "subject_id")), "relay-b");
  // The cursor names the last voter returned: the part after the tilde is relay-b in unpadded
  // base64url.
  EXPECT_EQ(text(member(member(body, "pagination"), "next_cursor")), "relay:~cmVsYXktYg");
}

}  // namespace
}  // namespace meshd_test
