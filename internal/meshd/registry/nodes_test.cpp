/*
 * Checks how network_nodes rows come back through SQLNetworkRegistryStore::ListNodes, and how
 * stored text lists are decoded. The fixture seeds three relay rows and one storage row with fixed
 * creation times, and each fixture test builds its own store over the App's hot pool. The tests
 * then cover filters and order, the limit, the mapping of columns to record fields, and a failing
 * query. Expected orders and indexes depend on the seeded times, so changing a row's timestamps
 * affects several tests at once.
 */
#include "meshd/registry/nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshd/frame/app_test_support.h"

namespace meshd::registry {
namespace {

using Strings = std::vector<std::string>;
using frame::test_support::dbTestContext;

// The comma is added only once out holds text, so {"a", "b"} gives "a,b" and an empty list gives
// "".
std::string joined(const Strings& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Decoding is all or nothing: one entry that is not a string empties the whole result, as ["a", 1]
// shows. In a valid list the entries are trimmed and blank ones dropped, so [" a ", "", "b"] gives
// a and b.
TEST(DecodeStringSlice, OnlyListsOfTexts) {
  struct Case {
    const char* text;
    Strings want;
  } cases[] = {
      {R"([" a ", "", "b"])", {"a", "b"}},
      {"[]", {}},
      {"", {}},
      {"  ", {}},
      {R"(["a", 1])", {}},
      {R"({"a": "b"})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeStringSlice(c.text), c.want) << c.text;
}

class NodeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::test_support::connect(app_, "registry_nodes");
    // A fatal assertion inside connect leaves only that helper, so SetUp has to stop by itself
    // before it uses the database. GoogleTest then skips the test body, which is why the bodies
    // can dereference hotPool() unchecked.
    if (HasFatalFailure()) return;
    frame::test_support::execSQL(
        app_,
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " tls_cert_fingerprint, base_url, wss_url, protocol_version, capabilities_json, status,"
        " join_fee_status, approved_vote_id, system_entry_hash, created_at, updated_at, approved_at) VALUES"
        " ('r-old', 'relay', 'O1', 'N1', 'K1', NULL, 'https://old.example', NULL, '3', '[\" sync \", \"\"]',"
        "  'active', 'paid_to_devfund', 'vote-1', 'h1', to_timestamp(1000), to_timestamp(1001),"
        "  to_timestamp(1002)),"
        " ('r-paused', 'relay', 'O2', 'N2', 'K2', '', 'https://paused.example', 'wss://p', '4', '[1]',"
        "  'paused', 'locked', NULL, NULL, to_timestamp(2000), to_timestamp(2000), NULL),"
        " ('r-boot', 'relay', 'O3', 'N3', 'K3', NULL, 'https://boot.example', NULL, '3', '[]', 'active',"
        "  'operator_bootstrap_waived', 'operator_bootstrap:initial_relay', NULL, to_timestamp(3000),"
        "  to_timestamp(3000), NULL),"
        " ('s-1', 'storage', 'O4', 'N4', 'K4', NULL, 'https://store.example', NULL, '3', '[]', 'active',"
        "  'operator_bootstrap_waived', 'vote-4', NULL, to_timestamp(3000), to_timestamp(3000), NULL)");
  }

  // "id:status" of each listed node, in list order.
  std::string listed(const RegistryListFilter& filter) {
    SQLNetworkRegistryStore store(*app_.hotPool());
    auto nodes = store.ListNodes(dbTestContext(), filter);
    // The error becomes part of the compared text, so a failed query cannot pass for the empty
    // list that the "gateway" case expects.
    if (!nodes) return "error: " + nodes.error().message();
    Strings out;
    for (const auto& n : *nodes) out.push_back(n.NodeID + ":" + n.Status);
    return joined(out);
  }

  frame::App app_;
};

// An empty filter field places no restriction, and set fields combine: relay with active drops
// both s-1 and r-paused. With limit 2 the newest two relays remain, created at 3000 and 2000.
TEST_F(NodeListTest, FiltersAndNewestFirst) {
  struct Case {
    RegistryListFilter filter;
    std::string want;
  } cases[] = {
      // Equal creation times fall back to the node id.
      {{}, "r-boot:active,s-1:active,r-paused:paused,r-old:active"},
      {{.NodeType = "relay"}, "r-boot:active,r-paused:paused,r-old:active"},
      {{.NodeType = "relay", .Status = "active"}, "r-boot:active,r-old:active"},
      {{.Status = "paused"}, "r-paused:paused"},
      {{.NodeType = "relay", .Limit = 2}, "r-boot:active,r-paused:paused"},
      {{.NodeType = "gateway"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(c.filter), c.want)
        << c.filter.NodeType << "/" << c.filter.Status << "/" << c.filter.Limit;
  }
}

TEST_F(NodeListTest, LimitDefaultsAndCap) {
  // With the four seeded rows the table holds 604, more than the cap of 500, so every expected
  // size comes from the limit and not from running out of rows.
  frame::test_support::execSQL(
      app_,
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status) SELECT 'bulk-' || g, 'storage', 'O', 'N', 'K', 'https://b' || g || '.example', 'active'"
      " FROM generate_series(1, 600) AS g");
  SQLNetworkRegistryStore store(*app_.hotPool());
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-1, 100}, {37, 37}, {500, 500}, {501, 500}};
  for (auto c : cases) {
    auto nodes = store.ListNodes(dbTestContext(), {.Limit = c.limit});
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(nodes->size(), c.want) << c.limit;
  }
}

TEST_F(NodeListTest, RowsReadBackWithTheirDerivedFields) {
  SQLNetworkRegistryStore store(*app_.hotPool());
  auto nodes = store.ListNodes(dbTestContext(), {.NodeType = "relay"});
  ASSERT_TRUE(nodes) << nodes.error().message();
  // This must be fatal, because the lines below index three elements. Newest first puts the relays
  // at 3000, 2000 and 1000 in positions 0, 1 and 2.
  ASSERT_EQ(nodes->size(), 3u);
  const auto& boot = (*nodes)[0];
  const auto& paused = (*nodes)[1];
  const auto& old = (*nodes)[2];

  EXPECT_EQ(old.BaseURL, "https://old.example");
  EXPECT_EQ(old.NodeWalletID, "N1");
  EXPECT_EQ(old.ProtocolVersion, "3");
  // The seed never names this column, so the value does not come from the insert.
  EXPECT_EQ(old.CryptoProfile, "qor-pq-v1");
  // Stored as [" sync ", ""]: the first entry is trimmed and the blank one dropped.
  EXPECT_EQ(old.Capabilities, Strings{"sync"});
  EXPECT_EQ(old.TLSCertFingerprint, "");
  EXPECT_EQ(old.ApprovedVoteID, "vote-1");
  EXPECT_EQ(old.SystemEntryHash, "h1");
  // Times come back as whole Unix seconds, so to_timestamp(1000) reads as 1000.
  EXPECT_EQ(old.CreatedAt, 1000);
  EXPECT_EQ(old.UpdatedAt, 1001);
  EXPECT_EQ(old.ApprovedAt, 1002);
  EXPECT_EQ(old.Source, "");

  EXPECT_EQ(paused.WSSURL, "wss://p");
  EXPECT_TRUE(paused.Capabilities.empty());  // a list holding a number
  EXPECT_EQ(paused.ApprovedVoteID, "");
  // A NULL approval time stays unset instead of turning into 0, while NULL text columns read as
  // empty strings.
  EXPECT_FALSE(paused.ApprovedAt);

  // Bootstrapped: the reason is the vote id after its prefix, which stays whole.
  EXPECT_EQ(boot.Source, "operator_bootstrap");
  EXPECT_EQ(boot.Reason, "initial_relay");
  EXPECT_EQ(boot.ApprovedVoteID, "operator_bootstrap:initial_relay");

  // A waived fee alone marks the source, without a reason.
  auto storage = store.ListNodes(dbTestContext(), {.NodeType = "storage"});
  // The size is looked at only when the list succeeded, and the assertion is fatal since element 0
  // is read next.
  ASSERT_TRUE(storage && storage->size() == 1u);
  EXPECT_EQ((*storage)[0].Source, "operator_bootstrap");
  EXPECT_EQ((*storage)[0].Reason, "");
}

// Renaming the table makes the query itself fail. The caller must get an error then, not an empty
// list that would look like a registry without nodes.
TEST_F(NodeListTest, UnreadableTableFailsTheList) {
  frame::test_support::execSQL(app_, "ALTER TABLE network_nodes RENAME TO network_nodes_away");
  SQLNetworkRegistryStore store(*app_.hotPool());
  EXPECT_FALSE(store.ListNodes(dbTestContext(), {.NodeType = "relay"}));
}

}  // namespace
}  // namespace meshd::registry
