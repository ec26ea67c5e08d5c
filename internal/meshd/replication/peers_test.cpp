/*
 * Checks how the sync peer list is put together and how peer URLs are split, normalized and freed
 * of duplicates. The pure URL helpers and the JSON form run without a database; the fixture tests
 * insert peers and registry rows and compare the merged list with expected lines. Since entries
 * are merged in order of precedence, the order of the expected lines matters as much as their
 * content.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/replication_test_support.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using Strings = std::vector<std::string>;

using test_support::ctx;

// "url|id|version|wallet|self" per entry, ids shortened to "stable" when they are the URL's stable id.
Strings describe(const std::vector<relaySyncPeer>& peers, bool withSeen = false) {
  Strings out;
  for (const auto& p : peers) {
    // Shortening a derived id to "stable" keeps its value out of the expectations and shows
    // whether an entry brought its own id or had one made from its URL.
    std::string id = p.PeerID == frame::stableRelayPeerID(p.BaseURL) ? "stable" : p.PeerID;
    std::string line =
        p.BaseURL + "|" + id + "|" + p.Version + "|" + p.WalletID + "|" + (p.IsSelf ? "self" : "");
    // Only whether a time is present is shown, because the rows are inserted relative to now() and
    // the exact text differs on each run.
    if (withSeen) line += "|" + std::string(p.LastSeen.empty() ? "" : "seen");
    out.push_back(line);
  }
  return out;
}

TEST(PeerDiscoveryList, DistinctNormalURLsSingleFirst) {
  // The cases cover mixed separators, a path that normalizes away, an explicit http scheme that is
  // kept, the single URL repeated in the list, an unsupported scheme and a port that is kept.
  struct Case {
    const char* url;
    const char* list;
    Strings want;
  } cases[] = {
      {"",
       "a.example,b.example;c.example  a.example",
       {"https://a.example/", "https://b.example/", "https://c.example/"}},
      {"",
       "node-a.example, node-a.example/peer/ping;http://node-b.example",
       {"https://node-a.example/", "http://node-b.example/"}},
      {"https://self.example",
       "\tb.example\nself.example/ ,;, ",
       {"https://self.example/", "https://b.example/"}},
      {"ftp://bad", "", {}},
      {"", "", {}},
      {"", "ftp://nope, ok.example:8443", {"https://ok.example:8443/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(peerDiscoveryList(c.url, c.list), c.want) << c.url << " / " << c.list;
}

TEST(PeerDiscoveryURLs, TextsFirstThenRecords) {
  // The third record has an empty URL and must vanish, as must the text that is no URL. a.example
  // appears in both inputs and is listed once, at its place among the texts.
  std::vector<relaySyncPeer> peers(3);
  peers[0].BaseURL = "https://b.example/";
  peers[1].BaseURL = "https://a.example/";
  peers[2].BaseURL = "";
  EXPECT_EQ(peerDiscoveryURLs({"a.example", "not a url://", "c.example/peer"}, peers),
            (Strings{"https://a.example/", "https://c.example/", "https://b.example/"}));
  EXPECT_EQ(peerDiscoveryURLs({}, peers), (Strings{"https://b.example/", "https://a.example/"}));
  EXPECT_TRUE(peerDiscoveryURLs({}, {}).empty());
}

TEST(RelaySyncPeerJSON, LeavesOutEmptyFields) {
  relaySyncPeer p;
  p.PeerID = "id1";
  p.BaseURL = "https://a.example/";
  // The expected text has its keys in alphabetical order, not in the order relaySyncPeerJSON sets
  // them.
  EXPECT_EQ(*platform::json::dump(relaySyncPeerJSON(p)),
            R"({"base_url":"https://a.example/","peer_id":"id1"})");
  p.Version = "v9";
  p.WalletID = "W";
  p.LastSeen = "2026-01-01 00:00:00+00";
  p.IsSelf = true;
  EXPECT_EQ(*platform::json::dump(relaySyncPeerJSON(p)),
            R"({"base_url":"https://a.example/","is_self":true,"last_seen":"2026-01-01 00:00:00+00",)"
            R"("peer_id":"id1","version":"v9","wallet_id":"W"})");
}

// The App here is never connected to a database, so only this node and KNOWN_PEERS can supply
// entries.
TEST(RelaySyncPeers, WithoutDatabaseSelfAndKnownPeers) {
  frame::test_support::EnvGuard env;
  env.unset("APP_URL");
  env.unset("LOCAL_URL");
  env.set("RELAY_PUBLIC_URL", "self.example/peer/ping");
  // self.example is listed again on purpose: it has to merge into the self entry instead of
  // showing up as a second peer.
  env.set("KNOWN_PEERS", "b.example; self.example, http://c.example");
  frame::App app;
  app.cfg.Version = "v7";
  auto wallet = [](frame::App&, const platform::Context&) { return std::string("SELFWALLET"); };
  EXPECT_EQ(describe(relaySyncPeers(app, ctx(), nullptr, wallet)),
            (Strings{"https://self.example/|stable|v7|SELFWALLET|self", "https://b.example/|stable|||",
                     "http://c.example/|stable|||"}));

  // No configured URL: the request's own URL stands in for self; without a request there is none.
  env.unset("RELAY_PUBLIC_URL");
  // With KNOWN_PEERS empty, whatever is listed below can only come from the request.
  env.set("KNOWN_PEERS", "");
  platform::http::Request req;
  // The two hosts differ so that the result shows which header counts: the forwarded one.
  req.headers.set("Host", "ignored.example");
  req.headers.set("X-Forwarded-Host", "front.example");
  req.headers.set("X-Forwarded-Proto", "https");
  EXPECT_EQ(describe(relaySyncPeers(app, ctx(), &req)), (Strings{"https://front.example/|stable|v7||self"}));
  // With neither a configured URL nor a request there is no self entry, and the list is empty
  // instead of holding a blank one.
  EXPECT_TRUE(relaySyncPeers(app, ctx(), nullptr).empty());
}

// A node at https://self.example/ over its own fresh database.
class RelaySyncPeersDB : public ::testing::Test {
 protected:
  // The two other URL variables are cleared so that a value from the surrounding environment can't
  // decide what self is.
  void SetUp() override {
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    env_.set("RELAY_PUBLIC_URL", "https://self.example/");
    app_.cfg.Version = "v7";
    frame::test_support::connect(app_, "replication_peers");
  }
  void exec(const std::string& sql) { frame::test_support::execSQL(app_, sql); }

  // Declared before app_, so it is destroyed after it: members go in reverse order of declaration.
  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(RelaySyncPeersDB, PeersRowsNewestFirstMergedByURL) {
  // Two of the three names also have peers rows, so only d.example may add an entry; the others
  // have to merge into their rows.
  env_.set("KNOWN_PEERS", "old.example new.example/ d.example");
  // The times set the order: p-new, then p-old two hours back, then p-never, whose NULL sorts
  // last. p-bad is recent but its ftp URL is dropped, and p-self merges into the entry already at
  // the front.
  exec(
      "INSERT INTO peers (peer_id, base_url, version, wallet_id, last_seen) VALUES"
      " ('p-old', 'old.example', NULL, NULL, now() - interval '2 hours'),"
      " ('p-new', 'https://new.example/peer/ping', 'v5', 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', now()),"
      " ('p-self', 'https://self.example', 'v6', 'BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB', now() - interval '1 "
      "hour'),"
      " ('p-bad', 'ftp://nowhere', NULL, NULL, now()),"
      " ('p-never', 'never.example', NULL, NULL, NULL)");
  // The self entry keeps its own id and version, and takes the wallet id and
  // last-seen from its peers row; peers rows come before KNOWN_PEERS.
  EXPECT_EQ(describe(relaySyncPeers(app_, ctx(), nullptr), true),
            (Strings{"https://self.example/|stable|v7|BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB|self|seen",
                     "https://new.example/|p-new|v5|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA||seen",
                     "https://old.example/|p-old||||seen", "https://never.example/|p-never||||",
                     "https://d.example/|stable||||"}));

  // A failing peers query adds nothing, the other sources still count.
  exec("ALTER TABLE peers RENAME TO peers_away");
  // KNOWN_PEERS now sets the order, so old.example comes before new.example, and the ids are
  // derived from the URLs because no row supplies one.
  EXPECT_EQ(describe(relaySyncPeers(app_, ctx(), nullptr)),
            (Strings{"https://self.example/|stable|v7||self", "https://old.example/|stable|||",
                     "https://new.example/|stable|||", "https://d.example/|stable|||"}));
}

TEST_F(RelaySyncPeersDB, RegistryRelaysReplaceRowsAndKnownPeers) {
  // Both this name and the peers row below act as markers: neither may appear while the registry
  // has relay rows, and both must return at the end.
  env_.set("KNOWN_PEERS", "known.example");
  exec("INSERT INTO peers (peer_id, base_url, last_seen) VALUES ('p-row', 'row.example', now())");
  // Builds the insert for one relay. The wallet id is "W-" plus the node id, so an expected line
  // shows which row filled it, and created gives the age that orders the rows.
  auto node = [](const char* id, const char* url, const char* status, int created) {
    return std::string(
               "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id,"
               " sign_pubkey, base_url, protocol_version, status, created_at) VALUES ('") +
           id + "', 'relay', 'O', 'W-" + id + "', 'K', '" + url + "', '4', '" + status + "', to_timestamp(" +
           std::to_string(created) + "))";
  };

  // Relay rows none of which is active: the registry answers, with this node alone.
  exec(node("r-paused", "https://paused.example", "paused", 100));
  // The paused relay is filtered out, yet its row makes the registry usable. That is why
  // row.example and known.example are missing here.
  EXPECT_EQ(describe(relaySyncPeers(app_, ctx(), nullptr)),
            (Strings{"https://self.example/|stable|v7||self"}));

  // Active relays, newest first; this node's own row marks and fills the self entry.
  exec(node("r-a", "https://a.example/peer/ping", "active", 200));
  exec(node("r-self", "self.example", "active", 300));
  exec(node("r-b", "https://b.example", "active", 400));
  // This node's row is the middle one by age, yet self stays first because it was added before the
  // registry. It takes W-r-self, as no wallet callback was passed, and keeps v7 over the row's
  // version 4 because a filled field is not replaced.
  EXPECT_EQ(describe(relaySyncPeers(app_, ctx(), nullptr)),
            (Strings{"https://self.example/|stable|v7|W-r-self|self", "https://b.example/|stable|4|W-r-b|",
                     "https://a.example/|stable|4|W-r-a|"}));

  // A storage node is no relay: with no relay rows the peers rows and KNOWN_PEERS come back.
  exec("UPDATE network_nodes SET node_type = 'storage'");
  // The rows are still there and partly active, but the listing asks for relays only and finds
  // none, so the registry counts as unusable.
  EXPECT_EQ(describe(relaySyncPeers(app_, ctx(), nullptr)),
            (Strings{"https://self.example/|stable|v7||self", "https://row.example/|p-row|||",
                     "https://known.example/|stable|||"}));
}

}  // namespace
}  // namespace meshd::replication
