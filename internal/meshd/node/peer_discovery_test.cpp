/*
 * Tests the query switches and the building of capability rows without any network traffic.
 * Requests are put together by hand from a query string, and the probe cache is filled directly,
 * so the rows depend only on the snapshot and the stored records. Forced probes and the handler's
 * full answer are not exercised here.
 */
#include "meshd/node/peer_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "meshd/ledger/ledger.h"
#include "platform/json/writer.h"

namespace meshd::node {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

std::string text(const Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// Goes through the real query parser, so decoding and repeated parameters behave as they do for a
// parsed request.
platform::http::Request requestWithQuery(const std::string& query) {
  platform::http::Request req;
  req.method = "GET";
  req.target = "/peer/?" + query;
  req.query = platform::http::parse_query(query);
  return req;
}

// Pins the "first non-blank" rule. In "fresh=+&probe=TRUE" the plus decodes to a space, so probe
// decides; in "fresh=no&probe=yes" the "no" decides, and the answer is off. For a repeated
// parameter the first value counts.
TEST(PeerDiscovery, QuerySwitches) {
  struct Case {
    const char* query;
    bool writeOnly;
    bool probe;
  } cases[] = {
      {"", false, false},
      {"wallet_write=TRUE", true, false},
      {"wallet_write=&write_ready=1", true, false},
      {"capability=wallet_transfer", true, false},
      {"capability=wallet_write", true, false},
      {"wallet_write=yes&write_ready=1", false, false},
      {"wallet_write=1&wallet_write=0", true, false},
      {"probe=yes", false, true},
      {"fresh=1", false, true},
      {"fresh=on", false, false},
      {"fresh=+&probe=TRUE", false, true},
      {"fresh=no&probe=yes", false, false},
  };
  for (const auto& c : cases) {
    auto req = requestWithQuery(c.query);
    EXPECT_EQ(peerDiscoveryWalletWriteOnly(req), c.writeOnly) << c.query;
    EXPECT_EQ(peerDiscoveryForceProbe(req), c.probe) << c.query;
  }
}

TEST(PeerDiscovery, RowsFromTheSnapshotAndTheCacheOnly) {
  frame::App app;
  app.ledger = ledger::newState(app);
  // The flag is stored as the text "true" on purpose: the row must still come out with a real
  // boolean.
  ledger::storeWalletTransferPeerProbe(app, "https://ready.example/",
                                       Json::obj({{"wallet_transfer_ready", "true"}, {"ok", true}}));
  ledger::storeWalletTransferPeerProbe(app, "https://down.example/",
                                       Json::obj({{"wallet_transfer_ready", false}}));
  const Json snapshot = Json::obj({{"wallet_transfer_ready", true}, {"status", "ready"}});
  auto rows =
      peerDiscoveryCapabilityRows(app, platform::Context().with_timeout(5s),
                                  {"https://self.example/peer", "ready.example", "https://ready.example",
                                   "down.example", "unknown.example", "", "ftp://x.example/"},
                                  "https://self.example", snapshot, false);
  // Seven URLs give four rows: the second spelling of the ready peer, the blank entry and the ftp
  // URL are dropped.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(text(rows[0]), text(Json::obj({{"base_url", "https://self.example/"},
                                           {"capabilities", Json::arr({"wallet_transfer", "wallet_write"})},
                                           {"wallet_transfer_ready", true},
                                           {"wallet_write", snapshot},
                                           {"wallet_write_ready", true}})));
  EXPECT_EQ(rows[1]["base_url"], Json("https://ready.example/"));
  EXPECT_EQ(rows[1]["wallet_transfer_ready"], Json(true));
  // The lookup adds its own cache note to the stored record, which shows that this row came from
  // the cache.
  EXPECT_EQ(rows[1]["wallet_write"]["cache"]["status"], Json("hit"));
  EXPECT_EQ(rows[2]["wallet_transfer_ready"], Json(false));
  EXPECT_EQ(rows[2]["capabilities"], Json::array());
  // A peer with no cached record keeps null flags and has no wallet_write key, unlike the peer
  // above, which is known to be not ready.
  EXPECT_TRUE(rows[3]["wallet_transfer_ready"].is_null());
  EXPECT_TRUE(rows[3]["wallet_write_ready"].is_null());
  EXPECT_EQ(rows[3].find("wallet_write"), nullptr);
  // Both the false and the null row are left out, and the order of the rows is kept.
  EXPECT_EQ(peerDiscoveryWriteReadyURLs(rows),
            (std::vector<std::string>{"https://self.example/", "https://ready.example/"}));
}

}  // namespace
}  // namespace meshd::node
