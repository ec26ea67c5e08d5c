// The shard, committee, budget and data-availability routes over a real
// database: ids given to what a peer left out, first values that stay, votes
// that replace, views of an unknown wallet and of missing tables.
#include <gtest/gtest.h>

#include "meshd/frame/relay_values.h"
#include "meshd/rounds/peer_votes.h"
#include "meshd/rounds/rounds_test_support.h"
#include "re2/re2.h"

namespace meshd::rounds {
namespace {

using namespace test_support;

// Each test opens its own setup through SetUp. Reads go through get(), and a test that drops
// tables must call forgetTables() before it calls a handler again.
class ScaleRoutes : public RoundsTest {
 protected:
  void SetUp() override { openRounds("rounds_scale"); }
  // The query travels inside pathAndQuery and the body stays empty. The handler writes into the
  // writer that answerOf supplies, and the returned Answer is what the assertions read.
  Answer get(void (*handler)(frame::App&, http::ResponseWriter&, const http::Request&, Instant),
             const std::string& pathAndQuery) {
    auto req = peerRequest("", pathAndQuery);
    return answerOf([&](auto& w) { handler(app_, w, req, frame::Instant()); });
  }
  // Clears the app's cached table-exists answers under their own mutex, because a DROP TABLE run
  // straight on the database does not touch that cache.
  void forgetTables() {
    std::lock_guard lock(app_.hotCaches.tableExistsCacheMu);
    app_.hotCaches.tableExistsCache.clear();
  }
};

TEST_F(ScaleRoutes, ShardStatusOfAWalletOrOfNone) {
  // 31 characters is one short of a wallet id. The third query adds %C3%A9, one character in two
  // bytes, which makes 32 characters but 33 bytes, and the id must still count as unknown: shard
  // -1 and an empty committee.
  const std::string shortID = std::string(31, 'A');
  for (const std::string& query :
       {std::string(), "?wallet_id=" + shortID, "?wallet_id=" + shortID + "%C3%A9"}) {
    auto a = get(handleRelayShardsStatus, "/network/relay/shards/status" + query);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["schema"], Json("orvek.relay.shards.status.v1")) << query;
    EXPECT_EQ(a.body["wallet_shard"], num(-1)) << query;
    EXPECT_EQ(a.body["committee"], Json::array()) << query;
    EXPECT_EQ(a.body["committee_available"], num(0)) << query;
    EXPECT_EQ(a.body["full_network_quorum"], Json(false));
    EXPECT_EQ(a.body["tables"]["shard_mempool"], num(0));
  }
  // With no wallet_id in the query the answer holds JSON null, not an empty string.
  EXPECT_TRUE(get(handleRelayShardsStatus, "/network/relay/shards/status").body["wallet_id"].is_null());

  // The shard number itself is not pinned, only that a well-formed id gets one that is not
  // negative, together with a committee.
  auto known = get(handleRelayShardsStatus, "/network/relay/shards/status?wallet_id=" + walletOf('A'));
  EXPECT_GE(frame::relayInt(known.body["wallet_shard"]), 0);
  EXPECT_EQ(known.body["committee"], Json::arr({"https://relay-a.example/"}));
  EXPECT_EQ(known.body["wallet_id"], Json(walletOf('A')));

  // A malformed wallet id does not fail the budget route: the wallet is null and the counts are
  // still there.
  auto budget = get(handleRelayBudgetStatus, "/network/relay/budget/status?wallet_id=short");
  EXPECT_EQ(budget.body["schema"], Json("orvek.relay.budget.status.v1"));
  EXPECT_TRUE(budget.body["wallet"].is_null());
  EXPECT_EQ(budget.body["active"], num(0));
  EXPECT_EQ(budget.body["counts"].size(), 5u);
}

TEST_F(ScaleRoutes, CommitteeRecords) {
  const std::string body = R"({"wallet_id": "short", "operation": "spend", "n": 1})";
  // The body carries no intent_id, so the route makes a ref_id from the table name and 24 hex
  // digits. The malformed wallet gives shard 0 here, where the status route reports -1.
  auto a = post(handleRelayCommitteeIntent, body);
  ASSERT_EQ(a.status, 202);
  EXPECT_EQ(a.body["wallet_shard"], num(0));
  EXPECT_EQ(a.body["finality"], Json("waiting_for_committee"));
  EXPECT_TRUE(RE2::FullMatch(a.body["ref_id"].as_string(), "shard_mempool_[0-9a-f]{24}"));
  // Two posts share one intent_id. The shard_mempool row keeps the first operation, while the
  // payload in shard_mempool_refs is the second one. In the ordered query "i1" sorts before the
  // generated "shard_mempool_..." id.
  post(handleRelayCommitteeIntent, R"({"intent_id": "i1", "operation": "first"})");
  post(handleRelayCommitteeIntent, R"({"intent_id": "i1", "operation": "second"})");
  EXPECT_EQ(q("SELECT wallet_id, operation FROM shard_mempool ORDER BY ref_id"), "NULL|first;short|spend");
  EXPECT_EQ(q("SELECT payload->>'operation' FROM shard_mempool_refs WHERE ref_id = 'i1'"), "second");

  // The batch handler takes the status as an extra last argument, so a lambda adds it to the
  // arguments that post passes.
  auto proposed = post([](auto&&... args) { handleRelayCommitteeBatch(args..., "proposed"); },
                       R"({"batch_id": "b1", "shard_id": "3"})");
  EXPECT_EQ(proposed.body["status"], Json("proposed"));
  // The second post for b1 changes only the status: shard_id stays 3 although 4 was sent, and
  // ledger_height stays NULL although 8 was sent. The backslash in the LIKE pattern makes the
  // underscore literal, so the generated hash must start with "batch_".
  post([](auto&&... args) { handleRelayCommitteeBatch(args..., "committed_shadow"); },
       R"({"batch_id": "b1", "shard_id": "4", "ledger_height": 8})");
  EXPECT_EQ(q("SELECT shard_id, status, ledger_height, membership_epoch, batch_hash LIKE 'batch\\_%' FROM"
              " ledger_batches"),
            "3|committed_shadow|NULL|NULL|t");
  // An epoch that is not a number is no HTTP error: the answer is still 202, and only persisted
  // tells that nothing was stored.
  auto bad = post([](auto&&... args) { handleRelayCommitteeBatch(args..., "proposed"); },
                  R"({"batch_id": "b2", "membership_epoch": "x"})");
  EXPECT_EQ(bad.status, 202);
  EXPECT_EQ(bad.body["persisted"], Json(false));

  // A vote needs a batch_id to be stored. Without a vote word it is stored as "approve", under the
  // calling peer's id.
  EXPECT_EQ(post(handleRelayCommitteeVote, R"({"vote": "approve"})").body["persisted"], Json(false));
  EXPECT_EQ(post(handleRelayCommitteeVote, R"({"batch_id": "b1"})").body["persisted"], Json(true));
  EXPECT_EQ(q("SELECT peer_id, vote FROM ledger_batch_votes"), "peer-1|approve");

  auto listed = answerOf([&](auto& w) { handleRelayLedgerBatches(app_, w, frame::Instant()); });
  ASSERT_EQ(listed.body["items"].as_array().size(), 1u);
  // The height is NULL in the table, as the query above showed, and the listing gives it as 0.
  EXPECT_EQ(listed.body["items"].as_array()[0]["ledger_height"], num(0));

  // The payload has no hash of its own, so the route makes one. The same payload must give the
  // same hash again, so the hash cannot depend on time or chance.
  auto lease =
      post([](auto&&... args) { handleRelayBudgetPeerEvent(args..., "lease_vote"); }, R"({"lease": 1})");
  EXPECT_TRUE(RE2::FullMatch(lease.body["payload_hash"].as_string(), "lease_vote_[0-9a-f]{24}"));
  EXPECT_EQ(post([](auto&&... args) { handleRelayBudgetPeerEvent(args..., "lease_vote"); }, R"({"lease": 1})")
                .body["payload_hash"],
            lease.body["payload_hash"]);

  // The cached table-exists answers have to go after the drop, or the handler could still query a
  // table that is gone. The listing must then be a 200 with no items.
  exec("DROP TABLE ledger_batch_votes; DROP TABLE ledger_batches CASCADE");
  forgetTables();
  listed = answerOf([&](auto& w) { handleRelayLedgerBatches(app_, w, frame::Instant()); });
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["items"], Json::array());
}

TEST_F(ScaleRoutes, DataAvailabilityRecords) {
  // The size comes as a string, storage_nodes as null, and threshold is left out. The row must
  // hold the number 10, an empty array and "shadow".
  const std::string body = R"({"block_id": "b1", "entry_hash": "e1", "size": "10", "storage_nodes": null})";
  auto a = post(handleRelayDataAvailabilityCertificate, body);
  ASSERT_EQ(a.status, 202);
  const std::string id = a.body["certificate_id"].as_string();
  EXPECT_TRUE(RE2::FullMatch(id, "data_availability_certificate_[0-9a-f]{24}")) << id;
  // Posting the same body again must lead to the same generated id.
  EXPECT_EQ(post(handleRelayDataAvailabilityCertificate, body).body["certificate_id"], Json(id));
  EXPECT_EQ(
      q("SELECT threshold, storage_nodes::text, size_bytes, status FROM data_availability_certificates"),
      "shadow|[]|10|shadow");
  // A post with a known id reports persisted true, yet the row keeps its first block_id b1, not
  // b9.
  auto again = post(handleRelayDataAvailabilityCertificate,
                    R"({"certificate_id": ")" + id + R"(", "block_id": "b9"})");
  EXPECT_EQ(again.body["persisted"], Json(true));
  EXPECT_EQ(q("SELECT block_id FROM data_availability_certificates"), "b1");
  post(handleRelayDataAvailabilityCertificate,
       R"({"certificate_id": "c2", "block_id": "b2", "threshold": "2/3"})");

  // Both votes come from peer-1 for block b1 and end in one row: the entry_hash stays e1 and the
  // vote becomes "missing".
  post(handleRelayDataAvailabilityVote, R"({"block_id": "b1", "entry_hash": "e1"})");
  post(handleRelayDataAvailabilityVote, R"({"block_id": "b1", "entry_hash": "e2", "vote": "missing"})");
  EXPECT_EQ(q("SELECT storage_node, entry_hash, vote FROM data_availability_votes"), "peer-1|e1|missing");

  // The block_id filter narrows items to one, but the counts still cover both certificates.
  // Without a filter both are listed.
  auto status = get(handleRelayDataAvailabilityStatus, "/network/relay/data-availability/status?block_id=b2");
  EXPECT_EQ(status.body["block_id"], Json("b2"));
  ASSERT_EQ(status.body["items"].as_array().size(), 1u);
  EXPECT_EQ(status.body["items"].as_array()[0]["threshold"], Json("2/3"));
  EXPECT_EQ(status.body["counts"]["data_availability_certificates"], num(2));
  EXPECT_EQ(get(handleRelayDataAvailabilityStatus, "/network/relay/data-availability/status")
                .body["items"]
                .as_array()
                .size(),
            2u);
}

// With signatures enforced, a relay may pass on a storage node's vote only when the vote is signed
// with the key registered for that node.
TEST_F(ScaleRoutes, StorageNodesSignTheirOwnVotes) {
  enforceSignatures();
  const NodeKey node(0x51), relay(0x52);
  // This row ties store-1 to the public key of `node`; the key of `relay` is not registered here.
  exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, "
      "base_url,"
      " status, challenge_status) VALUES ('store-1', 'storage', 'o', 'o', '" +
      node.publicKey() + "', 'https://store-1.example/', 'active', 'verified')");
  Json vote = parseJSON(R"({"block_id": "b1", "storage_node": "store-1"})");
  // The copy is taken before a signature is added, so both signatures cover the same text and the
  // key is the only difference between refusal and success.
  Json byRelay = vote;
  byRelay["signature"] = relay.sign(*relayVoteSigningText(kDataAvailabilityVote, "store-1", vote));
  EXPECT_FALSE(persistDataAvailabilityVote(app_, ledger::test_support::ctx(), "peer-1", byRelay));
  vote["signature"] = node.sign(*relayVoteSigningText(kDataAvailabilityVote, "store-1", vote));
  EXPECT_TRUE(persistDataAvailabilityVote(app_, ledger::test_support::ctx(), "peer-1", vote));
  // The row names the storage node that signed, not peer-1, which delivered the vote.
  EXPECT_EQ(q("SELECT storage_node FROM data_availability_votes"), "store-1");
}

}  // namespace
}  // namespace meshd::rounds
