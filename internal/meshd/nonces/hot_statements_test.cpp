// The hot nonce statements a new hot connection prepares: both under their
// names, and later calls of the same text run the prepared statement instead
// of preparing another one. The atomic consume never takes a nonce whose
// billing is still pending.
#include <gtest/gtest.h>

#include "meshd/nonces/hot_statements.h"
#include "meshd/nonces/nonces.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::nonces {
namespace {

using namespace std::chrono_literals;

platform::Context ctx() {
  return platform::Context().with_timeout(30s);
}

std::string preparedNames(platform::db::Conn& c) {
  auto rows = c.query(ctx(),
                      "SELECT string_agg(name, ',' ORDER BY name) FROM pg_prepared_statements"
                      " WHERE statement NOT LIKE '%pg_prepared_statements%'");
  return rows && !rows->empty() ? std::string((*rows)[0].text(0)) : "?";
}

TEST(HotNonceStatements, PreparedOnConnectAndReused) {
  auto url = platform::db::testing::freshDatabase("nonce_hot_statements");
  ASSERT_TRUE(url) << url.error().message();
  platform::db::PoolOptions o;
  o.max_conns = 1;
  o.after_connect = [](platform::db::Conn& c) -> platform::Status {
    prepareHotStatements(ctx(), c);
    return {};
  };
  auto pool = platform::db::Pool::create(*url, std::move(o));
  ASSERT_TRUE(pool) << pool.error().message();
  auto conn = pool->acquire(ctx());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(preparedNames(*conn), "relay_read_nonce_fast_v1,wallet_nonce_read_atomic_consume");

  ASSERT_TRUE(
      conn->exec_script(ctx(),
                        "INSERT INTO wallet_nonce (nonce_id, wallet_id, server_id, pre_sign_hash, pre_sign,"
                        " type, blocks_count, server_fee_total, relay_fee_total, billing_pending) VALUES"
                        " ('paid', 'w', 's', 'h1', 'p1', 'read', 2, 0, 0, false),"
                        " ('unpaid', 'w', 's', 'h2', 'p2', 'read', 2, 0, 0, true),"
                        " ('theirs', 'w', 's', 'h4', 'p4', 'read', 1, 0, 0, false)"));
  auto taken = conn->query(ctx(), kAtomicConsumeSQL, atomicConsumeParams("paid", 2, std::nullopt));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->size(), 1);
  auto pending = conn->query(ctx(), kAtomicConsumeSQL, atomicConsumeParams("unpaid", 1, std::nullopt));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->size(), 0);
  // Only a caller serving the nonce's server wallet takes it.
  auto other = conn->query(ctx(), kAtomicConsumeSQL,
                           atomicConsumeParams("theirs", 1, std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->size(), 0);
  auto own =
      conn->query(ctx(), kAtomicConsumeSQL, atomicConsumeParams("theirs", 1, std::vector<std::string>{"s"}));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->size(), 1);

  walletNonceFastArgs none;
  none.WalletID = "unknown";
  none.NonceID = "n1";
  none.Type = "read";
  none.PreSignHash = "h3";
  auto issued = conn->query(ctx(), kFastIssueSQL, none.params());
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ((*issued)[0].text(0), "wallet_not_found");
  // Both ran as the statements prepared at connect: no other one was made.
  EXPECT_EQ(preparedNames(*conn), "relay_read_nonce_fast_v1,wallet_nonce_read_atomic_consume");
}

}  // namespace
}  // namespace meshd::nonces
