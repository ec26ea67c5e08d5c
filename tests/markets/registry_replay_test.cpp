// Service and market changes made on relay A replayed on relay B: B pulls
// A's events and writes the same rows under the same event ids; an altered
// payload is refused as a conflict and writes nothing; an older event
// delivered again does not undo a later one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "markets/market_requests.h"
#include "meshd/frame/app.h"
#include "meshd/frame/canonical.h"
#include "meshd/replication/checksums.h"
#include "meshd/services/signing.h"
#include "platform/json/reader.h"
#include "support/json_text.h"
#include "support/registry_signing.h"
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
    // C: an active relay of both registries whose node key a dishonest
    // operator holds; it runs no node.
    for (Relay* r : {a_.get(), b_.get()})
      r->exec(
          "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
          " base_url, status, challenge_status) VALUES ('" +
          c_.name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
          meshd::frame::encodeBase64URLRaw(c_.key.publicKey) + "', '" + c_.url + "', 'active', 'verified')");
    for (auto [r, other] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}}) {
      // Events move only when a test pulls, so that a copy can arrive first.
      ASSERT_TRUE(r->start({{"KNOWN_PEERS", other->url},
                            {"RELAY_SYNC_WAKEUP_ENABLED", "0"},
                            {"RELAY_SYNC_EVENT_WORKER_ENABLED", "0"},
                            {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                            {"RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0"},
                            {"MARKET_BSC_USDT_CONTRACT", "0x55d398326f99059fF775485246999027B3197955"},
                            {"MARKET_ESCROW_WALLET_ID", std::string(32, 'E')},
                            {"MARKET_FEE_WALLET_ID", std::string(32, 'F')},
                            {"MARKET_RELAY_STORAGE_WALLET_ID", std::string(32, 'S')},
                            {"MARKET_OFFICIAL_MARKET_MAKER_WALLET_ID", std::string(32, 'M')}}));
    }
    // The signers build the rows the relays will write, with their defaults,
    // over the markets stored on A.
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"MARKET_BSC_USDT_CONTRACT", "0x55d398326f99059fF775485246999027B3197955"},
             {"MARKET_ESCROW_WALLET_ID", std::string(32, 'E')},
             {"MARKET_FEE_WALLET_ID", std::string(32, 'F')},
             {"MARKET_RELAY_STORAGE_WALLET_ID", std::string(32, 'S')},
             {"MARKET_OFFICIAL_MARKET_MAKER_WALLET_ID", std::string(32, 'M')}})
      ::setenv(k.c_str(), v.c_str(), 1);
    marketSignerDB() = a_->dbURL;
  }
  void TearDown() override {
    marketSignerDB().clear();
    TwoRelayNodes::TearDown();
  }
  // The service as GET /service/{id} answers it on the relay.
  static Json storedService(Relay& r, const std::string& id) {
    return member(parseBody(r.node->request("GET", "/service/" + id)), "service");
  }
  static std::string errorCodeOf(const Answer& a) {
    const Json body = parseBody(a);
    const Json& c = member(member(body, "error"), "code");
    return c.is_string() ? c.as_string() : text(c);
  }
  // Both relays hold the same rows of the domain.
  void expectSameChecksums(const std::string& domain) {
    auto onA = domainChecksum(*a_, domain), onB = domainChecksum(*b_, domain);
    EXPECT_EQ(onA.rowCount, onB.rowCount) << domain;
    EXPECT_EQ(onA.hash, onB.hash) << domain;
  }
  void pullUntil(const std::string& sql, const std::string& want) {
    EXPECT_TRUE(eventually([&] {
      pullFromA();
      return b_->q(sql) == want;
    })) << sql
        << " on B: " << b_->q(sql)
        << "; conflicts: " << b_->q("SELECT event_id, reason FROM relay_sync_conflicts");
  }
  static Answer post(Relay& r, const std::string& path, const Json& body, const Headers& h = {}) {
    Headers headers = h.empty() ? Headers{{"Content-Type", "application/json"}} : h;
    return r.node->request("POST", path, text(body), headers);
  }
  void pullFromA() {
    auto r = pullThatRan(*b_->node, text(Json::obj({{"peer_id", a_->peerID()}})));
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

  // A's latest event of that type.
  Json latestEventOfA(const std::string& type) {
    auto row = platform::json::parse(a_->q(
        "SELECT json_build_object('event_id', event_id, 'event_type', event_type, 'entity_type', entity_type,"
        " 'entity_id', entity_id, 'occurred_at', occurred_at::text, 'payload', payload_canonical_json,"
        " 'payload_hash', payload_hash, 'origin_node_id', origin_node_id, 'origin_signature', origin_signature,"
        " 'schema_version', schema_version)::text FROM relay_sync_events WHERE event_type = '" +
        type + "' ORDER BY occurred_at DESC, event_id DESC LIMIT 1"));
    EXPECT_TRUE(row && row->is_object()) << type;
    return row && row->is_object() ? *row : Json::object();
  }
  Answer applyOnBFromC(const Json& event) {
    const std::string path = "/network/relay/sync/apply";
    const Json body = Json::obj({{"events", Json::arr({event})}});
    return post(*b_, path, body, signedPeerHeaders(c_, *b_, path, text(body)));
  }
  // The registry events B's public export serves: id to payload hash.
  std::map<std::string, std::string> exportedByB() {
    std::map<std::string, std::string> out;
    auto page = b_->node->request("GET", "/network/relay/sync/export?cursor_event_id=&limit=500");
    EXPECT_EQ(page.status, 200) << page.body;
    const Json body = parseBody(page);
    const Json& events = member(body, "events");
    if (events.is_array())
      for (const Json& e : events.as_array())
        out[member(e, "event_id").as_string()] = member(e, "payload_hash").as_string();
    return out;
  }

  RawSigner owner_{0x51}, operator_{0x52}, marketOwner_{0x53}, marketOperator_{0x54};
  Relay c_{"registry_replay_", "c", 0xc3};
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

// A signed change copied with other content is refused on the relay it
// reaches first; the original then applies there as well.
TEST_F(RegistryReplayTwoRelays, ASignedChangeCannotBeCopiedWithOtherContent) {
  const std::string serviceID = "orvek.copied";
  ASSERT_EQ(post(*a_, "/service/register", serviceRegisterBody(owner_, serviceID)).status, 200);
  const std::string services =
      "SELECT string_agg(name || '|' || host_mode, ',') FROM service_registry_services";
  pullUntil(services, "Replicated service|public_hostable");

  // Service update: the copy names another name and host mode.
  const Json update = serviceUpdateBody(owner_, serviceID, storedService(*a_, serviceID),
                                        Json::obj({{"name", "Right name"}, {"status", "active"}}));
  ASSERT_EQ(post(*a_, "/service/update", update).status, 200);
  Json copy = update;
  copy["name"] = "Forged name";
  copy["host_mode"] = "official_only";
  auto refused = post(*b_, "/service/update", copy);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(errorCodeOf(refused), "SERVICE_SIGNATURE_INVALID") << refused.body;
  pullUntil(services, "Right name|public_hostable");

  // Agent registration: the copy sends clients to another base URL.
  const Json agent = agentRegisterBody(operator_, serviceID, kAgentDomain);
  ASSERT_EQ(post(*a_, "/service/agent/register", agent).status, 200);
  Json moved = agent;
  moved["base_url"] = "https://" + kAgentDomain + "/elsewhere";
  auto agentRefused = post(*b_, "/service/agent/register", moved);
  EXPECT_EQ(agentRefused.status, 400) << agentRefused.body;
  EXPECT_EQ(errorCodeOf(agentRefused), "AGENT_SIGNATURE_INVALID") << agentRefused.body;
  pullUntil("SELECT string_agg(base_url, ',') FROM service_registry_agents", "https://" + kAgentDomain);

  // Market register: the copy makes an outsider the operator and the escrow.
  const RawSigner outsider{0x5a};
  const Json reg =
      marketRegisterBody(marketOwner_, "qor-copy", nextSignedTime(), Json::obj({{"title", "Copied market"}}));
  ASSERT_EQ(post(*a_, "/market/register", reg).status, 200);
  Json regCopy = reg;
  regCopy["operator_wallet_ids"] = Json::arr({outsider.walletID});
  regCopy["escrow_wallet_id"] = outsider.walletID;
  auto regRefused = post(*b_, "/market/register", regCopy);
  EXPECT_EQ(regRefused.status, 400) << regRefused.body;
  EXPECT_EQ(errorCodeOf(regRefused), "MARKET_SIGNATURE_INVALID") << regRefused.body;
  const std::string market =
      "SELECT title || '|' || version || '|' || operator_wallet_ids::text || '|' || coalesce(fee_wallet_id, "
      "'-')"
      " FROM market_registry_markets WHERE market_id = 'qor-copy'";
  pullUntil(market, "Copied market|1.0.0|[]|-");

  // Market update: the copy takes the fee wallet and the operator list.
  const Json upd =
      marketUpdateBody(marketOwner_, "qor-copy", "1.1.0", nextSignedTime(),
                       Json::obj({{"title", "Updated market"}, {"fee_wallet_id", std::string(32, 'F')}}));
  ASSERT_EQ(post(*a_, "/market/update", upd).status, 200);
  Json updCopy = upd;
  updCopy["fee_wallet_id"] = outsider.walletID;
  updCopy["operator_wallet_ids"] = Json::arr({outsider.walletID});
  auto updRefused = post(*b_, "/market/update", updCopy);
  EXPECT_EQ(updRefused.status, 400) << updRefused.body;
  EXPECT_EQ(errorCodeOf(updRefused), "MARKET_SIGNATURE_INVALID") << updRefused.body;
  pullUntil(market, "Updated market|1.1.0|[]|" + std::string(32, 'F'));

  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open'"), "0");
  expectSameChecksums("service_registry");
  expectSameChecksums("market_registry");
}

// A request signed over a change's old text is refused with its own
// message; an allow or deny that sends no "official" keeps its old text.
TEST_F(RegistryReplayTwoRelays, OldTextChangesAreRefused) {
  const std::string serviceID = "orvek.oldtext";
  const int64_t created = nextSignedTime();
  const std::string uid = registryServiceUID(serviceID);
  Json oldRegister = serviceRegisterBody(owner_, serviceID);
  oldRegister["created"] = created;
  oldRegister["signature"] = owner_.sign("QORv3|service_register|service_id=" + serviceID +
                                         "|service_uid=" + uid + "|owner_wallet_id=" + owner_.walletID +
                                         "|api_profile=chat.v1|created=" + std::to_string(created));
  Json oldMarket = marketRegisterBody(marketOwner_, "qor-old", created);
  oldMarket["signature"] =
      marketOwner_.sign("QORv3|market_register|market_id=qor-old|owner_wallet_id=" + marketOwner_.walletID +
                        "|network=" + kMarketNetwork + "|version=1.0.0|created=" + std::to_string(created));
  for (auto [path, body, code] : {std::tuple{"/service/register", oldRegister, "SERVICE_SIGNATURE_INVALID"},
                                  std::tuple{"/market/register", oldMarket, "MARKET_SIGNATURE_INVALID"}}) {
    auto a = post(*a_, path, body);
    EXPECT_EQ(a.status, 400) << path << ": " << a.body;
    EXPECT_EQ(errorCodeOf(a), code) << a.body;
    EXPECT_EQ(member(member(parseBody(a), "error"), "message"),
              Json("Signature covers the old signing text; sign the _v2 text with fields_sha256"))
        << a.body;
  }
  EXPECT_EQ(a_->q("SELECT count(*) FROM service_registry_services"), "0");
  EXPECT_EQ(a_->q("SELECT count(*) FROM market_registry_markets"), "0");

  // Allowlist: the owner's old-text allow without "official" is taken; with
  // "official" only the v2 text is.
  ASSERT_EQ(post(*a_, "/service/register", serviceRegisterBody(owner_, serviceID, "allowlist")).status, 200);
  auto agent = post(*a_, "/service/agent/register", agentRegisterBody(operator_, serviceID, kAgentDomain));
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string agentID = member(parseBody(agent), "agent_id").as_string();
  auto decision = [&](bool v2, std::optional<bool> official) {
    const int64_t t = nextSignedTime();
    std::string fields = "service_uid=" + uid + "|agent_id=" + agentID +
                         "|owner_wallet_id=" + owner_.walletID + "|created=" + std::to_string(t);
    Json body = Json::obj({{"agent_id", agentID}, {"owner_wallet_id", owner_.walletID}, {"created", t}});
    if (official) body["official"] = *official;
    body["signature"] = owner_.sign(
        v2 ? serviceV2Text("service_agent_allow", fields, Json::obj({{"official", official.value_or(false)}}))
           : "QORv3|service_agent_allow|" + fields);
    return post(*a_, "/service/agent/allow", body);
  };
  auto oldWithOfficial = decision(false, true);
  EXPECT_EQ(oldWithOfficial.status, 400) << oldWithOfficial.body;
  EXPECT_EQ(errorCodeOf(oldWithOfficial), "SERVICE_SIGNATURE_INVALID");
  const std::string row =
      "SELECT approval_status, official FROM service_registry_agents WHERE agent_id = '" + agentID + "'";
  EXPECT_EQ(a_->q(row), "pending|f");
  auto oldPlain = decision(false, std::nullopt);
  EXPECT_EQ(oldPlain.status, 200) << oldPlain.body;
  EXPECT_EQ(a_->q(row), "approved|f");
  auto v2Official = decision(true, true);
  EXPECT_EQ(v2Official.status, 200) << v2Official.body;
  EXPECT_EQ(a_->q(row), "approved|t");
  // B takes the flag the owner signed, and from the old text none.
  pullUntil(row, "approved|t");
  expectSameChecksums("service_registry");
}

// A peer's agent event is replayed through this relay's own rules: what the
// event says of status, approval and the official flag is not taken, and an
// agent the route would refuse becomes a conflict, not a row.
// C copies each of A's signed changes with other content under its genuine
// id and hands the copy to B before B pulls A. The copy is refused and never
// kept, so the genuine change applies on B when it arrives, the owner's
// re-post is a replay there, later changes apply, and B serves only what A
// wrote.
TEST_F(RegistryReplayTwoRelays, AForgedCopySentFirstNeverDisplacesTheGenuineChange) {
  const std::string serviceID = "orvek.first-copy";
  const std::string uid = registryServiceUID(serviceID);
  ASSERT_EQ(post(*a_, "/market/init", marketInitBody(marketOwner_, "qor-first", nextSignedTime())).status, 200);
  pullUntil("SELECT count(*) FROM market_registry_markets WHERE market_id = 'qor-first'", "1");
  const std::string attacker(32, 'X');
  const std::string serviceRow = "SELECT name || '|' || current_version FROM service_registry_services";
  const std::string agentRow = "SELECT string_agg(base_url || '|' || version, ',') FROM service_registry_agents";
  const std::string marketRow =
      "SELECT title || '|' || version || '|' || coalesce(escrow_wallet_id, '-') FROM market_registry_markets"
      " WHERE market_id = 'qor-first'";
  struct Case {
    std::string name, path, type, sql, reposted;  // reposted: the code of the owner's re-post on B
    std::function<Json()> change;                  // the signed body, made when the case runs
    std::function<void(Json&)> forge;              // other content in the copy's inner payload
  };
  const std::vector<Case> cases = {
      {"service register", "/service/register", "SERVICE_REGISTER", serviceRow, "SERVICE_SIGNATURE_REPLAYED",
       [&] { return serviceRegisterBody(owner_, serviceID); },
       [](Json& p) { p["name"] = "pwned"; }},
      {"service update", "/service/update", "SERVICE_UPDATE", serviceRow, "SERVICE_SIGNATURE_REPLAYED",
       [&] {
         return serviceUpdateBody(owner_, serviceID, storedService(*a_, serviceID),
                                  Json::obj({{"name", "Third version"}, {"version", "3.0.0"}, {"status", "active"}}));
       },
       [](Json& p) { p["name"] = "pwned"; }},
      {"agent registration", "/service/agent/register", "SERVICE_AGENT_REGISTER", agentRow,
       "SERVICE_SIGNATURE_REPLAYED", [&] { return agentRegisterBody(operator_, serviceID, kAgentDomain); },
       [](Json& p) { p["base_url"] = "https://" + kAgentDomain + "/pwned"; }},
      // A market's re-post meets its version check first.
      {"market update", "/market/update", "MARKET_UPDATE", marketRow, "MARKET_VERSION_INVALID",
       [&] {
         return marketUpdateBody(marketOwner_, "qor-first", "1.1.0", nextSignedTime(),
                                 Json::obj({{"title", "Genuine title"}}));
       },
       [&](Json& p) {
         p["title"] = "pwned";
         p["escrow_wallet_id"] = attacker;
       }},
  };
  std::vector<std::string> forgedHashes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = c.change();
    auto made = post(*a_, c.path, body);
    ASSERT_EQ(made.status, 200) << made.body;
    const Json genuine = latestEventOfA(c.type);
    const std::string id = member(genuine, "event_id").as_string();
    Json copy = genuine;
    copy.as_object().erase(std::string("payload_hash"));
    c.forge(copy["payload"]["payload"]);
    forgedHashes.push_back(*meshd::frame::canonicalHash(copy["payload"]));
    auto sent = applyOnBFromC(copy);
    EXPECT_LT(sent.status, 500) << sent.body;
    EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + id + "'"), "0");
    EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open' AND event_id = '" + id + "'"),
              "1")
        << sent.status << " " << sent.body;
    // The genuine change, pulled from A, applies on B.
    pullUntil(c.sql, a_->q(c.sql));
    EXPECT_EQ(b_->q("SELECT payload_hash FROM relay_sync_events WHERE event_id = '" + id + "'"),
              member(genuine, "payload_hash").as_string());
    // The owner's re-post to B is the replay of a change applied there.
    const std::string before = b_->q(c.sql);
    auto again = post(*b_, c.path, body);
    EXPECT_EQ(again.status, c.reposted == "MARKET_VERSION_INVALID" ? 400 : 409) << again.body;
    EXPECT_EQ(errorCodeOf(again), c.reposted) << again.body;
    EXPECT_EQ(b_->q(c.sql), before);
  }
  // Later changes apply on B.
  ASSERT_EQ(post(*a_, "/service/update",
                 serviceUpdateBody(owner_, serviceID, storedService(*a_, serviceID),
                                   Json::obj({{"name", "Fourth version"}, {"version", "4.0.0"}})))
                .status,
            200);
  ASSERT_EQ(post(*a_, "/market/update",
                 marketUpdateBody(marketOwner_, "qor-first", "1.2.0", nextSignedTime(),
                                  Json::obj({{"title", "Later title"}})))
                .status,
            200);
  pullUntil(serviceRow, "Fourth version|4.0.0");
  pullUntil(marketRow, a_->q(marketRow));
  EXPECT_EQ(b_->q(marketRow).substr(0, 11), "Later title");

  // A forged change under an id of its own: refused, kept nowhere.
  Json fresh = latestEventOfA("SERVICE_UPDATE");
  fresh.as_object().erase(std::string("payload_hash"));
  Json inner = fresh["payload"]["payload"];
  inner["name"] = "pwned";
  const std::string signature = member(fresh["payload"], "signature").as_string();
  auto freshID = meshd::services::serviceRegistryEventHash("SERVICE_UPDATE", inner, signature);
  ASSERT_TRUE(freshID);
  fresh["event_id"] = *freshID;
  fresh["payload"]["payload"] = inner;
  forgedHashes.push_back(*meshd::frame::canonicalHash(fresh["payload"]));
  EXPECT_LT(applyOnBFromC(fresh).status, 500);
  EXPECT_EQ(b_->q("SELECT count(*) FROM relay_sync_events WHERE event_id = '" + *freshID + "'"), "0");
  EXPECT_EQ(b_->q(serviceRow), "Fourth version|4.0.0");

  // Both relays hold the same rows and the same events, and B serves no copy.
  expectSameChecksums("service_registry");
  expectSameChecksums("market_registry");
  const std::string registryEvents =
      "SELECT string_agg(event_id || ':' || payload_hash, ',' ORDER BY event_id) FROM relay_sync_events"
      " WHERE entity_type IN ('service_registry', 'market_registry')";
  EXPECT_EQ(b_->q(registryEvents), a_->q(registryEvents));
  const auto served = exportedByB();
  for (const auto& [id, hash] : served)
    for (const auto& forged : forgedHashes) EXPECT_NE(hash, forged) << id;
  EXPECT_FALSE(served.contains(*freshID));
  // A pulling B opens no conflict of its own.
  auto pulled = post(*a_, "/network/relay/sync/pull", Json::obj({{"peer_id", b_->peerID()}}));
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_sync_conflicts WHERE status = 'open'"), "0");
}

TEST_F(RegistryReplayTwoRelays, APeersAgentEventCannotClaimItsOwnRights) {
  const std::string serviceID = "orvek.official";
  ASSERT_EQ(post(*a_, "/service/register", serviceRegisterBody(owner_, serviceID, "official_only")).status,
            200);
  pullUntil("SELECT count(*) FROM service_registry_services", "1");

  // The stranger's own route refusal on A.
  const RawSigner stranger{0x5b};
  Json body = agentRegisterBody(stranger, serviceID, kAgentDomain);
  auto refused = post(*a_, "/service/agent/register", body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(errorCodeOf(refused), "SERVICE_HOST_MODE_DENIED");

  // The same registration as an event of A's, claiming what only the
  // owner's agents get.
  const std::string uid = registryServiceUID(serviceID);
  const std::string agentID = registryAgentID(uid, kAgentDomain, stranger.walletID);
  const int64_t created = member(body, "created").is_number() ? std::stoll(text(member(body, "created"))) : 0;
  Json payload =
      Json::obj({{"agent_id", agentID},
                 {"service_uid", uid},
                 {"service_id", serviceID},
                 {"operator_wallet_id", stranger.walletID},
                 {"agent_pubkey", stranger.pub()},
                 {"domain", kAgentDomain},
                 {"base_url", "https://" + kAgentDomain},
                 {"health_url", "https://" + kAgentDomain + "/.well-known/orvek/service-health"},
                 {"version", "2.1.0"},
                 {"api_profile", "chat.v1"},
                 {"status", "online"},
                 {"approval_status", "approved"},
                 {"official", true},
                 {"capabilities", Json::array()},
                 {"metadata", Json::object()},
                 {"created", created},
                 {"canonical",
                  serviceV2Text("service_agent_register",
                                "service_uid=" + uid + "|agent_id=" + agentID + "|domain=" + kAgentDomain +
                                    "|operator_wallet_id=" + stranger.walletID +
                                    "|version=2.1.0|api_profile=chat.v1|created=" + std::to_string(created),
                                agentRegisterWritten(stranger.pub(), kAgentDomain, "https://" + kAgentDomain,
                                                     "2.1.0", "chat.v1", Json::array()))}});
  const std::string signature = member(body, "signature").as_string();
  auto hash = meshd::services::serviceRegistryEventHash("SERVICE_AGENT_REGISTER", payload, signature);
  ASSERT_TRUE(hash);
  Json event = eventOfA("SERVICE_REGISTER");
  event.as_object().erase(std::string("payload_hash"));
  event["event_id"] = *hash;
  event["event_type"] = "SERVICE_AGENT_REGISTER";
  event["entity_id"] = uid + ":" + agentID;
  event["origin_signature"] = signature;
  event["payload"] = Json::obj({{"source", "service_registry"},
                                {"event_type", "SERVICE_AGENT_REGISTER"},
                                {"service_uid", uid},
                                {"service_id", serviceID},
                                {"agent_id", agentID},
                                {"publisher_wallet_id", stranger.walletID},
                                {"payload", payload},
                                {"signature", signature},
                                {"status", "applied"},
                                {"invalid_reason", ""}});
  auto applied = applyOnB(event);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(
      b_->q("SELECT status || ':' || reason FROM relay_sync_conflicts WHERE event_id = '" + *hash + "'"),
      "open:Only service owner can register official_only agents");
  EXPECT_EQ(b_->q("SELECT count(*) FROM service_registry_agents"), "0");

  // The owner's own agent: official and approved on both, as each relay
  // decides for itself.
  auto own =
      post(*a_, "/service/agent/register", agentRegisterBody(owner_, serviceID, "owner." + kAgentDomain));
  ASSERT_EQ(own.status, 200) << own.body;
  pullUntil(
      "SELECT string_agg(status || '|' || approval_status || '|' || official, ',') FROM "
      "service_registry_agents",
      "pending|approved|true");
}

}  // namespace
}  // namespace meshd_test
