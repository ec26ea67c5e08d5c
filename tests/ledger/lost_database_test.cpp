// The money routes of a running meshd while its database cannot be reached
// (as during a PostgreSQL restart): every one answers 503 with a reason a
// client retries on, never a refusal such as 409 "blocked_by_policy", and
// the same requests go through once the database is back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "meshd/frame/timefmt.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/db/pool.h"
#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/ledger_relays.h"
#include "support/meshd_process.h"
#include "support/relay_node.h"

namespace meshd_test {
namespace {

using json_text::text;
using meshd::wallets::test_support::testWallet;
using platform::json::Json;

std::string databaseName(const std::string& url) {
  auto slash = url.rfind('/');
  auto query = url.find('?', slash);
  return url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
}

// Runs SQL on the server's maintenance database, outside the node's own.
void adminExec(const std::string& sql) {
  auto pool = platform::db::Pool::create(testDatabaseURL());
  ASSERT_TRUE(pool) << pool.error().message();
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  auto conn = pool->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = conn->exec_script(ctx, sql);
  ASSERT_TRUE(st) << st.error().message();
}

TEST(LostDatabase, MoneyRoutesAnswerARetryable503UntilTheDatabaseIsBack) {
  Relay relay("lost_database_", "primary", 0x74);
  ASSERT_TRUE(relay.database());
  const auto alice = testWallet(0x75);
  certifiedNetworkRows(relay, relay, {&relay}, alice);
  relay.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  ASSERT_TRUE(relay.start(kCertifiedLedgerSwitches));
  const std::string bob = testWallet(0x76).walletID;
  auto post = [&](const std::string& path, const Json& body) {
    return relay.node->request("POST", path, text(body));
  };
  auto transfer = [&] { return signedTransferBody(alice, bob, "100000000", meshd::frame::unixNowMicro()); };
  auto multiple = [&] {
    Json items = Json::array();
    items.push_back(transfer());
    return Json::obj({{"transfers", items}});
  };
  ASSERT_EQ(post("/wallet/transfer", transfer()).status, 200);

  const std::string db = databaseName(relay.dbURL);
  adminExec("ALTER DATABASE \"" + db +
            "\" ALLOW_CONNECTIONS false;"
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
            db + "'");
  const Json signup = meshd::wallets::test_support::signupPayload(testWallet(0x77));
  for (int round = 0; round < 2; ++round) {
    // Twice: the second comes after the node had a whole second to cache a decision.
    for (auto [path, body] : {std::pair<std::string, Json>{"/wallet/transfer", transfer()},
                              {"/wallet/transfer/multiple", multiple()},
                              {"/wallet/signup", signup}}) {
      auto a = post(path, body);
      EXPECT_EQ(a.status, 503) << path << ": " << a.body.substr(0, 600);
      EXPECT_EQ(a.body.find("blocked_by_policy"), std::string::npos) << path << ": " << a.body.substr(0, 600);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  adminExec("ALTER DATABASE \"" + db + "\" ALLOW_CONNECTIONS true");

  // Back: the routes apply again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    status = post("/wallet/transfer/multiple", multiple()).status;
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(post("/wallet/transfer", transfer()).status, 200);
}

}  // namespace
}  // namespace meshd_test
