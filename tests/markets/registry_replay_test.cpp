// Service and market changes made on relay A replayed on relay B: B pulls
// A's events and writes the same rows under the same event ids; an altered
// payload is refused as a conflict and writes nothing; an older event
// delivered again does not undo a later one.
#include <gtest/gtest.h>

#include "markets/market_requests.h"
#include "meshd/frame/app.h"
#include "meshd/replication/checksums.h"
#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/two_relays.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using json_text::text;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kAgentDomain = "agent.orvek-test.com";

class RegistryReplayTwoRelays : public TwoRelayNodes {
 protected:
  RegistryReplayTwoRelays() : TwoRelayNodes("registry_replay_") {}
  void SetUp() override {
    TwoRelayNodes::SetUp();
    for (auto [r, other] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
      ASSERT_TRUE(r->start({{"KNOWN_PEERS", other->url},
                            {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                            {"RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0"},
                            {"MARKET_BSC_USDT_CONTRACT", "0x55d398326f99059fF775485246999027B3197955"},
                            {"MARKET_ESCROW_WALLET_ID", std::string(32, 'E')},
                            {"MARKET_FEE_WALLET_ID", std::string(32, 'F')},
                            {"MARKET_RELAY_STORAGE_WALLET_ID", std::string(32, 'S')},
                            {"MARKET_OFFICIAL_MARKET_MAKER_WALLET_ID", std::string(32, 'M')}}));
    }
  }
  static Answer post(Relay& r, const std::string& path, const Json& body, const Headers& h = {}) {
    Headers headers = h.empty() ? Headers{{"Content-Type", "application/json"}} : h;
    return r.node->request("POST", path, text(body), headers);
  }
  void pullFromA() {
    auto r = post(*b_, "/network/relay/sync/pull", Json::obj({{"peer_id", a_->peerID()}}));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // A's event of that type (the first one) as A's log holds it.
  Json eventOfA(const std::string& type) {
    auto row = platform::json::parse(a_->q(
        "SELECT json_build_object('event_id', event_id, 'event_type', event_type, 'entity_type', entity_type,"
        " 'entity_id', entity_id, 'occurred_at', occurred_at::text, 'payload', payload_canonical_json,"
        " 'payload_hash', payload_hash, 'origin_node_id', origin_node_id, 'origin_signature', origin_signature,"
        " 'schema_version', schema_version)::text FROM relay_sync_events WHERE event_type = '" +
        type + "' ORDER BY occurred_at LIMIT 1"));
    EXPECT_TRUE(row && row->is_object()) << type;
    return row && row->is_object() ? *row : Json::object();
  }
  Answer applyOnB(const Json& event) {
    const std::string path = "/network/relay/sync/apply";
    const Json body = Json::obj({{"events", Json::arr({event})}});
    return post(*b_, path, body, signedPeerHeaders(*a_, *b_, path, text(body)));
  }
  static meshd::replication::relayChecksum domainChecksum(Relay& r, const std::string& domain) {
    meshd::frame::App app;
    auto pool = platform::db::Pool::create(r.dbURL);
    EXPECT_TRUE(pool) << pool.error().message();
    if (!pool) return {};
    app.pool = std::move(*pool);
    return meshd::replication::relayDomainChecksum(app, platform::Context().with_timeout(30s),
                                                   meshd::replication::relayChecksumDomains().at(domain));
  }

  RawSigner owner_{0x51}, operator_{0x52}, marketOwner_{0x53}, marketOperator_{0x54};
};

TEST_F(RegistryReplayTwoRelays, ChangesOnAAppearOnBOnceAndInOrder) {
  const std::string serviceID = "orvek.replicated";
  ASSERT_EQ(post(*a_, "/service/register", serviceRegisterBody(owner_, serviceID)).status, 200);
  auto agent = post(*a_, "/service/agent/register", agentRegisterBody(operator_, serviceID, kAgentDomain));
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string agentID = text(member(parseBody(agent), "agent_id"));
  const std::string agentIDText = member(parseBody(agent), "agent_id").as_string();
  auto revoked = post(*a_, "/service/agent/revoke", agentRevokeBody(owner_, serviceID, agentIDText));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  auto init = post(*a_, "/market/init",
                   marketInitBody(marketOwner_, "qor-usdt", nextSignedTime(),
                                  Json::obj({{"operator_wallet_ids", Json::arr({marketOperator_.walletID})}})));
  ASSERT_EQ(init.status, 200) << init.body;
  // The operator's update: the event carries the unchanged operator list and
  // the operator's key.
  auto update = post(*a_, "/market/update",
                     marketUpdateBody(marketOperator_, "qor-usdt", "1.1.0", nextSignedTime(),
                                      Json::obj({{"title", "QOR to USDT"}})));
  ASSERT_EQ(update.status, 200) << update.body;

  const std::string market = "SELECT version, title, status FROM market_registry_markets WHERE market_id = 'qor-usdt'";
  const std::string agentRow = "SELECT status, approval_status FROM service_registry_agents WHERE agent_id = '" +
                               agentIDText + "'";
  ASSERT_TRUE(eventually([&] {
    pullFromA();
    return b_->q(market) == "1.1.0|QOR to USDT|active" && b_->q(agentRow) == a_->q(agentRow);
  })) << b_->q("SELECT event_id, reason FROM relay_sync_conflicts");
  EXPECT_EQ(b_->q(agentRow).substr(0, 7), "revoked");

  // The same events under the same ids, one registry event row each, and no
  // conflict.
  const std::string syncIDs =
      "SELECT string_agg(event_id, ',' ORDER BY event_id) FROM relay_sync_events"
      " WHERE entity_type IN ('service_registry', 'market_registry')";
  EXPECT_EQ(b_->q(syncIDs), a_->q(syncIDs));
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_sync_events WHERE entity_type IN ('service_registry', 'market_registry')"),
            "5");
  for (const char* table : {"service_registry_events", "market_registry_events"}) {
    const std::string rows = std::string("SELECT string_agg(event_hash || ':' || event_type, ',' ORDER BY event_hash) FROM ") + table;
    EXPECT_EQ(b_->q(rows), a_->q(rows)) << table;
  }
  EXPECT_EQ(b_->q("SELECT count(*) FROM market_registry_events"), "2");
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open'"), "0");
  for (const char* domain : {"service_registry", "market_registry"}) {
    auto onA = domainChecksum(*a_, domain), onB = domainChecksum(*b_, domain);
    EXPECT_EQ(onA.rowCount, onB.rowCount) << domain;
    EXPECT_EQ(onA.hash, onB.hash) << domain;
  }
  EXPECT_EQ(domainChecksum(*b_, "market_registry").rowCount, 1);

  // An altered payload under a new id: a conflict, and nothing written.
  Json forged = eventOfA("SERVICE_REGISTER");
  forged["event_id"] = "ev_forged_replay";
  forged.as_object().erase("payload_hash");
  forged["payload"]["payload"]["name"] = "Forged name";
  auto refused = applyOnB(forged);
  EXPECT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(b_->q("SELECT reason FROM relay_sync_conflicts WHERE event_id = 'ev_forged_replay'"),
            "service_registry_event_hash_mismatch");
  EXPECT_EQ(b_->q("SELECT name FROM service_registry_services"), "Replicated service");
  EXPECT_EQ(b_->q("SELECT count(*) FROM service_registry_events"), a_->q("SELECT count(*) FROM service_registry_events"));

  // The agent's registration delivered again after its revocation.
  auto again = applyOnB(eventOfA("SERVICE_AGENT_REGISTER"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b_->q(agentRow), a_->q(agentRow));
  EXPECT_EQ(b_->q(agentRow).substr(0, 7), "revoked");
  // The market's init delivered again after its update: init is ordered like
  // an update, so the row keeps the later change.
  auto initAgain = applyOnB(eventOfA("MARKET_INIT"));
  EXPECT_EQ(initAgain.status, 200) << initAgain.body;
  EXPECT_EQ(b_->q(market), "1.1.0|QOR to USDT|active");
  EXPECT_EQ(b_->q("SELECT count(*) FROM market_registry_events"), "2");
  EXPECT_EQ(b_->q(syncIDs + " AND event_id <> 'ev_forged_replay'"), a_->q(syncIDs));
  (void)agentID;
}

}  // namespace
}  // namespace meshd_test
